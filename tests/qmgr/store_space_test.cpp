// The room a store takes and needs on disk: rings sized for what a queue holds, and the
// programs on a store whose file system is small.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qmgr/qmgr.h"
#include "tests/qmgr/small_file_system.h"
#include "tests/support/process.h"

namespace {

using testsupport::BinPath;
using testsupport::ProcessResult;

uint64_t diskBytesSeen = 0;
int AddBlocks(const char *, const struct stat *st, int, struct FTW *) {
    diskBytesSeen += uint64_t(st->st_blocks) * 512;
    return 0;
}

/// What the files under dir take on disk: their blocks, not their lengths.
uint64_t DiskBytes(const std::string &dir) {
    diskBytesSeen = 0;
    nftw(dir.c_str(), AddBlocks, 16, FTW_PHYS);
    return diskBytesSeen;
}

class StoreSpace : public ::testing::Test {
protected:
    std::string Store() const { return dir.path() + "/store"; }
    std::map<std::string, std::string> Env(std::map<std::string, std::string> more = {}) const {
        more["WENDMARK_QM_DIR"] = Store();
        return more;
    }
    ProcessResult Queues(std::vector<std::string> args, std::map<std::string, std::string> more = {}) {
        args.insert(args.begin(), BinPath("wendmark-queues"));
        return testsupport::Run(args, Env(more), 30);
    }
    testsupport::TempDir dir;
};

TEST_F(StoreSpace, RingIsSmallUnlessTheQueueIsCreatedWithALargerOne) {
    ASSERT_EQ(Queues({"create", "m\\sync"}).exitCode, 0);
    // A queue of a few small messages takes little room beside the store's own files (the
    // catalog, the owner slots and a reserve of 1 MiB), whatever it will carry.
    EXPECT_LT(DiskBytes(Store()), uint64_t(3) << 20);
    EXPECT_NE(Queues({"show", "m\\sync"}).out.find("ring:      65536 bytes\n"), std::string::npos);

    ASSERT_EQ(Queues({"create", "--ring-bytes", "8M", "m\\bench"}).exitCode, 0);
    EXPECT_NE(Queues({"show", "m\\bench"}).out.find("ring:      8388608 bytes\n"), std::string::npos);
    EXPECT_GE(DiskBytes(Store()), uint64_t(8) << 20) << "the ring's blocks are taken when it is created";

    ASSERT_EQ(Queues({"create", "m\\fromenv"}, {{"WENDMARK_QM_RING_BYTES", "256k"}}).exitCode, 0);
    EXPECT_NE(Queues({"show", "m\\fromenv"}).out.find("ring:      262144 bytes\n"), std::string::npos);

    for (const char *bad : {"8K", "2G", "12X", "K"}) {
        ProcessResult r = Queues({"create", "--ring-bytes", bad, "m\\bad"});
        EXPECT_EQ(r.exitCode, 2) << bad;
        EXPECT_NE(r.err.find("--ring-bytes"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Queues({"create", "m\\bad"}, {{"WENDMARK_QM_RING_BYTES", "1"}}).exitCode, 3);
    EXPECT_EQ(Queues({"show", "m\\bad"}).exitCode, 1) << "a refused create leaves no queue";
}

// Whether another process than this one holds an fcntl lock on the first byte of the file,
// asked from a child process (a process never sees its own locks).
bool LockedByThisProcess(const std::string &path) {
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        bool held = fd >= 0 && fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid == parent;
        _exit(held ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// LMDB keeps a lock on its lock file for as long as a process has the environment open; the
// next process to open it sets the file up anew (its mutexes, its reader table) when it finds
// no such lock. Reserving the file's blocks must not drop it.
TEST_F(StoreSpace, EnvironmentsStayLockedByTheProcessThatOpenedThem) {
    qm_store *store = nullptr;
    ASSERT_EQ(qm_store_open(Store().c_str(), &store), QM_OK);
    ASSERT_EQ(qm_create(store, "m\\q"), QM_OK);
    qm_queue *queue = nullptr;
    ASSERT_EQ(qm_open(store, "m\\q", &queue), QM_OK);
    EXPECT_TRUE(LockedByThisProcess(Store() + "/catalog/lock.mdb"));
    EXPECT_TRUE(LockedByThisProcess(Store() + "/q1/lock.mdb"));
    qm_close(queue);
    qm_store_close(store);
}

// On an 8 MiB file system, a benchmark queue and its two sync queues fit and carry messages.
TEST(SmallStore, ProgramsSendAndReceiveOnAnEightMegabyteFileSystem) {
    qmtest::SmallFileSystem fs("8m");
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    std::map<std::string, std::string> env = {{"WENDMARK_QM_DIR", fs.path() + "/store"}};
    ProcessResult r = testsupport::Run({BinPath("wendmark-queues"), "create", ".\\bench", ".\\send_sync", ".\\receive_sync"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = testsupport::Run({BinPath("WendmarkNative"), "-se", "200", "100", "-q", ".\\bench"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = testsupport::Run({BinPath("WendmarkNative"), "-r", "200", "100", "-q", ".\\bench"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = testsupport::Run({BinPath("wendmark-queues"), "list", ".\\bench"}, env);
    EXPECT_NE(r.out.find(" 0                0\n"), std::string::npos) << r.out;
}

}  // namespace

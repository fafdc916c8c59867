// The room a store takes and needs on disk: rings sized for what a queue holds, and the
// programs on a store whose file system is small.
#include <fcntl.h>
#include <ftw.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qmgr/qmgr.h"
#include "qmgr/store_layout.h"
#include "tests/qmgr/qm_fixture.h"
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
    void TearDown() override {
        if (queue != nullptr) qm_close(queue);
        if (store != nullptr) qm_store_close(store);
    }
    /// Opens the store in this process, and a new queue of that name as `queue`.
    void OpenNewQueue(const char *name) {
        ASSERT_EQ(qm_store_open(Store().c_str(), &store), QM_OK);
        ASSERT_EQ(qm_create(store, name), QM_OK);
        ASSERT_EQ(qm_open(store, name, &queue), QM_OK);
    }
    ProcessResult Queues(std::vector<std::string> args, std::map<std::string, std::string> more = {}) {
        args.insert(args.begin(), BinPath("wendmark-queues"));
        return testsupport::Run(args, Env(more), 30);
    }
    testsupport::TempDir dir;
    qm_store *store = nullptr;
    qm_queue *queue = nullptr;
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
    OpenNewQueue("m\\q");
    EXPECT_TRUE(LockedByThisProcess(Store() + "/catalog/lock.mdb"));
    EXPECT_TRUE(LockedByThisProcess(Store() + "/q1/lock.mdb"));
}

using qmtest::PutSized;

qm_status PutNumbered(qm_queue *q, uint32_t n) { return PutSized(q, n, 1000, 0); }

int CheckNumber(void *context, const qm_message *m) {
    uint32_t n = UINT32_MAX;
    const char *body = static_cast<const char *>(m->body);
    if (m->bodyLength == 1000 && body[999] == char(*static_cast<uint32_t *>(context) & 0xFF))
        std::memcpy(&n, body, sizeof n);
    *static_cast<uint32_t *>(context) = n;
    return 1;
}

/// Takes one message and tells whether it is number want, whole.
bool TakesNumber(qm_queue *q, qm_unit *unit, uint32_t want) {
    uint32_t n = want;
    return qm_get(q, unit, 0, CheckNumber, &n) == QM_OK && n == want;
}

// A queue's ring starts small and doubles while express puts find it full. Growing keeps every
// entry in its place in the order, also when the ring had wrapped and when a unit holds one,
// and a process that mapped the ring small takes from it after it grew.
TEST_F(StoreSpace, RingGrowsForWhatItHolds) {
    OpenNewQueue("m\\grow");
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        qm_store *s = nullptr;
        qm_queue *q = nullptr;
        char c = 'r';
        if (qm_store_open(Store().c_str(), &s) != QM_OK || qm_open(s, "m\\grow", &q) != QM_OK) _exit(2);
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
        for (uint32_t n = 300; n < 3350; ++n)
            if (!TakesNumber(q, nullptr, n)) _exit(4);
        _exit(qm_get(q, nullptr, 0, nullptr, nullptr) == QM_TIMEOUT ? 0 : 5);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    for (uint32_t n = 0; n < 300; ++n) {  // the small ring wraps several times over
        ASSERT_EQ(PutNumbered(queue, n), QM_OK);
        ASSERT_TRUE(TakesNumber(queue, nullptr, n)) << n;
    }
    for (uint32_t n = 300; n < 350; ++n) ASSERT_EQ(PutNumbered(queue, n), QM_OK);
    qm_unit *unit = nullptr;
    ASSERT_EQ(qm_unit_begin(store, &unit), QM_OK);
    ASSERT_TRUE(TakesNumber(queue, unit, 300));
    for (uint32_t n = 350; n < 3350; ++n) ASSERT_EQ(PutNumbered(queue, n), QM_OK);
    qm_queue_info info{};
    ASSERT_EQ(qm_info(store, "m\\grow", &info), QM_OK);
    EXPECT_EQ(info.ringBytes, uint64_t(4) << 20) << "3 MB of messages in a ring of 64 KiB doubled";
    EXPECT_EQ(info.depth, 3049u);
    ASSERT_EQ(qm_unit_abort(unit), QM_OK);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    // A queue with a limit of its own keeps to it; what does not fit goes to the queue's file.
    qm_queue_options options;
    options.ringBytes = options.ringLimitBytes = 64 << 10;
    ASSERT_EQ(qm_create_with(store, "m\\fixed", &options), QM_OK);
    qm_queue *fixed = nullptr;
    ASSERT_EQ(qm_open(store, "m\\fixed", &fixed), QM_OK);
    for (uint32_t n = 0; n < 300; ++n) ASSERT_EQ(PutNumbered(fixed, n), QM_OK);
    ASSERT_EQ(qm_info(store, "m\\fixed", &info), QM_OK);
    EXPECT_EQ(info.ringBytes, uint64_t(64) << 10);
    for (uint32_t n = 0; n < 300; ++n) ASSERT_TRUE(TakesNumber(fixed, nullptr, n)) << n;
    qm_close(fixed);
}

int CopyFirstWord(void *context, const qm_message *m) {
    uint32_t n = 0;
    if (m->bodyLength >= sizeof n) std::memcpy(&n, m->body, sizeof n);
    *static_cast<int64_t *>(context) = n;
    return 1;
}

// A drained queue keeps the room its file and its ring grew to; compact gives it back, but
// only while no other process has the queue open, and the queue works on afterwards.
TEST_F(StoreSpace, CompactGivesADrainedQueuesRoomBackWhenNobodyHasItOpen) {
    OpenNewQueue("m\\q");
    for (uint32_t n = 0; n < 40; ++n) ASSERT_EQ(PutSized(queue, n, 512 << 10, 1), QM_OK);  // into the file
    for (uint32_t n = 40; n < 1040; ++n) ASSERT_EQ(PutSized(queue, n, 4000, 0), QM_OK);   // into a grown ring
    for (uint32_t n = 0; n < 1040; ++n) ASSERT_EQ(qm_get(queue, nullptr, 0, nullptr, nullptr), QM_OK) << n;
    for (uint32_t n : {5000u, 5001u}) ASSERT_EQ(PutSized(queue, n, 100, 1), QM_OK);  // kept through it all
    uint64_t drained = DiskBytes(Store());
    EXPECT_GT(drained, uint64_t(20) << 20);

    // This process has the queue open: another one may not compact it.
    ProcessResult r = Queues({"compact", "m\\q"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "wendmark-queues: compact m\\q: queue in use by another process; try again once it has "
                     "closed the queue\n");
    EXPECT_EQ(DiskBytes(Store()), drained);

    qm_close(queue);
    queue = nullptr;
    r = Queues({"compact", "m\\q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("compacted m\\q: ", 0), 0u) << r.out;
    // What is left: the store's own files (catalog, owner slots, the reserve of 1 MiB) and the
    // queue's small ones.
    EXPECT_LT(DiskBytes(Store()), uint64_t(3) << 20);

    ASSERT_EQ(qm_open(store, "m\\q", &queue), QM_OK);
    ASSERT_EQ(PutSized(queue, 5002, 100, 1), QM_OK);
    ASSERT_EQ(PutSized(queue, 5003, 100, 0), QM_OK);
    for (uint32_t n = 5000; n < 5004; ++n) {
        int64_t got = -1;
        ASSERT_EQ(qm_get(queue, nullptr, 0, CopyFirstWord, &got), QM_OK) << n;
        EXPECT_EQ(got, int64_t(n));
    }
    EXPECT_EQ(qm_get(queue, nullptr, 0, nullptr, nullptr), QM_TIMEOUT);
    EXPECT_EQ(Queues({"compact", "m\\none"}).exitCode, 1);
}

// A store written before holds left their records in place kept the record in the hold, after
// the holder's tag, and out of msgs. Such a hold whose process is gone still comes back to the
// head of its queue.
TEST_F(StoreSpace, HoldsThatCarryTheirRecordStillComeBack) {
    OpenNewQueue("m\\q");
    for (uint32_t n = 0; n < 3; ++n) ASSERT_EQ(PutSized(queue, n, 100, 1), QM_OK);  // keys 1, 2, 3
    qm_close(queue);
    queue = nullptr;
    MDB_env *env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    ASSERT_EQ(mdb_env_set_maxdbs(env, 4), 0);
    ASSERT_EQ(mdb_env_open(env, (Store() + "/q1").c_str(), 0, 0600), 0);
    MDB_txn *txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    MDB_dbi msgs, held;
    ASSERT_EQ(mdb_dbi_open(txn, "msgs", MDB_INTEGERKEY, &msgs), 0);
    ASSERT_EQ(mdb_dbi_open(txn, "held", MDB_INTEGERKEY, &held), 0);
    uint64_t seq = 1;
    MDB_val k{sizeof seq, &seq}, v;
    ASSERT_EQ(mdb_get(txn, msgs, &k, &v), 0);
    qmgr::HeldTag gone{qmgr::kOwnerSlots - 1, 7, 1};  // a slot nobody holds
    std::string hold(reinterpret_cast<const char *>(&gone), sizeof gone);
    hold.append(static_cast<const char *>(v.mv_data), v.mv_size);
    MDB_val hv{hold.size(), &hold[0]};
    ASSERT_EQ(mdb_put(txn, held, &k, &hv, 0), 0);
    ASSERT_EQ(mdb_del(txn, msgs, &k, nullptr), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);

    ASSERT_EQ(qm_open(store, "m\\q", &queue), QM_OK);
    for (uint32_t n = 0; n < 3; ++n) {
        int64_t got = -1;
        ASSERT_EQ(qm_get(queue, nullptr, 0, CopyFirstWord, &got), QM_OK) << n;
        EXPECT_EQ(got, int64_t(n)) << "the old hold is first";
    }
    EXPECT_EQ(qm_get(queue, nullptr, 0, nullptr, nullptr), QM_TIMEOUT);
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

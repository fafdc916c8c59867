// Compacting a queue: its file copied without free pages and swapped in, and its ring given its
// first size again, while no process has the queue open.
#include "qmgr/qmgr.h"

#include "qmgr/overflow.h"
#include "qmgr/store_layout.h"
#include "qmgr/store_parts.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

using namespace qmgr;

namespace {

// The bytes the queue's files take on disk: their blocks, not their lengths.
uint64_t DiskBytesOf(const std::string &dir) {
    uint64_t bytes = 0;
    for (const char *f : {"/data.mdb", "/lock.mdb", "/signal", "/express", "/overflow/data.mdb", "/overflow/lock.mdb"}) {
        struct stat st;
        if (stat((dir + f).c_str(), &st) == 0) bytes += uint64_t(st.st_blocks) * 512;
    }
    return bytes;
}

int SyncPath(const std::string &path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return e;
}

// Copies an environment of the queue in dir (its file, or its overflow in dir/overflow), without
// its free pages, into dir/compacting, flushes the copy and renames it over the file. A crash
// before the rename leaves the old file (and a copy that the next compact removes); after it,
// the new one. LMDB's lock file is set up anew by the next process to open the environment,
// since none has it open now.
int CopyCompacted(const std::string &dir) {
    std::string copyDir = dir + "/compacting";
    unlink((copyDir + "/data.mdb").c_str());
    if (mkdir(copyDir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    MDB_env *env = nullptr;
    int rc = 0;
    if (OpenEnv(dir, kQueueMapSize, MDB_RDONLY, &env) != QM_OK) rc = qm_errno();
    if (rc == 0) rc = mdb_env_copy2(env, copyDir.c_str(), MDB_CP_COMPACT);
    if (env != nullptr) mdb_env_close(env);
    if (rc == 0) rc = SyncPath(copyDir + "/data.mdb", O_RDONLY);
    if (rc == 0 && rename((copyDir + "/data.mdb").c_str(), (dir + "/data.mdb").c_str()) != 0) rc = errno;
    if (rc == 0) rc = SyncPath(dir, O_RDONLY | O_DIRECTORY);
    if (rc != 0) unlink((copyDir + "/data.mdb").c_str());
    rmdir(copyDir.c_str());
    return rc;
}

}  // namespace

qm_status qm_compact(qm_store *store, const char *name, uint64_t *before, uint64_t *after) {
    if (store == nullptr) return QM_INVALID;
    CatalogEntry entry;
    qm_status st = LookUp(store, name, &entry);
    if (st != QM_OK) return st;
    // The store's lock keeps this process's threads from opening the queue meanwhile.
    std::lock_guard<std::mutex> g(store->lock);
    if (store->envs.count(entry.id) != 0) return QM_IN_USE;
    std::string dir = QueueDir(store, entry.id);
    int fd = -1;
    int e = LockQueueOpen(dir, F_WRLCK, &fd);
    if (e == EAGAIN) return QM_IN_USE;
    if (e == ENOENT) return QM_NOT_FOUND;  // deleted since the catalog was read
    if (e != 0) return IoError(e);
    if (before != nullptr) *before = DiskBytesOf(dir);
    int rc = WithReserve(store, [&dir] { return CopyCompacted(dir); });
    // The express overflow likewise, unless it goes anyway (written in an earlier boot).
    std::string overflow = dir + "/overflow";
    struct stat made;
    if (rc == 0) rc = ForgetOverflowOfEarlierBoot(dir);
    if (rc == 0 && stat((overflow + "/data.mdb").c_str(), &made) == 0)
        rc = WithReserve(store, [&overflow] { return CopyCompacted(overflow); });
    if (rc == 0) rc = ExpressRing::ShrinkIfEmpty(dir + "/express", kDefaultRingBytes);
    if (after != nullptr) *after = DiskBytesOf(dir);
    close(fd);
    return rc == 0 ? QM_OK : FromMdb(rc);
}

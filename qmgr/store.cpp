// Opening and closing a store directory: the stores this process has open, its owner slot,
// and the store's GUID that starts every message id.
#include "qmgr/qmgr.h"

#include "qmgr/queue_env.h"
#include "qmgr/store_layout.h"
#include "qmgr/store_parts.h"
#include "qmgr/unit_log.h"

#include <errno.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

using namespace qmgr;

namespace {

std::mutex registryLock;
std::map<std::string, qm_store *> registry;  // stores this process has open, by key

std::string DefaultDir() {
    const char *env = getenv("WENDMARK_QM_DIR");
    if (env != nullptr && *env != '\0') return env;
    const char *state = getenv("XDG_STATE_HOME");
    if (state != nullptr && *state != '\0') return std::string(state) + "/wendmark";
    const char *home = getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.local/state/wendmark";
}

// The directory a store opened with dir is in: dir itself, or the default.
qm_status ResolveDir(const char *dir, std::string *path) {
    try {
        *path = dir != nullptr ? std::string(dir) : DefaultDir();
    } catch (const std::bad_alloc &) {
        return QM_NO_MEMORY;
    }
    return QM_OK;
}

// mkdir -p with mode 0700 for every directory it makes.
int MakeDirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        }
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

qm_status LoadGuid(qm_store *s) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(s->catalog, nullptr, 0, &txn);
    if (rc != 0) return FromMdb(rc);
    MDB_val k{4, const_cast<char *>("guid")}, v;
    rc = mdb_get(txn, s->meta, &k, &v);
    if (rc == MDB_NOTFOUND) {
        uint8_t g[16];
        if (getrandom(g, sizeof g, 0) != ssize_t(sizeof g)) {
            mdb_txn_abort(txn);
            return IoError(errno);
        }
        g[6] = uint8_t((g[6] & 0x0F) | 0x40);  // a version-4 GUID
        g[8] = uint8_t((g[8] & 0x3F) | 0x80);
        v = MDB_val{16, g};
        rc = mdb_put(txn, s->meta, &k, &v, 0);
        if (rc == 0) std::memcpy(s->guid, g, 16);
    } else if (rc == 0 && v.mv_size == 16) {
        std::memcpy(s->guid, v.mv_data, 16);
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        return FromMdb(rc);
    }
    return FromMdb(mdb_txn_commit(txn));
}

// WENDMARK_QM_FAULT=commit:N makes a commit of this store end the process with SIGKILL at its
// step N, so that tests can show every unit whole or absent after a death at any step;
// spill:N ends it right after its Nth spill of a ring got into the overflow, before the ring
// lets the spilled messages go; taken:N right after its Nth batch of noted takes was deleted
// from the file or the overflow, before their notes are dropped. The number after the point,
// or 0 for another point. stop:N stops the process (SIGSTOP) at step N of a commit instead,
// for tests of a holder of a ring's lock that is stopped inside it: a step of a commit in the
// ring lies inside the ring's lock.
uint32_t FaultAt(const char *point) {
    const char *fault = getenv("WENDMARK_QM_FAULT");
    size_t n = std::strlen(point);
    if (fault == nullptr || std::strncmp(fault, point, n) != 0 || fault[n] != ':') return 0;
    return uint32_t(std::strtoul(fault + n + 1, nullptr, 10));
}

// $WENDMARK_QM_LOCK_WAIT_MS, milliseconds (a positive number); else the default.
uint64_t LockWaitNs() {
    constexpr uint64_t kDefaultMs = 10000;
    const char *setting = getenv("WENDMARK_QM_LOCK_WAIT_MS");
    char *end = nullptr;
    unsigned long long ms = setting != nullptr ? std::strtoull(setting, &end, 10) : 0;
    bool valid = setting != nullptr && *setting >= '0' && *setting <= '9' && *end == '\0' && ms != 0 &&
                 ms <= UINT64_MAX / 1000000;
    return (valid ? ms : kDefaultMs) * 1000000;
}

qm_status OpenUnitLog(qm_store *s) {
    std::string dir = s->dir + "/units";
    int e = MakeDirs(dir);
    if (e != 0) return IoError(e);
    // Not flushed at each commit: a commit that must outlive the machine flushes it itself.
    qm_status rc = OpenEnv(dir, kUnitLogMapSize, MDB_NOSYNC, &s->unitLog);
    if (rc != QM_OK) return rc;
    const char *names[] = {"units"};
    MDB_dbi *dbis[] = {&s->unitRecords};
    return OpenDbis(s->unitLog, names, dbis, 1, 0);
}

void FreeStore(qm_store *s) {
    if (s->unitLog != nullptr) mdb_env_close(s->unitLog);
    if (s->catalog != nullptr) mdb_env_close(s->catalog);
    if (s->owners != nullptr) munmap(s->owners, kOwnerFileSize);
    if (s->ownersFd >= 0) close(s->ownersFd);  // drops the slot lock
    delete s;
}

}  // namespace

// Store -----------------------------------------------------------------------------------------

qm_status qm_store_open(const char *dir, qm_store **store) {
    if (store == nullptr) return QM_INVALID;
    *store = nullptr;
    std::string path;
    if (ResolveDir(dir, &path) != QM_OK) return QM_NO_MEMORY;
    if (path.empty()) return QM_INVALID;
    int e = MakeDirs(path);
    if (e != 0) return IoError(e);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return IoError(errno);
    std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);

    std::lock_guard<std::mutex> g(registryLock);
    auto it = registry.find(key);
    // An entry made before a fork belongs to the parent; the child opens the store anew.
    if (it != registry.end() && it->second->pid == getpid()) {
        ++it->second->refs;
        *store = it->second;
        return QM_OK;
    }
    qm_store *s = new (std::nothrow) qm_store;
    if (s == nullptr) return QM_NO_MEMORY;
    s->pid = getpid();
    s->dir = path;
    s->key = key;
    s->owners = static_cast<uint8_t *>(MapShared(path + "/owners", kOwnerFileSize, &s->ownersFd));
    qm_status rc = s->owners != nullptr ? QM_OK : IoError(errno);
    if (rc == QM_OK) rc = TakeOwnerSlot(s);
    if (rc == QM_OK) {
        e = MakeDirs(path + "/catalog");
        if (e != 0) rc = IoError(e);
    }
    if (rc == QM_OK) rc = OpenEnv(path + "/catalog", kCatalogMapSize, 0, &s->catalog);
    if (rc == QM_OK) {
        const char *names[] = {"queues", "meta"};
        MDB_dbi *dbis[] = {&s->queues, &s->meta};
        rc = OpenDbis(s->catalog, names, dbis, 2, 0);
    }
    if (rc == QM_OK) rc = LoadGuid(s);
    if (rc == QM_OK) rc = OpenUnitLog(s);
    uint32_t stopStep = FaultAt("stop");
    s->faultCommitStep = stopStep != 0 ? stopStep : FaultAt("commit");
    s->faultCommitSignal = stopStep != 0 ? SIGSTOP : SIGKILL;
    s->lockWaitNs = LockWaitNs();
    s->faultSpill = FaultAt("spill");
    s->faultTaken = FaultAt("taken");
    if (rc == QM_OK) MakeReserve(s);
    if (rc == QM_OK) SweepUnitLog(s);  // after the reserve: settling may need it on a full disk
    if (rc != QM_OK) {
        FreeStore(s);
        return rc;
    }
    s->refs = 1;
    registry[key] = s;
    *store = s;
    return QM_OK;
}

void qm_store_close(qm_store *store) {
    if (store == nullptr) return;
    {
        std::lock_guard<std::mutex> g(registryLock);
        if (--store->refs > 0) return;
        auto it = registry.find(store->key);
        if (it != registry.end() && it->second == store) registry.erase(it);
    }
    std::vector<qm_unit *> open;
    {
        std::lock_guard<std::mutex> g(store->lock);
        open.assign(store->units.begin(), store->units.end());
    }
    for (qm_unit *u : open) qm_unit_abort(u);
    std::vector<QueueEnv *> left;
    for (auto &kv : store->envs) left.push_back(kv.second);
    for (QueueEnv *q : left) CloseEnv(q);  // handles the caller did not close
    FreeStore(store);
}

const char *qm_store_dir(const qm_store *store) { return store != nullptr ? store->dir.c_str() : nullptr; }

size_t qm_store_path(const char *dir, char *out, size_t outSize) {
    std::string path;
    if (ResolveDir(dir, &path) != QM_OK) return 0;
    if (out != nullptr && outSize > 0) {
        size_t n = std::min(path.size(), outSize - 1);
        std::memcpy(out, path.data(), n);
        out[n] = '\0';
    }
    return path.size();
}

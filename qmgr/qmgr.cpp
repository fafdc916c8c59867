// The local queue manager: a catalog of queues and one LMDB environment per queue, so that
// the queues of unrelated senders and receivers never pass a writer lock between them.
#include "qmgr/qmgr.h"

#include "qmgr/express_ring.h"
#include "qmgr/record.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <lmdb.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

thread_local int lastErrno = 0;

// Every queue maps this much address space; the file only grows as messages arrive.
constexpr size_t kQueueMapSize = size_t(64) << 30;
constexpr size_t kCatalogMapSize = size_t(256) << 20;
// Owner slots: one byte-range lock and one generation per process that has the store open.
constexpr uint32_t kOwnerSlots = 4096;
constexpr off_t kOwnerHeader = 64;
constexpr size_t kOwnerFileSize = kOwnerHeader + kOwnerSlots * sizeof(uint64_t);
constexpr size_t kSignalFileSize = 4096;
// Express messages up to an eighth of this go through the queue's shared ring.
constexpr uint64_t kRingCapacity = uint64_t(32) << 20;
// How often a waiting get looks for holders that died while other processes hold gets.
constexpr uint64_t kHolderCheckNs = 20ull * 1000 * 1000;

qm_status IoError(int err) {
    lastErrno = err;
    return QM_IO_ERROR;
}

qm_status FromMdb(int rc) {
    if (rc == 0) return QM_OK;
    if (rc == ENOMEM) return QM_NO_MEMORY;
    if (rc == MDB_MAP_FULL) return IoError(ENOSPC);
    return IoError(rc > 0 ? rc : EIO);
}

uint64_t WallMs() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

uint64_t MonoNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

int FutexWait(std::atomic<uint32_t> *word, uint32_t expected, uint64_t timeoutNs) {
    timespec rel;
    rel.tv_sec = time_t(timeoutNs / 1000000000ull);
    rel.tv_nsec = long(timeoutNs % 1000000000ull);
    // Not FUTEX_PRIVATE: the word lives in a file mapping shared by several processes.
    return int(syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT, expected,
                       timeoutNs == UINT64_MAX ? nullptr : &rel, nullptr, 0));
}

void FutexWakeAll(std::atomic<uint32_t> *word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

using qmgr::RecordHeader;

#pragma pack(push, 1)
// A get taken by a unit: who holds it, in front of the message's record.
struct HeldTag {
    uint32_t slot;
    uint32_t generation;
    uint64_t unitId;
};
#pragma pack(pop)

// The shared page of a queue: a put bumps putCount and wakes the sleepers on it.
struct SignalPage {
    std::atomic<uint32_t> putCount;
    std::atomic<uint32_t> waiters;
};

struct QueueEnv {
    uint64_t id = 0;
    std::string dir;
    MDB_env *env = nullptr;
    MDB_dbi msgs = 0, held = 0, meta = 0;
    SignalPage *signal = nullptr;
    int refs = 0;
    // Shared flush: a committer of a recoverable transaction needs a flush that began after its
    // commit; one flush serves every commit that came before it.
    std::atomic<uint64_t> commitTicket{0};
    uint64_t syncedTicket = 0;
    std::mutex syncLock;
    // Puts of this process's threads into the environment wait here; one of them writes all
    // that wait in one transaction (LMDB has one writer at a time), flushed once when one of
    // them is recoverable (a flush makes other writers of the file wait).
    std::mutex groupLock;
    std::condition_variable groupDone;
    std::condition_variable groupArrived;  // a put joined while a group is being written
    size_t groupPeak = 1;                  // the largest recent group
    unsigned groupsSincePeak = 0;
    uint64_t lastFlushNs = 0;
    std::vector<struct GroupPut *> groupWaiting;
    bool groupWriting = false;
    qmgr::ExpressRing ring;
    // What this process last saw of the queue's environment, valid while its last
    // transaction id is unchanged: the oldest message's key and the holders of gets.
    std::mutex viewLock;
    uint64_t viewTxnid = UINT64_MAX;
    uint64_t viewHead = UINT64_MAX;
    std::vector<struct HeldTag> viewHolders;
};

struct GroupPut {
    const std::string *record;
    bool recoverable;
    bool done = false;
    qm_status status = QM_OK;
    int err = 0;  // the writer's errno for QM_IO_ERROR, for qm_errno on the put's own thread
};

}  // namespace

struct qm_store {
    int refs = 0;
    pid_t pid = 0;
    std::string dir;
    std::string key;  // device:inode, so that two spellings of one directory share the store
    MDB_env *catalog = nullptr;
    MDB_dbi queues = 0, meta = 0;
    uint8_t guid[16] = {};
    int ownersFd = -1;
    uint8_t *owners = nullptr;
    uint32_t slot = 0, generation = 0;
    std::mutex lock;  // queue environments and open units
    std::map<uint64_t, QueueEnv *> envs;
    std::set<qm_unit *> units;
};

struct qm_queue {
    qm_store *store;
    QueueEnv *q;
    std::atomic<bool> cancel{false};
};

namespace {

struct PendingPut {
    QueueEnv *q;
    std::string record;
};
constexpr uint64_t kNotInRing = UINT64_MAX;
struct TakenGet {
    QueueEnv *q;
    uint64_t seq;
    uint64_t ringPosition = kNotInRing;  // a get held in place in the express ring
};

}  // namespace

struct qm_unit {
    qm_store *store;
    uint64_t id;
    std::vector<PendingPut> puts;
    std::vector<TakenGet> gets;
};

namespace {

std::mutex registryLock;
std::map<std::string, qm_store *> registry;  // stores this process has open, by key
std::atomic<uint64_t> nextUnitId{1};

std::atomic<uint32_t> *MessageSequence(qm_store *s) {
    return reinterpret_cast<std::atomic<uint32_t> *>(s->owners);
}
std::atomic<uint64_t> *Generation(qm_store *s, uint32_t slot) {
    return reinterpret_cast<std::atomic<uint64_t> *>(s->owners + kOwnerHeader) + slot;
}

bool LockByte(int fd, uint32_t slot, int cmd, struct flock *fl) {
    std::memset(fl, 0, sizeof *fl);
    fl->l_type = F_WRLCK;
    fl->l_whence = SEEK_SET;
    fl->l_start = off_t(slot);
    fl->l_len = 1;
    return fcntl(fd, cmd, fl) == 0;
}

// A holder is alive while its process keeps the lock on its slot and the slot still carries
// the holder's generation (a later process may have taken the slot over).
bool HolderAlive(qm_store *s, const HeldTag &tag) {
    if (tag.slot == s->slot && tag.generation == s->generation) return true;
    if (tag.slot >= kOwnerSlots) return false;
    struct flock fl;
    if (!LockByte(s->ownersFd, tag.slot, F_GETLK, &fl)) return true;  // cannot tell: leave it
    if (fl.l_type == F_UNLCK) return false;
    return uint32_t(Generation(s, tag.slot)->load()) == tag.generation;
}

std::string DefaultDir() {
    const char *env = getenv("WENDMARK_QM_DIR");
    if (env != nullptr && *env != '\0') return env;
    const char *state = getenv("XDG_STATE_HOME");
    if (state != nullptr && *state != '\0') return std::string(state) + "/wendmark";
    const char *home = getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.local/state/wendmark";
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

void *MapShared(const std::string &path, size_t size, int *fdOut) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    // Zeroes are a valid first state, so whoever comes first just sizes the file. Its blocks
    // are reserved, so that a full disk fails the open rather than a store to the mapping.
    int grown = 0;
    if (fstat(fd, &st) != 0 || (size_t(st.st_size) < size && (grown = posix_fallocate(fd, 0, off_t(size))) != 0)) {
        int e = grown != 0 ? grown : errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (fdOut != nullptr) {
        *fdOut = fd;
    } else {
        close(fd);
    }
    return p;
}

qm_status OpenEnv(const std::string &dir, size_t mapSize, unsigned flags, MDB_env **out) {
    MDB_env *env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc == 0) rc = mdb_env_set_maxdbs(env, 4);
    if (rc == 0) rc = mdb_env_set_mapsize(env, mapSize);
    if (rc == 0) rc = mdb_env_set_maxreaders(env, 512);
    if (rc == 0) rc = mdb_env_open(env, dir.c_str(), flags | MDB_NOTLS | MDB_NORDAHEAD, 0600);
    if (rc != 0) {
        if (env != nullptr) mdb_env_close(env);
        return FromMdb(rc);
    }
    int dead = 0;
    mdb_reader_check(env, &dead);  // frees reader slots of processes that died
    *out = env;
    return QM_OK;
}

qm_status OpenDbis(MDB_env *env, const char *const *names, MDB_dbi *const *dbis, int count, unsigned extra) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc != 0) return FromMdb(rc);
    for (int i = 0; i < count && rc == 0; ++i) {
        unsigned flags = MDB_CREATE | (std::strcmp(names[i], "meta") == 0 ? 0 : extra);
        rc = mdb_dbi_open(txn, names[i], flags, dbis[i]);
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        return FromMdb(rc);
    }
    return FromMdb(mdb_txn_commit(txn));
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

qm_status TakeOwnerSlot(qm_store *s) {
    for (uint32_t i = 0; i < kOwnerSlots; ++i) {
        struct flock fl;
        if (LockByte(s->ownersFd, i, F_SETLK, &fl)) {
            s->slot = i;
            s->generation = uint32_t(Generation(s, i)->fetch_add(1) + 1);
            return QM_OK;
        }
        if (errno != EACCES && errno != EAGAIN) return IoError(errno);
    }
    return IoError(EUSERS);
}

void FreeStore(qm_store *s) {
    if (s->catalog != nullptr) mdb_env_close(s->catalog);
    if (s->owners != nullptr) munmap(s->owners, kOwnerFileSize);
    if (s->ownersFd >= 0) close(s->ownersFd);  // drops the slot lock
    delete s;
}

std::string LowerName(const char *name) {
    std::string k(name);
    for (char &c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

std::string QueueDir(qm_store *s, uint64_t id) { return s->dir + "/q" + std::to_string(id); }

#pragma pack(push, 1)
struct CatalogEntry {
    uint64_t id;
    char name[QM_MAX_NAME + 1];
};
#pragma pack(pop)

qm_status LookUp(qm_store *s, const char *name, CatalogEntry *entry) {
    char canon[QM_MAX_NAME + 1];
    qm_status st = qm_canonical_name(name, canon, sizeof canon);
    if (st != QM_OK) return st;
    std::string key = LowerName(canon);
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(s->catalog, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return FromMdb(rc);
    MDB_val k{key.size(), key.data()}, v;
    rc = mdb_get(txn, s->queues, &k, &v);
    if (rc == 0 && v.mv_size == sizeof(CatalogEntry)) std::memcpy(entry, v.mv_data, sizeof *entry);
    mdb_txn_abort(txn);
    if (rc == MDB_NOTFOUND) return QM_NOT_FOUND;
    return rc == 0 ? QM_OK : FromMdb(rc);
}

void CloseEnv(QueueEnv *q) {
    q->ring.Close();
    mdb_env_close(q->env);
    munmap(q->signal, kSignalFileSize);
    delete q;
}

void ReleaseEnv(qm_store *s, QueueEnv *q) {
    std::lock_guard<std::mutex> g(s->lock);
    if (--q->refs > 0) return;
    s->envs.erase(q->id);
    CloseEnv(q);
}

// The key the queue's environment would give its next message: where a new ring starts.
uint64_t StoredNextSeq(void *context) {
    QueueEnv *q = static_cast<QueueEnv *>(context);
    uint64_t next = 1;
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(q->env, nullptr, MDB_RDONLY, &txn) != 0) return next;
    MDB_val k{4, const_cast<char *>("next")}, v;
    if (mdb_get(txn, q->meta, &k, &v) == 0 && v.mv_size == sizeof next) std::memcpy(&next, v.mv_data, sizeof next);
    // Gets held from an earlier ring keep that ring's keys; new keys must come after them.
    for (MDB_dbi dbi : {q->msgs, q->held}) {
        MDB_cursor *c;
        if (mdb_cursor_open(txn, dbi, &c) != 0) continue;
        uint64_t last;
        if (mdb_cursor_get(c, &k, &v, MDB_LAST) == 0 && k.mv_size == sizeof last) {
            std::memcpy(&last, k.mv_data, sizeof last);
            next = std::max(next, last + 1);
        }
        mdb_cursor_close(c);
    }
    mdb_txn_abort(txn);
    return next;
}

// Whether a message of this key is in the queue's environment (held or not).
bool InStore(void *context, uint64_t seq) {
    QueueEnv *q = static_cast<QueueEnv *>(context);
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(q->env, nullptr, MDB_RDONLY, &txn) != 0) return false;
    MDB_val k{sizeof seq, &seq}, v;
    bool found = mdb_get(txn, q->held, &k, &v) == 0 || mdb_get(txn, q->msgs, &k, &v) == 0;
    mdb_txn_abort(txn);
    return found;
}

qm_status AcquireEnv(qm_store *s, uint64_t id, QueueEnv **out) {
    std::lock_guard<std::mutex> g(s->lock);
    auto it = s->envs.find(id);
    if (it != s->envs.end()) {
        ++it->second->refs;
        *out = it->second;
        return QM_OK;
    }
    QueueEnv *q = new (std::nothrow) QueueEnv;
    if (q == nullptr) return QM_NO_MEMORY;
    q->id = id;
    q->dir = QueueDir(s, id);
    struct stat st;
    if (stat(q->dir.c_str(), &st) != 0) {  // deleted since the catalog was read
        delete q;
        return QM_NOT_FOUND;
    }
    qm_status rc = OpenEnv(q->dir, kQueueMapSize, MDB_NOSYNC, &q->env);
    if (rc == QM_OK) {
        const char *names[] = {"msgs", "held", "meta"};
        MDB_dbi *dbis[] = {&q->msgs, &q->held, &q->meta};
        rc = OpenDbis(q->env, names, dbis, 3, MDB_INTEGERKEY);
    }
    if (rc == QM_OK) {
        q->signal = static_cast<SignalPage *>(MapShared(q->dir + "/signal", kSignalFileSize, nullptr));
        if (q->signal == nullptr) rc = IoError(errno);
    }
    if (rc == QM_OK) {
        int e = q->ring.Open(q->dir + "/express", kRingCapacity, StoredNextSeq, q);
        if (e != 0) rc = IoError(e);
    }
    if (rc != QM_OK) {
        if (q->signal != nullptr) munmap(q->signal, kSignalFileSize);
        if (q->env != nullptr) mdb_env_close(q->env);
        delete q;
        return rc;
    }
    q->refs = 1;
    s->envs[id] = q;
    *out = q;
    return QM_OK;
}

// The environment of a queue named by the caller: the catalog lookup, then the shared open.
qm_status AcquireNamedEnv(qm_store *s, const char *name, CatalogEntry *entry, QueueEnv **out) {
    qm_status st = LookUp(s, name, entry);
    if (st != QM_OK) return st;
    return AcquireEnv(s, entry->id, out);
}

void WakeReaders(QueueEnv *q) {
    q->signal->putCount.fetch_add(1);
    if (q->signal->waiters.load() != 0) FutexWakeAll(&q->signal->putCount);
}

qm_status FlushRecoverable(QueueEnv *q) {
    uint64_t mine = q->commitTicket.fetch_add(1) + 1;
    std::lock_guard<std::mutex> g(q->syncLock);
    if (q->syncedTicket >= mine) return QM_OK;
    uint64_t upTo = q->commitTicket.load();
    int rc = mdb_env_sync(q->env, 1);
    if (rc != 0) return FromMdb(rc);
    q->syncedTicket = upTo;
    return QM_OK;
}

qm_status NextSeq(MDB_txn *txn, QueueEnv *q, uint64_t *seq) {
    MDB_val k{4, const_cast<char *>("next")}, v;
    int rc = mdb_get(txn, q->meta, &k, &v);
    uint64_t stored = 1;
    if (rc == 0 && v.mv_size == sizeof stored) std::memcpy(&stored, v.mv_data, sizeof stored);
    if (rc != 0 && rc != MDB_NOTFOUND) return FromMdb(rc);
    // The ring and the environment draw from one sequence, so that the oldest of their two
    // heads is the queue's head; the environment keeps the high mark for the next boot.
    *seq = std::max(q->ring.NextSeq().fetch_add(1), stored);
    uint64_t next = *seq + 1;
    v = MDB_val{sizeof next, &next};
    return FromMdb(mdb_put(txn, q->meta, &k, &v, 0));
}

qm_status AppendRecord(MDB_txn *txn, QueueEnv *q, const std::string &record);

bool NeedsFlush(const std::vector<GroupPut *> &group) {
    return std::any_of(group.begin(), group.end(), [](const GroupPut *p) { return p->recoverable; });
}

// Writes the group in one transaction. Puts that arrive while it is being written join it:
// most of them come from the threads that the last flush let go. While the group is smaller
// than recent ones it waits for them a little, a quarter of a flush at most, since a flush
// costs far more than the wait.
qm_status WriteGroup(QueueEnv *q, std::unique_lock<std::mutex> &lock, std::vector<GroupPut *> *group) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, 0, &txn);
    if (rc != 0) return FromMdb(rc);
    size_t written = 0;
    uint64_t started = MonoNs();
    for (int pass = 0; pass < 64; ++pass) {
        for (; written < group->size(); ++written) {
            qm_status st = AppendRecord(txn, q, *(*group)[written]->record);
            if (st != QM_OK) {
                mdb_txn_abort(txn);
                return st;
            }
        }
        lock.lock();
        // Only a group that is flushed waits for latecomers: without a flush the next one is cheap.
        uint64_t waited = MonoNs() - started, patience = NeedsFlush(*group) ? q->lastFlushNs / 4 : 0;
        if (q->groupWaiting.empty() && group->size() < q->groupPeak && waited < patience) {
            q->groupArrived.wait_for(lock, std::chrono::nanoseconds(patience - waited),
                                     [q, group] { return group->size() + q->groupWaiting.size() >= q->groupPeak; });
        }
        bool more = !q->groupWaiting.empty();
        if (more) {
            try {
                group->insert(group->end(), q->groupWaiting.begin(), q->groupWaiting.end());
                q->groupWaiting.clear();
            } catch (const std::bad_alloc &) {
                more = false;  // they wait for the next group
            }
        }
        lock.unlock();
        if (!more) break;
    }
    rc = mdb_txn_commit(txn);
    if (rc != 0) return FromMdb(rc);
    WakeReaders(q);
    return QM_OK;
}

// Lets the express puts of a written group go before it is flushed: they need no flush.
// Their records and GroupPuts end with them, so they leave the group.
void ReleaseExpress(QueueEnv *q, std::vector<GroupPut *> *group) {
    auto express = std::stable_partition(group->begin(), group->end(), [](const GroupPut *p) { return p->recoverable; });
    for (auto it = express; it != group->end(); ++it) {
        (*it)->status = QM_OK;
        (*it)->done = true;
    }
    group->erase(express, group->end());
    q->groupDone.notify_all();
}

// A put into the environment outside a unit: joins the puts that wait; the first to find no
// writer busy writes the whole group, flushes it when a put in it is recoverable, and tells
// the others.
qm_status PutGrouped(QueueEnv *q, const std::string &record, bool recoverable) {
    GroupPut mine{&record, recoverable};
    std::unique_lock<std::mutex> lock(q->groupLock);
    try {
        q->groupWaiting.push_back(&mine);
    } catch (const std::bad_alloc &) {
        return QM_NO_MEMORY;
    }
    if (q->groupWriting) q->groupArrived.notify_one();
    while (!mine.done) {
        if (q->groupWriting || q->groupWaiting.empty()) {
            q->groupDone.wait(lock);
            continue;
        }
        q->groupWriting = true;
        std::vector<GroupPut *> group;
        group.swap(q->groupWaiting);
        lock.unlock();
        qm_status st = WriteGroup(q, lock, &group);
        size_t groupSize = group.size();
        bool flush = NeedsFlush(group);
        if (st == QM_OK && flush) {
            lock.lock();
            ReleaseExpress(q, &group);
            lock.unlock();
            uint64_t flushStart = MonoNs();
            st = FlushRecoverable(q);
            uint64_t flushNs = MonoNs() - flushStart;
            lock.lock();
            q->lastFlushNs = flushNs;
        } else {
            lock.lock();
        }
        q->groupPeak = std::max(q->groupPeak, groupSize);
        if (++q->groupsSincePeak == 32) {  // forget the peak slowly when fewer threads put
            q->groupsSincePeak = 0;
            q->groupPeak = groupSize;
        }
        for (GroupPut *p : group) {
            p->status = st;
            p->err = lastErrno;
            p->done = true;
        }
        q->groupWriting = false;
        q->groupDone.notify_all();
    }
    if (mine.status == QM_IO_ERROR) lastErrno = mine.err;
    return mine.status;
}

qm_status AppendRecord(MDB_txn *txn, QueueEnv *q, const std::string &record) {
    uint64_t seq;
    qm_status st = NextSeq(txn, q, &seq);
    if (st != QM_OK) return st;
    MDB_val k{sizeof seq, &seq}, v{record.size(), nullptr};
    int rc = mdb_put(txn, q->msgs, &k, &v, MDB_APPEND | MDB_RESERVE);
    if (rc != 0) return FromMdb(rc);
    std::memcpy(v.mv_data, record.data(), record.size());
    return QM_OK;
}

// Puts a held get back into the queue under its old key, so it is ahead of newer messages.
int ReturnHeld(MDB_txn *txn, QueueEnv *q, MDB_val *key, const MDB_val &heldValue) {
    MDB_val v{heldValue.mv_size - sizeof(HeldTag), nullptr};
    int rc = mdb_put(txn, q->msgs, key, &v, MDB_RESERVE);
    if (rc != 0) return rc;
    std::memcpy(v.mv_data, static_cast<const char *>(heldValue.mv_data) + sizeof(HeldTag), v.mv_size);
    return mdb_del(txn, q->held, key, nullptr);
}

// Gives the gets of dead holders back to the queue; counts them into *returned.
int RecoverDeadHolders(qm_store *s, MDB_txn *txn, QueueEnv *q, int *returned) {
    MDB_cursor *c;
    int rc = mdb_cursor_open(txn, q->held, &c);
    if (rc != 0) return rc;
    std::vector<uint64_t> dead;
    MDB_val k, v;
    for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        HeldTag tag;
        std::memcpy(&tag, v.mv_data, sizeof tag);
        if (!HolderAlive(s, tag)) {
            uint64_t seq;
            std::memcpy(&seq, k.mv_data, sizeof seq);
            dead.push_back(seq);
        }
    }
    mdb_cursor_close(c);
    if (rc != MDB_NOTFOUND) return rc;
    for (uint64_t seq : dead) {
        MDB_val key{sizeof seq, &seq}, value;
        rc = mdb_get(txn, q->held, &key, &value);
        if (rc == 0) rc = ReturnHeld(txn, q, &key, value);
        if (rc != 0) return rc;
    }
    *returned += int(dead.size());
    return 0;
}

bool HeldNonEmpty(MDB_txn *txn, QueueEnv *q) {
    MDB_stat st;
    return mdb_stat(txn, q->held, &st) == 0 && st.ms_entries > 0;
}

enum TakeResult { TAKEN, KEPT, EMPTY, LATER, FAILED };

// Takes from the queue's environment, giving back the gets of dead holders first. Messages
// at or after `below` (the ring's oldest) are left: LATER tells the caller to look again.
TakeResult TakeFromStore(qm_queue *queue, qm_unit *unit, qm_accept_fn accept, void *context, qm_status *err,
                         uint64_t below) {
    qm_store *s = queue->store;
    QueueEnv *q = queue->q;
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, 0, &txn);
    if (rc != 0) {
        *err = FromMdb(rc);
        return FAILED;
    }
    int returned = 0;
    if (HeldNonEmpty(txn, q)) rc = RecoverDeadHolders(s, txn, q, &returned);
    MDB_cursor *c = nullptr;
    if (rc == 0) rc = mdb_cursor_open(txn, q->msgs, &c);
    TakeResult result = EMPTY;
    bool changed = returned > 0;
    uint64_t now = WallMs();
    MDB_val k, v;
    while (rc == 0) {
        rc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
        if (rc == MDB_NOTFOUND) {
            rc = 0;
            break;
        }
        if (rc != 0) break;
        if (!qmgr::RecordValid(v.mv_data, v.mv_size)) {  // never hand out a damaged record; drop it
            rc = mdb_cursor_del(c, 0);
            changed = true;
            continue;
        }
        qm_message m;
        qmgr::ReadRecord(v.mv_data, &m);
        if (m.expiresAtMs != 0 && m.expiresAtMs <= now) {
            rc = mdb_cursor_del(c, 0);
            changed = true;
            continue;
        }
        uint64_t seq;
        std::memcpy(&seq, k.mv_data, sizeof seq);
        if (seq >= below) {
            result = LATER;
            break;
        }
        if (accept != nullptr && accept(context, &m) == 0) {
            result = KEPT;
            break;
        }
        if (unit != nullptr) {
            HeldTag tag{s->slot, s->generation, unit->id};
            MDB_val hv{v.mv_size + sizeof tag, nullptr};
            MDB_val hk{sizeof seq, &seq};
            rc = mdb_put(txn, q->held, &hk, &hv, MDB_RESERVE);
            if (rc != 0) break;
            std::memcpy(hv.mv_data, &tag, sizeof tag);
            std::memcpy(static_cast<char *>(hv.mv_data) + sizeof tag, v.mv_data, v.mv_size);
            try {
                unit->gets.push_back(TakenGet{q, seq, kNotInRing});
            } catch (const std::bad_alloc &) {
                rc = ENOMEM;
                break;
            }
        }
        rc = mdb_cursor_del(c, 0);
        if (rc == 0) {
            result = TAKEN;
            changed = true;
        }
        break;
    }
    if (c != nullptr) mdb_cursor_close(c);
    if (rc == 0 && changed) rc = mdb_txn_commit(txn);
    else mdb_txn_abort(txn);
    if (rc != 0) {
        if (result == TAKEN && unit != nullptr) unit->gets.pop_back();
        *err = FromMdb(rc);
        return FAILED;
    }
    if (returned > 0) WakeReaders(q);
    return result;
}

// Checks the message and gives it its id.
qm_status PrepareMessage(qm_store *s, qm_message *m) {
    if (m->bodyLength > QM_MAX_MESSAGE || m->extensionLength > QM_MAX_MESSAGE || m->labelLength > QM_MAX_MESSAGE)
        return QM_TOO_BIG;
    if ((m->bodyLength != 0 && m->body == nullptr) || (m->extensionLength != 0 && m->extension == nullptr) ||
        (m->labelLength != 0 && m->label == nullptr))
        return QM_INVALID;
    uint32_t sequence = MessageSequence(s)->fetch_add(1) + 1;
    std::memcpy(m->msgId, s->guid, 16);
    for (int i = 0; i < 4; ++i) m->msgId[16 + i] = uint8_t(sequence >> (8 * i));
    return QM_OK;
}

qm_status BuildRecord(const qm_message &m, std::string *record) {
    try {
        record->resize(qmgr::RecordSize(m));
    } catch (const std::bad_alloc &) {
        return QM_NO_MEMORY;
    }
    qmgr::WriteRecord(m, &(*record)[0]);
    return QM_OK;
}

bool IsRecoverable(const std::string &record) {
    return record.size() >= sizeof(RecordHeader) && record[offsetof(RecordHeader, recoverable)] != 0;
}

// Ends a unit's hold on its gets of one queue: deletes them (commit) or puts them back (abort).
int SettleGets(MDB_txn *txn, qm_unit *u, QueueEnv *q, bool giveBack) {
    for (const TakenGet &g : u->gets) {
        if (g.q != q || g.ringPosition != kNotInRing) continue;
        uint64_t seq = g.seq;
        MDB_val k{sizeof seq, &seq}, v;
        int rc = mdb_get(txn, q->held, &k, &v);
        if (rc == MDB_NOTFOUND) continue;  // given back already, as if our process had died
        if (rc != 0) return rc;
        HeldTag tag;
        std::memcpy(&tag, v.mv_data, sizeof tag);
        if (tag.slot != u->store->slot || tag.generation != u->store->generation || tag.unitId != u->id) continue;
        rc = giveBack ? ReturnHeld(txn, q, &k, v) : mdb_del(txn, q->held, &k, nullptr);
        if (rc != 0) return rc;
    }
    return 0;
}

void ForgetUnit(qm_unit *u) {
    qm_store *s = u->store;
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->units.erase(u);
    }
    for (PendingPut &p : u->puts) ReleaseEnv(s, p.q);
    for (TakenGet &g : u->gets) ReleaseEnv(s, g.q);
    delete u;
}

std::vector<QueueEnv *> QueuesOf(qm_unit *u) {
    std::vector<QueueEnv *> out;
    auto add = [&out](QueueEnv *q) {
        if (std::find(out.begin(), out.end(), q) == out.end()) out.push_back(q);
    };
    for (const TakenGet &g : u->gets) add(g.q);
    for (const PendingPut &p : u->puts) add(p.q);
    return out;
}

qm_status LockRing(QueueEnv *q);

bool HasGets(const qm_unit *u, const QueueEnv *q, bool inRing) {
    return std::any_of(u->gets.begin(), u->gets.end(), [q, inRing](const TakenGet &g) {
        return g.q == q && (g.ringPosition != kNotInRing) == inRing;
    });
}

// Ends the unit's holds in the express ring of one queue: removes them (commit) or makes them
// messages again in their old places (giveBack). No write transaction: the ring is in memory.
qm_status SettleRingGets(qm_unit *u, QueueEnv *q, bool giveBack) {
    if (!HasGets(u, q, true)) return QM_OK;
    qm_status st = LockRing(q);
    if (st != QM_OK) return st;
    for (const TakenGet &g : u->gets) {
        if (g.q != q || g.ringPosition == kNotInRing) continue;
        // False when the hold was undone already (as if our process had died): nothing to do.
        q->ring.Settle(g.ringPosition, g.seq, u->store->slot, u->store->generation, u->id, giveBack);
    }
    q->ring.Unlock();
    if (giveBack) WakeReaders(q);
    return QM_OK;
}

qm_status GiveBackAll(qm_unit *u) {
    qm_status result = QM_OK;
    for (QueueEnv *q : QueuesOf(u)) {
        qm_status st = SettleRingGets(u, q, true);
        if (st != QM_OK && result == QM_OK) result = st;
        if (!HasGets(u, q, false)) continue;
        MDB_txn *txn = nullptr;
        int rc = mdb_txn_begin(q->env, nullptr, 0, &txn);
        if (rc == 0) rc = SettleGets(txn, u, q, true);
        if (rc == 0) rc = mdb_txn_commit(txn);
        else mdb_txn_abort(txn);
        if (rc != 0 && result == QM_OK) result = FromMdb(rc);
        if (rc == 0) WakeReaders(q);
    }
    return result;
}


qm_status LockRing(QueueEnv *q) {
    int e = q->ring.Lock(InStore, q);
    return e == 0 ? QM_OK : IoError(e);
}

// An express put without a unit: into the ring when it has room, else into the environment.
qm_status PutExpress(QueueEnv *q, const qm_message &m) {
    size_t size = qmgr::RecordSize(m);
    qm_status st = LockRing(q);
    if (st != QM_OK) return st;
    uint64_t seq;
    char *room = q->ring.Reserve(size, &seq);
    if (room != nullptr) {
        qmgr::WriteRecord(m, room);
        q->ring.Publish(m.bodyLength);
        q->ring.Unlock();
        return QM_OK;
    }
    q->ring.Unlock();
    // The ring is full or the message too big for it: into the environment, in one write
    // transaction with the puts of the other threads. The buffer is the thread's own, so that
    // a put does not allocate; a large one is given back.
    thread_local std::string record;
    st = BuildRecord(m, &record);
    if (st == QM_OK) st = PutGrouped(q, record, false);
    if (record.capacity() > (size_t(1) << 20)) std::string().swap(record);
    return st;
}

// The oldest key in the environment, and whether a holder of gets died (then the store must
// be written to give them back). Read again only when the environment changed.
void LookAtStore(qm_store *s, QueueEnv *q, uint64_t *head, bool *deadHolder, bool *othersHold) {
    MDB_envinfo info;
    mdb_env_info(q->env, &info);
    std::vector<HeldTag> holders;
    {
        std::lock_guard<std::mutex> g(q->viewLock);
        if (info.me_last_txnid != q->viewTxnid) {
            MDB_txn *txn = nullptr;
            if (mdb_txn_begin(q->env, nullptr, MDB_RDONLY, &txn) != 0) {
                *head = 0;  // cannot tell: let the writing path find out
                return;
            }
            q->viewHead = UINT64_MAX;
            q->viewHolders.clear();
            MDB_cursor *c;
            MDB_val k, v;
            if (mdb_cursor_open(txn, q->msgs, &c) == 0) {
                if (mdb_cursor_get(c, &k, &v, MDB_FIRST) == 0) std::memcpy(&q->viewHead, k.mv_data, sizeof q->viewHead);
                mdb_cursor_close(c);
            }
            if (mdb_cursor_open(txn, q->held, &c) == 0) {
                for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
                    HeldTag tag;
                    std::memcpy(&tag, v.mv_data, sizeof tag);
                    tag.unitId = 0;
                    bool known = false;
                    for (const HeldTag &t : q->viewHolders) known = known || (t.slot == tag.slot && t.generation == tag.generation);
                    if (!known) q->viewHolders.push_back(tag);
                }
                mdb_cursor_close(c);
            }
            // The snapshot's own id, not the one read before: a commit publishes its meta page
            // before readers can begin on it, so the two can differ for a moment.
            q->viewTxnid = mdb_txn_id(txn);
            mdb_txn_abort(txn);
        }
        *head = q->viewHead;
        if (!q->viewHolders.empty()) holders = q->viewHolders;
    }
    for (const HeldTag &t : holders) {
        if (t.slot == s->slot && t.generation == s->generation) continue;
        *othersHold = true;
        if (!HolderAlive(s, t)) *deadHolder = true;
    }
}

// Whether the process that holds a get in the ring still lives; notes holders of other processes.
bool RingHolderAlive(void *context, const qmgr::RingEntry *e, bool *othersHold) {
    qm_store *s = static_cast<qm_store *>(context);
    HeldTag tag{e->holderSlot, e->holderGeneration, 0};
    if (tag.slot == s->slot && tag.generation == s->generation) return true;
    *othersHold = true;
    return HolderAlive(s, tag);
}

// Takes the queue's oldest message, from the ring or from the environment, whichever has it.
TakeResult TryTake(qm_queue *queue, qm_unit *unit, qm_accept_fn accept, void *context, qm_status *err,
                   bool *othersHold) {
    qm_store *s = queue->store;
    QueueEnv *q = queue->q;
    for (;;) {
        uint64_t storeHead = UINT64_MAX;
        bool deadHolder = false;
        LookAtStore(s, q, &storeHead, &deadHolder, othersHold);
        qm_status st = LockRing(q);
        if (st != QM_OK) {
            *err = st;
            return FAILED;
        }
        const qmgr::RingEntry *e = q->ring.Head(RingHolderAlive, s, othersHold);
        uint64_t ringHead = e != nullptr ? e->seq : UINT64_MAX;
        if (e != nullptr && e->seq < storeHead && !deadHolder) {
            const char *record = reinterpret_cast<const char *>(e + 1);
            qm_message m;
            qmgr::ReadRecord(record, &m);
            if (m.expiresAtMs != 0 && m.expiresAtMs <= WallMs()) {
                q->ring.Take(e, m.bodyLength);
                q->ring.Unlock();
                continue;
            }
            if (accept != nullptr && accept(context, &m) == 0) {
                q->ring.Unlock();
                return KEPT;
            }
            if (unit != nullptr) {
                // The get stays where it is, marked with its holder: the unit's end settles it,
                // and if the holder dies first the next get finds it back in line.
                try {
                    unit->gets.reserve(unit->gets.size() + 1);
                } catch (const std::bad_alloc &) {
                    q->ring.Unlock();
                    *err = QM_NO_MEMORY;
                    return FAILED;
                }
                uint64_t seq = e->seq;
                uint64_t position = q->ring.Hold(e, s->slot, s->generation, unit->id);
                unit->gets.push_back(TakenGet{q, seq, position});
            } else {
                q->ring.Take(e, m.bodyLength);
            }
            q->ring.Unlock();
            return TAKEN;
        }
        q->ring.Unlock();
        if (storeHead == UINT64_MAX && !deadHolder) return EMPTY;
        TakeResult r = TakeFromStore(queue, unit, accept, context, err, ringHead);
        if (r == LATER) continue;
        if (r == EMPTY && ringHead != UINT64_MAX) continue;  // the ring has the head after all
        return r;
    }
}

struct RingTally {
    uint64_t now, depth = 0, bytes = 0;
};

void CountRingEntry(void *context, const qmgr::RingEntry *e) {
    RingTally *t = static_cast<RingTally *>(context);
    const char *record = reinterpret_cast<const char *>(e + 1);
    uint64_t expires = qmgr::RecordExpiry(record);
    if (expires != 0 && expires <= t->now) return;
    ++t->depth;
    t->bytes += qmgr::RecordBodyLength(record);
}

}  // namespace

// Store -----------------------------------------------------------------------------------------

qm_status qm_store_open(const char *dir, qm_store **store) {
    if (store == nullptr) return QM_INVALID;
    *store = nullptr;
    std::string path;
    try {
        path = dir != nullptr ? std::string(dir) : DefaultDir();
    } catch (const std::bad_alloc &) {
        return QM_NO_MEMORY;
    }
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

qm_status qm_canonical_name(const char *name, char *out, size_t outSize) {
    if (name == nullptr || out == nullptr || outSize == 0) return QM_BAD_NAME;
    size_t len = strnlen(name, QM_MAX_NAME + 1);
    if (len == 0 || len > QM_MAX_NAME) return QM_BAD_NAME;
    for (size_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F || name[i] == '/') return QM_BAD_NAME;
    const char *slash = std::strchr(name, '\\');
    if (slash == nullptr || slash == name || slash[1] == '\0') return QM_BAD_NAME;
    const char *queue = slash + 1;
    const char *second = std::strchr(queue, '\\');
    if (second != nullptr) {
        // Only a private queue has a second part: MACHINE\private$\QUEUE.
        if (size_t(second - queue) != 8 || strncasecmp(queue, "private$", 8) != 0) return QM_BAD_NAME;
        if (second[1] == '\0' || std::strchr(second + 1, '\\') != nullptr) return QM_BAD_NAME;
    }
    std::string machine(name, size_t(slash - name));
    if (machine == ".") {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return QM_BAD_NAME;
        machine = host;
    }
    std::string canon = machine + "\\" + queue;
    if (canon.size() > QM_MAX_NAME || canon.size() + 1 > outSize) return QM_BAD_NAME;
    std::memcpy(out, canon.c_str(), canon.size() + 1);
    return QM_OK;
}

// Administration --------------------------------------------------------------------------------

qm_status qm_create(qm_store *store, const char *name) {
    if (store == nullptr) return QM_INVALID;
    CatalogEntry entry{};
    if (qm_canonical_name(name, entry.name, sizeof entry.name) != QM_OK) return QM_BAD_NAME;
    std::string key = LowerName(entry.name);
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(store->catalog, nullptr, 0, &txn);
    if (rc != 0) return FromMdb(rc);
    MDB_val k{key.size(), key.data()}, v;
    rc = mdb_get(txn, store->queues, &k, &v);
    if (rc == 0) {
        mdb_txn_abort(txn);
        return QM_EXISTS;
    }
    MDB_val nk{6, const_cast<char *>("nextid")}, nv;
    uint64_t id = 1;
    rc = mdb_get(txn, store->meta, &nk, &nv);
    if (rc == 0 && nv.mv_size == sizeof id) std::memcpy(&id, nv.mv_data, sizeof id);
    entry.id = id++;
    nv = MDB_val{sizeof id, &id};
    rc = mdb_put(txn, store->meta, &nk, &nv, 0);
    v = MDB_val{sizeof entry, &entry};
    if (rc == 0) rc = mdb_put(txn, store->queues, &k, &v, 0);
    if (rc == 0 && mkdir(QueueDir(store, entry.id).c_str(), 0700) != 0 && errno != EEXIST) rc = errno;
    if (rc != 0) {
        mdb_txn_abort(txn);
        return FromMdb(rc);
    }
    return FromMdb(mdb_txn_commit(txn));
}

qm_status qm_delete(qm_store *store, const char *name) {
    if (store == nullptr) return QM_INVALID;
    char canon[QM_MAX_NAME + 1];
    if (qm_canonical_name(name, canon, sizeof canon) != QM_OK) return QM_BAD_NAME;
    std::string key = LowerName(canon);
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(store->catalog, nullptr, 0, &txn);
    if (rc != 0) return FromMdb(rc);
    MDB_val k{key.size(), key.data()}, v;
    rc = mdb_get(txn, store->queues, &k, &v);
    if (rc == MDB_NOTFOUND) {
        mdb_txn_abort(txn);
        return QM_NOT_FOUND;
    }
    CatalogEntry entry{};
    if (rc == 0 && v.mv_size == sizeof entry) std::memcpy(&entry, v.mv_data, sizeof entry);
    if (rc == 0) rc = mdb_del(txn, store->queues, &k, nullptr);
    if (rc != 0) {
        mdb_txn_abort(txn);
        return FromMdb(rc);
    }
    rc = mdb_txn_commit(txn);
    if (rc != 0) return FromMdb(rc);
    // Handles still open on the queue keep its files alive until they close; ids are never
    // reused, so a queue created later under the same name starts empty.
    std::string dir = QueueDir(store, entry.id);
    for (const char *f : {"/data.mdb", "/lock.mdb", "/signal", "/express"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
    return QM_OK;
}

qm_status qm_purge(qm_store *store, const char *name, uint64_t *removed) {
    if (store == nullptr) return QM_INVALID;
    if (removed != nullptr) *removed = 0;
    CatalogEntry entry;
    QueueEnv *q;
    qm_status st = AcquireNamedEnv(store, name, &entry, &q);
    if (st != QM_OK) return st;
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, 0, &txn);
    MDB_stat ms{};
    if (rc == 0) rc = mdb_stat(txn, q->msgs, &ms);
    if (rc == 0) rc = mdb_drop(txn, q->msgs, 0);
    if (rc == 0) rc = mdb_txn_commit(txn);
    else if (txn != nullptr) mdb_txn_abort(txn);
    uint64_t fromRing = 0;
    if (rc == 0) {
        st = LockRing(q);
        if (st == QM_OK) {
            fromRing = q->ring.Clear();
            q->ring.Unlock();
        }
    }
    ReleaseEnv(store, q);
    if (rc != 0) return FromMdb(rc);
    if (st != QM_OK) return st;
    if (removed != nullptr) *removed = ms.ms_entries + fromRing;
    return QM_OK;
}

qm_status qm_info(qm_store *store, const char *name, qm_queue_info *info) {
    if (store == nullptr || info == nullptr) return QM_INVALID;
    CatalogEntry entry;
    QueueEnv *q;
    qm_status st = AcquireNamedEnv(store, name, &entry, &q);
    if (st != QM_OK) return st;
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->name, entry.name, sizeof info->name);
    info->name[QM_MAX_NAME] = '\0';
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, MDB_RDONLY, &txn);
    if (rc == 0) {
        MDB_cursor *c;
        rc = mdb_cursor_open(txn, q->msgs, &c);
        MDB_val k, v;
        uint64_t now = WallMs();
        if (rc == 0) {
            for (int r = mdb_cursor_get(c, &k, &v, MDB_FIRST); r == 0; r = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
                if (!qmgr::RecordValid(v.mv_data, v.mv_size)) continue;
                RecordHeader h;
                std::memcpy(&h, v.mv_data, sizeof h);
                if (h.expiresAtMs != 0 && h.expiresAtMs <= now) continue;
                ++info->depth;
                info->bytes += h.bodyLength;
            }
            mdb_cursor_close(c);
        }
        MDB_stat hs;
        if (rc == 0 && mdb_stat(txn, q->held, &hs) == 0) info->inFlight = hs.ms_entries;
        mdb_txn_abort(txn);
    }
    if (rc == 0 && LockRing(q) == QM_OK) {
        RingTally tally;
        tally.now = WallMs();
        q->ring.ForEach(CountRingEntry, &tally);
        q->ring.Unlock();
        info->depth += tally.depth;
        info->bytes += tally.bytes;
        info->inFlight += q->ring.HeldCount();
    }
    ReleaseEnv(store, q);
    return FromMdb(rc);
}

qm_status qm_list(qm_store *store, int (*each)(void *context, const qm_queue_info *info), void *context) {
    if (store == nullptr || each == nullptr) return QM_INVALID;
    std::vector<std::string> names;
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(store->catalog, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return FromMdb(rc);
    MDB_cursor *c;
    rc = mdb_cursor_open(txn, store->queues, &c);
    if (rc == 0) {
        MDB_val k, v;
        for (int r = mdb_cursor_get(c, &k, &v, MDB_FIRST); r == 0; r = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
            if (v.mv_size != sizeof(CatalogEntry)) continue;
            CatalogEntry e;
            std::memcpy(&e, v.mv_data, sizeof e);
            e.name[QM_MAX_NAME] = '\0';
            names.emplace_back(e.name);
        }
        mdb_cursor_close(c);
    }
    mdb_txn_abort(txn);
    if (rc != 0) return FromMdb(rc);
    for (const std::string &n : names) {
        qm_queue_info info;
        qm_status st = qm_info(store, n.c_str(), &info);
        if (st == QM_NOT_FOUND) continue;  // deleted meanwhile
        if (st != QM_OK) return st;
        if (each(context, &info) != 0) break;
    }
    return QM_OK;
}

// Queues, messages, units -----------------------------------------------------------------------

qm_status qm_open(qm_store *store, const char *name, qm_queue **queue) {
    if (store == nullptr || queue == nullptr) return QM_INVALID;
    *queue = nullptr;
    qm_queue *h = new (std::nothrow) qm_queue;
    if (h == nullptr) return QM_NO_MEMORY;
    h->store = store;
    CatalogEntry entry;
    qm_status st = AcquireNamedEnv(store, name, &entry, &h->q);
    if (st != QM_OK) {
        delete h;
        return st;
    }
    *queue = h;
    return QM_OK;
}

void qm_close(qm_queue *queue) {
    if (queue == nullptr) return;
    ReleaseEnv(queue->store, queue->q);
    delete queue;
}

qm_status qm_put(qm_queue *queue, qm_unit *unit, qm_message *message) {
    if (queue == nullptr || message == nullptr) return QM_INVALID;
    if (unit != nullptr && unit->store != queue->store) return QM_INVALID;
    qm_store *s = queue->store;
    QueueEnv *q = queue->q;
    qm_status st = PrepareMessage(s, message);
    if (st != QM_OK) return st;
    if (unit == nullptr && !message->recoverable) {
        st = PutExpress(q, *message);
        if (st != QM_OK) return st;
        WakeReaders(q);
        return QM_OK;
    }
    std::string record;
    st = BuildRecord(*message, &record);
    if (st != QM_OK) return st;
    if (unit != nullptr) {
        try {
            unit->puts.push_back(PendingPut{q, std::move(record)});
        } catch (const std::bad_alloc &) {
            return QM_NO_MEMORY;
        }
        std::lock_guard<std::mutex> g(s->lock);
        ++q->refs;
        return QM_OK;
    }
    return PutGrouped(q, record, true);
}

qm_status qm_get(qm_queue *queue, qm_unit *unit, uint32_t timeoutMs, qm_accept_fn accept, void *context) {
    if (queue == nullptr) return QM_INVALID;
    if (unit != nullptr && unit->store != queue->store) return QM_INVALID;
    QueueEnv *q = queue->q;
    uint64_t deadline = timeoutMs == QM_INFINITE ? UINT64_MAX : MonoNs() + uint64_t(timeoutMs) * 1000000ull;
    if (unit != nullptr) {
        std::lock_guard<std::mutex> g(queue->store->lock);
        ++q->refs;  // held for the unit's get, if one is taken
    }
    qm_status result = QM_OK;
    for (;;) {
        if (queue->cancel.exchange(false)) {
            result = QM_CANCELLED;
            break;
        }
        uint32_t seen = q->signal->putCount.load();
        qm_status err = QM_OK;
        bool othersHold = false;
        TakeResult r = TryTake(queue, unit, accept, context, &err, &othersHold);
        if (r == EMPTY && timeoutMs == 0) {
            result = QM_TIMEOUT;
            break;
        }
        if (r == TAKEN) break;
        if (r == KEPT || r == FAILED) {
            result = r == KEPT ? QM_KEPT : err;
            break;
        }
        uint64_t now = MonoNs();
        if (now >= deadline) {
            result = QM_TIMEOUT;
            break;
        }
        uint64_t slice = deadline == UINT64_MAX ? UINT64_MAX : deadline - now;
        if (othersHold) slice = std::min(slice, kHolderCheckNs);
        q->signal->waiters.fetch_add(1);
        FutexWait(&q->signal->putCount, seen, slice);
        q->signal->waiters.fetch_sub(1);
    }
    if (unit != nullptr && result != QM_OK) ReleaseEnv(queue->store, q);
    return result;
}

void qm_cancel_waits(qm_queue *queue) {
    if (queue == nullptr) return;
    queue->cancel.store(true);
    WakeReaders(queue->q);
}

qm_status qm_unit_begin(qm_store *store, qm_unit **unit) {
    if (store == nullptr || unit == nullptr) return QM_INVALID;
    qm_unit *u = new (std::nothrow) qm_unit;
    if (u == nullptr) return QM_NO_MEMORY;
    u->store = store;
    u->id = nextUnitId.fetch_add(1);
    try {
        std::lock_guard<std::mutex> g(store->lock);
        store->units.insert(u);
    } catch (const std::bad_alloc &) {
        delete u;
        return QM_NO_MEMORY;
    }
    *unit = u;
    return QM_OK;
}

qm_status qm_unit_commit(qm_unit *unit) {
    if (unit == nullptr) return QM_INVALID;
    qm_status result = QM_OK;
    for (QueueEnv *q : QueuesOf(unit)) {
        bool recoverable = false, anyPut = false;
        bool needsTxn = HasGets(unit, q, false) ||
                        std::any_of(unit->puts.begin(), unit->puts.end(), [q](const PendingPut &p) { return p.q == q; });
        if (!needsTxn) {  // only gets held in the ring
            qm_status st = SettleRingGets(unit, q, false);
            if (st != QM_OK && result == QM_OK) result = st;
            continue;
        }
        MDB_txn *txn = nullptr;
        int rc = mdb_txn_begin(q->env, nullptr, 0, &txn);
        if (rc == 0) rc = SettleGets(txn, unit, q, false);
        for (const PendingPut &p : unit->puts) {
            if (rc != 0) break;
            if (p.q != q) continue;
            qm_status st = AppendRecord(txn, q, p.record);
            if (st != QM_OK) rc = st == QM_NO_MEMORY ? ENOMEM : (qm_errno() != 0 ? qm_errno() : EIO);
            recoverable = recoverable || IsRecoverable(p.record);
            anyPut = true;
        }
        if (rc == 0) rc = mdb_txn_commit(txn);
        else if (txn != nullptr) mdb_txn_abort(txn);
        if (rc != 0) {
            if (result == QM_OK) result = FromMdb(rc);
            continue;
        }
        // After the store's part: a death in between gives the ring's gets back, never loses them.
        qm_status ringSt = SettleRingGets(unit, q, false);
        if (ringSt != QM_OK && result == QM_OK) result = ringSt;
        if (anyPut) WakeReaders(q);
        if (recoverable) {
            qm_status st = FlushRecoverable(q);
            if (result == QM_OK) result = st;
        }
    }
    // A queue whose commit failed still holds the unit's gets: give them back.
    if (result != QM_OK) GiveBackAll(unit);
    ForgetUnit(unit);
    return result;
}

qm_status qm_unit_abort(qm_unit *unit) {
    if (unit == nullptr) return QM_INVALID;
    qm_status result = GiveBackAll(unit);
    ForgetUnit(unit);
    return result;
}

const char *qm_strerror(qm_status status) {
    switch (status) {
        case QM_OK: return "success";
        case QM_NOT_FOUND: return "queue not found";
        case QM_EXISTS: return "queue already exists";
        case QM_BAD_NAME: return "bad queue name (expected MACHINE\\QUEUE)";
        case QM_TIMEOUT: return "no message within the time-out";
        case QM_KEPT: return "message left on the queue";
        case QM_CANCELLED: return "wait cancelled";
        case QM_TOO_BIG: return "message too big";
        case QM_INVALID: return "invalid handle or argument";
        case QM_NO_MEMORY: return "out of memory";
        case QM_IO_ERROR: return "store I/O error";
    }
    return "unknown status";
}

int qm_errno() { return lastErrno; }

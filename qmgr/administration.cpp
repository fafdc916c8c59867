// Administration: creating, deleting and purging queues, their depths and the list of them.
#include "qmgr/qmgr.h"

#include "qmgr/qmgr_internal.h"
#include "qmgr/record.h"

#include <errno.h>
#include <lmdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace qmgr;

namespace {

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

// Administration --------------------------------------------------------------------------------

namespace {

// The files a queue needs before it can be opened, made when it is created: a queue that
// exists can then be opened, and received from, also once the disk is full.
int MakeQueueFiles(const std::string &dir, uint64_t ringBytes, uint64_t ringLimit) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    int err = ExpressRing::Create(dir + "/express", ringBytes, ringLimit);
    if (err == 0) {
        void *signal = MapShared(dir + "/signal", kSignalFileSize, nullptr);
        if (signal == nullptr) err = errno;
        else munmap(signal, kSignalFileSize);
    }
    return err;
}

void RemoveQueueFiles(const std::string &dir) {
    for (const char *f : {"/overflow/data.mdb", "/overflow/lock.mdb", "/overflow/boot"}) unlink((dir + f).c_str());
    rmdir((dir + "/overflow").c_str());
    for (const char *f : {"/data.mdb", "/lock.mdb", "/signal", "/express"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
}

// Takes the queue of catalog key `key` out of the catalog; *entry receives what it held.
int RemoveFromCatalog(qm_store *store, const std::string &key, CatalogEntry *entry) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(store->catalog, nullptr, 0, &txn);
    if (rc != 0) return rc;
    MDB_val k{key.size(), const_cast<char *>(key.data())}, v;
    rc = mdb_get(txn, store->queues, &k, &v);
    if (rc == 0 && v.mv_size == sizeof *entry) std::memcpy(entry, v.mv_data, sizeof *entry);
    if (rc == 0) rc = mdb_del(txn, store->queues, &k, nullptr);
    if (rc == 0) return mdb_txn_commit(txn);
    mdb_txn_abort(txn);
    return rc;
}

// A purge takes its messages out in steps that free at most this many pages each: LMDB lists
// the pages a transaction frees in one record of its free list, and on a full disk that record
// must fit in the store's reserve.
constexpr uint64_t kPurgeStepPages = 4096;

// One step of a purge: removes the messages from key *from up to key last that no unit holds,
// until a step's worth of pages is freed; *from moves past what it looked at, *done tells
// whether it reached last.
int PurgeStep(QueueFile *q, uint64_t *from, uint64_t last, uint64_t *removed, bool *done) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, 0, &txn);
    if (rc != 0) return rc;
    MDB_stat st;
    rc = mdb_stat(txn, q->msgs, &st);
    MDB_cursor *c = nullptr;
    if (rc == 0) rc = mdb_cursor_open(txn, q->msgs, &c);
    uint64_t at = *from, freed = 0, gone = 0;
    MDB_val k{sizeof at, &at}, v;
    *done = true;
    // After a delete the cursor stands on the next record already: MDB_NEXT returns that one.
    for (int got = rc == 0 ? mdb_cursor_get(c, &k, &v, MDB_SET_RANGE) : rc; got == 0; got = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        std::memcpy(&at, k.mv_data, sizeof at);
        if (at > last) break;
        if (freed >= kPurgeStepPages) {
            *done = false;
            break;
        }
        if (IsHeld(txn, q, &k)) continue;  // an open unit's get
        freed += 1 + v.mv_size / st.ms_psize;
        rc = mdb_cursor_del(c, 0);
        if (rc != 0) break;
        ++gone;
    }
    if (c != nullptr) mdb_cursor_close(c);
    if (rc == 0) rc = mdb_txn_commit(txn);
    else mdb_txn_abort(txn);
    if (rc != 0) return rc;
    *from = at;
    *removed += gone;
    return 0;
}

// The last key of the queue's file when the purge begins: what comes later stays.
int LastKey(QueueFile *q, uint64_t *last) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return rc;
    MDB_cursor *c = nullptr;
    MDB_val k, v;
    *last = 0;
    rc = mdb_cursor_open(txn, q->msgs, &c);
    if (rc == 0) rc = mdb_cursor_get(c, &k, &v, MDB_LAST);
    if (rc == 0) std::memcpy(last, k.mv_data, sizeof *last);
    if (c != nullptr) mdb_cursor_close(c);
    mdb_txn_abort(txn);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

// LMDB gives the pages a transaction freed to the transactions after the next one (the one in
// between may still read the old ones). One small write after the purge lets the next put
// use what the purge freed, also on a full disk.
int PassFreedPagesOn(QueueFile *q) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, 0, &txn);
    if (rc != 0) return rc;
    MDB_val k{6, const_cast<char *>("purges")}, v;
    uint64_t purges = 0;
    if (mdb_get(txn, q->meta, &k, &v) == 0 && v.mv_size == sizeof purges) std::memcpy(&purges, v.mv_data, sizeof purges);
    ++purges;
    v = MDB_val{sizeof purges, &purges};
    rc = mdb_put(txn, q->meta, &k, &v, 0);
    if (rc == 0) return mdb_txn_commit(txn);
    mdb_txn_abort(txn);
    return rc;
}

// Removes the messages of one of the queue's environments that no unit holds; *removed counts them.
int PurgeStore(qm_store *store, QueueFile *q, uint64_t *removed) {
    uint64_t last = 0, from = 0;
    int rc = LastKey(q, &last);
    if (rc != 0 || last == 0) return rc;
    for (bool done = false; rc == 0 && !done;)
        rc = WithReserve(store, [&] { return PurgeStep(q, &from, last, removed, &done); });
    if (rc == 0) rc = WithReserve(store, [q] { return PassFreedPagesOn(q); });
    return rc;
}

}  // namespace

qm_status qm_create(qm_store *store, const char *name) { return qm_create_with(store, name, nullptr); }

qm_status qm_create_with(qm_store *store, const char *name, const qm_queue_options *options) {
    if (store == nullptr) return QM_INVALID;
    uint64_t ringBytes = 0;
    if (!RingBytesFor(options != nullptr ? options->ringBytes : 0, &ringBytes)) return QM_INVALID;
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
    std::string dir = QueueDir(store, entry.id);
    if (rc == 0) rc = MakeQueueFiles(dir, ringBytes, options != nullptr ? options->ringLimitBytes : 0);
    if (rc == 0) rc = mdb_txn_commit(txn);
    else mdb_txn_abort(txn);
    if (rc != 0) RemoveQueueFiles(dir);
    return FromMdb(rc);
}

qm_status qm_delete(qm_store *store, const char *name) {
    if (store == nullptr) return QM_INVALID;
    char canon[QM_MAX_NAME + 1];
    if (qm_canonical_name(name, canon, sizeof canon) != QM_OK) return QM_BAD_NAME;
    std::string key = LowerName(canon);
    CatalogEntry entry{};
    int rc = WithReserve(store, [store, &key, &entry] { return RemoveFromCatalog(store, key, &entry); });
    if (rc == MDB_NOTFOUND) return QM_NOT_FOUND;
    if (rc != 0) return FromMdb(rc);
    // Handles still open on the queue keep its files alive until they close; ids are never
    // reused, so a queue created later under the same name starts empty.
    MarkDeleted(store, entry.id);
    RemoveQueueFiles(QueueDir(store, entry.id));
    return QM_OK;
}

qm_status qm_purge(qm_store *store, const char *name, uint64_t *removed) {
    if (store == nullptr) return QM_INVALID;
    if (removed != nullptr) *removed = 0;
    CatalogEntry entry;
    QueueEnv *q;
    qm_status st = AcquireNamedEnv(store, name, &entry, &q);
    if (st != QM_OK) return st;
    // The ring first: what it spills meanwhile would land in the overflow beyond the purge.
    uint64_t fromRing = 0, fromOverflow = 0, fromStore = 0;
    st = LockRing(q);
    if (st == QM_OK) {
        fromRing = q->ring.Clear();
        q->ring.Unlock();
    }
    // Messages taken but not yet deleted from the file or the overflow are gone already: not
    // counted again.
    if (st == QM_OK) st = DeleteTaken(&q->overflow);
    if (st == QM_OK) st = DeleteTaken(q);
    int rc = st == QM_OK ? PurgeStore(store, &q->overflow, &fromOverflow) : 0;
    if (st == QM_OK && rc == 0) rc = PurgeStore(store, q, &fromStore);
    ReleaseEnv(store, q);
    if (rc != 0) return FromMdb(rc);
    if (st != QM_OK) return st;
    if (removed != nullptr) *removed = fromStore + fromOverflow + fromRing;
    return QM_OK;
}

namespace {

// Adds the messages of one of the queue's environments to info, but for those noted taken.
int CountFile(qm_store *store, QueueFile *q, qm_queue_info *info, const uint64_t *taken, uint32_t takenCount) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return rc;
    MDB_cursor *c;
    rc = mdb_cursor_open(txn, q->msgs, &c);
    MDB_val k, v;
    uint64_t now = qm_wall_clock_ms();
    if (rc == 0) {
        for (int r = mdb_cursor_get(c, &k, &v, MDB_FIRST); r == 0; r = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
            if (!qmgr::RecordValid(v.mv_data, v.mv_size) || IsHeld(txn, q, &k)) continue;
            uint64_t seq;
            std::memcpy(&seq, k.mv_data, sizeof seq);
            if (std::find(taken, taken + takenCount, seq) != taken + takenCount) continue;
            RecordHeader h;
            std::memcpy(&h, v.mv_data, sizeof h);
            if (h.expiresAtMs != 0 && h.expiresAtMs <= now) continue;
            ++info->depth;
            info->bytes += h.bodyLength;
        }
        mdb_cursor_close(c);
    }
    if (rc == 0) CountHeld(store, q, txn, info, now);  // a dead holder's gets are available again
    mdb_txn_abort(txn);
    return rc;
}

// How long qm_info waits for the ring's lock while its holder is stopped: a moment, in case it
// is continued at once (a shell's fg); while the holder runs, the lock's bound.
constexpr uint64_t kInfoPatienceNs = 500ull * 1000 * 1000;

RingLockWait InfoLockWait(const qm_store *s) { return RingLockWait{MonoNs() + kInfoPatienceNs, s->lockWaitNs}; }

// For a qm_info whose wait for the ring's lock gave up: what it can tell without the lock (the
// depth it cannot), and who holds the lock. Releases the environment.
qm_status ReportLockHolder(qm_store *store, QueueEnv *q, qm_queue_info *info) {
    uint32_t slot;
    pid_t holder = q->ring.HolderSlot(&slot) ? SlotOwnerPid(store, slot) : 0;
    info->depth = info->bytes = info->inFlight = 0;  // not known: nothing half-counted
    info->lockHolder = int32_t(holder);
    info->lockHolderStopped = ProcessStopped(holder) ? 1 : 0;
    info->ringBytes = q->ring.Capacity();
    info->waiters = SleepingGets(store, q);
    ReleaseEnv(store, q);
    return QM_TIMEOUT;
}

}  // namespace

qm_status qm_info(qm_store *store, const char *name, qm_queue_info *info) {
    if (store == nullptr || info == nullptr) return QM_INVALID;
    CatalogEntry entry;
    QueueEnv *q;
    qm_status st = AcquireNamedEnv(store, name, &entry, &q);
    if (st != QM_OK) return st;
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->name, entry.name, sizeof info->name);
    info->name[QM_MAX_NAME] = '\0';
    // The notes of taken messages first: one deleted from its environment after this is not counted.
    uint64_t takenInFile[kTakenMax], takenInOverflow[kTakenMax];
    uint32_t inFile = 0, inOverflow = 0;
    RingLockWait wait = InfoLockWait(store);
    qm_status locked = LockRing(q, wait);
    if (locked == QM_OK) {
        inFile = TakenUnlocked(q, takenInFile);
        inOverflow = TakenUnlocked(&q->overflow, takenInOverflow);
        q->ring.Unlock();
    }
    if (locked == QM_TIMEOUT) return ReportLockHolder(store, q, info);
    int rc = CountFile(store, q, info, takenInFile, inFile);
    if (rc == 0) rc = CountFile(store, &q->overflow, info, takenInOverflow, inOverflow);
    if (rc == 0 && (locked = LockRing(q, wait)) == QM_TIMEOUT) return ReportLockHolder(store, q, info);
    if (rc == 0 && locked == QM_OK) {
        SettleDeadRingHolders(store, q);
        RingTally tally;
        tally.now = qm_wall_clock_ms();
        q->ring.ForEach(CountRingEntry, &tally);
        // Read under the same lock as the tally: a unit's get or abort in between would
        // otherwise count one message twice or not at all.
        uint64_t held = q->ring.HeldCount();
        q->ring.Unlock();
        info->depth += tally.depth;
        info->bytes += tally.bytes;
        info->inFlight += held;
        info->ringBytes = q->ring.Capacity();
    }
    info->waiters = SleepingGets(store, q);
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

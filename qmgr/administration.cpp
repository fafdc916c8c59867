// Administration: creating, deleting and purging queues, their depths and the list of them.
#include "qmgr/qmgr.h"

#include "qmgr/futex.h"
#include "qmgr/held.h"
#include "qmgr/overflow_holds.h"
#include "qmgr/overflow.h"
#include "qmgr/overflow_room.h"
#include "qmgr/queue_env.h"
#include "qmgr/record.h"
#include "qmgr/store_layout.h"
#include "qmgr/store_parts.h"
#include "qmgr/take.h"

#include <errno.h>
#include <lmdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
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
    if (qmgr::Expired(qmgr::RecordExpiry(record), t->now)) return;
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
    for (const char *f : {"/overflow/data.mdb", "/overflow/lock.mdb", "/overflow/holds", "/overflow/boot"}) unlink((dir + f).c_str());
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

// How long qm_info and qm_purge wait for the ring's lock while its holder is stopped: a moment,
// in case it is continued at once (a shell's fg); while the holder runs, the lock's bound.
constexpr uint64_t kAdminPatienceNs = 500ull * 1000 * 1000;

RingLockWait AdminLockWait(const qm_store *s) { return RingLockWait{MonoNs() + kAdminPatienceNs, s->lockWaitNs}; }

// The pages a record of size bytes takes, as a purge step counts what it frees.
uint64_t PagesOf(size_t size, unsigned pageSize) { return 1 + size / pageSize; }

// The purge of one of the queue's environments, carried from step to step.
struct FilePurge {
    qm_store *store;
    QueueFile *f;
    uint64_t bound;         // the purge's bound (see qm_purge): keys from here on stay
    uint64_t from = 0;      // every key below was looked at by an earlier step
    uint64_t removed = 0;   // messages removed by the steps committed
    bool returned = false;  // a dead holder's get went back in line (past the bound, it stays)
};

// One step of a purge, under the ring's lock, in one write transaction: deletes the messages
// that gets noted taken (they are not counted again), settles the entries of dead holders, and
// removes the messages from p->from up to the bound that no live unit holds, until a step's
// worth of pages is freed; *done tells whether it reached the bound. The ring's lock keeps the
// step apart from the gets that note their takes: no get hands out a message that the step
// removes and counts. p moves on only once the step is committed, so a step tried again after
// the reserve was given back counts nothing twice.
int PurgeStep(FilePurge *p, bool *done) {
    QueueFile *f = p->f;
    qm_status locked = LockRing(f->queue, AdminLockWait(p->store));
    if (locked == QM_TIMEOUT) return ETIMEDOUT;  // its holder is stopped, or does not give it back
    if (locked != QM_OK) return qm_errno() != 0 ? qm_errno() : EIO;
    // The hold table's dead holders before the notes are copied: what they took is noted, and
    // goes uncounted with the other notes.
    bool othersHold = false, settledTable = f->holds != nullptr && SettleDeadTableHolders(p->store, f->queue, &othersHold);
    uint64_t taken[kTakenMax];
    uint32_t takenCount = TakenUnlocked(f, taken);
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(f->env, nullptr, 0, &txn);
    if (rc != 0) {
        f->queue->ring.Unlock();
        return rc;
    }
    MDB_stat st;
    rc = mdb_stat(txn, f->msgs, &st);
    if (rc == 0) rc = DeleteTakenIn(txn, f, taken, takenCount);
    uint64_t at = p->from, freed = 0, gone = 0;
    // The entries of dead holders first, as a get settles them: what becomes a message again
    // is back in line under its old key, so the walk below purges it when it lies below the bound.
    int returned = 0;
    if (rc == 0) rc = SettleDeadHoldersIn(txn, p->store, f, &returned);
    MDB_cursor *c = nullptr;
    if (rc == 0) rc = mdb_cursor_open(txn, f->msgs, &c);
    MDB_val k{sizeof at, &at}, v;
    *done = true;
    // After a delete the cursor stands on the next record already: MDB_NEXT returns that one.
    for (int got = rc == 0 ? mdb_cursor_get(c, &k, &v, MDB_SET_RANGE) : rc; got == 0; got = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        std::memcpy(&at, k.mv_data, sizeof at);
        if (at >= p->bound) break;
        // A step ends at a message, never inside a run of held keys: the puts a unit wrote
        // ahead of its decision lie next to one another among the file's keys (they are drawn
        // in one write transaction) and become messages in one, so a step that passes them
        // while they are pending passes them all, and no later step removes a part of them.
        if (IsHeld(txn, f, &k)) continue;  // a get of a live unit, or a pending put of one
        if (HeldInTable(f, at)) continue;
        if (freed >= kPurgeStepPages) {
            *done = false;
            break;
        }
        freed += PagesOf(v.mv_size, st.ms_psize);
        rc = mdb_cursor_del(c, 0);
        if (rc != 0) break;
        ++gone;
    }
    if (c != nullptr) mdb_cursor_close(c);
    if (rc == 0) rc = mdb_txn_commit(txn);
    else mdb_txn_abort(txn);
    if (rc == 0) f->queue->ring.ForgetTaken(f->notes, taken, takenCount, MonoNs());
    f->queue->ring.Unlock();
    if (rc != 0) return rc;
    p->from = at;
    p->removed += gone;
    p->returned = p->returned || returned > 0 || settledTable;
    return 0;
}

// Whether the environment holds neither messages nor holds: then its purge writes nothing.
bool NothingToPurge(QueueFile *f) {
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(f->env, nullptr, MDB_RDONLY, &txn) != 0) return false;
    MDB_stat msgs, held;
    bool empty = mdb_stat(txn, f->msgs, &msgs) == 0 && mdb_stat(txn, f->held, &held) == 0 && msgs.ms_entries == 0 &&
                 held.ms_entries == 0;
    mdb_txn_abort(txn);
    return empty;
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

// Removes the messages of one of the queue's environments below the bound that no live unit
// holds; *removed counts them.
int PurgeStore(qm_store *store, QueueFile *f, uint64_t bound, uint64_t *removed) {
    if (NothingToPurge(f)) return 0;
    FilePurge p{store, f, bound};
    int rc = 0;
    for (bool done = false; rc == 0 && !done;) rc = WithReserve(store, [&] { return PurgeStep(&p, &done); });
    *removed = p.removed;
    if (p.returned) WakeReaders(f->queue);
    if (rc == 0) rc = WithReserve(store, [f] { return PassFreedPagesOn(f); });
    return rc;
}

// The purge's bound and the ring's part, in one hold of the ring's lock: every key the ring
// holds then lies below the bound. The gets of dead holders are settled first, as the next
// get would settle them, so that those back in line go with the rest.
qm_status PurgeRing(qm_store *store, QueueEnv *q, uint64_t *bound, uint64_t *removed) {
    qm_status st = LockRing(q, AdminLockWait(store));
    if (st != QM_OK) return st;
    *bound = q->ring.NextSeq().load();
    SettleDeadRingHolders(store, q);
    *removed = q->ring.Clear();
    q->ring.Unlock();
    return QM_OK;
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
    // One bound for the ring, the overflow and the file, which draw their keys from one
    // sequence: the queue's next key when the purge begins, read under the ring's lock. The
    // purge removes the messages whose keys lie below it and leaves every later one. A put that
    // drew its key below the bound counts as put before the purge, also when it had not
    // returned then: a put into the file or the overflow draws its key inside its write
    // transaction, which holds the environment's writer lock until it commits, so it has
    // committed before the purge's first step there begins (the step waits for that lock) and
    // goes with the rest. A sender's next put draws its key after the last one returned, so a
    // sender loses what it put before and keeps what it put after: never a later message
    // while an earlier one stays. What stays below the bound: the gets of units of living
    // processes, and the puts such units wrote ahead of their decision, which become messages
    // with their unit, together (see PurgeStep).
    uint64_t bound = 0, fromRing = 0, fromOverflow = 0, fromStore = 0;
    st = PurgeRing(store, q, &bound, &fromRing);
    int rc = st == QM_OK ? PurgeStore(store, &q->overflow, bound, &fromOverflow) : 0;
    if (st == QM_OK && rc == 0) rc = PurgeStore(store, q, bound, &fromStore);
    if (st == QM_OK && rc == 0) GiveBackOverflowRoom(&q->overflow);  // else only the overflow could use it
    ReleaseEnv(store, q);
    if (rc == ETIMEDOUT) return QM_TIMEOUT;
    if (rc != 0) return FromMdb(rc);
    if (st != QM_OK) return st;
    if (removed != nullptr) *removed = fromStore + fromOverflow + fromRing;
    return QM_OK;
}

namespace {

// Adds the messages of one of the queue's environments, as its snapshot txn holds them, to info,
// but for those noted taken and those held in the hold table (sorted).
int CountFile(qm_store *store, QueueFile *q, MDB_txn *txn, qm_queue_info *info, const uint64_t *taken,
              uint32_t takenCount, const std::vector<uint64_t> &heldInTable = {}) {
    MDB_cursor *c;
    int rc = mdb_cursor_open(txn, q->msgs, &c);
    MDB_val k, v;
    uint64_t now = qm_wall_clock_ms();
    if (rc == 0) {
        for (int r = mdb_cursor_get(c, &k, &v, MDB_FIRST); r == 0; r = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
            if (!qmgr::RecordValid(v.mv_data, v.mv_size) || IsHeld(txn, q, &k)) continue;
            uint64_t seq;
            std::memcpy(&seq, k.mv_data, sizeof seq);
            if (std::find(taken, taken + takenCount, seq) != taken + takenCount) continue;
            if (std::binary_search(heldInTable.begin(), heldInTable.end(), seq)) continue;
            RecordHeader h;
            std::memcpy(&h, v.mv_data, sizeof h);
            if (Expired(h.expiresAtMs, now)) continue;
            ++info->depth;
            info->bytes += h.bodyLength;
        }
        mdb_cursor_close(c);
    }
    if (rc == 0) CountHeld(store, q, txn, info, now);  // a dead holder's gets are available again
    return rc;
}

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

// What qm_info reads of a queue in one hold of the ring's lock.
struct QueueCut {
    uint64_t takenInFile[kTakenMax], takenInOverflow[kTakenMax];
    uint32_t inFile = 0, inOverflow = 0;
    std::vector<uint64_t> heldInTable;             // sorted; every holder lives
    MDB_txn *file = nullptr, *overflow = nullptr;  // snapshots, for the count after the lock
    int rc = 0;
    ~QueueCut() {
        if (file != nullptr) mdb_txn_abort(file);
        if (overflow != nullptr) mdb_txn_abort(overflow);
    }
};

// The count is of one instant, the hold of the ring's lock: every move of a message from one of
// the queue's places to another holds it (a spill from the ring into the overflow, a note of a
// take, the deletion of noted messages, which drops their notes under it after its commit), so
// the ring counted then, the notes copied then and the snapshots of the file and the overflow
// begun then count each message once. Read at different moments, a spill between the look at
// the overflow and the one at the ring would hide its messages, and a take noted between the
// copy of the notes and the file's snapshot would count one no get can have.
// QM_TIMEOUT when the wait for the lock gave up (then nothing is read).
qm_status ReadCut(qm_store *store, QueueEnv *q, QueueCut *cut, qm_queue_info *info) {
    qm_status locked = LockRing(q, AdminLockWait(store));
    if (locked == QM_TIMEOUT) return locked;
    if (locked == QM_OK && q->holds.IsOpen()) {  // the gets of dead holders settled first, as a get would
        bool othersHold = false;
        SettleDeadTableHolders(store, q, &othersHold);
        try {
            cut->heldInTable.resize(q->holds.Count());
        } catch (const std::bad_alloc &) {
            q->ring.Unlock();
            cut->rc = ENOMEM;  // nothing counted
            return QM_OK;
        }
        q->holds.AllKeys(cut->heldInTable.data(), uint32_t(cut->heldInTable.size()));
        std::sort(cut->heldInTable.begin(), cut->heldInTable.end());  // a row twice counts once
        cut->heldInTable.erase(std::unique(cut->heldInTable.begin(), cut->heldInTable.end()), cut->heldInTable.end());
        info->inFlight += cut->heldInTable.size();
    }
    if (locked == QM_OK) {
        cut->inFile = TakenUnlocked(q, cut->takenInFile);
        cut->inOverflow = TakenUnlocked(&q->overflow, cut->takenInOverflow);
    }
    cut->rc = mdb_txn_begin(q->env, nullptr, MDB_RDONLY, &cut->file);
    if (cut->rc == 0) cut->rc = mdb_txn_begin(q->overflow.env, nullptr, MDB_RDONLY, &cut->overflow);
    if (locked != QM_OK) return locked;
    SettleDeadRingHolders(store, q);
    RingTally tally;
    tally.now = qm_wall_clock_ms();
    q->ring.ForEach(CountRingEntry, &tally);
    info->inFlight += q->ring.HeldCount();
    q->ring.Unlock();
    info->depth += tally.depth;
    info->bytes += tally.bytes;
    info->ringBytes = q->ring.Capacity();
    return QM_OK;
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
    int rc;
    {
        QueueCut cut;
        if (ReadCut(store, q, &cut, info) == QM_TIMEOUT) return ReportLockHolder(store, q, info);
        rc = cut.rc;
        if (rc == 0) rc = CountFile(store, q, cut.file, info, cut.takenInFile, cut.inFile);
        if (rc == 0)
            rc = CountFile(store, &q->overflow, cut.overflow, info, cut.takenInOverflow, cut.inOverflow, cut.heldInTable);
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

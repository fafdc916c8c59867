// A queue's environment: opening and sharing it in the process, the writer that puts the
// messages of a process's threads into it in groups, the shared flush, and putting.
#include "qmgr/queue_env.h"

#include "qmgr/futex.h"
#include "qmgr/overflow.h"
#include "qmgr/overflow_room.h"
#include "qmgr/qmgr.h"
#include "qmgr/record.h"
#include "qmgr/store_layout.h"
#include "qmgr/store_parts.h"
#include "qmgr/unit.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

using namespace qmgr;

namespace qmgr {

// A put waiting for its group: its record is written by the group's writer straight into the
// room LMDB gives it, with no copy of its own on the way.
struct GroupPut {
    const qm_message *message;
    bool recoverable;
    bool done = false;
    qm_status status = QM_OK;
    int err = 0;  // the writer's errno for QM_IO_ERROR, for qm_errno on the put's own thread
};

}  // namespace qmgr

namespace {

// The key the queue's environment would give its next message: where a new ring starts.
// The key after every key of one of the queue's environments.
uint64_t StoredNextSeqOf(QueueFile *f) {
    uint64_t next = 1;
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(f->env, nullptr, MDB_RDONLY, &txn) != 0) return next;
    MDB_val k{4, const_cast<char *>("next")}, v;
    if (mdb_get(txn, f->meta, &k, &v) == 0 && v.mv_size == sizeof next) std::memcpy(&next, v.mv_data, sizeof next);
    // Gets held from an earlier ring keep that ring's keys; new keys must come after them.
    for (MDB_dbi dbi : {f->msgs, f->held}) {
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

// The key the queue's environments would give their next message: where a new ring starts.
// The overflow counts too: a compact may make the ring new while the overflow holds messages.
uint64_t StoredNextSeq(void *context) {
    QueueEnv *q = static_cast<QueueEnv *>(context);
    return std::max(StoredNextSeqOf(q), StoredNextSeqOf(&q->overflow));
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

// Whether the holder of a queue's ring lock (context) still lives; the lock's word keeps the low
// bits of its generation.
bool RingLockerAlive(void *context, uint32_t slot, uint32_t generationBits) {
    return SlotOwnerAlive(static_cast<qm_store *>(context), slot, generationBits, kLockGenerationMask);
}
static_assert(kOwnerSlots < (uint32_t(1) << kLockSlotBits), "every owner slot fits the ring lock's word");

bool RingLockerStopped(void *context, uint32_t slot) {
    return ProcessStopped(SlotOwnerPid(static_cast<qm_store *>(context), slot));
}

// This process's row of sleeping gets in the queue's signal file. No get of this process
// sleeps on the queue while its environment is being opened, so what the row holds was left
// by an earlier process of the slot: it starts again from zero under this one's generation.
WaiterRow *ClaimWaiterRow(qm_store *s, SignalPage *signal) {
    WaiterRow *row = &signal->rows[s->slot];
    row->sleeping.store(0);
    row->generation.store(s->generation);
    return row;
}

// $WENDMARK_QM_MAP_BYTES bounds what puts may fill of a queue's file (0 in *putLimit: only the
// disk bounds it); the map is larger by the reserve, which takes and purges may still use.
size_t QueueMapSize(uint64_t *putLimit) {
    const char *setting = getenv("WENDMARK_QM_MAP_BYTES");
    uint64_t bytes = 0;
    *putLimit = 0;
    if (setting == nullptr || !qm_parse_size(setting, &bytes) || bytes == 0 || bytes >= kQueueMapSize) return kQueueMapSize;
    *putLimit = bytes;
    return size_t(bytes) + size_t(kReserveBytes);
}

qm_status SetPutLimit(QueueFile *f, uint64_t putLimit) {
    MDB_stat st;
    int rc = mdb_env_stat(f->env, &st);
    if (rc != 0) return FromMdb(rc);
    f->putPageLimit = putLimit / st.ms_psize;
    return QM_OK;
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
    q->store = s;
    q->id = id;
    q->dir = QueueDir(s, id);
    struct stat st;
    if (stat(q->dir.c_str(), &st) != 0) {  // deleted since the catalog was read
        delete q;
        return QM_NOT_FOUND;
    }
    // The signal file first: making it opens and closes it, which the open lock would not survive.
    q->signal = static_cast<SignalPage *>(MapShared(q->dir + "/signal", kSignalFileSize, nullptr));
    qm_status rc = q->signal != nullptr ? QM_OK : IoError(errno);
    if (rc == QM_OK) {
        // Before the environment: a compact must not swap the file under it.
        int e = LockQueueOpen(q->dir, F_RDLCK, &q->openLock);
        if (e != 0) rc = IoError(e);
    }
    if (rc == QM_OK) rc = OpenQueueFile(q, q, q->dir, MDB_NOMETASYNC);
    if (rc == QM_OK) rc = OpenOverflow(q);
    if (rc == QM_OK) q->ownWaiters = ClaimWaiterRow(s, q->signal);
    if (rc == QM_OK) {
        int e = q->ring.Open(q->dir + "/express", kDefaultRingBytes, StoredNextSeq, q,
                             RingLocker{s->slot, s->generation, RingLockerAlive, RingLockerStopped, s});
        if (e != 0) rc = IoError(e);
    }
    if (rc != QM_OK) {
        if (q->overflow.env != nullptr) mdb_env_close(q->overflow.env);
        if (q->env != nullptr) mdb_env_close(q->env);
        if (q->openLock >= 0) close(q->openLock);
        if (q->signal != nullptr) munmap(q->signal, kSignalFileSize);
        delete q;
        return rc;
    }
    q->refs = 1;
    s->envs[id] = q;
    *out = q;
    return QM_OK;
}

}  // namespace

namespace qmgr {

qm_status OpenQueueFile(QueueEnv *q, QueueFile *f, const std::string &dir, unsigned flags) {
    f->queue = q;
    uint64_t putLimit = 0;
    qm_status rc = OpenEnv(dir, QueueMapSize(&putLimit), flags, &f->env);
    if (rc == QM_OK) rc = SetPutLimit(f, putLimit);
    if (rc == QM_OK) {
        const char *names[] = {"msgs", "held", "meta"};
        MDB_dbi *dbis[] = {&f->msgs, &f->held, &f->meta};
        rc = OpenDbis(f->env, names, dbis, 3, MDB_INTEGERKEY);
    }
    return rc;
}

// How far ahead of the keys drawn the environment's mark of the next key is written.
constexpr uint64_t kSeqBlock = 65536;

qm_status NextSeq(MDB_txn *txn, QueueFile *f, uint64_t *seq) {
    QueueEnv *q = f->queue;
    MDB_val k{4, const_cast<char *>("next")}, v;
    int rc = mdb_get(txn, f->meta, &k, &v);
    uint64_t stored = 1;
    if (rc == 0 && v.mv_size == sizeof stored) std::memcpy(&stored, v.mv_data, sizeof stored);
    if (rc != 0 && rc != MDB_NOTFOUND) return FromMdb(rc);
    // The ring and the environments draw from one sequence, so that the oldest of their heads
    // is the queue's head; the environment keeps a mark above every key drawn, for the ring of
    // the next boot. The mark moves a block of keys at a time: a commit that writes it dirties
    // one page more, and a flushed one pays for that page.
    *seq = q->ring.NextSeq().fetch_add(1);
    if (*seq < stored) return QM_OK;
    uint64_t next = *seq + kSeqBlock;
    v = MDB_val{sizeof next, &next};
    return FromMdb(mdb_put(txn, f->meta, &k, &v, 0));
}

// Under a map limit a put may fill the file only up to it: the pages beyond are the reserve.
// The pages that the databases (LMDB's free list and its list of databases among them) use
// now, as this transaction sees them, and what the record will need, must fit.
qm_status CheckPutRoom(MDB_txn *txn, QueueFile *f, size_t recordSize) {
    if (f->putPageLimit == 0) return QM_OK;
    constexpr MDB_dbi kFreeList = 0, kDatabases = 1;
    uint64_t used = 2, pageSize = 4096;  // the two meta pages
    for (MDB_dbi dbi : {kFreeList, kDatabases, f->msgs, f->held, f->meta}) {
        MDB_stat st;
        if (mdb_stat(txn, dbi, &st) != 0) continue;
        used += st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages;
        pageSize = st.ms_psize;
    }
    uint64_t need = recordSize / pageSize + 4;  // its overflow pages and a path of branches
    return used + need > f->putPageLimit ? IoError(ENOSPC) : QM_OK;
}

}  // namespace qmgr

namespace {

bool NeedsFlush(const std::vector<GroupPut *> &group) {
    return std::any_of(group.begin(), group.end(), [](const GroupPut *p) { return p->recoverable; });
}

// Writes the group in one transaction. Puts that arrive while it is being written join it:
// most of them come from the threads that the last flush let go. While the group is smaller
// than recent ones it waits for them a little, a quarter of a flush at most, since a flush
// costs far more than the wait.
//
// A flushed group of the queue's file also deletes the messages that gets noted taken, once
// there are a few: their deletion rides on a flush that is paid for anyway.
//
// A group with a recoverable put commits with its meta page written synchronously (LMDB keeps a
// synchronous descriptor for it also under MDB_NOMETASYNC, which this process sets aside for
// the commit while it holds the writer lock): the commit is then the put's flush, one write
// fewer than a commit followed by a flush of its meta page. *flushed tells so.
qm_status WriteGroup(QueueFile *q, std::unique_lock<std::mutex> &lock, std::vector<GroupPut *> *group,
                     bool *flushed) {
    uint64_t taken[kTakenMax];
    RingLockWait later = LaterLockWait(q->queue->store);
    uint32_t takenCount = q == q->queue && NeedsFlush(*group) ? CopyTaken(q->queue, taken, later) : 0;
    if (takenCount < kTakenRide) takenCount = 0;  // a few are not worth the pages they dirty
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, 0, &txn);
    if (rc != 0) return FromMdb(rc);
    rc = DeleteTakenIn(txn, q->queue, taken, takenCount);
    if (rc != 0) {
        mdb_txn_abort(txn);
        return FromMdb(rc);
    }
    size_t written = 0;
    uint64_t started = MonoNs();
    for (int pass = 0; pass < 64; ++pass) {
        for (; written < group->size(); ++written) {
            qm_status st = AppendMessage(txn, q, *(*group)[written]->message);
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
    *flushed = q == q->queue && NeedsFlush(*group) && mdb_env_set_flags(q->env, MDB_NOMETASYNC, 0) == 0;
    rc = mdb_txn_commit(txn);
    if (*flushed) mdb_env_set_flags(q->env, MDB_NOMETASYNC, 1);
    if (rc != 0) return FromMdb(rc);
    ForgetTaken(q->queue, taken, takenCount, later);
    WakeReaders(q->queue);
    return QM_OK;
}

// Lets the express puts of a written group go before it is flushed: they need no flush.
// Their records and GroupPuts end with them, so they leave the group.
void ReleaseExpress(QueueFile *q, std::vector<GroupPut *> *group) {
    auto express = std::stable_partition(group->begin(), group->end(), [](const GroupPut *p) { return p->recoverable; });
    for (auto it = express; it != group->end(); ++it) {
        (*it)->status = QM_OK;
        (*it)->done = true;
    }
    group->erase(express, group->end());
    q->groupDone.notify_all();
}

}  // namespace

namespace qmgr {

// A put into the environment outside a unit: joins the puts that wait; the first to find no
// writer busy writes the whole group, flushes it when a put in it is recoverable, and tells
// the others.
qm_status PutGrouped(QueueFile *q, const qm_message &m, bool recoverable) {
    GroupPut mine{&m, recoverable};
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
        bool flushed = false;
        uint64_t writeStart = MonoNs();
        qm_status st = WriteGroup(q, lock, &group, &flushed);
        size_t groupSize = group.size();
        bool flush = NeedsFlush(group);
        if (st == QM_OK && flushed) {
            lock.lock();
            q->lastFlushNs = MonoNs() - writeStart;
        } else if (st == QM_OK && flush) {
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

}  // namespace qmgr

namespace {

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

// A put that found no room: the store is full, which is the put's own status.
qm_status FullWhenOutOfRoom(qm_store *s, qm_status st) {
    return st == QM_IO_ERROR && OutOfRoom(s) ? QM_FULL : st;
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

// An express put without a unit: into the ring when it has room, else into the environment.
qm_status PutExpress(QueueEnv *q, const qm_message &m) {
    size_t size = qmgr::RecordSize(m);
    RefillReserve(q->store);  // before the ring may grow into what the disk has free
    qm_status st = LockRing(q, PutLockWait(q->store));
    if (st == QM_TIMEOUT) return IoError(EBUSY);  // the lock's holder held it for the whole bound
    if (st != QM_OK) return st;
    uint64_t seq;
    char *room = q->ring.Reserve(size, &seq);
    // A ring full at its limit moves its oldest messages to the overflow, a batch in one
    // transaction, and takes the put: a ring that a sender outruns costs one write transaction
    // per batch, not per message.
    // A large message goes into the overflow by itself instead: a batch of such messages would
    // save few transactions, and the copy through the ring would cost as much as a write.
    if (room == nullptr && size < kStraightToOverflow &&
        sizeof(qmgr::RingEntry) + size + 15 <= q->ring.Capacity() / 8 && SpillRing(q) == QM_OK)
        room = q->ring.Reserve(size, &seq);
    if (room != nullptr) {
        qmgr::WriteRecord(m, room);
        q->ring.Publish(m.bodyLength);
        q->ring.Unlock();
        return QM_OK;
    }
    q->ring.Unlock();
    // The message is too big for the ring, large and the ring full at its limit, or the ring's
    // room is behind the gets that units hold: into the overflow, in one write transaction with
    // the puts of the other threads.
    return PutGrouped(&q->overflow, m, false);
}

}  // namespace

namespace qmgr {

void CloseEnv(QueueEnv *q) {
    // The takes of this process (and of dead ones) go from the file now, unless a stopped
    // process holds the ring: then they are left to the next get.
    DeleteTaken(q, LaterLockWait(q->store));
    DeleteTaken(&q->overflow, LaterLockWait(q->store));
    ForgetReadUnderRingLock(q);
    ForgetReadUnderRingLock(&q->overflow);
    q->ring.Close();
    q->holds.Close();
    mdb_env_close(q->overflow.env);
    mdb_env_close(q->env);
    close(q->openLock);
    munmap(q->signal, kSignalFileSize);
    delete q;
}

void ForgetReadUnderRingLock(QueueFile *f) {
    if (f->cursorUnderRingLock != nullptr) mdb_cursor_close(f->cursorUnderRingLock);
    if (f->readUnderRingLock != nullptr) mdb_txn_abort(f->readUnderRingLock);
    f->cursorUnderRingLock = nullptr;
    f->readUnderRingLock = nullptr;
}

void ReleaseEnv(qm_store *s, QueueEnv *q) {
    // Not the last reference: another holder keeps the environment open, and no open can
    // race with a count that stays above 0.
    int refs = q->refs.load(std::memory_order_relaxed);
    while (refs > 1)
        if (q->refs.compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel)) return;
    std::lock_guard<std::mutex> g(s->lock);
    if (q->refs.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
    s->envs.erase(q->id);
    CloseEnv(q);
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

qm_status FlushRecoverable(QueueFile *q) {
    uint64_t mine = q->commitTicket.fetch_add(1) + 1;
    std::lock_guard<std::mutex> g(q->syncLock);
    if (q->syncedTicket >= mine) return QM_OK;
    uint64_t upTo = q->commitTicket.load();
    int rc = mdb_env_sync(q->env, 1);
    if (rc != 0) return FromMdb(rc);
    q->syncedTicket = upTo;
    return QM_OK;
}

qm_status AppendRoom(MDB_txn *txn, QueueFile *q, size_t size, char **room, uint64_t *seqOut) {
    RefillReserve(q->queue->store);
    qm_status st = CheckPutRoom(txn, q, size);
    if (st != QM_OK) return st;
    AllocateOverflowAhead(txn, q, size);
    uint64_t seq;
    st = NextSeq(txn, q, &seq);
    if (st != QM_OK) return st;
    MDB_val k{sizeof seq, &seq}, v{size, nullptr};
    int rc = mdb_put(txn, q->msgs, &k, &v, MDB_APPEND | MDB_RESERVE);
    if (rc != 0) return FromMdb(rc);
    *room = static_cast<char *>(v.mv_data);
    if (seqOut != nullptr) *seqOut = seq;
    return QM_OK;
}

qm_status AppendRecord(MDB_txn *txn, QueueFile *q, const std::string &record, uint64_t *seqOut) {
    char *room;
    qm_status st = AppendRoom(txn, q, record.size(), &room, seqOut);
    if (st == QM_OK) std::memcpy(room, record.data(), record.size());
    return st;
}

qm_status AppendMessage(MDB_txn *txn, QueueFile *q, const qm_message &m) {
    char *room;
    qm_status st = AppendRoom(txn, q, qmgr::RecordSize(m), &room, nullptr);
    if (st == QM_OK) qmgr::WriteRecord(m, room);
    return st;
}

bool IsRecoverable(const std::string &record) {
    return record.size() >= sizeof(RecordHeader) && record[offsetof(RecordHeader, recoverable)] != 0;
}

qm_status LockRing(QueueEnv *q, RingLockWait wait) {
    int e = q->ring.Lock(InStore, OverflowSpilledUpTo, q, wait);
    if (e == 0) return QM_OK;
    return e == ETIMEDOUT ? QM_TIMEOUT : IoError(e);
}

RingLockWait PutLockWait(const qm_store *s) { return RingLockWait{UINT64_MAX, s->lockWaitNs}; }

RingLockWait LaterLockWait(const qm_store *s) { return RingLockWait{0, s->lockWaitNs}; }

RingLockWait GetLockWait(const qm_store *s, uint64_t deadlineNs, uint32_t timeoutMs) {
    if (timeoutMs == QM_INFINITE) return RingLockWait{};
    return RingLockWait{deadlineNs, uint64_t(timeoutMs) * 1000000 + s->lockWaitNs};
}

}  // namespace qmgr

// Queues and puts -------------------------------------------------------------------------------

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
    if (Deleted(q)) return QM_DELETED;
    qm_status st = PrepareMessage(s, message);
    if (st != QM_OK) return st;
    if (unit == nullptr && !message->recoverable) {
        st = PutExpress(q, *message);
        if (st != QM_OK) return FullWhenOutOfRoom(s, st);
        WakeReaders(q);
        return QM_OK;
    }
    if (unit == nullptr) return FullWhenOutOfRoom(s, PutGrouped(q, *message, true));
    // A unit's put keeps its record until the unit commits.
    std::string record;
    st = BuildRecord(*message, &record);
    if (st != QM_OK) return st;
    try {
        unit->puts.push_back(PendingPut{q, std::move(record)});
    } catch (const std::bad_alloc &) {
        return QM_NO_MEMORY;
    }
    AddEnvRef(q);  // held for the unit's put, alongside the handle's
    return QM_OK;
}

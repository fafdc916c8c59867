// Taking: the queue's head across its express ring and its environment, expired and damaged
// messages dropped when met, the gets of dead holders given back, and the get that sleeps.
#include "qmgr/take.h"

#include <errno.h>
#include <lmdb.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "qmgr/futex.h"
#include "qmgr/held.h"
#include "qmgr/overflow.h"
#include "qmgr/overflow_holds.h"
#include "qmgr/overflow_room.h"
#include "qmgr/qmgr.h"
#include "qmgr/queue_env.h"
#include "qmgr/record.h"
#include "qmgr/store_layout.h"
#include "qmgr/store_parts.h"
#include "qmgr/env_view.h"
#include "qmgr/take_resume.h"
#include "qmgr/unit.h"

using namespace qmgr;

namespace {

// How often a waiting get looks for holders that died while other processes hold gets.
constexpr uint64_t kHolderCheckNs = 20ull * 1000 * 1000;
// How often a get frees the reader slots that dead processes left in the queue's environment,
// also when no holder is seen to die: a process may die inside any read transaction, and a
// long-running process (the gateway) may never open the queue again, which frees them too.
constexpr uint64_t kReaderCheckNs = 1000ull * 1000 * 1000;

// Frees the reader slots of dead processes: a process that died inside a read transaction
// keeps its snapshot alive, so pages freed since cannot be reused and the file grows.
void ClearStaleReaders(QueueFile *q, uint64_t now) {
    q->readersCheckedNs.store(now);
    int dead = 0;
    mdb_reader_check(q->env, &dead);
}

void ClearStaleReadersNowAndThen(QueueFile *q, uint64_t now) {
    uint64_t last = q->readersCheckedNs.load(std::memory_order_relaxed);
    if (now - last >= kReaderCheckNs && q->readersCheckedNs.compare_exchange_strong(last, now)) ClearStaleReaders(q, now);
}

// How long a get that found the queue empty watches for a put before it sleeps: a receiver that
// keeps up with its sender finds the queue empty between most puts, and a sleep costs both
// sides a system call (the put's wake-up and the get's wait) for every message.
constexpr uint64_t kAwaitPutNs = 50ull * 1000;

// Watches the queue's put counter for up to kAwaitPutNs (or the get's time left); true when a
// put, a cancel or a delete came meanwhile, so that the get looks again without sleeping.
bool AwaitPutBriefly(qm_queue *queue, uint32_t seen, uint64_t timeLeftNs) {
    const SignalPage *signal = queue->q->signal;
    uint64_t start = MonoNs(), limit = std::min(kAwaitPutNs, timeLeftNs);
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (signal->putCount.load(std::memory_order_acquire) != seen) return true;
            CpuRelax();
        }
        if (queue->cancel.load(std::memory_order_relaxed) || Deleted(queue->q)) return true;
        if (MonoNs() - start >= limit) return false;
    }
}

// What a get asks for: the queue, the unit that takes (null: none), and the caller's filter.
struct GetRequest {
    qm_queue *queue;
    qm_unit *unit;
    qm_accept_fn accept;
    void *context;
};

enum Verdict { kTakeIt, kDropIt, kLeaveForLater, kKeepIt };

// The wall clock that expiry is judged by: read once for a walk of an environment (fixedMs), or
// else only when a message that expires is met, so that most gets never read it.
struct ExpiryClock {
    uint64_t fixedMs = 0;
    bool Expired(uint64_t expiresAtMs) const {
        if (expiresAtMs == 0) return false;  // never expires: no clock to read
        return qmgr::Expired(expiresAtMs, fixedMs != 0 ? fixedMs : qm_wall_clock_ms());
    }
};

// The rule a get applies to every message it meets, in the ring or in an environment: an expired
// one is dropped; one at or past below (the oldest of the queue's other places) is left, for a
// look at them first; one the caller's filter refuses is kept; any other is taken.
Verdict Judge(const GetRequest &get, const qm_message &m, uint64_t seq, uint64_t below, ExpiryClock clock) {
    if (clock.Expired(m.expiresAtMs)) return kDropIt;
    if (seq >= below) return kLeaveForLater;
    if (get.accept != nullptr && get.accept(get.context, &m) == 0) return kKeepIt;
    return kTakeIt;
}

// The same for a record read from an environment: a damaged one is dropped too, never handed out.
Verdict JudgeRecord(const GetRequest &get, const MDB_val &v, uint64_t seq, uint64_t below, ExpiryClock clock) {
    if (!RecordValid(v.mv_data, v.mv_size)) return kDropIt;
    qm_message m;
    ReadRecord(v.mv_data, &m);
    return Judge(get, m, seq, below, clock);
}

enum TakeResult { TAKEN, KEPT, EMPTY, LATER, FAILED, NOTES_FULL };

TakeResult Failed(qm_status *err, qm_status status) {
    *err = status;
    return FAILED;
}

// Takes the message under the cursor: a unit's get leaves the record where it is and holds it
// (the hold is the key and the holder's tag); any other get deletes it.
int TakeUnderCursor(const GetRequest &get, MDB_txn *txn, MDB_cursor *c, QueueFile *q, uint64_t seq) {
    if (get.unit == nullptr) return mdb_cursor_del(c, 0);
    qm_store *s = get.queue->store;
    HeldTag tag{s->slot, s->generation, get.unit->id};
    MDB_val hk{sizeof seq, &seq}, hv{sizeof tag, &tag};
    int rc = mdb_put(txn, q->held, &hk, &hv, 0);
    if (rc != 0) return rc;
    try {
        get.unit->gets.push_back(TakenGet{get.queue->q, seq, kNotInRing, q});
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

// Walks the environment's messages inside txn from start (0: its first), past the gets of open
// units (when anyHeld) and the messages noted taken, dropping damaged and expired ones, to the one
// the get takes or leaves: *result (EMPTY when none). *changed tells whether txn wrote; every key
// below *from is then held, noted or gone. 0 or an LMDB return code.
int TakeFirstIn(const GetRequest &get, MDB_txn *txn, QueueFile *q, uint64_t below, bool anyHeld, uint64_t start,
                TakeResult *result, bool *changed, uint64_t *from) {
    const ExpressRing &ring = get.queue->q->ring;
    bool anyNoted = ring.TakenCount(q->notes) != 0;
    const HoldTable *table = OpenHoldTable(q);
    MDB_cursor *c = nullptr;
    int rc = mdb_cursor_open(txn, q->msgs, &c);
    if (rc != 0) return rc;
    ExpiryClock clock{qm_wall_clock_ms()};
    MDB_val k{sizeof start, &start}, v;
    uint64_t past = 0;
    MDB_cursor_op next = start == 0 ? MDB_FIRST : MDB_SET_RANGE;
    *from = start;
    // After a delete the cursor stands on the next record already: MDB_NEXT returns that one.
    for (int got = mdb_cursor_get(c, &k, &v, next);; got = mdb_cursor_get(c, &k, &v, next)) {
        next = MDB_NEXT;
        if (got != 0) {
            rc = got == MDB_NOTFOUND ? 0 : got;
            break;
        }
        uint64_t seq = KeyOf(k);
        *from = seq + 1;  // passed, dropped or taken: only one the get leaves stays in line
        if (anyHeld && IsHeld(txn, q, &k)) continue;  // an open unit's get, in its place
        if (anyNoted && ring.IsTaken(q->notes, seq)) continue;
        if (table != nullptr && table->SkipHeld(seq, &past)) {
            k = MDB_val{sizeof past, &past};  // past the run of holds in the table at once
            next = MDB_SET_RANGE;
            *from = past;
            continue;
        }
        Verdict verdict = JudgeRecord(get, v, seq, below, clock);
        if (verdict == kDropIt) {
            *changed = true;
            rc = mdb_cursor_del(c, 0);
            if (rc != 0) break;
            continue;
        }
        if (verdict == kLeaveForLater) {
            *result = LATER;
        } else if (verdict == kKeepIt) {
            *result = KEPT;
        } else if ((rc = TakeUnderCursor(get, txn, c, q, seq)) == 0) {
            *result = TAKEN;
            *changed = true;
        }
        if (*result != TAKEN) *from = seq;
        break;
    }
    mdb_cursor_close(c);
    return rc;
}

// Takes from one of the queue's environments in a write transaction, giving back the gets of
// dead holders first. Messages at or after `below` (the oldest of the queue's other places) are
// left: LATER tells the caller to look again. It runs under the ring's lock, which keeps it apart
// from the gets that note their takes there, and skips the messages noted taken; *clearReaders
// then tells the caller to free the reader slots of dead processes once the ring is unlocked.
// On the state its last take left, the walk starts where that one ended, the held table is read
// only when the view has a holder that died, and the take's commit moves the view on.
TakeResult TakeFromStore(const GetRequest &get, QueueFile *q, qm_status *err, uint64_t below, bool *clearReaders) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, 0, &txn);
    if (rc != 0) return Failed(err, FromMdb(rc));
    uint64_t txnid = mdb_txn_id(txn), parent = txnid - 1;
    int returned = 0, settled = 0;
    bool anyHeld = HeldNonEmpty(txn, q);
    if (anyHeld && !ViewHoldersAlive(get.queue->store, q, parent))
        rc = RecoverDeadHolders(get.queue->store, txn, q, &returned, &settled);
    TakeResult result = EMPTY;
    bool changed = settled > 0, advance = false;
    uint64_t start = settled > 0 ? 0 : TakeStart(q, parent), from = 0, head = UINT64_MAX;
    if (rc == 0) rc = TakeFirstIn(get, txn, q, below, anyHeld, start, &result, &changed, &from);
    if (rc == 0 && changed && settled == 0) advance = HeadAfterTake(txn, q, parent, &head);
    if (rc == 0 && changed) rc = mdb_txn_commit(txn);
    else mdb_txn_abort(txn);
    if (rc != 0) {
        ForgetTake(q);
        if (result == TAKEN && get.unit != nullptr) get.unit->gets.pop_back();
        return Failed(err, FromMdb(rc));
    }
    RememberTake(q, changed ? txnid : parent, from);
    qm_store *s = get.queue->store;
    HeldTag holder{s->slot, s->generation, 0};
    if (advance) AdvanceView(q, parent, txnid, head, result == TAKEN && get.unit != nullptr ? &holder : nullptr);
    if (returned > 0) WakeReaders(get.queue->q);
    if (settled > 0) *clearReaders = true;  // a holder died: it may have died inside a read
    return result;
}

// What a get learns about the holders of gets in the ring while it looks at them.
struct RingLook {
    qm_store *s;
    bool deadHolder = false;
    DecisionCache decisions{s};
};

bool RingUnitDecided(void *context, const qmgr::RingEntry *e) {
    return static_cast<RingLook *>(context)->decisions.Committed(HeldTag{e->holderSlot, e->holderGeneration, e->holderUnit});
}

// Whether the process that holds a get in the ring still lives; notes holders of other processes.
bool RingHolderLives(void *context, const qmgr::RingEntry *e, bool *othersHold) {
    RingLook *look = static_cast<RingLook *>(context);
    qm_store *s = look->s;
    HeldTag tag{e->holderSlot, e->holderGeneration, 0};
    if (tag.slot == s->slot && tag.generation == s->generation) return true;
    *othersHold = true;
    bool alive = HolderAlive(s, tag);
    if (!alive) look->deadHolder = true;
    return alive;
}


// A unit's get from the overflow: a row of the hold table under the unit's name, which the caller
// made sure has room (and the unit's gets room for one more). Needs the ring locked.
TakeResult HoldInTable(const GetRequest &get, QueueFile *f, uint64_t seq) {
    qm_store *s = get.queue->store;
    QueueEnv *q = get.queue->q;
    q->holds.Hold(seq, HeldTag{s->slot, s->generation, get.unit->id});
    get.unit->gets.push_back(TakenGet{q, seq, kNotInRing, f, true});
    return TAKEN;
}

// A get outside a unit from the queue's file or its overflow: the message is noted taken in the
// ring's header rather than deleted in a transaction of its own (a flushed one, in the file);
// the notes are deleted from the environment in batches (DeleteTaken). Damaged and expired
// messages met on the way are noted too, as dropped. A unit's get from the overflow comes this
// way too, and holds its message in the hold table. Needs the ring locked; head holds the read
// of the environment made under this hold of the lock, if any. NOTES_FULL asks the caller to
// delete a batch first.
TakeResult TakeNoted(const GetRequest &get, QueueFile *f, UntakenHead *head, qm_status *err, uint64_t below) {
    int rc = head->txn != nullptr ? 0 : head->Read(f);
    if (rc != 0) return Failed(err, FromMdb(rc));
    for (; head->seq != UINT64_MAX; head->seq = head->Next()) {
        Verdict verdict = JudgeRecord(get, head->value, head->seq, below, ExpiryClock{});
        if (verdict == kLeaveForLater) return LATER;
        if (verdict == kKeepIt) return KEPT;
        if (verdict == kTakeIt && get.unit != nullptr) return HoldInTable(get, f, head->seq);
        if (!NoteTaken(f, head->seq)) return NOTES_FULL;
        if (verdict == kTakeIt) return TAKEN;
    }
    return EMPTY;
}

// Whether the notes of taken messages are due to be deleted from their environment: a full
// table, or in the file one that waited long enough (a machine crash brings back only the
// takes of the last moments). The overflow does not outlive the boot: only a full table is due.
bool NotesDue(const QueueFile *f) {
    const ExpressRing &ring = f->queue->ring;
    uint32_t n = ring.TakenCount(f->notes);
    if (n >= kTakenLimit[f->notes]) return true;
    return f->notes == kFileNotes && n != 0 && MonoNs() - ring.TakenSinceNs(f->notes) >= kTakenBatchNs;
}

// The heads of the queue's two environments as this process last saw them.
struct FileHeads {
    uint64_t file = UINT64_MAX, overflow = UINT64_MAX;
    bool deadInFile = false, deadInOverflow = false;
    uint64_t fileSeen = 0, overflowSeen = 0;  // the last transactions the looks knew of
};

// What a get saw of the queue under the ring's lock: the heads of its three places, and the reads
// of its environments made under this hold of the lock.
struct QueueLook {
    FileHeads heads;
    const RingEntry *ring = nullptr;  // the ring's oldest message, or null
    uint64_t ringHead = UINT64_MAX;
    UntakenHead readOfFile, readOfOverflow;
    bool overflowDrained = false;  // nothing but noted messages are left in the overflow
    bool deadHolder = false;       // a holder of gets in the file or the overflow died

    // The reads made under the lock end before it does.
    void EndReads() {
        readOfFile.End();
        readOfOverflow.End();
    }
    void Unlock(QueueEnv *q) {
        EndReads();
        q->ring.Unlock();
    }
    // The gets of dead holders in the environments are given back before anything is taken.
    bool RingFirst() const { return ring != nullptr && ring->seq < std::min(heads.file, heads.overflow) && !deadHolder; }
    bool Empty() const { return heads.file == UINT64_MAX && heads.overflow == UINT64_MAX && !deadHolder; }
    bool AnyHead() const { return ringHead != UINT64_MAX || heads.file != UINT64_MAX || heads.overflow != UINT64_MAX; }
};

enum LookResult { kLooked, kLookAgain, kLookFailed };

// Looks at the heads of the queue's file and overflow, locks the ring, and looks at its head; on
// kLooked the ring stays locked. A put into the file or the overflow that returned between the
// looks and the lock, or a spill, may be older than the ring's head, and a dead holder in the
// ring may have left reader slots behind: then kLookAgain, the ring unlocked. Every wait for
// the ring's lock is the get's wait: kLookFailed, QM_TIMEOUT in *err, when it gave up.
LookResult LockAndLook(const GetRequest &get, QueueLook *look, bool *othersHold, qm_status *err, RingLockWait wait) {
    qm_store *s = get.queue->store;
    QueueEnv *q = get.queue->q;
    FileHeads &heads = look->heads;
    LookAtStore(s, q, &heads.file, &heads.deadInFile, othersHold, &heads.fileSeen);
    LookAtStore(s, &q->overflow, &heads.overflow, &heads.deadInOverflow, othersHold, &heads.overflowSeen);
    qm_status st = LockRing(q, wait);
    if (st != QM_OK) {
        *err = st;
        return kLookFailed;
    }
    if (CommittedSince(q, heads.fileSeen) || CommittedSince(&q->overflow, heads.overflowSeen)) {
        q->ring.Unlock();
        return kLookAgain;
    }
    RingLook ringLook{s};
    look->ring = q->ring.Head(RingHolderLives, RingUnitDecided, &ringLook, othersHold);
    look->ringHead = look->ring != nullptr ? look->ring->seq : UINT64_MAX;
    if (ringLook.deadHolder) {  // after the ring, which must not wait on the reader table
        q->ring.Unlock();
        ClearStaleReaders(q, MonoNs());
        return kLookAgain;
    }
    if (SettleDeadTableHolders(s, q, othersHold)) {
        q->ring.Unlock();
        WakeReaders(q);
        ClearStaleReaders(&q->overflow, MonoNs());
        return kLookAgain;
    }
    PassNotedHead(q, &heads.file, &look->readOfFile);
    PassNotedHead(&q->overflow, &heads.overflow, &look->readOfOverflow);
    look->overflowDrained = heads.overflow == UINT64_MAX && q->ring.TakenCount(kOverflowNotes) != 0;
    look->deadHolder = heads.deadInFile || heads.deadInOverflow;
    return kLooked;
}

// Room for one more get, had before the hold so that noting it cannot fail after. The room
// doubles: a reserve of one more each time would copy the unit's gets at every get.
void RoomForOneMore(std::vector<TakenGet> *gets) {
    if (gets->size() == gets->capacity()) gets->reserve(std::max<size_t>(16, gets->capacity() * 2));
}

// Takes the ring's entry e for the get. A unit's get stays where it is, marked with its holder:
// the unit's end settles it, and if the holder dies first the next get finds it back in line.
// Needs the ring locked.
TakeResult TakeRingEntry(const GetRequest &get, const RingEntry *e, uint32_t bodyLength, qm_status *err) {
    QueueEnv *q = get.queue->q;
    if (get.unit == nullptr) {
        q->ring.Take(e, bodyLength);
        return TAKEN;
    }
    try {
        RoomForOneMore(&get.unit->gets);
    } catch (const std::bad_alloc &) {
        return Failed(err, QM_NO_MEMORY);
    }
    qm_store *s = get.queue->store;
    uint64_t seq = e->seq;
    uint64_t position = q->ring.Hold(e, s->slot, s->generation, get.unit->id);
    get.unit->gets.push_back(TakenGet{q, seq, position});
    return TAKEN;
}

// The ring's head is the queue's oldest message: takes it, and unlocks the ring. An expired one
// goes, and LATER asks the caller to look again.
TakeResult TakeFromRing(const GetRequest &get, QueueLook *look, qm_status *err, RingLockWait wait) {
    QueueEnv *q = get.queue->q;
    const RingEntry *e = look->ring;
    qm_message m;
    ReadRecord(reinterpret_cast<const char *>(e + 1), &m);
    Verdict verdict = Judge(get, m, e->seq, UINT64_MAX, ExpiryClock{});
    if (verdict == kDropIt) q->ring.Take(e, m.bodyLength);
    TakeResult r = verdict == kDropIt   ? LATER
                   : verdict == kKeepIt ? KEPT
                                        : TakeRingEntry(get, e, m.bodyLength, err);
    look->Unlock(q);
    if (r == TAKEN && look->overflowDrained) DeleteTaken(&q->overflow, wait);
    return r;
}

// The queue holds nothing to take: unlocks the ring, and deletes the notes of taken messages
// from the file unless the get may wait and they are not yet due: then *notesPending bounds its
// sleep, so that they are deleted once due, also when no other message comes. The overflow's
// notes go once nothing but noted messages are left there: every later get would walk past them.
TakeResult FindEmpty(QueueEnv *q, QueueLook *look, bool mayWait, bool *notesPending, RingLockWait wait) {
    bool notes = q->ring.TakenCount(kFileNotes) != 0, due = !mayWait || NotesDue(q);
    look->Unlock(q);
    if (look->overflowDrained) DeleteTaken(&q->overflow, wait);
    if (notes && due) DeleteTaken(q, wait);
    *notesPending = notes && !due;
    return EMPTY;
}

// A take outside a unit from f, with no dead holder's gets there to give back: noted in the ring.
// Unlocks the ring, then deletes the batches of notes that are due.
TakeResult TakeNotedThenUnlock(const GetRequest &get, QueueLook *look, QueueFile *f, UntakenHead *read, qm_status *err,
                               uint64_t below, RingLockWait wait) {
    QueueEnv *q = get.queue->q;
    TakeResult r = TakeNoted(get, f, read, err, below);
    bool due = r == TAKEN && NotesDue(f);
    look->Unlock(q);
    if (look->overflowDrained) DeleteTaken(&q->overflow, wait);
    if (r == NOTES_FULL || due) DeleteTaken(f, wait);
    return r;
}

// A take that writes f (a unit's, or one that gives back the gets of dead holders). Unlocks the
// ring.
TakeResult TakeWrittenThenUnlock(const GetRequest &get, QueueLook *look, QueueFile *f, qm_status *err, uint64_t below,
                                 bool *clearReaders) {
    look->EndReads();
    TakeResult r = TakeFromStore(get, f, err, below, clearReaders);
    get.queue->q->ring.Unlock();
    return r;
}

// On a full disk the store's reserve gives a take that failed room for its few pages (then, in
// the overflow, the pages that earlier takes freed), and it is written again.
TakeResult RetryWithRoom(const GetRequest &get, QueueFile *f, TakeResult r, qm_status *err, uint64_t below,
                         bool *clearReaders, RingLockWait wait) {
    qm_store *s = get.queue->store;
    QueueEnv *q = get.queue->q;
    for (int tries = 0; r == FAILED && tries < 3 && *err == QM_IO_ERROR && OutOfRoom(s) && MakeRoomIn(s, f); ++tries) {
        if (LockRing(q, wait) != QM_OK) break;
        r = TakeFromStore(get, f, err, below, clearReaders);
        q->ring.Unlock();
    }
    return r;
}

// Whether a unit's get from the overflow can hold its message in the hold table: else it writes
// the hold into LMDB, as every hold was written before the table. Needs the ring locked.
bool CanHoldInTable(const GetRequest &get) {
    HoldTable &table = get.queue->q->holds;
    return table.IsOpen() && table.MakeRoom(get.queue->store->slot, get.queue->store->generation);
}

// Takes the queue's oldest message from its file or its overflow, whichever holds it or has the
// gets of dead holders to give back, and unlocks the ring. LATER asks the caller to look again:
// another place had the head after all, or a full table of notes was deleted first.
TakeResult TakeFromEnvironment(const GetRequest &get, QueueLook *look, qm_status *err, RingLockWait wait) {
    QueueEnv *q = get.queue->q;
    const FileHeads &heads = look->heads;
    bool fromOverflow = heads.deadInOverflow || (!heads.deadInFile && heads.overflow < heads.file);
    QueueFile *f = fromOverflow ? &q->overflow : static_cast<QueueFile *>(q);
    uint64_t below = std::min(look->ringHead, fromOverflow ? heads.file : heads.overflow);
    bool deadHolderThere = fromOverflow ? heads.deadInOverflow : heads.deadInFile;
    UntakenHead *read = fromOverflow ? &look->readOfOverflow : &look->readOfFile;
    bool clearReaders = false;
    bool intoTable = false;
    if (get.unit != nullptr && fromOverflow && !deadHolderThere && CanHoldInTable(get)) {
        try {
            RoomForOneMore(&get.unit->gets);
            intoTable = true;
        } catch (const std::bad_alloc &) {  // the write below says so, if it finds no room either
        }
    }
    TakeResult r = (get.unit == nullptr || intoTable) && !deadHolderThere
                       ? TakeNotedThenUnlock(get, look, f, read, err, below, wait)
                       : TakeWrittenThenUnlock(get, look, f, err, below, &clearReaders);
    r = RetryWithRoom(get, f, r, err, below, &clearReaders, wait);
    if (clearReaders) ClearStaleReaders(f, MonoNs());
    return r == NOTES_FULL || (r == EMPTY && look->AnyHead()) ? LATER : r;
}

// Takes the queue's oldest message, from the ring, the file or the overflow, whichever has it.
// A get that finds the queue empty deletes the notes of taken messages that are due (see
// FindEmpty); *notesPending then bounds the sleep of a get that may wait.
TakeResult TryTake(const GetRequest &get, qm_status *err, bool *othersHold, bool mayWait, bool *notesPending,
                   RingLockWait wait) {
    for (;;) {
        QueueLook look;
        LookResult seen = LockAndLook(get, &look, othersHold, err, wait);
        if (seen == kLookFailed) return FAILED;
        if (seen == kLookAgain) continue;
        TakeResult r = look.RingFirst() ? TakeFromRing(get, &look, err, wait)
                       : look.Empty()   ? FindEmpty(get.queue->q, &look, mayWait, notesPending, wait)
                                        : TakeFromEnvironment(get, &look, err, wait);
        if (r != LATER) return r;
    }
}

}  // namespace

qm_status qm_get(qm_queue *queue, qm_unit *unit, uint32_t timeoutMs, qm_accept_fn accept, void *context) {
    if (queue == nullptr) return QM_INVALID;
    if (unit != nullptr && unit->store != queue->store) return QM_INVALID;
    QueueEnv *q = queue->q;
    uint64_t start = MonoNs();
    uint64_t deadline = timeoutMs == QM_INFINITE ? UINT64_MAX : start + uint64_t(timeoutMs) * 1000000ull;
    RingLockWait wait = GetLockWait(queue->store, deadline, timeoutMs);
    if (unit != nullptr) AddEnvRef(q);  // held for the unit's get, if one is taken
    ClearStaleReadersNowAndThen(q, start);
    ClearStaleReadersNowAndThen(&q->overflow, start);
    qm_status result = QM_OK;
    for (;;) {
        if (queue->cancel.exchange(false)) {
            result = QM_CANCELLED;
            break;
        }
        uint32_t seen = q->signal->putCount.load();
        if (Deleted(q)) {  // read after seen: a delete after this wakes the sleep below
            result = QM_DELETED;
            break;
        }
        qm_status err = QM_OK;
        bool othersHold = false, notesPending = false;
        TakeResult r = TryTake(GetRequest{queue, unit, accept, context}, &err, &othersHold, timeoutMs != 0, &notesPending, wait);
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
        if (notesPending) slice = std::min(slice, kTakenBatchNs);
        if (AwaitPutBriefly(queue, seen, slice)) continue;
        q->ownWaiters->sleeping.fetch_add(1);
        q->signal->waiters.fetch_add(1);
        FutexWait(&q->signal->putCount, seen, slice);
        q->signal->waiters.fetch_sub(1);
        q->ownWaiters->sleeping.fetch_sub(1);
    }
    if (unit != nullptr && result != QM_OK) ReleaseEnv(queue->store, q);
    return result;
}

void qm_cancel_waits(qm_queue *queue) {
    if (queue == nullptr) return;
    queue->cancel.store(true);
    WakeReaders(queue->q);
}

namespace qmgr {

bool NoteTaken(QueueFile *f, uint64_t seq) {
    ExpressRing &ring = f->queue->ring;
    return ring.MarkTaken(f->notes, seq, ring.TakenCount(f->notes) == 0 ? MonoNs() : 0);
}

void SettleDeadRingHolders(qm_store *s, QueueEnv *q) {
    RingLook look{s};
    bool othersHold = false;
    q->ring.Head(RingHolderLives, RingUnitDecided, &look, &othersHold);
}

}  // namespace qmgr

// Taking: the queue's head across its express ring and its environment, expired and damaged
// messages dropped when met, the gets of dead holders given back, and the get that sleeps.
#include "qmgr/take.h"

#include "qmgr/futex.h"
#include "qmgr/overflow.h"
#include "qmgr/overflow_room.h"
#include "qmgr/qmgr.h"
#include "qmgr/queue_env.h"
#include "qmgr/record.h"
#include "qmgr/store_layout.h"
#include "qmgr/store_parts.h"
#include "qmgr/unit.h"

#include <errno.h>
#include <lmdb.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

using namespace qmgr;

namespace qmgr {

// Puts a held get back into line under its old key, so it is ahead of newer messages: its
// record stayed in msgs, so ending the hold is enough. A hold of the older layout carries the
// record after its tag, and the record goes back into msgs.
int ReturnHeld(MDB_txn *txn, QueueFile *q, MDB_val *key, const MDB_val &heldValue) {
    if (heldValue.mv_size > sizeof(HeldTag)) {
        MDB_val v{heldValue.mv_size - sizeof(HeldTag), nullptr};
        int rc = mdb_put(txn, q->msgs, key, &v, MDB_RESERVE);
        if (rc != 0) return rc;
        std::memcpy(v.mv_data, static_cast<const char *>(heldValue.mv_data) + sizeof(HeldTag), v.mv_size);
    }
    return mdb_del(txn, q->held, key, nullptr);
}

int RemoveHeld(MDB_txn *txn, QueueFile *q, MDB_val *key, const MDB_val &heldValue) {
    bool recordInMsgs = heldValue.mv_size == sizeof(HeldTag);
    int rc = mdb_del(txn, q->held, key, nullptr);
    if (rc == 0 && recordInMsgs) rc = mdb_del(txn, q->msgs, key, nullptr);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

bool IsHeld(MDB_txn *txn, QueueFile *q, MDB_val *key) {
    MDB_val v;
    return mdb_get(txn, q->held, key, &v) == 0;
}

uint32_t SleepingGets(qm_store *s, QueueEnv *q) {
    uint32_t sleeping = 0;
    for (uint32_t slot = 0; slot < kOwnerSlots; ++slot) {
        const WaiterRow &row = q->signal->rows[slot];
        uint32_t n = row.sleeping.load();
        if (n != 0 && HolderAlive(s, HeldTag{slot, row.generation.load(), 0})) sleeping += n;
    }
    return sleeping;
}

// The flag lives in the signal file, which every process that has the queue open maps: a get
// asleep in any of them wakes, sees it, and ends; the file itself goes with the queue's
// directory, but the mappings stay valid until they are closed.
void MarkDeleted(qm_store *s, uint64_t id) {
    void *mapped = MapShared(QueueDir(s, id) + "/signal", kSignalFileSize, nullptr);
    if (mapped == nullptr) return;  // never opened, so nobody waits on it
    SignalPage *signal = static_cast<SignalPage *>(mapped);
    signal->deleted.store(1);
    signal->putCount.fetch_add(1);  // a get between its look and its sleep does not sleep
    FutexWakeAll(&signal->putCount);
    munmap(mapped, kSignalFileSize);
}

}  // namespace qmgr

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

// Whether the unit of a dead holder committed, asking the unit log once per unit in a row.
struct DecisionCache {
    qm_store *s;
    HeldTag last{UINT32_MAX, 0, 0};
    bool committed = false;

    bool Committed(HeldTag tag) {
        tag.unitId &= ~kPendingPut;
        if (tag.slot != last.slot || tag.generation != last.generation || tag.unitId != last.unitId) {
            last = tag;
            committed = UnitCommitted(s, tag);
        }
        return committed;
    }
};

// Settles the entries of dead holders by their units' decisions: gets of units that did not
// commit and puts of units that did become messages (counted into *returned), the rest go;
// *settled counts them all.
int RecoverDeadHolders(qm_store *s, MDB_txn *txn, QueueFile *q, int *returned, int *settled) {
    MDB_cursor *c;
    int rc = mdb_cursor_open(txn, q->held, &c);
    if (rc != 0) return rc;
    std::vector<std::pair<uint64_t, HeldTag>> dead;
    MDB_val k, v;
    for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        HeldTag tag;
        std::memcpy(&tag, v.mv_data, sizeof tag);
        if (!HolderAlive(s, tag)) {
            uint64_t seq;
            std::memcpy(&seq, k.mv_data, sizeof seq);
            dead.emplace_back(seq, tag);
        }
    }
    mdb_cursor_close(c);
    if (rc != MDB_NOTFOUND) return rc;
    DecisionCache decisions{s};
    for (auto &entry : dead) {
        MDB_val key{sizeof entry.first, &entry.first}, value;
        bool message = BecomesMessage(entry.second, decisions.Committed(entry.second));
        rc = mdb_get(txn, q->held, &key, &value);
        if (rc == 0) rc = message ? ReturnHeld(txn, q, &key, value) : RemoveHeld(txn, q, &key, value);
        if (rc != 0) return rc;
        if (message) *returned += 1;
    }
    *settled += int(dead.size());
    return 0;
}

uint64_t KeyOf(const MDB_val &k) {
    uint64_t seq;
    std::memcpy(&seq, k.mv_data, sizeof seq);
    return seq;
}

bool HeldNonEmpty(MDB_txn *txn, QueueFile *q) {
    MDB_stat st;
    return mdb_stat(txn, q->held, &st) == 0 && st.ms_entries > 0;
}

enum TakeResult { TAKEN, KEPT, EMPTY, LATER, FAILED, NOTES_FULL };

// Takes from one of the queue's environments, giving back the gets of dead holders first.
// Messages at or after `below` (the oldest of the queue's other places) are left: LATER tells
// the caller to look again. It runs under the ring's lock, which keeps it apart from the gets
// that note their takes there, and skips the messages noted taken; *clearReaders then tells
// the caller to free the reader slots of dead processes once the ring is unlocked.
TakeResult TakeFromStore(qm_queue *queue, QueueFile *q, qm_unit *unit, qm_accept_fn accept, void *context,
                         qm_status *err, uint64_t below, bool *clearReaders) {
    qm_store *s = queue->store;
    const ExpressRing &ring = queue->q->ring;
    bool anyNoted = ring.TakenCount(q->notes) != 0;
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, 0, &txn);
    if (rc != 0) {
        *err = FromMdb(rc);
        return FAILED;
    }
    int returned = 0, settled = 0;
    bool anyHeld = HeldNonEmpty(txn, q);
    if (anyHeld) rc = RecoverDeadHolders(s, txn, q, &returned, &settled);
    MDB_cursor *c = nullptr;
    if (rc == 0) rc = mdb_cursor_open(txn, q->msgs, &c);
    TakeResult result = EMPTY;
    bool changed = settled > 0;
    uint64_t now = qm_wall_clock_ms();
    MDB_val k, v;
    // After a delete the cursor stands on the next record already: MDB_NEXT returns that one.
    MDB_cursor_op op = MDB_FIRST;
    while (rc == 0) {
        rc = mdb_cursor_get(c, &k, &v, op);
        op = MDB_NEXT;
        if (rc == MDB_NOTFOUND) {
            rc = 0;
            break;
        }
        if (rc != 0) break;
        if (anyHeld && IsHeld(txn, q, &k)) continue;  // an open unit's get, in its place
        if (anyNoted && ring.IsTaken(q->notes, KeyOf(k))) continue;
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
            // The record stays where it is; the hold is the key and the holder's tag.
            HeldTag tag{s->slot, s->generation, unit->id};
            MDB_val hk{sizeof seq, &seq}, hv{sizeof tag, &tag};
            rc = mdb_put(txn, q->held, &hk, &hv, 0);
            if (rc != 0) break;
            try {
                unit->gets.push_back(TakenGet{queue->q, seq, kNotInRing, q});
            } catch (const std::bad_alloc &) {
                rc = ENOMEM;
                break;
            }
        } else {
            rc = mdb_cursor_del(c, 0);
        }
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
    if (returned > 0) WakeReaders(queue->q);
    if (settled > 0) *clearReaders = true;  // a holder died: it may have died inside a read
    return result;
}

// Reads the environment's oldest untaken key and its holders of gets into the view, unless the
// view already knows of lastTxnid; false when no snapshot could be had.
bool RefreshView(QueueFile *q, uint64_t lastTxnid) {
    if (lastTxnid == q->viewTxnid) return true;
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(q->env, nullptr, MDB_RDONLY, &txn) != 0) return false;
    q->viewHead = UINT64_MAX;
    q->viewHolders.clear();
    MDB_cursor *c;
    MDB_val k, v;
    if (mdb_cursor_open(txn, q->msgs, &c) == 0) {
        int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
        while (rc == 0 && IsHeld(txn, q, &k)) rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
        if (rc == 0) std::memcpy(&q->viewHead, k.mv_data, sizeof q->viewHead);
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
    // before readers can begin on it, so the two can differ (see AwaitUnfinishedCommit).
    q->viewTxnid = mdb_txn_id(txn);
    mdb_txn_abort(txn);
    return true;
}

// The view as of lastTxnid or later, shared by the process's threads; false when the store
// could not be read.
bool CopyView(QueueFile *q, uint64_t lastTxnid, uint64_t *head, uint64_t *seen, std::vector<HeldTag> *holders) {
    std::lock_guard<std::mutex> g(q->viewLock);
    if (!RefreshView(q, lastTxnid)) return false;
    *head = q->viewHead;
    *seen = q->viewTxnid;
    *holders = q->viewHolders;
    return true;
}

// A commit writes its meta page before it lets new snapshots see it. Between the two, which
// lasts the meta page's flush for a group with a recoverable put, snapshots stay behind the
// meta page; and for ever when the committer was killed there, until the next writer takes
// over its lock and brings the readers level. Beginning a write transaction waits for the
// first and mends the second. Without it, a get would look again and again at a view that a
// commit it cannot see seems to have made stale. (No lock is held here: writers take the
// ring's lock before the writer lock.)
bool AwaitUnfinishedCommit(QueueFile *q) {
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(q->env, nullptr, 0, &txn) != 0) return false;
    mdb_txn_abort(txn);
    return true;
}

// The oldest key in the environment, and whether a holder of gets died (then the store must
// be written to give them back). Read again only when the environment changed; *seen receives
// the environment's last transaction that the look knows of.
void LookAtStore(qm_store *s, QueueFile *q, uint64_t *head, bool *deadHolder, bool *othersHold, uint64_t *seen) {
    std::vector<HeldTag> holders;
    for (;;) {
        MDB_envinfo info;
        mdb_env_info(q->env, &info);
        if (!CopyView(q, info.me_last_txnid, head, seen, &holders)) {
            *head = 0;  // cannot tell: let the writing path find out
            *seen = info.me_last_txnid;
            return;
        }
        if (*seen >= info.me_last_txnid || !AwaitUnfinishedCommit(q)) break;
    }
    for (const HeldTag &t : holders) {
        if (t.slot == s->slot && t.generation == s->generation) continue;
        *othersHold = true;
        if (!HolderAlive(s, t)) *deadHolder = true;
    }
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

// A run of this many noted keys in a row is passed by one seek rather than a step for each.
constexpr uint64_t kSeekPastRun = 4;

// The environment's oldest message that no unit holds and no get noted taken, as a read of txn
// sees it (UINT64_MAX: none). Needs the ring locked. The walk starts at the first key, since a
// message may have been committed late under a key below those taken, unless this process
// walked the same snapshot before: then it starts where that walk ended. Noted keys that follow
// one another leave no room for another key between them, so a run of them is passed at once.
// c is a cursor of txn on msgs.
uint64_t FirstUntaken(MDB_txn *txn, MDB_cursor *c, QueueFile *f, MDB_val *value) {
    const ExpressRing &ring = f->queue->ring;
    bool anyNoted = ring.TakenCount(f->notes) != 0;
    uint64_t snapshot = mdb_txn_id(txn);
    bool walked = f->walkTxnid == snapshot;
    bool anyHeld = walked ? f->walkAnyHeld : HeldNonEmpty(txn, f);
    MDB_val k;
    uint64_t seq = UINT64_MAX, past = f->walkHead;
    if (walked && anyNoted && past != UINT64_MAX) ring.SkipNoted(f->notes, past, &past);
    if (walked) k = MDB_val{sizeof past, &past};
    int first = walked ? (past != UINT64_MAX ? mdb_cursor_get(c, &k, value, MDB_SET_RANGE) : MDB_NOTFOUND)
                       : mdb_cursor_get(c, &k, value, MDB_FIRST);
    for (int rc = first; rc == 0;) {
        uint64_t key = KeyOf(k);
        if (anyNoted && ring.SkipNoted(f->notes, key, &past)) {
            if (past - key >= kSeekPastRun) {
                k = MDB_val{sizeof past, &past};
                rc = mdb_cursor_get(c, &k, value, MDB_SET_RANGE);
            } else {
                rc = mdb_cursor_get(c, &k, value, MDB_NEXT);
            }
            continue;
        }
        if (anyHeld && IsHeld(txn, f, &k)) {
            rc = mdb_cursor_get(c, &k, value, MDB_NEXT);
            continue;
        }
        seq = key;
        break;
    }
    f->walkTxnid = snapshot;
    f->walkHead = seq;
    f->walkAnyHeld = anyHeld;
    return seq;
}

// What a get read of one environment under the ring's lock: its oldest message not noted taken
// (seq UINT64_MAX: none) in the read transaction txn, kept open for the take that may follow.
struct UntakenHead {
    QueueFile *f = nullptr;
    MDB_txn *txn = nullptr;
    uint64_t seq = UINT64_MAX;
    MDB_val value{};
    UntakenHead() = default;
    UntakenHead(const UntakenHead &) = delete;
    UntakenHead &operator=(const UntakenHead &) = delete;
    ~UntakenHead() { End(); }
    /// Before the ring is unlocked: the read transaction is the environment's, for the holder
    /// of the lock.
    void End() {
        if (txn != nullptr) mdb_txn_reset(txn);
        txn = nullptr;
    }
    int Read(QueueFile *file) {
        End();
        f = file;
        MDB_txn *&kept = f->readUnderRingLock;
        MDB_cursor *&cursor = f->cursorUnderRingLock;
        int rc = kept != nullptr ? mdb_txn_renew(kept) : mdb_txn_begin(f->env, nullptr, MDB_RDONLY, &kept);
        if (rc == 0) rc = cursor != nullptr ? mdb_cursor_renew(kept, cursor) : mdb_cursor_open(kept, f->msgs, &cursor);
        if (rc != 0) {
            ForgetReadUnderRingLock(f);
            return rc;
        }
        txn = kept;
        seq = Next();
        return 0;
    }
    /// The oldest message not noted taken, again (after a note).
    uint64_t Next() { return FirstUntaken(txn, f->cursorUnderRingLock, f, &value); }
};

// Notes a message taken, noting the time of a table's first note for the age rule of the file.
bool Note(QueueFile *f, uint64_t seq) {
    ExpressRing &ring = f->queue->ring;
    return ring.MarkTaken(f->notes, seq, ring.TakenCount(f->notes) == 0 ? MonoNs() : 0);
}

// A get outside a unit from the queue's file or its overflow: the message is noted taken in the
// ring's header rather than deleted in a transaction of its own (a flushed one, in the file);
// the notes are deleted from the environment in batches (DeleteTaken). Damaged and expired
// messages met on the way are noted too, as dropped. Needs the ring locked; head holds the read
// of the environment made under this hold of the lock, if any. NOTES_FULL asks the caller to
// delete a batch first.
TakeResult TakeNoted(QueueFile *f, UntakenHead *head, qm_accept_fn accept, void *context, qm_status *err,
                     uint64_t below) {
    int rc = head->txn != nullptr ? 0 : head->Read(f);
    if (rc != 0) {
        *err = FromMdb(rc);
        return FAILED;
    }
    for (; head->seq != UINT64_MAX; head->seq = head->Next()) {
        const MDB_val &v = head->value;
        qm_message m;
        bool drop = !qmgr::RecordValid(v.mv_data, v.mv_size);
        if (!drop) {
            qmgr::ReadRecord(v.mv_data, &m);
            drop = m.expiresAtMs != 0 && m.expiresAtMs <= qm_wall_clock_ms();
        }
        if (!drop && head->seq >= below) return LATER;
        if (!drop && accept != nullptr && accept(context, &m) == 0) return KEPT;
        if (!Note(f, head->seq)) return NOTES_FULL;
        if (!drop) return TAKEN;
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

// This process's view of an environment does not know the notes of takes: past a noted
// message, its head is read again, into *read. Needs the ring locked.
void PassNotedHead(QueueFile *f, uint64_t *head, UntakenHead *read) {
    const ExpressRing &ring = f->queue->ring;
    if (*head == UINT64_MAX || ring.TakenCount(f->notes) == 0 || !ring.IsTaken(f->notes, *head)) return;
    *head = read->Read(f) == 0 ? read->seq : 0;  // 0: cannot tell, let the writing path find out
}

// The heads of the queue's two environments as this process last saw them.
struct FileHeads {
    uint64_t file = UINT64_MAX, overflow = UINT64_MAX;
    bool deadInFile = false, deadInOverflow = false;
    uint64_t fileSeen = 0, overflowSeen = 0;  // the last transactions the looks knew of
};

// Whether a transaction was committed to the environment since a look that knew of seen.
bool CommittedSince(QueueFile *f, uint64_t seen) {
    MDB_envinfo info;
    mdb_env_info(f->env, &info);
    return info.me_last_txnid != seen;
}

// Takes the queue's oldest message, from the ring, the file or the overflow, whichever has it.
// A get that finds the queue empty deletes the notes of taken messages from the file, unless
// it may wait and they are not yet due: then *notesPending bounds its sleep, so that they are
// deleted once due, also when no other message comes. The overflow's notes go once a get
// finds nothing but noted messages there: every later get would walk past them. Every wait for
// the ring's lock is the get's wait: QM_TIMEOUT in *err when it gave up.
TakeResult TryTake(qm_queue *queue, qm_unit *unit, qm_accept_fn accept, void *context, qm_status *err,
                   bool *othersHold, bool mayWait, bool *notesPending, RingLockWait wait) {
    qm_store *s = queue->store;
    QueueEnv *q = queue->q;
    for (;;) {
        FileHeads heads;
        LookAtStore(s, q, &heads.file, &heads.deadInFile, othersHold, &heads.fileSeen);
        LookAtStore(s, &q->overflow, &heads.overflow, &heads.deadInOverflow, othersHold, &heads.overflowSeen);
        qm_status st = LockRing(q, wait);
        if (st != QM_OK) {
            *err = st;
            return FAILED;
        }
        // A put into the file or the overflow that returned between the looks and the lock, or
        // a spill, may be older than the ring's head: then the looks are made again.
        if (CommittedSince(q, heads.fileSeen) || CommittedSince(&q->overflow, heads.overflowSeen)) {
            q->ring.Unlock();
            continue;
        }
        RingLook look{s};
        const qmgr::RingEntry *e = q->ring.Head(RingHolderLives, RingUnitDecided, &look, othersHold);
        uint64_t ringHead = e != nullptr ? e->seq : UINT64_MAX;
        if (look.deadHolder) {  // after the ring, which must not wait on the reader table
            q->ring.Unlock();
            ClearStaleReaders(q, MonoNs());
            continue;
        }
        UntakenHead readOfFile, readOfOverflow;
        auto endReads = [&] {  // the reads made under the lock end before it does
            readOfFile.End();
            readOfOverflow.End();
        };
        auto unlockRing = [&] {
            endReads();
            q->ring.Unlock();
        };
        PassNotedHead(q, &heads.file, &readOfFile);
        PassNotedHead(&q->overflow, &heads.overflow, &readOfOverflow);
        bool overflowDrained = heads.overflow == UINT64_MAX && q->ring.TakenCount(kOverflowNotes) != 0;
        bool deadHolder = heads.deadInFile || heads.deadInOverflow;
        if (e != nullptr && e->seq < std::min(heads.file, heads.overflow) && !deadHolder) {
            const char *record = reinterpret_cast<const char *>(e + 1);
            qm_message m;
            qmgr::ReadRecord(record, &m);
            if (m.expiresAtMs != 0 && m.expiresAtMs <= qm_wall_clock_ms()) {
                q->ring.Take(e, m.bodyLength);
                unlockRing();
                continue;
            }
            if (accept != nullptr && accept(context, &m) == 0) {
                unlockRing();
                return KEPT;
            }
            if (unit != nullptr) {
                // The get stays where it is, marked with its holder: the unit's end settles it,
                // and if the holder dies first the next get finds it back in line.
                try {
                    unit->gets.reserve(unit->gets.size() + 1);
                } catch (const std::bad_alloc &) {
                    unlockRing();
                    *err = QM_NO_MEMORY;
                    return FAILED;
                }
                uint64_t seq = e->seq;
                uint64_t position = q->ring.Hold(e, s->slot, s->generation, unit->id);
                unit->gets.push_back(TakenGet{q, seq, position});
            } else {
                q->ring.Take(e, m.bodyLength);
            }
            unlockRing();
            if (overflowDrained) DeleteTaken(&q->overflow, wait);
            return TAKEN;
        }
        if (heads.file == UINT64_MAX && heads.overflow == UINT64_MAX && !deadHolder) {
            bool notes = q->ring.TakenCount(kFileNotes) != 0, due = !mayWait || NotesDue(q);
            unlockRing();
            if (overflowDrained) DeleteTaken(&q->overflow, wait);
            if (notes && due) DeleteTaken(q, wait);
            *notesPending = notes && !due;
            return EMPTY;
        }
        bool fromOverflow = heads.deadInOverflow || (!heads.deadInFile && heads.overflow < heads.file);
        QueueFile *f = fromOverflow ? &q->overflow : static_cast<QueueFile *>(q);
        uint64_t below = std::min(ringHead, fromOverflow ? heads.file : heads.overflow);
        TakeResult r;
        bool clearReaders = false;
        if (unit == nullptr && !(fromOverflow ? heads.deadInOverflow : heads.deadInFile)) {
            r = TakeNoted(f, fromOverflow ? &readOfOverflow : &readOfFile, accept, context, err, below);
            bool due = r == TAKEN && NotesDue(f);
            unlockRing();
            if (overflowDrained) DeleteTaken(&q->overflow, wait);
            if (r == NOTES_FULL || due) DeleteTaken(f, wait);
            if (r == NOTES_FULL) continue;
        } else {
            endReads();
            r = TakeFromStore(queue, f, unit, accept, context, err, below, &clearReaders);
            q->ring.Unlock();
        }
        // On a full disk the store's reserve gives the take room for its few pages (then, in the
        // overflow, the pages that earlier takes freed).
        for (int tries = 0; r == FAILED && tries < 3 && *err == QM_IO_ERROR && OutOfRoom(s) && MakeRoomIn(s, f); ++tries) {
            if (LockRing(q, wait) != QM_OK) break;
            r = TakeFromStore(queue, f, unit, accept, context, err, below, &clearReaders);
            q->ring.Unlock();
        }
        if (clearReaders) ClearStaleReaders(f, MonoNs());
        if (r == LATER) continue;
        if (r == EMPTY && (ringHead != UINT64_MAX || heads.file != UINT64_MAX || heads.overflow != UINT64_MAX))
            continue;  // another place has the head after all
        return r;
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
        TakeResult r = TryTake(queue, unit, accept, context, &err, &othersHold, timeoutMs != 0, &notesPending, wait);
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

void CountHeld(qm_store *s, QueueFile *q, MDB_txn *txn, qm_queue_info *info, uint64_t nowMs) {
    MDB_cursor *c;
    if (mdb_cursor_open(txn, q->held, &c) != 0) return;
    DecisionCache decisions{s};
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        if (v.mv_size < sizeof(HeldTag)) continue;
        HeldTag tag;
        std::memcpy(&tag, v.mv_data, sizeof tag);
        const char *record = static_cast<const char *>(v.mv_data) + sizeof tag;
        size_t size = v.mv_size - sizeof tag;
        MDB_val inMsgs;
        if (size == 0) {  // a tag alone: the record stayed in msgs
            if (mdb_get(txn, q->msgs, &k, &inMsgs) != 0) continue;
            record = static_cast<const char *>(inMsgs.mv_data);
            size = inMsgs.mv_size;
        }
        if (HolderAlive(s, tag)) {
            if ((tag.unitId & kPendingPut) == 0) ++info->inFlight;  // a pending put is nobody's yet
            continue;
        }
        if (!BecomesMessage(tag, decisions.Committed(tag)) || !qmgr::RecordValid(record, size)) continue;
        uint64_t expires = qmgr::RecordExpiry(record);
        if (expires != 0 && expires <= nowMs) continue;
        ++info->depth;
        info->bytes += qmgr::RecordBodyLength(record);
    }
    mdb_cursor_close(c);
}

void SettleDeadRingHolders(qm_store *s, QueueEnv *q) {
    RingLook look{s};
    bool othersHold = false;
    q->ring.Head(RingHolderLives, RingUnitDecided, &look, &othersHold);
}

bool AnyDeadHolder(qm_store *s, QueueFile *f) {
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(f->env, nullptr, MDB_RDONLY, &txn) != 0) return true;  // the write will tell
    MDB_cursor *c = nullptr;
    bool dead = false;
    if (mdb_cursor_open(txn, f->held, &c) == 0) {
        MDB_val k, v;
        for (int r = mdb_cursor_get(c, &k, &v, MDB_FIRST); r == 0 && !dead; r = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
            HeldTag tag;
            if (v.mv_size < sizeof tag) continue;
            std::memcpy(&tag, v.mv_data, sizeof tag);
            dead = !HolderAlive(s, tag);
        }
        mdb_cursor_close(c);
    }
    mdb_txn_abort(txn);
    return dead;
}

int SettleDeadHoldersIn(MDB_txn *txn, qm_store *s, QueueFile *f, int *returned) {
    int settled = 0;
    return HeldNonEmpty(txn, f) ? RecoverDeadHolders(s, txn, f, returned, &settled) : 0;
}

}  // namespace qmgr

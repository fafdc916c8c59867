// Units of work: begin, commit and abort, and the one decision by which all of a unit's puts
// and gets take effect, or none of them.
#include "qmgr/unit.h"

#include "qmgr/held.h"
#include "qmgr/overflow_holds.h"
#include "qmgr/overflow_room.h"
#include "qmgr/qmgr.h"
#include "qmgr/queue_env.h"
#include "qmgr/store_layout.h"
#include "qmgr/store_parts.h"
#include "qmgr/take.h"

#include <errno.h>
#include <lmdb.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

using namespace qmgr;

// Committing a unit
// -----------------
// A unit has a part in each queue it used: in the queue's environment (its gets from there and
// its puts) and in the queue's express ring (its gets held there). A part takes effect in one
// step: one write transaction, or one pass over the ring under its lock, which a holder that
// dies in the middle leaves to the next locker to finish (ExpressRing::BeginCommit).
// - A unit of one part, the common case, commits in that step and nothing else.
// - A unit of several parts commits by its record in the unit log. First its puts are written
//   into their queues' files, each hidden by a tag in the held table marked as a pending put
//   (like a held get); a store without room for them refuses the commit here (QM_FULL), before
//   anything is decided. Then the record is written: that transaction is the decision. Then each part takes effect, and the
//   record goes.
// Whoever finds the entries of a dead holder (a get, in the ring or the environment) settles
// them by the record: with it, the held gets go and the pending puts become messages; without
// it, the gets go back in line and the puts go. A death at any step leaves the unit whole or
// absent. When a put is recoverable, the pending puts and then the record are flushed before
// the parts take effect (a machine crash keeps the decision and what it needs), and the
// queues again before the record goes. The record names the unit's queues: one that a dead
// holder left goes at a later open of the store, which settles those queues first (unit_log.cpp).

namespace {

std::atomic<uint64_t> nextUnitId{1};

// The fault point: a test sets WENDMARK_QM_FAULT=commit:N to kill the process at the Nth
// (stop:N to stop it there).
void CommitStep(qm_unit *u) {
    if (u->store->faultCommitStep != 0 && ++u->commitSteps == u->store->faultCommitStep)
        raise(u->store->faultCommitSignal);
}

HeldTag TagOf(const qm_unit *u, uint64_t mark = 0) { return HeldTag{u->store->slot, u->store->generation, u->id | mark}; }

bool SameTag(const HeldTag &a, const HeldTag &b) {
    return a.slot == b.slot && a.generation == b.generation && a.unitId == b.unitId;
}

// An LMDB return code (an errno) for a status of AppendRecord.
int StatusToRc(qm_status st) { return st == QM_NO_MEMORY ? ENOMEM : (qm_errno() != 0 ? qm_errno() : EIO); }

// A write of puts that found no room: the store is full, the commit's own status.
qm_status FullWhenOutOfRoom(qm_store *s, qm_status st) { return st == QM_IO_ERROR && OutOfRoom(s) ? QM_FULL : st; }

// Ends a unit's hold on its gets of one environment of a queue: deletes them (commit) or puts
// them back (abort).
int SettleGets(MDB_txn *txn, qm_unit *u, QueueFile *q, bool giveBack) {
    for (const TakenGet &g : u->gets) {
        if (g.file != q || g.ringPosition != kNotInRing || g.inHoldTable) continue;
        uint64_t seq = g.seq;
        MDB_val k{sizeof seq, &seq}, v;
        int rc = mdb_get(txn, q->held, &k, &v);
        if (rc == MDB_NOTFOUND) continue;  // given back already, as if our process had died
        if (rc != 0) return rc;
        HeldTag tag;
        std::memcpy(&tag, v.mv_data, sizeof tag);
        if (!SameTag(tag, TagOf(u))) continue;
        rc = giveBack ? ReturnHeld(txn, q, &k, v) : RemoveHeld(txn, q, &k, v);
        if (rc != 0) return rc;
    }
    return 0;
}

// Ends the pending puts of one queue: makes them messages under their keys (commit) or drops them.
// Their records are in msgs already (in held, after the tag, for puts written by an older
// version): ReturnHeld and RemoveHeld handle both.
int SettlePendingPuts(MDB_txn *txn, qm_unit *u, QueueEnv *q, bool drop) {
    HeldTag mine = TagOf(u, kPendingPut);
    for (PendingPut &p : u->puts) {
        if (p.q != q || p.seq == 0) continue;
        MDB_val k{sizeof p.seq, &p.seq}, v;
        int rc = mdb_get(txn, q->held, &k, &v);
        HeldTag tag{};
        if (rc == 0) std::memcpy(&tag, v.mv_data, sizeof tag);
        if (rc == MDB_NOTFOUND || (rc == 0 && !SameTag(tag, mine))) continue;  // never written, or settled
        if (rc == 0) rc = drop ? RemoveHeld(txn, q, &k, v) : ReturnHeld(txn, q, &k, v);
        if (rc != 0) return rc;
    }
    return 0;
}

// Writes the unit's puts of one queue ahead of the decision: each record into msgs under the
// key it keeps as a message, hidden by a tag in the held table marked pending, so that making
// it a message is removing a few bytes (which the store's reserve has room for on a full disk).
// Puts room is checked as for any put: a store without room refuses it here, before the decision.
int WritePendingPuts(MDB_txn *txn, qm_unit *u, QueueEnv *q) {
    HeldTag tag = TagOf(u, kPendingPut);
    for (PendingPut &p : u->puts) {
        if (p.q != q) continue;
        uint64_t seq;
        qm_status st = AppendRecord(txn, q, p.record, &seq);
        if (st != QM_OK) return StatusToRc(st);
        MDB_val k{sizeof seq, &seq}, v{sizeof tag, &tag};
        int rc = mdb_put(txn, q->held, &k, &v, 0);
        if (rc != 0) return rc;
        p.seq = seq;
    }
    return 0;
}

// Runs work(txn) in one write transaction of the queue's environment; an LMDB return code.
template <typename Work>
int InTransaction(QueueFile *q, Work work) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, 0, &txn);
    if (rc != 0) return rc;
    rc = work(txn);
    if (rc != 0) {
        mdb_txn_abort(txn);
        return rc;
    }
    return mdb_txn_commit(txn);
}

// Lets go of what the ended unit used; its vectors keep their room for a renewed unit.
void ReleaseParts(qm_unit *u) {
    qm_store *s = u->store;
    for (PendingPut &p : u->puts) ReleaseEnv(s, p.q);
    for (TakenGet &g : u->gets) ReleaseEnv(s, g.q);
    u->puts.clear();
    u->gets.clear();
    u->queues.clear();
}

void ForgetUnit(qm_unit *u) {
    {
        std::lock_guard<std::mutex> g(u->store->lock);
        u->store->units.erase(u);
    }
    ReleaseParts(u);
    delete u;
}

// The ended unit is a new one from here on: its id tags its holds, so a hold of before is
// never taken for one of the new unit's.
void Renew(qm_unit *u) {
    ReleaseParts(u);
    u->id = nextUnitId.fetch_add(1);
    u->commitSteps = 0;
}

// The queues the unit used, in u->queues (whose room a renewed unit keeps).
const std::vector<QueueEnv *> &QueuesOf(qm_unit *u) {
    std::vector<QueueEnv *> &out = u->queues;
    out.clear();
    auto add = [&out](QueueEnv *q) {
        if (std::find(out.begin(), out.end(), q) == out.end()) out.push_back(q);
    };
    for (const TakenGet &g : u->gets) add(g.q);
    for (const PendingPut &p : u->puts) add(p.q);
    return out;
}

bool HasGets(const qm_unit *u, const QueueEnv *q, bool inRing) {
    return std::any_of(u->gets.begin(), u->gets.end(), [q, inRing](const TakenGet &g) {
        return g.q == q && (g.ringPosition != kNotInRing) == inRing;
    });
}

bool HasPuts(const qm_unit *u, const QueueEnv *q, bool recoverableOnly = false) {
    return std::any_of(u->puts.begin(), u->puts.end(), [q, recoverableOnly](const PendingPut &p) {
        return (q == nullptr || p.q == q) && (!recoverableOnly || IsRecoverable(p.record));
    });
}

// Gets held in f's LMDB held table.
bool HasFileGets(const qm_unit *u, const QueueFile *f) {
    return std::any_of(u->gets.begin(), u->gets.end(), [f](const TakenGet &g) { return g.file == f && !g.inHoldTable; });
}

// Gets held in the hold table of q's overflow: a part of their own, which ends without a write.
bool HasTableGets(const qm_unit *u, const QueueEnv *q) {
    return std::any_of(u->gets.begin(), u->gets.end(), [q](const TakenGet &g) { return g.q == q && g.inHoldTable; });
}

// The part of the queue's file: its gets from there, and every put.
bool HasStorePart(const qm_unit *u, const QueueEnv *q) { return HasFileGets(u, q) || HasPuts(u, q); }

// Ends the unit's gets from the queue's overflow in one transaction: removes them (commit) or
// gives them back. A few bytes each, which the store's reserve has room for. A commit that
// drains the overflow lets it give its room back, as a drain by gets outside units does.
int SettleOverflowGets(qm_unit *u, QueueEnv *q, bool giveBack) {
    QueueFile *f = &q->overflow;
    if (!HasFileGets(u, f)) return 0;
    bool drained = false;
    int rc = WithRoomIn(f, [u, f, giveBack, &drained] {
        return InTransaction(f, [u, f, giveBack, &drained](MDB_txn *txn) {
            int r = SettleGets(txn, u, f, giveBack);
            drained = r == 0 && !giveBack && OverflowEmptyIn(txn, f);
            return r;
        });
    });
    if (rc == 0 && giveBack) WakeReaders(q);
    if (rc == 0 && drained) GiveBackDrainedOverflowRoom(f);
    return rc;
}

// Ends the unit's holds in the express ring of one queue: removes them (commit) or makes them
// messages again in their old places (giveBack). No write transaction: the ring is in memory.
qm_status SettleRingGets(qm_unit *u, QueueEnv *q, bool giveBack) {
    if (!HasGets(u, q, true)) return QM_OK;
    qm_status st = LockRing(q);
    if (st != QM_OK) return st;
    qm_store *s = u->store;
    if (!giveBack) q->ring.BeginCommit(s->slot, s->generation, u->id);
    for (const TakenGet &g : u->gets) {
        if (g.q != q || g.ringPosition == kNotInRing) continue;
        // False when the hold was undone already (as if our process had died): nothing to do.
        q->ring.Settle(g.ringPosition, g.seq, s->slot, s->generation, u->id, giveBack);
        if (!giveBack) CommitStep(u);
    }
    if (!giveBack) q->ring.EndCommit();
    q->ring.Unlock();
    if (giveBack) WakeReaders(q);
    return QM_OK;
}

qm_status GiveBackAll(qm_unit *u) {
    qm_status result = QM_OK;
    for (QueueEnv *q : QueuesOf(u)) {
        qm_status st = SettleRingGets(u, q, true);
        if (st != QM_OK && result == QM_OK) result = st;
        st = EndTableHolds(u, q, true, CommitStep);
        if (st != QM_OK && result == QM_OK) result = st;
        int rc = SettleOverflowGets(u, q, true);
        if (rc != 0 && result == QM_OK) result = FromMdb(rc);
        bool pending = std::any_of(u->puts.begin(), u->puts.end(), [q](const PendingPut &p) { return p.q == q && p.seq != 0; });
        if (!HasFileGets(u, q) && !pending) continue;
        rc = WithReserve(u->store, [u, q] {
            return InTransaction(q, [u, q](MDB_txn *txn) {
                int r = SettleGets(txn, u, q, true);
                return r != 0 ? r : SettlePendingPuts(txn, u, q, true);
            });
        });
        if (rc != 0 && result == QM_OK) result = FromMdb(rc);
        if (rc == 0) WakeReaders(q);
    }
    return result;
}

// A unit of one part: its transaction, or its pass over the ring, is the whole commit. A part with
// puts finds the store full like any put (QM_FULL, nothing done); one of gets alone may use the
// store's reserve.
qm_status CommitOnePart(qm_unit *u, QueueEnv *q) {
    if (HasTableGets(u, q)) return EndTableHolds(u, q, false, CommitStep);
    if (HasFileGets(u, &q->overflow)) {
        int rc = SettleOverflowGets(u, q, false);
        if (rc == 0) CommitStep(u);
        return FromMdb(rc);
    }
    if (!HasStorePart(u, q)) return SettleRingGets(u, q, false);
    auto part = [u, q] {
        return InTransaction(q, [u, q](MDB_txn *txn) {
            int r = SettleGets(txn, u, q, false);
            for (const PendingPut &p : u->puts) {
                if (r != 0) break;
                qm_status st = AppendRecord(txn, q, p.record);
                if (st != QM_OK) r = StatusToRc(st);
            }
            return r;
        });
    };
    bool anyPut = HasPuts(u, q);
    int rc = anyPut ? part() : WithReserve(u->store, part);
    if (rc != 0) return anyPut ? FullWhenOutOfRoom(u->store, FromMdb(rc)) : FromMdb(rc);
    CommitStep(u);
    if (anyPut) WakeReaders(q);
    return HasPuts(u, q, true) ? FlushRecoverable(q) : QM_OK;
}

// Writes the unit's record, the ids of its queues: a sweep of the records of dead holders
// (SweepUnitLog) settles those queues before it removes the record.
int PutUnitRecord(MDB_txn *txn, qm_store *s, MDB_val *key, const std::vector<QueueEnv *> &queues) {
    MDB_val v{queues.size() * sizeof(uint64_t), nullptr};
    int rc = mdb_put(txn, s->unitRecords, key, &v, MDB_RESERVE);
    if (rc != 0) return rc;
    for (size_t i = 0; i < queues.size(); ++i)
        std::memcpy(static_cast<char *>(v.mv_data) + i * sizeof(uint64_t), &queues[i]->id, sizeof(uint64_t));
    return 0;
}

// The unit's record in the unit log: written (the decision, naming the unit's queues) or
// removed; flushed when asked. The record is a few bytes: on a full disk it may use the store's
// reserve, as the end of a unit does.
qm_status UpdateUnitLog(qm_unit *u, const std::vector<QueueEnv *> &queues, bool remove, bool flush) {
    qm_store *s = u->store;
    HeldTag key = TagOf(u);
    int rc = WithReserve(s, [s, &key, &queues, remove] {
        MDB_txn *txn = nullptr;
        int r = mdb_txn_begin(s->unitLog, nullptr, 0, &txn);
        if (r != 0) return r;
        MDB_val k{sizeof key, &key};
        r = remove ? mdb_del(txn, s->unitRecords, &k, nullptr) : PutUnitRecord(txn, s, &k, queues);
        if (r != 0) {
            mdb_txn_abort(txn);
            return r;
        }
        return mdb_txn_commit(txn);
    });
    if (rc == 0 && flush) rc = mdb_env_sync(s->unitLog, 1);
    return FromMdb(rc);
}

// Before the decision: the pending puts of every queue, flushed where one is recoverable.
qm_status PrepareParts(qm_unit *u, const std::vector<QueueEnv *> &queues) {
    for (QueueEnv *q : queues) {
        if (!HasPuts(u, q)) continue;
        int rc = InTransaction(q, [u, q](MDB_txn *txn) { return WritePendingPuts(txn, u, q); });
        if (rc != 0) return FullWhenOutOfRoom(u->store, FromMdb(rc));
        CommitStep(u);
        if (HasPuts(u, q, true)) {
            qm_status st = FlushRecoverable(q);
            if (st != QM_OK) return st;
        }
    }
    return QM_OK;
}

// After the decision: each queue's part takes effect. A part that cannot be written now stays
// held under this process; the record stays too, so when the process is gone the next get there
// completes it.
bool ApplyParts(qm_unit *u, const std::vector<QueueEnv *> &queues) {
    bool whole = true;
    for (QueueEnv *q : queues) {
        if (HasStorePart(u, q)) {
            // Removing holds and pending tags: a few bytes, which the reserve has room for.
            int rc = WithReserve(u->store, [u, q] {
                return InTransaction(q, [u, q](MDB_txn *txn) {
                    int r = SettleGets(txn, u, q, false);
                    return r != 0 ? r : SettlePendingPuts(txn, u, q, false);
                });
            });
            if (rc != 0) {
                whole = false;
                continue;
            }
            CommitStep(u);
            if (HasPuts(u, q)) WakeReaders(q);
        }
        if (HasFileGets(u, &q->overflow)) {
            if (SettleOverflowGets(u, q, false) != 0) whole = false;
            CommitStep(u);
        }
        if (HasTableGets(u, q)) {
            if (EndTableHolds(u, q, false, CommitStep) != QM_OK) whole = false;
            CommitStep(u);
        }
        if (SettleRingGets(u, q, false) != QM_OK) whole = false;
        CommitStep(u);
    }
    return whole;
}

qm_status CommitByRecord(qm_unit *u, const std::vector<QueueEnv *> &queues) {
    bool recoverable = HasPuts(u, nullptr, true);
    qm_status st = PrepareParts(u, queues);
    if (st == QM_OK) {
        st = UpdateUnitLog(u, queues, false, recoverable);
        if (HasPuts(u, nullptr)) st = FullWhenOutOfRoom(u->store, st);
    }
    if (st != QM_OK) return st;  // nothing decided: the caller gives everything back
    CommitStep(u);
    if (!ApplyParts(u, queues)) return QM_OK;
    if (recoverable) {
        for (QueueEnv *q : queues)
            if (HasPuts(u, q, true)) FlushRecoverable(q);  // the parts outlive the machine before the record goes
    }
    UpdateUnitLog(u, queues, true, false);
    CommitStep(u);
    return QM_OK;
}

int PartsOf(const qm_unit *u, const std::vector<QueueEnv *> &queues) {
    int parts = 0;
    for (const QueueEnv *q : queues)
        parts += int(HasStorePart(u, q)) + int(HasFileGets(u, &q->overflow)) + int(HasTableGets(u, q)) +
                 int(HasGets(u, q, true));
    return parts;
}

}  // namespace

namespace qmgr {

bool UnitCommitted(qm_store *s, const HeldTag &tag) {
    HeldTag key{tag.slot, tag.generation, tag.unitId & ~kPendingPut};
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(s->unitLog, nullptr, MDB_RDONLY, &txn) != 0) return false;
    MDB_val k{sizeof key, &key}, v;
    bool found = mdb_get(txn, s->unitRecords, &k, &v) == 0;
    mdb_txn_abort(txn);
    return found;
}

}  // namespace qmgr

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

namespace {

// The commit of qm_unit_commit, without the unit's end.
qm_status CommitUnit(qm_unit *unit) {
    const std::vector<QueueEnv *> &queues = QueuesOf(unit);
    qm_status result = QM_OK;
    if (std::any_of(queues.begin(), queues.end(), Deleted)) {
        result = QM_DELETED;
    } else if (PartsOf(unit, queues) > 1) {
        result = CommitByRecord(unit, queues);
    } else if (!queues.empty()) {
        result = CommitOnePart(unit, queues.front());
    }
    // A unit that did not commit still holds its gets (and any pending puts): give them back.
    if (result != QM_OK) GiveBackAll(unit);
    return result;
}

// Commits or aborts the unit, then frees it or renews it.
qm_status EndUnit(qm_unit *unit, bool commit, bool renew) {
    if (unit == nullptr) return QM_INVALID;
    qm_status result = commit ? CommitUnit(unit) : GiveBackAll(unit);
    if (renew)
        Renew(unit);
    else
        ForgetUnit(unit);
    return result;
}

}  // namespace

qm_status qm_unit_commit(qm_unit *unit) { return EndUnit(unit, true, false); }

qm_status qm_unit_abort(qm_unit *unit) { return EndUnit(unit, false, false); }

qm_status qm_unit_commit_and_renew(qm_unit *unit) { return EndUnit(unit, true, true); }

qm_status qm_unit_abort_and_renew(qm_unit *unit) { return EndUnit(unit, false, true); }

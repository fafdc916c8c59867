// Units of work: a unit's gets settled or given back in the ring and in the environment, and
// begin, commit and abort.
#include "qmgr/qmgr.h"

#include "qmgr/qmgr_internal.h"

#include <errno.h>
#include <lmdb.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

using namespace qmgr;

namespace {

std::atomic<uint64_t> nextUnitId{1};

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
        rc = giveBack ? ReturnHeld(txn, q, &k, v) : RemoveHeld(txn, q, &k, v);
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

// Settles the unit's gets of one queue's environment in a transaction of their own.
int SettleInTxn(qm_unit *u, QueueEnv *q, bool giveBack) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, 0, &txn);
    if (rc == 0) rc = SettleGets(txn, u, q, giveBack);
    if (rc == 0) return mdb_txn_commit(txn);
    if (txn != nullptr) mdb_txn_abort(txn);
    return rc;
}

// One queue's part of a commit: the unit's gets there end and its puts there are appended, in
// one transaction. A part with puts finds the store full like any put; one of gets alone may
// use the reserve.
int CommitInTxn(qm_unit *u, QueueEnv *q, bool *recoverable, bool *anyPut) {
    *recoverable = *anyPut = false;
    for (const PendingPut &p : u->puts) {
        if (p.q != q) continue;
        *recoverable = *recoverable || IsRecoverable(p.record);
        *anyPut = true;
    }
    if (!*anyPut) return WithReserve(u->store, [u, q] { return SettleInTxn(u, q, false); });
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(q->env, nullptr, 0, &txn);
    if (rc == 0) rc = SettleGets(txn, u, q, false);
    for (const PendingPut &p : u->puts) {
        if (rc != 0) break;
        if (p.q != q) continue;
        qm_status st = AppendRecord(txn, q, p.record);
        if (st != QM_OK) rc = st == QM_NO_MEMORY ? ENOMEM : (qm_errno() != 0 ? qm_errno() : EIO);
    }
    if (rc == 0) return mdb_txn_commit(txn);
    if (txn != nullptr) mdb_txn_abort(txn);
    return rc;
}

qm_status GiveBackAll(qm_unit *u) {
    qm_status result = QM_OK;
    for (QueueEnv *q : QueuesOf(u)) {
        qm_status st = SettleRingGets(u, q, true);
        if (st != QM_OK && result == QM_OK) result = st;
        if (!HasGets(u, q, false)) continue;
        int rc = WithReserve(u->store, [u, q] { return SettleInTxn(u, q, true); });
        if (rc != 0 && result == QM_OK) result = FromMdb(rc);
        if (rc == 0) WakeReaders(q);
    }
    return result;
}

}  // namespace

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
        int rc = CommitInTxn(unit, q, &recoverable, &anyPut);
        if (rc != 0) {
            qm_status st = FromMdb(rc);
            if (st == QM_IO_ERROR && anyPut && OutOfRoom(unit->store)) st = QM_FULL;
            if (result == QM_OK) result = st;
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

// A get's looks at a queue's environments: the view this process keeps of each, read again only
// when the environment changed, and the walk to its oldest message that no unit holds and no get
// noted taken.
#include "qmgr/env_view.h"

#include <lmdb.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "qmgr/held.h"
#include "qmgr/overflow_holds.h"
#include "qmgr/store_layout.h"
#include "qmgr/store_parts.h"

namespace qmgr {

namespace {

// A run of this many noted keys in a row is passed by one seek rather than a step for each.
constexpr uint64_t kSeekPastRun = 4;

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

}  // namespace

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

// Whether a transaction was committed to the environment since a look that knew of seen.
bool CommittedSince(QueueFile *f, uint64_t seen) {
    MDB_envinfo info;
    mdb_env_info(f->env, &info);
    return info.me_last_txnid != seen;
}


uint64_t FirstUntaken(MDB_txn *txn, MDB_cursor *c, QueueFile *f, MDB_val *value) {
    const ExpressRing &ring = f->queue->ring;
    bool anyNoted = ring.TakenCount(f->notes) != 0;
    const HoldTable *table = f->holds != nullptr && f->holds->IsOpen() ? f->holds : nullptr;
    bool anyInTable = table != nullptr && table->Count() != 0;
    uint64_t releases = table != nullptr ? table->Releases() : 0;
    uint64_t snapshot = mdb_txn_id(txn);
    bool walked = f->walkTxnid == snapshot && f->walkReleases == releases;
    bool anyHeld = walked ? f->walkAnyHeld : HeldNonEmpty(txn, f);
    MDB_val k;
    uint64_t seq = UINT64_MAX, past = f->walkHead;
    if (walked && anyNoted && past != UINT64_MAX) ring.SkipNoted(f->notes, past, &past);
    if (walked && anyInTable && past != UINT64_MAX) table->SkipHeld(past, &past);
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
        if (anyInTable && table->SkipHeld(key, &past)) {  // a run of a unit's gets, passed alike
            k = MDB_val{sizeof past, &past};
            rc = mdb_cursor_get(c, &k, value, MDB_SET_RANGE);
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
    f->walkReleases = releases;
    return seq;
}

void PassNotedHead(QueueFile *f, uint64_t *head, UntakenHead *read) {
    const ExpressRing &ring = f->queue->ring;
    if (*head == UINT64_MAX) return;
    bool noted = ring.TakenCount(f->notes) != 0 && ring.IsTaken(f->notes, *head);
    if (!noted && !HeldInTable(f, *head)) return;
    *head = read->Read(f) == 0 ? read->seq : 0;  // 0: cannot tell, let the writing path find out
}

}  // namespace qmgr

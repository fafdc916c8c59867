// A get's looks at a queue's environments: the view this process keeps of each, read again only
// when the environment changed, and the walk to its oldest message that no unit holds and no get
// noted taken.
#include "qmgr/env_view.h"

#include <lmdb.h>

#include <algorithm>
#include <atomic>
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

}  // namespace

void PublishView(QueueFile *q) {
    uint64_t version = q->viewVersion.load(std::memory_order_relaxed);
    q->viewVersion.store(version + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    q->viewTxnidWithoutHolders.store(q->viewHolders.empty() ? q->viewTxnid : UINT64_MAX, std::memory_order_relaxed);
    q->viewHeadWithoutHolders.store(q->viewHead, std::memory_order_relaxed);
    q->viewVersion.store(version + 2, std::memory_order_release);
}

namespace {

// The view as of lastTxnid without the lock, when it has no holders of gets (the common case,
// looked at by every get); false when the lock must be taken.
bool LookWithoutLock(const QueueFile *q, uint64_t lastTxnid, uint64_t *head) {
    uint64_t version = q->viewVersion.load(std::memory_order_acquire);
    uint64_t txnid = q->viewTxnidWithoutHolders.load(std::memory_order_relaxed);
    uint64_t seen = q->viewHeadWithoutHolders.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((version & 1) != 0 || q->viewVersion.load(std::memory_order_relaxed) != version) return false;
    if (txnid != lastTxnid) return false;
    *head = seen;
    return true;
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
    PublishView(q);
    return true;
}

// The view as of lastTxnid or later, shared by the process's threads; false when the store
// could not be read.
bool CopyView(QueueFile *q, uint64_t lastTxnid, uint64_t *head, uint64_t *seen, std::vector<HeldTag> *holders) {
    if (LookWithoutLock(q, lastTxnid, head)) {
        *seen = lastTxnid;
        holders->clear();
        return true;
    }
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


namespace {

// The records of msgs from a key on, for a walk under the ring's lock: from those read ahead by
// an earlier walk of the same snapshot while they reach, else through the read's cursor.
class WalkRecords {
public:
    // ahead: the records read ahead are of txn's snapshot.
    WalkRecords(MDB_txn *txn, QueueFile *f, bool ahead) : txn_(txn), f_(f) {
        if (!ahead) f->walkAheadCount = 0, f->walkAheadEnd = false;
    }

    // The first record at or after key (0 for the first of all): 0, MDB_NOTFOUND or an LMDB code.
    int From(uint64_t key, MDB_val *k, MDB_val *value) {
        if (FromAhead(key, k, value)) return rc_;
        int rc = Cursor();
        if (rc != 0) return rc;
        if (key == 0) {
            rc = mdb_cursor_get(c_, k, value, MDB_FIRST);
        } else if (at_ != UINT64_MAX && at_ < key && key - at_ < kSeekPastRun) {  // a few steps
            do rc = mdb_cursor_get(c_, k, value, MDB_NEXT);
            while (rc == 0 && KeyOf(*k) < key);
        } else {
            key_ = key;
            *k = MDB_val{sizeof key_, &key_};
            rc = mdb_cursor_get(c_, k, value, MDB_SET_RANGE);
        }
        at_ = rc == 0 ? KeyOf(*k) : UINT64_MAX;
        return rc;
    }

    // The walk stops at head, under the cursor or among those read ahead: when under the
    // cursor, the records after it are read ahead for the next walks.
    void StopAt(uint64_t head, const MDB_val &value) {
        if (at_ != head) return;  // among those read ahead, or at the end
        f_->walkAheadKeys[0] = head;
        f_->walkAheadValues[0] = value;
        uint32_t n = 1;
        MDB_val k, v;
        int rc = 0;
        while (n < QueueFile::kWalkAhead && (rc = mdb_cursor_get(c_, &k, &v, MDB_NEXT)) == 0) {
            f_->walkAheadKeys[n] = KeyOf(k);
            f_->walkAheadValues[n++] = v;
        }
        f_->walkAheadCount = n;
        f_->walkAheadAt = 0;
        f_->walkAheadEnd = rc == MDB_NOTFOUND;
    }

private:
    // The records read ahead are every record of the snapshot from the first of them to the
    // last (and after it too, when walkAheadEnd): a key among them is theirs to answer.
    bool FromAhead(uint64_t key, MDB_val *k, MDB_val *value) {
        uint32_t n = f_->walkAheadCount;
        const uint64_t *keys = f_->walkAheadKeys;
        if (n == 0 || key == 0 || key < keys[0]) return false;
        uint32_t i = std::min(f_->walkAheadAt, n - 1);  // mostly the key after the last one asked
        if (i > 0 && keys[i - 1] >= key) i = uint32_t(std::lower_bound(keys, keys + i, key) - keys);
        while (i < n && keys[i] < key) ++i;
        f_->walkAheadAt = i;
        if (i == n) {
            if (!f_->walkAheadEnd) return false;
            rc_ = MDB_NOTFOUND;
            return true;
        }
        *k = MDB_val{sizeof keys[i], const_cast<uint64_t *>(&keys[i])};
        *value = f_->walkAheadValues[i];
        at_ = UINT64_MAX;  // the cursor is not there
        rc_ = 0;
        return true;
    }

    int Cursor() {
        if (f_->cursorRenewed) return 0;
        MDB_cursor *&c = f_->cursorUnderRingLock;
        int rc = c != nullptr ? mdb_cursor_renew(txn_, c) : mdb_cursor_open(txn_, f_->msgs, &c);
        if (rc != 0) return rc;
        f_->cursorRenewed = true;
        c_ = c;
        return 0;
    }

    MDB_txn *txn_;
    QueueFile *f_;
    MDB_cursor *c_ = nullptr;
    uint64_t at_ = UINT64_MAX;  // the key under the cursor, when the walk put it there
    uint64_t key_ = 0;
    int rc_ = 0;
};

}  // namespace

uint64_t FirstUntaken(MDB_txn *txn, QueueFile *f, MDB_val *value) {
    const ExpressRing &ring = f->queue->ring;
    bool anyNoted = ring.TakenCount(f->notes) != 0;
    const HoldTable *table = OpenHoldTable(f);
    bool anyInTable = table != nullptr && table->Count() != 0;
    uint64_t releases = table != nullptr ? table->Releases() : 0;
    uint64_t snapshot = mdb_txn_id(txn);
    bool walked = f->walkTxnid == snapshot && f->walkReleases == releases;
    bool anyHeld = walked ? f->walkAnyHeld : HeldNonEmpty(txn, f);
    WalkRecords records(txn, f, f->walkTxnid == snapshot);
    MDB_val k;
    uint64_t seq = UINT64_MAX, past = walked ? f->walkHead : 0;
    if (walked && anyNoted && past != UINT64_MAX) ring.SkipNoted(f->notes, past, &past);
    if (walked && anyInTable && past != UINT64_MAX) table->SkipHeld(past, &past);
    for (int rc = past != UINT64_MAX ? records.From(past, &k, value) : MDB_NOTFOUND; rc == 0;) {
        uint64_t key = KeyOf(k);
        if ((anyNoted && ring.SkipNoted(f->notes, key, &past)) ||
            (anyInTable && table->SkipHeld(key, &past))) {  // a run of them, passed at once
            rc = records.From(past, &k, value);
            continue;
        }
        if (anyHeld && IsHeld(txn, f, &k)) {
            rc = records.From(key + 1, &k, value);
            continue;
        }
        seq = key;
        records.StopAt(seq, *value);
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

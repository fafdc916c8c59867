// A take's walk resumed where the last one on the same state ended, and the view moved on by
// the take's own commit: a unit holding thousands of the file's messages passes them at no cost.
#include "qmgr/take_resume.h"

#include <lmdb.h>

#include <mutex>
#include <new>

#include "qmgr/env_view.h"
#include "qmgr/held.h"
#include "qmgr/overflow_holds.h"
#include "qmgr/store_parts.h"

namespace qmgr {

namespace {

uint32_t NotedNow(const QueueFile *f) { return f->queue->ring.TakenCount(f->notes); }

uint64_t ReleasesNow(const QueueFile *f) {
    const HoldTable *table = OpenHoldTable(f);
    return table != nullptr ? table->Releases() : 0;
}

}  // namespace

// A transaction of anyone (a unit's end, a put under an older key, a settled dead holder) gives
// the state another id; fewer notes than before means they were deleted or lost, and a release
// of the hold table puts messages back in line without a transaction: each sends the walk back
// to the first key.
uint64_t TakeStart(const QueueFile *f, uint64_t parent) {
    if (f->takeTxnid != parent || NotedNow(f) < f->takeNoted || ReleasesNow(f) != f->takeReleases) return 0;
    return f->takeFrom;
}

void RememberTake(QueueFile *f, uint64_t txnid, uint64_t from) {
    f->takeTxnid = txnid;
    f->takeFrom = from;
    f->takeNoted = NotedNow(f);
    f->takeReleases = ReleasesNow(f);
}

bool ViewHoldersAlive(qm_store *s, QueueFile *f, uint64_t parent) {
    std::lock_guard<std::mutex> g(f->viewLock);
    if (f->viewTxnid != parent) return false;
    for (const HeldTag &t : f->viewHolders) {
        bool own = t.slot == s->slot && t.generation == s->generation;
        if (!own && !HolderAlive(s, t)) return false;
    }
    return true;
}

// Nothing left the held table and nothing came into msgs: every key below the old head is
// still held or gone, so the new head is the first key from there that no unit holds.
bool HeadAfterTake(MDB_txn *txn, QueueFile *f, uint64_t parent, uint64_t *head) {
    uint64_t from;
    {
        std::lock_guard<std::mutex> g(f->viewLock);
        if (f->viewTxnid != parent) return false;
        from = f->viewHead;
    }
    *head = UINT64_MAX;
    if (from == UINT64_MAX) return true;
    MDB_cursor *c = nullptr;
    if (mdb_cursor_open(txn, f->msgs, &c) != 0) return false;
    MDB_val k{sizeof from, &from}, v;
    int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
    while (rc == 0 && IsHeld(txn, f, &k)) rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
    if (rc == 0) *head = KeyOf(k);
    mdb_cursor_close(c);
    return rc == 0 || rc == MDB_NOTFOUND;
}

void AdvanceView(QueueFile *f, uint64_t parent, uint64_t txnid, uint64_t head, const HeldTag *holder) {
    std::lock_guard<std::mutex> g(f->viewLock);
    if (f->viewTxnid != parent) return;  // another thread read a later state meanwhile
    f->viewHead = head;
    bool known = holder == nullptr;
    for (const HeldTag &t : f->viewHolders) known = known || (t.slot == holder->slot && t.generation == holder->generation);
    try {
        if (!known) f->viewHolders.push_back(HeldTag{holder->slot, holder->generation, 0});
    } catch (const std::bad_alloc &) {
        return;  // the view stays of parent: the next look reads it anew
    }
    f->viewTxnid = txnid;
    PublishView(f);
}

}  // namespace qmgr

// Units' gets from a queue's express overflow held in its hold table (see "Holds in the
// overflow" in docs/qmgr.md): a unit's end turns its rows into notes of taken messages, or puts
// them back in line, without a write transaction; a dead holder's rows are settled by its units'
// decisions.
#include "qmgr/overflow_holds.h"

#include <lmdb.h>

#include <algorithm>
#include <new>
#include <vector>

#include "qmgr/futex.h"
#include "qmgr/held.h"
#include "qmgr/overflow.h"
#include "qmgr/overflow_room.h"
#include "qmgr/store_parts.h"
#include "qmgr/take.h"
#include "qmgr/unit.h"

namespace qmgr {

namespace {

// Deletes the messages of these keys from the overflow in one transaction (keys already gone
// are passed by). For takes too many for the notes; the room the pages need may come from the
// store's reserve, as any take's.
int DeleteKeys(QueueFile *f, const std::vector<uint64_t> &keys) {
    return WithRoomIn(f, [f, &keys] { return DeleteEachIn(f->env, f->msgs, keys.data(), sizeof(uint64_t), keys.size()); });
}

// Whether the overflow's notes have room for n more.
bool NotesHaveRoom(const ExpressRing &ring, size_t n) {
    return ring.TakenCount(kOverflowNotes) + n <= kTakenLimit[kOverflowNotes];
}

// Notes the keys taken (those noted already stay as they are). Needs the ring locked and room.
void NoteAll(QueueEnv *q, const std::vector<uint64_t> &keys) {
    for (uint64_t seq : keys)
        if (!q->ring.IsTaken(kOverflowNotes, seq)) NoteTaken(&q->overflow, seq);
}

bool SlotAlive(void *context, uint32_t slot, uint32_t generation) {
    return HolderAlive(static_cast<qm_store *>(context), HeldTag{slot, generation, 0});
}

// Settles the rows of one dead holder: the takes of its committed units first (noted, or
// deleted in one transaction), then every row goes; a death in between leaves the rows to settle
// again, which notes nothing twice. False when the deletion could not be written (or, without
// mayWrite, needed writing): then the rows stay for a later get. *returned tells whether a
// message came back in line.
bool SettleHolder(qm_store *s, QueueEnv *q, const DeadHolder &dead, bool mayWrite, bool *returned) {
    HoldTable &table = q->holds;
    HeldTag holder{dead.slot, dead.generation, 0};
    std::vector<uint64_t> seqs, taken;
    std::vector<HeldTag> tags;
    try {
        seqs.resize(table.Count());
        tags.resize(table.Count());
        seqs.resize(table.RowsOf(holder, true, seqs.data(), tags.data(), uint32_t(seqs.size())));
        DecisionCache decisions{s};
        for (size_t i = 0; i < seqs.size(); ++i)
            if (table.WasCommitting(tags[i]) || decisions.Committed(tags[i])) taken.push_back(seqs[i]);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (NotesHaveRoom(q->ring, taken.size())) NoteAll(q, taken);
    else if (!mayWrite || DeleteKeys(&q->overflow, taken) != 0) return false;
    bool back = taken.size() < seqs.size();
    bool wasCommitting = std::any_of(tags.begin(), tags.end(), [&table](const HeldTag &t) { return table.WasCommitting(t); });
    table.Drop(holder, true, back);
    if (wasCommitting) table.EndCommit();
    *returned = *returned || back;
    return true;
}

}  // namespace

bool AnyTableHolds(const QueueEnv *q) { return q->holds.IsOpen() && q->holds.Count() != 0; }

bool HeldInTable(const QueueFile *f, uint64_t seq) {
    const HoldTable *table = OpenHoldTable(f);
    return table != nullptr && table->IsHeld(seq);
}

bool SettleDeadTableHolders(qm_store *s, QueueEnv *q, bool *othersHold, bool mayWrite, bool *deadLeft) {
    HoldTable &table = q->holds;
    bool returned = false, settled = false;
    if (deadLeft != nullptr) *deadLeft = false;
    if (!table.IsOpen()) return false;
    for (;;) {
        DeadHolder dead = table.LookAtHolders(s->slot, s->generation, SlotAlive, s, othersHold);
        if (!dead.found) break;
        if (!SettleHolder(s, q, dead, mayWrite, &returned)) {
            if (deadLeft != nullptr) *deadLeft = true;
            break;
        }
        settled = true;
    }
    return settled;
}

namespace {

bool InTable(const TakenGet &g, const QueueEnv *q) { return g.q == q && g.inHoldTable; }

// A commit whose takes fit the notes: noted in one hold of the ring's lock, bracketed so that a
// holder that dies in the middle leaves its unit committed (the next look at the holders finds
// it). Takes that do not fit are deleted from the overflow first, in one transaction, which is
// then the commit's step: a holder that dies before it leaves its rows back in line, one that
// dies after leaves rows of deleted messages.
qm_status CommitTableHolds(qm_unit *u, QueueEnv *q, size_t count, void (*step)(qm_unit *)) {
    HeldTag tag{u->store->slot, u->store->generation, u->id};
    qm_status st = LockRing(q);
    if (st != QM_OK) return st;
    if (NotesHaveRoom(q->ring, count)) {
        q->holds.BeginCommit(tag);
        for (const TakenGet &g : u->gets) {
            if (!InTable(g, q)) continue;
            NoteTaken(&q->overflow, g.seq);
            step(u);
        }
        q->holds.Drop(tag, false, false);
        q->holds.EndCommit();
        bool due = q->ring.TakenCount(kOverflowNotes) >= kTakenLimit[kOverflowNotes];
        q->ring.Unlock();
        if (due) DeleteTaken(&q->overflow);
        return QM_OK;
    }
    q->ring.Unlock();
    std::vector<uint64_t> keys;
    try {
        keys.reserve(count);
        for (const TakenGet &g : u->gets)
            if (InTable(g, q)) keys.push_back(g.seq);
    } catch (const std::bad_alloc &) {
        return QM_NO_MEMORY;
    }
    int rc = DeleteKeys(&q->overflow, keys);
    if (rc != 0) return FromMdb(rc);
    step(u);
    if (LockRing(q) != QM_OK) return QM_OK;  // committed: a later look at the holders drops the rows
    q->holds.Drop(tag, false, false);
    q->ring.Unlock();
    return QM_OK;
}

}  // namespace

qm_status EndTableHolds(qm_unit *u, QueueEnv *q, bool giveBack, void (*step)(qm_unit *)) {
    size_t count = std::count_if(u->gets.begin(), u->gets.end(), [q](const TakenGet &g) { return InTable(g, q); });
    if (count == 0) return QM_OK;
    if (!giveBack) return CommitTableHolds(u, q, count, step);
    qm_status st = LockRing(q);
    if (st != QM_OK) return st;
    q->holds.Drop(HeldTag{u->store->slot, u->store->generation, u->id}, false, true);
    q->ring.Unlock();
    WakeReaders(q);
    return QM_OK;
}

}  // namespace qmgr

// Units' gets from a queue's express overflow held in its hold table: the end of a unit's holds
// there, and the holds of dead holders settled by their units' decisions (overflow_holds.cpp).
// Internal to qmgr.
#pragma once

#include <cstdint>

#include "qmgr/qmgr.h"
#include "qmgr/queue_env.h"

namespace qmgr {

/// Whether the queue's overflow has a hold table that holds rows now. Needs the ring locked.
bool AnyTableHolds(const QueueEnv *q);
/// The environment's hold table when it has one that is open (only the overflow's can), else null.
inline const HoldTable *OpenHoldTable(const QueueFile *f) {
    return f->holds != nullptr && f->holds->IsOpen() ? f->holds : nullptr;
}
/// Whether the overflow's hold table has a row for seq. Needs the ring locked.
bool HeldInTable(const QueueFile *f, uint64_t seq);
/// Settles the rows of every dead holder of the queue's hold table as the next get would: the
/// gets of units that committed are noted taken (or deleted, when the notes have no room), the
/// others are back in line. *othersHold tells whether another process holds rows; the return
/// whether a dead holder's rows were settled. Without mayWrite a holder whose takes need a write
/// (more than the notes have room for) is left as it is: *deadLeft (may be null) then tells that
/// a dead holder's rows stay. Needs the ring locked.
bool SettleDeadTableHolders(qm_store *s, QueueEnv *q, bool *othersHold, bool mayWrite = true, bool *deadLeft = nullptr);
/// Ends the unit's holds in the queue's hold table: makes them taken (commit) or puts them back
/// in line. step is called at each step of a commit (for the store's fault point). Takes the
/// ring's lock itself.
qm_status EndTableHolds(qm_unit *u, QueueEnv *q, bool giveBack, void (*step)(qm_unit *));

}  // namespace qmgr

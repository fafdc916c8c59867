// The held table of a queue's environment: the gets that units hold and the puts they wrote
// ahead of their decision, counted, settled or given back when their holders died (held.cpp).
// Internal to qmgr.
#pragma once

#include <lmdb.h>

#include <cstdint>

#include "qmgr/qmgr.h"
#include "qmgr/queue_env.h"
#include "qmgr/store_layout.h"

namespace qmgr {

/// Puts a held get back into the queue under its old key, inside txn; an LMDB return code.
int ReturnHeld(MDB_txn *txn, QueueFile *f, MDB_val *key, const MDB_val &heldValue);
/// Removes a held get for good (its unit committed), inside txn; an LMDB return code.
int RemoveHeld(MDB_txn *txn, QueueFile *f, MDB_val *key, const MDB_val &heldValue);
/// Whether a unit holds the message of this key.
bool IsHeld(MDB_txn *txn, QueueFile *f, MDB_val *key);
/// Adds the held table's entries to info, as the queue stands for the living: the gets of live
/// holders are in flight; those of dead holders that would become messages again count in depth
/// and bytes (unless expired), the rest not at all. Inside a read transaction of the queue.
void CountHeld(qm_store *s, QueueFile *f, MDB_txn *txn, qm_queue_info *info, uint64_t nowMs);
/// Whether the held table of one of the queue's environments has an entry of a dead holder, by a
/// read: one that finds none needs no write transaction, and so never waits for the
/// environment's writer (which a process stopped inside its write holds while it stays stopped).
bool AnyDeadHolder(qm_store *s, QueueFile *f);
/// Settles the held table's entries of dead holders in one of the queue's environments (its file
/// or its overflow) as the next get there would, inside txn: those that become messages again
/// are back in line under their old keys (counted into *returned), the rest go. Needs the ring
/// locked. 0 or an LMDB return code.
int SettleDeadHoldersIn(MDB_txn *txn, qm_store *s, QueueFile *f, int *returned);
/// Whether the held table of f has any entry, as txn sees it.
bool HeldNonEmpty(MDB_txn *txn, QueueFile *f);
/// Settles the entries of dead holders by their units' decisions, inside txn: gets of units that
/// did not commit and puts of units that did become messages (counted into *returned), the rest
/// go; *settled counts them all. 0 or an LMDB return code.
int RecoverDeadHolders(qm_store *s, MDB_txn *txn, QueueFile *f, int *returned, int *settled);

/// Whether the unit of a dead holder committed, asking the unit log once per unit in a row.
struct DecisionCache {
    qm_store *s;
    HeldTag last{UINT32_MAX, 0, 0};
    bool committed = false;

    bool Committed(HeldTag tag);
};

}  // namespace qmgr

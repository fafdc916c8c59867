// Taking from a queue, and the held gets and sleeping gets that go with it (take.cpp).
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
/// The gets that sleep on the queue now, in the living processes of the store.
uint32_t SleepingGets(qm_store *s, QueueEnv *q);
/// Adds the held table's entries to info, as the queue stands for the living: the gets of live
/// holders are in flight; those of dead holders that would become messages again count in depth
/// and bytes (unless expired), the rest not at all. Inside a read transaction of the queue.
void CountHeld(qm_store *s, QueueFile *f, MDB_txn *txn, qm_queue_info *info, uint64_t nowMs);
/// Settles the express ring's entries of dead holders as the next get would. Needs the ring locked.
void SettleDeadRingHolders(qm_store *s, QueueEnv *q);
/// Whether the held table of one of the queue's environments has an entry of a dead holder, by a
/// read: one that finds none needs no write transaction, and so never waits for the
/// environment's writer (which a process stopped inside its write holds while it stays stopped).
bool AnyDeadHolder(qm_store *s, QueueFile *f);
/// Settles the held table's entries of dead holders in one of the queue's environments (its file
/// or its overflow) as the next get there would, inside txn: those that become messages again
/// are back in line under their old keys (counted into *returned), the rest go. Needs the ring
/// locked. 0 or an LMDB return code.
int SettleDeadHoldersIn(MDB_txn *txn, qm_store *s, QueueFile *f, int *returned);
/// Marks the queue of this id deleted for the handles every process holds on it, and wakes
/// the gets that sleep on it; before its files go.
void MarkDeleted(qm_store *s, uint64_t id);
/// Whether the queue was deleted since the handle's environment was opened.
inline bool Deleted(const QueueEnv *q) { return q->signal->deleted.load(std::memory_order_relaxed) != 0; }

}  // namespace qmgr

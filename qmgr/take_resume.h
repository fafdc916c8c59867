// What a take in a write transaction keeps from one to the next on the same state of an
// environment: where its walk may start, and the view moved on by its own commit, so that a
// unit's gets from the file cost no walk past the holds it already has (take_resume.cpp).
// Internal to qmgr.
#pragma once

#include <lmdb.h>

#include <cstdint>

#include "qmgr/qmgr.h"
#include "qmgr/queue_env.h"
#include "qmgr/store_layout.h"

namespace qmgr {

/// Where a take in a write transaction on the state parent starts its walk: past the messages
/// the last take of this process passed, when nothing could have put one back below them
/// since; else 0, the first. Needs the ring locked.
uint64_t TakeStart(const QueueFile *f, uint64_t parent);
/// Remembers that in the state txnid every key below from is held, noted or gone. Needs the
/// ring locked.
void RememberTake(QueueFile *f, uint64_t txnid, uint64_t from);
inline void ForgetTake(QueueFile *f) { f->takeTxnid = UINT64_MAX; }
/// Whether the process's view of f is of the state parent and every holder of gets in it
/// lives: then the held table has no entry of a dead holder to settle.
bool ViewHoldersAlive(qm_store *s, QueueFile *f, uint64_t parent);
/// For a take inside txn (a write on the state parent) that only added holds and deleted
/// records: the head the view will have once txn commits, into *head. False when the view is
/// not of parent (then the next look reads it anew).
bool HeadAfterTake(MDB_txn *txn, QueueFile *f, uint64_t parent, uint64_t *head);
/// After that take committed as txnid: the view of parent becomes the view of txnid, with head
/// and, when holder is not null, the holder of the get it took.
void AdvanceView(QueueFile *f, uint64_t parent, uint64_t txnid, uint64_t head, const HeldTag *holder);

}  // namespace qmgr

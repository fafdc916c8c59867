// Taking from a queue: the get across the ring and the environments, the gets that sleep, and
// the mark of a deleted queue (take.cpp). Internal to qmgr.
#pragma once

#include <cstdint>

#include "qmgr/qmgr.h"
#include "qmgr/queue_env.h"
#include "qmgr/store_layout.h"

namespace qmgr {

/// The gets that sleep on the queue now, in the living processes of the store.
uint32_t SleepingGets(qm_store *s, QueueEnv *q);
/// Notes a message of f taken, with the time of its table's first note for the file's age rule;
/// false when the table is full. Needs the ring locked.
bool NoteTaken(QueueFile *f, uint64_t seq);
/// Settles the express ring's entries of dead holders as the next get would. Needs the ring locked.
void SettleDeadRingHolders(qm_store *s, QueueEnv *q);
/// Marks the queue of this id deleted for the handles every process holds on it, and wakes
/// the gets that sleep on it; before its files go.
void MarkDeleted(qm_store *s, uint64_t id);

}  // namespace qmgr

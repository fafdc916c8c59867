// The express overflow of a queue and the batches of taken messages (overflow.cpp); why they
// work as they do is docs/qmgr.md, "The overflow and batches". Internal to qmgr.
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "qmgr/express_ring.h"
#include "qmgr/qmgr.h"

namespace qmgr {

struct QueueEnv;
struct QueueFile;

/// What one spill moves out of a ring at its limit, at most: a few thousand small messages.
constexpr uint64_t kSpillBytes = uint64_t(2) << 20;
/// A record at least this large that finds the ring full at its limit goes into the overflow
/// by itself rather than through a spill: a spill would carry few of them.
constexpr size_t kStraightToOverflow = size_t(kSpillBytes / 8);
/// A batch of notes of taken messages is deleted from the file once it is this old, or full.
constexpr uint64_t kTakenBatchNs = 10ull * 1000 * 1000;
/// A flushed put group of the file deletes the noted messages when there are this many: each
/// deletion dirties pages at the head of the file, which the group's flush must write too.
constexpr uint32_t kTakenRide = 16;
/// Opens the queue's express overflow, emptied first when it was written in an earlier boot.
qm_status OpenOverflow(QueueEnv *q);
/// For a compact, while no process has the queue open: removes an overflow written in an
/// earlier boot, as the next open would. Returns 0 or an errno.
int ForgetOverflowOfEarlierBoot(const std::string &queueDir);
/// The last sequence number that spills committed into the overflow of the queue (context).
uint64_t OverflowSpilledUpTo(void *context);
/// Moves the ring's oldest messages into the overflow, in one transaction. Needs the ring
/// locked. QM_OK also when nothing could move (every entry held); else the overflow's failure
/// (QM_IO_ERROR, ENOSPC when it has no room).
qm_status SpillRing(QueueEnv *q);
/// Deletes from the environment (the file or the overflow) the messages the ring notes as taken
/// there, in one transaction, and drops their notes. Takes the ring's lock itself, waiting as
/// wait says: one that gave up leaves the notes, or the notes of deleted messages, for a later
/// batch (which finds those gone: keys are never reused).
qm_status DeleteTaken(QueueFile *f, RingLockWait wait = RingLockWait{});
/// The same in steps, for a writer of the environment that deletes them in a transaction of its
/// own: copies the notes (up to kTakenMax, under the ring's lock, before the transaction begins:
/// a write transaction must not wait for the ring), deletes their messages inside txn, and once
/// the transaction is committed drops the notes. TakenUnlocked copies them for a caller that
/// holds the ring's lock.
uint32_t CopyTaken(QueueFile *f, uint64_t *seqs, RingLockWait wait = RingLockWait{});
uint32_t TakenUnlocked(QueueFile *f, uint64_t *seqs);
int DeleteTakenIn(MDB_txn *txn, QueueFile *f, const uint64_t *seqs, uint32_t count);
void ForgetTaken(QueueFile *f, const uint64_t *seqs, uint32_t count, RingLockWait wait = RingLockWait{});

}  // namespace qmgr

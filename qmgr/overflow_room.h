// The room of a queue's express overflow on disk: giving its free pages' blocks back, and
// making room for a write that found none (overflow_room.cpp). Internal to qmgr.
#pragma once

#include <lmdb.h>

#include "qmgr/qmgr.h"
#include "qmgr/queue_env.h"
#include "qmgr/store_parts.h"

namespace qmgr {

/// Whether f is the overflow and, as txn sees it, holds no message (nor a unit's get).
bool OverflowEmptyIn(MDB_txn *txn, QueueFile *f);
/// Gives the disk blocks of the overflow's free pages that no reader can still see back to the
/// file system (the file keeps its size), after one small commit that makes the pages the last
/// transaction freed old enough. For a purge and a drain, not per message: it costs two write
/// transactions. Best effort: what it cannot give back stays the overflow's, as before.
void GiveBackOverflowRoom(QueueFile *f);
/// The same for an overflow that gets drained, when the file system is short of room: else the
/// blocks are kept for the next spill, which would allocate them again and whose gets would
/// fault its pages in anew (that cost small messages that go through the overflow and back
/// every few megabytes a quarter of their rate).
void GiveBackDrainedOverflowRoom(QueueFile *f);
/// Inside a write transaction of f that writes up to `bytes` of new pages, when f is the
/// overflow: allocates the file's blocks that LMDB's next pages will take, a step ahead, when
/// the file system has room to spare. A write into allocated blocks costs the file system no
/// allocation of its own. Best effort: without room nothing is allocated.
void AllocateOverflowAhead(MDB_txn *txn, QueueFile *f, size_t bytes);
/// For a take, a unit's end or a deletion in f that found no room: UseReserve, and once the
/// reserve is given back, when f is the overflow, the blocks of its free pages that nobody sees
/// any more (after a give-back, the pages LMDB hands out first are holes, and those that takes
/// free wait behind them). False when neither made room.
bool MakeRoomIn(qm_store *s, QueueFile *f);
/// WithReserve for a write of f, making room with MakeRoomIn.
template <typename Body>
int WithRoomIn(QueueFile *f, Body body) {
    qm_store *s = f->queue->store;
    int rc = body();
    for (int tries = 0; rc != 0 && tries < 3 && NoRoom(s, rc) && MakeRoomIn(s, f); ++tries) rc = body();
    return rc;
}

}  // namespace qmgr

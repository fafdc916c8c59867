// A get's looks at a queue's environments: the view this process keeps of each (its head and
// its holders of gets, read again only when the environment changed), and the read under the
// ring's lock of its oldest message that no unit holds and no get noted taken (env_view.cpp).
// Internal to qmgr.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <cstring>

#include "qmgr/qmgr.h"
#include "qmgr/queue_env.h"

namespace qmgr {

/// The key of a record of msgs or held.
inline uint64_t KeyOf(const MDB_val &k) {
    uint64_t seq;
    std::memcpy(&seq, k.mv_data, sizeof seq);
    return seq;
}

/// The oldest key in the environment, and whether a holder of gets died (then the store must
/// be written to give them back). Read again only when the environment changed; *seen receives
/// the environment's last transaction that the look knows of.
void LookAtStore(qm_store *s, QueueFile *q, uint64_t *head, bool *deadHolder, bool *othersHold, uint64_t *seen);
/// Publishes the view for the looks that read a view without holders without its lock. Needs
/// viewLock.
void PublishView(QueueFile *f);
/// Whether a transaction was committed to the environment since a look that knew of seen.
bool CommittedSince(QueueFile *f, uint64_t seen);
/// The environment's oldest message that no unit holds and no get noted taken, as a read of txn
/// sees it (UINT64_MAX: none). Needs the ring locked. The walk starts at the first key, since a
/// message may have been committed late under a key below those taken, unless this process
/// walked the same snapshot before and no hold of the overflow's hold table went back in line
/// since: then it starts where that walk ended. Noted keys, and keys held in the hold table, that
/// follow one another leave no room for another key between them, so a run of them is passed at
/// once. The records that followed the head in that snapshot were read ahead with it: a walk
/// that starts among them takes them from there, without a seek. txn is f's read under the
/// ring's lock; its cursor is renewed when the walk needs it.
uint64_t FirstUntaken(MDB_txn *txn, QueueFile *f, MDB_val *value);

// What a get read of one environment under the ring's lock: its oldest message not noted taken
// (seq UINT64_MAX: none) in the read transaction txn, kept open for the take that may follow.
struct UntakenHead {
    QueueFile *f = nullptr;
    MDB_txn *txn = nullptr;
    uint64_t seq = UINT64_MAX;
    MDB_val value{};
    UntakenHead() = default;
    UntakenHead(const UntakenHead &) = delete;
    UntakenHead &operator=(const UntakenHead &) = delete;
    ~UntakenHead() { End(); }
    /// Before the ring is unlocked: the read transaction is the environment's, for the holder
    /// of the lock.
    void End() {
        if (txn != nullptr) mdb_txn_reset(txn);
        txn = nullptr;
    }
    int Read(QueueFile *file) {
        End();
        f = file;
        MDB_txn *&kept = f->readUnderRingLock;
        int rc = kept != nullptr ? mdb_txn_renew(kept) : mdb_txn_begin(f->env, nullptr, MDB_RDONLY, &kept);
        if (rc != 0) {
            ForgetReadUnderRingLock(f);
            return rc;
        }
        f->cursorRenewed = false;  // renewed when the walk needs it: most gets find their head read ahead
        txn = kept;
        seq = Next();
        return 0;
    }
    /// The oldest message not noted taken, again (after a note).
    uint64_t Next() { return FirstUntaken(txn, f, &value); }
};

/// This process's view of an environment does not know the notes of takes nor the hold table:
/// past a noted or held message, its head is read again, into *read. Needs the ring locked.
void PassNotedHead(QueueFile *f, uint64_t *head, UntakenHead *read);

}  // namespace qmgr

// A queue's environments as one process holds them (its file and its express overflow, its
// ring and its signal file, behind a qm_queue handle), and the calls that open, flush and
// append to them (queue_env.cpp). Internal to qmgr.
#pragma once

#include <lmdb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qmgr/express_ring.h"
#include "qmgr/hold_table.h"
#include "qmgr/qmgr.h"
#include "qmgr/store_layout.h"

namespace qmgr {

struct GroupPut;
struct QueueEnv;

// One LMDB environment of a queue: its file (recoverable messages and the puts of units), or
// its express overflow (the express messages that did not fit the ring). A QueueEnv is its
// file; its overflow is a member.
struct QueueFile {
    QueueEnv *queue = nullptr;
    MDB_env *env = nullptr;
    MDB_dbi msgs = 0, held = 0, meta = 0;
    NoteTable notes = kFileNotes;  // the ring's table of the messages gets took from it
    HoldTable *holds = nullptr;    // the overflow's: where units hold its messages without a write
    // $WENDMARK_QM_MAP_BYTES: the pages puts may fill, 0 for no limit but the disk's. The map
    // is larger by the reserve, which only takes, units' ends and purges may use.
    uint64_t putPageLimit = 0;
    // Shared flush: a committer of a recoverable transaction needs a flush that began after its
    // commit; one flush serves every commit that came before it.
    std::atomic<uint64_t> commitTicket{0};
    uint64_t syncedTicket = 0;
    std::mutex syncLock;
    // Puts of this process's threads into the environment wait here; one of them writes all
    // that wait in one transaction (LMDB has one writer at a time), flushed once when one of
    // them is recoverable (a flush makes other writers of the file wait).
    std::mutex groupLock;
    std::condition_variable groupDone;
    std::condition_variable groupArrived;  // a put joined while a group is being written
    size_t groupPeak = 1;                  // the largest recent group
    unsigned groupsSincePeak = 0;
    uint64_t lastFlushNs = 0;
    std::vector<GroupPut *> groupWaiting;
    bool groupWriting = false;
    // What this process last saw of the environment, valid while its last transaction id is
    // unchanged: the oldest message's key and the holders of gets.
    std::mutex viewLock;
    uint64_t viewTxnid = UINT64_MAX;
    uint64_t viewHead = UINT64_MAX;
    std::vector<HeldTag> viewHolders;
    // The same view, published for the looks of a view without holders to read without the
    // lock: a version, odd while viewLock's holder writes it, and its transaction and head.
    std::atomic<uint64_t> viewVersion{0};
    std::atomic<uint64_t> viewTxnidWithoutHolders{UINT64_MAX};  // UINT64_MAX: the view has holders
    std::atomic<uint64_t> viewHeadWithoutHolders{UINT64_MAX};
    // The read transaction of a get that holds the ring's lock (which one thread of the
    // process at a time can hold), reset between uses: renewing it costs no allocation and
    // no look for a free reader slot.
    MDB_txn *readUnderRingLock = nullptr;
    MDB_cursor *cursorUnderRingLock = nullptr;  // of that transaction, on msgs
    bool cursorRenewed = false;                 // on the transaction's present snapshot
    // What the last such get found (FirstUntaken), valid while the environment's last
    // transaction is walkTxnid: its oldest message no unit holds and no get noted taken
    // (every key below is held or noted, and notes are only added until a commit deletes
    // some, holds in the hold table only until a release or a commit's notes replace them),
    // and whether units hold any.
    uint64_t walkTxnid = UINT64_MAX;
    uint64_t walkHead = 0;
    bool walkAnyHeld = false;
    uint64_t walkReleases = 0;  // the hold table's releases then: one since may free a key below
    // Where the last take of this process in a write transaction left its walk: in the state
    // takeTxnid every key of msgs below takeFrom was held, noted or gone, so the next take on
    // that same state starts there. Notes are only added, and holds of the hold table only
    // released, without a transaction: takeNoted and takeReleases tell of those. Written under
    // the ring's lock, with the environment's writer.
    uint64_t takeTxnid = UINT64_MAX;
    uint64_t takeFrom = 0;
    uint32_t takeNoted = 0;
    uint64_t takeReleases = 0;
    // The records of that snapshot from walkHead on, one after another in msgs (and none after
    // them when walkAheadEnd), read with it so that the next gets find their heads without a
    // seek. The values point into the map: valid while the snapshot is the last one, which no
    // writer frees. Read under the ring's lock, like the walk.
    static constexpr uint32_t kWalkAhead = 32;
    uint32_t walkAheadCount = 0;
    uint32_t walkAheadAt = 0;  // where the last look among them ended
    bool walkAheadEnd = false;
    uint64_t walkAheadKeys[kWalkAhead];
    MDB_val walkAheadValues[kWalkAhead];
    // When this process last freed the environment's reader slots of dead processes (their
    // stale snapshots keep LMDB from reusing pages, and the table has a limit).
    std::atomic<uint64_t> readersCheckedNs{0};
    // The overflow's free pages that transactions below this id freed were punched out by this
    // process already (see overflow_room.cpp); read and written under the writer's lock.
    uint64_t punchedBelow = 0;
    // The overflow's file has its blocks allocated below this offset, as far as this process
    // knows, and room for aheadLeft more bytes of writes (see AllocateOverflowAhead); read and
    // written under the writer's lock.
    uint64_t allocatedUpTo = 0;
    uint64_t aheadLeft = 0;
};

struct QueueEnv : QueueFile {
    qm_store *store = nullptr;
    uint64_t id = 0;
    std::string dir;
    SignalPage *signal = nullptr;
    WaiterRow *ownWaiters = nullptr;  // this process's row in signal
    int openLock = -1;                // holds the read lock that says this process has it open
    // Handles and units that use the environment. Changed under the store's lock where it may
    // come from or go to 0 (an open, the last release); a holder of a reference adds or drops
    // another without it, so a get or put in a unit takes no store-wide lock.
    std::atomic<int> refs{0};
    qmgr::ExpressRing ring;
    QueueFile overflow;
    HoldTable holds;  // of the overflow; not open when its file could not be had
};

}  // namespace qmgr

struct qm_queue {
    qm_store *store;
    qmgr::QueueEnv *q;
    std::atomic<bool> cancel{false};
};

namespace qmgr {

void CloseEnv(QueueEnv *q);
/// Drops one reference; the last closes the environment.
void ReleaseEnv(qm_store *s, QueueEnv *q);
/// One more reference, for a caller that holds one already (a handle of the queue).
inline void AddEnvRef(QueueEnv *q) { q->refs.fetch_add(1, std::memory_order_relaxed); }
/// Whether the queue was deleted since the handle's environment was opened.
inline bool Deleted(const QueueEnv *q) { return q->signal->deleted.load(std::memory_order_relaxed) != 0; }
/// The environment of a queue named by the caller, shared by the process's handles.
qm_status AcquireNamedEnv(qm_store *s, const char *name, CatalogEntry *entry, QueueEnv **out);
/// Tells the gets that wait on the queue, in every process, to look again.
void WakeReaders(QueueEnv *q);
/// Returns once a flush that began after the caller's commit is done.
qm_status FlushRecoverable(QueueFile *f);
/// Appends a record under the queue's next key, inside txn of f; *seq (may be null) receives the key.
qm_status AppendRecord(MDB_txn *txn, QueueFile *f, const std::string &record, uint64_t *seq = nullptr);
/// Draws the queue's next key, inside txn.
qm_status NextSeq(MDB_txn *txn, QueueFile *f, uint64_t *seq);
/// Whether the record's message is recoverable.
bool IsRecoverable(const std::string &record);
/// Locks the queue's express ring, repairing it when its last holder died with the lock.
/// QM_TIMEOUT when wait gave up (see RingLockWait; the default waits without limit).
qm_status LockRing(QueueEnv *q, RingLockWait wait = RingLockWait{});
/// The waits for a ring's lock: a put's, its bound whatever the holder does; one for work that
/// may be left for later (deleting noted takes, by a put or a close), which gives up at once on a
/// stopped holder; a get's, until its deadline (MonoNs; UINT64_MAX: none) on a stopped holder,
/// and up to the bound past it while the holder runs.
RingLockWait PutLockWait(const qm_store *s);
RingLockWait LaterLockWait(const qm_store *s);
RingLockWait GetLockWait(const qm_store *s, uint64_t deadlineNs, uint32_t timeoutMs);
/// Ends the read transaction (and its cursor) that gets under the ring's lock keep.
void ForgetReadUnderRingLock(QueueFile *f);
/// Opens (creating) one environment of the queue in dir, with its databases and put limit.
qm_status OpenQueueFile(QueueEnv *q, QueueFile *f, const std::string &dir, unsigned flags);
/// Under a map limit: whether the file has room for a record of recordSize bytes, inside txn.
qm_status CheckPutRoom(MDB_txn *txn, QueueFile *f, size_t recordSize);
/// Appends a record of size bytes under the queue's next key, inside txn of f: *room receives
/// where LMDB keeps it for the transaction, for the caller to write.
qm_status AppendRoom(MDB_txn *txn, QueueFile *f, size_t size, char **room, uint64_t *seq);
/// Appends the record of m, written straight into the room LMDB gives it.
qm_status AppendMessage(MDB_txn *txn, QueueFile *f, const qm_message &m);
/// A put into the environment outside a unit, grouped with those of the process's other threads;
/// m stays the caller's until the put returns.
qm_status PutGrouped(QueueFile *f, const qm_message &m, bool recoverable);

}  // namespace qmgr

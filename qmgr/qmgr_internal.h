// What the files of the local queue manager share: the layout of the store directory, the
// structures behind the public handles, and the calls one part of qmgr makes into another.
// Internal to qmgr.
#pragma once

#include <lmdb.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qmgr/express_ring.h"
#include "qmgr/futex.h"
#include "qmgr/qmgr.h"

// Layout of the store directory
// -----------------------------
// The store directory holds a catalog of queue names (catalog/), a table of owner slots
// (owners: one per process that has the store open, each held by a byte-range lock) and per
// queue a directory q<id>/ with
// - an LMDB environment, the queue's file: recoverable messages and the puts of committed
//   units (msgs), and which of them open units took (held: the key and
//   the holder's tag; the record stays in msgs, so that a get of a unit writes a few bytes
//   whatever the size of its message, and fits in the store's reserve when the disk is full);
//   held also hides the puts that units committing in several steps wrote into msgs ahead of
//   their decision (a tag marked kPendingPut; older stores kept the record after the tag);
// - express: a ring of express messages in a shared mapping under a lock shared by every
//   process, which a taker takes over from a holder that died (held briefly; a taker that
//   finds it held watches it a moment before it sleeps), so
//   that an express put or get costs no write transaction. A unit's get of an express
//   message stays in its place in the ring, marked with its holder (owner slot, generation,
//   unit); the unit's end removes it or unmarks it, and a get that finds the holder dead
//   unmarks it, so that it is back in line where it was (or removes it, when the unit log
//   says that the unit committed);
// - overflow/: the express overflow, an LMDB environment of the same databases for the express
//   messages that the ring has no room for, opened with MDB_NOSYNC | MDB_NOMETASYNC (its
//   messages need not outlive the machine, so its commits cost no flush), and boot, the boot id
//   it was written in: the first process of a new boot to open the queue removes the
//   environment (after a crash an unflushed one may not even be whole) under boot's lock. A
//   purge, and a drain on a disk short of room, give the blocks of its free pages back to the
//   file system (see overflow_room.cpp);
// - signal: the shared word that waiting gets sleep on (a futex) and every put bumps, and
//   per owner slot the number of that process's gets that sleep on it (see SignalPage). Every
//   process that has the queue open holds a read lock on its first byte; compacting the queue
//   takes the write lock.
// - reserve (one per store): blocks kept for taking, purging and deleting on a full disk. A
//   take, purge or delete that finds no room gives them back to the file system and tries
//   again; a put that finds them given back first takes back what the disk has free, so free
//   room goes to the reserve before it goes to messages (see UseReserve).
// Ring, file and overflow draw the keys of their messages from one sequence; a get takes the
// oldest of their three heads, so the queue stays in FIFO order across them. Because every
// queue has its own environments, the writers of one queue never wait for those of another.
//
// Overflow and batches
// --------------------
// A sender that outruns its receivers fills the ring up to its limit. Writing each later put
// into the overflow in a transaction of its own would cost the overflow's writer lock and a
// commit per message; holding a transaction open across puts to batch them would hide a put
// that returned from the gets. Instead the ring spills: a put that finds the ring full at its
// limit moves the ring's oldest messages (about 2 MiB of them, or an eighth of a small ring)
// into the overflow in one transaction, under the ring's lock, and then takes its own place in
// the ring. Every put is visible when it returns (in the ring, or in the overflow once moved),
// the writer lock is taken once per spill, and a message is copied twice (into the ring, then
// into the overflow) in place of a transaction of its own. Moved messages keep their keys, so
// the order holds. While a spill runs no get can take from the ring, so a message is never in
// both places for a get; a get looks at the heads of the file and the overflow, locks the ring,
// and looks again when either environment was written since (its last transaction tells), so
// that it passes by neither the moved messages nor a put into the file or the overflow that
// returned before the ring's head was put; from the overflow it only takes keys below the
// ring's head it saw.
// The ring's header notes the spill's first and last keys before the commit, and the commit
// writes the last key into the overflow's meta ("spilled"): a holder that dies after the commit
// leaves the next locker to remove the moved messages from the ring (ExpressRing::Repair), one
// that dies before it leaves the ring whole and the overflow without them. A message too big
// for the ring, a large one (kStraightToOverflow) that finds the ring full at its limit, and one
// that finds the ring's room behind the gets that units hold go into the overflow by themselves
// (with the puts of the process's other threads, as PutGrouped does), written straight into
// LMDB's room for them: a spill of large messages would save few transactions and cost a copy
// through the ring each. Such a put draws its key in its transaction, after every key in the
// ring; a get checks under the ring's lock that its look at the overflow is still current, so
// that once the put has returned no get takes a later message from the ring before it.
//
// A get outside a unit from the queue's file would cost a flushed commit (the file's every
// commit flushes its pages), and one from the overflow a write transaction of its own. Instead
// it notes the message taken in the ring's header, under the ring's lock, in the table of its
// environment (one for the file, one for the overflow), from which no get hands it out again;
// the notes outlive any process, not the boot, like the ring. The noted messages are deleted
// from their environment in one transaction per batch, and their notes then dropped. The
// file's: by a flushed put group of the file once 16 are noted (in its transaction, so the
// deletion costs no flush of its own), by a get once 128 are noted or the first is 10 ms old,
// by a get that finds the queue empty (a get that waits wakes for it), and when a process
// closes the queue; a machine crash brings back at most those noted takes, messages taken in
// the last moments. The overflow's (emptied at a new boot anyway, so with no age rule): by a get
// once the table is full, by a get that finds nothing but noted messages there, when a process
// closes the queue, and by every spill, in its own transaction (a spill holds the ring's lock).
// A process that dies after noting and before deleting leaves its notes to the next one; one
// that dies after the deletion's commit leaves notes of deleted keys, which a later batch finds
// gone (keys are never reused). A get walks from an environment's first key, as a message may be
// committed late under a key below those taken (a put into the overflow by itself, or into the
// file, draws its key before its commit); the notes are mostly in the order of their keys, so a
// run of noted keys that follow one another is passed by a binary search and one seek. A flushed
// put group writes its meta page synchronously (MDB_NOMETASYNC set aside for its commit), so
// that its commit is its flush, as a plain LMDB commit is. Gets of units, and gets that give
// back the gets of dead holders, still write the file or the overflow, under the ring's lock so
// that they never take a message being noted: the order of locks is the ring's, then a writer's
// of the file or the overflow, never the other way (the notes a writer deletes are copied under
// the ring's lock before its transaction begins). A compact keeps a grown ring while it holds
// notes (their messages are still in their environments), and qm_info and qm_purge count no
// noted message.
//
// Beside the queues, units/ is a small LMDB environment, the unit log: one record per unit
// whose commit takes more than one step (see "Committing a unit" in unit.cpp), keyed by the
// unit's tag and holding the ids of its queues, written while the unit commits and removed once
// every part of it has taken effect; one that a dead holder left goes at a later open of the
// store (unit_log.cpp).
namespace qmgr {

// Every queue maps this much address space; the file only grows as messages arrive.
constexpr size_t kQueueMapSize = size_t(64) << 30;
constexpr size_t kCatalogMapSize = size_t(256) << 20;
constexpr size_t kUnitLogMapSize = size_t(64) << 20;
// Owner slots: one byte-range lock and one generation per process that has the store open.
constexpr uint32_t kOwnerSlots = 4096;
constexpr off_t kOwnerHeader = 64;
constexpr size_t kOwnerFileSize = kOwnerHeader + kOwnerSlots * sizeof(uint64_t);
// The signal file: its first page, then one WaiterRow per owner slot.
constexpr size_t kSignalPage = 4096;
constexpr size_t kSignalFileSize = kSignalPage + kOwnerSlots * 8;
// A queue's express ring holds express messages up to an eighth of its capacity. It starts at
// the size the queue was created with and doubles while puts find it full, so a queue that only
// carries a few small messages (a sync queue) keeps a small one.
// The store's reserve: what a take, a unit's end, a purge step or a delete writes on a full
// disk is a few pages; a megabyte covers many of them at once.
constexpr off_t kReserveBytes = off_t(1) << 20;
// The owners file's header: the message sequence (4 bytes), then the reserve's flag.
constexpr size_t kReserveFlagOffset = 8;
constexpr uint64_t kDefaultRingBytes = uint64_t(64) << 10;

#pragma pack(push, 1)
// A get taken by a unit: who holds it, in front of the message's record. The same tag, with
// kPendingPut in unitId, marks a put that a unit wrote ahead of its decision. Without the mark
// it is also the key of the unit's record in the unit log.
struct HeldTag {
    uint32_t slot;
    uint32_t generation;
    uint64_t unitId;
};
#pragma pack(pop)
constexpr uint64_t kPendingPut = uint64_t(1) << 63;  // unit ids count up from 1 and never reach it

// The gets of one process that sleep on a queue. The generation is the process's (that of its
// owner slot), set when the process opens the queue's environment, so a row that a dead
// process left behind does not count for the next process of the slot.
struct WaiterRow {
    std::atomic<uint32_t> generation;
    std::atomic<uint32_t> sleeping;
};

// The shared signal file of a queue: a put bumps putCount and wakes the sleepers on it when
// waiters (of every process) is not zero. A process killed while its get slept leaves waiters
// one too high for good, which costs later puts a wake-up call that finds nobody; the count
// that qm_info reports adds up the rows of the living processes instead, so it drops a killed
// sleeper as soon as its process is gone (and its owner slot unlocked).
struct SignalPage {
    std::atomic<uint32_t> putCount;
    std::atomic<uint32_t> waiters;
    std::atomic<uint32_t> deleted;  // set by qm_delete before it wakes every sleeper
    uint8_t firstPageRest[kSignalPage - 3 * sizeof(uint32_t)];
    WaiterRow rows[kOwnerSlots];  // by owner slot
};
static_assert(sizeof(WaiterRow) == 8 && sizeof(SignalPage) == kSignalFileSize, "the signal file's layout");

#pragma pack(push, 1)
struct CatalogEntry {
    uint64_t id;
    char name[QM_MAX_NAME + 1];
};
#pragma pack(pop)

// The structures of one process ----------------------------------------------------------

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
    // The read transaction of a get that holds the ring's lock (which one thread of the
    // process at a time can hold), reset between uses: renewing it costs no allocation and
    // no look for a free reader slot.
    MDB_txn *readUnderRingLock = nullptr;
    MDB_cursor *cursorUnderRingLock = nullptr;  // of that transaction, on msgs
    // What the last such get found (FirstUntaken), valid while the environment's last
    // transaction is walkTxnid: its oldest message no unit holds and no get noted taken
    // (every key below is held or noted, and notes are only added until a commit deletes
    // some), and whether units hold any.
    uint64_t walkTxnid = UINT64_MAX;
    uint64_t walkHead = 0;
    bool walkAnyHeld = false;
    // When this process last freed the environment's reader slots of dead processes (their
    // stale snapshots keep LMDB from reusing pages, and the table has a limit).
    std::atomic<uint64_t> readersCheckedNs{0};
    // The overflow's free pages that transactions below this id freed were punched out by this
    // process already (see overflow_room.cpp); read and written under the writer's lock.
    uint64_t punchedBelow = 0;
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
};

struct PendingPut {
    QueueEnv *q;
    std::string record;
    uint64_t seq = 0;  // its key once written ahead of the unit's decision
};
constexpr uint64_t kNotInRing = UINT64_MAX;
struct TakenGet {
    QueueEnv *q;
    uint64_t seq;
    uint64_t ringPosition = kNotInRing;  // a get held in place in the express ring
    QueueFile *file = nullptr;           // else the environment that holds it: q or &q->overflow
};

}  // namespace qmgr

struct qm_store {
    int refs = 0;
    pid_t pid = 0;
    std::string dir;
    std::string key;  // device:inode, so that two spellings of one directory share the store
    MDB_env *catalog = nullptr;
    MDB_dbi queues = 0, meta = 0;
    MDB_env *unitLog = nullptr;  // units/: the records of units that commit in several steps
    MDB_dbi unitRecords = 0;
    uint32_t faultCommitStep = 0;  // WENDMARK_QM_FAULT=commit:N (or stop:N): a signal at step N of a commit
    uint32_t faultSpill = 0;       // WENDMARK_QM_FAULT=spill:N: SIGKILL after the Nth spill's commit
    std::atomic<uint32_t> spills{0};
    uint32_t faultTaken = 0;  // WENDMARK_QM_FAULT=taken:N: SIGKILL after the Nth deletion of notes, before they go
    int faultCommitSignal = 0;  // what faultCommitStep raises: SIGKILL (commit:N) or SIGSTOP (stop:N)
    uint64_t lockWaitNs = 0;    // $WENDMARK_QM_LOCK_WAIT_MS: the bound of a wait for a ring's lock
    std::atomic<uint32_t> takenBatches{0};
    uint8_t guid[16] = {};
    int ownersFd = -1;
    uint8_t *owners = nullptr;
    uint32_t slot = 0, generation = 0;
    std::mutex lock;  // queue environments and open units
    std::map<uint64_t, qmgr::QueueEnv *> envs;
    std::set<qm_unit *> units;
};

struct qm_queue {
    qm_store *store;
    qmgr::QueueEnv *q;
    std::atomic<bool> cancel{false};
};

struct qm_unit {
    qm_store *store;
    uint64_t id;
    uint32_t commitSteps = 0;  // steps of its commit done, for the fault point
    std::vector<qmgr::PendingPut> puts;
    std::vector<qmgr::TakenGet> gets;
    std::vector<qmgr::QueueEnv *> queues;  // the queues of its commit, kept for its next one
};

namespace qmgr {

// Statuses (store_parts.cpp); the monotonic clock is MonoNs (futex.h) ---------------------

/// errno of the last QM_IO_ERROR on this thread (qm_errno).
extern thread_local int lastErrno;
/// Notes err for qm_errno and returns QM_IO_ERROR.
qm_status IoError(int err);
/// The status of an LMDB return code.
qm_status FromMdb(int rc);

// The store: owner slots, files, catalog (store_parts.cpp) ---------------------------------

/// The store's message counter, for the last four bytes of a message id.
std::atomic<uint32_t> *MessageSequence(qm_store *s);
/// Whether the process that holds tag's get still lives.
bool HolderAlive(qm_store *s, const HeldTag &tag);
/// Whether the process that took owner slot `slot` still lives, known by the bits of its
/// generation that mask keeps (the express ring's lock keeps only the low ones).
bool SlotOwnerAlive(qm_store *s, uint32_t slot, uint32_t generation, uint32_t mask);
/// The process that keeps owner slot `slot` (this one for its own), or 0 when none does or it
/// cannot be told (a process of another pid namespace).
pid_t SlotOwnerPid(qm_store *s, uint32_t slot);
/// Whether the process is stopped (SIGSTOP, Ctrl-Z, a debugger): its state in /proc.
bool ProcessStopped(pid_t pid);
/// Locks the first free owner slot for this process and gives it its next generation.
qm_status TakeOwnerSlot(qm_store *s);
/// Maps the file (creating it, zero-filled, when smaller than size); *fdOut, when not null,
/// receives the open descriptor. Null on failure, with errno set.
void *MapShared(const std::string &path, size_t size, int *fdOut);
/// The ring capacity of a new queue: the asked one (0: $WENDMARK_QM_RING_BYTES, else the
/// default), rounded up to 16 bytes. False for one outside kMinRingBytes..kMaxRingBytes.
bool RingBytesFor(uint64_t asked, uint64_t *ringBytes);
/// The lock that tells who has a queue open: the first byte of its signal file, read-locked
/// (F_RDLCK, waiting out a compact) by every process that has the queue open and write-locked
/// (F_WRLCK, EAGAIN when anyone has it open) by a compact. *fd holds the lock: closing any
/// descriptor of the file in the process drops it. Returns 0 or an errno.
int LockQueueOpen(const std::string &dir, short type, int *fd);
/// Opens an LMDB environment in dir.
qm_status OpenEnv(const std::string &dir, size_t mapSize, unsigned flags, MDB_env **out);
/// Opens (creating) count databases of env; extra flags for every one but "meta".
qm_status OpenDbis(MDB_env *env, const char *const *names, MDB_dbi *const *dbis, int count, unsigned extra);
/// Whether the last QM_IO_ERROR of this thread was the store running out of room: the disk
/// (ENOSPC, EDQUOT, or a short write that LMDB reports as EIO while the disk is all but full)
/// or the queue's map. Sets qm_errno to ENOSPC for any of them.
bool OutOfRoom(qm_store *s);
/// For a take, a unit's end, a purge or a delete that found no room: gives the store's reserve
/// back to the file system so that the caller may try once more. False when it was given
/// back already (by this process or another).
bool UseReserve(qm_store *s);
/// Before a put that may grow a file: when the reserve was given back, takes back what the
/// disk has free for it first. One atomic load when the reserve is whole.
void RefillReserve(qm_store *s);
/// At the store's open: makes the reserve when it is missing or short, as far as there is room.
void MakeReserve(qm_store *s);
/// Whether an LMDB return code (or errno) of a write says the store ran out of room.
bool NoRoom(qm_store *s, int rc);
/// Runs a write that takes, ends a unit, purges or deletes (body returns an LMDB return code),
/// and runs it again after giving back the reserve while it finds no room. The last try's code.
template <typename Body>
int WithReserve(qm_store *s, Body body) {
    int rc = body();
    for (int tries = 0; rc != 0 && tries < 3 && NoRoom(s, rc) && UseReserve(s); ++tries) rc = body();
    return rc;
}
/// The catalog key of a canonical name: names compare without case.
std::string LowerName(const char *name);
std::string QueueDir(qm_store *s, uint64_t id);
/// Finds a queue by name in the catalog. QM_OK, QM_NOT_FOUND, QM_BAD_NAME, QM_IO_ERROR.
qm_status LookUp(qm_store *s, const char *name, CatalogEntry *entry);

// A queue's environment: open, flush, append (queue_env.cpp) ------------------------------

void CloseEnv(QueueEnv *q);
/// Drops one reference; the last closes the environment.
void ReleaseEnv(qm_store *s, QueueEnv *q);
/// One more reference, for a caller that holds one already (a handle of the queue).
inline void AddEnvRef(QueueEnv *q) { q->refs.fetch_add(1, std::memory_order_relaxed); }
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

// The express overflow and the batches (overflow.cpp) --------------------------------------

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

// The overflow's room (overflow_room.cpp) --------------------------------------------------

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

// Units (unit.cpp) ------------------------------------------------------------------------

/// Whether the unit of tag (its kPendingPut mark ignored) has its record in the unit log: a
/// unit of a dead holder with a record committed, one without did not.
bool UnitCommitted(qm_store *s, const HeldTag &tag);
/// What becomes of an entry of the held table whose holder died: a get of a unit that did not
/// commit, and a put of one that did, become messages again; the others go.
inline bool BecomesMessage(const HeldTag &tag, bool committed) { return ((tag.unitId & kPendingPut) != 0) == committed; }

// The unit log's sweep (unit_log.cpp) -------------------------------------------------------

/// At the store's open: removes the records of dead holders once their units need them no more.
/// A record names its unit's queues; each is settled first as the next get there would settle
/// it (its ring, its file and its overflow), so that no entry of the unit is left to decide by
/// the record. A record whose queues could not all be settled stays for a later open.
void SweepUnitLog(qm_store *s);

// Taking (take.cpp) -----------------------------------------------------------------------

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

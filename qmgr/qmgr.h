// The local queue manager: named, transactional FIFO queues in a store directory that every
// process of the user can open at once. platform/msmq and platform/mqi are built on it;
// nothing above platform/ includes this header.
//
// The calls, arguments and statuses below are the contract that platform/msmq, platform/mqi
// and wendmark-queues are written against.
//
// How the store directory is laid out is internal to qmgr (docs/qmgr.md).
//
// Durability
// ----------
// - Express messages in the ring are in shared memory, and those the ring has no room for in the
//   queue's express overflow, a file written without flushes: they survive the death of any
//   process, not a crash of the machine (a ring or overflow left from an earlier boot is
//   emptied when opened). A get outside a unit from the overflow notes its message taken in
//   the queue's shared memory, as one from the file does (below); the overflow's notes are
//   deleted there by the batch, when a spill writes the overflow, when a get finds nothing else
//   there, and when a process closes the queue.
// - A recoverable put (or a unit's commit that contains one) returns once the queue's file
//   is flushed. The recoverable puts that a process's threads make while one is being
//   written and flushed are written together in the next transaction, with one flush.
// - The queue's file is an LMDB environment opened with MDB_NOMETASYNC: every commit flushes
//   the pages it wrote before it writes its meta page, whose own flush waits for the next
//   commit (or for a recoverable put's flush). After a machine crash the file is whole, at
//   worst one commit back: a message taken just before may be there again, an express message
//   put into the file just before may be gone, a recoverable one never. MDB_NOSYNC would
//   save that flush, but then a crash can leave a meta page on disk whose pages are not (LMDB
//   keeps its integrity then only where the file system keeps write order), and a single
//   unflushed commit would put every recoverable message of the file at risk. The price is
//   one flush for each commit to the file. A get outside a unit therefore does not delete its
//   message from the file at once: it notes it taken in the queue's shared memory (which
//   outlives any process, so no get hands the message out again), and the noted messages are
//   deleted together: by a flushed put of the file once 16 are noted, by a get once 128 are
//   noted or the first is 10 ms old, by a get that finds the queue empty (within 10 ms when it waits), and
//   when a process closes the queue. After a machine crash those last takes, of messages
//   taken just before, may be there again, as may the take of the file's last commit; a
//   recoverable message whose put returned is never lost.
//
// Room on disk
// ------------
// - A put, or a unit's commit with puts, that finds no room returns QM_FULL (qm_errno ENOSPC);
//   no other call does. Taking (in units and outside), the end of a unit, purging and deleting
//   work on a full store: a get of a unit writes only its hold, a few bytes whatever the size
//   of its message, and the store keeps a reserve of disk blocks (1 MiB) that these give back
//   to the file system when they find the disk full. A put that finds the reserve given back
//   first takes back what the disk has free for it, so free room goes to the reserve before it
//   goes to messages.
// - $WENDMARK_QM_MAP_BYTES (a size as qm_parse_size reads it), when set, bounds what puts may
//   fill of each queue's file, as a small disk would; takes may go past it by the reserve.
//   Every process of the store should see the same value.
// - A purge leaves the pages it freed ready for the next put. A delete frees the queue's files
//   once no process has the queue open. A queue's file does not shrink when it is drained, nor
//   does its ring; qm_compact gives their room back.
//
// Processes, threads and fork
// ---------------------------
// - A qm_store and its qm_queue handles may be used by several threads at once. A qm_unit
//   belongs to one thread at a time.
// - Every process opens the store itself; handles do not survive fork(): a child must not
//   use its parent's store, queue or unit handles, and must open the store again.
// - Gets taken inside a unit are hidden from other readers until the unit commits. If the
//   unit aborts, or its process dies before the commit, they return to the head of their
//   queue, in their original order, ahead of newer messages. A dead holder is found by the
//   next get on the queue (its owner slot is no longer locked); a get that already sleeps
//   while other processes hold gets of its queue looks again every 20 ms.
// - A process that dies anywhere, also inside an accept callback (which runs while its queue
//   is locked), leaves the queue whole: the next process gets the lock and the message.
//   One that dies inside a read of a queue's file leaves a reader slot there, which keeps old
//   pages from being reused; a get frees such slots when it finds a holder of gets dead, and
//   at least once a second, so a long-running process need not open the queue again.
// - A process stopped (SIGSTOP, Ctrl-Z, a debugger) while it holds a queue's lock (inside a
//   put, a get and its accept callback, or a commit) keeps it until it is continued: it lives,
//   and goes on writing where it stopped, so nobody takes the lock over from it. The others'
//   waits for the lock end all the same: a get's at its time-out, with QM_TIMEOUT as when no
//   message came (while the holder runs, which frees the lock within moments, it may wait up to
//   $WENDMARK_QM_LOCK_WAIT_MS past it); an express put's after $WENDMARK_QM_LOCK_WAIT_MS
//   (milliseconds, 10000 when unset), with QM_IO_ERROR, qm_errno EBUSY, and nothing put;
//   qm_info's and qm_purge's after half a second, with QM_TIMEOUT (qm_info then gives the holder
//   in lockHolder). A recoverable put and a close leave what they would do under the lock for
//   later, as does qm_store_open for the units a killed process left. A get with QM_INFINITE and
//   a unit's commit or abort (whose part in the ring must take effect) wait until the holder
//   goes on. Once it does, all carries on as if it had never stopped.
// - qm_store_open of a directory this process has open already returns the same store (LMDB
//   must not open one environment twice in a process); each open needs its qm_store_close.
// - A unit's commit is one decision: all of its puts and gets take effect, or none, whatever
//   instant its process dies at and however many queues it spans. A unit whose puts and gets
//   lie in one place (one queue's file, or one queue's express ring) commits in one step
//   there. Any other unit first writes its puts aside in their queues, then decides by
//   writing its record in the store's unit log (units/); a process that finds the unit's
//   holder dead later completes it when the record is there and undoes it when it is not.
//   Such a commit costs a few more write transactions; with a recoverable put it flushes
//   the unit log once and each queue with such a put twice (before the decision and before
//   the record goes) where a one-step commit flushes once. A holder killed between its
//   decision and the end of its commit leaves its record (a few bytes) in the unit log until
//   the next qm_store_open of the directory, in any process, which completes the unit's parts
//   in its queues as their next gets would and then removes the record.
// - qm_delete removes the queue's name and files. A get that waits on the queue, in any
//   process, ends with QM_DELETED, and so does every later put or get on a handle of it; the
//   handles must still be closed. Ids are never reused, so a queue created again under the
//   name is another queue: it starts empty, and the old handles do not reach it.
#pragma once

#include <cstddef>
#include <cstdint>

struct qm_store;  // an open store directory
struct qm_queue;  // an open queue of a store
struct qm_unit;   // a unit of work (transaction) of a store

enum qm_status : int {
    QM_OK = 0,
    QM_NOT_FOUND,   ///< the queue does not exist
    QM_EXISTS,      ///< create: the queue is already there
    QM_BAD_NAME,    ///< a name that is empty, too long, or not of the form MACHINE\QUEUE
    QM_TIMEOUT,     ///< get: no message within the time-out
    QM_KEPT,        ///< get: the accept callback left the message; it stays at the head
    QM_CANCELLED,   ///< get: qm_cancel_waits was called on the handle during the wait
    QM_TOO_BIG,     ///< put: the message is larger than QM_MAX_MESSAGE
    QM_INVALID,     ///< a null or closed handle, a unit of another store, a bad argument
    QM_NO_MEMORY,   ///< an allocation failed
    QM_IO_ERROR,    ///< the store failed (permissions, corrupt files, ...); see qm_errno
    QM_DELETED,     ///< the queue of the handle (or of a unit's put or get) was deleted
    QM_FULL,        ///< put, or a commit with puts: the store has no room for them (qm_errno ENOSPC)
    QM_IN_USE,      ///< compact: another process (or this one) has the queue open
};
// Every call that takes a name returns QM_BAD_NAME for a name qm_canonical_name refuses, and
// QM_INVALID for a null store or handle; calls that read or write the store may also return
// QM_IO_ERROR and QM_NO_MEMORY.

/// Longest queue name in bytes, without the terminator.
constexpr size_t QM_MAX_NAME = 255;
/// Largest body the store accepts, in bytes (at least 4 MiB).
constexpr uint32_t QM_MAX_MESSAGE = 64u * 1024 * 1024;
/// Wait without limit.
constexpr uint32_t QM_INFINITE = 0xFFFFFFFFu;

/// Which API wrote a message; the bridge rules of the two APIs depend on it.
enum qm_writer : uint8_t { QM_WRITER_MSMQ = 1, QM_WRITER_MQI = 2 };

/// One message. For qm_put the pointers are inputs, copied before the call returns, and
/// msgId is an output. Inside a qm_get callback the pointers point into the store and are
/// valid only until the callback returns.
struct qm_message {
    const void *body = nullptr;
    uint32_t bodyLength = 0;
    const void *extension = nullptr;  ///< MSMQ extension bytes (record sequence); may be empty
    uint32_t extensionLength = 0;
    const void *label = nullptr;  ///< MSMQ label, as bytes
    uint32_t labelLength = 0;
    uint8_t msgId[20] = {};        ///< assigned by qm_put: the store's 16-byte GUID + 32-bit sequence
    uint8_t correlationId[20] = {};  ///< MSMQ-style correlation id
    uint8_t mqiMsgId[24] = {};
    uint8_t mqiCorrelId[24] = {};
    uint8_t recoverable = 0;  ///< 1: on disk when qm_put (or the unit's commit) returns
    uint8_t writer = QM_WRITER_MSMQ;
    uint8_t hasCorrelation = 0;  ///< correlationId was set by the writer
    uint64_t expiresAtMs = 0;    ///< wall-clock milliseconds since 1970; 0 never expires
};

/// Wall-clock milliseconds since 1970, the clock that expiresAtMs is compared against.
uint64_t qm_wall_clock_ms();

/// Opens (creating when needed, mode 0700) the store directory. dir null means
/// $WENDMARK_QM_DIR, else ${XDG_STATE_HOME:-$HOME/.local/state}/wendmark.
/// QM_OK, QM_IO_ERROR (see qm_errno), QM_NO_MEMORY.
qm_status qm_store_open(const char *dir, qm_store **store);
/// Closes the store; queue handles must be closed before. Units still open are aborted.
void qm_store_close(qm_store *store);
/// The directory the store is in.
const char *qm_store_dir(const qm_store *store);
/// The directory qm_store_open(dir) opens, resolved as it does (dir null: the default), for
/// messages about a store that could not be opened. Writes it to out, cut to outSize - 1
/// bytes, and returns its full length (0 for an empty dir, which qm_store_open refuses).
size_t qm_store_path(const char *dir, char *out, size_t outSize);

/// Canonical form of a queue name MACHINE\QUEUE: "." as the machine becomes this host's
/// name. Names compare without case everywhere; the case given is kept. MACHINE and QUEUE are
/// not empty; a second backslash is allowed only in a private queue, MACHINE\private$\QUEUE.
/// Control characters and '/' are refused. QM_OK, or QM_BAD_NAME (also when the result
/// does not fit outSize or is longer than QM_MAX_NAME).
qm_status qm_canonical_name(const char *name, char *out, size_t outSize);

// Administration -------------------------------------------------------------------------
/// What a queue is created with; a field left 0 takes its default.
struct qm_queue_options {
    /// Bytes of the queue's express ring when it is made: express messages up to an eighth of
    /// the ring go through shared memory, the rest through the queue's file. A ring that puts
    /// find full doubles, up to ringLimitBytes, as far as the disk has room; its blocks are
    /// taken when it is made and when it grows. 0: $WENDMARK_QM_RING_BYTES (a size as
    /// qm_parse_size reads it), else 64 KiB, enough for a queue of a few small messages.
    /// QM_MIN_RING_BYTES to QM_MAX_RING_BYTES.
    uint64_t ringBytes = 0;
    /// The most the ring grows to; 0: 64 MiB. At ringBytes or less it keeps its first size.
    uint64_t ringLimitBytes = 0;
};
constexpr uint64_t QM_MIN_RING_BYTES = uint64_t(16) << 10;
constexpr uint64_t QM_MAX_RING_BYTES = uint64_t(1) << 30;
/// Creates a queue and its files. QM_OK, QM_EXISTS, QM_BAD_NAME, QM_INVALID (a ring size out
/// of its range, also one from $WENDMARK_QM_RING_BYTES), QM_IO_ERROR (ENOSPC: no room for the
/// queue's files).
qm_status qm_create_with(qm_store *store, const char *name, const qm_queue_options *options);
qm_status qm_create(qm_store *store, const char *name);  ///< qm_create_with default options
qm_status qm_delete(qm_store *store, const char *name);  ///< QM_OK, QM_NOT_FOUND, QM_BAD_NAME
/// Removes every message available on the queue when it begins (not the gets of open units,
/// not what is put meanwhile), in steps of a few megabytes; *removed (may be null) receives
/// their count. The gets of a process that died inside a unit are available (or gone, when
/// the unit had committed), as for qm_info. A put that had its place in line before the purge
/// began goes, also one that had not returned yet; every later put stays, so what is left of
/// one sender is what it put last. QM_OK, QM_NOT_FOUND, QM_BAD_NAME, QM_TIMEOUT (the queue's
/// lock stayed held, see above: what the purge removed before stays removed).
qm_status qm_purge(qm_store *store, const char *name, uint64_t *removed);

/// Gives the room of a drained queue back to the file system: copies the queue's file without
/// its free pages (LMDB's compacting copy) and swaps the copy in, and gives a ring that grew
/// and is empty its first size again. Only while no process has the queue open; one that opens
/// it meanwhile waits until the swap is done. *before and *after (each may be null) receive
/// the bytes the queue's files take on disk. QM_OK, QM_NOT_FOUND, QM_BAD_NAME, QM_IN_USE,
/// QM_IO_ERROR (the copy needs room for what the queue holds; on a full disk it may use the
/// store's reserve).
qm_status qm_compact(qm_store *store, const char *name, uint64_t *before, uint64_t *after);

struct qm_queue_info {
    char name[QM_MAX_NAME + 1];  ///< as created
    uint64_t depth;              ///< messages available (not counting gets of open units)
    uint64_t bytes;              ///< their body bytes
    uint64_t inFlight;           ///< messages taken by open units of living processes
    uint32_t waiters;            ///< qm_get calls sleeping on the queue now, in every process
    uint64_t ringBytes;          ///< capacity of the queue's express ring now
    /// With QM_TIMEOUT: the process that holds the queue's lock (0: cannot tell), and 1 when
    /// it is stopped (see "Processes, threads and fork").
    int32_t lockHolder;
    uint8_t lockHolderStopped;
};
/// Depth and bytes of one queue; expired messages not yet dropped are not counted. The gets of
/// a process that died inside a unit count as available at once, as the next get will find
/// them (or as gone, when the unit had committed), not in flight. A get counts as a waiter
/// while it sleeps, from just before it sleeps until it wakes (on a put, a cancel, its
/// time-out, or to look for dead holders); a get of a process that was killed while it slept
/// stops counting when the process is gone.
/// QM_OK, QM_NOT_FOUND, QM_BAD_NAME, QM_TIMEOUT (the queue's lock stayed held, see "Processes,
/// threads and fork": name, waiters, ringBytes and lockHolder are filled in; depth, bytes and
/// inFlight are 0, not known).
qm_status qm_info(qm_store *store, const char *name, qm_queue_info *info);
/// Calls back once per queue, in name order (of the names without case); a nonzero return
/// stops the listing. QM_OK, QM_INVALID (each null), or the first failure of qm_info, which
/// ends the listing (QM_TIMEOUT: the lock of the queue after the last one listed stayed held).
qm_status qm_list(qm_store *store, int (*each)(void *context, const qm_queue_info *info), void *context);

// Queues, messages, units -----------------------------------------------------------------
/// Opens a queue that exists. QM_OK, QM_NOT_FOUND, QM_BAD_NAME, QM_NO_MEMORY.
qm_status qm_open(qm_store *store, const char *name, qm_queue **queue);
void qm_close(qm_queue *queue);

/// Puts a message at the tail. With a unit the message becomes visible at the commit.
/// Without one it is visible when the call returns (and on disk when recoverable).
/// The body, extension and label may each be up to QM_MAX_MESSAGE bytes; a nonzero length
/// needs a pointer. A unit's puts are kept in the process until the commit.
/// QM_OK, QM_TOO_BIG, QM_INVALID (null queue or message, null pointer with a length, unit of
/// another store), QM_DELETED, QM_FULL (no room in the store, see above), QM_NO_MEMORY,
/// QM_IO_ERROR (qm_errno EBUSY: the queue's lock stayed held by another process for
/// $WENDMARK_QM_LOCK_WAIT_MS, see "Processes, threads and fork").
qm_status qm_put(qm_queue *queue, qm_unit *unit, qm_message *message);

/// Decides about the message at the head: return 1 to take it, 0 to leave it there. It runs
/// inside the queue's write transaction: it must be quick and must not call the queue manager.
typedef int (*qm_accept_fn)(void *context, const qm_message *message);

/// Takes the message at the head, waiting up to timeoutMs (0: no wait, QM_INFINITE: no
/// limit) for one; a waiting get watches for a put for some 50 microseconds (a receiver that
/// keeps up with its sender then costs neither side a system call), then sleeps in the kernel
/// and wakes on a put. Expired messages are dropped when met. accept may be null (always take). With a unit the message is hidden
/// from other readers until the unit ends.
/// QM_OK (taken), QM_KEPT (accept returned 0), QM_TIMEOUT (also when the queue's lock stayed
/// held by a stopped process, see "Processes, threads and fork"), QM_CANCELLED, QM_DELETED (the
/// queue was deleted, also while the get waited), QM_INVALID (null queue, unit of another
/// store), QM_NO_MEMORY, QM_IO_ERROR.
qm_status qm_get(qm_queue *queue, qm_unit *unit, uint32_t timeoutMs, qm_accept_fn accept, void *context);

/// Ends a get that waits on this handle (now or the next one) with QM_CANCELLED.
/// Safe from any thread; for a server whose client went away.
void qm_cancel_waits(qm_queue *queue);

/// Units of work. A unit holds no lock between calls. QM_OK, QM_INVALID, QM_NO_MEMORY.
qm_status qm_unit_begin(qm_store *store, qm_unit **unit);
/// Makes the unit's puts visible and its gets final, all of them or none (see "Processes,
/// threads and fork"), then returns once a recoverable put is on disk. Frees the unit,
/// whatever the status. On QM_IO_ERROR or QM_FULL nothing took effect: the gets go back to
/// their heads and the puts are dropped. QM_FULL: the store has no room for its puts; this is
/// found before the decision is written, so such a commit is refused whole. A unit with a
/// put or get on a queue deleted since is aborted: QM_DELETED. Once the decision is written
/// the commit returns QM_OK: a queue whose part cannot be written then keeps it hidden until
/// the process ends, when the next get there completes it.
/// QM_OK, QM_INVALID, QM_FULL, QM_IO_ERROR, QM_DELETED.
qm_status qm_unit_commit(qm_unit *unit);
/// Frees the unit; its puts are dropped and its gets go back to their heads.
/// QM_OK, QM_INVALID, QM_IO_ERROR.
qm_status qm_unit_abort(qm_unit *unit);
/// qm_unit_commit and qm_unit_abort for a caller that runs one unit after another, such as a
/// server's unit per receive: the unit ends as those calls end it, with the same statuses, but
/// is not freed. It is open again at once, empty, as a new unit (its holds of before are never
/// taken for its own), and keeps its memory, so the next unit allocates nothing and takes no
/// store-wide lock to begin. Free it with qm_unit_abort.
qm_status qm_unit_commit_and_renew(qm_unit *unit);
qm_status qm_unit_abort_and_renew(qm_unit *unit);

/// Reads a size: decimal digits, then optionally one of K, M, G (KiB, MiB, GiB; either case).
/// False for anything else, also for one that does not fit 64 bits.
bool qm_parse_size(const char *text, uint64_t *bytes);

/// Text of a status, for messages.
const char *qm_strerror(qm_status status);
/// errno of the last QM_IO_ERROR on this thread.
int qm_errno();

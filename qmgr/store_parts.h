// The store as one process holds it (behind a qm_store handle): its statuses, owner slots,
// files, reserve and catalog (store_parts.cpp). Internal to qmgr.
#pragma once

#include <lmdb.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "qmgr/qmgr.h"
#include "qmgr/store_layout.h"

namespace qmgr {
struct QueueEnv;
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

namespace qmgr {

// Statuses; the monotonic clock is MonoNs (futex.h) ----------------------------------------

/// errno of the last QM_IO_ERROR on this thread (qm_errno).
extern thread_local int lastErrno;
/// Notes err for qm_errno and returns QM_IO_ERROR.
qm_status IoError(int err);
/// The status of an LMDB return code.
qm_status FromMdb(int rc);
/// Deletes the records of count keys of keySize bytes each (one after another at keys) from dbi,
/// in one write transaction of env; keys not there are passed by. 0 or an LMDB return code.
int DeleteEachIn(MDB_env *env, MDB_dbi dbi, const void *keys, size_t keySize, size_t count);

// The store: owner slots, files, reserve, catalog ------------------------------------------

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

}  // namespace qmgr

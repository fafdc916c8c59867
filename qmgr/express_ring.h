// The express ring of a queue: express messages in a shared file mapping, in front of the
// queue's LMDB environment, so that an express put or get costs no write transaction.
// Internal to qmgr.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qmgr {

/// A pause inside a spin on a word that another core is about to change.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/// One entry in the ring: this header, then the message record; lengths are multiples of 16.
struct RingEntry {
    uint32_t length;  ///< of the whole entry, header included
    uint32_t kind;    ///< kRingMessage, kRingHeld or kRingPad (skip it)
    uint64_t seq;     ///< the queue's sequence number, shared with the store's messages
    // Who holds a kRingHeld entry: the owner slot and generation of its process, and its unit.
    uint32_t holderSlot;
    uint32_t holderGeneration;
    uint64_t holderUnit;
};
/// A pad is the filler before a wrap or a message already taken; a held entry is a get of an
/// open unit, which stays in place so that an abort or its holder's death puts it back in line.
constexpr uint32_t kRingMessage = 1, kRingPad = 2, kRingHeld = 3;

/// Tells whether the holder of a held entry (its holderSlot and holderGeneration) still lives;
/// sets *othersHold when the holder is another process.
typedef bool (*RingHolderAlive)(void *context, const RingEntry *entry, bool *othersHold);
/// Tells whether the unit of a held entry whose holder died had committed: then the entry
/// goes rather than back in line.
typedef bool (*RingUnitCommitted)(void *context, const RingEntry *entry);

/// The ring's lock names its holder by the holder's owner slot and the low bits of its
/// generation, in one 32-bit word: slot + 1 in the low kLockSlotBits (so a held word is never
/// 0), the generation's low bits above.
constexpr uint32_t kLockSlotBits = 13;
constexpr uint32_t kLockGenerationMask = (uint32_t(1) << (32 - kLockSlotBits)) - 1;
/// Tells whether the process that took an owner slot with a generation whose low bits are
/// generationBits (generation & kLockGenerationMask) still lives.
typedef bool (*RingLockerAlive)(void *context, uint32_t slot, uint32_t generationBits);
/// Tells whether the process of a living owner slot is stopped (SIGSTOP, Ctrl-Z, a debugger):
/// then it gives the lock back only once it is continued.
typedef bool (*RingLockerStopped)(void *context, uint32_t slot);
/// Who takes the ring's lock in this process, and how to tell whether another holder lives.
struct RingLocker {
    uint32_t slot, generation;
    RingLockerAlive alive;
    RingLockerStopped stopped;
    void *context;
};

/// How long a taker waits for the ring's lock before Lock gives up with ETIMEDOUT: once the
/// monotonic time untilNs (MonoNs) has passed while the holder is stopped, and after boundNs of
/// waiting whatever the holder does. No lock is ever taken over from a living holder: a stopped
/// one goes on writing where it stopped once it is continued. The defaults wait without limit.
/// A taker that gets the lock at once, or within its spin, never reads the clock for it.
struct RingLockWait {
    uint64_t untilNs = UINT64_MAX;
    uint64_t boundNs = UINT64_MAX;
};

/// The machine's boot id (40 bytes, zero-padded): what tells a file left from an earlier boot.
void ReadBootId(char out[40]);

/// Where ExpressRing::Spill moves messages: Write is called for each, oldest first, then Commit
/// once with the last one's sequence number; a false return from either leaves the ring as it was.
/// Commit must make lastSeq known to the spilledUpTo callback of Lock in the same step.
class SpillSink {
public:
    virtual bool Write(const RingEntry *entry) = 0;
    virtual bool Commit(uint64_t lastSeq) = 0;

protected:
    ~SpillSink() = default;
};

/// Which of the queue's LMDB environments a table of notes of taken messages is for: its file
/// or its express overflow. The ring's header keeps one table of each.
enum NoteTable : uint32_t { kFileNotes = 0, kOverflowNotes = 1 };
constexpr uint32_t kNoteTables = 2;

/// The notes a table holds at most (see MarkTaken) before they are deleted from its environment.
/// Each batch's deletion costs a write transaction, flushed in the file; passing the noted keys
/// costs a get a binary search and a seek per run of them, whatever their number. So the
/// overflow's table is as large as the header page leaves room for: gets from the overflow ran
/// about 8% faster with 208 notes than with 128, and 20% faster than with 64.
constexpr uint32_t kTakenLimit[kNoteTables] = {128, 208};
constexpr uint32_t kTakenMax = std::max(kTakenLimit[kFileNotes], kTakenLimit[kOverflowNotes]);

class ExpressRing {
public:
    /// Makes the ring file of a new queue, its blocks reserved, for a ring of capacity bytes
    /// (a multiple of 16) that grows up to growLimit (0: 64 MiB). Returns 0 or an errno (ENOSPC
    /// when the disk has no room for it).
    static int Create(const std::string &path, uint64_t capacity, uint64_t growLimit);
    /// Gives a ring that grew and holds nothing (no message, no hold) its first size again,
    /// defaultCapacity for a file made without one. Only while no process has it mapped.
    /// Returns 0 or an errno.
    static int ShrinkIfEmpty(const std::string &path, uint64_t defaultCapacity);
    /// Maps (renewing) the ring file; a file that is missing or empty is made with
    /// defaultCapacity. A ring left from an earlier boot of the machine is emptied (express
    /// messages do not outlive the machine) and made as large as its file. firstSeq gives the sequence to
    /// start from when the ring is made new; locker names this process in the ring's lock (its
    /// slot below 2^kLockSlotBits - 1, else EINVAL). Returns 0 or an errno.
    int Open(const std::string &path, uint64_t defaultCapacity, uint64_t (*firstSeq)(void *), void *context,
             const RingLocker &locker);
    void Close();

    /// Locks the ring (a lock shared by every process, which a taker takes over from a holder
    /// that died: the locker's alive says so). When the last holder died with it, repairs the
    /// ring first: counts again, drops the head if it is the entry that holder
    /// was moving into the store and inStore says it got there, and drops the messages of a
    /// spill it had committed (spilledUpTo tells the last sequence number the overflow has
    /// taken over). Returns 0 or an errno: ETIMEDOUT when wait gave up (the ring untouched).
    int Lock(bool (*inStore)(void *, uint64_t), uint64_t (*spilledUpTo)(void *), void *context,
             RingLockWait wait = RingLockWait{});
    void Unlock();
    /// The owner slot of the lock's holder now; false when the lock is free. Needs no lock: for
    /// telling who holds it after a Lock that gave up.
    bool HolderSlot(uint32_t *slot) const;

    // The calls below need the lock.
    /// Room for an entry with a record of recordSize bytes; assigns its sequence number. A ring
    /// without room doubles (up to its limit, 64 MiB by default, as far as the disk has room);
    /// null when it still has none (or the record is larger than an eighth of it).
    char *Reserve(size_t recordSize, uint64_t *seq);
    /// Publishes the entry that Reserve returned.
    void Publish(uint32_t bodyLength);
    /// The oldest message not held by a unit, or null. Held entries whose holder died (alive
    /// says so) become messages again in their places first, and so may be the one returned,
    /// unless their unit committed (committed says so): those are removed.
    const RingEntry *Head(RingHolderAlive alive, RingUnitCommitted committed, void *context, bool *othersHold);
    /// Removes a message that Head returned.
    void Take(const RingEntry *entry, uint32_t bodyLength);
    /// Hides a message that Head returned for a unit; returns the position to settle it by.
    uint64_t Hold(const RingEntry *entry, uint32_t slot, uint32_t generation, uint64_t unit);
    /// Ends a hold: removes the entry (commit) or makes it a message again in its old place
    /// (giveBack). False when the entry at position is no longer this holder's.
    bool Settle(uint64_t position, uint64_t seq, uint32_t slot, uint32_t generation, uint64_t unit, bool giveBack);
    /// Brackets the Settle calls of a unit's commit: a process that dies between the two
    /// leaves the ring to the next Lock, which removes the rest of the unit's entries, so the
    /// commit's part in the ring is one step.
    void BeginCommit(uint32_t slot, uint32_t generation, uint64_t unit);
    void EndCommit();
    uint64_t Count() const;  ///< messages, not counting held ones
    uint64_t Bytes() const;
    uint64_t HeldCount() const;
    uint64_t Capacity() const;
    /// Moves the oldest messages (not the held ones), up to maxBytes of entries, into sink in
    /// one commit, and removes them from the ring; they keep their sequence numbers, so the
    /// queue's order is unchanged. False when nothing moved.
    bool Spill(size_t maxBytes, SpillSink *sink);
    /// Notes a message of the queue's file (or of its overflow: table) as taken by a get outside
    /// a unit, so that no get hands it out again before its deletion from the environment,
    /// which is done in batches. The notes live in the shared header: they outlive the process
    /// that wrote them, not the machine's boot. False when the table is full (kTakenLimit).
    bool MarkTaken(NoteTable table, uint64_t seq, uint64_t nowNs);
    bool IsTaken(NoteTable table, uint64_t seq) const;
    /// Whether seq is noted taken; then *past receives a key past it and past the noted keys
    /// that follow it one by one, so that no key between seq and *past can be a message.
    bool SkipNoted(NoteTable table, uint64_t seq, uint64_t *past) const;
    /// Copies the notes of the table (up to max, in the order they were written); returns their count.
    uint32_t Taken(NoteTable table, uint64_t *out, uint32_t max) const;
    /// Drops the notes of these messages, deleted from the environment since; the notes kept
    /// count as a batch begun at nowNs.
    void ForgetTaken(NoteTable table, const uint64_t *seqs, uint32_t count, uint64_t nowNs);
    uint32_t TakenCount(NoteTable table) const;
    /// The monotonic time of the table's oldest note (0: none).
    uint64_t TakenSinceNs(NoteTable table) const;
    /// Removes every message (not the held ones); returns how many went.
    uint64_t Clear();
    /// Calls each(context, entry) for every message, oldest first.
    void ForEach(void (*each)(void *, const RingEntry *), void *context);

    /// The queue's next sequence number (shared by ring and store).
    std::atomic<uint64_t> &NextSeq();
    bool IsOpen() const { return header_ != nullptr; }

private:
    struct Header;
    // The lock's steps once its compare-and-swap found it held: each Take returns 0 or ETIMEDOUT
    // (the wait gave up), and sets *dead to the name of the dead holder it took the lock over
    // from (left as it is when none); ReleaseLock stores value (0: free) into the word.
    int TakeHeldLock(RingLockWait wait, uint32_t *dead);
    int TakeLockSleeping(RingLockWait wait, uint32_t *dead);
    bool HolderDied(uint32_t holder) const;
    bool HolderStopped(uint32_t holder) const;
    void ReleaseLock(uint32_t value);
    void Repair(bool (*inStore)(void *, uint64_t), uint64_t (*spilledUpTo)(void *), void *context);
    void DropSpilled();
    uint64_t *NotedSeqs(NoteTable table) const;
    uint32_t FindNote(NoteTable table, uint64_t seq) const;
    void FinishCommit();
    int MapData(int fd, uint64_t capacity);
    int FollowCapacity();
    bool Grow();
    size_t PadFor(size_t need) const;
    uint64_t GrowLimit() const;
    RingEntry *At(uint64_t position) const;
    uint64_t PositionOf(const RingEntry *entry) const;
    void SkipPads();
    // The header's counts as an entry becomes a message (delta 1) or stops being one (-1), and
    // as one becomes held by a holder or stops being held.
    void CountMessage(int delta, uint32_t bodyLength);
    void CountHold(uint32_t slot, uint32_t generation, int delta);

    Header *header_ = nullptr;
    char *data_ = nullptr;
    RingLocker locker_{};
    uint32_t lockWord_ = 0;  // locker_ as the lock's word holds it
    uint64_t mappedCapacity_ = 0;  // how much of the ring this process maps: the header may say more
    std::string path_;
    size_t pending_ = 0;  // length of the entry Reserve handed out (with any pad before it)
    size_t padBefore_ = 0;
};

}  // namespace qmgr

// The layout of a ring file's header page, which every process that maps the ring shares, and
// of the lock's word in it: what the parts of the express ring (express_ring*.cpp) have in
// common. Internal to qmgr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qmgr/express_ring.h"
#include "qmgr/record.h"

namespace qmgr {

// The header fills the ring file's first page; the entries follow it, each on 16 bytes, so that
// an entry's length and kind are whole aligned words.
constexpr size_t kHeaderSize = 4096;
constexpr size_t kAlign = 16;

inline size_t Align(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// The lock's word for a holder (see kLockSlotBits): never 0.
inline uint32_t LockWordOf(uint32_t slot, uint32_t generation) {
    return (slot + 1) | ((generation & kLockGenerationMask) << kLockSlotBits);
}

// The owner slot a lock's word names.
inline uint32_t SlotOfLockWord(uint32_t word) { return (word & ((uint32_t(1) << kLockSlotBits) - 1)) - 1; }

// The body length of an entry's message, from the record after its header.
inline uint32_t BodyLengthOf(const RingEntry *e) { return RecordBodyLength(reinterpret_cast<const char *>(e + 1)); }

// The processes that hold entries, so that a get can tell whether a holder died by looking at
// each holder once rather than at every held entry. Holders beyond the table are "untracked":
// then every held entry is looked at.
constexpr int kHolderTable = 64;
struct RingHolder {
    uint32_t slot, generation;
    uint64_t entries;  // 0: a free row
};

// Messages of one environment taken by gets outside units and not yet deleted there; the keys
// are in seqs (the header's array of the table). A note is written before the count that covers
// it, so a process that dies in between leaves the table as it was. Gets take the oldest
// message, so notes mostly come in the order of their keys: while they do (unsorted == 0) a look
// for a key is a binary search. A note below the last one marks the table unsorted before it
// counts; the mark goes once the table is empty.
struct TakenNotes {
    uint32_t count;
    uint32_t unsorted;
    uint64_t sinceNs;
};

struct ExpressRing::Header {
    uint32_t magic;
    uint32_t reserved;
    char bootId[40];
    // The lock: who holds it (its word, 0 when free), how many takers sleep on it, and the
    // monotonic time by which the last of their sleeps ends.
    std::atomic<uint32_t> lockHolder;
    std::atomic<uint32_t> lockSleepers;
    std::atomic<uint64_t> lockSleepUntil;
    uint64_t capacity;
    uint64_t head, tail;  // byte counters; position = counter % capacity
    uint64_t count, bytes;  // of the messages, not the held entries
    uint64_t moving;
    uint64_t held;
    uint64_t scan;  // every entry from head to here is taken or held: the search starts here
    uint64_t untracked;  // held entries whose holder has no row in holders
    RingHolder holders[kHolderTable];
    std::atomic<uint64_t> nextSeq;
    // The unit whose commit is removing its entries (committing != 0). Rings made before
    // these fields have zeros here: no commit under way.
    uint32_t committingSlot, committingGeneration;
    uint64_t committingUnit;
    uint32_t committing;
    // A spill under way (spilling != 0): the messages from spillFirst to spillLast that it
    // copies into the overflow, which go from the ring once the overflow has them.
    uint32_t spilling;
    uint64_t spillFirst, spillLast;
    // Messages of the queue's file and of its overflow taken by gets outside units and not yet
    // deleted there, one table for each (NoteTable).
    TakenNotes notes[kNoteTables];
    uint64_t fileSeqs[kTakenLimit[kFileNotes]];
    uint64_t overflowSeqs[kTakenLimit[kOverflowNotes]];
};
static_assert(sizeof(std::atomic<uint64_t>) == 8, "a plain 64-bit word in the shared header");
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free,
              "the lock's words are plain 32-bit futex words in the shared header");

}  // namespace qmgr

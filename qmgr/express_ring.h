// The express ring of a queue: express messages in a shared file mapping, in front of the
// queue's LMDB environment, so that an express put or get costs no write transaction.
// Internal to qmgr.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qmgr {

/// One entry in the ring: this header, then the message record; lengths are multiples of 16.
struct RingEntry {
    uint32_t length;  ///< of the whole entry, header included
    uint32_t kind;    ///< kRingMessage or kRingPad (skip to the start of the data)
    uint64_t seq;     ///< the queue's sequence number, shared with the store's messages
};
constexpr uint32_t kRingMessage = 1, kRingPad = 2;

class ExpressRing {
public:
    /// Maps (creating or renewing) the ring file. A ring left from an earlier boot of the
    /// machine is emptied: express messages do not outlive the machine. firstSeq gives the
    /// sequence to start from when the ring is made new. Returns 0 or an errno.
    int Open(const std::string &path, uint64_t capacity, uint64_t (*firstSeq)(void *), void *context);
    void Close();

    /// Locks the ring (a robust lock shared by every process). When the last holder died with
    /// it, repairs the ring first: counts again, and drops the head if it is the entry that
    /// holder was moving into the store and inStore says it got there. Returns 0 or an errno.
    int Lock(bool (*inStore)(void *, uint64_t), void *context);
    void Unlock();

    // The calls below need the lock.
    /// Room for an entry with a record of recordSize bytes; assigns its sequence number.
    /// Null when the ring is full (or the record too big for it).
    char *Reserve(size_t recordSize, uint64_t *seq);
    /// Publishes the entry that Reserve returned.
    void Publish(uint32_t bodyLength);
    /// The oldest entry, or null.
    const RingEntry *Head();
    void PopHead(uint32_t bodyLength);
    /// Marks the head as being moved into the store (0: nothing moving).
    void SetMoving(uint64_t seq);
    uint64_t Count() const;
    uint64_t Bytes() const;
    /// Removes everything; returns how many messages went.
    uint64_t Clear();
    /// Calls each(context, entry) for every message, oldest first.
    void ForEach(void (*each)(void *, const RingEntry *), void *context);

    /// The queue's next sequence number (shared by ring and store).
    std::atomic<uint64_t> &NextSeq();
    bool IsOpen() const { return header_ != nullptr; }

private:
    struct Header;
    void Repair(bool (*inStore)(void *, uint64_t), void *context);
    RingEntry *At(uint64_t position) const;

    Header *header_ = nullptr;
    char *data_ = nullptr;
    size_t mapped_ = 0;
    size_t pending_ = 0;  // length of the entry Reserve handed out (with any pad before it)
    size_t padBefore_ = 0;
};

}  // namespace qmgr

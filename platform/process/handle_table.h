// Handle table of the local runtimes: turns opaque handle values into objects without a lock.
//
// A handle is a slot index and the slot's generation at the time it was issued. Looking one up
// reads two atomics and takes no lock, so many threads can use their own handles at once;
// only issuing and withdrawing a handle take the table's mutex. A withdrawn handle fails its
// lookup because the slot's generation has moved on, also when the slot is reused. A caller
// that must not have its object freed under it (a receive that a close in another thread
// cancels) pins it for the length of the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

namespace platform {

template <typename T>
class HandleTable {
public:
    static constexpr uint32_t kChunkSize = 256;
    static constexpr uint32_t kMaxChunks = 1000;  // room for 256000 open handles
    static constexpr uint32_t kCapacity = kChunkSize * kMaxChunks;
    /// Marks the generation of a withdrawn slot; issued generations never carry it.
    static constexpr uint32_t kWithdrawn = 0x80000000u;

    HandleTable() = default;
    HandleTable(const HandleTable &) = delete;
    HandleTable &operator=(const HandleTable &) = delete;

    /// Issues a handle for object. False when the table is full or out of memory.
    /// generationMask limits the generations handed out (for handles narrower than 64 bits);
    /// a generation is never 0 and never has the top bit set.
    bool Insert(T *object, uint32_t generationMask, uint32_t *index, uint32_t *generation) {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t slotIndex;
        Slot *slot = TakeFreeSlot(&slotIndex);
        if (slot == nullptr) return false;
        uint32_t previous = slot->generation.load(std::memory_order_relaxed) & (kWithdrawn - 1);
        uint32_t next = (previous + 1) & generationMask & (kWithdrawn - 1);
        if (next == 0) next = 1;
        slot->object.store(object, std::memory_order_relaxed);
        slot->generation.store(next, std::memory_order_release);
        *index = slotIndex;
        *generation = next;
        return true;
    }

    /// The object of a handle, or null when the handle is not (or no longer) issued.
    T *Find(uint32_t index, uint32_t generation) const {
        Slot *slot = SlotOf(index, generation);
        if (slot == nullptr || slot->generation.load(std::memory_order_acquire) != generation) return nullptr;
        return slot->object.load(std::memory_order_acquire);
    }

    /// Withdraws a handle and returns its object, or null when it was not issued.
    T *Remove(uint32_t index, uint32_t generation) {
        T *object = Withdraw(index, generation);
        if (object != nullptr) Release(index);
        return object;
    }

    /// The object of a handle, held so that a close in another thread waits for the caller's
    /// Unpin before it frees the object. Null when the handle is not issued.
    T *Pin(uint32_t index, uint32_t generation) {
        Slot *slot = SlotOf(index, generation);
        if (slot == nullptr) return nullptr;
        // Counting first and checking after pairs with Withdraw's change-then-count: one of
        // the two sides always sees the other.
        slot->users.fetch_add(1, std::memory_order_seq_cst);
        T *object = nullptr;
        if (slot->generation.load(std::memory_order_seq_cst) == generation)
            object = slot->object.load(std::memory_order_acquire);
        if (object == nullptr) slot->users.fetch_sub(1, std::memory_order_release);
        return object;
    }
    void Unpin(uint32_t index) {
        chunks_[index / kChunkSize].load(std::memory_order_acquire)[index % kChunkSize].users.fetch_sub(
            1, std::memory_order_release);
    }

    /// First half of a close: the handle stops resolving, but its slot is not reused until
    /// Release, so WaitUnpinned waits only for the callers of this handle.
    T *Withdraw(uint32_t index, uint32_t generation) {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot *slot = SlotOf(index, generation);
        if (slot == nullptr || slot->generation.load(std::memory_order_relaxed) != generation) return nullptr;
        T *object = slot->object.load(std::memory_order_relaxed);
        if (object == nullptr) return nullptr;
        // Moving the generation off any value a handle can carry refuses the old handle
        // also after the slot has been reused many times.
        slot->generation.store(generation | kWithdrawn, std::memory_order_seq_cst);
        slot->object.store(nullptr, std::memory_order_relaxed);
        return object;
    }
    /// Waits until no caller holds a withdrawn handle's object.
    void WaitUnpinned(uint32_t index) const {
        const Slot &slot = chunks_[index / kChunkSize].load(std::memory_order_acquire)[index % kChunkSize];
        while (slot.users.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
    /// Second half of a close: the slot may be issued again.
    void Release(uint32_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot &slot = chunks_[index / kChunkSize].load(std::memory_order_relaxed)[index % kChunkSize];
        slot.nextFree = freeHead_;
        freeHead_ = index + 1;
    }

private:
    // A cache line each: the pin counts of different threads' handles must not share one.
    struct alignas(64) Slot {
        std::atomic<T *> object{nullptr};
        std::atomic<uint32_t> generation{0};
        std::atomic<uint32_t> users{0};
        uint32_t nextFree = 0;  // index + 1 of the next free slot; 0 ends the list
    };

    Slot *SlotOf(uint32_t index, uint32_t generation) const {
        if (index >= kCapacity || generation == 0) return nullptr;
        Slot *chunk = chunks_[index / kChunkSize].load(std::memory_order_acquire);
        return chunk == nullptr ? nullptr : &chunk[index % kChunkSize];
    }

    Slot *TakeFreeSlot(uint32_t *slotIndex) {
        if (freeHead_ != 0) {
            uint32_t index = freeHead_ - 1;
            Slot *slot = &chunks_[index / kChunkSize].load(std::memory_order_relaxed)[index % kChunkSize];
            freeHead_ = slot->nextFree;
            *slotIndex = index;
            return slot;
        }
        if (used_ == kCapacity) return nullptr;
        uint32_t chunkIndex = used_ / kChunkSize;
        Slot *chunk = chunks_[chunkIndex].load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            chunk = new (std::nothrow) Slot[kChunkSize];
            if (chunk == nullptr) return nullptr;
            chunks_[chunkIndex].store(chunk, std::memory_order_release);
        }
        *slotIndex = used_++;
        return &chunk[*slotIndex % kChunkSize];
    }

    // Chunks are never freed: a lookup racing with growth must always find valid memory.
    std::atomic<Slot *> chunks_[kMaxChunks] = {};
    std::mutex mutex_;
    uint32_t freeHead_ = 0;
    uint32_t used_ = 0;
};

}  // namespace platform

// The storage of a session's buffers that grow with the frames, replies and bodies: past
// kOwnMappingBytes each allocation is a mapping of its own, made and unmapped here, so that a
// large buffer given back returns to the system at once whatever malloc's thresholds are: the
// gateway raises malloc's own threshold while it sends a large frame, so that the store's
// buffers for it are reused from the heap rather than mapped and faulted in afresh at every
// put (see allocator.cpp).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace gateway {

/// Buffers at least this large get a mapping of their own.
constexpr size_t kOwnMappingBytes = 256 * 1024;

template <typename T>
struct MappedAllocator {
    using value_type = T;

    MappedAllocator() = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U> &) {}

    T *allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < kOwnMappingBytes) return static_cast<T *>(::operator new(bytes));
        void *map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T *>(map);
    }

    // A vector gives back each run with the count it asked for, so the size tells how it was made.
    void deallocate(T *p, size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < kOwnMappingBytes) {
            ::operator delete(p);
            return;
        }
        munmap(p, bytes);
    }

    template <typename U>
    bool operator==(const MappedAllocator<U> &) const {
        return true;
    }
    template <typename U>
    bool operator!=(const MappedAllocator<U> &) const {
        return false;
    }
};

/// A byte buffer of a session.
using SessionBytes = std::vector<uint8_t, MappedAllocator<uint8_t>>;

}  // namespace gateway

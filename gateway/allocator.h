// The gateway's malloc settings, and the large sends during which malloc's heap serves the
// store's large buffers.
#pragma once

namespace gateway {

/// Sets malloc up for a thread per connection (allocator.cpp tells why). Once, before the
/// first connection's thread starts.
void TuneAllocator();

/// Gives what freed memory malloc's heaps keep back to the system (after a connection ends).
void GiveFreedMemoryBack();

/// While one exists, malloc serves allocations up to 32 MiB from its heap, rather than mapping
/// those of kOwnMappingBytes or more apart: held around the send of a large frame, whose record
/// LMDB may copy into pages that it allocates for the write and frees after the commit.
class HeapServesLargeBuffers {
public:
    HeapServesLargeBuffers();
    ~HeapServesLargeBuffers();
    HeapServesLargeBuffers(const HeapServesLargeBuffers &) = delete;
    HeapServesLargeBuffers &operator=(const HeapServesLargeBuffers &) = delete;
};

}  // namespace gateway

// malloc, set for a thread per connection (each figure measured with rounds of connections):
// - one arena per thread would keep what each thread freed, and the resident size would grow
//   with every round of connections: two arenas serve them all, as the sessions allocate
//   nothing per message;
// - allocations of kOwnMappingBytes or more get mappings of their own, so that one given back
//   returns to the system at once (glibc's moving threshold would rise with the first large
//   buffer freed and keep the later ones in the heap); the session's own large buffers map
//   themselves (mapped_buffer.h), as they must whatever the threshold is;
// - but while a large frame is sent, the heap serves up to kHeapServesUpTo: LMDB allocates
//   the pages of a large record afresh for every write into the queue's overflow and frees
//   them after the commit, and as a mapping of its own each was faulted in page by page at
//   every put (256 faults per 1 MiB message, a third of the gateway's time). Not always:
//   LMDB's lists of an environment (1 and 2 MiB, allocated when a queue opens, freed when its
//   last handle closes) would then stay behind in the heap's top, which the second arena
//   keeps (malloc_trim leaves it alone);
// - fixing that threshold fixes the trim threshold too, at 128 KiB, and the heap's top would
//   then be given back and faulted in again under the store's per-message buffers (a sixth
//   slower with 64 KiB messages on 8 threads): it is kept up to kKeptHeapTop instead, low
//   enough that the second arena's top stays small, and malloc_trim after each connection
//   gives back the rest.
#include "gateway/allocator.h"

#include <malloc.h>

#include <mutex>

#include "gateway/mapped_buffer.h"

namespace gateway {

namespace {

constexpr int kMallocArenas = 2;
constexpr int kKeptHeapTop = 4 * 1024 * 1024;
// The most glibc lets its heap serve on 64-bit systems, above the records of the default
// frame limit.
constexpr int kHeapServesUpTo = 32 * 1024 * 1024;

std::mutex largeSendsLock;
int largeSends = 0;  // HeapServesLargeBuffers that exist

}  // namespace

void TuneAllocator() {
    mallopt(M_ARENA_MAX, kMallocArenas);
    mallopt(M_MMAP_THRESHOLD, int(kOwnMappingBytes));
    mallopt(M_TRIM_THRESHOLD, kKeptHeapTop);
}

// Per large send, a lock and at most one mallopt each way: small beside the copies of a
// frame of 256 KiB or more.
HeapServesLargeBuffers::HeapServesLargeBuffers() {
    std::lock_guard<std::mutex> g(largeSendsLock);
    if (largeSends++ == 0) mallopt(M_MMAP_THRESHOLD, kHeapServesUpTo);
}

HeapServesLargeBuffers::~HeapServesLargeBuffers() {
    std::lock_guard<std::mutex> g(largeSendsLock);
    if (--largeSends == 0) mallopt(M_MMAP_THRESHOLD, int(kOwnMappingBytes));
}

// A sanitizer's allocator stands in for glibc's malloc, whose arenas it never sets up: their
// trim would walk them, and crashes now and then when connections end together.
void GiveFreedMemoryBack() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    malloc_trim(0);
#endif
}

}  // namespace gateway

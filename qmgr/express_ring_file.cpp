// The express ring's file: made with its blocks reserved, mapped (made new when it is left from
// an earlier boot), grown in place, given its first size again, and unmapped.
#include "qmgr/express_ring.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qmgr/express_ring_layout.h"

namespace qmgr {

namespace {
// Marks a ring file that has been set up; a file without it is made new.
// Rings of an earlier layout (before held entries, under a pthread mutex, or before the
// overflow's notes) carry another mark and are made new.
constexpr uint32_t kRingMagic = 0x35474E51;  // "QNG5"

// A ring that puts find full doubles, up to this (unless its queue has a limit of its own); past
// it (or when the disk has no room) express messages go to the queue's file. Not further by
// default: the kernel writes the ring's pages back to disk as they change, and a ring much
// larger than this keeps the disk busy with messages that never need to be there.
constexpr uint64_t kGrowLimit = uint64_t(64) << 20;
// The queue's own limit and the ring's first size, written when the ring file is made, at the
// end of the header page, which setting the ring up anew leaves alone.
constexpr off_t kGrowLimitOffset = off_t(kHeaderSize) - 8;
constexpr off_t kFirstSizeOffset = off_t(kHeaderSize) - 16;

int LockFile(int fd, short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    while (fcntl(fd, F_SETLKW, &fl) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// Sizes the file for a ring of capacity bytes when it is smaller. Blocks are reserved up front:
// a store of a full disk under a shared mapping would end the process with SIGBUS instead of
// failing here.
int SizeRingFile(int fd, uint64_t capacity) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    uint64_t size = kHeaderSize + capacity;
    if (uint64_t(st.st_size) >= size) return 0;
    return posix_fallocate(fd, 0, off_t(size));
}

// The capacity that a ring file of this size holds, or defaultCapacity for a file not yet made.
uint64_t CapacityOfFile(int fd, uint64_t defaultCapacity) {
    struct stat st;
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) <= kHeaderSize) return defaultCapacity;
    return (uint64_t(st.st_size) - kHeaderSize) & ~uint64_t(kAlign - 1);
}
}  // namespace

void ReadBootId(char out[40]) {
    std::memset(out, 0, 40);
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, out, 39);
    (void)n;
    close(fd);
}

int ExpressRing::Create(const std::string &path, uint64_t capacity, uint64_t growLimit) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int err = SizeRingFile(fd, capacity);
    if (err == 0 && pwrite(fd, &growLimit, sizeof growLimit, kGrowLimitOffset) != ssize_t(sizeof growLimit)) err = errno;
    if (err == 0 && pwrite(fd, &capacity, sizeof capacity, kFirstSizeOffset) != ssize_t(sizeof capacity)) err = errno;
    close(fd);
    return err;
}

int ExpressRing::ShrinkIfEmpty(const std::string &path, uint64_t defaultCapacity) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = LockFile(fd, F_WRLCK);
    void *map = MAP_FAILED;
    if (err == 0) {
        map = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) err = errno;
    }
    if (err == 0) {
        Header *h = static_cast<Header *>(map);
        uint64_t first = 0;
        std::memcpy(&first, static_cast<char *>(map) + kFirstSizeOffset, sizeof first);
        if (first == 0) first = defaultCapacity;
        // Notes of taken messages must outlive the shrink: their messages are still in the file
        // or the overflow.
        bool empty = h->magic != kRingMagic || (h->head == h->tail && h->held == 0 && h->notes[kFileNotes].count == 0 &&
                                                 h->notes[kOverflowNotes].count == 0);
        struct stat st;
        if (empty && fstat(fd, &st) == 0 && uint64_t(st.st_size) > kHeaderSize + first) {
            h->magic = 0;  // the next open sets it up anew, as large as its file
            if (ftruncate(fd, off_t(kHeaderSize + first)) != 0) err = errno;
        }
        munmap(map, kHeaderSize);
    }
    LockFile(fd, F_UNLCK);
    close(fd);
    return err;
}

uint64_t ExpressRing::GrowLimit() const {
    uint64_t limit;
    std::memcpy(&limit, reinterpret_cast<const char *>(header_) + kGrowLimitOffset, sizeof limit);
    return limit != 0 ? limit : kGrowLimit;
}

int ExpressRing::Open(const std::string &path, uint64_t defaultCapacity, uint64_t (*firstSeq)(void *),
                      void *context, const RingLocker &locker) {
    if (locker.slot >= (uint32_t(1) << kLockSlotBits) - 1) return EINVAL;
    locker_ = locker;
    lockWord_ = LockWordOf(locker.slot, locker.generation);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    // Setting up is done under a file lock, so two processes never both make the ring new.
    int err = LockFile(fd, F_WRLCK);
    uint64_t fileCapacity = CapacityOfFile(fd, defaultCapacity);
    if (err == 0) err = SizeRingFile(fd, fileCapacity);
    void *map = MAP_FAILED;
    if (err == 0) {
        map = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) err = errno;
    }
    if (err == 0) {
        static_assert(sizeof(Header) <= size_t(kFirstSizeOffset), "the header fits its page, before the sizes");
        Header *h = static_cast<Header *>(map);
        char boot[40];
        ReadBootId(boot);
        // A ring that grew keeps its capacity in its header; its file may be larger still, by a
        // growth whose process died before it was done.
        bool sound = h->magic == kRingMagic && std::memcmp(h->bootId, boot, sizeof boot) == 0 &&
                     h->capacity != 0 && h->capacity % kAlign == 0 && h->capacity <= fileCapacity;
        if (!sound) {
            h->magic = 0;
            h->lockHolder.store(0);
            h->lockSleepers.store(0);
            h->lockSleepUntil.store(0);
            h->capacity = fileCapacity;
            h->head = h->tail = h->count = h->bytes = h->moving = h->held = h->scan = h->untracked = 0;
            std::memset(h->holders, 0, sizeof h->holders);
            h->committing = h->spilling = 0;
            std::memset(h->notes, 0, sizeof h->notes);
            h->nextSeq.store(firstSeq(context));
            std::memcpy(h->bootId, boot, sizeof boot);
            h->magic = kRingMagic;
        }
        header_ = h;
        path_ = path;
        err = MapData(fd, h->capacity);
        if (err != 0) {
            munmap(map, kHeaderSize);
            header_ = nullptr;
        }
    }
    LockFile(fd, F_UNLCK);
    close(fd);
    return err;
}

// The messages are mapped apart from the header, so that a growth can move their mapping while
// the lock in the header stays where every thread of the process waits on it.
int ExpressRing::MapData(int fd, uint64_t capacity) {
    void *map = mmap(nullptr, size_t(capacity), PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(kHeaderSize));
    if (map == MAP_FAILED) return errno;
    data_ = static_cast<char *>(map);
    mappedCapacity_ = capacity;
    return 0;
}

// Doubles the ring, up to its limit, keeping every entry at its position: an entry at counter p
// lies at p mod capacity, so in a ring twice as large the entries of every other stretch of
// `capacity` counters move up by the old capacity. Head and tail are at most one capacity apart,
// so at most one stretch moves, in one copy to the new half. The old layout stays untouched until
// the new capacity is written, so a process that dies in between leaves the ring as it was.
bool ExpressRing::Grow() {
    Header *h = header_;
    uint64_t old = h->capacity, grown = old * 2;
    if (grown > GrowLimit()) return false;
    int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool sized = SizeRingFile(fd, grown) == 0;
    close(fd);
    if (!sized) return false;  // the disk is full: the ring stays as it is
    void *map = mremap(data_, size_t(mappedCapacity_), size_t(grown), MREMAP_MAYMOVE);
    if (map == MAP_FAILED) return false;
    data_ = static_cast<char *>(map);
    mappedCapacity_ = grown;
    for (uint64_t stretch = h->head / old; h->tail > h->head && stretch <= (h->tail - 1) / old; ++stretch) {
        if (stretch % 2 == 0) continue;
        uint64_t from = std::max(h->head, stretch * old), to = std::min(h->tail, (stretch + 1) * old);
        std::memcpy(data_ + from % old + old, data_ + from % old, size_t(to - from));
    }
    h->capacity = grown;
    return true;
}

void ExpressRing::Close() {
    if (header_ != nullptr) {
        munmap(data_, size_t(mappedCapacity_));
        munmap(header_, kHeaderSize);
    }
    header_ = nullptr;
}

}  // namespace qmgr

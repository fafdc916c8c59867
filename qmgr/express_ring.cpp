// The express ring: a byte ring of message entries in a shared file, under a lock that a taker
// takes over from a holder that died.
#include "qmgr/express_ring.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qmgr/futex.h"
#include "qmgr/record.h"

namespace qmgr {

namespace {
// Marks a ring file that has been set up; a file without it is made new.
// Rings of an earlier layout (before held entries, under a pthread mutex, or before the
// overflow's notes) carry another mark and are made new.
constexpr uint32_t kRingMagic = 0x35474E51;  // "QNG5"
constexpr size_t kHeaderSize = 4096;
constexpr size_t kAlign = 16;
// A ring that puts find full doubles, up to this (unless its queue has a limit of its own); past
// it (or when the disk has no room) express messages go to the queue's file. Not further by
// default: the kernel writes the ring's pages back to disk as they change, and a ring much
// larger than this keeps the disk busy with messages that never need to be there.
constexpr uint64_t kGrowLimit = uint64_t(64) << 20;
// The queue's own limit and the ring's first size, written when the ring file is made, at the
// end of the header page, which setting the ring up anew leaves alone.
constexpr off_t kGrowLimitOffset = off_t(kHeaderSize) - 8;
constexpr off_t kFirstSizeOffset = off_t(kHeaderSize) - 16;

size_t Align(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// The lock's word for a holder (see kLockSlotBits): never 0.
uint32_t LockWordOf(uint32_t slot, uint32_t generation) {
    return (slot + 1) | ((generation & kLockGenerationMask) << kLockSlotBits);
}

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
}  // namespace

void ReadBootId(char out[40]) {
    std::memset(out, 0, 40);
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, out, 39);
    (void)n;
    close(fd);
}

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


namespace {
// Counts one more (or, with delta -1, one fewer) held entry for its holder.
void CountHolder(uint64_t *untracked, RingHolder *table, uint32_t slot, uint32_t generation, int delta) {
    RingHolder *free = nullptr;
    for (int i = 0; i < kHolderTable; ++i) {
        RingHolder &r = table[i];
        if (r.entries != 0 && r.slot == slot && r.generation == generation) {
            if (delta > 0) {
                r.entries += 1;
            } else if (r.entries > 0) {
                r.entries -= 1;
            }
            return;
        }
        if (r.entries == 0 && free == nullptr) free = &r;
    }
    if (delta < 0) {
        if (*untracked > 0) *untracked -= 1;
    } else if (free != nullptr) {
        *free = RingHolder{slot, generation, 1};
    } else {
        *untracked += 1;
    }
}
}  // namespace

namespace {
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

// Another process grew the ring: map as much of the file as it holds now.
int ExpressRing::FollowCapacity() {
    if (header_->capacity == mappedCapacity_) return 0;
    void *map = mremap(data_, size_t(mappedCapacity_), size_t(header_->capacity), MREMAP_MAYMOVE);
    if (map == MAP_FAILED) return errno;
    data_ = static_cast<char *>(map);
    mappedCapacity_ = header_->capacity;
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

// The lock
// --------
// The lock's word holds its holder's name (LockWordOf: owner slot and generation bits), 0 when
// free: a taker takes it with one compare-and-swap from 0, the holder gives it back with one
// store of 0. Beside it, lockSleepers counts the takers that sleep on the word (a futex), so
// that the release enters the kernel only when one may sleep there.
//
// A sleeper counts itself (and notes when its sleep ends, below) before it reads the word, and
// the holder clears the word before it reads the count, all in the one total order of
// sequentially consistent operations: either the holder sees the sleeper counted and wakes
// it, or the sleeper sees the word free (or, the kernel comparing the word once more, finds it
// changed and does not sleep). No sleeper is missed; and every sleep is bounded anyway
// (kSleepNs).
//
// A holder that dies leaves its name in the word. A sleeper that finds the same name there
// for a whole sleep asks whether its process still lives (the locker's alive: its owner slot's
// byte lock and generation), and takes over a dead holder's word with one compare-and-swap from
// exactly that name, so that of several takers one repairs the ring and the others wait for it.
// The holder's own process is alive by definition (its threads share its name and wait).
//
// A sleeper that dies in its sleep never takes itself off the count. So the sleepers also
// note in lockSleepUntil the time their sleeps end (each sleep ends at that time at the
// latest), and a release wakes only while that time is ahead: a dead sleeper's count then costs
// a release a look at the clock, not a system call.
//
// A holder that is stopped (SIGSTOP, Ctrl-Z, a debugger) lives, and would go on writing the
// ring where it stopped once continued, so nobody takes over from it; a sleeper gives up
// instead, as its RingLockWait says: after its deadline once it has seen the same holder stopped
// for a whole sleep (asked, like alive, once a sleep), or after its bound whatever the holder
// does. Giving up changes nothing in the ring, so the stopped holder finds it as it left it.
namespace {
// The lock is held for a few hundred nanoseconds at a time (a put's copy, a get's hold, a
// commit's settle), far less than a sleep in the kernel and the wake-up that the release then
// owes the sleeper: a taker that finds it held watches it for a while first. It watches the
// word rather than trying the compare-and-swap again, which would take the word's cache line
// from the holder at every try.
constexpr int kSpins = 256;  // some tens of microseconds: a few holds in a row
// How long a sleeper sleeps before it looks again; a holder dead inside the lock costs the next
// taker this much (and the spins) before it takes over.
constexpr uint64_t kSleepNs = 4ull * 1000 * 1000;

bool TakeFree(std::atomic<uint32_t> &word, uint32_t name) {
    uint32_t free = 0;
    return word.compare_exchange_strong(free, name, std::memory_order_acquire, std::memory_order_relaxed);
}

// Moves the end of the sleeps to untilNs when that is later.
void SleepUntilAtLeast(std::atomic<uint64_t> &sleepUntil, uint64_t untilNs) {
    uint64_t was = sleepUntil.load(std::memory_order_seq_cst);
    while (was < untilNs && !sleepUntil.compare_exchange_weak(was, untilNs, std::memory_order_seq_cst)) {
    }
}

// The owner slot a lock's word names.
uint32_t SlotOfLockWord(uint32_t word) { return (word & ((uint32_t(1) << kLockSlotBits) - 1)) - 1; }
}  // namespace

bool ExpressRing::HolderDied(uint32_t holder) const {
    if (holder == lockWord_) return false;
    return !locker_.alive(locker_.context, SlotOfLockWord(holder), holder >> kLockSlotBits);
}

bool ExpressRing::HolderStopped(uint32_t holder) const {
    return holder != lockWord_ && locker_.stopped(locker_.context, SlotOfLockWord(holder));
}

int ExpressRing::TakeHeldLock(RingLockWait wait, uint32_t *dead) {
    std::atomic<uint32_t> &word = header_->lockHolder;
    for (int i = 0; i < kSpins; ++i) {
        if (word.load(std::memory_order_relaxed) == 0 && TakeFree(word, lockWord_)) return 0;
        CpuRelax();
    }
    return TakeLockSleeping(wait, dead);
}

int ExpressRing::TakeLockSleeping(RingLockWait wait, uint32_t *dead) {
    std::atomic<uint32_t> &word = header_->lockHolder;
    header_->lockSleepers.fetch_add(1, std::memory_order_seq_cst);
    uint32_t seen = 0;
    uint64_t seenSince = 0, began = MonoNs();
    uint64_t giveUpAt = wait.boundNs > UINT64_MAX - began ? UINT64_MAX : began + wait.boundNs;
    int rc = 0;
    for (;;) {
        uint64_t now = MonoNs(), until = now + kSleepNs;
        SleepUntilAtLeast(header_->lockSleepUntil, until);  // before the look at the word
        uint32_t holder = word.load(std::memory_order_seq_cst);
        if (holder == 0) {
            if (TakeFree(word, lockWord_)) break;
            continue;
        }
        if (holder != seen) {
            seen = holder;
            seenSince = now;
        } else if (now - seenSince >= kSleepNs) {
            if (HolderDied(holder)) {
                if (word.compare_exchange_strong(holder, lockWord_, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                    *dead = seen;
                    break;
                }
                continue;  // another taker was first
            }
            seenSince = now;  // alive: ask again after another sleep
            if (now >= wait.untilNs && HolderStopped(holder)) {
                rc = ETIMEDOUT;
                break;
            }
        }
        if (now >= giveUpAt) {
            rc = ETIMEDOUT;
            break;
        }
        FutexWaitUntil(&word, holder, std::min(until, giveUpAt));
    }
    header_->lockSleepers.fetch_sub(1, std::memory_order_relaxed);
    return rc;
}

void ExpressRing::ReleaseLock(uint32_t value) {
    Header *h = header_;
    h->lockHolder.store(value, std::memory_order_seq_cst);
    if (h->lockSleepers.load(std::memory_order_seq_cst) != 0 &&
        h->lockSleepUntil.load(std::memory_order_seq_cst) > MonoNs())
        FutexWake(&h->lockHolder, 1);
}

int ExpressRing::Lock(bool (*inStore)(void *, uint64_t), uint64_t (*spilledUpTo)(void *), void *context,
                      RingLockWait wait) {
    uint32_t deadHolder = 0;
    if (!TakeFree(header_->lockHolder, lockWord_)) {  // a free lock costs the one compare-and-swap
        int rc = TakeHeldLock(wait, &deadHolder);
        if (rc != 0) return rc;
    }
    int rc = FollowCapacity();  // before anything reads the entries
    if (rc != 0) {
        // The repair is still owed: a dead holder's name goes back into the word, for the next
        // taker to find.
        ReleaseLock(deadHolder);
        return rc;
    }
    if (deadHolder != 0) Repair(inStore, spilledUpTo, context);
    return 0;
}

void ExpressRing::Unlock() { ReleaseLock(0); }

bool ExpressRing::HolderSlot(uint32_t *slot) const {
    uint32_t holder = header_->lockHolder.load(std::memory_order_relaxed);
    if (holder == 0) return false;
    *slot = SlotOfLockWord(holder);
    return true;
}

RingEntry *ExpressRing::At(uint64_t position) const {
    return reinterpret_cast<RingEntry *>(data_ + position % header_->capacity);
}

uint64_t ExpressRing::PositionOf(const RingEntry *entry) const {
    uint64_t offset = uint64_t(reinterpret_cast<const char *>(entry) - data_);
    uint64_t capacity = header_->capacity;
    uint64_t position = header_->head - header_->head % capacity + offset;
    return position < header_->head ? position + capacity : position;
}

// A holder died inside the lock. Everything it wrote before moving the tail is invisible, so
// the entries between head and tail are whole; only the counts and a half-done move can be off.
// (A kind is one aligned word: an entry is a message, held or taken, never half of two.)
void ExpressRing::Repair(bool (*inStore)(void *, uint64_t), uint64_t (*spilledUpTo)(void *), void *context) {
    Header *h = header_;
    FinishCommit();
    // A spill whose holder died: when its commit got into the overflow, its messages are there
    // and must go from the ring; else the overflow has none of them and they stay.
    if (h->spilling != 0 && spilledUpTo(context) >= h->spillLast) DropSpilled();
    h->spilling = 0;
    SkipPads();
    if (h->moving != 0) {  // left by rings that moved a unit's get into the store
        const RingEntry *e = h->head < h->tail ? At(h->head) : nullptr;
        if (e != nullptr && e->kind == kRingMessage && e->seq == h->moving && inStore(context, h->moving))
            h->head += e->length;
        h->moving = 0;
    }
    uint64_t count = 0, bytes = 0, held = 0;
    h->untracked = 0;
    std::memset(h->holders, 0, sizeof h->holders);
    for (uint64_t p = h->head; p < h->tail;) {
        const RingEntry *e = At(p);
        size_t room = h->capacity - p % h->capacity;
        // A pad before a wrap fills what is left of the ring, which may be just 16 bytes: its
        // length and kind, without the rest of an entry's header.
        size_t shortest = e->kind == kRingPad ? kAlign : sizeof(RingEntry);
        if (e->length < shortest || e->length % kAlign != 0 || e->length > room ||
            (e->kind != kRingMessage && e->kind != kRingPad && e->kind != kRingHeld)) {
            h->tail = p;  // cannot happen with whole writes; keep what is sound
            break;
        }
        if (e->kind == kRingMessage) {
            ++count;
            bytes += RecordBodyLength(reinterpret_cast<const char *>(e + 1));
        }
        if (e->kind == kRingHeld) {
            ++held;
            CountHolder(&h->untracked, h->holders, e->holderSlot, e->holderGeneration, 1);
        }
        p += e->length;
    }
    h->count = count;
    h->bytes = bytes;
    h->held = held;
    h->scan = h->head;
}

// A holder died in the middle of its unit's commit: the rest of the unit's entries go too. The
// counts are made again by Repair after.
void ExpressRing::FinishCommit() {
    Header *h = header_;
    if (h->committing == 0) return;
    for (uint64_t p = h->head; p < h->tail; p += At(p)->length) {
        RingEntry *e = At(p);
        if (e->kind == kRingHeld && e->holderSlot == h->committingSlot &&
            e->holderGeneration == h->committingGeneration && e->holderUnit == h->committingUnit)
            e->kind = kRingPad;
    }
    h->committing = 0;
}

void ExpressRing::BeginCommit(uint32_t slot, uint32_t generation, uint64_t unit) {
    Header *h = header_;
    h->committingSlot = slot;
    h->committingGeneration = generation;
    h->committingUnit = unit;
    h->committing = 1;  // last: the unit is whole before it counts
}

void ExpressRing::EndCommit() { header_->committing = 0; }

// The pad an entry of need bytes needs before it at the tail (the rest of the ring when it does
// not fit before the end), or SIZE_MAX when the ring has no room for it.
size_t ExpressRing::PadFor(size_t need) const {
    const Header *h = header_;
    if (need > h->capacity / 8) return SIZE_MAX;
    size_t room = size_t(h->capacity - h->tail % h->capacity);
    size_t pad = need > room ? room : 0;
    return h->tail - h->head + pad + need > h->capacity ? SIZE_MAX : pad;
}

char *ExpressRing::Reserve(size_t recordSize, uint64_t *seq) {
    Header *h = header_;
    size_t need = Align(sizeof(RingEntry) + recordSize);
    size_t pad;
    while ((pad = PadFor(need)) == SIZE_MAX)
        if (!Grow()) return nullptr;
    if (pad != 0) {
        RingEntry *p = At(h->tail);
        p->length = uint32_t(pad);
        p->kind = kRingPad;
        p->seq = 0;
    }
    RingEntry *e = At(h->tail + pad);
    e->length = uint32_t(need);
    e->kind = kRingMessage;
    e->seq = *seq = h->nextSeq.fetch_add(1);
    e->holderSlot = e->holderGeneration = 0;
    e->holderUnit = 0;
    pending_ = need;
    padBefore_ = pad;
    return reinterpret_cast<char *>(e + 1);
}

void ExpressRing::Publish(uint32_t bodyLength) {
    header_->tail += padBefore_ + pending_;
    header_->count += 1;
    header_->bytes += bodyLength;
    pending_ = padBefore_ = 0;
}

// The space of taken entries at the head is free again.
void ExpressRing::SkipPads() {
    Header *h = header_;
    while (h->head < h->tail) {
        const RingEntry *e = At(h->head);
        if (e->kind != kRingPad) break;
        h->head += e->length;
    }
}

const RingEntry *ExpressRing::Head(RingHolderAlive alive, RingUnitCommitted committed, void *context,
                                   bool *othersHold) {
    Header *h = header_;
    SkipPads();
    if (h->scan < h->head) h->scan = h->head;
    // Each holder is looked at once; only when one died (or some are untracked) are the held
    // entries walked, and then all of a dead holder's entries go back in one pass.
    bool walk = h->untracked > 0;
    for (int i = 0; i < kHolderTable && !walk && h->held != 0; ++i) {
        const RingHolder &r = h->holders[i];
        if (r.entries == 0) continue;
        RingEntry probe{};
        probe.holderSlot = r.slot;
        probe.holderGeneration = r.generation;
        if (!alive(context, &probe, othersHold)) walk = true;
    }
    if (walk) {
        uint32_t liveSlot = UINT32_MAX, liveGeneration = 0;
        uint64_t first = UINT64_MAX;
        for (uint64_t p = h->head; p < h->tail; p += At(p)->length) {
            RingEntry *e = At(p);
            if (e->kind == kRingMessage && first == UINT64_MAX) first = p;
            if (e->kind != kRingHeld) continue;
            if (e->holderSlot == liveSlot && e->holderGeneration == liveGeneration) continue;
            if (alive(context, e, othersHold)) {
                liveSlot = e->holderSlot;
                liveGeneration = e->holderGeneration;
                continue;
            }
            CountHolder(&h->untracked, h->holders, e->holderSlot, e->holderGeneration, -1);
            h->held -= 1;
            if (committed(context, e)) {  // its holder died after the unit's decision
                e->kind = kRingPad;
                continue;
            }
            e->kind = kRingMessage;  // its holder died: back in its old place
            h->count += 1;
            h->bytes += RecordBodyLength(reinterpret_cast<const char *>(e + 1));
            if (first == UINT64_MAX) first = p;
        }
        SkipPads();
        h->scan = first == UINT64_MAX ? h->tail : first;
        return first == UINT64_MAX ? nullptr : At(first);
    }
    for (uint64_t p = h->scan; p < h->tail;) {
        RingEntry *e = At(p);
        if (e->kind == kRingMessage) {
            h->scan = p;
            return e;
        }
        p += e->length;
    }
    h->scan = h->tail;
    return nullptr;
}

void ExpressRing::Take(const RingEntry *entry, uint32_t bodyLength) {
    RingEntry *e = At(PositionOf(entry));
    e->kind = kRingPad;
    header_->count -= 1;
    header_->bytes -= bodyLength;
    SkipPads();
}

uint64_t ExpressRing::Hold(const RingEntry *entry, uint32_t slot, uint32_t generation, uint64_t unit) {
    uint64_t position = PositionOf(entry);
    RingEntry *e = At(position);
    e->holderSlot = slot;
    e->holderGeneration = generation;
    e->holderUnit = unit;
    e->kind = kRingHeld;  // last: the tag is whole before the entry counts as held
    CountHolder(&header_->untracked, header_->holders, slot, generation, 1);
    header_->held += 1;
    header_->count -= 1;
    header_->bytes -= RecordBodyLength(reinterpret_cast<const char *>(e + 1));
    return position;
}

bool ExpressRing::Settle(uint64_t position, uint64_t seq, uint32_t slot, uint32_t generation, uint64_t unit,
                         bool giveBack) {
    Header *h = header_;
    if (position < h->head || position >= h->tail) return false;
    RingEntry *e = At(position);
    if (e->kind != kRingHeld || e->seq != seq || e->holderSlot != slot || e->holderGeneration != generation ||
        e->holderUnit != unit)
        return false;
    CountHolder(&h->untracked, h->holders, slot, generation, -1);
    h->held -= 1;
    if (giveBack) {
        e->kind = kRingMessage;
        if (position < h->scan) h->scan = position;
        h->count += 1;
        h->bytes += RecordBodyLength(reinterpret_cast<const char *>(e + 1));
    } else {
        e->kind = kRingPad;
        SkipPads();
    }
    return true;
}

// The messages between spillFirst and spillLast are exactly those the spill copied: it held the
// lock from the first copy to here.
void ExpressRing::DropSpilled() {
    Header *h = header_;
    for (uint64_t p = h->head; p < h->tail; p += At(p)->length) {
        RingEntry *e = At(p);
        if (e->kind != kRingMessage || e->seq < h->spillFirst) continue;
        if (e->seq > h->spillLast) break;
        e->kind = kRingPad;
        h->count -= 1;
        h->bytes -= RecordBodyLength(reinterpret_cast<const char *>(e + 1));
    }
}

bool ExpressRing::Spill(size_t maxBytes, SpillSink *sink) {
    Header *h = header_;
    uint64_t first = 0, last = 0, moved = 0;
    for (uint64_t p = h->head; p < h->tail && moved < maxBytes; p += At(p)->length) {
        const RingEntry *e = At(p);
        if (e->kind != kRingMessage) continue;
        if (!sink->Write(e)) return false;
        if (first == 0) first = e->seq;
        last = e->seq;
        moved += e->length;
    }
    if (moved == 0) return false;
    h->spillFirst = first;
    h->spillLast = last;
    h->spilling = 1;  // before the commit: a holder that dies after it leaves Repair to finish
    if (!sink->Commit(last)) {
        h->spilling = 0;
        return false;
    }
    DropSpilled();
    h->spilling = 0;
    SkipPads();
    if (h->scan < h->head) h->scan = h->head;
    return true;
}

uint64_t *ExpressRing::NotedSeqs(NoteTable table) const {
    return table == kFileNotes ? header_->fileSeqs : header_->overflowSeqs;
}

// The stores of the notes reach the shared header in the order written, for a process that
// dies between two of them (the processor keeps the order of stores; this keeps the compiler's).
inline void InOrder() { std::atomic_signal_fence(std::memory_order_seq_cst); }

bool ExpressRing::MarkTaken(NoteTable table, uint64_t seq, uint64_t nowNs) {
    TakenNotes &t = header_->notes[table];
    uint64_t *seqs = NotedSeqs(table);
    if (t.count >= kTakenLimit[table]) return false;
    if (t.count == 0) t.sinceNs = nowNs;
    if (t.count != 0 && seq < seqs[t.count - 1]) t.unsorted = 1;
    seqs[t.count] = seq;
    InOrder();
    t.count += 1;  // last: the note is whole before it counts
    return true;
}

// The index of seq among the notes, or the count when it is not noted.
uint32_t ExpressRing::FindNote(NoteTable table, uint64_t seq) const {
    const TakenNotes &t = header_->notes[table];
    const uint64_t *seqs = NotedSeqs(table), *end = seqs + t.count;
    const uint64_t *at = t.unsorted != 0 ? std::find(seqs, end, seq) : std::lower_bound(seqs, end, seq);
    return at != end && *at == seq ? uint32_t(at - seqs) : t.count;
}

bool ExpressRing::IsTaken(NoteTable table, uint64_t seq) const { return FindNote(table, seq) != header_->notes[table].count; }

// In a sorted table the notes from i to j follow one another exactly when seqs[j] - seqs[i] is
// j - i (the keys are distinct and ascending): the run's end is found by a binary search.
bool ExpressRing::SkipNoted(NoteTable table, uint64_t seq, uint64_t *past) const {
    const TakenNotes &t = header_->notes[table];
    uint32_t i = FindNote(table, seq);
    if (i == t.count) return false;
    *past = seq + 1;
    if (t.unsorted != 0) return true;
    const uint64_t *seqs = NotedSeqs(table);
    uint32_t last = i, beyond = t.count;  // seqs[last] is in the run, seqs[beyond] is not
    while (beyond - last > 1) {
        uint32_t mid = last + (beyond - last) / 2;
        if (seqs[mid] - seq == mid - i) last = mid;
        else beyond = mid;
    }
    *past = seqs[last] + 1;
    return true;
}

uint32_t ExpressRing::Taken(NoteTable table, uint64_t *out, uint32_t max) const {
    const TakenNotes &t = header_->notes[table];
    uint32_t n = std::min(t.count, max);
    std::memcpy(out, NotedSeqs(table), n * sizeof *out);
    return n;
}

// Keeps the other notes, moved down in place: every note kept is written at or below where it
// was, so a process that dies in the middle leaves each kept note somewhere below the count,
// though not in order: the table counts as unsorted until the move is done. Mostly the notes
// dropped are the table's first ones (copied before the later ones came).
void ExpressRing::ForgetTaken(NoteTable table, const uint64_t *seqs, uint32_t count, uint64_t nowNs) {
    TakenNotes &t = header_->notes[table];
    uint64_t *notes = NotedSeqs(table);
    uint32_t kept = 0, unsorted = t.unsorted;
    t.unsorted = 1;
    InOrder();
    if (count <= t.count && std::equal(seqs, seqs + count, notes)) {
        kept = t.count - count;
        std::memmove(notes, notes + count, kept * sizeof *notes);
    } else {
        for (uint32_t i = 0; i < t.count; ++i) {
            if (std::find(seqs, seqs + count, notes[i]) != seqs + count) continue;
            notes[kept++] = notes[i];
        }
    }
    if (kept != 0) t.sinceNs = nowNs;  // those kept came after the copy: a batch anew
    InOrder();
    t.count = kept;
    InOrder();
    t.unsorted = kept != 0 ? unsorted : 0;
}


uint32_t ExpressRing::TakenCount(NoteTable table) const { return header_->notes[table].count; }
uint64_t ExpressRing::TakenSinceNs(NoteTable table) const {
    const TakenNotes &t = header_->notes[table];
    return t.count != 0 ? t.sinceNs : 0;
}

uint64_t ExpressRing::Count() const { return header_->count; }
uint64_t ExpressRing::Bytes() const { return header_->bytes; }
uint64_t ExpressRing::HeldCount() const { return header_->held; }
uint64_t ExpressRing::Capacity() const { return header_->capacity; }

uint64_t ExpressRing::Clear() {
    uint64_t removed = header_->count;
    for (uint64_t p = header_->head; p < header_->tail;) {
        RingEntry *e = At(p);
        if (e->kind == kRingMessage) e->kind = kRingPad;
        p += e->length;
    }
    header_->count = header_->bytes = 0;
    SkipPads();
    return removed;
}

void ExpressRing::ForEach(void (*each)(void *, const RingEntry *), void *context) {
    for (uint64_t p = header_->head; p < header_->tail;) {
        const RingEntry *e = At(p);
        if (e->kind == kRingMessage) each(context, e);
        p += e->length;
    }
}

std::atomic<uint64_t> &ExpressRing::NextSeq() { return header_->nextSeq; }

}  // namespace qmgr

// The express ring's lock, shared by every process that maps the ring, and the repair of the
// ring by a taker that took the lock over from a holder that died.
#include "qmgr/express_ring.h"

#include <errno.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "qmgr/express_ring_layout.h"
#include "qmgr/futex.h"

namespace qmgr {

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

// Another process grew the ring: map as much of the file as it holds now.
int ExpressRing::FollowCapacity() {
    if (header_->capacity == mappedCapacity_) return 0;
    void *map = mremap(data_, size_t(mappedCapacity_), size_t(header_->capacity), MREMAP_MAYMOVE);
    if (map == MAP_FAILED) return errno;
    data_ = static_cast<char *>(map);
    mappedCapacity_ = header_->capacity;
    return 0;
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
    h->count = h->bytes = h->held = h->untracked = 0;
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
        if (e->kind == kRingMessage) CountMessage(1, BodyLengthOf(e));
        if (e->kind == kRingHeld) CountHold(e->holderSlot, e->holderGeneration, 1);
        p += e->length;
    }
    h->scan = h->head;
}

}  // namespace qmgr

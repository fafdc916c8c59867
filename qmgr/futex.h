// The monotonic clock, and sleeps and wake-ups on 32-bit words of the store's shared files.
// Internal to qmgr. The words live in file mappings that several processes share, so the
// futex calls are never FUTEX_PRIVATE.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace qmgr {

inline uint64_t MonoNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

inline timespec TimespecOfNs(uint64_t ns) {
    timespec t;
    t.tv_sec = time_t(ns / 1000000000ull);
    t.tv_nsec = long(ns % 1000000000ull);
    return t;
}

/// Sleeps while *word holds expected, for timeoutNs at most (UINT64_MAX: no limit).
inline int FutexWait(std::atomic<uint32_t> *word, uint32_t expected, uint64_t timeoutNs) {
    timespec rel = TimespecOfNs(timeoutNs);
    return int(syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT, expected,
                       timeoutNs == UINT64_MAX ? nullptr : &rel, nullptr, 0));
}

/// Sleeps while *word holds expected, until the monotonic time untilNs (MonoNs) at the latest.
inline int FutexWaitUntil(std::atomic<uint32_t> *word, uint32_t expected, uint64_t untilNs) {
    timespec until = TimespecOfNs(untilNs);
    return int(syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_BITSET, expected, &until,
                       nullptr, FUTEX_BITSET_MATCH_ANY));
}

/// Wakes up to count processes that sleep on *word.
inline void FutexWake(std::atomic<uint32_t> *word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

inline void FutexWakeAll(std::atomic<uint32_t> *word) { FutexWake(word, INT_MAX); }

}  // namespace qmgr

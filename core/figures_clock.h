// The two clocks of the figures: monotonic nanoseconds for durations and schedules, wall-clock
// nanoseconds since 1970 (UTC) for end-to-end stamps and the results file's times.
#pragma once

#include <chrono>
#include <cstdint>

inline int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int64_t WallClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

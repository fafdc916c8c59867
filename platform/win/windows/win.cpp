// Windows services on Windows: the helpers that windows.h does not have.
#include "platform/win/win.h"

#include <cstdio>

namespace {

// Every program here ends through ExitProcess, which on Windows ends the process without
// flushing the C library's buffers. Standard output therefore goes out unbuffered; the
// programs print a few lines per run, never per message. (Linux's ExitProcess flushes.)
const bool outputUnbuffered = std::setvbuf(stdout, nullptr, _IONBF, 0) == 0;

}  // namespace

int64_t GetSystemTime100ns() {
    // The counter's frequency is fixed at boot; ask once.
    static const int64_t ticksPerSecond = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<int64_t>(frequency.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t ticks = now.QuadPart;
    // Whole seconds and the remainder apart, so that the product cannot overflow.
    return ticks / ticksPerSecond * 10000000 + ticks % ticksPerSecond * 10000000 / ticksPerSecond;
}

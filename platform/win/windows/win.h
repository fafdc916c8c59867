// Windows services on Windows: the system's own declarations (windows.h), and the one helper
// of ours that the POSIX side offers as well.
#pragma once

// The benchmark needs neither the GUI nor COM's many headers here; without these windows.h
// would also define min and max as macros.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

// windows.h maps GetUserName to GetUserNameA or GetUserNameW with a macro. The callers here
// call GetUserNameA by its own name, and the Remote queue client has a GetUserName of its
// own, which the macro would rename into the system's.
#undef GetUserName

/// Clears memory in a way the compiler may not drop (a password before it is freed): the C
/// library's name on Linux, SecureZeroMemory here.
inline void explicit_bzero(void *memory, size_t size) { SecureZeroMemory(memory, size); }

/// The clock in 100-nanosecond units, as one 64-bit count. Monotonic (the performance
/// counter), not the calendar: a benchmark interval must not change when the wall clock is
/// stepped.
int64_t GetSystemTime100ns();

// Pointer probes of the argument and property checks: the platform's (platform/win/win.h),
// which are the system's on Windows and a null test on Linux. A probe of 0 bytes passes, also
// for a null address.
#pragma once

#include <cstdint>

#include "platform/win/win.h"

namespace rvprobe {

/// True when `size` bytes at `address` cannot be read.
using ::IsBadReadPtr;
/// True when `size` bytes at `address` cannot be written.
using ::IsBadWritePtr;
/// True when the zero-terminated string cannot be read to its end (no length limit).
inline bool IsBadStringPtrA(const char *text) { return ::IsBadStringPtrA(text, ~UINT_PTR{0}); }

/// Readable and writable: the probe of an output.
inline bool IsBadReadWritePtr(const void *address, uint64_t size) {
    return IsBadReadPtr(address, size) || IsBadWritePtr(const_cast<void *>(address), size);
}

}  // namespace rvprobe

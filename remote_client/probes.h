// Pointer probes of the argument and property checks, in the form this platform allows.
//
// Linux cannot tell safely whether arbitrary memory is mapped, so a probe is a null test
// with the sizes' rules: a probe of 0 bytes passes, also for a null address; a null address
// with a nonzero size fails; any other address passes. No signal tricks.
#pragma once

#include <cstdint>

namespace rvprobe {

/// True when `size` bytes at `address` cannot be read.
inline bool IsBadReadPtr(const void *address, uint64_t size) { return size != 0 && address == nullptr; }
/// True when `size` bytes at `address` cannot be written.
inline bool IsBadWritePtr(const void *address, uint64_t size) { return size != 0 && address == nullptr; }
/// True when the zero-terminated string cannot be read to its end (no length limit).
inline bool IsBadStringPtrA(const char *text) { return text == nullptr; }

/// Readable and writable: the probe of an output.
inline bool IsBadReadWritePtr(const void *address, uint64_t size) {
    return IsBadReadPtr(address, size) || IsBadWritePtr(address, size);
}

}  // namespace rvprobe

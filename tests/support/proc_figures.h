// Test support: what /proc shows of a running process (resident size, descriptors, threads),
// and a descriptor limit raised for tests that hold many sockets.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace testsupport {

struct ProcFigures {
    long residentKiB = -1;  // VmRSS of /proc/PID/status
    long anonymousKiB = -1; // RssAnon: the resident size without mapped files (a store's map)
    long descriptors = -1;  // entries of /proc/PID/fd
    long threads = -1;      // entries of /proc/PID/task
};

/// The figures of the process now; -1 for any that cannot be read.
ProcFigures ReadProcFigures(pid_t pid);

/// Raises this process's soft RLIMIT_NOFILE to at least `wanted` (within the hard limit);
/// true when the limit now allows that many.
bool RaiseDescriptorLimit(size_t wanted);

}  // namespace testsupport

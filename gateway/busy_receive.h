// A connection's receive that looks again for a short while before it sleeps, so that a
// request which comes from another processor within microseconds does not wait for this
// thread's idle processor to wake.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace gateway {

/// How long a receive goes on looking before it sleeps. A request follows its reply after
/// the client's own work (a few microseconds); an idle processor of a virtual machine takes
/// tens of them to wake.
constexpr long kBusyReceiveNs = 50 * 1000;

/// As a blocking recv(fd, into, room, 0), which it ends with. Before that it looks for bytes
/// between yields of the processor for up to kBusyReceiveNs, and stops looking as soon as a
/// yield gave the processor to another thread: where others want the processor, sleeping
/// costs nothing that looking would save, and the client may be one of them.
ssize_t ReceiveLookingFirst(int fd, void *into, size_t room);

}  // namespace gateway

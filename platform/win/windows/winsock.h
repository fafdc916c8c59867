// Winsock 1.1 on Windows: the system's winsock.h (wsock32.dll), and the two things of ours
// that the POSIX side offers as well, so that the Remote queue client calls them the same way
// on both sides:
//  - recv() with WSA_MSG_DONTWAIT: one receive that does not block (WSAEWOULDBLOCK when
//    nothing is there), without switching the socket's mode back and forth;
//  - WSAPoll() with WSAPOLLFD (platform/win/wsapoll.h), a readiness wait with a time-out.
#pragma once

#include "platform/win/win.h"
#include <winsock.h>

namespace winsock {

/// The flag of our recv(). Its own type makes a call that passes it choose our recv over
/// the system's, which takes a plain int.
enum ReceiveFlag : int { WSA_MSG_DONTWAIT = 0x40000000 };

/// Receives what is there now: the bytes received, 0 when the peer has closed, or
/// SOCKET_ERROR (WSAEWOULDBLOCK when nothing has arrived).
int recv(SOCKET s, char *buffer, int length, ReceiveFlag flags);

}  // namespace winsock

// WSAPoll waits with select() here: Winsock 1.1 has no poll, and select takes any socket
// number on Windows. A socket that select reports readable or in error shows WSA_POLLRDNORM
// or WSA_POLLERR.
#include "platform/win/wsapoll.h"

using namespace winsock;  // NOLINT: the calls go by their Winsock names

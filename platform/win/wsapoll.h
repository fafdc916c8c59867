// The readiness wait WSAPoll with its record and bits (Winsock's published names and values),
// as both sides of platform/win/winsock.h declare it, each after its own SOCKET.
#pragma once

namespace winsock {

// Readiness bits of WSAPoll (Winsock's published values).
constexpr short WSA_POLLRDNORM = 0x0100;
constexpr short WSA_POLLRDBAND = 0x0200;
constexpr short WSA_POLLIN = WSA_POLLRDNORM | WSA_POLLRDBAND;
constexpr short WSA_POLLWRNORM = 0x0010;
constexpr short WSA_POLLERR = 0x0001;
constexpr short WSA_POLLHUP = 0x0002;
constexpr short WSA_POLLNVAL = 0x0004;

struct WSAPOLLFD {
    SOCKET fd;
    short events;
    short revents;
};

/// Waits up to timeout milliseconds (negative: no limit) for readiness. Returns the number
/// of sockets with revents set, 0 on time-out, SOCKET_ERROR on failure.
int WSAPoll(WSAPOLLFD *fds, unsigned long count, int timeout);

}  // namespace winsock

// Winsock 1.1 on Windows: the non-blocking receive and the readiness wait of ours, over
// select() and the system's recv().
#include "platform/win/winsock.h"

namespace winsock {
namespace {

// A select time-out for a WSAPoll time-out in milliseconds; null waits without limit.
timeval *TimeoutFor(int milliseconds, timeval &storage) {
    if (milliseconds < 0) return nullptr;
    storage.tv_sec = milliseconds / 1000;
    storage.tv_usec = milliseconds % 1000 * 1000;
    return &storage;
}

// fd_set holds FD_SETSIZE sockets (64 unless a program sets it); this waits on at most that.
void AddTo(fd_set &set, SOCKET s) {
    if (set.fd_count < FD_SETSIZE) set.fd_array[set.fd_count++] = s;
}

bool IsIn(const fd_set &set, SOCKET s) {
    for (u_int i = 0; i < set.fd_count; ++i)
        if (set.fd_array[i] == s) return true;
    return false;
}

// 1 when a receive on s returns at once, 0 when it would wait, SOCKET_ERROR when select
// fails (its error is the thread's last error).
int ReadableNow(SOCKET s) {
    WSAPOLLFD wait{s, WSA_POLLIN, 0};
    if (WSAPoll(&wait, 1, 0) == SOCKET_ERROR) return SOCKET_ERROR;
    return (wait.revents & WSA_POLLRDNORM) != 0 ? 1 : 0;
}

}  // namespace

int recv(SOCKET s, char *buffer, int length, ReceiveFlag flags) {
    const int systemFlags = static_cast<int>(flags) & ~static_cast<int>(WSA_MSG_DONTWAIT);
    // A stream socket that select calls readable has data or the peer's close waiting, so
    // the receive that follows returns at once.
    if ((flags & WSA_MSG_DONTWAIT) != 0) {
        const int readable = ReadableNow(s);
        if (readable == SOCKET_ERROR) return SOCKET_ERROR;
        if (readable == 0) {
            WSASetLastError(WSAEWOULDBLOCK);
            return SOCKET_ERROR;
        }
    }
    return ::recv(s, buffer, length, systemFlags);
}

int WSAPoll(WSAPOLLFD *fds, unsigned long count, int timeout) {
    if (fds == nullptr && count > 0) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    fd_set readable{}, writable{}, failed{};
    for (unsigned long i = 0; i < count; ++i) {
        if (fds[i].events & WSA_POLLIN) AddTo(readable, fds[i].fd);
        if (fds[i].events & WSA_POLLWRNORM) AddTo(writable, fds[i].fd);
        AddTo(failed, fds[i].fd);
    }
    timeval storage;
    // The first argument is ignored by Winsock; it is there for Berkeley compatibility.
    const int rc = ::select(0, &readable, &writable, &failed, TimeoutFor(timeout, storage));
    if (rc == SOCKET_ERROR) return SOCKET_ERROR;
    int ready = 0;
    for (unsigned long i = 0; i < count; ++i) {
        short r = 0;
        if (IsIn(readable, fds[i].fd)) r |= WSA_POLLRDNORM;
        if (IsIn(writable, fds[i].fd)) r |= WSA_POLLWRNORM;
        if (IsIn(failed, fds[i].fd)) r |= WSA_POLLERR;
        fds[i].revents = r;
        if (r != 0) ++ready;
    }
    return ready;
}

}  // namespace winsock

// A connection's socket calls that need nothing of the session.
#include "gateway/socket_io.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace gateway {

bool SendAll(int fd, iovec *pieces, size_t count) {
    msghdr message = {};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    while (message.msg_iovlen > 0) {
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t sent = size_t(n);
        while (message.msg_iovlen > 0 && sent >= message.msg_iov->iov_len) {
            sent -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<uint8_t *>(message.msg_iov->iov_base) + sent;
            message.msg_iov->iov_len -= sent;
        }
    }
    return true;
}

bool PeerHungUp(int fd) {
    pollfd p = {fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A client that closes with unread data resets the connection, and so does one whose socket
// was closed before the reply came, when the reply reaches it; so no reset and every byte
// acknowledged (SIOCOUTQ: bytes sent and not yet acknowledged) means it was read. A reset
// wakes the wait at once (POLLERR); an acknowledgement wakes nothing, hence the slices.
bool EverySentByteAcknowledged(int fd, int waitMs, int sliceMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
        int unacknowledged = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return false;
        if (unacknowledged == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // After a shutdown of ours the socket shows POLLHUP at once: then the slice is slept.
        pollfd p = {fd, 0, 0};
        if (::poll(&p, 1, sliceMs) > 0 && (p.revents & POLLERR) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
    }
}

}  // namespace gateway

// The receive that looks again before it sleeps, and what ends its looking.
#include "gateway/busy_receive.h"

#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace gateway {

namespace {

// A yield that came back later than this ran another thread in between.
constexpr int64_t kYieldGaveWayNs = 3 * 1000;

int64_t NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool NothingYet(ssize_t got) { return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

// Nothing came while it looked: -1 with errno EAGAIN (or EINTR).
ssize_t LookBeforeSleeping(int fd, void *into, size_t room) {
    ssize_t got = ::recv(fd, into, room, MSG_DONTWAIT);
    if (!NothingYet(got)) return got;
    const int64_t start = NowNs();
    for (int64_t before = start;;) {
        sched_yield();
        const int64_t after = NowNs();
        got = ::recv(fd, into, room, MSG_DONTWAIT);
        if (!NothingYet(got) || after - before > kYieldGaveWayNs || after - start > kBusyReceiveNs) return got;
        before = after;
    }
}

}  // namespace

ssize_t ReceiveLookingFirst(int fd, void *into, size_t room) {
    const ssize_t got = LookBeforeSleeping(fd, into, room);
    return NothingYet(got) ? ::recv(fd, into, room, 0) : got;
}

}  // namespace gateway

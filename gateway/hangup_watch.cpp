// The watch on the connections' sockets: one epoll thread that cancels the store waits of
// clients that have gone.
#include "gateway/hangup_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "gateway/log.h"

namespace gateway {

namespace {
constexpr int kEventsPerWait = 64;
}  // namespace

// gone is set before waitingOn is read (ClientGone) and waitingOn before gone is read (here),
// both sequentially consistent: either the watch sees the wait and cancels it, or the wait
// sees that the client has gone.
bool HangupWatched::BeginWait(QUEUEHANDLE queue) {
    waitingOn.store(queue);
    if (!gone.load()) return true;
    waitingOn.store(nullptr);
    return false;
}

HangupWatch::~HangupWatch() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        if (::write(stopEvent_, &one, sizeof one) == sizeof one) thread_.join();
        else thread_.detach();  // cannot happen with an eventfd; never block the stop on it
    }
    if (epoll_ >= 0) ::close(epoll_);
    if (stopEvent_ >= 0) ::close(stopEvent_);
}

bool HangupWatch::Watch(HangupWatched &watched) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
        started_ = true;  // tried once: a watch that cannot start leaves every wait to its slices
        if (!Start()) return false;
    }
    if (!thread_.joinable()) return false;
    const uint64_t id = nextId_++;
    try {
        watched_.emplace(id, &watched);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // Once: a client goes only once, and the watch need not hear of it again.
    epoll_event event = {};
    event.events = EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, watched.fd, &event) != 0) {
        watched_.erase(id);
        return false;
    }
    watched.id = id;
    return true;
}

bool HangupWatch::Start() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    stopEvent_ = ::eventfd(0, EFD_CLOEXEC);
    epoll_event stop = {};
    stop.events = EPOLLIN;
    stop.data.u64 = 0;
    if (epoll_ < 0 || stopEvent_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, stopEvent_, &stop) != 0) {
        LogLine("epoll for the connections' ends: errno %d; receives look at their clients in slices", errno);
        return false;
    }
    try {
        thread_ = std::thread(&HangupWatch::Run, this);
    } catch (const std::exception &) {
        LogLine("no thread for the connections' ends; receives look at their clients in slices");
        return false;
    }
    return true;
}

void HangupWatch::Forget(HangupWatched &watched) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watched.id == 0 || watched_.erase(watched.id) == 0) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, watched.fd, nullptr);
    watched.id = 0;
}

void HangupWatch::ClientGone(HangupWatched &watched) {
    watched.gone.store(true);
    QUEUEHANDLE queue = watched.waitingOn.load();
    if (queue != nullptr) watched.backend->CancelReceive(queue);
}

void HangupWatch::Run() {
    epoll_event events[kEventsPerWait];
    for (;;) {
        int n = ::epoll_wait(epoll_, events, kEventsPerWait, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            LogLine("epoll_wait for the connections' ends: errno %d", errno);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == 0) return;  // the stop
            // An event that was on its way when its connection was forgotten is dropped.
            auto found = watched_.find(id);
            if (found != watched_.end()) ClientGone(*found->second);
        }
    }
}

}  // namespace gateway

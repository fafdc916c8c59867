// The gateway's watch on the sockets of its connections: it tells a connection whose client has
// gone (end of stream, reset, or the server's shutdown of the socket) at once, so that a receive
// waiting on the store for that client is ended then, and not when a slice of its wait is over.
//
// One thread serves every connection, through one epoll set. A connection is watched from its
// start to its end at the cost of two epoll calls in all; a receive then only marks what it
// waits on, with no system call, and the watch cancels that wait when the client goes.
//
// Threads: Watch and Forget are called by a connection's own thread; the cancel runs on the
// watch's thread, never after Forget has returned.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <cstdint>
#include <unordered_map>

#include "gateway/backend/backend.h"

namespace gateway {

/// What the watch knows of one connection; owned by its session.
struct HangupWatched {
    int fd = -1;
    uint64_t id = 0;  // the watch's name for it, 0 while unwatched
    BackendSession *backend = nullptr;
    /// Set by the watch once the client has gone; never cleared.
    std::atomic<bool> gone{false};
    /// The queue a receive of the connection waits on now, or null.
    std::atomic<QUEUEHANDLE> waitingOn{nullptr};

    /// Marks the wait on queue; false (and nothing marked) when the client has gone already.
    /// A client that goes after this cancels the wait, or the next receive on the queue.
    bool BeginWait(QUEUEHANDLE queue);
    void EndWait() { waitingOn.store(nullptr); }
};

class HangupWatch {
public:
    HangupWatch() = default;
    ~HangupWatch();
    HangupWatch(const HangupWatch &) = delete;
    HangupWatch &operator=(const HangupWatch &) = delete;

    /// Watches watched.fd until Forget; the thread starts with the first connection. False
    /// when the socket cannot be watched (the connection then looks at it itself).
    bool Watch(HangupWatched &watched);
    /// Stops watching; when it returns the watch no longer touches `watched`.
    void Forget(HangupWatched &watched);

private:
    bool Start();
    void Run();
    void ClientGone(HangupWatched &watched);

    std::mutex mutex_;  // the table, and each event's handling against Forget
    // By id, not by address: an event on its way for a connection forgotten meanwhile must
    // not reach a newer one at the same address.
    std::unordered_map<uint64_t, HangupWatched *> watched_;
    uint64_t nextId_ = 1;
    bool started_ = false;
    int epoll_ = -1;
    int stopEvent_ = -1;
    std::thread thread_;
};

}  // namespace gateway

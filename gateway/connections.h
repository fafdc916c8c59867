// The gateway's connections: a slot for each client that has logged on, and a smaller pool of
// their own for connections that have not logged on yet, so that connections that never log
// on can never take the place of clients that do.
//
// A connection is admitted waiting for its logon. When the pool of waiting connections is
// full, the one that has waited longest with nothing unread on its socket (it sent nothing,
// or the part of a frame it sent has been read and it stalls) is shut down to make room: so a
// flood of connections that never log on ends its own oldest members, and a client that
// connects and logs on at once is served. A connection whose logon request has come whole is
// no longer waiting (its password is being checked); once its logon is accepted it holds a
// slot of kMaxConnections, and a logon beyond them is refused.
//
// Threads: every member may be called from any thread; the session of a connection tells its
// own steps, the accept loop admits, the stop shuts every connection down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace gateway {

/// Connections waiting for their logon at once.
constexpr size_t kMaxWaitingForLogon = 256;

class ConnectionTable {
public:
    /// Admits a new connection as waiting for its logon; evicts the longest-waiting idle one
    /// when the pool is full (shut down both ways; *evicted tells its id, else 0). False, and
    /// nothing admitted, when the table holds every connection it may: all slots and the pool,
    /// or a full pool of which none is idle.
    bool Admit(uint64_t id, int fd, uint64_t *evicted);
    /// The connection's logon request has come whole. False when it was evicted meanwhile.
    bool LogonArrived(uint64_t id);
    /// The connection's logon was accepted: it takes a slot. False when none is free.
    bool LoggedOn(uint64_t id);
    /// True when the connection was shut down to make room in the pool.
    bool Evicted(uint64_t id);
    /// The connection's session has ended; called before its socket is closed, so that no
    /// shutdown here ever reaches a descriptor that has been reused.
    void Remove(uint64_t id);

    /// Shuts every connection down both ways: each session then ends and closes its socket.
    void ShutdownAll();
    /// Waits until every connection has been removed; false after the time.
    bool WaitEmpty(std::chrono::seconds limit);

    size_t loggedOn();
    size_t waiting();

private:
    enum class Phase { WAITING, CHECKING, LOGGED_ON, EVICTED };
    struct Entry {
        int fd;
        Phase phase;
    };
    void SetPhase(Entry &entry, Phase phase);
    bool EvictOldestIdle(uint64_t *evicted);

    std::mutex mutex_;
    std::condition_variable empty_;
    std::map<uint64_t, Entry> entries_;  // by id, so the oldest come first
    size_t waiting_ = 0, loggedOn_ = 0;
};

}  // namespace gateway

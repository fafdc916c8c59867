// The broker store's keeper of heartbeats for sessions that rest between their calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace gateway::amqp {

class AmqpSession;

// Services the heartbeats of sessions between their calls, when no call of theirs reads or
// writes the connection (a client that rests, or one that has read a reply and not yet sent
// its next request): without it the broker would close a quiet client's connection after two
// heartbeats and give back the message its take holds. One thread per store.
class HeartbeatKeeper {
public:
    explicit HeartbeatKeeper(int heartbeatSeconds);
    ~HeartbeatKeeper();
    void Add(AmqpSession *session);
    /// Once it returns the keeper no longer touches the session.
    void Remove(AmqpSession *session);

private:
    void Run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<AmqpSession *> sessions_;
    bool stopping_ = false;
    std::chrono::milliseconds interval_;
    std::thread thread_;
};

}  // namespace gateway::amqp

// The keeper's thread wakes three times a heartbeat and lets each resting session service its own.
#include "gateway/amqp/amqp_heartbeat.h"

#include <algorithm>

#include "gateway/amqp/amqp_session.h"

namespace gateway::amqp {

// A heartbeat of 15 s gives a 5000 ms interval. thread_ is declared last, so the lock, list and
// flag that Run uses exist before it starts.
HeartbeatKeeper::HeartbeatKeeper(int heartbeatSeconds)
    : interval_(std::max(200, heartbeatSeconds * 1000 / 3)), thread_([this] { Run(); }) {}

HeartbeatKeeper::~HeartbeatKeeper() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void HeartbeatKeeper::Add(AmqpSession *session) {
    std::lock_guard<std::mutex> hold(lock_);
    sessions_.push_back(session);
}

// Run holds lock_ through a whole round, so this waits for a KeepAlive in progress.
void HeartbeatKeeper::Remove(AmqpSession *session) {
    std::lock_guard<std::mutex> hold(lock_);
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
}

void HeartbeatKeeper::Run() {
    std::unique_lock<std::mutex> hold(lock_);
    // A time-out returns false and starts a round; stopping_ ends the loop without waiting out the
    // interval.
    while (!wake_.wait_for(hold, interval_, [this] { return stopping_; }))
        for (AmqpSession *session : sessions_) session->KeepAlive();
}

}  // namespace gateway::amqp

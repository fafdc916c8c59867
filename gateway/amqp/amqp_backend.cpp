// The gateway's back end on a RabbitMQ broker: one AMQP connection per session.
#include "gateway/amqp/amqp_backend.h"

#include "gateway/amqp/amqp_heartbeat.h"
#include "gateway/amqp/amqp_session.h"

namespace gateway {

namespace {

using amqp::AmqpSession;
using amqp::HeartbeatKeeper;

class AmqpBackend final : public Backend {
public:
    explicit AmqpBackend(const AmqpSettings &settings)
        : settings_(settings),
          keeper_(settings.heartbeatSeconds > 0 ? std::make_shared<HeartbeatKeeper>(settings.heartbeatSeconds)
                                                : nullptr) {}
    // A broker that does not answer now is tried again at the session's first call, which
    // returns MQ_ERROR_SERVICE_NOT_AVAILABLE until it does: a client gets a status, never a
    // closed connection.
    std::unique_ptr<BackendSession> NewSession(std::string &) override {
        auto session = std::make_unique<AmqpSession>(settings_, keeper_);
        std::string ignored;
        session->Connect(ignored);
        return session;
    }
    std::string Describe() const override { return DescribeAmqp(settings_); }

private:
    AmqpSettings settings_;
    std::shared_ptr<HeartbeatKeeper> keeper_;  // shared with the sessions, which may outlive the store
};

}  // namespace

std::unique_ptr<Backend> OpenAmqpBackend(const AmqpSettings &settings, std::string &error) {
    if (settings.endpoints.empty()) {
        error = "the AMQP store needs a broker address";
        return nullptr;
    }
    AmqpSession check(settings);
    if (!check.Connect(error)) return nullptr;
    return std::make_unique<AmqpBackend>(settings);
}

}  // namespace gateway

// A connection to the broker, logged on at the first of the settings' endpoints that answers.
#pragma once

#include <amqp.h>

#include <string>

namespace gateway {

struct AmqpSettings;

/// A connection logged on at the first endpoint that answers (tried in turn), or null with
/// `error` naming the last failure. The caller destroys it.
amqp_connection_state_t OpenAmqpConnection(const AmqpSettings &settings, std::string &error);

}  // namespace gateway

// A connection to the broker, logged on at the first of the settings' endpoints that answers.
#pragma once

#include <amqp.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace gateway {

struct AmqpSettings;

/// A connection logged on at the first endpoint that answers (tried in turn), or null with
/// `error` naming the last failure. The caller destroys it.
amqp_connection_state_t OpenAmqpConnection(const AmqpSettings &settings, std::string &error);

/// Writes all `size` bytes to the plain TCP socket `fd` of a connection, marked as more to
/// come: the kernel sends them with the next write on the socket (or, when none follows, within
/// its cork time of about 200 ms, or at the socket's close, a killed process's too). Waits for
/// room up to timeoutMs; false when the socket failed or had none (the connection is lost then,
/// as a frame may be cut).
bool WriteHeld(int fd, const uint8_t *bytes, size_t size, int timeoutMs);

/// Sends at once what WriteHeld left for the next write (setting TCP_NODELAY pushes it out).
void PushHeld(int fd);

}  // namespace gateway

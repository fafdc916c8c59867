// The AMQP method frames the broker store encodes itself, into bytes of the caller's.
//
// rabbitmq-c writes each method it sends at once, in a segment of its own; these frames the
// session writes itself, so that they leave with the next frame it writes (see WriteHeld).
#pragma once

#include <amqp.h>

#include <cstddef>
#include <cstdint>

namespace gateway::amqp {

/// A basic.ack frame: header (7), class and method (4), delivery tag (8), bits (1), end (1).
constexpr size_t kAckFrameBytes = 21;

/// Writes the basic.ack of one delivery (multiple off) on `channel` into `out`.
void EncodeBasicAck(uint8_t (&out)[kAckFrameBytes], amqp_channel_t channel, uint64_t deliveryTag);

}  // namespace gateway::amqp

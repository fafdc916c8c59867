// The channels of a session's connection: the session's own, by number, and those units take.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <string>

namespace gateway::amqp {

// Channels of a connection: declares (a refused passive declare closes its channel, so it
// has one of its own), express publishes, confirmed publishes; units from kFirstUnitChannel.
// The express and the confirm channel are both in confirm mode: the express one's confirms
// are awaited only before the connection closes (AwaitExpressConfirms).
constexpr amqp_channel_t kControlChannel = 1;
constexpr amqp_channel_t kExpressChannel = 2;
constexpr amqp_channel_t kConfirmChannel = 3;
constexpr amqp_channel_t kFirstUnitChannel = 10;
// A receive that waits does so on a consumer of its own, made for the wait and cancelled when
// it ends, which the broker gives at most this many messages: so no connection holds a
// message that no receive of its asked for (another connection would wait for it in vain).
// RabbitMQ counts the limit per consumer, so the messages a unit received before do not
// count against the next wait's consumer.
constexpr uint16_t kPrefetch = 1;

inline bool InConfirmMode(amqp_channel_t channel) { return channel == kExpressChannel || channel == kConfirmChannel; }

// A channel that units take in turn: in transaction mode for the client's units; in plain
// manual-acknowledge mode for the gateway's takes, which settle by basic.ack (commit) or
// basic.reject with requeue (abort) and need no tx.commit round trip. The settle rule holds
// all the same: a delivery not acknowledged goes back to its queue when the connection
// drops, and the ack is sent only once the client's next request shows it read the reply.
struct UnitChannel {
    amqp_channel_t id = 0;
    bool transactional = true;
    bool busy = false;           // a unit holds it
    std::string consumerQueue;   // the queue its consumer takes from during a wait, or empty
    std::string consumerTag;
};

}  // namespace gateway::amqp

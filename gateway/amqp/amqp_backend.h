// The gateway's back end on a RabbitMQ broker or cluster (AMQP 0-9-1 through rabbitmq-c).
//
// Settings: the broker's URL (amqp://HOST:PORT[,HOST:PORT...]/VHOST, amqps:// for TLS) and
// the credentials, which never come from the URL (ReadAmqpCredentials: WENDMARK_AMQP_USER,
// WENDMARK_AMQP_PASSWORD or WENDMARK_AMQP_PASSWORD_FILE; WENDMARK_AMQP_CA_FILE for amqps).
//
// The mapping, call by call:
//   - a path MACHINE\QUEUE is canonical as in the local store ("." becomes this host's name)
//     and names the durable AMQP queue of its lower-cased canonical name, so names compare
//     without case as they do locally; the queue must exist (a passive declare):
//     MQ_ERROR_QUEUE_NOT_FOUND otherwise;
//   - a send outside a unit publishes to the default exchange: express as delivery mode 1
//     without waiting, on a channel in confirm mode whose confirms the session reads as they
//     come and awaits before it closes its connection (a quorum queue drops the publishes it
//     has not taken yet from a channel that closed), recoverable (and MQ_SINGLE_MESSAGE) as
//     delivery mode 2 on a channel in confirm mode, answered once the broker has confirmed
//     it; the time to be received is the message's expiration; id, correlation id, label and
//     extension travel as AMQP properties and headers (amqp_props.h);
//   - a receive makes one basic.get; when the queue has nothing and the call may wait, a
//     consumer of its own (prefetch 1) for the wait, cancelled when it ends (CancelReceive ends
//     it early); no consumer outlives a call, so no message waits at a connection whose client
//     rests between calls; a peek is refused (MQ_ERROR_UNSUPPORTED_OPERATION);
//   - the gateway's take of a receive outside a client's unit (BeginTakeUnit) is a channel in
//     manual-acknowledge mode, no transaction: its commit is a basic.ack, its abort a
//     basic.reject with requeue, neither answered by the broker, so a receive costs the one
//     basic.get round trip; over plain TCP the ack, written at the commit, leaves in one segment
//     with the next frame (the next receive's basic.get); a delivery not acknowledged when the
//     connection drops goes back;
//   - a client's unit is a channel in transaction mode (tx.select), taken from a pool of them: its
//     sends and acknowledgements take effect at tx.commit; its received messages are rejected
//     with requeue at abort. A unit touches one queue only (AMQP transactions are atomic per
//     queue): a call with a second queue gets MQ_ERROR_TRANSACTION_USAGE;
//   - a broker that cannot be reached, or a connection that breaks, gives
//     MQ_ERROR_SERVICE_NOT_AVAILABLE; the session connects again at its next call, and the
//     units of the broken connection are gone (their commit fails, their received messages
//     went back to their queues with the connection).
#pragma once

#include <amqp.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/amqp/amqp_connection.h"  // OpenAmqpConnection, for the store's tools
#include "gateway/backend/backend.h"

namespace gateway {

struct AmqpEndpoint {
    std::string host;
    int port = 5672;
};

/// Seconds between AMQP heartbeats when WENDMARK_AMQP_HEARTBEAT names none.
constexpr int kDefaultAmqpHeartbeat = 15;
/// The longest WENDMARK_AMQP_HEARTBEAT (the protocol's field has 16 bits).
constexpr int kMaxAmqpHeartbeat = 3600;

struct AmqpSettings {
    std::vector<AmqpEndpoint> endpoints;  // tried in turn at each connection
    std::string vhost = "/";
    bool tls = false;
    std::string caFile;  // amqps: the CA to verify the broker with; empty: the system's
    std::string user;
    std::string password;
    int connectTimeoutMs = 2000;  // per endpoint
    int rpcTimeoutMs = 5000;      // the longest wait for the broker's answer to a call
    // AMQP heartbeats (WENDMARK_AMQP_HEARTBEAT, 0: off): a broker that stops answering is
    // noticed within about twice this, by a waiting receive too; idle sessions send theirs
    // from the store's keeper thread, so the broker keeps a quiet client's connection.
    int heartbeatSeconds = kDefaultAmqpHeartbeat;
};

/// The URL's part of the settings. False, with `error` set to one line, for another scheme,
/// an empty host, a port out of range, or a URL with user information (credentials come
/// only from the environment or a file, never from a command line).
bool ParseAmqpUrl(const std::string &url, AmqpSettings &settings, std::string &error);

/// The credentials: WENDMARK_AMQP_USER and WENDMARK_AMQP_PASSWORD, or the first line of
/// WENDMARK_AMQP_PASSWORD_FILE; and WENDMARK_AMQP_CA_FILE and WENDMARK_AMQP_HEARTBEAT. False,
/// with `error` set, when the user or the password is missing (there is no built-in one), the
/// file cannot be read, or the heartbeat is not a number of seconds up to kMaxAmqpHeartbeat.
bool ReadAmqpCredentials(AmqpSettings &settings, std::string &error);

/// The URL for messages and the start line, without credentials.
std::string DescribeAmqp(const AmqpSettings &settings);

/// Opens the store: one connection is made and closed to check the broker and the
/// credentials. Null, with `error` set, when that fails.
std::unique_ptr<Backend> OpenAmqpBackend(const AmqpSettings &settings, std::string &error);

/// The AMQP queue name of a path name MACHINE\QUEUE (see above). False for a path the local
/// store would refuse.
bool AmqpQueueName(const std::string &path, std::string &canonical, std::string &queue);

}  // namespace gateway

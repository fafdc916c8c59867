// wendmark-gateway: the server that WendmarkRemote talks to. It speaks the remote queue
// protocol over TCP and maps every call onto a queue store (gateway/backend/backend.h): by default
// the MSMQ-style runtime (platform/msmq), so its queues are the local store's queues, or with
// --store amqp://... the queues of a RabbitMQ broker or cluster (gateway/amqp/amqp_backend.h).
//
// What it serves, per connection (one thread each; a connection's calls run one at a time):
//   257 logon, checked against the accounts file (gateway/accounts.h); nothing else is
//       served before a logon succeeds (MQ_ERROR_ACCESS_DENIED), and a refused logon
//       (MQ_ERROR_ACCESS_DENIED) ends the connection after its reply;
//   16 MQPathNameToFormatName, 6 MQOpenQueue, 7 MQSendMessage, 8 MQReceiveMessage,
//   11 MQCloseQueue, 22 MQBeginTransaction, 23 commit and 24 abort of a transaction.
// Other opcodes get MQ_ERROR_UNSUPPORTED_OPERATION; a request that breaks the format gets
// MQ_ERROR_INVALID_PARAMETER, a frame longer than the frame limit MQ_ERROR_INSUFFICIENT_RESOURCES
// (its bytes are read and dropped, never stored); a frame whose length word is below the
// header size or negative cannot be followed and ends the connection.
//
// Replies echo the request's opcode and carry the call's status in the header. A send or
// receive reply carries one message-property item per request entry, in order, up to the
// last entry that is an output of the call or has a nonzero status; inputs come back with
// their own type and an empty value. Byte blocks and strings never exceed the buffers the
// request announced: a body that does not fit gives MQ_ERROR_BUFFER_OVERFLOW and stays
// queued, a label or an extension is cut and its length property tells the full length.
// A failed receive (other than the overflow) carries no items: the caller's values stay.
//
// Statuses of its own, besides the runtime's: MQ_ERROR_INVALID_HANDLE for a queue handle
// (or commit/abort transaction handle) that is not the connection's, or any cursor;
// MQ_ERROR_TRANSACTION_USAGE for a send or receive with a transaction that is not the
// connection's (1 and 2 included) and for a commit or abort of an ended transaction;
// MQ_ERROR_MESSAGE_STORAGE_FAILED for a commit the store could not write;
// MQ_ERROR_OPERATION_CANCELLED for a wait ended by the server's stop; MQ_ERROR_PROPERTY for
// an output string without room (nothing is received) or a sent string with a zero byte;
// MQ_ERROR_INSUFFICIENT_RESOURCES beyond 1024 open queues or transactions per connection.
//
// Handles: queue and transaction handles are numbers unique in the process (never 0,
// transactions never 0 to 3), looked up in the connection's own tables on every use. A
// connection that ends aborts its open transactions and closes its queues.
//
// Connections (gateway/connections.h): a connection must log on within the logon time-out
// (--logon-timeout, default 10 s, counted from its start) or it is closed; before its logon
// it may send only frames of up to kLogonFrameLimit bytes (a larger one closes it). At most
// kMaxConnections clients are logged on at once (a logon beyond them is refused with
// MQ_ERROR_INSUFFICIENT_RESOURCES); connections not logged on yet have a pool of their own,
// kMaxWaitingForLogon, in which a newcomer ends the longest-waiting idle one when it is full.
// A client that has logged on is never timed out, however long it waits or rests.
//
// A receive waits on the store for the time the client asked (INFINITE included) and ends
// when the client goes away: at once, where the store can cancel a wait (the local store;
// gateway/hangup_watch.h), else looked at every 200 ms of the wait; a put ends the wait at
// once. Within the client's transaction, a message taken for a client that then goes
// returns to its queue when the connection's transactions are aborted. Any other receive
// takes its message in a store unit of the gateway's own, which is settled by what the
// client does next, the one evidence of whether it read the reply:
//   - its next request (any byte of it) proves it read the reply: the take is committed;
//   - a reset of the connection (the client closed or died with the reply unread, or its
//     socket was closed before the reply came and answered it with a reset), a reply that
//     cannot be written, or a wait ended because the client went: the take is aborted and
//     the message stays queued for the next receiver;
//   - an orderly end of the connection (end of stream, no reset) commits the take once the
//     client's side has acknowledged every byte of the reply: a client that closes with
//     unread data resets the connection instead, so a clean close after the whole reply
//     was taken in means it was read. Not acknowledged within a second: aborted.
// So a message whose reply the client has read is never delivered again, and one taken for a
// client that was gone before it could read it stays queued. The window left: a client that
// shuts down only its sending side, lets its side acknowledge the reply and then never reads
// it, counts as having read it; so does, at the server's stop, a client whose side has
// acknowledged its reply, and a client that sends its next request before reading a reply
// (which the protocol does not allow). A commit that the store cannot write returns the
// message to its queue after all (logged).
//
// Memory per connection: a request buffer that grows with the bytes of a frame as they come
// (never from a length word alone), a reply buffer and a receive's body buffer (lent at most
// 64 KiB until a larger body comes); each at most about the frame limit. Buffers grown past
// 256 KiB are given back once the connection has been quiet for 100 ms between calls, so a
// busy connection keeps them and an idle one holds a few KiB.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/accounts.h"

namespace gateway {

/// The gateway's port when --listen names none (registered nowhere; chosen to be easy to
/// recognise in a port list).
constexpr int kDefaultPort = 7419;
/// The default limit of a request frame: a 8 MiB message with room for its properties.
constexpr uint32_t kDefaultMaxFrame = 8u * 1024 * 1024 + 64 * 1024;
/// Smallest frame limit accepted: a header and a few items.
constexpr uint32_t kMinMaxFrame = 1024;
/// Clients logged on at once; a logon beyond them is refused.
constexpr int kMaxConnections = 512;
/// The longest frame a connection may send before it has logged on: a logon with the
/// longest strings the gateway reads, and room to spare.
constexpr uint32_t kLogonFrameLimit = 4096;
/// Seconds a connection has to log on when --logon-timeout names none.
constexpr int kDefaultLogonTimeout = 10;
/// The longest --logon-timeout.
constexpr int kMaxLogonTimeout = 3600;

struct GatewayOptions {
    std::string host = "127.0.0.1";
    int port = kDefaultPort;  // 0: any free port (the "listening on" line tells which)
    std::string accountsPath;
    uint32_t maxFrame = kDefaultMaxFrame;
    int logonTimeoutSeconds = kDefaultLogonTimeout;
    uint8_t scrambleKey[8] = {};
    std::string storeUrl;  // empty: the local store; else amqp://... or amqps://... (gateway/amqp)
};

enum class ParseResult { RUN, HELP, VERSION, HASH_PASSWORD, FAILED };

/// Reads the command line: --listen HOST:PORT, --accounts FILE, --max-frame BYTES,
/// --logon-timeout SECONDS, --store URL (checked as ParseAmqpUrl does), --scramble-key HEX16 (else WENDMARK_SCRAMBLE_KEY, else the
/// client's default), --help, --version, --hash-password (prints the hash of a password read
/// from standard input).
/// FAILED sets `message` to a one-line reason; a WENDMARK_SCRAMBLE_KEY that is set but not
/// 16 hex digits is one (without --scramble-key), as it is for the client's logon.
ParseResult ParseCommandLine(int argc, char **argv, GatewayOptions &options, std::string &message);

/// The --help text.
std::string HelpText();

/// Serves until SIGTERM or SIGINT, then ends every connection (aborting its transactions)
/// and returns 0. Returns 1 when it cannot open its queue store or cannot listen (after a
/// line on standard error naming the store directory, the broker or the address). The store
/// is the local store, or with options.storeUrl a RabbitMQ broker (credentials from the
/// environment, gateway/amqp/amqp_backend.h). Logs a warning when
/// the accounts hold no usable hash (every logon will be refused). SIGHUP reloads the
/// accounts from options.accountsPath (ReloadAccounts); connections that have logged on
/// already are kept.
/// Logs to standard error: "listening on HOST:PORT" when ready, then one line per
/// connection event (connected, logon accepted or refused, protocol errors, closed).
int RunGateway(const GatewayOptions &options, AccountTable &accounts);

}  // namespace gateway

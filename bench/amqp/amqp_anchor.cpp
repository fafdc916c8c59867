// Anchor: the broker's own rate, with nothing of ours in the way. N connections (a thread
// each) to one RabbitMQ node publish or consume M messages of B bytes each, all connections at
// once, through rabbitmq-c; prints the messages per second of all of them.
//
//   amqp_anchor --mode publish|confirm|consume --port P [--host 127.0.0.1] [--vhost /]
//               [--queue anchor] [--queue-type quorum|classic] [--connections 1]
//               [--messages 10000] [--bytes 100] [--prefetch 1]
//     publish  delivery mode 1 (transient), no publish waited for: what an express send costs
//              the broker; timed until the confirm of the last one, so until the queue holds
//              them all
//     confirm  delivery mode 2 (persistent) on a channel in confirm mode, each publish waited
//              for until the broker confirms it: a recoverable send
//     consume  a consumer with manual acknowledgements and the prefetch given (the gateway's
//              is 1), each message acknowledged on arrival; the queue must hold N * M messages
// The user and password come from WENDMARK_AMQP_USER and WENDMARK_AMQP_PASSWORD, as for the
// gateway. The queue is declared durable of the type given; publish and confirm purge it first.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/compare/anchor.h"

namespace {

enum class Mode { kPublish, kConfirm, kConsume };

struct Settings {
    Mode mode = Mode::kPublish;
    std::string host, vhost, queue, queueType, user, password;
    int port = 5672;
    long connections = 1, messages = 10000, bytes = 100, prefetch = 1;
};

const amqp_channel_t kChannel = 1;

bool Ok(amqp_rpc_reply_t reply, const char *operation) {
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION)
        std::fprintf(stderr, "%s: %s\n", operation, amqp_error_string2(reply.library_error));
    else
        std::fprintf(stderr, "%s: the broker refused (method 0x%08x)\n", operation, reply.reply.id);
    return false;
}

// A logged-on connection with channel 1 open, or null.
amqp_connection_state_t Connect(const Settings &s) {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t *socket = amqp_tcp_socket_new(conn);
    if (socket == nullptr || amqp_socket_open(socket, s.host.c_str(), s.port) != AMQP_STATUS_OK) {
        std::fprintf(stderr, "connect %s:%d: failed\n", s.host.c_str(), s.port);
        amqp_destroy_connection(conn);
        return nullptr;
    }
    if (!Ok(amqp_login(conn, s.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, s.user.c_str(),
                       s.password.c_str()),
            "login") ||
        (amqp_channel_open(conn, kChannel), !Ok(amqp_get_rpc_reply(conn), "channel.open"))) {
        amqp_destroy_connection(conn);
        return nullptr;
    }
    return conn;
}

void Close(amqp_connection_state_t conn, bool channelOpen = true) {
    if (channelOpen) amqp_channel_close(conn, kChannel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
}

// Declares the queue (durable, of the type asked for); with `purge`, empties it.
bool Prepare(const Settings &s, bool purge) {
    amqp_connection_state_t conn = Connect(s);
    if (conn == nullptr) return false;
    amqp_table_entry_t type;
    type.key = amqp_cstring_bytes("x-queue-type");
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes(s.queueType.c_str());
    const amqp_table_t arguments{1, &type};
    amqp_queue_declare(conn, kChannel, amqp_cstring_bytes(s.queue.c_str()), 0, 1, 0, 0, arguments);
    bool ok = Ok(amqp_get_rpc_reply(conn), "queue.declare");
    if (ok && purge) {
        amqp_queue_purge(conn, kChannel, amqp_cstring_bytes(s.queue.c_str()));
        ok = Ok(amqp_get_rpc_reply(conn), "queue.purge");
    }
    Close(conn);
    return ok;
}

// Waits for the broker's confirm of publish number `sequence` (a confirm may cover several).
bool AwaitConfirm(amqp_connection_state_t conn, uint64_t sequence) {
    for (;;) {
        amqp_frame_t frame;
        amqp_maybe_release_buffers(conn);
        if (amqp_simple_wait_frame(conn, &frame) != AMQP_STATUS_OK) return false;
        if (frame.frame_type != AMQP_FRAME_METHOD) continue;
        if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD) return false;
        if (frame.payload.method.id != AMQP_BASIC_ACK_METHOD) continue;
        const auto *ack = static_cast<amqp_basic_ack_t *>(frame.payload.method.decoded);
        if (ack->delivery_tag >= sequence) return true;
    }
}

// Both modes publish on a channel in confirm mode: a quorum queue takes a publish some time
// after the channel has passed it on (nothing else on the channel waits for that, not even a
// declare sent behind it), and drops what it has not taken when the channel closes first.
bool Publish(amqp_connection_state_t conn, const Settings &s) {
    const bool confirm = s.mode == Mode::kConfirm;
    if (amqp_confirm_select(conn, kChannel), !Ok(amqp_get_rpc_reply(conn), "confirm.select")) return false;
    const std::string body(static_cast<size_t>(s.bytes), 'a');
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = confirm ? 2 : 1;
    const amqp_bytes_t queue = amqp_cstring_bytes(s.queue.c_str());
    const amqp_bytes_t content{body.size(), const_cast<char *>(body.data())};
    for (long i = 1; i <= s.messages; ++i) {
        if (amqp_basic_publish(conn, kChannel, amqp_empty_bytes, queue, 0, 0, &props, content) != AMQP_STATUS_OK)
            return false;
        if (confirm && !AwaitConfirm(conn, static_cast<uint64_t>(i))) return false;
    }
    return confirm || s.messages <= 0 || AwaitConfirm(conn, static_cast<uint64_t>(s.messages));
}

bool Consume(amqp_connection_state_t conn, const Settings &s) {
    amqp_basic_qos(conn, kChannel, 0, static_cast<uint16_t>(s.prefetch), 0);
    if (!Ok(amqp_get_rpc_reply(conn), "basic.qos")) return false;
    amqp_basic_consume(conn, kChannel, amqp_cstring_bytes(s.queue.c_str()), amqp_empty_bytes, 0, 0, 0,
                       amqp_empty_table);
    if (!Ok(amqp_get_rpc_reply(conn), "basic.consume")) return false;
    timeval wait{30, 0};
    for (long i = 0; i < s.messages; ++i) {
        amqp_envelope_t envelope;
        amqp_maybe_release_buffers(conn);
        if (!Ok(amqp_consume_message(conn, &envelope, &wait, 0), "consume")) return false;
        const bool acked = amqp_basic_ack(conn, kChannel, envelope.delivery_tag, 0) == AMQP_STATUS_OK;
        amqp_destroy_envelope(&envelope);
        if (!acked) return false;
    }
    // The one message the prefetch has already brought goes back to the queue now, for the
    // connections that still need theirs.
    return Ok(amqp_channel_close(conn, kChannel, AMQP_REPLY_SUCCESS), "channel.close");
}

Settings Read(int argc, char **argv) {
    Settings s;
    const std::string mode = anchor::TextOption(argc, argv, "--mode", "publish");
    if (mode == "confirm") {
        s.mode = Mode::kConfirm;
    } else if (mode == "consume") {
        s.mode = Mode::kConsume;
    } else if (mode != "publish") {
        std::fprintf(stderr, "--mode wants publish, confirm or consume, not '%s'\n", mode.c_str());
        std::exit(2);
    }
    s.host = anchor::TextOption(argc, argv, "--host", "127.0.0.1");
    s.port = static_cast<int>(anchor::Option(argc, argv, "--port", 5672));
    s.vhost = anchor::TextOption(argc, argv, "--vhost", "/");
    s.queue = anchor::TextOption(argc, argv, "--queue", "anchor");
    s.queueType = anchor::TextOption(argc, argv, "--queue-type", "quorum");
    s.connections = anchor::Option(argc, argv, "--connections", 1);
    s.messages = anchor::Option(argc, argv, "--messages", 10000);
    s.bytes = anchor::Option(argc, argv, "--bytes", 100);
    s.prefetch = anchor::Option(argc, argv, "--prefetch", 1);
    const char *user = std::getenv("WENDMARK_AMQP_USER"), *password = std::getenv("WENDMARK_AMQP_PASSWORD");
    if (user == nullptr || password == nullptr) {
        std::fprintf(stderr, "WENDMARK_AMQP_USER and WENDMARK_AMQP_PASSWORD name the broker's account\n");
        std::exit(2);
    }
    s.user = user, s.password = password;
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    const Settings s = Read(argc, argv);
    if (!Prepare(s, s.mode != Mode::kConsume)) return 1;
    // Every connection is made and logged on before the clock starts.
    std::vector<amqp_connection_state_t> connections;
    for (long i = 0; i < s.connections; ++i) {
        amqp_connection_state_t conn = Connect(s);
        if (conn == nullptr) return 1;
        connections.push_back(conn);
    }
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    const double start = anchor::Now();
    for (amqp_connection_state_t conn : connections)
        threads.emplace_back([&ok, &s, conn] {
            if (!(s.mode == Mode::kConsume ? Consume(conn, s) : Publish(conn, s))) ok = false;
        });
    for (std::thread &thread : threads) thread.join();
    const double seconds = anchor::Now() - start;
    for (amqp_connection_state_t conn : connections) Close(conn, s.mode != Mode::kConsume);
    if (!ok) {
        std::fprintf(stderr, "the broker run broke off\n");
        return 1;
    }
    anchor::PrintRate(s.messages * s.connections, seconds);
    return 0;
}

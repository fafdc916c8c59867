// The broker store's connections: the socket (TCP or TLS), the time-outs and the logon.
#include "gateway/amqp/amqp_connection.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "gateway/amqp/amqp_backend.h"
#include "gateway/amqp/amqp_wire.h"

namespace gateway {

namespace {

constexpr int kFrameMax = 131072;

std::string Where(const AmqpEndpoint &endpoint) { return endpoint.host + ":" + std::to_string(endpoint.port); }

// A socket of the connection that verifies the broker under TLS; null with `error` set.
amqp_socket_t *NewSocket(amqp_connection_state_t conn, const AmqpSettings &settings, const AmqpEndpoint &endpoint,
                         std::string &error) {
    amqp_socket_t *socket = settings.tls ? amqp_ssl_socket_new(conn) : amqp_tcp_socket_new(conn);
    if (socket == nullptr) {
        error = "cannot make a socket for " + Where(endpoint);
        return nullptr;
    }
    if (!settings.tls) return socket;
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    if (!settings.caFile.empty() && amqp_ssl_socket_set_cacert(socket, settings.caFile.c_str()) != AMQP_STATUS_OK) {
        error = "cannot read the CA file " + settings.caFile;
        return nullptr;
    }
    return socket;
}

// Logs on with the client's capabilities. A server-side cancel (the queue was deleted) is
// announced only to clients that say they understand it.
amqp_rpc_reply_t LogOn(amqp_connection_state_t conn, const AmqpSettings &settings) {
    amqp_table_entry_t capability;
    capability.key = amqp_cstring_bytes("consumer_cancel_notify");
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t property;
    property.key = amqp_cstring_bytes("capabilities");
    property.value.kind = AMQP_FIELD_KIND_TABLE;
    property.value.value.table.num_entries = 1;
    property.value.value.table.entries = &capability;
    amqp_table_t properties = {1, &property};
    return amqp_login_with_properties(conn, settings.vhost.c_str(), 0, kFrameMax, settings.heartbeatSeconds,
                                      &properties, AMQP_SASL_METHOD_PLAIN, settings.user.c_str(),
                                      settings.password.c_str());
}

std::string LogOnFailure(const amqp_rpc_reply_t &login, const AmqpSettings &settings, const AmqpEndpoint &endpoint) {
    if (login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && login.library_error == AMQP_STATUS_SOCKET_CLOSED)
        return "the broker at " + Where(endpoint) + " refused the logon of " + settings.user + " on vhost " +
               settings.vhost;
    return "logon at " + Where(endpoint) + " failed (" +
           std::string(login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? amqp_error_string2(login.library_error)
                                                                           : "refused by the broker") +
           ")";
}

// The connection's socket, open within the connect time-out; false with `error` set.
bool OpenSocket(amqp_connection_state_t conn, const AmqpSettings &settings, const AmqpEndpoint &endpoint,
                std::string &error) {
    amqp_socket_t *socket = NewSocket(conn, settings, endpoint, error);
    if (socket == nullptr) return false;
    timeval connectTimeout = amqp::Timeval(settings.connectTimeoutMs);
    int status = amqp_socket_open_noblock(socket, endpoint.host.c_str(), endpoint.port, &connectTimeout);
    if (status == AMQP_STATUS_OK) return true;
    error = "cannot connect to " + Where(endpoint) + ": " + amqp_error_string2(status);
    return false;
}

// The logon, and every later call, wait for the broker's answer up to the broker time-out.
bool LoggedOn(amqp_connection_state_t conn, const AmqpSettings &settings, const AmqpEndpoint &endpoint,
              std::string &error) {
    timeval rpcTimeout = amqp::Timeval(settings.rpcTimeoutMs);
    amqp_set_rpc_timeout(conn, &rpcTimeout);
    amqp_set_handshake_timeout(conn, &rpcTimeout);
    amqp_rpc_reply_t login = LogOn(conn, settings);
    if (login.reply_type == AMQP_RESPONSE_NORMAL) return true;
    error = LogOnFailure(login, settings, endpoint);
    return false;
}

// A logged-on connection to one endpoint, or null with `error` set.
amqp_connection_state_t ConnectTo(const AmqpSettings &settings, const AmqpEndpoint &endpoint, std::string &error) {
    amqp_connection_state_t conn = amqp_new_connection();
    if (OpenSocket(conn, settings, endpoint, error) && LoggedOn(conn, settings, endpoint, error)) return conn;
    amqp_destroy_connection(conn);
    return nullptr;
}

}  // namespace

amqp_connection_state_t OpenAmqpConnection(const AmqpSettings &settings, std::string &error) {
    for (const AmqpEndpoint &endpoint : settings.endpoints) {
        amqp_connection_state_t conn = ConnectTo(settings, endpoint, error);
        if (conn != nullptr) return conn;
    }
    return nullptr;
}

bool WriteHeld(int fd, const uint8_t *bytes, size_t size, int timeoutMs) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_MORE);
        if (sent > 0) {
            bytes += sent, size -= size_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        pollfd room = {fd, POLLOUT, 0};
        if (::poll(&room, 1, timeoutMs) <= 0) return false;  // a broker that reads nothing more
    }
    return true;
}

void PushHeld(int fd) {
    const int on = 1;
    // A socket that failed here fails the call that reads it next, which reports the break.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace gateway

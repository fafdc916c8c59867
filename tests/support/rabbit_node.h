// Test support: a RabbitMQ node of the test's own (its own node name, ports, directories and
// cookie in a temporary directory), started from the installed rabbitmq-server and stopped
// with its epmd at the end.
#pragma once

#include <map>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

/// Where one node lives and how it is reached; the cluster harness makes several.
struct RabbitNodeLayout {
    std::string name;     // NAME@localhost
    std::string dir;      // its data, logs, config and cookie (HOME)
    int amqpPort = 0;
    int distPort = 0;
    int epmdPort = 0;     // the epmd the node and the CLI tools use
    int managementPort = 0;  // the management plugin's HTTP API; 0: the plugin stays off
    int tlsPort = 0;         // AMQP over TLS with dir/tls/{ca,server}.pem; 0: none
};

/// Makes a CA (dir/tls/ca.pem) and a certificate for localhost and 127.0.0.1 signed by it
/// (dir/tls/server.pem, server.key) with openssl, for a node's TLS listener.
bool MakeTestCertificates(const std::string &dir, std::string &error);

/// A free loopback port, outside the ports rabbitmqctl takes for itself (35672 to 35682).
int FreeRabbitPort();

/// The environment of the node and of rabbitmqctl for it.
std::map<std::string, std::string> RabbitEnv(const RabbitNodeLayout &layout);

/// Writes the node's config, plugins file and cookie under layout.dir and starts
/// rabbitmq-server in the background (its output in layout.dir/out.log). The caller waits
/// for it with RabbitCtl(layout, {"await_startup"}).
bool StartRabbitNode(const RabbitNodeLayout &layout, const std::string &cookie, std::string &error);

/// rabbitmqctl -n NAME ARGS... with the node's environment.
ProcessResult RabbitCtl(const RabbitNodeLayout &layout, const std::vector<std::string> &args, double seconds = 60);

/// The last lines of the node's log, for a failure message.
std::string RabbitLogTail(const RabbitNodeLayout &layout);

/// One running node with a user for the tests. Startup takes seconds: share one per test
/// binary (a GoogleTest environment).
class RabbitNode {
public:
    RabbitNode();
    ~RabbitNode();  // Stop()
    RabbitNode(const RabbitNode &) = delete;
    RabbitNode &operator=(const RabbitNode &) = delete;

    /// True when the node answers; else error() tells why, with the log's tail.
    bool running() const { return running_; }
    const std::string &error() const { return error_; }
    /// amqp://127.0.0.1:PORT/
    std::string url() const;
    int port() const { return layout_.amqpPort; }
    /// amqps://localhost:PORT/, verified with caFile().
    std::string tlsUrl() const;
    std::string caFile() const { return layout_.dir + "/tls/ca.pem"; }
    /// http://127.0.0.1:PORT, the management plugin's HTTP API.
    std::string managementUrl() const;
    const std::string &user() const { return user_; }
    const std::string &password() const { return password_; }
    /// WENDMARK_AMQP_USER and WENDMARK_AMQP_PASSWORD for the node.
    std::map<std::string, std::string> CredentialsEnv() const;
    /// Stops the app (the node stays, so Start() brings it back quickly) or starts it again.
    bool StopApp();
    bool StartApp();
    /// Closes every client connection, as a node that stops does, and waits until the node has
    /// none left (a client answers the close, or the node gives up on it); false past 40 s.
    bool CloseConnections();
    /// The pid of the node's Erlang VM (from its pid file), for a test that freezes it; 0 when
    /// the file cannot be read.
    int BeamPid() const;
    /// Stops the node and its epmd.
    void Stop();

private:
    TempDir dir_;
    RabbitNodeLayout layout_;
    std::string user_ = "wendmark-test", password_ = "test-password";
    bool running_ = false;
    bool stopped_ = false;
    std::string error_;
};

}  // namespace testsupport

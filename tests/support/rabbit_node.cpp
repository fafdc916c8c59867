// Test support: a RabbitMQ node of the test's own.
#include "tests/support/rabbit_node.h"

#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// The installed scripts themselves: /usr/sbin's wrappers switch to the rabbitmq user.
const char kServer[] = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const char kCtl[] = "/usr/lib/rabbitmq/bin/rabbitmqctl";
// Limits when the constructor may begin another await_startup attempt; it does not cut short an
// attempt already under way.
constexpr double kStartSeconds = 60;

// Binds to port 0 on loopback, which makes the kernel pick an unused port, then reads the number
// back with getsockname. The socket is closed before the return, so the result was free at that
// moment but is not reserved. 0 means that bind or getsockname failed.
int BindFreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

// Draws again while the port falls within 35672 to 35682 inclusive, the range RabbitMQ's command
// line tools use by default for their own distribution: 35671 is returned, 35672 is not.
int FreeRabbitPort() {
    for (;;) {
        int port = BindFreePort();
        if (port < 35672 || port > 35682) return port;
    }
}

// Shared by the server start and by RabbitCtl, so both use the same epmd port and, through HOME,
// the same .erlang.cookie. The paths must match what StartRabbitNode writes and what BeamPid and
// RabbitLogTail read.
std::map<std::string, std::string> RabbitEnv(const RabbitNodeLayout &layout) {
    return {{"HOME", layout.dir},
            {"RABBITMQ_NODENAME", layout.name},
            {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
            {"RABBITMQ_NODE_PORT", std::to_string(layout.amqpPort)},
            {"RABBITMQ_DIST_PORT", std::to_string(layout.distPort)},
            {"ERL_EPMD_PORT", std::to_string(layout.epmdPort)},
            {"RABBITMQ_MNESIA_BASE", layout.dir + "/mnesia"},
            {"RABBITMQ_LOG_BASE", layout.dir + "/log"},
            {"RABBITMQ_LOGS", layout.dir + "/log/node.log"},
            {"RABBITMQ_CONFIG_FILE", layout.dir + "/rabbitmq"},
            {"RABBITMQ_ADVANCED_CONFIG_FILE", layout.dir + "/advanced.config"},
            {"RABBITMQ_ENABLED_PLUGINS_FILE", layout.dir + "/enabled_plugins"},
            {"RABBITMQ_PID_FILE", layout.dir + "/node.pid"}};
}

// Writes the configuration, plugin list and cookie first, since the server reads them as it boots,
// then launches it in the background. True means only that the launch went through; the caller has
// to wait for the node itself.
bool StartRabbitNode(const RabbitNodeLayout &layout, const std::string &cookie, std::string &error) {
    std::ofstream config(layout.dir + "/rabbitmq.conf");
    config << "loopback_users = none\n";
    if (layout.managementPort != 0)
        config << "management.tcp.ip = 127.0.0.1\nmanagement.tcp.port = " << layout.managementPort << "\n";
    // A port of 0 leaves TLS out. Otherwise the three files under tls must already exist, which is
    // why the constructor calls MakeTestCertificates first. Clients are not asked for a
    // certificate.
    if (layout.tlsPort != 0)
        config << "listeners.ssl.default = 127.0.0.1:" << layout.tlsPort << "\n"
               << "ssl_options.cacertfile = " << layout.dir << "/tls/ca.pem\n"
               << "ssl_options.certfile = " << layout.dir << "/tls/server.pem\n"
               << "ssl_options.keyfile = " << layout.dir << "/tls/server.key\n"
               << "ssl_options.verify = verify_none\nssl_options.fail_if_no_peer_cert = false\n";
    config.close();
    std::ofstream(layout.dir + "/enabled_plugins") << (layout.managementPort != 0 ? "[rabbitmq_management].\n" : "[].\n");
    const std::string cookiePath = layout.dir + "/.erlang.cookie";
    std::ofstream(cookiePath) << cookie;
    // Erlang refuses a cookie file that group or others can access, so the mode must be narrowed
    // before the node or rabbitmqctl reads it.
    if (::chmod(cookiePath.c_str(), 0400) != 0) {
        error = "cannot write the cookie " + cookiePath;
        return false;
    }
    // Detached, so that the node outlives nothing of the test's but is stopped by it.
    std::string command = "cd '" + layout.dir + "' && setsid " + kServer + " >'" + layout.dir + "/out.log' 2>&1 &";
    std::map<std::string, std::string> env = RabbitEnv(layout);
    ProcessResult started = Run({"/bin/sh", "-c", command}, env, 10);
    // The trailing & puts the whole command in the background, so the shell exits with 0 even if
    // the server dies at once. Such a failure shows up in out.log instead.
    if (started.exitCode != 0) {
        error = "cannot start rabbitmq-server: " + started.err;
        return false;
    }
    return true;
}

bool MakeTestCertificates(const std::string &dir, std::string &error) {
    const std::string tls = dir + "/tls";
    const std::string script =
        "set -e; mkdir -p '" + tls + "'; cd '" + tls +
        "'; printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext;"
        " openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=wendmark-test-ca;"
        " openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost;"
        " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile san.ext";
    ProcessResult made = Run({"/bin/sh", "-c", script}, {}, 60);
    if (made.exitCode == 0) return true;
    error = "openssl could not make the test certificates: " + made.err;
    return false;
}

ProcessResult RabbitCtl(const RabbitNodeLayout &layout, const std::vector<std::string> &args, double seconds) {
    std::vector<std::string> argv = {kCtl, "-n", layout.name};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, RabbitEnv(layout), seconds);
}

std::string RabbitLogTail(const RabbitNodeLayout &layout) {
    std::string text;
    for (const char *file : {"/out.log", "/log/node.log"}) {
        std::ifstream in(layout.dir + file);
        std::stringstream all;
        all << in.rdbuf();
        std::string whole = all.str();
        // Keeps at most the last 3000 bytes: a 5000-byte log is cut from offset 2000, a shorter
        // one is kept whole. A file that cannot be opened leaves just its heading.
        text += std::string("--- ") + file + " (end)\n" + whole.substr(whole.size() > 3000 ? whole.size() - 3000 : 0);
    }
    return text;
}

RabbitNode::RabbitNode() {
    layout_.name = "wendmark" + std::to_string(::getpid()) + "@localhost";
    layout_.dir = dir_.path();
    layout_.amqpPort = FreeRabbitPort();
    layout_.distPort = FreeRabbitPort();
    layout_.epmdPort = FreeRabbitPort();
    layout_.managementPort = FreeRabbitPort();
    layout_.tlsPort = FreeRabbitPort();
    if (!MakeTestCertificates(layout_.dir, error_)) return;
    if (!StartRabbitNode(layout_, "WENDMARKTESTCOOKIE" + std::to_string(::getpid()), error_)) return;
    // await_startup fails at once while the node is not known to epmd yet: asked again
    // until the node answers or its start has plainly failed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStartSeconds);
    // The deadline is checked only between attempts, so one begun at second 59 may still wait its
    // own 30 seconds.
    while (std::chrono::steady_clock::now() < deadline) {
        if (RabbitCtl(layout_, {"await_startup", "--timeout", "30"}, 40).exitCode == 0) {
            running_ = true;
            break;
        }
        std::ifstream out(layout_.dir + "/out.log");
        std::stringstream text;
        text << out.rdbuf();
        // The Erlang runtime prints this when its boot fails, so waiting longer would be
        // pointless.
        if (text.str().find("init terminating") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (running_) {
        // The user must exist before it can be given permissions or a tag, and the chain stops at
        // the first command that fails.
        running_ = RabbitCtl(layout_, {"add_user", user_, password_}).exitCode == 0 &&
                   RabbitCtl(layout_, {"set_permissions", "-p", "/", user_, ".*", ".*", ".*"}).exitCode == 0 &&
                   RabbitCtl(layout_, {"set_user_tags", user_, "management"}).exitCode == 0;
        if (!running_) error_ = "cannot make the test user\n";
    } else {
        error_ = "the RabbitMQ node " + layout_.name + " did not start\n";
    }
    if (!running_) error_ += RabbitLogTail(layout_);
}

RabbitNode::~RabbitNode() { Stop(); }

std::string RabbitNode::url() const { return "amqp://127.0.0.1:" + std::to_string(layout_.amqpPort) + "/"; }

std::string RabbitNode::tlsUrl() const { return "amqps://localhost:" + std::to_string(layout_.tlsPort) + "/"; }

std::string RabbitNode::managementUrl() const { return "http://127.0.0.1:" + std::to_string(layout_.managementPort); }

std::map<std::string, std::string> RabbitNode::CredentialsEnv() const {
    return {{"WENDMARK_AMQP_USER", user_},
            {"WENDMARK_AMQP_PASSWORD", password_},
            {"WENDMARK_AMQP_MANAGEMENT", managementUrl()}};
}

// Gives 0 while the pid file is missing or holds no number.
int RabbitNode::BeamPid() const {
    std::ifstream in(layout_.dir + "/node.pid");
    int pid = 0;
    return in >> pid ? pid : 0;
}

// Stops the broker but leaves its Erlang VM running, which is what lets StartApp reach the node
// again.
bool RabbitNode::StopApp() { return RabbitCtl(layout_, {"stop_app"}).exitCode == 0; }

bool RabbitNode::StartApp() { return RabbitCtl(layout_, {"start_app"}).exitCode == 0; }

// Asks for the close, then polls for up to 40 seconds until no connection is listed. Each listed
// pid is printed in angle brackets, so output without '<' means none are left; a failed listing
// does not count as empty.
bool RabbitNode::CloseConnections() {
    if (RabbitCtl(layout_, {"close_all_connections", "closed by the test"}).exitCode != 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < until) {
        ProcessResult left = RabbitCtl(layout_, {"list_connections", "--quiet", "--no-table-headers", "pid"});
        if (left.exitCode == 0 && left.out.find('<') == std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// Runs once: after an explicit call, the destructor's call returns at once. The node goes first
// because epmd refuses -kill while a node is still registered with it.
void RabbitNode::Stop() {
    if (stopped_) return;
    stopped_ = true;
    RabbitCtl(layout_, {"stop"}, 60);
    // The node's own epmd (started by the node on its port) goes with it.
    Run({"/usr/bin/epmd", "-port", std::to_string(layout_.epmdPort), "-kill"}, {}, 10);
}

}  // namespace testsupport

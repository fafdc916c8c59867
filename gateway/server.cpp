// The gateway's listener: options, the listening socket, a thread per connection, a clean
// stop on SIGTERM or SIGINT, and the accounts file read again on SIGHUP.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "gateway/allocator.h"
#include "gateway/amqp/amqp_backend.h"
#include "gateway/endpoint.h"
#include "gateway/gateway.h"
#include "gateway/log.h"
#include "gateway/session.h"
#include "gateway/backend/backend.h"
#include "remote_client/msg.h"

namespace gateway {

namespace {

// How long a stop waits for the connections to finish their current call.
constexpr auto kStopGrace = std::chrono::seconds(10);

// The default host stays when the text leaves it out (":PORT"); port 0 picks a free one.
bool ParseListen(const std::string &text, GatewayOptions &options) {
    // The parse works on a copy seeded with the current host and port, so a part that the text
    // leaves out keeps its value and a refused text changes nothing in the options.
    Endpoint endpoint{options.host, options.port};
    if (!ParseEndpoint(text, 0, endpoint)) return false;
    options.host = endpoint.host;
    options.port = endpoint.port;
    return true;
}

std::string AddressText(const sockaddr *address) {
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    if (address->sa_family == AF_INET6) return std::string("[") + host + "]:" + port;
    return std::string(host) + ":" + port;
}

// Returns a listening descriptor that the caller must close, or -1 with the reason already logged.
// On success, where holds the address really bound, not the one asked for.
int Listen(const GatewayOptions &options, std::string &where) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    std::string port = std::to_string(options.port);
    int error = getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found);
    if (error != 0) {
        LogLine("cannot resolve %s: %s", options.host.c_str(), gai_strerror(error));
        return -1;
    }
    int fd = -1;
    int lastErrno = 0;
    // Addresses are tried in the resolver's order and the first that can be bound and listened on
    // ends the loop. A name that resolves to several addresses is therefore served on one of them.
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            // Kept at once, because the calls that follow may overwrite errno before the failure
            // is logged.
            lastErrno = errno;
            continue;
        }
        int on = 1;
        // Lets a restarted gateway bind its port again while connections of the previous run still
        // linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
            lastErrno = errno;
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        LogLine("cannot listen on %s:%d: %s", options.host.c_str(), options.port, std::strerror(lastErrno));
        return -1;
    }
    // Asked back from the kernel because port 0 becomes a real port at bind; without this the log
    // would say port 0 and no client could find the listener.
    sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    where = AddressText(reinterpret_cast<sockaddr *>(&bound));
    return fd;
}

// The body of a connection's thread, which owns the descriptor and the connection's table entry
// and gives up both on either path. The entry goes before the close: once closed, the descriptor's
// number may be given to a new connection while the table still holds it for this one.
void Serve(ServerShared &shared, int fd, uint64_t id, std::string peer) {
    std::string error;
    std::unique_ptr<BackendSession> backend = shared.backend.NewSession(error);
    if (backend == nullptr) {
        LogLine("connection %llu: closed: no session of the queue store for it (%s)", (unsigned long long)id,
                error.c_str());
    } else {
        // The session keeps a reference to the backend session and closes its queues through it
        // when it cleans up, so it lives in this inner block and is destroyed first, while the
        // descriptor is still open too.
        Session session(shared, *backend, fd, id, std::move(peer));
        session.Serve();
    }
    shared.connections.Remove(id);
    ::close(fd);
    // What the connection's buffers and thread freed goes back to the system now, not when
    // the allocator next finds the top of its heap free.
    GiveFreedMemoryBack();
}

// The stop signals and SIGHUP are taken by the accept loop through the signalfd returned;
// every thread inherits the mask, so none of them is interrupted by one.
int TakeSignalsThroughFd() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // A signalfd delivers just those signals that are blocked; left unblocked, SIGTERM would take
    // its default action and end the process without the orderly stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, a write to a connection the client has closed fails with EPIPE, which
    // the session can handle, instead of ending the whole process.
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &stopSignals, SFD_CLOEXEC);
}

// SIGHUP reads the accounts file again (sessions logged on stay); any other signal stops.
bool StopSignalled(int signals, AccountTable &accounts, const std::string &accountsPath) {
    // Called once poll has reported the descriptor, and takes one signal per call. A failed or
    // short read counts as a stop and is logged as signal 0.
    signalfd_siginfo info;
    ssize_t got = ::read(signals, &info, sizeof info);
    if (got == sizeof info && info.ssi_signo == SIGHUP) {
        ReloadAccounts(accounts, accountsPath);
        return false;
    }
    LogLine("stopping on signal %d", got == sizeof info ? int(info.ssi_signo) : 0);
    return true;
}

// An accepted connection: admitted to the table and served on a thread of its own, or refused.
void StartConnection(ServerShared &shared, int fd, uint64_t id, std::string peer) {
    uint64_t evicted = 0;  // its session logs its end
    // Admission comes before the thread starts, since the session asks the table about its own id
    // (LogonArrived, LoggedOn, Evicted) and must find it there. Until the thread has started, the
    // descriptor belongs to this function, which closes it on each failure path.
    if (!shared.connections.Admit(id, fd, &evicted)) {
        LogLine("connection %llu from %s refused: %zu clients logged on, %zu connections waiting for a logon",
                (unsigned long long)id, peer.c_str(), shared.connections.loggedOn(), shared.connections.waiting());
        ::close(fd);
        return;
    }
    int on = 1;
    // Turns off Nagle's algorithm, so a small reply is not held back until the client acknowledges
    // earlier data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    LogLine("connection %llu from %s", (unsigned long long)id, peer.c_str());
    try {
        // The thread is detached, so nobody joins it; its end shows through the table entry that
        // Serve removes. std::ref is needed because std::thread copies its arguments, and every
        // connection must share the one state.
        std::thread(Serve, std::ref(shared), fd, id, std::move(peer)).detach();
    } catch (const std::exception &e) {
        // std::thread throws when the system has no thread to give. Serve then never runs, so its
        // closing steps, leaving the table and closing the descriptor, are done here; an entry
        // left behind would keep WaitEmpty waiting at a stop.
        LogLine("connection %llu: no thread for it (%s), closed", (unsigned long long)id, e.what());
        shared.connections.Remove(id);
        ::close(fd);
    }
}

// The listener was readable: a connection numbered nextId when one is there.
void AcceptOne(ServerShared &shared, int listener, uint64_t &nextId) {
    sockaddr_storage peerAddress = {};
    socklen_t length = sizeof peerAddress;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&peerAddress), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        // The errors left unlogged are passing ones, such as a client that gave up before it was
        // accepted. The caller simply polls again.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) LogLine("accept: %s", std::strerror(errno));
        // Out of descriptors: give the connections a moment to end rather than spin.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    // The number is used up even if the connection is then refused, so the ids in the log stay
    // unique for the run.
    StartConnection(shared, fd, nextId++, AddressText(reinterpret_cast<sockaddr *>(&peerAddress)));
}

// Returns on a stop signal or when poll itself fails; RunGateway goes on to StopServing in both
// cases.
void AcceptUntilStopped(ServerShared &shared, int listener, int signals, AccountTable &accounts) {
    uint64_t nextId = 1;
    for (;;) {
        pollfd waits[2] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            LogLine("poll: %s", std::strerror(errno));
            return;
        }
        // Signals go first, so a steady flow of new connections cannot put off a stop. A
        // connection that arrived together with a SIGHUP is not lost: poll reports the listener
        // again in the next round.
        if (waits[1].revents != 0) {
            if (StopSignalled(signals, accounts, shared.options.accountsPath)) return;
        } else if ((waits[0].revents & POLLIN) != 0) {
            AcceptOne(shared, listener, nextId);
        }
    }
}

// Every connection is told to end; 0 once they have, within the grace.
int StopServing(ServerShared &shared, int listener) {
    ::close(listener);
    // Set before the connections are shut down: a session woken by the shutdown looks at this flag
    // to log "server stopping", and in the other order it could report that the client had closed.
    shared.stopping = true;
    shared.connections.ShutdownAll();
    // The threads are detached, so an empty table is the sign that the connections have ended. The
    // state they use lives in RunGateway's frame, which must not be left before that.
    if (!shared.connections.WaitEmpty(kStopGrace)) {
        LogLine("connections still busy after %lld seconds; stopping anyway", (long long)kStopGrace.count());
        std::_Exit(1);  // their threads still use the server's state: no destructors behind them
    }
    LogLine("stopped");
    return 0;
}

// The local store, or the broker of --store with the credentials of the environment.
std::unique_ptr<Backend> OpenBackend(const GatewayOptions &options, std::string &error) {
    if (options.storeUrl.empty()) return OpenLocalBackend(error);
    AmqpSettings settings;
    // The URL was already checked on the command line, but just its text was kept, so it is parsed
    // again here and the credentials are added to the settings. They never enter GatewayOptions.
    if (!ParseAmqpUrl(options.storeUrl, settings, error) || !ReadAmqpCredentials(settings, error)) return nullptr;
    std::unique_ptr<Backend> backend = OpenAmqpBackend(settings, error);
    if (backend == nullptr) error = "cannot use the AMQP store " + DescribeAmqp(settings) + ": " + error;
    return backend;
}

}  // namespace

// Defaults and limits are built in from the constants, so the text follows when they change. It
// contains "%2F", so it must be printed as plain data and not used as a printf format.
std::string HelpText() {
    return "Usage: wendmark-gateway --accounts FILE [OPTION]...\n"
           "Serve the remote queue protocol of WendmarkRemote over TCP on the local queue store\n"
           "(WENDMARK_QM_DIR, else ${XDG_STATE_HOME:-$HOME/.local/state}/wendmark) or a RabbitMQ broker.\n"
           "\n"
           "  --listen HOST:PORT    address to listen on (default 127.0.0.1:" +
           std::to_string(kDefaultPort) +
           "; [ADDR]:PORT for IPv6;\n"
           "                        port 0 picks a free port)\n"
           "  --accounts FILE       accounts allowed to log on, one DOMAIN\\USER:HASH per line,\n"
           "                        HASH a crypt(3) hash (see --hash-password); required\n"
           "  --max-frame BYTES     largest request frame accepted (default " +
           std::to_string(kDefaultMaxFrame) + ", at least " + std::to_string(kMinMaxFrame) +
           ");\n"
           "                        a message body never exceeds it either way\n"
           "  --logon-timeout SECONDS\n"
           "                        time a connection has to log on (default " +
           std::to_string(kDefaultLogonTimeout) +
           ");\n"
           "                        a client that has logged on is never timed out\n"
           "  --store URL           the queues' store: amqp://HOST[:PORT][,HOST[:PORT]...]/VHOST\n"
           "                        (a RabbitMQ broker or cluster, hosts tried in turn; port 5672,\n"
           "                        vhost / when empty, %2F for /) or amqps://... (TLS, port 5671,\n"
           "                        the broker verified; WENDMARK_AMQP_CA_FILE names the CA);\n"
           "                        user and password from WENDMARK_AMQP_USER and\n"
           "                        WENDMARK_AMQP_PASSWORD (or WENDMARK_AMQP_PASSWORD_FILE), never\n"
           "                        in the URL (default: the local store)\n"
           "  --scramble-key HEX16  logon scramble key shared with the clients (16 hex digits;\n"
           "                        default WENDMARK_SCRAMBLE_KEY, else the clients' built-in key);\n"
           "                        prefer the environment: command lines are visible to others\n"
           "  --hash-password       ask for a password (on a terminal, twice and without echo;\n"
           "                        else the first line of standard input), print its hash, exit\n"
           "  --help                show this text and exit\n"
           "  --version             show the version and exit\n"
           "\n"
           "Logs to standard error: \"listening on HOST:PORT\" when ready, then one line per\n"
           "connection event. SIGTERM or SIGINT stops it: open transactions are aborted.\n"
           "SIGHUP reads the accounts file again; a file with an error keeps the old accounts.\n"
           "Exit status: 0 after a stop, 1 when it cannot start, 2 for a wrong command line.\n";
}

// Arguments are taken from left to right and written into options as they come, so a repeated
// option's last value wins and a failure can leave earlier ones set. --help, --version and
// --hash-password return at once, without looking at later arguments or asking for --accounts.
ParseResult ParseCommandLine(int argc, char **argv, GatewayOptions &options, std::string &message) {
    bool keyGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i], value;
        size_t equals = option.find('=');
        // Splits at the first equals sign: "--accounts=a=b" gives the option "--accounts" and the
        // value "a=b".
        bool inlineValue = option.compare(0, 2, "--") == 0 && equals != std::string::npos;
        if (inlineValue) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
        }
        if (option == "--help" || option == "-h") return ParseResult::HELP;
        if (option == "--version") return ParseResult::VERSION;
        if (option == "--hash-password") return ParseResult::HASH_PASSWORD;
        // Checked before a value is fetched, so an unknown option is named as such even when it is
        // the last argument. A new option with a value needs an entry here and a branch below: the
        // final else takes whatever remains for --scramble-key.
        bool takesValue = option == "--listen" || option == "--accounts" || option == "--max-frame" ||
                          option == "--logon-timeout" || option == "--scramble-key" || option == "--store";
        if (!takesValue) {
            message = "unknown option '" + option + "'";
            return ParseResult::FAILED;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                message = "option '" + option + "' needs a value";
                return ParseResult::FAILED;
            }
            // The next argument is taken as it stands, even one that starts with dashes:
            // "--accounts --listen" makes "--listen" the file name.
            value = argv[++i];
        }
        if (option == "--listen") {
            if (!ParseListen(value, options)) {
                message = "--listen wants HOST:PORT, not '" + value + "'";
                return ParseResult::FAILED;
            }
        } else if (option == "--store") {
            // These settings are thrown away; parsing here makes a bad URL a command line error
            // instead of a failure at the start.
            AmqpSettings settings;
            if (!ParseAmqpUrl(value, settings, message)) return ParseResult::FAILED;
            options.storeUrl = value;
        } else if (option == "--accounts") {
            options.accountsPath = value;
        } else if (option == "--max-frame") {
            unsigned long long bytes;
            // The order of the test matters: bytes has no value until ParseUnsigned succeeds. The
            // upper limit, 2147483647, also makes the cast to uint32_t below exact.
            if (!ParseUnsigned(value, 0x7FFFFFFF, bytes) || bytes < kMinMaxFrame) {
                message = "--max-frame wants a number of bytes from " + std::to_string(kMinMaxFrame) + " to 2147483647";
                return ParseResult::FAILED;
            }
            options.maxFrame = uint32_t(bytes);
        } else if (option == "--logon-timeout") {
            unsigned long long seconds;
            // Zero is refused because a session sets its deadline to its creation time plus this
            // value, and with 0 it would have run out before the first read.
            if (!ParseUnsigned(value, kMaxLogonTimeout, seconds) || seconds < 1) {
                message = "--logon-timeout wants a number of seconds from 1 to " + std::to_string(kMaxLogonTimeout);
                return ParseResult::FAILED;
            }
            options.logonTimeoutSeconds = int(seconds);
        } else {
            if (!MSGParseScrambleKey(value.c_str(), options.scrambleKey)) {
                message = "--scramble-key wants 16 hexadecimal digits";
                return ParseResult::FAILED;
            }
            // A key from the command line means the setting is not read at all, so a malformed
            // setting does not matter then.
            keyGiven = true;
        }
    }
    if (options.accountsPath.empty()) {
        // Checked last, so that a wrong option is named before a missing one.
        message = "--accounts FILE is required";
        return ParseResult::FAILED;
    }
    // Read by the client's rule (msg.h): a malformed setting stops the gateway rather than
    // serve under a key that no client shares.
    if (!keyGiven && !MSGReadScrambleKeySetting(options.scrambleKey)) {
        message = MSG_SCRAMBLE_KEY_REFUSED;
        return ParseResult::FAILED;
    }
    return ParseResult::RUN;
}

// Signals are blocked before anything here can start a thread, because a thread created earlier
// would not have the mask. The backend is declared before the shared state that refers to it, and
// so outlives it. Returns the exit status: 1 when it cannot start, else that of StopServing.
int RunGateway(const GatewayOptions &options, AccountTable &accounts) {
    int signals = TakeSignalsThroughFd();
    TuneAllocator();
    std::string backendError;
    std::unique_ptr<Backend> backend = OpenBackend(options, backendError);
    if (backend == nullptr) {
        // A gateway that cannot reach its queues would refuse every call after a good logon.
        LogLine("%s; not starting", backendError.c_str());
        return 1;
    }
    // Just a warning, since the accounts can be mended while the gateway runs and read again with
    // SIGHUP.
    if (accounts.usable() == 0)
        LogLine("warning: the accounts file %s holds no usable hash: every logon will be refused",
                options.accountsPath.c_str());
    std::string where;
    int listener = Listen(options, where);
    if (listener < 0 || signals < 0) return 1;
    // Logged once the socket listens, so whoever waits for this line can connect from then on;
    // connections made before the accept loop starts wait in the backlog.
    LogLine("listening on %s (%zu accounts, frames up to %u bytes, queues on the %s)", where.c_str(),
            accounts.size(), options.maxFrame, backend->Describe().c_str());
    ServerShared shared(options, accounts, *backend);
    AcceptUntilStopped(shared, listener, signals, accounts);
    return StopServing(shared, listener);
}

}  // namespace gateway

// Test support: a real wendmark-gateway on a loopback port of its own choosing, its log kept
// for the test, stopped the way an operator stops it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

/// wendmark-gateway started with --listen 127.0.0.1:0, so the kernel picks a port nobody
/// else holds; the port is read from the "listening on" line the gateway logs when ready.
/// The scramble key is left out of the child's environment unless env gives one: the
/// gateway takes its key from the options of the test, not from the shell that runs it.
class GatewayProcess {
public:
    /// Starts the gateway with the options (accounts, frame limit, key) and environment
    /// additions, and waits up to readySeconds for its listening line. A launcher runs it
    /// (e.g. ip netns exec NS, for a gateway on a host of its own; its loopback is then that
    /// host's).
    explicit GatewayProcess(const std::vector<std::string> &options, const std::map<std::string, std::string> &env = {},
                            double readySeconds = 10, const std::vector<std::string> &launcher = {});
    ~GatewayProcess();  // Stop()
    GatewayProcess(const GatewayProcess &) = delete;
    GatewayProcess &operator=(const GatewayProcess &) = delete;

    /// True when the gateway logged its listening line in time.
    bool ready() const { return port_ != 0; }
    /// The port it listens on, 0 when it never became ready.
    int port() const { return port_; }
    /// Its process id, for what /proc shows of it.
    pid_t pid() const { return process_.pid(); }

    /// Its standard error so far: one line per event.
    std::string Log() { return process_.ErrorSoFar(); }
    /// Waits for the text in the log; false after the time, or when the gateway has ended without it.
    bool WaitForLog(const std::string &text, double seconds);
    size_t CountInLog(const std::string &text);
    /// Sends the gateway a signal, as an operator would (SIGHUP: read the accounts again).
    void Signal(int signal) { process_.Signal(signal); }
    /// Waits until the text is in the log at least `count` times; false after the time.
    bool WaitForLogCount(const std::string &text, size_t count, double seconds);

    /// SIGTERM, then waits up to the time for the gateway to end (and kills it after). The
    /// first call stops it; later calls return the same result.
    ProcessResult Stop(double seconds = 15);

private:
    Process process_;
    int port_ = 0;
    bool stopped_ = false;
    ProcessResult result_;
};

}  // namespace testsupport

// Test support: starting, watching and stopping a real wendmark-gateway.
#include "tests/support/gateway_process.h"

#include <signal.h>

#include <cstdlib>

namespace testsupport {

namespace {

// Runs a gateway as a child process and learns about it through its standard error. The
// constructor builds the command and environment, then waits for the listening line to get the
// port. The log waits search the whole log from the start, so text logged before the call counts
// too. Stopping is done once and its result kept.
const char kListening[] = "listening on 127.0.0.1:";

std::vector<std::string> GatewayCommand(const std::vector<std::string> &launcher,
                                        const std::vector<std::string> &options) {
    std::vector<std::string> argv = launcher;
    // The launcher's words must come first, since it runs what follows: {"ip", "netns", "exec",
    // "NS"} gives ip netns exec NS, the gateway, --listen, then the test's options.
    argv.insert(argv.end(), {BinPath("wendmark-gateway"), "--listen", "127.0.0.1:0"});
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

std::map<std::string, std::string> GatewayEnv(std::map<std::string, std::string> env) {
    env.emplace("WENDMARK_SCRAMBLE_KEY", "\x01unset");  // kept when the test gives a key
    return env;
}

// The port of the listening line in the log, or 0 while there is none.
int ListeningPort(const std::string &log) {
    size_t at = log.find(kListening);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + sizeof kListening - 1);
}

size_t Occurrences(const std::string &log, const std::string &text) {
    size_t count = 0;
    // Stepping by one counts overlapping matches: "aa" is found twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

}  // namespace

GatewayProcess::GatewayProcess(const std::vector<std::string> &options, const std::map<std::string, std::string> &env,
                               double readySeconds, const std::vector<std::string> &launcher)
    : process_(GatewayCommand(launcher, options), GatewayEnv(env)) {
    process_.WaitUntil([](const std::string &, const std::string &err) { return ListeningPort(err) != 0; },
                       readySeconds);
    // Read again whether or not the wait succeeded; without the line port_ is 0 and ready() is
    // false, with no exception for it here.
    port_ = ListeningPort(process_.ErrorSoFar());
}

GatewayProcess::~GatewayProcess() { Stop(); }

bool GatewayProcess::WaitForLog(const std::string &text, double seconds) {
    auto logged = [&](const std::string &, const std::string &err) { return err.find(text) != std::string::npos; };
    return process_.WaitUntil(logged, seconds);
}

size_t GatewayProcess::CountInLog(const std::string &text) { return Occurrences(Log(), text); }

// The count is a total, not an increase: to await one more event after CountInLog gave 2, pass 3.
bool GatewayProcess::WaitForLogCount(const std::string &text, size_t count, double seconds) {
    auto logged = [&](const std::string &, const std::string &err) { return Occurrences(err, text) >= count; };
    return process_.WaitUntil(logged, seconds);
}

ProcessResult GatewayProcess::Stop(double seconds) {
    if (stopped_) return result_;
    // Set before the signal, so the destructor's call after an explicit Stop sends no second
    // SIGTERM; the time given to a later call is ignored.
    stopped_ = true;
    process_.Signal(SIGTERM);
    result_ = process_.Wait(seconds);
    return result_;
}

}  // namespace testsupport

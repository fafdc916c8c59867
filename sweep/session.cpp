// The sweep's session: temporary store, gateway, and the runs of sender and receiver pairs.
#include "sweep/session.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

namespace sweep {

namespace fs = std::filesystem;

namespace {

// Runs programs as child processes inside a temporary directory that lasts as long as the session.
// Open must succeed first: it fills binDir_, work_ and env_, creates the queues and, when a
// pairing has a remote side, starts the gateway, which adds its address and logon to env_. Each
// RunPair then copies env_, starts a receiver and a sender, waits for both and reads the last line
// of each results file into the figures. The destructor stops the gateway and deletes the
// directory.
constexpr double kUnknownRunLimit = 1800;  // seconds, while a point's length is not known
constexpr int kGatewayStartSeconds = 10;
const char *const kLogonDomain = "SWEEP";
const char *const kLogonUser = "sweep";

// A file that cannot be opened reads as an empty string. Callers rely on this: an absent gateway
// log means not started yet, and an absent results file fails to parse.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Skips blank lines, so "a\n\nb\n\n" gives "b"; text without a filled line gives an empty string.
std::string LastLine(const std::string &text) {
    std::string last;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) last = line;
    }
    return last;
}

std::string RandomPassword() {
    std::random_device device;
    char text[33];
    // Four rounds of eight hex digits make 32 characters. Each write ends with a NUL that the next
    // round overwrites, and the last NUL lands in text[32], hence the 33 bytes.
    for (int i = 0; i < 32; i += 8) std::snprintf(text + i, 9, "%08x", device());
    return text;
}

// The directory of this program: the programs it runs are built beside it.
std::string OwnDirectory() {
    std::error_code failed;
    fs::path self = fs::read_symlink("/proc/self/exe", failed);
    return failed ? std::string(".") : self.parent_path().string();
}

}  // namespace

// The "seconds" member is what marks a line as a run. Other missing or non-numeric figures become
// 0 instead of failing the line, and *f is left untouched when the result is false.
bool ParseResultsLine(const std::string &line, SideFigures *f) {
    // With exceptions off, malformed or empty text yields a discarded value, which the next line
    // tests.
    nlohmann::json run = nlohmann::json::parse(line, nullptr, false);
    if (run.is_discarded() || !run.is_object() || !run.contains("seconds")) return false;
    auto number = [&](const nlohmann::json &v) { return v.is_number() ? v.get<double>() : 0.0; };
    f->line = line;
    f->seconds = number(run["seconds"]);
    f->rate = number(run["messagesPerSecond"]);
    f->throughput = number(run["bytesPerSecond"]);
    f->hasLatency = run.contains("latency");
    if (f->hasLatency) {
        // The order fixes the meaning of each latencyNs index and must stay the same as
        // kLatencyNames in tables.cpp.
        const char *names[6] = {"p50", "p90", "p99", "p99.9", "p99.99", "max"};
        for (int i = 0; i < 6; ++i) f->latencyNs[i] = number(run["latency"][names[i]]);
    }
    return true;
}

// The gateway is stopped before the directory goes, because its store, accounts file and log lie
// in there. work_ is still empty if Open failed before making the directory, and then nothing is
// removed.
Session::~Session() {
    if (gateway_.running()) {
        gateway_.Signal(SIGTERM);
        bool timedOut = false;
        gateway_.Wait(10, &timedOut);
    }
    if (!work_.empty()) {
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }
}

std::string Session::ProgramPath(const char *name) const { return binDir_ + "/" + name; }

// Runs one helper program to its end, with a limit of 60 seconds. *out is filled even when the
// program fails, and each call reuses the same two output files, so the text must be read before
// the next call.
bool Session::Tool(const std::vector<std::string> &argv, const std::string &inPath, std::string *out,
                   std::string *error) {
    Child child;
    const std::string outPath = work_ + "/tool.out", errPath = work_ + "/tool.err";
    if (!child.Start(argv, EnvironmentWith(env_), outPath, errPath, error, inPath)) return false;
    bool timedOut = false;
    int status = child.Wait(60, &timedOut);
    *out = ReadFile(outPath);
    if (status == 0) return true;
    *error = CommandText(argv) + " exited with " + std::to_string(status) + ": " + ReadFile(errPath);
    return false;
}

// Every program is checked before anything is created, so a missing one fails the sweep without
// leaving a directory or a process behind.
bool Session::Open(std::string *error) {
    binDir_ = options_.binDir.empty() ? OwnDirectory() : options_.binDir;
    bool remote = false;
    for (const Pairing &p : options_.pairings) {
        for (const ProgramInfo *side : {p.sender, p.receiver}) {
            if (access(ProgramPath(side->name).c_str(), X_OK) != 0) {
                *error = ProgramPath(side->name) + " is not there (build it, or give --bin)";
                return false;
            }
            remote = remote || std::strcmp(side->shortName, "remote") == 0;
        }
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/wendmark-sweep.XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
    if (mkdtemp(&pattern[0]) == nullptr) {
        *error = "cannot make a temporary directory: " + std::string(std::strerror(errno));
        return false;
    }
    work_ = pattern;
    // Must be set before the Tool call below, so that the queues are created in the same store
    // that the later runs use.
    env_["WENDMARK_QM_DIR"] = work_ + "/store";
    env_["WENDMARK_PROGRESS"] = "0";
    env_["WENDMARK_LATENCY"] = options_.latency ? "1" : "";
    env_["WENDMARK_RATE"] = options_.rate > 0 ? std::to_string(options_.rate) : "";
    std::string out;
    if (!Tool({ProgramPath("wendmark-queues"), "create", "WM\\sweep", "WM\\sweep_ss", "WM\\sweep_rs"}, "", &out,
              error))
        return false;
    return !remote || StartGateway(error);
}

bool Session::StartGateway(std::string *error) {
    // An account of the sweep's own, with a fresh password, for this gateway alone.
    const std::string password = RandomPassword();
    const std::string passwordPath = work_ + "/password";
    // The unnamed stream closes at the end of the statement, so the password is on disk before the
    // hashing program reads it.
    std::ofstream(passwordPath) << password << "\n";
    std::string hash;
    if (!Tool({ProgramPath("wendmark-gateway"), "--hash-password"}, passwordPath, &hash, error)) return false;
    std::ofstream(work_ + "/accounts") << kLogonDomain << "\\" << kLogonUser << ":" << LastLine(hash) << "\n";
    // The plain password is needed on disk only for hashing; from here on it is kept in memory and
    // handed to children through env_.
    fs::remove(passwordPath);

    const std::string logPath = work_ + "/gateway.err";
    std::vector<std::string> argv = {ProgramPath("wendmark-gateway"), "--accounts", work_ + "/accounts", "--listen",
                                     "127.0.0.1:0"};
    if (!gateway_.Start(argv, EnvironmentWith(env_), work_ + "/gateway.out", logPath, error)) return false;
    const std::string key = "listening on 127.0.0.1:";
    // 200 looks at the log with 50 ms between them, about 10 seconds in all. Port 0 lets the
    // system pick a free port, so the log is the only place to learn it.
    for (int i = 0; i < kGatewayStartSeconds * 20; ++i) {
        std::string log = ReadFile(logPath);
        size_t at = log.find(key);
        if (at != std::string::npos) {
            // Set only once the gateway listens; each run started later inherits these through its
            // copy of env_.
            env_["RV_DEFAULT_GW"] = "127.0.0.1";
            env_["RV_DEFAULT_PORT"] = std::to_string(std::atoi(log.c_str() + at + key.size()));
            env_["WENDMARK_LOGON_DOMAIN"] = kLogonDomain;
            env_["WENDMARK_LOGON_USER"] = kLogonUser;
            env_["WENDMARK_LOGON_PASSWORD"] = password;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = "the gateway did not start: " + ReadFile(logPath);
    return false;
}

std::vector<std::string> Session::Command(const ProgramInfo &program, bool sending, const Point &point,
                                          uint32_t perThread) const {
    std::vector<std::string> counts;
    // The first element of counts is taken as the message count and goes right after the
    // operation; the rest are switches and follow the size.
    TransactionSwitches(program, point.transaction, options_.unit, perThread, &counts);
    const char *operation = !sending ? "-r" : options_.recoverable ? "-sr" : "-se";
    std::vector<std::string> argv = {ProgramPath(program.name), operation, counts[0], std::to_string(point.size)};
    argv.insert(argv.end(), counts.begin() + 1, counts.end());
    argv.insert(argv.end(), {"-t", std::to_string(point.threads), "-q", program.queue});
    if (options_.sync != Sync::NONE) {
        argv.insert(argv.end(), {options_.sync == Sync::SEND_THEN_RECEIVE ? "-zs" : "-zr", program.sendSync,
                                 program.receiveSync});
    }
    // Without the hand-shake's start, and while the sender pauses in -zr, the receiver's
    // clock starts with its first message.
    if (!sending && options_.sync != Sync::SEND_THEN_RECEIVE) argv.push_back("-w");
    return argv;
}

// Copies all four output files, since the cause may lie with the side not named in the error. Copy
// errors are ignored so that they don't hide the failed run, and files kept earlier under the same
// label are overwritten.
std::string Session::KeepFailed(const std::string &label) const {
    const std::string dir = options_.outDir + "/failed";
    std::error_code failed;
    fs::create_directories(dir, failed);
    for (const char *side : {"sender", "receiver"}) {
        for (const char *stream : {"out", "err"}) {
            fs::copy_file(work_ + "/" + side + "." + stream, dir + "/" + label + "-" + side + "." + stream,
                          fs::copy_options::overwrite_existing, failed);
        }
    }
    return dir + "/" + label + "-{sender,receiver}.{out,err}";
}

bool Session::RunPair(const Point &point, uint32_t perThread, double expectedSeconds, const std::string &label,
                      RunFigures *figures, std::string *error) {
    const std::string senderResults = work_ + "/sender.jsonl", receiverResults = work_ + "/receiver.jsonl";
    // Results of the previous run must go first; otherwise a program that wrote nothing would
    // appear to have reported the old figures.
    fs::remove(senderResults);
    fs::remove(receiverResults);
    // An expected 2 seconds gives a limit of 70; an expected 0 gives 1800.
    const double limit = expectedSeconds > 0 ? expectedSeconds * 5 + 60 : kUnknownRunLimit;
    // The remote client's receive time-out must outlast the run: a -zs sender waits for the
    // receiver's end message across the receiver's whole run.
    Environment changes = env_;
    changes["RV_TIMEOUT"] = std::to_string(static_cast<long>(std::ceil(limit)));

    std::vector<std::string> receiverArgs = Command(*point.pairing.receiver, false, point, perThread);
    std::vector<std::string> senderArgs = Command(*point.pairing.sender, true, point, perThread);
    Child receiver, sender;
    // Both sides share one set of changes, so this entry is set anew before each start to keep
    // their results in separate files.
    changes["WENDMARK_RESULTS"] = receiverResults;
    if (!receiver.Start(receiverArgs, EnvironmentWith(changes), work_ + "/receiver.out", work_ + "/receiver.err",
                        error))
        return false;
    changes["WENDMARK_RESULTS"] = senderResults;
    if (!sender.Start(senderArgs, EnvironmentWith(changes), work_ + "/sender.out", work_ + "/sender.err", error))
        return false;
    bool senderLate = false, receiverLate = false;
    int senderStatus = sender.Wait(limit, &senderLate);
    // After a good sender the receiver gets the full limit again. After a failed one it may never
    // see its messages, so it gets only 5 seconds.
    int receiverStatus = receiver.Wait(senderStatus == 0 ? limit : 5, &receiverLate);
    // Checked before the results, so that an interrupt is not reported as a failed run and no
    // output is kept for it.
    if (Interrupted()) {
        *error = "interrupted";
        return false;
    }

    // A results line counts only if its program also exited with 0.
    const bool senderRead = senderStatus == 0 && ParseResultsLine(LastLine(ReadFile(senderResults)), &figures->sender);
    const bool receiverRead =
        receiverStatus == 0 && ParseResultsLine(LastLine(ReadFile(receiverResults)), &figures->receiver);
    if (senderRead && receiverRead) return true;
    // When both sides failed the sender is named, as the receiver's failure may just follow from
    // it.
    const bool senderFailed = !senderRead;
    const std::vector<std::string> &failedArgs = senderFailed ? senderArgs : receiverArgs;
    int status = senderFailed ? senderStatus : receiverStatus;
    bool late = senderFailed ? senderLate : receiverLate;
    *error = "run " + label + " failed: the " + (senderFailed ? "sender " : "receiver ") + CommandText(failedArgs) +
             (late ? " ran past its time limit" : status != 0 ? " exited with " + std::to_string(status)
                                                              : " wrote no results") +
             "; the output of both is kept in " + KeepFailed(label);
    return false;
}

}  // namespace sweep

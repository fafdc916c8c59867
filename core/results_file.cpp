// The results file: one JSON object per run, appended as one line (schema in the README).

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/figures_clock.h"
#include "core/run_figures.h"
#include "platform/win/win.h"
#include "version/wendmark_version.h"

namespace {

// Keys keep the order written here, so that a line reads as the schema in the README.
using json = nlohmann::ordered_json;

// A rate that is not a finite number (zero test time) is null, as "not measurable" is printed.
json Finite(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

std::string UtcText(int64_t wallNs) {
    time_t seconds = static_cast<time_t>(wallNs / 1000000000);
    long micros = static_cast<long>(wallNs % 1000000000 / 1000);
    // The main thread alone formats times, once a run: gmtime's shared result is safe here.
    const struct tm *utc = std::gmtime(&seconds);
    char text[40] = {};
    size_t n = utc != nullptr ? std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", utc) : 0;
    std::snprintf(text + n, sizeof text - n, ".%06ldZ", micros);
    return text;
}

std::string HostName() {
    char name[256] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return "";
    return name;
}

const char *LatencyName(LatencyMode mode) {
    switch (mode) {
        case LatencyMode::CALL: return "call";
        case LatencyMode::END_TO_END: return "e2e";
        default: return "off";
    }
}

json LatencyObject(const LatencyHistogram &h, const char *kind, const char *from, const char *clock) {
    return json{{"kind", kind},
                {"from", from},
                {"clock", clock},
                {"unit", "ns"},
                {"count", h.count()},
                {"p50", h.ValueAtPercentile(50)},
                {"p90", h.ValueAtPercentile(90)},
                {"p99", h.ValueAtPercentile(99)},
                {"p99.9", h.ValueAtPercentile(99.9)},
                {"p99.99", h.ValueAtPercentile(99.99)},
                {"max", h.max()}};
}

// One write in append mode, so that lines of runs appending to the same file at once stay
// whole: the stream's buffer holds the whole line and is written out once, at the close.
bool AppendLine(const std::string &path, const std::string &line, std::string &why) {
    std::FILE *file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        why = std::strerror(errno);
        return false;
    }
    std::setvbuf(file, nullptr, _IOFBF, line.size() + 1);
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) why = std::strerror(errno);
    if (std::fclose(file) != 0 && why.empty()) why = std::strerror(errno);
    return why.empty();
}

}  // namespace

void RunFigures::WriteResults(const RunTimes &times, const MergedFigures &merged,
                              const std::vector<std::string> &notes) const {
    const BenchConfig &c = config_;
    uint64_t total = static_cast<uint64_t>(c.threadCount) * c.transactionCount * c.messageCount;
    double seconds = static_cast<double>(times.endTime - times.startTime) * 0.0000001;
    // The run's times are monotonic readings in 100 ns units; the wall clock places them.
    int64_t wallOffsetNs = WallClockNs() - GetSystemTime100ns() * 100;

    json run;
    run["program"] = program_.name;
    run["version"] = WendmarkVersion();
    run["commit"] = WendmarkCommit();
    run["arguments"] = arguments_;
    run["config"] = {{"operation", OperationName(c.operation)},
                     {"messageType", MessageTypeName(c.messageType)},
                     {"messageCount", c.messageCount},
                     {"messageSize", c.messageSize},
                     {"transactionType", TransactionTypeName(program_, c.transactionType)},
                     {"transactionCount", c.transactionCount},
                     {"threadCount", c.threadCount},
                     {"syncMode", SyncModeName(c.syncMode)},
                     {"waitForFirstMessage", c.waitForFirstMessage},
                     {"clearQueue", c.clearQueue}};
    run["settings"] = {{"latency", LatencyName(settings_.latency)},
                       {"rate", settings_.rate > 0 ? json(settings_.rate) : json(nullptr)},
                       {"progress", settings_.progress}};
    run["total"] = total;
    run["seconds"] = seconds;
    run["messagesPerSecond"] = Finite(static_cast<double>(total) / seconds);
    run["bytesPerSecond"] = Finite(static_cast<double>(total * c.messageSize) / seconds);
    run["start"] = UtcText(times.startTime * 100 + wallOffsetNs);
    run["end"] = UtcText(times.endTime * 100 + wallOffsetNs);
    run["host"] = HostName();
    if (c.operation == RECEIVE && merged.knownLengths == total) {
        run["actualBytes"] = merged.receivedBytes;
        run["actualBytesPerSecond"] = Finite(static_cast<double>(merged.receivedBytes) / seconds);
    }
    if (merged.histogram != nullptr) {
        run["latency"] = readsStamps_ ? LatencyObject(*merged.histogram, "e2e", "stamp", "wall")
                                      : LatencyObject(*merged.histogram, "call",
                                                      settings_.rate > 0 ? "intended start" : "call start", "monotonic");
        if (readsStamps_) run["latency"]["unstamped"] = merged.unstamped;
    }
    if (stamps_) run["stamped"] = merged.stamped;
    run["notes"] = notes;

    std::string why;
    // Arguments are bytes as typed: text that is not UTF-8 is written with replacement marks.
    std::string line = run.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (!AppendLine(settings_.resultsPath, line, why)) {
        std::fprintf(stderr, "%s: cannot write the results file %s: %s\n", program_.name, settings_.resultsPath.c_str(),
                     why.c_str());
    }
}

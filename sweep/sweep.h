// wendmark-sweep: runs sender and receiver pairs of the three programs over lists of message
// sizes, thread counts and transaction types, on a temporary store (and a loopback gateway
// when WendmarkRemote takes part), and writes CSV, JSON and PNG plots of the figures.
//
// Each point of the sweep is one pairing, transaction type, thread count and size. It runs
// once as a warm-up that is not counted, then `repeat` times; each run is a receiver and a
// sender process that write their results files (WENDMARK_RESULTS), which the sweep reads.
// A point reports the median of its runs and their spread ((max - min) / median).
//
// Failures: a run that fails stops the sweep with one line naming the run and where its
// output is kept (OUT/failed/); the temporary store and the gateway are removed either way.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sweep {

enum class Sync { SEND_THEN_RECEIVE, RECEIVE_WHILE_SENDING, NONE };
enum class Transaction { NONE, INTERNAL, COORDINATED, SINGLE };

/// One of the three programs and how it names the sweep's store queues.
struct ProgramInfo {
    const char *shortName;  // native, mqi, remote
    const char *name;       // WendmarkNative, ...
    const char *queue;
    const char *sendSync;
    const char *receiveSync;
};
const ProgramInfo *FindProgram(const std::string &name);

struct Pairing {
    const ProgramInfo *sender;
    const ProgramInfo *receiver;
    std::string Label() const;  // "native" or "native:mqi"
};

struct SweepOptions {
    std::vector<Pairing> pairings;
    std::vector<uint32_t> sizes = {100, 1000, 10000};
    std::vector<uint32_t> threads = {1, 2};
    std::vector<Transaction> transactions = {Transaction::NONE};
    uint32_t unit = 10;          // messages per transaction
    Sync sync = Sync::SEND_THEN_RECEIVE;
    bool recoverable = false;
    uint32_t count = 10000;      // messages per thread and run
    double duration = 0;         // > 0: the count comes from a calibration
    uint32_t repeat = 3;
    bool latency = false;
    double rate = 0;
    bool plots = true;
    std::string outDir = "sweep-results";
    std::string binDir;          // empty: beside the sweep program
};

/// Parses the command line. Returns false with the message in *error (no usage text);
/// *help or *version set when asked (then nothing else is read).
bool ParseSweepOptions(int argc, char **argv, SweepOptions *options, std::string *error, bool *help, bool *version);
std::string SweepUsage();
const char *TransactionName(Transaction t);
const char *SyncName(Sync s);

/// The transaction type's switches for one program, or false when the program has none.
bool TransactionSwitches(const ProgramInfo &program, Transaction t, uint32_t unit, uint32_t perThread,
                         std::vector<std::string> *countAndSwitches);

/// One point of the sweep.
struct Point {
    Pairing pairing;
    Transaction transaction;
    uint32_t threads;
    uint32_t size;
};
std::vector<Point> PointsOf(const SweepOptions &options);

/// What one process of a run reported (its results-file line).
struct SideFigures {
    double seconds = 0;
    double rate = 0;        // messages per second
    double throughput = 0;  // bytes per second
    bool hasLatency = false;
    double latencyNs[6] = {};  // p50, p90, p99, p99.9, p99.99, max
    std::string line;        // the results line as written
};

struct RunFigures {
    SideFigures sender, receiver;
};

/// A point's median and spread over its runs, for one side.
struct SideSummary {
    double rateMedian = 0, rateMin = 0, rateMax = 0, throughputMedian = 0, secondsMedian = 0;
    bool hasLatency = false;
    double latencyMedianNs[6] = {};
};
SideSummary Summarize(const std::vector<SideFigures> &runs);

struct PointResult {
    Point point;
    uint32_t count;  // messages per thread
    std::vector<RunFigures> runs;
    SideSummary sender, receiver;
};

/// Writes OUT/sweep.csv and OUT/sweep.json. False with *error when a file cannot be written.
bool WriteTables(const SweepOptions &options, const std::vector<PointResult> &results, std::string *error);
/// Writes the gnuplot script and data, and draws OUT/rate.png, OUT/throughput.png and, with
/// latency, OUT/latency.png. False with *error when gnuplot is missing or fails.
bool DrawPlots(const SweepOptions &options, const std::vector<PointResult> &results, std::string *error);

}  // namespace sweep

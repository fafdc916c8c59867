// The figures of a run beyond the four report lines: the results file, latency percentiles,
// paced runs, the progress line and the notes on doubtful runs. All of it is asked for
// through the environment and goes to standard error or the results file, never to standard
// output, and none of it changes the exit status.
//
// Settings (read once, by BenchMain, after the command line):
//   WENDMARK_RESULTS=FILE   append one JSON object per run, one line, to FILE (README: schema)
//   WENDMARK_LATENCY=1      time every benchmark send or receive call; percentiles on stderr
//   WENDMARK_LATENCY=e2e    a sender stamps the wall clock into each body (16 bytes or more),
//                           a receiver takes the difference on arrival
//   WENDMARK_RATE=N         pace the whole run at N messages per second over all workers;
//                           latency then counts from each message's intended start
//   WENDMARK_PROGRESS=1|0   the progress line on or off (default: on when stderr is a terminal)
//   WENDMARK_NOTES=0        no notes on doubtful runs
// A value that cannot be used is one line on stderr, and the setting stays off.
//
// The timed loops: with none of RESULTS, LATENCY, RATE or the progress line, the workers run
// the plain loops of the run (nothing but the driver calls per message); otherwise each
// worker runs an instrumented loop, chosen once before the run. Per message it stores its
// count to a cache line of its own (the progress line reads it), and, as asked, waits for the
// message's slot in the schedule, reads the monotonic clock around the driver call into a
// histogram of its own, stamps or reads the body, and adds up the received lengths.
//
// Clocks: call latency uses the monotonic clock. End-to-end stamps use the wall clock
// (nanoseconds since 1970, UTC), the one clock two machines can share: across machines the
// figures are only as good as the clocks' agreement (NTP keeps it to about a millisecond, PTP
// to microseconds); on one machine both ends read the same clock. A stamp later than its
// arrival counts as 0 and is reported.
//
// Threads: the settings and RunFigures are made on the main thread before the run; each
// worker claims a slot of its own and writes only that; the progress thread only reads the
// counts; the main thread reads the slots after the end barrier.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/bench_core.h"
#include "core/latency_histogram.h"

enum class LatencyMode { OFF, CALL, END_TO_END };

/// What the environment asks for.
struct FiguresSettings {
    std::string resultsPath;                // empty: no results file
    LatencyMode latency = LatencyMode::OFF;
    double rate = 0;                        // messages per second; 0: not paced
    bool progress = false;
    bool notes = true;
    bool stderrIsTerminal = false;
    std::vector<std::string> refused;       // one line each for the values not used
};

/// Reads the settings above. `stderrIsTerminal` decides the progress line's default.
FiguresSettings ReadFiguresSettings(bool stderrIsTerminal);

/// Size of the end-to-end stamp at the head of a body: eight bytes of mark, eight of time.
constexpr uint32_t kStampSize = 16;

/// Writes the stamp (the mark, then `wallClockNs` little-endian) into body[0..15].
void WriteStamp(unsigned char *body, int64_t wallClockNs);
/// Reads a stamp back; false when the body does not start with the mark.
bool ReadStamp(const unsigned char *body, int64_t *wallClockNs);

/// One worker's figures. The count that the progress line reads has a cache line of its own,
/// so the worker's store to it never contends with another worker's.
struct alignas(64) WorkerFigures {
    std::atomic<uint64_t> done{0};
    alignas(64) uint64_t receivedBytes = 0;   // instrumented receivers: the bodies' actual lengths
    uint64_t otherSize = 0;                   // bodies whose length is not the declared size
    uint64_t unstamped = 0;                   // end-to-end receivers: bodies without a stamp
    uint64_t early = 0;                       // end-to-end receivers: stamps after arrival
    uint64_t stamped = 0;                     // end-to-end senders: bodies stamped
    uint64_t knownLengths = 0;                // receivers: bodies whose length the driver told
    int64_t lastLength = -1;                  // plain receivers: the last body's length
    uint32_t index = 0;                       // the worker's place in the pacing schedule
    std::unique_ptr<LatencyHistogram> histogram;  // when latency is measured
};

/// Every worker's figures added up.
struct MergedFigures {
    std::unique_ptr<LatencyHistogram> histogram;  // null unless latency was measured
    uint64_t receivedBytes = 0, knownLengths = 0, otherSize = 0;
    uint64_t unstamped = 0, early = 0, stamped = 0;
    int64_t otherLastLength = -1;  // plain receivers: a last body not of the declared size
};

/// The -w clock restart, for an instrumented receive loop.
struct ClockRestart {
    volatile LONG *firstMessageSeen;
    int64_t *startTime;
};

class RunFigures {
public:
    RunFigures(const FiguresSettings &settings, const ProgramTraits &program, const BenchConfig &config,
               int argc, char **argv);
    ~RunFigures();
    RunFigures(const RunFigures &) = delete;
    RunFigures &operator=(const RunFigures &) = delete;

    /// Whether the workers run the instrumented loop instead of the plain one.
    bool InstrumentsLoops() const { return instrumented_; }

    /// Before the run, on the main thread: prints the refused settings, starts the progress
    /// thread (it shows nothing until MarkStart).
    void BeforeRun();
    /// The coordinating worker, right after it takes the start time.
    void MarkStart();
    /// Every worker, once, before its loops: its own slot.
    WorkerFigures &ClaimWorker();
    /// A worker's timed loops, instrumented. `restart` is null unless -w is on a receiver.
    void RunUnits(WorkerFigures &slot, QueueDriver &driver, QueueRef queue, const ClockRestart *restart);
    /// Every worker after its loops, before its last decrement: a plain receiver keeps the
    /// length of its last body.
    void AfterLoops(WorkerFigures &slot, QueueDriver &driver, QueueRef queue);
    /// Main thread, before the report: ends the progress line.
    void StopProgress();
    /// Main thread, after the report: latency line and notes on stderr, the results file.
    void AfterReport(const RunTimes &times);

    /// The notes on a run of `seconds` (none with WENDMARK_NOTES=0), without printing them.
    std::vector<std::string> Notes(double seconds, const MergedFigures &merged) const;

    /// Every worker's figures added up (main thread, after the end barrier).
    MergedFigures Merge() const;

private:
    template <bool kSending, bool kMeasured>
    void Units(WorkerFigures &slot, QueueDriver &driver, QueueRef queue, const ClockRestart *restart);
    void TakeReceived(WorkerFigures &slot, QueueDriver &driver, QueueRef queue);
    static DWORD ProgressThread(LPVOID figures);
    void StartProgress();
    void ProgressLoop();
    void CloseProgressEvents();
    std::string ProgressText(uint64_t done, double currentRate, double averageRate) const;
    void PrintLatency(const MergedFigures &merged) const;
    void WriteResults(const RunTimes &times, const MergedFigures &merged, const std::vector<std::string> &notes) const;

    FiguresSettings settings_;
    const ProgramTraits &program_;
    const BenchConfig &config_;
    std::vector<std::string> arguments_;
    bool instrumented_ = false;
    bool measured_ = false;        // pacing or latency: the measured loop
    bool timesCalls_ = false;      // call latency, from the call's start or its intended start
    bool stamps_ = false;          // end-to-end sender
    bool readsStamps_ = false;     // end-to-end receiver
    std::vector<WorkerFigures> slots_;
    std::atomic<uint32_t> claimed_{0};
    std::atomic<int64_t> originNs_{0};  // monotonic; 0 until MarkStart
    double intervalNs_ = 0;             // between two messages of the whole run, paced

    // The progress thread ends when progressStop_ is set and sets progressDone_ as it goes.
    HANDLE progressStop_ = nullptr;
    HANDLE progressDone_ = nullptr;
    bool progressShown_ = false;
};

// The figures of a run: settings in force, worker slots, the progress line, the latency line
// and the notes; the results file is in results_file.cpp, the loops in figures_loops.cpp.
#include "core/run_figures.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "core/figures_clock.h"

namespace {

constexpr double kNsPerSecond = 1e9;
constexpr DWORD kProgressPeriodMs = 250;
constexpr int kRateWindow = 4;  // progress samples: the current rate is over the last second

// The cast on the first factor makes the whole product 64-bit: 8 threads with 1,000,000 units of
// 1,000 messages give 8,000,000,000, which doesn't fit in 32 bits.
uint64_t TotalOf(const BenchConfig &config) {
    return static_cast<uint64_t>(config.threadCount) * config.transactionCount * config.messageCount;
}

// Declared apart from its definition because GCC takes the attribute only on a declaration; with
// it, the compiler checks the arguments against the format.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...) {
    // Longer results are cut at 511 characters, still with a terminating zero.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string Duration(double seconds) {
    // Written as a negation so that NaN is caught as well as the -1 that ProgressText passes for
    // "unknown". The upper bound, 99:59:59, also keeps the cast below in range.
    if (!(seconds >= 0) || seconds > 359999) return "--:--";
    // Rounds before splitting, so that 3599.6 becomes 3600 and prints as 1:00:00 rather than
    // 59:60.
    unsigned whole = static_cast<unsigned>(seconds + 0.5);
    if (whole >= 3600) return Format("%u:%02u:%02u", whole / 3600, whole / 60 % 60, whole % 60);
    return Format("%u:%02u", whole / 60, whole % 60);
}

}  // namespace

// Turns the settings into the flags that the other methods test. stamps_, readsStamps_ and
// timesCalls_ exclude one another, so a run has at most one kind of latency. There is one slot for
// each configured thread.
RunFigures::RunFigures(const FiguresSettings &settings, const ProgramTraits &program, const BenchConfig &config,
                       int argc, char **argv)
    : settings_(settings), program_(program), config_(config), slots_(config.threadCount) {
    for (int i = 1; i < argc; ++i) arguments_.push_back(argv[i]);
    const bool paced = settings_.rate > 0;
    const bool sending = config_.operation == SEND;
    stamps_ = settings_.latency == LatencyMode::END_TO_END && sending;
    readsStamps_ = settings_.latency == LatencyMode::END_TO_END && !sending;
    // A rate alone also times the calls: WENDMARK_RATE=1000 without WENDMARK_LATENCY still yields
    // a latency line. End-to-end mode never does, paced or not.
    timesCalls_ = settings_.latency == LatencyMode::CALL || (paced && settings_.latency == LatencyMode::OFF);
    measured_ = paced || settings_.latency != LatencyMode::OFF;
    instrumented_ = measured_ || settings_.progress || !settings_.resultsPath.empty();
    // At 1,000 messages per second the interval is 1,000,000 ns. The test on paced also keeps a
    // zero rate out of the division.
    if (paced) intervalNs_ = kNsPerSecond / settings_.rate;
    // Made and cleared here, so that no page of a histogram is first touched in a timed loop.
    if (timesCalls_ || readsStamps_) {
        // Merge relies on this same condition: it dereferences every slot's histogram whenever it
        // makes one of its own.
        for (WorkerFigures &slot : slots_) slot.histogram.reset(new LatencyHistogram());
    }
}

// The progress thread reads the slots and settings through this object, so it must be gone before
// the members are destroyed.
RunFigures::~RunFigures() { StopProgress(); }

// Refusals are printed before the progress thread starts, so they can't land in the middle of its
// line.
void RunFigures::BeforeRun() {
    for (const std::string &line : settings_.refused) std::fprintf(stderr, "%s: %s\n", program_.name, line.c_str());
    if (settings_.progress) StartProgress();
}

// ProgressLoop takes an origin of 0 as "not started yet" and shows nothing until this is stored.
void RunFigures::MarkStart() { originNs_.store(MonotonicNs()); }

WorkerFigures &RunFigures::ClaimWorker() {
    // The atomic increment gives each caller a slot of its own without a lock. The index isn't
    // checked, so there may be at most threadCount claims in a run.
    uint32_t index = claimed_.fetch_add(1);
    WorkerFigures &slot = slots_[index];
    slot.index = index;
    return slot;
}

void RunFigures::AfterLoops(WorkerFigures &slot, QueueDriver &driver, QueueRef queue) {
    // Only a plain receiving run with notes on looks at its last body here, outside the timed
    // loops. With a message count of 0 nothing was received, so there is no body to ask for.
    if (instrumented_ || config_.operation != RECEIVE || !settings_.notes || config_.messageCount == 0) return;
    uint32_t length = 0;
    // When the driver can't tell, lastLength stays as it was. Merge ignores negative values, so a
    // length of 0 still counts as known.
    if (driver.LastReceivedBody(queue, &length) != nullptr) slot.lastLength = length;
}

// Takes no lock, so the workers must have finished with their slots for the sums to be final.
MergedFigures RunFigures::Merge() const {
    MergedFigures merged;
    if (timesCalls_ || readsStamps_) merged.histogram.reset(new LatencyHistogram());
    for (const WorkerFigures &slot : slots_) {
        if (merged.histogram != nullptr) merged.histogram->Merge(*slot.histogram);
        merged.receivedBytes += slot.receivedBytes;
        merged.knownLengths += slot.knownLengths;
        merged.otherSize += slot.otherSize;
        merged.unstamped += slot.unstamped;
        merged.early += slot.early;
        merged.stamped += slot.stamped;
        // If several workers ended on a different size, the last one in slot order is kept: the
        // note quotes a single length.
        if (slot.lastLength >= 0 && slot.lastLength != static_cast<int64_t>(config_.messageSize)) {
            merged.otherLastLength = slot.lastLength;
        }
    }
    return merged;
}

// ---- Progress line ------------------------------------------------------------------------

std::string RunFigures::ProgressText(uint64_t done, double currentRate, double averageRate) const {
    uint64_t total = TotalOf(config_);
    // The estimate uses the average rate, which is steadier than the current one: 6,000 messages
    // left at 2,000 per second show as 0:03. The -1 makes Duration print dashes.
    double left = averageRate > 0 ? static_cast<double>(total - done) / averageRate : -1;
    return Format("%" PRIu64 " of %" PRIu64 " messages, %.0f per second, %s left", done, total, currentRate,
                  Duration(left).c_str());
}

void RunFigures::ProgressLoop() {
    struct Sample {
        int64_t ns;
        uint64_t done;
    };
    Sample window[kRateWindow] = {};
    int samples = 0;
    // This wait is both the timer and the stop signal: a timeout takes the next sample, and
    // setting the event ends the loop at once. A run shorter than one period shows no line.
    while (WaitForSingleObject(progressStop_, kProgressPeriodMs) == WAIT_TIMEOUT) {
        int64_t origin = originNs_.load();
        if (origin == 0) continue;
        // The start of the run, with nothing done, becomes the first sample, so the first rate
        // already has something to be measured against.
        if (samples == 0) window[samples++ % kRateWindow] = {origin, 0};
        uint64_t done = 0;
        // Relaxed order is enough: the counts are only displayed, and no other data depends on
        // them.
        for (const WorkerFigures &slot : slots_) done += slot.done.load(std::memory_order_relaxed);
        int64_t now = MonotonicNs();
        // samples is the next place to write. Until the ring is full, slot 0 holds the oldest
        // sample; after that it is the slot about to be overwritten. With samples at 4 that is
        // slot 0, four periods or one second back.
        const Sample &oldest = window[samples < kRateWindow ? 0 : samples % kRateWindow];
        double current = static_cast<double>(done - oldest.done) * kNsPerSecond / static_cast<double>(now - oldest.ns);
        double average = static_cast<double>(done) * kNsPerSecond / static_cast<double>(now - origin);
        // Must follow the rate computation: in a full ring this overwrites the very slot that
        // oldest refers to, and both differences would become 0.
        window[samples++ % kRateWindow] = {now, done};
        std::string text = ProgressText(done, current, average);
        // On a terminal the rest of an older, longer line is cleared; a file gets the bare text.
        std::fprintf(stderr, "\r%s%s", text.c_str(), settings_.stderrIsTerminal ? "\033[K" : "");
        progressShown_ = true;
    }
}

DWORD RunFigures::ProgressThread(LPVOID figures) {
    RunFigures &self = *static_cast<RunFigures *>(figures);
    self.ProgressLoop();
    // Nothing may touch self after this: StopProgress is then free to close the events, and the
    // object may be destroyed.
    SetEvent(self.progressDone_);
    return 0;
}

void RunFigures::StartProgress() {
    // Both events are manual-reset and start unset, so once set they stay set, even if the other
    // side begins to wait later.
    progressStop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    progressDone_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    if (progressStop_ != nullptr && progressDone_ != nullptr) {
        thread = CreateThread(nullptr, 0, ProgressThread, this, 0, nullptr);
    }
    // Also covers a failed event, since no thread is started then. Closing the events nulls
    // progressStop_, so StopProgress returns instead of waiting forever for a thread that never
    // ran.
    if (thread == nullptr) {
        std::fprintf(stderr, "%s: no progress line: its thread could not be started\n", program_.name);
        CloseProgressEvents();
        return;
    }
    CloseHandle(thread);  // it runs detached; progressDone_ tells when it is gone
}

void RunFigures::CloseProgressEvents() {
    if (progressStop_ != nullptr) CloseHandle(progressStop_);
    if (progressDone_ != nullptr) CloseHandle(progressDone_);
    progressStop_ = progressDone_ = nullptr;
}

// Can be called again, or without a thread: a null progressStop_ means there is nothing to stop.
// The wait comes before the handles are closed because the thread still uses both.
void RunFigures::StopProgress() {
    if (progressStop_ == nullptr) return;
    SetEvent(progressStop_);
    WaitForSingleObject(progressDone_, INFINITE);
    CloseProgressEvents();
    // A terminal gets the line erased; a file gets the newline that the progress text never wrote.
    // progressShown_ is read only after the thread has signalled its end.
    if (progressShown_) std::fputs(settings_.stderrIsTerminal ? "\r\033[K" : "\n", stderr);
}

// ---- After the report ----------------------------------------------------------------------

namespace {

std::string Microseconds(uint64_t ns) { return Format("%.2f", static_cast<double>(ns) / 1000.0); }

}  // namespace

void RunFigures::PrintLatency(const MergedFigures &merged) const {
    const char *name = program_.name;
    if (stamps_) {
        // The size is tested first because short bodies also leave the stamped count at 0, and the
        // back end would be blamed for them. A run of no messages isn't blamed on it either.
        if (config_.messageSize < kStampSize) {
            std::fprintf(stderr, "%s: latency: bodies under %u bytes carry no end-to-end stamp\n", name, kStampSize);
        } else if (merged.stamped == 0 && TotalOf(config_) > 0) {
            std::fprintf(stderr, "%s: latency: this back end cannot stamp its bodies\n", name);
        } else {
            std::fprintf(stderr, "%s: latency: end-to-end stamps in %" PRIu64 " bodies; the receiver reports the figures\n",
                         name, merged.stamped);
        }
        return;
    }
    if (merged.histogram == nullptr) return;
    const LatencyHistogram &h = *merged.histogram;
    std::string what = readsStamps_ ? "end-to-end latency (wall clock)"
                                    : Format("latency of the %s calls", config_.operation == SEND ? "send" : "receive");
    // In a paced run the latency counts from the time a call was due, which WriteResults records
    // as "intended start".
    if (timesCalls_ && settings_.rate > 0) what += Format(" from their slots at %.0f per second", settings_.rate);
    std::fprintf(stderr,
                 "%s: %s, %" PRIu64 " messages, microseconds: p50 %s  p90 %s  p99 %s  p99.9 %s  p99.99 %s  max %s\n",
                 name, what.c_str(), h.count(), Microseconds(h.ValueAtPercentile(50)).c_str(),
                 Microseconds(h.ValueAtPercentile(90)).c_str(), Microseconds(h.ValueAtPercentile(99)).c_str(),
                 Microseconds(h.ValueAtPercentile(99.9)).c_str(), Microseconds(h.ValueAtPercentile(99.99)).c_str(),
                 Microseconds(h.max()).c_str());
    if (!readsStamps_) return;
    if (config_.messageSize < kStampSize) {
        std::fprintf(stderr, "%s: latency: bodies under %u bytes carry no end-to-end stamp\n", name, kStampSize);
    } else if (merged.unstamped > 0) {
        std::fprintf(stderr,
                     "%s: latency: %" PRIu64 " bodies carried no stamp (the sender needs WENDMARK_LATENCY=e2e and "
                     "bodies of %u bytes or more)\n",
                     name, merged.unstamped, kStampSize);
    }
    if (merged.early > 0) {
        std::fprintf(stderr, "%s: latency: %" PRIu64 " stamps were later than their arrival (the clocks disagree) and count as 0\n",
                     name, merged.early);
    }
}

std::vector<std::string> RunFigures::Notes(double seconds, const MergedFigures &merged) const {
    std::vector<std::string> notes;
    if (!settings_.notes) return notes;
    // The negated test also catches NaN; a run of 0.4 seconds gets the note.
    if (!(seconds >= 1.0)) {
        notes.push_back(Format("Note: the test time, %.3f seconds, is under one second: its rates say little; "
                               "run more messages.", seconds));
    }
    const bool receiving = config_.operation == RECEIVE;
    // With -w the measurement begins at the first message, so the pause isn't in the time and
    // needs no note.
    if (receiving && config_.syncMode == SYNC_RECEIVE_WHILE_SENDING && !config_.waitForFirstMessage) {
        notes.push_back("Note: a -zr receiver timed without -w: its time includes the sender's 5-second pause.");
    }
    const bool resultsFile = !settings_.resultsPath.empty();
    // The counts over all bodies take precedence. The last length is the fallback for plain runs,
    // since AfterLoops records it only when the run isn't instrumented.
    if (receiving && merged.otherSize > 0) {
        notes.push_back(Format("Note: %" PRIu64 " of the %" PRIu64 " bodies received were not of the %u bytes -r declared "
                               "(%" PRIu64 " bytes in all): the throughput line counts the declared size%s.",
                               merged.otherSize, merged.knownLengths, config_.messageSize, merged.receivedBytes,
                               resultsFile ? "; the results file has the actual bytes" : ""));
    } else if (receiving && merged.otherLastLength >= 0) {
        notes.push_back(Format("Note: the last body received was of %" PRId64 " bytes, -r declared %u: the throughput "
                               "line counts the declared size (WENDMARK_RESULTS counts the actual bytes).",
                               merged.otherLastLength, config_.messageSize));
    }
    return notes;
}

void RunFigures::AfterReport(const RunTimes &times) {
    // The report is on stdout; what follows on stderr comes after it on a shared terminal.
    std::fflush(stdout);
    // Merged once, so that the latency line, the notes and the results file all show the same
    // figures.
    MergedFigures merged = Merge();
    PrintLatency(merged);
    // The times are in units of 100 ns: a difference of 25,000,000 is 2.5 seconds.
    double seconds = static_cast<double>(times.endTime - times.startTime) * 0.0000001;
    std::vector<std::string> notes = Notes(seconds, merged);
    for (const std::string &note : notes) std::fprintf(stderr, "%s\n", note.c_str());
    if (settings_.resultsPath.empty()) return;
    // The report is already out by now, so an exception while the record is built costs only the
    // results file, not the run. WriteResults reports its own open and write errors.
    try {
        WriteResults(times, merged, notes);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "%s: cannot write the results file %s: %s\n", program_.name,
                     settings_.resultsPath.c_str(), failure.what());
    }
}

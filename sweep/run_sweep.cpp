// The sweep from its options to its files: points in order, calibration, warm-up, repeats,
// the progress bar on standard error and the table of medians on standard output.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "sweep/run_sweep.h"
#include "sweep/session.h"

namespace sweep {

namespace {

constexpr uint32_t kFirstCalibrationCount = 100;
constexpr double kCalibrationSeconds = 0.2;  // a calibration run at least this long is trusted
constexpr int kCalibrationSteps = 6;
constexpr double kWarmUpGrowth = 4;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Clock(double seconds) {
    char text[32];
    unsigned whole = static_cast<unsigned>(std::max(0.0, seconds) + 0.5);
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%u:%02u:%02u", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%u:%02u", whole / 60, whole % 60);
    }
    return text;
}

// Points done of all, and the time left at the pace so far: one line redrawn on a terminal,
// a line per point elsewhere.
class ProgressBar {
public:
    explicit ProgressBar(size_t points) : points_(points), started_(Now()), terminal_(isatty(STDERR_FILENO) == 1) {}

    void Show(size_t done) const {
        constexpr int kWidth = 30;
        double elapsed = Now() - started_;
        std::string left = done == 0 ? "--:--" : Clock(elapsed / static_cast<double>(done) * (points_ - done));
        if (!terminal_) {
            std::fprintf(stderr, "wendmark-sweep: %zu of %zu points, %s left\n", done, points_, left.c_str());
            return;
        }
        int filled = static_cast<int>(kWidth * done / std::max<size_t>(points_, 1));
        std::fprintf(stderr, "\r[%s%s] %zu of %zu points, %s left\033[K", std::string(filled, '#').c_str(),
                     std::string(kWidth - filled, '.').c_str(), done, points_, left.c_str());
    }
    void Clear() const {
        if (terminal_) std::fputs("\r\033[K", stderr);
    }

private:
    size_t points_;
    double started_;
    bool terminal_;
};

bool InUnits(Transaction t) { return t == Transaction::INTERNAL || t == Transaction::COORDINATED; }

// A count of messages per thread that fills whole units.
uint32_t Fit(double count, const SweepOptions &o, Transaction t) {
    double unit = InUnits(t) ? o.unit : 1;
    double fitted = std::ceil(std::max(count, unit) / unit) * unit;
    return static_cast<uint32_t>(std::min(fitted, 4e9 / 4));
}

double RunLength(const RunFigures &f) { return std::max(f.sender.seconds, f.receiver.seconds); }

std::string LabelOf(const Point &p) {
    std::string label = p.pairing.Label() + "-" + TransactionName(p.transaction) + "-t" + std::to_string(p.threads) +
                        "-" + std::to_string(p.size);
    std::replace(label.begin(), label.end(), ':', '-');
    return label;
}

// Grows the count until a run lasts long enough to be timed, then scales it to the duration.
bool Calibrate(Session &session, const SweepOptions &o, const Point &point, uint32_t *perThread, std::string *error) {
    uint32_t count = Fit(kFirstCalibrationCount, o, point.transaction);
    double seconds = 0;
    for (int step = 0; step < kCalibrationSteps; ++step) {
        RunFigures f;
        if (!session.RunPair(point, count, 0, LabelOf(point) + "-calibration", &f, error)) return false;
        seconds = RunLength(f);
        if (seconds >= kCalibrationSeconds) break;
        double factor = seconds > 0 ? std::min(50.0, 1.5 * kCalibrationSeconds / seconds) : 50.0;
        count = Fit(count * std::max(2.0, factor), o, point.transaction);
    }
    double perSecond = seconds > 0 ? count / seconds : count / kCalibrationSeconds;
    *perThread = Fit(perSecond * o.duration, o, point.transaction);
    return true;
}

bool RunPoint(Session &session, const SweepOptions &o, const Point &point, PointResult *result, std::string *error) {
    result->point = point;
    result->count = Fit(o.count, o, point.transaction);
    if (o.duration > 0 && !Calibrate(session, o, point, &result->count, error)) return false;
    const std::string label = LabelOf(point);
    RunFigures warmUp;
    if (!session.RunPair(point, result->count, o.duration, label + "-warmup", &warmUp, error)) return false;
    // A store's rate depends on its depth: a count can run much faster than the calibration's
    // rate said. A warm-up under half the duration sets the count once more, grown at most
    // fourfold (past the store's shared-memory ring the rate falls steeply), and warms up again.
    if (o.duration > 0 && RunLength(warmUp) < o.duration / 2) {
        double factor = std::min(kWarmUpGrowth, o.duration / std::max(RunLength(warmUp), 1e-4));
        result->count = Fit(result->count * factor, o, point.transaction);
        if (!session.RunPair(point, result->count, o.duration, label + "-warmup", &warmUp, error)) return false;
    }
    const double expected = RunLength(warmUp);
    std::vector<SideFigures> senders, receivers;
    for (uint32_t run = 1; run <= o.repeat; ++run) {
        RunFigures f;
        if (!session.RunPair(point, result->count, expected, label + "-run" + std::to_string(run), &f, error))
            return false;
        result->runs.push_back(f);
        senders.push_back(f.sender);
        receivers.push_back(f.receiver);
    }
    result->sender = Summarize(senders);
    result->receiver = Summarize(receivers);
    return true;
}

double Spread(const SideSummary &s) { return s.rateMedian > 0 ? (s.rateMax - s.rateMin) / s.rateMedian * 100 : 0; }

void PrintTable(const std::vector<PointResult> &results) {
    std::printf("%-16s %-12s %7s %9s %9s %13s %7s %13s %7s\n", "pairing", "transaction", "threads", "size", "count",
                "send msg/s", "spread", "receive msg/s", "spread");
    for (const PointResult &r : results) {
        std::printf("%-16s %-12s %7u %9u %9u %13.0f %6.1f%% %13.0f %6.1f%%\n", r.point.pairing.Label().c_str(),
                    TransactionName(r.point.transaction), r.point.threads, r.point.size, r.count, r.sender.rateMedian,
                    Spread(r.sender), r.receiver.rateMedian, Spread(r.receiver));
    }
}

}  // namespace

int RunSweep(const SweepOptions &options) {
    CatchInterrupts();
    std::error_code failed;
    std::filesystem::create_directories(options.outDir, failed);
    if (failed) {
        std::fprintf(stderr, "wendmark-sweep: cannot make %s: %s\n", options.outDir.c_str(), failed.message().c_str());
        return 1;
    }
    std::vector<PointResult> results;
    std::string error;
    {
        Session session(options);
        if (!session.Open(&error)) {
            std::fprintf(stderr, "wendmark-sweep: %s\n", error.c_str());
            return 1;
        }
        std::vector<Point> points = PointsOf(options);
        ProgressBar bar(points.size());
        bar.Show(0);
        for (const Point &point : points) {
            PointResult result;
            if (!RunPoint(session, options, point, &result, &error)) {
                bar.Clear();
                std::fprintf(stderr, "wendmark-sweep: %s\n", error.c_str());
                return Interrupted() ? 130 : 1;
            }
            results.push_back(result);
            bar.Show(results.size());
        }
        bar.Clear();
    }
    if (!WriteTables(options, results, &error)) {
        std::fprintf(stderr, "wendmark-sweep: %s\n", error.c_str());
        return 1;
    }
    PrintTable(results);
    std::printf("\nwrote %s/sweep.csv and %s/sweep.json\n", options.outDir.c_str(), options.outDir.c_str());
    if (!options.plots) return 0;
    if (!DrawPlots(options, results, &error)) {
        std::fprintf(stderr, "wendmark-sweep: %s\n", error.c_str());
        return 0;  // the figures are in the tables; a missing plot is not a failed run
    }
    std::printf("drew %s/rate.png and %s/throughput.png%s\n", options.outDir.c_str(), options.outDir.c_str(),
                options.latency ? (" and " + options.outDir + "/latency.png").c_str() : "");
    return 0;
}

}  // namespace sweep

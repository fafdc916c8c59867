// The sweep's PNG plots: one data file per line (a pairing, transaction type, thread count
// and side across the sizes) and a gnuplot script that draws them.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sweep/child.h"
#include "sweep/sweep.h"

namespace sweep {

namespace {

// Turns the measured results into PNGs: groups neighbouring points that differ only in size,
// writes each group's two sides to numbered data files, builds a gnuplot script over them and runs
// gnuplot on it for at most 120 seconds. The column order of the data files binds the writing and
// the script together, since the script picks columns by number. When gnuplot is not on the PATH,
// drawing fails before anything is written.
struct Series {
    std::string title;
    std::string dataPath;
    int colour;
    bool send;
};

// Needed because Child::Start does not search the PATH itself. An empty entry in PATH means the
// current directory, hence the "."; the result is empty when nothing executable is found.
std::string FindOnPath(const char *program) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// The lines of the plots: the points in sweep order, grouped by everything but the size.
std::vector<Series> WriteSeries(const SweepOptions &options, const std::vector<PointResult> &results) {
    std::vector<Series> series;
    const std::string dataDir = options.outDir + "/plot-data";
    std::filesystem::create_directories(dataDir);
    const bool severalTransactions = options.transactions.size() > 1;
    int colour = 0;
    for (size_t first = 0; first < results.size(); ++colour) {
        const Point &p = results[first].point;
        size_t end = first;
        // The first result always matches itself, so end moves at least one step and the outer
        // loop terminates. With three sizes, results 0 to 2 form the first group and the next
        // starts at 3.
        while (end < results.size() && results[end].point.pairing.Label() == p.pairing.Label() &&
               results[end].point.transaction == p.transaction && results[end].point.threads == p.threads)
            ++end;
        std::string title = p.pairing.Label() + ", " + std::to_string(p.threads) +
                            (p.threads == 1 ? " thread" : " threads") +
                            (severalTransactions ? std::string(", ") + TransactionName(p.transaction) : "");
        for (bool send : {false, true}) {
            // Numbered by the series written so far: the first group gets 1.dat for receiving and
            // 2.dat for sending, the second 3.dat and 4.dat.
            std::string path = dataDir + "/" + std::to_string(series.size() + 1) + ".dat";
            std::ofstream data(path);
            data << "# size rate throughput p50_us p90_us p99_us p99.9_us p99.99_us max_us\n";
            for (size_t i = first; i < end; ++i) {
                const SideSummary &s = send ? results[i].sender : results[i].receiver;
                data << results[i].point.size << " " << s.rateMedian << " " << s.throughputMedian;
                // Nanoseconds to microseconds. The percentiles start at column 4, so p50 is 4, p99
                // is 6 and p99.9 is 7, the numbers Script uses.
                for (double ns : s.latencyMedianNs) data << " " << ns / 1000;
                data << "\n";
            }
            // Both sides of a group share a colour from 1 to 8; the ninth group starts again at 1.
            series.push_back({title + (send ? ", send" : ", receive"), path, colour % 8 + 1, send});
        }
        first = end;
    }
    return series;
}

// Inside gnuplot's single quotes a quote is written twice and a backslash stands for itself, so
// paths and titles need no other change.
std::string Quoted(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

// The backslash before the line break keeps gnuplot reading the same plot command.
const char *const kNextLine = ", \\\n     ";

// The lines of a plot command over every series, `column` of each data file; dash type 0
// tells the sides apart.
std::string Lines(const std::vector<Series> &series, int column, bool receiveOnly, int dashType,
                  const std::string &suffix = "") {
    std::string plot;
    bool firstLine = true;
    for (const Series &s : series) {
        // The latency plot leaves the senders out and spends the dash types on percentiles instead
        // of sides.
        if (receiveOnly && s.send) continue;
        if (!firstLine) plot += kNextLine;
        firstLine = false;
        plot += Quoted(s.dataPath) + " using 1:" + std::to_string(column) + " with linespoints lc " +
                std::to_string(s.colour) + " dt " + std::to_string(dashType > 0 ? dashType : s.send ? 2 : 1) +
                " pt 7 ps 0.8 lw 2 title " + Quoted(s.title + suffix);
    }
    return plot;
}


std::string Header(const SweepOptions &options, const char *output, const std::string &title, const char *ylabel) {
    return "set output " + Quoted(options.outDir + "/" + output) + "\nset title " + Quoted(title) +
           "\nset ylabel " + Quoted(ylabel) + "\n";
}

// Each "set output" must come before its plot command, as it directs what is drawn next to that
// PNG. The latency plot comes last so that it can simply be left off.
std::string Script(const SweepOptions &options, const std::vector<Series> &series, bool latency) {
    const std::string runs = "median of " + std::to_string(options.repeat) + " runs, -" + SyncName(options.sync) +
                             (options.recoverable ? ", recoverable" : ", express");
    std::string script =
        "set terminal pngcairo size 1200,700 font ',10'\n"
        // Logarithmic on both axes: back ends a hundred times apart still show their shape.
        "set logscale xy\nset xlabel 'message size (bytes)'\nset grid\nset key outside right top\n";
    script += Header(options, "rate.png", "Messages per second (" + runs + "; solid: receiver, dashed: sender)",
                     "messages per second");
    script += "plot " + Lines(series, 2, false, 0) + "\n";
    script += Header(options, "throughput.png", "Bytes per second (" + runs + "; solid: receiver, dashed: sender)",
                     "bytes per second");
    script += "plot " + Lines(series, 3, false, 0) + "\n";
    if (!latency) return script;
    script += Header(options, "latency.png",
                     "Latency of the receive calls (" + runs + "; solid p50, dashed p99, dotted p99.9)",
                     "microseconds");
    // Three percentiles of every receiving line, in the same colour.
    script += "plot " + Lines(series, 4, true, 1, ", p50") + kNextLine + Lines(series, 6, true, 2, ", p99") +
              kNextLine + Lines(series, 7, true, 3, ", p99.9") + "\n";
    return script;
}

}  // namespace

bool DrawPlots(const SweepOptions &options, const std::vector<PointResult> &results, std::string *error) {
    const std::string gnuplot = FindOnPath("gnuplot");
    if (gnuplot.empty()) {
        *error = "gnuplot is not installed (Debian: gnuplot-nox): no plots; the tables are written";
        return false;
    }
    // The first result speaks for all of them: without latencies there, the third plot is dropped.
    bool latency = options.latency && !results.empty() && results[0].receiver.hasLatency;
    const std::string scriptPath = options.outDir + "/plot.gp";
    // The temporary stream closes at the end of this statement, so the script is flushed to disk
    // before gnuplot starts.
    std::ofstream(scriptPath) << Script(options, WriteSeries(options, results), latency);
    Child child;
    if (!child.Start({gnuplot, scriptPath}, EnvironmentWith({}), options.outDir + "/plot.out",
                     options.outDir + "/plot.err", error))
        return false;
    bool timedOut = false;
    int status = child.Wait(120, &timedOut);
    // A time-out needs no test of its own: a killed gnuplot gives 137 and is reported here like
    // any other failure.
    if (status != 0) {
        *error = "gnuplot failed (exit " + std::to_string(status) + "); see " + options.outDir + "/plot.err";
        return false;
    }
    return true;
}

}  // namespace sweep

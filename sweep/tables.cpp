// A point's median and spread, and the sweep's CSV and JSON files.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sweep/sweep.h"
#include "version/wendmark_version.h"

namespace sweep {

namespace {

// Reduces the runs of a point to one summary per side and writes all points as CSV and JSON.
// Summarize takes medians and extremes from the figures of each run; WriteTables later passes the
// finished summaries to CsvRow and SideJson, so both files show the same numbers. The JSON also
// holds the original results line of each run, while the CSV has the summaries alone.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    // An even count takes the mean of the middle two: 10, 20, 30, 40 gives 25.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Names the latency slots by index, in the order ParseResultsLine fills them.
const char *const kLatencyNames[6] = {"p50", "p90", "p99", "p99.9", "p99.99", "max"};

std::string Number(double value, const char *format) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Builds 20 fields whose order must match the header in WriteTables. The spread is a percentage of
// the median: a minimum of 190, median of 200 and maximum of 220 give 15.00. A median of 0 gives 0
// and avoids the division.
std::string CsvRow(const PointResult &r, const char *side, const SideSummary &s) {
    const Point &p = r.point;
    std::string row = std::string(p.pairing.sender->name) + "," + p.pairing.receiver->name + "," +
                      TransactionName(p.transaction) + "," + std::to_string(p.threads) + "," +
                      std::to_string(p.size) + "," + std::to_string(r.count) + "," + side + "," +
                      std::to_string(r.runs.size()) + "," + Number(s.rateMedian, "%.1f") + "," +
                      Number(s.rateMin, "%.1f") + "," + Number(s.rateMax, "%.1f") + "," +
                      Number(s.rateMedian > 0 ? (s.rateMax - s.rateMin) / s.rateMedian * 100 : 0, "%.2f") + "," +
                      Number(s.throughputMedian, "%.0f") + "," + Number(s.secondsMedian, "%.4f");
    // The commas are written even without latency, so the row keeps its six last columns, only
    // empty. Nanoseconds become microseconds here, while the JSON keeps nanoseconds.
    for (double ns : s.latencyMedianNs) row += "," + (s.hasLatency ? Number(ns / 1000, "%.3f") : std::string());
    return row + "\n";
}

// The ordered type keeps members in the order written here. Without latency the latencyNs member
// is absent, not zero.
nlohmann::ordered_json SideJson(const SideSummary &s) {
    nlohmann::ordered_json side = {{"rateMedian", s.rateMedian},
                                   {"rateMin", s.rateMin},
                                   {"rateMax", s.rateMax},
                                   {"throughputMedian", s.throughputMedian},
                                   {"secondsMedian", s.secondsMedian}};
    if (s.hasLatency) {
        for (int i = 0; i < 6; ++i) side["latencyNs"][kLatencyNames[i]] = s.latencyMedianNs[i];
    }
    return side;
}

}  // namespace

SideSummary Summarize(const std::vector<SideFigures> &runs) {
    SideSummary s;
    // Returns all zeros; the minimum and maximum below may not be dereferenced on an empty list.
    if (runs.empty()) return s;
    std::vector<double> rates, throughputs, seconds;
    for (const SideFigures &f : runs) {
        rates.push_back(f.rate);
        throughputs.push_back(f.throughput);
        seconds.push_back(f.seconds);
    }
    // Each figure gets its own median, so the median rate and the median seconds can come from
    // different runs.
    s.rateMedian = Median(rates);
    s.rateMin = *std::min_element(rates.begin(), rates.end());
    s.rateMax = *std::max_element(rates.begin(), rates.end());
    s.throughputMedian = Median(throughputs);
    s.secondsMedian = Median(seconds);
    // One run without latency drops it for the whole summary, so that zeros from that run cannot
    // pull the medians down.
    s.hasLatency = std::all_of(runs.begin(), runs.end(), [](const SideFigures &f) { return f.hasLatency; });
    for (int i = 0; s.hasLatency && i < 6; ++i) {
        std::vector<double> values;
        for (const SideFigures &f : runs) values.push_back(f.latencyNs[i]);
        s.latencyMedianNs[i] = Median(values);
    }
    return s;
}

// Expects options.outDir to exist already; RunSweep creates it before the first run.
bool WriteTables(const SweepOptions &options, const std::vector<PointResult> &results, std::string *error) {
    const std::string csvPath = options.outDir + "/sweep.csv", jsonPath = options.outDir + "/sweep.json";
    std::ofstream csv(csvPath);
    csv << "sender,receiver,transaction,threads,size,count,side,runs,rate_median,rate_min,rate_max,"
           "rate_spread_pct,throughput_median,seconds_median,p50_us,p90_us,p99_us,p99.9_us,p99.99_us,max_us\n";
    nlohmann::ordered_json all = {{"version", WendmarkVersion()},
                                  {"commit", WendmarkCommit()},
                                  {"sync", SyncName(options.sync)},
                                  {"type", options.recoverable ? "recoverable" : "express"},
                                  {"unit", options.unit},
                                  {"repeat", options.repeat},
                                  {"latency", options.latency},
                                  {"rate", options.rate > 0 ? nlohmann::ordered_json(options.rate) : nullptr},
                                  {"points", nlohmann::ordered_json::array()}};
    for (const PointResult &r : results) {
        // Each point takes two CSV rows, the sending side first.
        csv << CsvRow(r, "send", r.sender) << CsvRow(r, "receive", r.receiver);
        nlohmann::ordered_json point = {{"sender", r.point.pairing.sender->name},
                                        {"receiver", r.point.pairing.receiver->name},
                                        {"transaction", TransactionName(r.point.transaction)},
                                        {"threads", r.point.threads},
                                        {"size", r.point.size},
                                        {"count", r.count},
                                        {"send", SideJson(r.sender)},
                                        {"receive", SideJson(r.receiver)},
                                        {"runs", nlohmann::ordered_json::array()}};
        // Each run as the two programs wrote it into their results files.
        for (const RunFigures &run : r.runs) {
            // This parse throws on bad text, but a line is stored in SideFigures only after
            // ParseResultsLine has parsed it.
            point["runs"].push_back({{"sender", nlohmann::ordered_json::parse(run.sender.line)},
                                     {"receiver", nlohmann::ordered_json::parse(run.receiver.line)}});
        }
        all["points"].push_back(point);
    }
    std::ofstream json(jsonPath);
    // The replace handler substitutes invalid UTF-8 in strings, where the default would throw.
    json << all.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    csv.close();
    json.close();
    // Tested after closing, because buffered data may reach the disk only then and a full disk
    // would show up late. This one test also covers a failed open. If both files failed, the CSV
    // is the one named.
    if (!csv || !json) {
        *error = "cannot write " + (!csv ? csvPath : jsonPath);
        return false;
    }
    return true;
}

}  // namespace sweep

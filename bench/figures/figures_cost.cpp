// The cost per message of the figures' loops on WendmarkNative, the fastest back end: plain
// runs against runs with the progress count (WENDMARK_PROGRESS=1), the results file's counted
// loop, call latency and end-to-end stamps, sends and receives of 100-byte express messages.
//
//   figures_cost [rounds] [messages]     (default 21 rounds of 20000 messages)
//
// Rounds alternate the modes, so a drift of the machine touches them alike; printed are the
// median rates and each mode's extra nanoseconds per message over the plain loop.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

struct Mode {
    const char *name;
    std::map<std::string, std::string> env;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Rate(const std::vector<std::string> &args, std::map<std::string, std::string> env) {
    double rate = testsupport::RunAndReadRate(args, env, 600);
    if (rate <= 0) std::exit(1);
    return rate;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    std::string messages = argc > 2 ? argv[2] : "20000";
    testsupport::TempDir dir;
    const std::string store = dir.path() + "/store";
    if (testsupport::Run({testsupport::BinPath("wendmark-queues"), "create", "WM\\cost"}, {{"WENDMARK_QM_DIR", store}})
            .exitCode != 0)
        return 1;
    const std::vector<Mode> modes = {
        {"plain", {}},
        {"progress", {{"WENDMARK_PROGRESS", "1"}}},
        {"results file", {{"WENDMARK_RESULTS", "/dev/null"}}},
        {"call latency", {{"WENDMARK_LATENCY", "1"}}},
        {"end to end", {{"WENDMARK_LATENCY", "e2e"}}},
    };
    const std::string program = testsupport::BinPath("WendmarkNative");
    std::map<std::string, std::vector<double>> sends, receives;
    for (int round = 0; round < rounds; ++round) {
        for (const Mode &mode : modes) {
            auto env = mode.env;
            env["WENDMARK_QM_DIR"] = store;
            env["WENDMARK_NOTES"] = "0";
            sends[mode.name].push_back(Rate({program, "-se", messages, "100", "-q", "WM\\cost"}, env));
            receives[mode.name].push_back(Rate({program, "-r", messages, "100", "-q", "WM\\cost"}, env));
        }
    }
    std::printf("%-14s %14s %10s %16s %10s\n", "mode", "send msg/s", "+ns/msg", "receive msg/s", "+ns/msg");
    const double plainSend = Median(sends["plain"]), plainReceive = Median(receives["plain"]);
    for (const Mode &mode : modes) {
        double send = Median(sends[mode.name]), receive = Median(receives[mode.name]);
        std::printf("%-14s %14.0f %+10.1f %16.0f %+10.1f\n", mode.name, send, 1e9 / send - 1e9 / plainSend, receive,
                    1e9 / receive - 1e9 / plainReceive);
    }
    return 0;
}

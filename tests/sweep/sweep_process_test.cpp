// Whole sweeps of the real programs: WendmarkNative and WendmarkRemote (through the gateway
// the sweep starts) over three sizes and two thread counts, its tables and PNGs; a count
// from --duration; a run that fails; and that nothing is left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/process.h"

namespace {

using testsupport::BinPath;
using testsupport::ProcessResult;

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool GnuplotInstalled() { return testsupport::Run({"/bin/sh", "-c", "command -v gnuplot"}).exitCode == 0; }

bool IsPng(const std::string &path) {
    std::string head = ReadFile(path).substr(0, 8);
    return head == std::string("\x89PNG\r\n\x1a\n", 8);
}

class Sweep : public ::testing::Test {
protected:
    ProcessResult RunSweep(std::vector<std::string> args, double timeout = 240) {
        args.insert(args.begin(), BinPath("wendmark-sweep"));
        args.insert(args.end(), {"--out", out()});
        // Its temporary store goes under the test's directory, so that a leftover shows.
        return testsupport::Run(args, {{"TMPDIR", tmp()}}, timeout);
    }
    std::string out() const { return dir_.path() + "/out"; }
    std::string tmp() const {
        std::filesystem::create_directories(dir_.path() + "/tmp");
        return dir_.path() + "/tmp";
    }
    bool NothingLeftBehind() const { return std::filesystem::is_empty(dir_.path() + "/tmp"); }

    testsupport::TempDir dir_;
};

TEST_F(Sweep, NativeAndRemoteOverThreeSizesAndTwoThreadCounts) {
    ProcessResult r = RunSweep({"--pairs", "native,remote", "--sizes", "100,1000,10000", "--threads", "1,2", "--count",
                                "300", "--repeat", "2", "--latency"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(NothingLeftBehind());

    nlohmann::json sweep = nlohmann::json::parse(ReadFile(out() + "/sweep.json"));
    ASSERT_EQ(sweep["points"].size(), 12u);
    for (const nlohmann::json &point : sweep["points"]) {
        ASSERT_EQ(point["runs"].size(), 2u);
        uint64_t total = 300 * point["threads"].get<uint64_t>();
        for (const nlohmann::json &run : point["runs"]) {
            // Each run as the programs wrote it: both sides moved the same messages.
            EXPECT_EQ(run["sender"]["total"], total);
            EXPECT_EQ(run["receiver"]["total"], total);
            EXPECT_EQ(run["receiver"]["actualBytes"], total * point["size"].get<uint64_t>());
            EXPECT_EQ(run["sender"]["program"], point["sender"]);
            EXPECT_EQ(run["receiver"]["config"]["syncMode"], "SYNC_SEND_THEN_RECEIVE");
        }
        EXPECT_GT(point["receive"]["rateMedian"].get<double>(), 0);
        EXPECT_LE(point["receive"]["rateMin"].get<double>(), point["receive"]["rateMedian"].get<double>());
        EXPECT_TRUE(point["receive"].contains("latencyNs"));
    }
    // The CSV: a header, then a send and a receive row per point.
    std::istringstream csv(ReadFile(out() + "/sweep.csv"));
    std::vector<std::string> rows;
    for (std::string row; std::getline(csv, row);) rows.push_back(row);
    ASSERT_EQ(rows.size(), 1u + 24);
    EXPECT_EQ(rows[1].rfind("WendmarkNative,WendmarkNative,none,1,100,300,send,2,", 0), 0u) << rows[1];
    EXPECT_EQ(rows[24].rfind("WendmarkRemote,WendmarkRemote,none,2,10000,300,receive,2,", 0), 0u) << rows[24];
    // The table on stdout, the progress on stderr.
    EXPECT_NE(r.out.find("remote           none               2     10000"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("12 of 12 points"), std::string::npos) << r.err;

    if (!GnuplotInstalled()) {
        EXPECT_NE(r.err.find("gnuplot is not installed"), std::string::npos) << r.err;
        return;
    }
    for (const char *png : {"rate.png", "throughput.png", "latency.png"}) EXPECT_TRUE(IsPng(out() + "/" + png)) << png;
    // One line per pairing, thread count and side, named in the key.
    std::string script = ReadFile(out() + "/plot.gp");
    for (const char *title : {"'native, 1 thread, receive'", "'native, 2 threads, send'", "'remote, 2 threads, receive'"})
        EXPECT_NE(script.find(title), std::string::npos) << title;
}

TEST_F(Sweep, ADurationPicksTheCountFromACalibration) {
    ProcessResult r = RunSweep({"--pairs", "remote", "--sizes", "100", "--threads", "1", "--duration", "0.5",
                                "--repeat", "1", "--no-plots"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    nlohmann::json point = nlohmann::json::parse(ReadFile(out() + "/sweep.json"))["points"][0];
    EXPECT_GT(point["count"].get<uint32_t>(), 100u);  // grown past the first calibration run
    // About half a second each side; wide bounds, for a busy machine.
    double seconds = point["runs"][0]["sender"]["seconds"].get<double>();
    EXPECT_GT(seconds, 0.1);
    EXPECT_LT(seconds, 2.5);
    EXPECT_FALSE(std::filesystem::exists(out() + "/rate.png"));
}

TEST_F(Sweep, AFailedRunStopsTheSweepAndKeepsItsOutput) {
    // A body past the gateway's largest frame: the remote sender's send fails.
    ProcessResult r = RunSweep({"--pairs", "remote", "--sizes", "9000000", "--threads", "1", "--count", "2"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("wendmark-sweep: run remote-none-t1-9000000-warmup failed: the sender "), std::string::npos)
        << r.err;
    const std::string kept = out() + "/failed/remote-none-t1-9000000-warmup-sender.out";
    EXPECT_NE(ReadFile(kept).find("MQSendMessage failed"), std::string::npos) << ReadFile(kept);
    EXPECT_TRUE(NothingLeftBehind());
}

TEST_F(Sweep, HelpVersionAndAWrongCommandLine) {
    ProcessResult help = testsupport::Run({BinPath("wendmark-sweep"), "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: wendmark-sweep [OPTION]...\n", 0), 0u);
    for (const char *option : {"--pairs", "--sizes", "--threads", "--transactions", "--duration", "--repeat"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    ProcessResult version = testsupport::Run({BinPath("wendmark-sweep"), "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("wendmark-sweep (Wendmark) 1.", 0), 0u) << version.out;
    ProcessResult wrong = testsupport::Run({BinPath("wendmark-sweep"), "--threads", "two"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.err, "wendmark-sweep: --threads: cannot use 'two'\nTry 'wendmark-sweep --help'.\n");
}

}  // namespace

// Latency of the calls and end to end, through the results file and the stderr line; paced
// runs that keep their rate, and a stall of the gateway that shows in the percentiles.
#include <signal.h>

#include "tests/figures/figures_fixture.h"
#include "tests/figures/figures_json.h"

namespace figures {
namespace {

using nlohmann::json;

class Latency : public FiguresTest {
protected:
    json OneRun(const std::string &file) {
        std::vector<json> runs = ReadResults(file);
        EXPECT_EQ(runs.size(), 1u) << file;
        return runs.empty() ? json() : runs[0];
    }
};

void ExpectSanePercentiles(const json &latency, uint64_t messages, const std::string &what) {
    ASSERT_TRUE(latency.is_object()) << what;
    EXPECT_EQ(latency["count"], messages) << what;
    const char *order[] = {"p50", "p90", "p99", "p99.9", "p99.99", "max"};
    for (int i = 1; i < 6; ++i) {
        EXPECT_LE(latency[order[i - 1]].get<uint64_t>(), latency[order[i]].get<uint64_t>()) << what << " " << order[i];
    }
    EXPECT_GT(latency["max"].get<uint64_t>(), 0u) << what;
}

TEST_F(Latency, CallLatencyOfEveryWorkerMerged) {
    const std::string sent = path("sent.jsonl"), received = path("received.jsonl");
    ProcessResult s = Run(Command(kNative, {"-se", "500", "100", "-t", "3", "-xi", "2"}),
                          {{"WENDMARK_LATENCY", "1"}, {"WENDMARK_RESULTS", sent}});
    ProcessResult r = Run(Command(kNative, {"-r", "1000", "100", "-t", "3"}),
                          {{"WENDMARK_LATENCY", "1"}, {"WENDMARK_RESULTS", received}});
    ASSERT_EQ(s.exitCode, 0) << Both(s);
    ASSERT_EQ(r.exitCode, 0) << Both(r);
    json send = OneRun(sent)["latency"], receive = OneRun(received)["latency"];
    ExpectSanePercentiles(send, 3000, "send");
    ExpectSanePercentiles(receive, 3000, "receive");
    EXPECT_EQ(send["kind"], "call");
    EXPECT_EQ(send["from"], "call start");
    // The same figures on stderr, in microseconds, after the report.
    EXPECT_NE(s.err.find("WendmarkNative: latency of the send calls, 3000 messages, microseconds: p50 "), std::string::npos)
        << s.err;
    EXPECT_NE(r.err.find("WendmarkNative: latency of the receive calls, 3000 messages"), std::string::npos) << r.err;
}

TEST_F(Latency, EndToEndThroughEveryBackEnd) {
    StartGateway();
    for (const Program &p : {kNative, kMqi, kRemote}) {
        const std::string file = path((std::string(p.name) + ".jsonl").c_str());
        // Two sending workers stamp at once: each must stamp a body of its own.
        ProcessResult s = Run(Command(p, {"-se", "200", "64", "-t", "2"}), {{"WENDMARK_LATENCY", "e2e"}});
        ProcessResult r = Run(Command(p, {"-r", "400", "64"}), {{"WENDMARK_LATENCY", "e2e"}, {"WENDMARK_RESULTS", file}});
        ASSERT_EQ(s.exitCode, 0) << Both(s);
        ASSERT_EQ(r.exitCode, 0) << Both(r);
        EXPECT_NE(s.err.find(std::string(p.name) + ": latency: end-to-end stamps in 400 bodies"), std::string::npos)
            << s.err;
        json latency = OneRun(file)["latency"];
        ExpectSanePercentiles(latency, 400, p.name);
        EXPECT_EQ(latency["kind"], "e2e") << p.name;
        EXPECT_EQ(latency["unstamped"], 0) << p.name;
        // The messages waited in the queue from the sender's run to the receiver's: at least
        // the receiver's start-up, far above a call's microseconds.
        EXPECT_GT(latency["p50"].get<uint64_t>(), 100000u) << p.name;
    }
}

TEST_F(Latency, EndToEndSaysWhatItCouldNotMeasure) {
    ASSERT_EQ(Run(Command(kNative, {"-se", "50", "64"})).exitCode, 0);  // no stamps
    ProcessResult unstamped = Run(Command(kNative, {"-r", "50", "64"}), {{"WENDMARK_LATENCY", "e2e"}});
    EXPECT_NE(unstamped.err.find("WendmarkNative: latency: 50 bodies carried no stamp"), std::string::npos)
        << unstamped.err;

    ProcessResult shortSender = Run(Command(kNative, {"-se", "50", "10"}), {{"WENDMARK_LATENCY", "e2e"}});
    ProcessResult shortReceiver = Run(Command(kNative, {"-r", "50", "10"}), {{"WENDMARK_LATENCY", "e2e"}});
    for (const ProcessResult *r : {&shortSender, &shortReceiver}) {
        EXPECT_EQ(r->exitCode, 0);
        EXPECT_NE(r->err.find("WendmarkNative: latency: bodies under 16 bytes carry no end-to-end stamp"),
                  std::string::npos)
            << r->err;
    }
}

TEST_F(Latency, APacedRunKeepsItsRateAcrossWorkers) {
    // 4000 messages at 4000 per second over two workers, far below what the store can take.
    const std::string file = path("paced.jsonl");
    ProcessResult r = Run(Command(kNative, {"-se", "1000", "100", "-t", "2", "-xi", "2"}),
                          {{"WENDMARK_RATE", "4000"}, {"WENDMARK_RESULTS", file}});
    ASSERT_EQ(r.exitCode, 0) << Both(r);
    double rate = ReportFigure(r.out, "Benchmark:\t");
    EXPECT_NEAR(rate, 4000, 4000 * 0.02) << r.out;
    json latency = OneRun(file)["latency"];
    ExpectSanePercentiles(latency, 4000, "paced");
    EXPECT_EQ(latency["from"], "intended start");
}

TEST_F(Latency, AStalledGatewayShowsInThePacedPercentiles) {
    StartGateway();
    const std::string file = path("stalled.jsonl");
    // Two seconds at 1000 per second; the gateway stops for 150 ms in the middle. The sends
    // meant for those 150 ms start late, and their latency counts from their slots.
    testsupport::Process sender(Command(kRemote, {"-se", "2000", "100"}),
                                With({{"WENDMARK_RATE", "1000"}, {"WENDMARK_RESULTS", file}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    kill(gateway_->pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    kill(gateway_->pid(), SIGCONT);
    ProcessResult r = sender.Wait(60);
    ASSERT_EQ(r.exitCode, 0) << Both(r);
    json latency = OneRun(file)["latency"];
    ExpectSanePercentiles(latency, 2000, "stalled");
    EXPECT_GE(latency["p99.9"].get<uint64_t>(), 100000000u) << latency.dump();
    EXPECT_GE(latency["max"].get<uint64_t>(), 140000000u) << latency.dump();
    // The rate holds: the late sends catch up with the schedule.
    EXPECT_NEAR(ReportFigure(r.out, "Benchmark:\t"), 1000, 20) << r.out;
}

}  // namespace
}  // namespace figures

// The results file against the printed report, the actual bytes each back end tells, a file
// that cannot be written, and the notes on doubtful runs.
#include <cmath>

#include "tests/figures/figures_fixture.h"
#include "tests/figures/figures_json.h"

namespace figures {
namespace {

using nlohmann::json;

// Runs the benchmark programs as child processes and holds their outputs against each other: the
// JSON line of the results file, the printed report and the lines on standard error. Mostly a
// sender fills the queue first and a receiver with a matching count then drains it, so a later
// pair starts from an empty queue. The results file is read only after the run has exited, and its
// figures must round to the report's. The last two tests turn to standard error, for a path that
// cannot be opened and for a pause counted in the receiver's time.
class Results : public FiguresTest {};

// The report prints %.3lf seconds and %.0lf rates: the file's full figures round to them.
void ExpectAgreesWithReport(const json &run, const ProcessResult &r) {
    // A message count is whole, so it is compared without the rounding step.
    EXPECT_EQ(run["total"].get<double>(), ReportFigure(r.out, "Total messages:\t"));
    char printed[64];
    // Formatting the full figure as the report does and parsing it back makes exact equality of
    // doubles fair: 1.23456 becomes 1.235 on both sides.
    std::snprintf(printed, sizeof printed, "%.3f", run["seconds"].get<double>());
    EXPECT_EQ(std::atof(printed), ReportFigure(r.out, "Test time:\t"));
    std::snprintf(printed, sizeof printed, "%.0f", run["messagesPerSecond"].get<double>());
    EXPECT_EQ(std::atof(printed), ReportFigure(r.out, "Benchmark:\t"));
    std::snprintf(printed, sizeof printed, "%.0f", run["bytesPerSecond"].get<double>());
    EXPECT_EQ(std::atof(printed), ReportFigure(r.out, "Throughput:\t"));
}

TEST_F(Results, OneLinePerRunAgreeingWithTheReport) {
    const std::string file = path("results.jsonl");
    // Both runs get the same path, so the second must append its line: runs[0] is the sender and
    // runs[1] the receiver.
    Env extra = {{"WENDMARK_RESULTS", file}};
    ProcessResult sent = Run(Command(kNative, {"-t", "2", "-se", "300", "100", "-xi", "5", "-c"}), extra);
    // 2 threads times 300 messages times 5 transactions is 3000, which one receiving thread takes
    // in full.
    ProcessResult received = Run(Command(kNative, {"-r", "3000", "100"}), extra);
    ASSERT_EQ(sent.exitCode, 0) << Both(sent);
    ASSERT_EQ(received.exitCode, 0) << Both(received);

    std::vector<json> runs = ReadResults(file);
    ASSERT_EQ(runs.size(), 2u);
    ExpectAgreesWithReport(runs[0], sent);
    ExpectAgreesWithReport(runs[1], received);
    const json &s = runs[0];
    EXPECT_EQ(s["program"], "WendmarkNative");
    EXPECT_FALSE(s["version"].get<std::string>().empty());
    // The closing -q pair is not in this test's own list, so a change of the queue name in the
    // fixture has to be repeated here.
    EXPECT_EQ(s["arguments"], json({"-t", "2", "-se", "300", "100", "-xi", "5", "-c", "-q", "WM\\q"}));
    EXPECT_EQ(s["config"]["operation"], "SEND");
    EXPECT_EQ(s["config"]["transactionType"], "INTERNAL");
    EXPECT_EQ(s["config"]["transactionCount"], 5);
    EXPECT_EQ(s["config"]["threadCount"], 2);
    EXPECT_EQ(s["total"], 3000);
    EXPECT_FALSE(s.contains("actualBytes"));  // a sender's bytes are the declared ones
    // The times are compared as text, which orders them only while both keep one fixed-width
    // format.
    EXPECT_LE(s["start"].get<std::string>(), s["end"].get<std::string>());
    EXPECT_EQ(s["start"].get<std::string>().back(), 'Z');
    EXPECT_FALSE(s["host"].get<std::string>().empty());
    EXPECT_EQ(s["config"]["clearQueue"], true);
    EXPECT_EQ(runs[1]["config"]["operation"], "RECEIVE");
    EXPECT_EQ(runs[1]["actualBytes"], 3000 * 100);
}

TEST_F(Results, EveryBackEndTellsTheActualBytesOfALargerDeclaredSize) {
    StartGateway();
    for (const Program &p : {kNative, kMqi, kRemote}) {
        const std::string file = path((std::string(p.name) + ".jsonl").c_str());
        ASSERT_EQ(Run(Command(p, {"-se", "400", "100"})).exitCode, 0);
        // Two threads of 200 take all 400 bodies: 40000 actual bytes, against 400000 by the
        // declared size.
        ProcessResult received = Run(Command(p, {"-r", "200", "1000", "-t", "2"}), {{"WENDMARK_RESULTS", file}});
        ASSERT_EQ(received.exitCode, 0) << Both(received);
        std::vector<json> runs = ReadResults(file);
        ASSERT_EQ(runs.size(), 1u) << p.name;
        EXPECT_EQ(runs[0]["actualBytes"], 400 * 100) << p.name;
        // The report still counts the declared size, and the note says so.
        EXPECT_NE(received.err.find("Note: 400 of the 400 bodies received were not of the 1000 bytes -r declared"),
                  std::string::npos)
            << p.name << received.err;

        // Without the results file the loops are plain: the note comes from the last body.
        ASSERT_EQ(Run(Command(p, {"-se", "10", "100"})).exitCode, 0);
        ProcessResult plain = Run(Command(p, {"-r", "10", "1000"}));
        EXPECT_NE(plain.err.find("Note: the last body received was of 100 bytes, -r declared 1000"), std::string::npos)
            << p.name << plain.err;
    }
}

TEST_F(Results, AFileThatCannotBeWrittenIsOneLineAndNotAFailure) {
    // With the notes off, the refusal is the only text expected on standard error, so the whole
    // stream can be compared below.
    ProcessResult r = Run(Command(kNative, {"-se", "10", "10"}),
                          {{"WENDMARK_RESULTS", path("no-such-dir/results.jsonl")}, {"WENDMARK_NOTES", "0"}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("\nTotal messages:\t10 Sent\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "WendmarkNative: cannot write the results file " + path("no-such-dir/results.jsonl") +
                         ": No such file or directory\n");
}

TEST_F(Results, AReceiveWhileSendingReceiverWithoutWGetsANote) {
    // The -zr sender pauses five seconds after the hand-shake; the receiver's clock runs.
    for (bool wait : {false, true}) {
        std::vector<std::string> receiverArgs = {"-r", "20", "10"};
        if (wait) receiverArgs.push_back("-w");
        // The receiver starts in the background because Run blocks until the sender ends, and the
        // hand-shake needs both alive.
        testsupport::Process receiver(SyncedCommand(kNative, receiverArgs, "-zr"), With({}));
        ProcessResult sender = Run(SyncedCommand(kNative, {"-se", "20", "10"}, "-zr"));
        ProcessResult r = receiver.Wait(60);
        ASSERT_EQ(sender.exitCode, 0) << Both(sender);
        ASSERT_EQ(r.exitCode, 0) << Both(r);
        const std::string note = "Note: a -zr receiver timed without -w: its time includes the sender's 5-second pause.\n";
        // The note must be present exactly when -w is absent, so one comparison covers both
        // passes.
        EXPECT_EQ(r.err.find(note) != std::string::npos, !wait) << r.err;
        EXPECT_EQ(sender.err.find(note), std::string::npos) << sender.err;
        if (!wait) {
            EXPECT_GE(ReportFigure(r.out, "Test time:\t"), 5.0) << r.out;
        }
    }
}

}  // namespace
}  // namespace figures

// The real entry as a process: what the three programs print and their exit status, over
// names-only drivers (names_only_native, names_only_mqi, names_only_remote).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bench_core.h"
#include "tests/core/report_lines.h"
#include "tests/support/process.h"

namespace {

// Starts the names-only programs as child processes and compares their exit code and output with
// expected text. RunProgram puts the binary's path in front of the arguments, so a test lists just
// what follows the program name. The usage text comes from UsageText called in the test itself,
// while the report's clock-dependent lines go to IsTimedReportTail.
testsupport::ProcessResult RunProgram(const std::string &program, std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::BinPath(program));
    return testsupport::Run(args, {}, 30);
}

TEST(Entry, TooFewArgumentsPrintOnlyTheUsage) {
    testsupport::ProcessResult r = RunProgram("names_only_native", {"-se", "1", "1", "-q"});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, UsageText(kNativeProgram));
    EXPECT_EQ(r.err, "");
}

TEST(Entry, RefusalPrintsItsMessageThenTheUsage) {
    struct Case {
        const char *program;
        // Has to be the traits the named program was built with, since the expected usage is made
        // from them.
        const ProgramTraits &traits;
        std::vector<std::string> args;
        std::string message;
    };
    // Each refusal comes from a different input: a name that fails the queue name check, a part of
    // 49 characters against a limit of 48, an unknown switch, and both -r and -se.
    const Case cases[] = {
        {"names_only_mqi", kMqiProgram, {"-se", "10", "10", "-q", "QM1\\Q1", "-p"}, "Queue path name not specified\n"},
        {"names_only_mqi", kMqiProgram, {"-se", "10", "10", "-q", "QM1\\" + std::string(49, 'Q') + "\\Q", "-p"},
         "Queue name part longer than 48 characters: " + std::string(49, 'Q') + "\n"},
        {"names_only_remote", kRemoteProgram, {"-se", "10", "10", "-q", "Q", "-k"}, "Unknown switch k\n"},
        {"names_only_native", kNativeProgram, {"-r", "10", "10", "-se", "10", "10", "-q", "Q"},
         "Invalid operation. Valid value is either SEND or RECEIVE.\n"},
    };
    for (const Case &c : cases) {
        testsupport::ProcessResult r = RunProgram(c.program, c.args);
        EXPECT_EQ(r.exitCode, 255) << c.program;
        EXPECT_EQ(r.out, c.message + UsageText(c.traits)) << c.program;
    }
}

TEST(Entry, ScenarioThenReportAndExitZero) {
    testsupport::ProcessResult r =
        RunProgram("names_only_native", {"-t", "4", "-se", "100", "10", "-xi", "5", "-q", ".\\bench", "-p"});
    EXPECT_EQ(r.exitCode, 0);
    // The total is 4 threads x 5 transactions x 100 messages = 2000.
    const std::string scenario =
        "Operation:              SEND\n"
        "Message type:           EXPRESS\n"
        "Number of messages:     100\n"
        "Size of messages:       10\n"
        "Queue Name:             .\\bench\n"
        "Transaction type:       INTERNAL\n"
        "Number of transactions: 5\n"
        "Number of threads:      4\n"
        "Sync Mode:              NO_SYNC\n"
        "ClearQueue:             FALSE\n"
        "\nTotal messages:\t2000 Sent\n";
    // Fatal on purpose: with output shorter than the scenario, the substr on the next line would
    // throw std::out_of_range.
    ASSERT_EQ(r.out.substr(0, scenario.size()), scenario);
    EXPECT_TRUE(IsTimedReportTail(r.out.substr(scenario.size()))) << r.out;
}

TEST(Entry, WithoutPNothingComesBeforeTheReport) {
    testsupport::ProcessResult r = RunProgram("names_only_mqi", {"-r", "10", "10", "-q", "A\\B\\C", "-t", "2"});
    EXPECT_EQ(r.exitCode, 0);
    // Without -xi each thread runs one unit, so 2 threads x 10 messages = 20.
    const std::string head = "\nTotal messages:\t20 Received\n";
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_TRUE(IsTimedReportTail(r.out.substr(head.size()))) << r.out;
}

}  // namespace

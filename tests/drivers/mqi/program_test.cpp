// WendmarkMqi as a process on a fresh store: its queue names as printed, sender and receiver
// pairs in both sync modes, clearing, and the runs that must end with an MQI reason.
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qmgr/qmgr.h"
#include "tests/qmgr/queue_deleted_under_receiver.h"
#include "tests/support/bench_queues.h"
#include "tests/support/bench_store.h"
#include "tests/support/process.h"
#include "tests/support/program_pair.h"

namespace {

using testsupport::BinPath;
using testsupport::ProcessResult;

const char kBench[] = "QM\\WM\\bench";  // -q: connect to QM, queue bench owned by WM
using testsupport::kReceiveSync;
using testsupport::kSendSync;

class MqiProgram : public ::testing::Test {
protected:
    void SetUp() override { store_.Open(); }

    std::map<std::string, std::string> Env() const { return store_.Env(); }

    std::vector<std::string> Command(std::vector<std::string> args) const {
        args.insert(args.begin(), BinPath("WendmarkMqi"));
        return args;
    }

    ProcessResult Run(const std::vector<std::string> &args, double timeout = 30) {
        return testsupport::Run(Command(args), Env(), timeout);
    }

    uint64_t Depth(const char *name) { return store_.Depth(name); }

    // Starts the receiver and then the sender, and waits for both.
    std::pair<ProcessResult, ProcessResult> RunPair(const std::vector<std::string> &sender,
                                                    const std::vector<std::string> &receiver) {
        testsupport::PairResult pair = testsupport::RunReceiverThenSender(Command(receiver), Command(sender), Env(), 40);
        return {pair.sent, pair.received};
    }

    testsupport::BenchStore store_;
};

std::string SyncArgsNote(const ProcessResult &r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

double TestTime(const std::string &out) {
    auto at = out.find("Test time:\t");
    return at == std::string::npos ? -1 : std::stod(out.substr(at + 11));
}

struct NameCase {
    const char *label;
    std::vector<std::string> names;  // the queue switches
    std::vector<std::string> lines;  // lines the output must hold, in this order
    const char *last;                // the output's last line
};
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

class QueueNames : public MqiProgram, public ::testing::WithParamInterface<NameCase> {};

// The names as the program prints them with -p, and where the run then goes: a queue that
// the store does not hold ends it at MQOPEN with the MQI's unknown-object reason.
TEST_P(QueueNames, PrintsAndUsesTheStoredParts) {
    const NameCase &c = GetParam();
    std::vector<std::string> args = {"-se", "1", "10", "-p"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exitCode, 255);
    size_t at = 0;
    for (const auto &line : c.lines) {
        size_t found = r.out.find(line + "\n", at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.out;
        if (found != std::string::npos) at = found + line.size();
    }
    std::string last = std::string(c.last) + "\n";
    ASSERT_GE(r.out.size(), last.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
}

const char kNotSpecified[] = "Queue path name not specified";
const char kUsageEnd[] = "-?\tprint this help";
const char kUnknown[] = "MQOPEN failed, 2085l(0x825)";

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueNames,
    ::testing::Values(
        NameCase{"ThreeParts", {"-q", "QM1\\QM2\\Q1"}, {"Queue Name:             QM2\\Q1 connected to QM1"}, kUnknown},
        NameCase{"DoubleBackslash", {"-q", "QM1\\\\Q1\\Q2"}, {"Queue Name:             Q1\\Q2 connected to QM1"}, kUnknown},
        NameCase{"LeadingBackslashes", {"-q", "\\\\QM1\\QM2\\Q1"}, {"Queue Name:             QM2\\Q1 connected to QM1"}, kUnknown},
        NameCase{"ExtraPartIgnored", {"-q", "A\\B\\C\\D"}, {"Queue Name:             B\\C connected to A"}, kUnknown},
        NameCase{"MissingPart", {"-q", "QM1\\Q1"}, {kNotSpecified, "usage: WendmarkMqi [-s[e|r] count size] [-r count size] [-q queue] [-c]"}, kUsageEnd},
        NameCase{"LaterIncompleteKeepsEarlier", {"-q", "QM1\\QM2\\Q1", "-q", "X\\Y"}, {"Queue Name:             QM2\\Q1 connected to QM1"}, kUnknown},
        NameCase{"SyncNames",
                 {"-q", "QM1\\QM2\\Q1", "-zs", "QM3\\S", "QM4\\R"},
                 {"Queue Name:             QM2\\Q1 connected to QM1", "Sync Mode:              SYNC_SEND_THEN_RECEIVE",
                  "Send Sync Queue Name:   QM3\\S connected to QM1", "Recv Sync Queue Name:   QM4\\R connected to QM1"},
                 kUnknown},
        NameCase{"SyncNameWithoutQname", {"-q", "QM1\\QM2\\Q1", "-zs", "QM2", "QM2\\R"}, {kNotSpecified}, kUsageEnd}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

struct PairCase {
    const char *label;
    std::vector<std::string> sender;    // besides -q and -z
    std::vector<std::string> receiver;
    const char *syncSwitch;
    const char *total;                  // the total both must report
};
void PrintTo(const PairCase &c, std::ostream *os) { *os << c.label; }

class Pairs : public MqiProgram, public ::testing::WithParamInterface<PairCase> {};

// A sender and a receiver meet through the sync queues, agree on the total, and leave every
// queue empty.
TEST_P(Pairs, FinishTogetherAndEmptyTheQueues) {
    const PairCase &c = GetParam();
    auto withQueues = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"-q", kBench, c.syncSwitch, kSendSync, kReceiveSync});
        return args;
    };
    auto [sent, received] = RunPair(withQueues(c.sender), withQueues(c.receiver));
    ASSERT_EQ(sent.exitCode, 0) << SyncArgsNote(sent);
    ASSERT_EQ(received.exitCode, 0) << SyncArgsNote(received);
    EXPECT_NE(sent.out.find(std::string("Total messages:\t") + c.total + " Sent\n"), std::string::npos) << sent.out;
    EXPECT_NE(received.out.find(std::string("Total messages:\t") + c.total + " Received\n"), std::string::npos)
        << received.out;
    EXPECT_EQ(Depth("WM\\bench"), 0u);
    EXPECT_EQ(Depth(kSendSync), 0u);
    EXPECT_EQ(Depth(kReceiveSync), 0u);
    if (std::string(c.syncSwitch) == "-zr") {
        // The receiver's clock runs through the sender's five-second pause.
        EXPECT_GE(TestTime(received.out), 4.9) << received.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pairs,
    ::testing::Values(PairCase{"SendThenReceive", {"-se", "200", "100"}, {"-r", "200", "100"}, "-zs", "200"},
                      PairCase{"SyncpointFourThreads", {"-sr", "25", "64", "-x", "4", "-t", "4"},
                               {"-r", "50", "64", "-x", "2", "-t", "4"}, "-zs", "400"},
                      PairCase{"ReceiveWhileSendingSyncpoint", {"-se", "20", "300", "-x", "5"},
                               {"-r", "50", "300", "-x", "2"}, "-zr", "100"}),
    [](const ::testing::TestParamInfo<PairCase> &info) { return std::string(info.param.label); });

// -c on a queue of three messages, one longer than the clearing buffer: all three go.
TEST_F(MqiProgram, ClearingCountsEveryMessage) {
    ASSERT_EQ(Run({"-se", "2", "10", "-q", kBench}).exitCode, 0);
    ASSERT_EQ(Run({"-se", "1", "300", "-q", kBench}).exitCode, 0);
    ASSERT_EQ(Depth("WM\\bench"), 3u);
    ProcessResult r = Run({"-se", "4", "10", "-q", kBench, "-c"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.rfind("Note: 3 messages were cleared from the benchmark queue.\n", 0), 0u) << r.out;
    EXPECT_EQ(Depth("WM\\bench"), 4u);
    ASSERT_EQ(Run({"-r", "4", "10", "-q", kBench}).exitCode, 0);
    r = Run({"-se", "1", "10", "-q", kBench, "-c"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.rfind("\nTotal messages:\t1 Sent\n", 0), 0u) << "an empty queue gives no note: " << r.out;
}

// A message longer than the receiver's size fails the get; the message stays queued.
TEST_F(MqiProgram, ReceiverEndsOnALongerMessage) {
    ASSERT_EQ(Run({"-se", "1", "51", "-q", kBench}).exitCode, 0);
    ProcessResult r = Run({"-r", "1", "50", "-q", kBench});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "MQGET failed, 2080l(0x820)\n");
    EXPECT_EQ(Depth("WM\\bench"), 1u);
}

// A sync message longer than eleven bytes ends the wait at once with the same reason.
TEST_F(MqiProgram, SenderEndsOnALongSyncMessage) {
    ASSERT_EQ(Run({"-se", "1", "12", "-q", "QM\\WM\\ssync"}).exitCode, 0);
    ProcessResult r = Run({"-se", "1", "10", "-q", kBench, "-zs", kSendSync, kReceiveSync});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "MQGET failed, 2080l(0x820)\n");
    EXPECT_LT(r.seconds, 10);
}

// A size beyond the MQI's signed buffer length is refused before any message moves.
TEST_F(MqiProgram, SizesTheMqiCannotCarryAreRefused) {
    for (const char *op : {"-se", "-r"}) {
        ProcessResult r = Run({op, "1", "2147483648", "-q", kBench});
        EXPECT_EQ(r.exitCode, 255) << op;
        EXPECT_EQ(r.out, "Message size too large for the MQI, 2005l(0x7d5)\n") << op;
    }
}

// A receiver asleep on the benchmark queue when it is deleted (and made again under its name)
// ends within a second with the MQI's reason for a deleted queue.
TEST_F(MqiProgram, ReceiverOnADeletedQueueEndsWithTheReason) {
    testsupport::Process receiver(Command({"-r", "1", "10", "-q", kBench}), Env());
    qmtest::EndOnDelete end = qmtest::DeleteUnderReceiver(receiver, store_.store(), store_.dir(), "WM\\bench");
    EXPECT_LT(end.secondsAfterDelete, 1.0);
    EXPECT_EQ(end.receiver.out, "MQGET failed, 2052l(0x804)\n");
    EXPECT_EQ(end.receiver.exitCode, 255);
}

// A store that cannot be opened fails the connection with the MQI's reason.
TEST_F(MqiProgram, UnavailableQueueManagerFailsTheConnection) {
    const std::string notADirectory = store_.dir() + "/file";
    ASSERT_TRUE(std::ofstream(notADirectory).good());
    ProcessResult r = testsupport::Run(Command({"-se", "1", "10", "-q", kBench}),
                                       {{"WENDMARK_QM_DIR", notADirectory + "/store"}});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "MQCONN failed, 2059l(0x80b)\n");
}

}  // namespace

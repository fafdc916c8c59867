// WendmarkNative end to end: sender and receiver processes on a fresh store, checked from
// outside (both reports, the store's own depth counts, the sync messages as stored).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qmgr/qmgr.h"
#include "tests/qmgr/queue_deleted_under_receiver.h"
#include "tests/support/bench_queues.h"
#include "tests/support/bench_store.h"
#include "tests/support/process.h"
#include "tests/support/program_pair.h"

namespace {

using testsupport::BinPath;
using testsupport::Process;
using testsupport::ProcessResult;

using testsupport::kBench;
using testsupport::kReceiveSync;
using testsupport::kSendSync;

std::string Output(const ProcessResult &r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

struct Report {
    long total = -1;
    std::string verb;
    double seconds = -1;
};

// Reads the report's first two lines: "Total messages:\t%lu %s" and "Test time:\t%.3lf seconds".
Report ParseReport(const std::string &out) {
    Report r;
    size_t at = out.find("\nTotal messages:\t");
    char verb[16] = {};
    if (at != std::string::npos && std::sscanf(out.c_str() + at, "\nTotal messages:\t%ld %15s", &r.total, verb) == 2)
        r.verb = verb;
    at = out.find("Test time:\t");
    if (at != std::string::npos) std::sscanf(out.c_str() + at, "Test time:\t%lf seconds", &r.seconds);
    return r;
}

class NativeProcess : public ::testing::Test {
protected:
    void SetUp() override {
        store_.Open();
        env_ = store_.Env();
    }

    std::vector<std::string> Command(std::vector<std::string> args, const char *sync = nullptr,
                                     const char *bench = kBench) {
        args.insert(args.begin(), BinPath("WendmarkNative"));
        args.insert(args.end(), {"-q", bench});
        if (sync != nullptr) args.insert(args.end(), {sync, kSendSync, kReceiveSync});
        return args;
    }

    uint64_t Depth(const char *name) { return store_.Depth(name); }

    void Stage(int count) {
        qm_queue *q = nullptr;
        ASSERT_EQ(qm_open(store_.store(), kBench, &q), QM_OK);
        for (int i = 0; i < count; ++i) {
            qm_message m;
            m.body = "staged";
            m.bodyLength = 6;
            ASSERT_EQ(qm_put(q, nullptr, &m), QM_OK);
        }
        qm_close(q);
    }

    // Runs a receiver and a sender side by side; both must succeed.
    void RunPair(const std::vector<std::string> &receiverArgs, const std::vector<std::string> &senderArgs,
                 const char *sync, ProcessResult *received, ProcessResult *sent) {
        testsupport::PairResult pair =
            testsupport::RunReceiverThenSender(Command(receiverArgs, sync), Command(senderArgs, sync), env_, 60);
        *sent = pair.sent;
        *received = pair.received;
        ASSERT_EQ(sent->exitCode, 0) << Output(*sent);
        ASSERT_EQ(received->exitCode, 0) << Output(*received);
    }

    void ExpectEmptyQueues() {
        EXPECT_EQ(Depth(kBench), 0u);
        EXPECT_EQ(Depth(kSendSync), 0u);
        EXPECT_EQ(Depth(kReceiveSync), 0u);
    }

    testsupport::BenchStore store_;
    std::map<std::string, std::string> env_;
};

// Sync pairs over every unit type and the thread switch; both reports agree on the total
// and nothing is left on any queue.
TEST_F(NativeProcess, PairsAgreeOnTheTotalAndEmptyTheQueues) {
    struct Case {
        const char *name;
        std::vector<std::string> receiver, sender;
        long total;
    } cases[] = {
        {"express, -zs, receiver clears an empty queue", {"-r", "300", "100", "-c"}, {"-se", "300", "100"}, 300},
        {"recoverable", {"-r", "50", "1000"}, {"-sr", "50", "1000"}, 50},
        {"internal units", {"-r", "40", "64", "-xi", "5"}, {"-se", "40", "64", "-xi", "5"}, 200},
        {"coordinated units", {"-r", "40", "64", "-xc", "5"}, {"-sr", "40", "64", "-xc", "5"}, 200},
        {"single-message units", {"-r", "100", "64", "-xs"}, {"-se", "100", "64", "-xs"}, 100},
        {"four threads each side", {"-r", "50", "32", "-t", "4", "-xi", "2"}, {"-se", "50", "32", "-t", "4", "-xi", "2"}, 400},
        {"four receivers, one sender", {"-r", "25", "32", "-t", "4"}, {"-se", "100", "32"}, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult received, sent;
        RunPair(c.receiver, c.sender, "-zs", &received, &sent);
        if (HasFatalFailure()) return;
        Report r = ParseReport(received.out), s = ParseReport(sent.out);
        EXPECT_EQ(s.total, c.total) << sent.out;
        EXPECT_EQ(s.verb, "Sent");
        EXPECT_EQ(r.total, c.total) << received.out;
        EXPECT_EQ(r.verb, "Received");
        EXPECT_EQ(received.out.find("Note:"), std::string::npos) << received.out;
        ExpectEmptyQueues();
    }
}

// -zr: the receiver's clock runs from the hand-shake, the sender's only after its pause.
TEST_F(NativeProcess, ReceiveWhileSendingStartsTheSenderFiveSecondsLater) {
    ProcessResult received, sent;
    RunPair({"-r", "200", "100"}, {"-se", "200", "100"}, "-zr", &received, &sent);
    if (HasFatalFailure()) return;
    Report r = ParseReport(received.out), s = ParseReport(sent.out);
    EXPECT_EQ(r.total, 200);
    EXPECT_EQ(s.total, 200);
    EXPECT_GE(r.seconds, 4.9) << received.out;  // the receiver's time covers the sender's pause
    EXPECT_LT(s.seconds, r.seconds - 4.5) << sent.out;  // the sender's does not
    EXPECT_GE(sent.seconds, 5.0);
    ExpectEmptyQueues();
}

TEST_F(NativeProcess, ClearingOnEitherRole) {
    // A sender clears what waits, then sends its own.
    Stage(7);
    ProcessResult sent = testsupport::Run(Command({"-se", "5", "10", "-c"}), env_, 30);
    ASSERT_EQ(sent.exitCode, 0) << Output(sent);
    EXPECT_EQ(sent.out.rfind("Note: 7 messages were cleared from the benchmark queue.\n", 0), 0u) << sent.out;
    EXPECT_EQ(Depth(kBench), 5u);

    // A receiver clears before its hand-shake, so only the paired sender's messages count.
    // The sender starts once the receiver's BEGINSYNC is out, so the receiver has cleared.
    Process receiver(Command({"-r", "3", "10", "-c"}, "-zs"), env_);
    for (int i = 0; i < 1000 && Depth(kSendSync) == 0; ++i) usleep(10000);
    ASSERT_EQ(Depth(kSendSync), 1u);
    EXPECT_EQ(Depth(kBench), 0u);
    sent = testsupport::Run(Command({"-se", "3", "10", "-c"}, "-zs"), env_, 30);
    ProcessResult received = receiver.Wait(30);
    ASSERT_EQ(received.exitCode, 0) << Output(received);
    ASSERT_EQ(sent.exitCode, 0) << Output(sent);
    EXPECT_EQ(received.out.rfind("Note: 5 messages were cleared from the benchmark queue.\n", 0), 0u) << received.out;
    EXPECT_EQ(sent.out.find("Note:"), std::string::npos) << sent.out;
    EXPECT_EQ(ParseReport(received.out).total, 3);
    EXPECT_EQ(ParseReport(sent.out).total, 3);
    ExpectEmptyQueues();

    sent = testsupport::Run(Command({"-se", "2", "10", "-c"}), env_, 30);  // nothing waits: no note
    ASSERT_EQ(sent.exitCode, 0) << Output(sent);
    EXPECT_EQ(sent.out.find("Note:"), std::string::npos) << sent.out;
    EXPECT_EQ(Depth(kBench), 2u);
}

TEST_F(NativeProcess, UnknownQueueEndsWithTheRuntimeStatus) {
    ProcessResult r = testsupport::Run(Command({"-se", "1", "10"}, nullptr, "WM\\nosuch"), env_, 30);
    EXPECT_EQ(r.out, "MQPathNameToFormatName failed, 3222142979l(0xc00e0003)\n");
    EXPECT_EQ(r.exitCode, 255);
}

// A receiver asleep on the benchmark queue when it is deleted (and made again under its name)
// ends within a second with the runtime's status for a deleted queue.
TEST_F(NativeProcess, ReceiverOnADeletedQueueEndsWithTheRuntimeStatus) {
    Process receiver(Command({"-r", "1", "10"}), env_);
    qmtest::EndOnDelete end = qmtest::DeleteUnderReceiver(receiver, store_.store(), store_.dir(), kBench);
    EXPECT_LT(end.secondsAfterDelete, 1.0);
    EXPECT_EQ(end.receiver.out, "MQReceiveMessage failed, 3222143066l(0xc00e005a)\n");
    EXPECT_EQ(end.receiver.exitCode, 255);
}

struct StoredMessage {
    std::vector<uint8_t> body, extension;
};

int CopyMessage(void *context, const qm_message *m) {
    StoredMessage *out = static_cast<StoredMessage *>(context);
    const uint8_t *b = static_cast<const uint8_t *>(m->body);
    const uint8_t *e = static_cast<const uint8_t *>(m->extension);
    out->body.assign(b, b + m->bodyLength);
    out->extension.assign(e, e + m->extensionLength);
    return 1;
}

// A receiver whose sender never comes: its BEGINSYNC is read back from the store byte for
// byte, and it fails at the sync wait limit.
TEST_F(NativeProcess, LonelyReceiverFailsAtTheSyncLimit) {
    Process receiver(Command({"-r", "1", "10"}, "-zs"), env_);
    qm_queue *q = nullptr;
    ASSERT_EQ(qm_open(store_.store(), kSendSync, &q), QM_OK);
    StoredMessage begin;
    ASSERT_EQ(qm_get(q, nullptr, 20000, CopyMessage, &begin), QM_OK);
    qm_close(q);
    const uint8_t text[11] = {'B', 'E', 'G', 'I', 'N', 'S', 'Y', 'N', 'C', ' ', 0};
    EXPECT_EQ(begin.body, std::vector<uint8_t>(text, text + 11));
    ASSERT_EQ(begin.extension.size(), 344u);
    const uint8_t head[8] = {0x58, 0x01, 0x00, 0x00, 0x81, 0x49, 0x5B, 0x59};
    EXPECT_EQ(std::memcmp(begin.extension.data(), head, 8), 0);
    EXPECT_EQ(std::memcmp(begin.extension.data() + 20, "MD  ", 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(begin.extension.begin() + 20 + 72, begin.extension.begin() + 20 + 96),
              std::vector<uint8_t>(24, 0));  // no correlation: a zero CorrelId

    ProcessResult r = receiver.Wait(90);
    EXPECT_EQ(r.out, "MQReceiveMessage failed, 3222143003l(0xc00e001b)\n");
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_GE(r.seconds, 59.5);
}

}  // namespace

// WendmarkRemote as a process against a real wendmark-gateway on loopback: sender and receiver
// pairs in both sync modes with transactions, threads and clearing; pairs with the other two
// programs on the same store; and the runs that must end with the driver's or client's lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/gateway/gateway_fixture.h"
#include "tests/support/bench_queues.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/program_pair.h"
#include "tests/support/report.h"

namespace {

using testsupport::BinPath;
using testsupport::ProcessResult;

using testsupport::kBench;
using testsupport::kReceiveSync;
using testsupport::kSendSync;

using testsupport::Both;
using testsupport::Total;

class RemoteProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gateway_.ready()) << gateway_.Log();
        ASSERT_TRUE(gateway_.CreateQueues({kBench, kSendSync, kReceiveSync}));
    }

    std::vector<std::string> Command(const std::string &program, std::vector<std::string> args) {
        args.insert(args.begin(), BinPath(program));
        return args;
    }

    ProcessResult RunRemote(const std::vector<std::string> &args, std::map<std::string, std::string> env = {},
                            double timeout = 40) {
        return testsupport::Run(Command("WendmarkRemote", args), gateway_.ClientEnv(env), timeout);
    }

    // Starts the receiver, then the sender, and waits for both.
    std::pair<ProcessResult, ProcessResult> RunPair(const std::string &senderProgram,
                                                    const std::vector<std::string> &sender,
                                                    const std::string &receiverProgram,
                                                    const std::vector<std::string> &receiver) {
        testsupport::PairResult pair = testsupport::RunReceiverThenSender(
            Command(receiverProgram, receiver), Command(senderProgram, sender), gateway_.ClientEnv(), 60);
        return {pair.sent, pair.received};
    }

    gwtest::Gateway gateway_;
};

// Both sync modes with INTERNAL units of 3, 4 threads and clearing: four logons per process,
// both reports agree and nothing is left behind.
TEST_F(RemoteProgram, PairsInBothSyncModesWithUnitsThreadsAndClearing) {
    for (const char *mode : {"-zs", "-zr"}) {
        SCOPED_TRACE(mode);
        size_t logonsBefore = gateway_.CountInLog("accepted");
        auto pair = RunPair("WendmarkRemote",
                            {"-se", "50", "100", "-q", kBench, mode, kSendSync, kReceiveSync, "-xi", "3", "-t", "4"},
                            "WendmarkRemote",
                            {"-r", "50", "100", "-q", kBench, mode, kSendSync, kReceiveSync, "-xi", "3", "-t", "4",
                             "-c"});
        ASSERT_EQ(pair.first.exitCode, 0) << Both(pair.first);
        ASSERT_EQ(pair.second.exitCode, 0) << Both(pair.second);
        EXPECT_EQ(Total(pair.first, "Sent"), 600);
        EXPECT_EQ(Total(pair.second, "Received"), 600);
        EXPECT_EQ(gateway_.CountInLog("accepted") - logonsBefore, 8u) << gateway_.Log();
        EXPECT_EQ(gateway_.Depth(kBench), 0);
        EXPECT_EQ(gateway_.Depth(kSendSync), 0);
        EXPECT_EQ(gateway_.Depth(kReceiveSync), 0);
    }
}

TEST_F(RemoteProgram, SingleMessageTransactionsAndRecoverableMessages) {
    auto pair = RunPair("WendmarkRemote", {"-sr", "200", "1000", "-q", kBench, "-zs", kSendSync, kReceiveSync, "-xs"},
                        "WendmarkRemote", {"-r", "200", "1000", "-q", kBench, "-zs", kSendSync, kReceiveSync, "-xs"});
    ASSERT_EQ(pair.first.exitCode, 0) << Both(pair.first);
    ASSERT_EQ(pair.second.exitCode, 0) << Both(pair.second);
    EXPECT_EQ(Total(pair.first, "Sent"), 200);
    EXPECT_EQ(Total(pair.second, "Received"), 200);
    EXPECT_EQ(gateway_.Depth(kBench), 0);
}

// Clearing removes what an earlier run left, through the receiver's own handle.
TEST_F(RemoteProgram, ClearingEmptiesTheQueueBeforeTheRun) {
    ASSERT_EQ(RunRemote({"-se", "7", "10", "-q", kBench}).exitCode, 0);
    ASSERT_EQ(gateway_.Depth(kBench), 7);
    auto pair = RunPair("WendmarkRemote", {"-se", "20", "10", "-q", kBench, "-zs", kSendSync, kReceiveSync},
                        "WendmarkRemote", {"-r", "20", "10", "-q", kBench, "-zs", kSendSync, kReceiveSync, "-c"});
    ASSERT_EQ(pair.first.exitCode, 0) << Both(pair.first);
    ASSERT_EQ(pair.second.exitCode, 0) << Both(pair.second);
    EXPECT_EQ(Total(pair.second, "Received"), 20);
    EXPECT_EQ(gateway_.Depth(kBench), 0);
}

// A sender of one product with a receiver of another, both ways and in both sync modes. The
// eight pairs run side by side, each on queues of its own.
TEST_F(RemoteProgram, PairsWithTheNativeAndTheMqiPrograms) {
    struct Run {
        std::string name, sender, receiver;
        std::vector<std::string> senderArgs, receiverArgs;
        std::string bench, ssync, rsync;  // the pair's store queues, MSMQ-style
        std::unique_ptr<testsupport::Process> r, s;
    };
    std::vector<Run> runs;
    for (const char *peer : {"WendmarkNative", "WendmarkMqi"}) {
        if (access(BinPath(peer).c_str(), X_OK) != 0) {
            ADD_FAILURE() << peer << " is not built";
            continue;
        }
        for (const char *mode : {"-zs", "-zr"}) {
            for (bool remoteSends : {true, false}) {
                Run run;
                std::string n = std::to_string(runs.size());
                run.bench = "WM\\b" + n, run.ssync = "WM\\s" + n, run.rsync = "WM\\r" + n;
                // The MQI program opens QMGR\DEST-QMGR\QUEUE; the others the MSMQ path.
                bool mqi = std::string(peer) == "WendmarkMqi";
                std::string peerBench = mqi ? "QM\\" + run.bench : run.bench;
                run.name = std::string(peer) + " " + mode + (remoteSends ? ", remote sends" : ", remote receives");
                run.sender = remoteSends ? "WendmarkRemote" : peer;
                run.receiver = remoteSends ? peer : "WendmarkRemote";
                run.senderArgs = {"-se", "30", "64", "-q", remoteSends ? run.bench : peerBench, mode, run.ssync, run.rsync};
                run.receiverArgs = {"-r", "30", "64", "-q", remoteSends ? peerBench : run.bench, mode, run.ssync, run.rsync};
                ASSERT_TRUE(gateway_.CreateQueues({run.bench, run.ssync, run.rsync}));
                runs.push_back(std::move(run));
            }
        }
    }
    for (Run &run : runs) {
        run.r = std::make_unique<testsupport::Process>(Command(run.receiver, run.receiverArgs), gateway_.ClientEnv());
        run.s = std::make_unique<testsupport::Process>(Command(run.sender, run.senderArgs), gateway_.ClientEnv());
    }
    for (Run &run : runs) {
        SCOPED_TRACE(run.name);
        ProcessResult sent = run.s->Wait(60);
        ProcessResult received = run.r->Wait(60);
        EXPECT_EQ(sent.exitCode, 0) << Both(sent);
        EXPECT_EQ(received.exitCode, 0) << Both(received);
        EXPECT_EQ(Total(sent, "Sent"), 30);
        EXPECT_EQ(Total(received, "Received"), 30);
        EXPECT_EQ(gateway_.Depth(run.bench), 0);
        EXPECT_EQ(gateway_.Depth(run.ssync), 0);
        EXPECT_EQ(gateway_.Depth(run.rsync), 0);
    }
}

TEST_F(RemoteProgram, FailuresEndWithTheirLines) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::vector<std::string> expected;  // in this order in standard output
    };
    const std::string noQueue = "WM\\nosuch";
    const testsupport::RefusingPort refusing;
    const Case cases[] = {
        {"no gateway setting",
         {"-se", "1", "10", "-q", kBench},
         {{"RV_DEFAULT_GW", ""}},
         {"Gwxstub Error: No CorvaneMQ Server found, check that the environment variable RV_DEFAULT_GW is defined",
          "CMQConnect failed\n", "MQSendMessage failed, 3222142977l(0xc00e0001)\n"}},
        {"gateway not running",
         {"-se", "1", "10", "-q", kBench},
         {{"RV_DEFAULT_PORT", std::to_string(refusing.port())}},
         {"Gwxstub Error: Could not establish connection to CorvaneMQ Server (WSAECONNREFUSED)", "CMQConnect failed\n"}},
        {"logon refused",
         {"-se", "1", "10", "-q", kBench},
         {{"WENDMARK_LOGON_PASSWORD", "wrong"}},
         {"Gwxstub Error: Client logon to CorvaneMQ Server failed, return code 0xc00e0025 ()", "CMQConnect failed\n"}},
        {"missing queue",
         {"-se", "1", "10", "-q", noQueue},
         {},
         {"MQPathNameToFormatName failed, 3222142979l(0xc00e0003)\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = RunRemote(c.args, c.env);
        EXPECT_EQ(r.exitCode, 255) << Both(r);
        size_t at = 0;
        for (const std::string &text : c.expected) {
            size_t found = r.out.find(text, at);
            EXPECT_NE(found, std::string::npos) << "missing: " << text << "\n" << Both(r);
            if (found != std::string::npos) at = found + text.size();
        }
        EXPECT_EQ(r.out.find("retrying"), std::string::npos);
    }
    EXPECT_EQ(gateway_.Log().find("wrong"), std::string::npos) << "a password in the log";
}

// A sync wait that the gateway holds past the client's receive time-out ends the run with
// the client's failed-exchange status; the gateway notices the client leaving.
TEST_F(RemoteProgram, SyncWaitPastTheReceiveTimeOutFails) {
    ProcessResult r = RunRemote({"-r", "1", "10", "-q", kBench, "-zs", kSendSync, kReceiveSync}, {{"RV_TIMEOUT", "1"}});
    EXPECT_EQ(r.exitCode, 255) << Both(r);
    EXPECT_NE(r.out.find("MQReceiveMessage failed, 3222142977l(0xc00e0001)\n"), std::string::npos) << Both(r);
    EXPECT_LT(r.seconds, 10);
    EXPECT_TRUE(gateway_.WaitForLog("closed", 5)) << gateway_.Log();
}

// The scramble key is a setting of both sides: a client with the gateway's key logs on, one
// with the default key is refused.
TEST(RemoteScrambleKey, ClientAndGatewayMustShareTheKey) {
    const char key[] = "00112233AABBCCDD";
    gwtest::Gateway gateway({{"ORBE\\CMQ_OPER", ""}}, {"--scramble-key", key});
    ASSERT_TRUE(gateway.ready()) << gateway.Log();
    ASSERT_TRUE(gateway.CreateQueues({kBench}));
    std::vector<std::string> args = {BinPath("WendmarkRemote"), "-se", "1", "10", "-q", kBench};
    ProcessResult shared = testsupport::Run(args, gateway.ClientEnv({{"WENDMARK_SCRAMBLE_KEY", key}}), 30);
    EXPECT_EQ(shared.exitCode, 0) << Both(shared);
    ProcessResult other = testsupport::Run(args, gateway.ClientEnv(), 30);
    EXPECT_EQ(other.exitCode, 255);
    EXPECT_NE(other.out.find("Client logon to CorvaneMQ Server failed, return code 0xc00e0025"), std::string::npos)
        << Both(other);
    EXPECT_EQ(gateway.Depth(kBench), 1);
}

}  // namespace

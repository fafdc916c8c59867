// WendmarkRemote pairs through a real wendmark-gateway whose queues are on a RabbitMQ node:
// both sync modes with units of several messages and threads, single-message units with
// recoverable messages, and clearing, as on the local store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "tests/gateway/amqp/rabbit_environment.h"
#include "tests/gateway/gateway_fixture.h"
#include "tests/support/bench_queues.h"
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

class AmqpRemote : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_RABBIT_RUNNING();
        ASSERT_TRUE(amqptest::FreshQueues({kBench, kSendSync, kReceiveSync}));
        gateway_ = std::make_unique<gwtest::Gateway>(std::map<std::string, std::string>{{"ORBE\\CMQ_OPER", ""}},
                                                     std::vector<std::string>{}, amqptest::Node()->url(),
                                                     amqptest::Node()->CredentialsEnv());
        ASSERT_TRUE(gateway_->ready()) << gateway_->Log();
    }

    std::vector<std::string> Remote(std::vector<std::string> args) {
        args.insert(args.begin(), BinPath("WendmarkRemote"));
        return args;
    }

    // Starts the receiver, then the sender, and waits for both.
    std::pair<ProcessResult, ProcessResult> RunPair(const std::vector<std::string> &sender,
                                                    const std::vector<std::string> &receiver) {
        testsupport::PairResult pair =
            testsupport::RunReceiverThenSender(Remote(receiver), Remote(sender), gateway_->ClientEnv(), 60);
        return {pair.sent, pair.received};
    }

    void ExpectEmpty() {
        EXPECT_EQ(gateway_->Depth(kBench), 0);
        EXPECT_EQ(gateway_->Depth(kSendSync), 0);
        EXPECT_EQ(gateway_->Depth(kReceiveSync), 0);
    }

    std::unique_ptr<gwtest::Gateway> gateway_;
};

TEST_F(AmqpRemote, StartLineNamesTheBroker) {
    EXPECT_NE(gateway_->Log().find("queues on the amqp://127.0.0.1:" + std::to_string(amqptest::Node()->port())),
              std::string::npos)
        << gateway_->Log();
}

TEST_F(AmqpRemote, PairsInBothSyncModesWithUnitsThreadsAndClearing) {
    for (const char *mode : {"-zs", "-zr"}) {
        SCOPED_TRACE(mode);
        auto pair = RunPair({"-se", "30", "100", "-q", kBench, mode, kSendSync, kReceiveSync, "-xi", "3", "-t", "2"},
                            {"-r", "30", "100", "-q", kBench, mode, kSendSync, kReceiveSync, "-xi", "3", "-t", "2", "-c"});
        ASSERT_EQ(pair.first.exitCode, 0) << Both(pair.first) << gateway_->Log();
        ASSERT_EQ(pair.second.exitCode, 0) << Both(pair.second) << gateway_->Log();
        EXPECT_EQ(Total(pair.first, "Sent"), 180);
        EXPECT_EQ(Total(pair.second, "Received"), 180);
        ExpectEmpty();
    }
}

TEST_F(AmqpRemote, SingleMessageUnitsAndRecoverableMessages) {
    auto pair = RunPair({"-sr", "50", "1000", "-q", kBench, "-zs", kSendSync, kReceiveSync, "-xs"},
                        {"-r", "50", "1000", "-q", kBench, "-zs", kSendSync, kReceiveSync, "-xs"});
    ASSERT_EQ(pair.first.exitCode, 0) << Both(pair.first) << gateway_->Log();
    ASSERT_EQ(pair.second.exitCode, 0) << Both(pair.second) << gateway_->Log();
    EXPECT_EQ(Total(pair.first, "Sent"), 50);
    EXPECT_EQ(Total(pair.second, "Received"), 50);
    ExpectEmpty();
}

// Clearing removes what an earlier run left, through the receiver's own handle.
TEST_F(AmqpRemote, ClearingEmptiesTheQueueBeforeTheRun) {
    ProcessResult left = testsupport::Run(Remote({"-se", "7", "10", "-q", kBench}), gateway_->ClientEnv(), 40);
    ASSERT_EQ(left.exitCode, 0) << Both(left);
    ASSERT_EQ(gateway_->Depth(kBench), 7);
    auto pair = RunPair({"-se", "20", "10", "-q", kBench, "-zs", kSendSync, kReceiveSync},
                        {"-r", "20", "10", "-q", kBench, "-zs", kSendSync, kReceiveSync, "-c"});
    ASSERT_EQ(pair.first.exitCode, 0) << Both(pair.first);
    ASSERT_EQ(pair.second.exitCode, 0) << Both(pair.second);
    EXPECT_EQ(Total(pair.second, "Received"), 20);
    ExpectEmpty();
}

// The broker stops under a running gateway: a client's send fails with the store's status, not
// a hang; the gateway stays up, and serves again once the broker is back.
TEST_F(AmqpRemote, BrokerStoppedAndBackUnderTheGateway) {
    ASSERT_TRUE(amqptest::Node()->StopApp());
    ProcessResult down = testsupport::Run(Remote({"-se", "3", "10", "-q", kBench}), gateway_->ClientEnv(), 40);
    const bool started = amqptest::Node()->StartApp();
    EXPECT_NE(down.exitCode, 0);
    EXPECT_NE(down.out.find("0xc00e000b"), std::string::npos) << Both(down);  // MQ_ERROR_SERVICE_NOT_AVAILABLE
    EXPECT_LT(down.seconds, 15.0);
    ASSERT_TRUE(started);
    // Recoverable: each send is answered once the broker has confirmed it. An express message
    // sent while the queue is still coming back can be dropped by the broker unseen.
    ProcessResult up = testsupport::Run(Remote({"-sr", "3", "10", "-q", kBench}), gateway_->ClientEnv(), 40);
    EXPECT_EQ(up.exitCode, 0) << Both(up) << gateway_->Log();
    // A quorum queue just started again tells its count a moment late.
    long depth = -1;
    for (int i = 0; i < 40 && depth != 3; ++i) {
        depth = gateway_->Depth(kBench);
        if (depth != 3) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(depth, 3);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new amqptest::RabbitEnvironment);
    return RUN_ALL_TESTS();
}

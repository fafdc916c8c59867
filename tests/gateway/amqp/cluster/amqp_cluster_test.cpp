// WendmarkRemote through gateways on different nodes of a three-node RabbitMQ cluster (quorum
// queues): a pair whose totals agree, and recoverable runs during which a node is stopped or
// cut off, checked for what was acknowledged against what was received and left.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/amqp/amqp_backend.h"
#include "tests/gateway/gateway_fixture.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/rabbit_cluster.h"
#include "tests/support/report.h"

namespace {

using testsupport::BinPath;
using testsupport::Both;
using testsupport::Process;
using testsupport::ProcessResult;
using testsupport::RabbitCluster;
using testsupport::Total;

// The service-not-available status a send gets when the gateway's broker connection breaks.
const char kServiceNotAvailable[] = "MQSendMessage failed, 3222142987l(0xc00e000b)\n";

// The messages done in the last progress line ("\rD of T messages, ..."), or -1 before one.
long ProgressDone(const std::string &err) {
    const size_t at = err.rfind('\r');
    return at == std::string::npos ? -1 : std::strtol(err.c_str() + at + 1, nullptr, 10);
}

RabbitCluster &Cluster() { return *testsupport::RabbitClusterEnvironment::cluster(); }

// Takes every message off the queue of the path (basic.get through node 0) and returns their
// message ids, which the gateway gives each message it sends.
std::vector<std::string> TakeAllIds(const std::string &path) {
    std::string canonical, queue;
    std::vector<std::string> ids;
    if (!gateway::AmqpQueueName(path, canonical, queue)) return ids;
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t *socket = amqp_tcp_socket_new(conn);
    const amqp_channel_t channel = 1;
    if (socket != nullptr &&
        amqp_socket_open(socket, Cluster().address(0).c_str(), Cluster().amqpPort(0)) == AMQP_STATUS_OK &&
        amqp_login(conn, Cluster().vhost().c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                   Cluster().user().c_str(), Cluster().password().c_str())
                .reply_type == AMQP_RESPONSE_NORMAL &&
        amqp_channel_open(conn, channel) != nullptr) {
        for (;;) {
            const amqp_rpc_reply_t got = amqp_basic_get(conn, channel, amqp_cstring_bytes(queue.c_str()), 1);
            if (got.reply_type != AMQP_RESPONSE_NORMAL || got.reply.id != AMQP_BASIC_GET_OK_METHOD) break;
            amqp_message_t message;
            if (amqp_read_message(conn, channel, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
            const amqp_bytes_t id = message.properties.message_id;
            ids.emplace_back((message.properties._flags & AMQP_BASIC_MESSAGE_ID_FLAG) != 0
                                 ? std::string(static_cast<const char *>(id.bytes), id.len)
                                 : std::string());
            amqp_destroy_message(&message);
            amqp_maybe_release_buffers(conn);
        }
        amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn);
    return ids;
}

class ClusterRuns : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Cluster().ready()) << Cluster().error();
        ASSERT_EQ(Cluster().RunningNodes(0).size(), 3u) << "an earlier test left the cluster short of a node";
        // A gateway takes the first node of its list that answers: each must answer.
        for (int i = 0; i < RabbitCluster::kNodes; ++i)
            ASSERT_TRUE(Cluster().WaitForAmqp(i, 60)) << Cluster().nodeName(i) << " takes no AMQP connections";
        accounts_ = gwtest::Gateway::WriteAccounts(dir_.path() + "/accounts", {{"ORBE\\CMQ_OPER", ""}});
        // Named after the test, so that no test sees what another left; made through node 0,
        // which therefore leads them (the queue's leader is the node its declare reached).
        const std::string stem = "WM\\" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        bench_ = stem + "_b", sendSync_ = stem + "_s", receiveSync_ = stem + "_r";
        for (const std::string &name : {bench_, sendSync_, receiveSync_}) Queues({"delete", name});
        ProcessResult made = Queues({"create", "--queue-type", "quorum", bench_, sendSync_, receiveSync_});
        ASSERT_EQ(made.exitCode, 0) << Both(made);
    }

    std::map<std::string, std::string> Credentials() const {
        return {{"WENDMARK_AMQP_USER", Cluster().user()}, {"WENDMARK_AMQP_PASSWORD", Cluster().password()}};
    }

    ProcessResult Queues(std::vector<std::string> args) {
        args.insert(args.begin(), {BinPath("wendmark-queues"), "--store", Cluster().StoreUrl()});
        return testsupport::Run(args, Credentials(), 30);
    }

    // The messages ready in the queue, or -1.
    long Depth(const std::string &name) {
        std::istringstream lines(Queues({"list", name}).out);
        std::string line, queue;
        long ready = -1;
        std::getline(lines, line);  // heading
        return std::getline(lines, line) && std::istringstream(line) >> queue >> ready ? ready : -1;
    }

    // A gateway on node i's host, whose store lists node i first.
    std::unique_ptr<testsupport::GatewayProcess> GatewayOn(int i) {
        return std::make_unique<testsupport::GatewayProcess>(
            std::vector<std::string>{"--accounts", accounts_, "--store", Cluster().StoreUrlFrom(i)}, Credentials(), 20,
            testsupport::InNamespace(Cluster().nameSpace(i), {}));
    }

    // WendmarkRemote on the host of node i, through the gateway there.
    std::unique_ptr<Process> Remote(int i, const testsupport::GatewayProcess &gateway, std::vector<std::string> args) {
        args.insert(args.begin(), BinPath("WendmarkRemote"));
        return std::make_unique<Process>(testsupport::InNamespace(Cluster().nameSpace(i), args),
                                         std::map<std::string, std::string>{{"RV_DEFAULT_GW", "127.0.0.1"},
                                                                            {"RV_DEFAULT_PORT", std::to_string(gateway.port())},
                                                                            {"RV_TIMEOUT", "60"},
                                                                            {"WENDMARK_PROGRESS", "1"}});
    }

    std::vector<std::string> Pair(const char *operation, long count) {
        return {operation, std::to_string(count), "100", "-q", bench_, "-zs", sendSync_, receiveSync_};
    }

    void RecoverablePairThrough(bool (RabbitCluster::*cause)(int), bool (RabbitCluster::*undo)(int));

    static constexpr int kSenderNode = 2;
    // Far more than a recoverable sender gets through in the minute the run may take, however
    // long the node takes to go: the run ends at the fault, never at its count.
    static constexpr long kInterruptedCount = 10000000;
    struct Interrupted {
        ProcessResult sent;
        long doneBefore = -1;
        long doneAtCauseEnd = -1;  // when cause() returned: the node is down or cut off by then
        double causeSeconds = 0;   // how long cause() took
        std::string gatewayLog;    // at the run's end
        // For a failure message: how far the run went before, across and after the fault.
        std::string Timeline() const;
    };
    Interrupted SenderInterruptedBy(testsupport::GatewayProcess &gateway, bool (RabbitCluster::*cause)(int));
    void ExpectTheServiceLineAndNothingDoneLost(const Interrupted &run, long left);
    void ExpectTheNextRunServedAndEachMessageOnce(testsupport::GatewayProcess &gateway, long left);

    // Waits until the run has done `count` messages; false when it ended or stalled first.
    static bool WaitForProgress(Process &run, long count, double seconds) {
        return run.WaitUntil([count](const std::string &, const std::string &err) { return ProgressDone(err) >= count; },
                             seconds);
    }

    testsupport::TempDir dir_;
    std::string accounts_, bench_, sendSync_, receiveSync_;
};

TEST_F(ClusterRuns, APairThroughGatewaysOnTwoNodesAgrees) {
    auto sending = GatewayOn(0), receiving = GatewayOn(1);
    ASSERT_TRUE(sending->ready()) << sending->Log();
    ASSERT_TRUE(receiving->ready()) << receiving->Log();
    auto receiver = Remote(1, *receiving, Pair("-r", 300));
    auto sender = Remote(0, *sending, Pair("-se", 300));
    const ProcessResult sent = sender->Wait(60), received = receiver->Wait(60);
    ASSERT_EQ(sent.exitCode, 0) << Both(sent) << sending->Log();
    ASSERT_EQ(received.exitCode, 0) << Both(received) << receiving->Log();
    EXPECT_EQ(Total(sent, "Sent"), 300);
    EXPECT_EQ(Total(received, "Received"), 300);
    for (const std::string &queue : {bench_, sendSync_, receiveSync_}) EXPECT_EQ(Depth(queue), 0) << queue;
}

// Node 2 (neither gateway's, and no queue's leader) goes away in the middle of a recoverable
// pair: the other two are a majority, so both runs carry on to their end, and what the sender
// was told is sent is exactly what the receiver took, nothing left over and nothing twice.
// cause(2) happens once the sender is a tenth of the way; undo(2) after both have ended.
void ClusterRuns::RecoverablePairThrough(bool (RabbitCluster::*cause)(int), bool (RabbitCluster::*undo)(int)) {
    const long count = 3000;
    const int follower = 2;
    auto sending = GatewayOn(0), receiving = GatewayOn(1);
    ASSERT_TRUE(sending->ready()) << sending->Log();
    ASSERT_TRUE(receiving->ready()) << receiving->Log();
    auto receiver = Remote(1, *receiving, Pair("-r", count));
    auto sender = Remote(0, *sending, Pair("-sr", count));
    const bool midway = WaitForProgress(*sender, count / 10, 60);
    ASSERT_TRUE((Cluster().*cause)(follower)) << Cluster().error();
    const ProcessResult sent = sender->Wait(90), received = receiver->Wait(90);
    EXPECT_TRUE((Cluster().*undo)(follower)) << Cluster().error();
    EXPECT_TRUE(midway) << "the fault came after the run: " << Both(sent);
    EXPECT_EQ(sent.exitCode, 0) << Both(sent) << sending->Log();
    EXPECT_EQ(received.exitCode, 0) << Both(received) << receiving->Log();
    EXPECT_EQ(Total(sent, "Sent"), count);
    EXPECT_EQ(Total(received, "Received"), count);
    EXPECT_EQ(Depth(bench_), 0);
    EXPECT_TRUE(Cluster().WaitForRunningNodes(0, 3, 120)) << "node " << follower << " did not come back";
}

TEST_F(ClusterRuns, ARecoverablePairCarriesOnWhenAFollowerNodeStops) {
    RecoverablePairThrough(&RabbitCluster::StopNode, &RabbitCluster::StartNode);
}

TEST_F(ClusterRuns, ARecoverablePairCarriesOnWhenAFollowerNodeIsCutOff) {
    if (!Cluster().partitionUnavailable().empty()) GTEST_SKIP() << Cluster().partitionUnavailable();
    RecoverablePairThrough(&RabbitCluster::Partition, &RabbitCluster::Heal);
}

// A recoverable sender through a gateway on node 2's host (its store lists node 2 first),
// with cause(2) once 300 messages are done: far more are asked for than can be sent while
// the node goes (a stopping node closes its client connections only after a few seconds),
// so the run ends at the fault, not at its count.
ClusterRuns::Interrupted ClusterRuns::SenderInterruptedBy(testsupport::GatewayProcess &gateway,
                                                          bool (RabbitCluster::*cause)(int)) {
    Interrupted run;
    auto sender = Remote(kSenderNode, gateway, {"-sr", std::to_string(kInterruptedCount), "100", "-q", bench_});
    EXPECT_TRUE(WaitForProgress(*sender, 300, 60)) << sender->ErrorSoFar();
    run.doneBefore = ProgressDone(sender->ErrorSoFar());
    const auto causeStart = std::chrono::steady_clock::now();
    EXPECT_TRUE((Cluster().*cause)(kSenderNode)) << Cluster().error();
    run.causeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - causeStart).count();
    run.doneAtCauseEnd = ProgressDone(sender->ErrorSoFar());
    run.sent = sender->Wait(60);
    run.gatewayLog = gateway.Log();
    return run;
}

std::string ClusterRuns::Interrupted::Timeline() const {
    std::ostringstream line;
    line << "done " << doneBefore << " at the fault, " << doneAtCauseEnd << " once it had taken effect ("
         << causeSeconds << " s later), " << ProgressDone(sent.err) << " at the run's end (exit " << sent.exitCode
         << (sent.timedOut ? ", killed at its time" : "") << ", " << sent.seconds << " s after its start)\n"
         << "gateway log:\n"
         << gatewayLog;
    return line.str();
}

// The send in flight failed with the service-not-available status and the run ended with its
// line; every send done before the fault is in the queue, nothing beyond what was asked for.
void ClusterRuns::ExpectTheServiceLineAndNothingDoneLost(const Interrupted &run, long left) {
    EXPECT_EQ(run.sent.exitCode, 255) << Both(run.sent) << run.Timeline();
    EXPECT_NE(run.sent.out.find(kServiceNotAvailable), std::string::npos) << run.sent.out << run.Timeline();
    EXPECT_GE(left, run.doneBefore);
    EXPECT_LT(left, kInterruptedCount);
}

// Another 20 through the same gateway all arrive, and the queue then holds each message once
// (the gateway gives every message an id of its own).
void ClusterRuns::ExpectTheNextRunServedAndEachMessageOnce(testsupport::GatewayProcess &gateway, long left) {
    auto next = Remote(kSenderNode, gateway, {"-sr", "20", "100", "-q", bench_});
    const ProcessResult nextRun = next->Wait(60);
    EXPECT_EQ(nextRun.exitCode, 0) << Both(nextRun) << gateway.Log();
    EXPECT_EQ(Depth(bench_), left + 20);
    const std::vector<std::string> ids = TakeAllIds(bench_);
    EXPECT_EQ(ids.size(), static_cast<size_t>(left + 20));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a message is there twice";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), std::string()), 0) << "a message without its id";
}

// The next client of the gateway is served through another node while this one is down.
TEST_F(ClusterRuns, ASenderWhoseNodeStopsEndsWithTheServiceLineAndLosesNothingDone) {
    auto gateway = GatewayOn(kSenderNode);
    ASSERT_TRUE(gateway->ready()) << gateway->Log();
    const Interrupted run = SenderInterruptedBy(*gateway, &RabbitCluster::StopNode);
    const long left = Depth(bench_);
    ExpectTheServiceLineAndNothingDoneLost(run, left);
    ExpectTheNextRunServedAndEachMessageOnce(*gateway, left);
    ASSERT_TRUE(Cluster().StartNode(kSenderNode)) << Cluster().error();
    EXPECT_TRUE(Cluster().WaitForRunningNodes(0, 3, 60));
}

// The gateway shares the cut-off host, so it reaches no other node either: its next client
// is served once the cut is healed. The queue is counted after the heal, when a publish that
// was on its way at the cut has either landed or not.
TEST_F(ClusterRuns, ASenderWhoseNodeIsCutOffEndsWithTheServiceLineAndLosesNothingDone) {
    if (!Cluster().partitionUnavailable().empty()) GTEST_SKIP() << Cluster().partitionUnavailable();
    auto gateway = GatewayOn(kSenderNode);
    ASSERT_TRUE(gateway->ready()) << gateway->Log();
    const Interrupted run = SenderInterruptedBy(*gateway, &RabbitCluster::Partition);
    ASSERT_TRUE(Cluster().Heal(kSenderNode)) << Cluster().error();
    ASSERT_TRUE(Cluster().WaitForRunningNodes(0, 3, 120));
    ASSERT_TRUE(Cluster().WaitForAmqp(kSenderNode, 60));
    const long left = Depth(bench_);
    ExpectTheServiceLineAndNothingDoneLost(run, left);
    ExpectTheNextRunServedAndEachMessageOnce(*gateway, left);
}

}  // namespace

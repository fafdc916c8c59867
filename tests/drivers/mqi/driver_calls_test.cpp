// The MQI driver's calls as the MQI sees them: what each put and get is given, that MQCMIT
// follows every unit, and that a failing call closes and disconnects before the fatal line.
// The recording stand-in is used because the real library neither fails a commit on demand
// nor shows which descriptor and options it was handed.
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "drivers/mqi/mqi_driver.h"
#include "tests/drivers/mqi/recording_mqi.h"

namespace {

using recording_mqi::calls;

std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const auto &c : calls) names.push_back(c.name);
    return names;
}

// Copies, so that later calls may grow the log.
std::vector<recording_mqi::Call> CallsNamed(const std::string &name) {
    std::vector<recording_mqi::Call> found;
    for (const auto &c : calls)
        if (c.name == name) found.push_back(c);
    return found;
}

bool IsNone(const MQBYTE24 id) {
    static const MQBYTE24 none = {0};
    return std::memcmp(id, none, sizeof none) == 0;
}

struct Driven {
    BenchConfig config;
    MqiDriver driver{config};
    explicit Driven(int32_t operation, int32_t transactionType, uint8_t messageType, uint32_t size) {
        config.operation = operation;
        config.transactionType = transactionType;
        config.messageType = messageType;
        config.messageSize = size;
        driver.StoreQueueName("QM1\\QM2\\Q1", BENCH_QUEUE);
        driver.StoreQueueName("QM2\\S", SEND_SYNC_QUEUE);
        driver.StoreQueueName("QM2\\R", RECEIVE_SYNC_QUEUE);
    }
    // Two units of three messages, as a worker runs them.
    void RunWorker() {
        QueueRef q = driver.OpenBenchQueue();
        for (int unit = 0; unit < 2; ++unit) {
            UnitRef u = driver.BeginUnit();
            EXPECT_EQ(u, nullptr);
            for (int m = 0; m < 3; ++m) {
                if (config.operation == SEND) driver.SendBenchMessage(u, q);
                else driver.ReceiveBenchMessage(u, q);
            }
            driver.CommitUnit(u, q);
        }
        driver.CloseQueue(&q);
        EXPECT_EQ(q, nullptr);
    }
};

struct WorkerCase {
    const char *label;
    int32_t operation;
    int32_t transactionType;
    uint8_t messageType;
    MQLONG openOptions;
    MQLONG messageOptions;  // put or get options
    MQLONG persistence;     // of the descriptor handed to each put
};
void PrintTo(const WorkerCase &c, std::ostream *os) { *os << c.label; }

class WorkerCalls : public ::testing::TestWithParam<WorkerCase> {
protected:
    void SetUp() override { recording_mqi::Reset(); }
};

// Every message gets a fresh descriptor and fresh options even though the MQI wrote output
// fields into the previous ones, and MQCMIT ends every unit whatever the transaction type.
TEST_P(WorkerCalls, EveryMessageStartsFromTheTemplatesAndEveryUnitCommits) {
    const WorkerCase &c = GetParam();
    Driven d(c.operation, c.transactionType, c.messageType, 40);
    d.driver.DriverInit();
    d.RunWorker();

    const std::string op = c.operation == SEND ? "MQPUT" : "MQGET";
    std::vector<std::string> expected = {"MQCONN", "MQOPEN"};
    for (int unit = 0; unit < 2; ++unit) {
        for (int m = 0; m < 3; ++m) expected.push_back(op);
        expected.push_back("MQCMIT");
    }
    expected.push_back("MQCLOSE");
    expected.push_back("MQDISC");
    EXPECT_EQ(CallNames(), expected);

    const MQHCONN hConn = calls[0].hConn;
    EXPECT_EQ(calls[1].options, c.openOptions);
    const MQHOBJ hObj = calls[1].hObj;
    for (const auto &call : CallsNamed(op)) {
        EXPECT_EQ(call.hConn, hConn);
        EXPECT_EQ(call.hObj, hObj);
        EXPECT_EQ(call.options, c.messageOptions);
        EXPECT_EQ(call.bufferLength, 40);
        EXPECT_TRUE(IsNone(call.md.MsgId));
        EXPECT_TRUE(IsNone(call.md.CorrelId));
        EXPECT_EQ(std::memcmp(call.md.StrucId, "MD  ", 4), 0);
        EXPECT_EQ(call.md.Expiry, MQEI_UNLIMITED);
        EXPECT_EQ(call.md.Persistence, c.persistence);
        if (c.operation == SEND) {
            EXPECT_EQ(call.body, std::string(40, 'a'));
            EXPECT_EQ(call.pmo.KnownDestCount, 0);
            EXPECT_EQ(call.pmo.ResolvedQName[0], '\0');
            EXPECT_EQ(call.pmo.Timeout, -1);
        } else {
            EXPECT_EQ(call.gmo.WaitInterval, MQWI_UNLIMITED);
            EXPECT_EQ(call.gmo.ResolvedQName[0], '\0');
        }
    }
    for (const auto &call : CallsNamed("MQCMIT")) EXPECT_EQ(call.hConn, hConn);
    EXPECT_EQ(CallsNamed("MQCLOSE")[0].hObj, hObj);
    EXPECT_EQ(CallsNamed("MQDISC")[0].hConn, hConn);
    d.driver.DriverRelease();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerCalls,
    ::testing::Values(
        WorkerCase{"ExpressSenderNoSyncpoint", SEND, NO_SYNCPOINT, EXPRESS, MQOO_OUTPUT, MQPMO_NO_SYNCPOINT,
                   MQPER_NOT_PERSISTENT},
        WorkerCase{"RecoverableSenderSyncpoint", SEND, SYNCPOINT, RECOVERABLE, MQOO_OUTPUT, MQPMO_SYNCPOINT,
                   MQPER_PERSISTENT},
        WorkerCase{"ReceiverNoSyncpoint", RECEIVE, NO_SYNCPOINT, EXPRESS, MQOO_INPUT_SHARED,
                   MQGMO_WAIT | MQGMO_NO_SYNCPOINT, MQPER_NOT_PERSISTENT},
        WorkerCase{"ReceiverSyncpoint", RECEIVE, SYNCPOINT, EXPRESS, MQOO_INPUT_SHARED,
                   MQGMO_WAIT | MQGMO_SYNCPOINT, MQPER_NOT_PERSISTENT}),
    [](const ::testing::TestParamInfo<WorkerCase> &info) { return std::string(info.param.label); });

// Each worker has a connection of its own.
TEST(WorkerConnections, EveryOpenConnectsAfresh) {
    recording_mqi::Reset();
    Driven d(SEND, NO_SYNCPOINT, EXPRESS, 8);
    d.driver.DriverInit();
    QueueRef a = d.driver.OpenBenchQueue();
    QueueRef b = d.driver.OpenBenchQueue();
    ASSERT_EQ(CallsNamed("MQCONN").size(), 2u);
    EXPECT_NE(CallsNamed("MQCONN")[0].hConn, CallsNamed("MQCONN")[1].hConn);
    EXPECT_NE(static_cast<MqiQueue *>(a)->hConn, static_cast<MqiQueue *>(b)->hConn);
    d.driver.CloseQueue(&a);
    d.driver.CloseQueue(&b);
    d.driver.DriverRelease();
}

// The sync messages: eleven body bytes, a ten-minute expiry, the queue's own persistence and
// no syncpoint whatever the run uses; the get waits at most a minute for each message.
TEST(SyncCalls, SyncMessagesStandOutsideTheRunsSettings) {
    recording_mqi::Reset();
    Driven d(RECEIVE, SYNCPOINT, RECOVERABLE, 8);
    d.driver.DriverInit();
    QueueRef q = d.driver.OpenBenchQueue();
    SyncQueuePair pair;
    d.driver.OpenSyncQueues(q, pair);
    auto opens = CallsNamed("MQOPEN");
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[1].options, MQOO_OUTPUT);        // send-sync: the receiver writes
    EXPECT_EQ(opens[2].options, MQOO_INPUT_SHARED);  // receive-sync: the receiver waits

    unsigned char correlation[kSyncIdSize];
    std::memset(correlation, 0x33, sizeof correlation);
    d.driver.SendSyncMessage(q, pair, pair.beginId, correlation, NORMALSYNC);
    recording_mqi::getBody.assign("NORMALSYNC\0", 11);
    d.driver.ReceiveSyncMessage(q, pair, nullptr, nullptr, NORMALSYNC);

    const auto put = CallsNamed("MQPUT").at(0);
    EXPECT_EQ(put.hObj, opens[1].hObj);
    EXPECT_EQ(put.body, std::string("NORMALSYNC\0", 11));
    EXPECT_EQ(put.md.Expiry, 6000);
    EXPECT_EQ(put.md.Persistence, MQPER_PERSISTENCE_AS_Q_DEF);
    EXPECT_EQ(std::memcmp(put.md.CorrelId, correlation, 24), 0);
    EXPECT_TRUE(IsNone(put.md.MsgId));
    EXPECT_EQ(put.options, MQPMO_NO_SYNCPOINT);
    // The identifier the MQI assigned comes back through the out-identifier buffer.
    EXPECT_EQ(std::memcmp(pair.beginId, std::string(24, 'Z').data(), 24), 0);

    const auto get = CallsNamed("MQGET").at(0);
    EXPECT_EQ(get.hObj, opens[2].hObj);
    EXPECT_EQ(get.options, MQGMO_WAIT | MQGMO_NO_SYNCPOINT);
    EXPECT_EQ(get.gmo.WaitInterval, 60000);
    EXPECT_EQ(get.bufferLength, 11);
    EXPECT_TRUE(IsNone(get.md.MsgId));
    EXPECT_TRUE(IsNone(get.md.CorrelId));

    d.driver.CloseSyncQueues(q, pair);
    auto closes = CallsNamed("MQCLOSE");
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[0].hObj, opens[1].hObj);
    EXPECT_EQ(closes[1].hObj, opens[2].hObj);
    d.driver.CloseQueue(&q);
    d.driver.DriverRelease();
}

// A failing call ends the process with its reason, after closing what the operation holds.
struct FailureCase {
    const char *label;
    int32_t operation;
    bool syncQueuesOpen;
    void (*step)(MqiDriver &driver, QueueRef queue, SyncQueuePair &pair);
    const char *failing;
    MQLONG reason;
    const char *expected;  // what the process prints: the calls echoed one per line
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.label; }

class FailingCall : public ::testing::TestWithParam<FailureCase> {};

void RunUntilFailure(const FailureCase &c) {
    dup2(STDERR_FILENO, STDOUT_FILENO);  // death tests read what the child writes to stderr
    recording_mqi::Reset();
    Driven d(c.operation, NO_SYNCPOINT, EXPRESS, 8);
    d.driver.DriverInit();
    QueueRef q = d.driver.OpenBenchQueue();  // connection 100, benchmark queue 101
    SyncQueuePair pair;
    if (c.syncQueuesOpen) d.driver.OpenSyncQueues(q, pair);  // send-sync 102, receive-sync 103
    recording_mqi::echo = true;
    recording_mqi::FailNext(c.failing, c.reason);
    c.step(d.driver, q, pair);
}

TEST_P(FailingCall, ClosesThenReportsTheReason) {
    const FailureCase &c = GetParam();
    EXPECT_EXIT(RunUntilFailure(c), ::testing::ExitedWithCode(255), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingCall,
    ::testing::Values(
        FailureCase{"BenchPut", SEND, false,
                    [](MqiDriver &d, QueueRef q, SyncQueuePair &) { d.SendBenchMessage(nullptr, q); }, "MQPUT",
                    MQRC_NOT_OPEN_FOR_OUTPUT, "^MQPUT\nMQCLOSE 101\nMQDISC 100\nMQPUT failed, 2039l\\(0x7f7\\)\n$"},
        FailureCase{"BenchGet", RECEIVE, false,
                    [](MqiDriver &d, QueueRef q, SyncQueuePair &) { d.ReceiveBenchMessage(nullptr, q); }, "MQGET",
                    MQRC_TRUNCATED_MSG_FAILED, "^MQGET\nMQCLOSE 101\nMQDISC 100\nMQGET failed, 2080l\\(0x820\\)\n$"},
        FailureCase{"Commit", SEND, false, [](MqiDriver &d, QueueRef q, SyncQueuePair &) { d.CommitUnit(nullptr, q); },
                    "MQCMIT", MQRC_RESOURCE_PROBLEM,
                    "^MQCMIT\nMQCLOSE 101\nMQDISC 100\nMQCMIT failed, 2102l\\(0x836\\)\n$"},
        FailureCase{"SyncPut", RECEIVE, true,
                    [](MqiDriver &d, QueueRef q, SyncQueuePair &p) { d.SendSyncMessage(q, p, nullptr, nullptr, BEGINSYNC); },
                    "MQPUT", MQRC_Q_MGR_NOT_AVAILABLE,
                    "^MQPUT\nMQCLOSE 102\nMQCLOSE 103\nMQCLOSE 101\nMQDISC 100\nMQPUT failed, 2059l\\(0x80b\\)\n$"},
        FailureCase{"SyncGet", SEND, true,
                    [](MqiDriver &d, QueueRef q, SyncQueuePair &p) { d.ReceiveSyncMessage(q, p, nullptr, nullptr, NORMALSYNC); },
                    "MQGET", MQRC_NO_MSG_AVAILABLE,
                    "^MQGET\nMQCLOSE 102\nMQCLOSE 103\nMQCLOSE 101\nMQDISC 100\nMQGET failed, 2033l\\(0x7f1\\)\n$"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.label); });

}  // namespace

// The Remote driver's rules against the scripted client: the status mask, the Results line,
// one connect per thread, clearing, sync message matching, units by transaction type.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "drivers/remote/remote_driver.h"
#include "tests/drivers/remote/fake_client.h"

namespace {

using fakeclient::Received;
using fakeclient::script;

class DriverRules : public ::testing::Test {
protected:
    void SetUp() override {
        fakeclient::Reset();
        unsetenv("WENDMARK_LOGON_DOMAIN");
        unsetenv("WENDMARK_LOGON_USER");
        unsetenv("WENDMARK_LOGON_PASSWORD");
        config_.messageSize = 100;
        config_.messageCount = 1;
    }
    std::vector<std::string> Calls(const char *prefix) {
        std::vector<std::string> found;
        for (const std::string &call : script().calls)
            if (call.rfind(prefix, 0) == 0) found.push_back(call);
        return found;
    }
    // Each test's driver work runs on a thread of its own: the connected mark is per thread.
    template <typename F>
    void OnNewThread(F f) {
        std::thread(f).join();
    }
    BenchConfig config_;
};

TEST_F(DriverRules, OnlyTheFullMaskIsAFailure) {
    const uint32_t successes[] = {0x80000000, 0x400E0004, 0xC00D0001, 0x800E0001, 0x400E0001};
    for (uint32_t status : successes) {
        SCOPED_TRACE(status);
        OnNewThread([&] {
            RemoteDriver driver(config_);
            driver.StoreQueueName("WM\\bench", BENCH_QUEUE);
            driver.DriverInit();
            QueueRef queue = driver.OpenBenchQueue();
            script().sendStatuses.push_back(MqStatus(status));
            driver.SendBenchMessage(nullptr, queue);  // returns: taken as success
            driver.CloseQueue(&queue);
            driver.DriverRelease();
        });
    }
    struct Failure {
        uint32_t status;
        const char *expected;
    };
    const Failure failures[] = {
        {0xC00E0001, "Results = 0,400e0004,c00e0018,0\nMQSendMessage failed, 3222142977l\\(0xc00e0001\\)\n"},
        {0xC00E0006, "Results = 0,400e0004,c00e0018,0\nMQSendMessage failed, 3222142982l\\(0xc00e0006\\)\n"},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.status);
        auto failingSend = [&] {
            dup2(2, 1);
            RemoteDriver driver(config_);
            driver.StoreQueueName("WM\\bench", BENCH_QUEUE);
            driver.DriverInit();
            QueueRef queue = driver.OpenBenchQueue();
            script().sendStatuses.push_back(MqStatus(f.status));
            script().sendPropStatuses = {0, MqStatus(0x400E0004), MqStatus(0xC00E0018), 0};
            driver.SendBenchMessage(nullptr, queue);
        };
        EXPECT_EXIT(failingSend(), ::testing::ExitedWithCode(255), f.expected);
    }
}

TEST_F(DriverRules, FailedReceiveEndsTheRunAfterClosingTheQueue) {
    config_.operation = RECEIVE;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            RemoteDriver driver(config_);
            driver.StoreQueueName("WM\\bench", BENCH_QUEUE);
            driver.DriverInit();
            QueueRef queue = driver.OpenBenchQueue();
            script().receives.push_back({MqStatus(0xC00E001B), "", "", ""});
            driver.ReceiveBenchMessage(nullptr, queue);
            std::fprintf(stderr, "returned\n");
        },
        ::testing::ExitedWithCode(255), "MQReceiveMessage failed, 3222143003l\\(0xc00e001b\\)\n");
}

// One logon per worker thread, however many queues it opens; every worker sends with its own
// status array; clearing counts only the receives that return exactly 0.
TEST_F(DriverRules, ConnectsOncePerThreadAndClearsThroughItsOwnHandle) {
    config_.transactionType = SINGLE;
    config_.syncMode = SYNC_SEND_THEN_RECEIVE;
    RemoteDriver driver(config_);
    driver.StoreQueueName("WM\\bench", BENCH_QUEUE);
    driver.StoreQueueName("WM\\ssync", SEND_SYNC_QUEUE);
    driver.StoreQueueName("WM\\rsync", RECEIVE_SYNC_QUEUE);
    driver.DriverInit();
    OnNewThread([&] {
        QueueRef queue = driver.OpenBenchQueue();
        script().receives = {Received{}, Received{}, {MqStatus(0x400E0001), "", "", ""}, Received{}};
        EXPECT_EQ(driver.ClearBenchQueue(queue), 2);
        SyncQueuePair pair;
        driver.OpenSyncQueues(queue, pair);
        driver.SendBenchMessage(driver.BeginUnit(), queue);
        driver.CloseSyncQueues(queue, pair);
        driver.CloseQueue(&queue);
    });
    EXPECT_EQ(script().connects, 1);
    EXPECT_EQ(script().calls.front(), "connect ORBE\\CMQ_OPER:");
    EXPECT_EQ(Calls("path").size(), 4u);  // bench, bench for clearing, two sync queues
    EXPECT_EQ(Calls("path WM\\bench 256").size(), 2u);
    // The clearing handle: receive access, no wait, no properties, MQ_SINGLE_MESSAGE; closed.
    EXPECT_EQ(Calls("open DIRECT=OS:WM\\bench 1 -> 41").size(), 1u);
    EXPECT_EQ(Calls("receive 41 0 3 null").size(), 3u);
    EXPECT_EQ(Calls("close 41").size(), 1u);
    EXPECT_EQ(Calls("open DIRECT=OS:WM\\ssync 1").size(), 1u);  // a sender waits on the send-sync queue
    EXPECT_EQ(Calls("open DIRECT=OS:WM\\rsync 2").size(), 1u);
    EXPECT_EQ(Calls("send 40 3 4").size(), 1u);  // SINGLE: unit 3, four properties
    EXPECT_TRUE(Calls("begin").empty());

    // Two workers alive at once send with status arrays of their own.
    script().sendStatusArrays.clear();
    std::mutex mutex;
    std::condition_variable bothSent;
    int sent = 0;
    auto worker = [&] {
        QueueRef queue = driver.OpenBenchQueue();
        driver.SendBenchMessage(nullptr, queue);
        std::unique_lock<std::mutex> lock(mutex);
        ++sent;
        bothSent.notify_all();
        bothSent.wait(lock, [&] { return sent == 2; });
        lock.unlock();
        driver.CloseQueue(&queue);
    };
    std::thread second(worker), third(worker);
    second.join();
    third.join();
    ASSERT_EQ(script().sendStatusArrays.size(), 2u);
    EXPECT_NE(script().sendStatusArrays[0], script().sendStatusArrays[1]);
    EXPECT_EQ(script().connects, 3);
    EXPECT_NE(script().connectThreads[0], script().connectThreads[1]);
}

TEST_F(DriverRules, RefusedConnectGivesANullQueueAndOpensNothing) {
    script().connectFails = true;
    RemoteDriver driver(config_);
    driver.StoreQueueName("WM\\bench", BENCH_QUEUE);
    driver.DriverInit();
    OnNewThread([&] {
        testing::internal::CaptureStdout();
        QueueRef queue = driver.OpenBenchQueue();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "CMQConnect failed\n");
        EXPECT_EQ(queue, nullptr);
    });
    EXPECT_TRUE(Calls("path").empty());
}

TEST_F(DriverRules, LogonSettingsComeFromTheEnvironment) {
    setenv("WENDMARK_LOGON_DOMAIN", "LAB", 1);
    setenv("WENDMARK_LOGON_USER", "alice", 1);
    setenv("WENDMARK_LOGON_PASSWORD", "pw", 1);
    RemoteDriver driver(config_);
    driver.StoreQueueName("WM\\bench", BENCH_QUEUE);
    driver.DriverInit();
    OnNewThread([&] { driver.OpenBenchQueue(); });
    EXPECT_EQ(script().calls.front(), "connect LAB\\alice:pw");
}

TEST_F(DriverRules, SyncReceiveDropsMessagesThatDoNotFit) {
    config_.operation = RECEIVE;
    RemoteDriver driver(config_);
    driver.DriverInit();
    SyncQueuePair pair;
    pair.senderQ = reinterpret_cast<QueueRef>(uintptr_t(51));
    pair.receiverQ = reinterpret_cast<QueueRef>(uintptr_t(52));
    unsigned char match[kSyncIdSize] = {};
    std::memset(match, 'C', 20);
    const std::string wanted(kSyncText[BEGINSYNC], kSyncTextSize);
    // The text without its terminating zero: ten bytes, which the native and MQI drivers
    // never take for the eleven of the kind, so neither does this one.
    const std::string beginWithoutZero(kSyncText[BEGINSYNC], kSyncTextSize - 1);
    const std::string normalWithoutZero(kSyncText[NORMALSYNC], kSyncTextSize - 1);
    script().receives = {
        {MQ_OK, std::string(kSyncText[NORMALSYNC], kSyncTextSize), std::string(20, '1'), std::string(20, 'C')},
        {MQ_OK, wanted, std::string(20, '2'), std::string(19, 'C') + "x"},
        {MQ_OK, "BEGIN", std::string(20, '3'), std::string(20, 'C')},  // shorter body: no match on old bytes
        {MQ_OK, beginWithoutZero, std::string(20, '5'), std::string(20, 'C')},
        {MQ_OK, wanted, std::string(20, '4'), std::string(20, 'C')},
        {MQ_OK, normalWithoutZero, std::string(20, '6'), std::string(20, 'C')},
        {MQ_OK, std::string(kSyncText[NORMALSYNC], kSyncTextSize), std::string(20, '7'), std::string(20, 'C')},
    };
    unsigned char outId[kSyncIdSize] = {};
    driver.ReceiveSyncMessage(nullptr, pair, outId, match, BEGINSYNC);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(outId), 20), std::string(20, '4'));
    EXPECT_EQ(outId[20], 0);
    EXPECT_EQ(Calls("receive 52 60000 0 props").size(), 5u);  // a receiver waits on the receive-sync queue
    driver.ReceiveSyncMessage(nullptr, pair, outId, nullptr, NORMALSYNC);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(outId), 20), std::string(20, '7'));

    unsigned char sentId[kSyncIdSize] = {};
    driver.SendSyncMessage(nullptr, pair, sentId, match, NORMALSYNC);
    driver.SendSyncMessage(nullptr, pair, nullptr, nullptr, NORMALSYNC);
    EXPECT_EQ(Calls("send 51 0 6").size(), 1u);
    EXPECT_EQ(Calls("send 51 0 5").size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sentId), 20), std::string(20, 'M'));
}

TEST_F(DriverRules, UnitsFollowTheTransactionType) {
    struct Case {
        int32_t type;
        uintptr_t unit;
        size_t begins, commits;
    };
    const Case cases[] = {{NO_TRANSACTION, 0, 0, 0}, {INTERNAL, 700, 1, 1}, {SINGLE, 3, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        fakeclient::Reset();
        config_.transactionType = c.type;
        RemoteDriver driver(config_);
        UnitRef unit = driver.BeginUnit();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(unit), c.unit);
        driver.CommitUnit(unit, nullptr);
        EXPECT_EQ(Calls("begin").size(), c.begins);
        EXPECT_EQ(Calls("commit 700 000").size(), c.commits);
    }
}

}  // namespace

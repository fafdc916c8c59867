// The begin and end hand-shakes between a sender side and a receiver side, run on two
// threads over an in-memory pair of sync queues; and the ways a failure ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/bench_core.h"
#include "platform/win/win.h"
#include "tests/core/names_only_driver.h"

namespace {

// One sync message as it lies in a queue.
struct SyncMessage {
    // Copied and compared as a whole block of kSyncTextSize bytes, so nothing depends on a
    // terminator.
    unsigned char body[kSyncTextSize];
    // The first four bytes hold the bus counter and the last byte holds 0x7E, with zeros between.
    // The second message of a bus gets 2 in the counter bytes.
    unsigned char id[20];
    // Tells a message sent without a correlation from one whose correlation happens to be all
    // zeros.
    bool hasCorrelation;
    unsigned char correlation[20];
};

// Named in-memory queues shared by the two sides.
class SyncBus {
public:
    // Both sides open their queues at once: the first lookup of a name inserts it.
    std::deque<SyncMessage> *Queue(const std::string &name) {
        // Guards the map while both threads insert names. A std::map never moves its elements, so
        // the returned pointer stays valid when other names are added later. The deque behind it
        // is then changed only through Put and Take, which hold the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        return &queues_[name];
    }

    void Put(std::deque<SyncMessage> *queue, const SyncMessage &message) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue->push_back(message);
        // One condition variable serves all queues, so everyone is woken. Waking a single thread
        // could pick the one whose queue is still empty and leave the right one asleep until its
        // limit.
        arrived_.notify_all();
    }
    bool Take(std::deque<SyncMessage> *queue, SyncMessage &message, int milliseconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before the first sleep and after each wake-up, so a message
        // already queued is taken at once and an arrival on another queue does not end the wait.
        // On a timeout the caller's message is left as it was.
        if (!arrived_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return !queue->empty(); })) {
            return false;
        }
        message = queue->front();
        queue->pop_front();
        return true;
    }
    // Atomic because both side threads draw numbers without taking the mutex. The first number is
    // 1.
    uint32_t NextId() { return ++lastId_; }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<std::string, std::deque<SyncMessage>> queues_;
    std::atomic<uint32_t> lastId_{0};
};

// One side's sync operations over the bus, as a driver performs them: send to the peer's
// queue, wait on one's own, drop what does not fit, fail at the wait limit.
class BusSyncDriver : public RemoteNamesDriver {
public:
    // Keeps a reference to the bus, which must therefore outlive the driver. The queue names are
    // given per side, so a test can hand the two sides different views of the same bus.
    BusSyncDriver(const BenchConfig &config, SyncBus &bus, std::string senderQ, std::string receiverQ,
                  int waitLimit)
        : RemoteNamesDriver(config), bus_(bus), senderQ_(senderQ), receiverQ_(receiverQ), waitLimit_(waitLimit) {}

    void OpenSyncQueues(QueueRef, SyncQueuePair &pair) override {
        // The pair keeps the queue without its type; PeerQueue and OwnQueue cast it back to the
        // same deque type.
        pair.senderQ = bus_.Queue(senderQ_);
        pair.receiverQ = bus_.Queue(receiverQ_);
    }
    void SendSyncMessage(QueueRef, SyncQueuePair &pair, unsigned char *outId, const unsigned char *correlation,
                         SyncKind kind) override {
        // Zeroing matters: only part of the identifier is written below, and the correlation stays
        // zero when none is given.
        SyncMessage message = {};
        std::memcpy(message.body, kSyncText[kind], kSyncTextSize);
        uint32_t id = bus_.NextId();
        std::memcpy(message.id, &id, sizeof id);
        message.id[19] = 0x7E;  // never an all-zero identifier
        message.hasCorrelation = correlation != nullptr;
        if (correlation != nullptr) std::memcpy(message.correlation, correlation, 20);
        bus_.Put(PeerQueue(pair), message);
        if (outId != nullptr) std::memcpy(outId, message.id, 20);
    }
    // Returns only with a message of the wanted kind and, if match is given, the wanted
    // correlation. Anything else it takes on the way is consumed for good, not put back.
    void ReceiveSyncMessage(QueueRef, SyncQueuePair &pair, unsigned char *outId, const unsigned char *match,
                            SyncKind kind) override {
        SyncMessage message;
        for (;;) {
            // The limit applies to each wait, not to the whole call. With a limit of 200, dropping
            // an unwanted message after 150 ms starts a fresh wait of 200 ms.
            if (!bus_.Take(OwnQueue(pair), message, waitLimit_)) {
                std::fprintf(stderr, "sync wait timed out (%s)\n", config_.operation == SEND ? "sender" : "receiver");
                ReportFatal("MQReceiveMessage failed", 0xC00E001B);
            }
            if (std::memcmp(message.body, kSyncText[kind], kSyncTextSize) != 0) continue;
            // When a match is asked for, a message without a correlation is dropped as well, so a
            // left-over opening message cannot pass for an answer.
            if (match != nullptr && (!message.hasCorrelation || std::memcmp(message.correlation, match, 20) != 0)) {
                continue;
            }
            break;
        }
        // Hands over the identifier the peer's send generated, which is how both sides come to
        // hold equal identifiers.
        if (outId != nullptr) std::memcpy(outId, message.id, 20);
    }
    void CloseSyncQueues(QueueRef, SyncQueuePair &pair) override {
        pair.senderQ = pair.receiverQ = nullptr;
        // Read by RunPair once the threads are joined, to see that the hand-shake got as far as
        // closing its queues.
        closed = true;
    }

    bool closed = false;

private:
    bool IsSender() const { return config_.operation == SEND; }
    // The sender writes to receiverQ and waits on senderQ; the receiver does the reverse. With the
    // names ssync and rsync, the sender sends to rsync and listens on ssync.
    std::deque<SyncMessage> *PeerQueue(SyncQueuePair &pair) const {
        return static_cast<std::deque<SyncMessage> *>(IsSender() ? pair.receiverQ : pair.senderQ);
    }
    std::deque<SyncMessage> *OwnQueue(SyncQueuePair &pair) const {
        return static_cast<std::deque<SyncMessage> *>(IsSender() ? pair.senderQ : pair.receiverQ);
    }

    SyncBus &bus_;
    std::string senderQ_, receiverQ_;
    // In milliseconds, as Take expects.
    int waitLimit_;
};

BenchConfig SideConfig(int32_t operation, int32_t syncMode) {
    BenchConfig config;
    config.operation = operation;
    config.syncMode = syncMode;
    return config;
}

// Moments of one paired run, in 100-nanosecond units.
struct Timeline {
    // Each side's thread writes only its own fields, and they are read after both joins, so no
    // lock is needed. Done is taken before EndSync and End after it.
    int64_t senderStart = 0, senderDone = 0, senderEnd = 0;
    int64_t receiverStart = 0, receiverDone = 0, receiverEnd = 0;
    SyncQueuePair senderPair, receiverPair;
};

// In milliseconds. Against the 100-nanosecond timestamps it counts as 150 * 10000 = 1500000 units.
constexpr DWORD kTestPause = 150;
constexpr int kTestWaitLimit = 3000;
constexpr int64_t kWork = 300000;  // 30 ms of "timed run" on each side

// One millisecond is 10000 units, so this sleeps 300000 / 10000 = 30 ms.
void Work() { Sleep(static_cast<DWORD>(kWork / 10000)); }

// Element 0 of each name array is the send-sync queue and element 1 the receive-sync queue, as
// that side sees them. When a side hits its wait limit the process ends inside this call and no
// Timeline comes back.
Timeline RunPair(const BenchConfig &sender, const BenchConfig &receiver, const char *senderNames[2],
                 const char *receiverNames[2], int waitLimit, SyncBus &bus) {
    BusSyncDriver senderDriver(sender, bus, senderNames[0], senderNames[1], waitLimit);
    BusSyncDriver receiverDriver(receiver, bus, receiverNames[0], receiverNames[1], waitLimit);
    Timeline t;
    std::thread senderSide([&] {
        BeginSync(sender, senderDriver, nullptr, t.senderPair, kTestPause);
        t.senderStart = GetSystemTime100ns();
        Work();
        t.senderDone = GetSystemTime100ns();
        EndSync(sender, senderDriver, nullptr, t.senderPair);
        t.senderEnd = GetSystemTime100ns();
    });
    std::thread receiverSide([&] {
        BeginSync(receiver, receiverDriver, nullptr, t.receiverPair, kTestPause);
        t.receiverStart = GetSystemTime100ns();
        Work();
        t.receiverDone = GetSystemTime100ns();
        EndSync(receiver, receiverDriver, nullptr, t.receiverPair);
        t.receiverEnd = GetSystemTime100ns();
    });
    // Both threads hold references to the drivers and to t, so they must be joined before those
    // are read or go out of scope.
    senderSide.join();
    receiverSide.join();
    EXPECT_TRUE(senderDriver.closed);
    EXPECT_TRUE(receiverDriver.closed);
    return t;
}

const char *kNames[2] = {"ssync", "rsync"};
// Given to the receiver only, this makes both sides wait on ssync and send to rsync, so neither
// ever gets a message.
const char *kSwapped[2] = {"rsync", "ssync"};

void ExpectSameIdentifiers(const Timeline &t) {
    static const unsigned char zeros[kSyncIdSize] = {};
    // Compares the full kSyncIdSize bytes, including the tail behind the 20 that the driver
    // writes.
    EXPECT_EQ(std::memcmp(t.senderPair.beginId, t.receiverPair.beginId, kSyncIdSize), 0);
    EXPECT_EQ(std::memcmp(t.senderPair.replyId, t.receiverPair.replyId, kSyncIdSize), 0);
    EXPECT_NE(std::memcmp(t.senderPair.beginId, zeros, 20), 0);
    EXPECT_NE(std::memcmp(t.senderPair.beginId, t.senderPair.replyId, 20), 0);
    // Only the leading 20 bytes were written; the rest stayed zero for the 24-byte readers.
    EXPECT_EQ(std::memcmp(t.senderPair.beginId + 20, zeros, kSyncIdSize - 20), 0);
    EXPECT_EQ(std::memcmp(t.receiverPair.replyId + 20, zeros, kSyncIdSize - 20), 0);
}

TEST(SyncHandshake, SendThenReceiveStartsTheReceiverAfterTheSender) {
    SyncBus bus;
    Timeline t = RunPair(SideConfig(SEND, SYNC_SEND_THEN_RECEIVE), SideConfig(RECEIVE, SYNC_SEND_THEN_RECEIVE),
                         kNames, kNames, kTestWaitLimit, bus);
    ExpectSameIdentifiers(t);
    EXPECT_GE(t.receiverStart, t.senderDone);  // message 4 came after the sending
    EXPECT_GE(t.senderEnd, t.receiverDone);    // message 5 came after the receiving
    // An empty queue at the end shows that each message sent was also taken, so nothing is left
    // for a later run to trip over.
    EXPECT_TRUE(bus.Queue("ssync")->empty());
    EXPECT_TRUE(bus.Queue("rsync")->empty());
}

TEST(SyncHandshake, ReceiveWhileSendingGivesTheReceiverAHeadStart) {
    SyncBus bus;
    Timeline t = RunPair(SideConfig(SEND, SYNC_RECEIVE_WHILE_SENDING),
                         SideConfig(RECEIVE, SYNC_RECEIVE_WHILE_SENDING), kNames, kNames, kTestWaitLimit, bus);
    ExpectSameIdentifiers(t);
    // The sender must start at least 150 ms, or 1500000 units, after the receiver.
    EXPECT_GE(t.senderStart - t.receiverStart, static_cast<int64_t>(kTestPause) * 10000);
    EXPECT_LT(t.receiverStart, t.senderDone);  // the receiver ran while the sender sent
    EXPECT_GE(t.senderEnd, t.receiverDone);
    EXPECT_TRUE(bus.Queue("ssync")->empty());
    EXPECT_TRUE(bus.Queue("rsync")->empty());
}

// Pairings that must not finish: each side ends the process at its wait limit.
struct MismatchCase {
    // Also becomes the suffix of the generated test name, so it may hold only letters, digits and
    // underscores.
    const char *name;
    int32_t senderMode, receiverMode;
    const char **receiverNames;
    bool staleBeginSync;  // a BEGINSYNC of an earlier run waits on the send-sync queue
};

// Found by GoogleTest through argument lookup; without it a failing case would be shown as raw
// bytes.
void PrintTo(const MismatchCase &c, std::ostream *os) { *os << c.name; }

class SyncMismatch : public testing::TestWithParam<MismatchCase> {};

TEST_P(SyncMismatch, FailsAtTheWaitLimit) {
    // The statement starts threads, so the child runs the test binary afresh instead of continuing
    // from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const MismatchCase &c = GetParam();
    EXPECT_EXIT(
        {
            SyncBus bus;
            if (c.staleBeginSync) {
                BenchConfig old = SideConfig(RECEIVE, c.receiverMode);
                // This driver acts as a receiver, so its message goes to ssync, where the sender
                // of the real run listens. Being first in the queue, it is taken before anything
                // from that run. The limit of 100 plays no part, since this driver only sends.
                BusSyncDriver earlier(old, bus, kNames[0], kNames[1], 100);
                SyncQueuePair pair;
                earlier.OpenSyncQueues(nullptr, pair);
                earlier.SendSyncMessage(nullptr, pair, nullptr, nullptr, BEGINSYNC);
            }
            RunPair(SideConfig(SEND, c.senderMode), SideConfig(RECEIVE, c.receiverMode), kNames, c.receiverNames,
                    200, bus);
            std::fprintf(stderr, "both sides finished\n");
            std::_Exit(0);
        },
        testing::ExitedWithCode(255), "sync wait timed out");
}

// Each row runs with a wait limit of 200 ms. If a pairing did finish, the child would exit with
// status 0 instead of 255 and the row would fail.
const MismatchCase kMismatchCases[] = {
    {"swapped_names_send_then_receive", SYNC_SEND_THEN_RECEIVE, SYNC_SEND_THEN_RECEIVE, kSwapped, false},
    {"swapped_names_receive_while_sending", SYNC_RECEIVE_WHILE_SENDING, SYNC_RECEIVE_WHILE_SENDING, kSwapped, false},
    {"sender_zr_receiver_zs", SYNC_RECEIVE_WHILE_SENDING, SYNC_SEND_THEN_RECEIVE, kNames, false},
    {"stale_beginsync", SYNC_SEND_THEN_RECEIVE, SYNC_SEND_THEN_RECEIVE, kNames, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, SyncMismatch, testing::ValuesIn(kMismatchCases),
                         [](const testing::TestParamInfo<MismatchCase> &info) { return info.param.name; });

// The statements below print to standard output; a death test sees standard error, so
// they first point descriptor 1 there.
void StdoutToStderr() {
    // Anything still buffered must go to the old standard output first, or it would land in front
    // of the line that the anchored patterns expect.
    std::fflush(stdout);
    dup2(2, 1);
}

TEST(Fatal, ReportFatalLineAndStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The decimal part is the unsigned value: 0xC00E0001 prints as 3222142977, not as a negative
    // number. The anchors also rule out any other output.
    EXPECT_EXIT((StdoutToStderr(), ReportFatal("MQGET failed", 2033)), testing::ExitedWithCode(255),
                "^MQGET failed, 2033l\\(0x7f1\\)\n$");
    EXPECT_EXIT((StdoutToStderr(), ReportFatal("MQPathNameToFormatName failed", 0xC00E0001)),
                testing::ExitedWithCode(255), "^MQPathNameToFormatName failed, 3222142977l\\(0xc00e0001\\)\n$");
}

TEST(Fatal, ShowUsagePrintsTheRunningProgramsText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The program has to be chosen before ShowUsage, which takes no argument and prints the text
    // of the one set last.
    EXPECT_EXIT((StdoutToStderr(), SetRunningProgram(kMqiProgram), ShowUsage()), testing::ExitedWithCode(255),
                "^usage: WendmarkMqi .*-\\?\tprint this help\n$");
}

// A worker that fails while three others keep sending ends the whole process with its
// line and status 255, and nothing else is printed.
class FailingSender : public RemoteNamesDriver {
public:
    using RemoteNamesDriver::RemoteNamesDriver;
    // Hands out 1, 2, 3 and so on as queue references, so none is null and the third queue opened
    // can be recognised by its value. The counter is a plain integer and relies on opens not
    // overlapping.
    QueueRef OpenBenchQueue() override { return reinterpret_cast<QueueRef>(static_cast<uintptr_t>(++opened_)); }
    void SendBenchMessage(UnitRef, QueueRef queue) override {
        // The count is touched only for queue 3, so it needs no lock as long as a single worker
        // sends there. The failure comes at its 100000th message, well after the start.
        if (queue == reinterpret_cast<QueueRef>(3) && ++sentByThird_ == 100000) {
            ReportFatal("MQSendMessage failed", 0xC00E0001);
        }
    }

private:
    uintptr_t opened_ = 0;
    uint32_t sentByThird_ = 0;
};

TEST(Fatal, WorkerEndsTheProcessWhileOthersRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StdoutToStderr();
            BenchConfig config;
            config.threadCount = 4;
            config.messageCount = 1000000000;
            config.messageSize = 1;
            FailingSender driver(config);
            RunBenchmark(config, driver);
            std::_Exit(0);
        },
        testing::ExitedWithCode(255), "^MQSendMessage failed, 3222142977l\\(0xc00e0001\\)\n$");
}

}  // namespace

// The native driver over a recording runtime: retries and fatal lines for statuses the real
// store never gives, and the exact property sets the driver hands to the runtime.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "drivers/native/native_driver.h"
#include "tests/drivers/native/child_run.h"
#include "tests/drivers/native/fake_runtime.h"
#include "tests/support/sanitized.h"

namespace {

using childrun::ChildResult;
using childrun::RunInChild;

// Drives NativeDriver over the recording runtime and compares what it prints, how it exits and
// which properties reach the queue calls. Where the driver is expected to end the process, the
// call runs in RunInChild and is judged by the child's output, exit code and logged lines; other
// tests read the parent's fake::runtime() directly. The table tests reuse one driver, so they
// reset the runtime per case, which also restarts handle numbers at 1. Configuration has to be set
// before DriverInit, and queue names before the queues are opened.
std::string Repeat(const std::string &s, int n) {
    std::string all;
    for (int i = 0; i < n; ++i) all += s;
    return all;
}

// rfind with position 0 can match only at the start of a line, so a prefix in mid-line is not
// counted. The comparison adds 1 or 0.
int CountLines(const std::string &text, const std::string &prefix) {
    int n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) n += line.rfind(prefix, 0) == 0;
    return n;
}

// Each test gets a new fixture and so a new driver, but the runtime is global and would carry
// scripts and records over without the reset in SetUp.
class NativeDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        config.messageCount = 1;
        config.messageSize = 10;
    }
    // Stores names without opening anything. They live in the driver, so one call serves all cases
    // of a table even though the runtime is reset between them.
    void Name(const char *bench, const char *sendSync = "M\\ssync", const char *receiveSync = "M\\rsync") {
        driver.StoreQueueName(bench, BENCH_QUEUE);
        driver.StoreQueueName(sendSync, SEND_SYNC_QUEUE);
        driver.StoreQueueName(receiveSync, RECEIVE_SYNC_QUEUE);
    }
    // Declared before the driver, which is constructed from it. Tests change it after that
    // construction and expect the driver to follow.
    BenchConfig config;
    NativeDriver driver{config};
};

// Five attempts are the limit. After four MQ_ERROR the scripted list is used up, the fifth call
// gets MQ_OK and the queue opens; a fifth MQ_ERROR prints the fatal line instead of another retry.
// Any other failure is fatal at once, even straight after a retry.
TEST_F(NativeDriverTest, PathNameResolutionRetriesOnlyOnMqError) {
    struct Case {
        const char *name;
        std::deque<HRESULT> statuses;
        std::string out;
        int exitCode;
        int attempts;
    } cases[] = {
        {"four MQ_ERROR then success", {MQ_ERROR, MQ_ERROR, MQ_ERROR, MQ_ERROR},
         Repeat("retrying....\n", 4) + "opened h1\n", 0, 5},
        {"five MQ_ERROR", {MQ_ERROR, MQ_ERROR, MQ_ERROR, MQ_ERROR, MQ_ERROR},
         Repeat("retrying....\n", 4) + "MQPathNameToFormatName failed, 3222142977l(0xc00e0001)\n", 255, 5},
        {"another failure", {MQ_ERROR_ILLEGAL_QUEUE_PATHNAME},
         "MQPathNameToFormatName failed, 3222142996l(0xc00e0014)\n", 255, 1},
        {"another failure after a retry", {MQ_ERROR, MQ_ERROR_QUEUE_NOT_FOUND},
         "retrying....\nMQPathNameToFormatName failed, 3222142979l(0xc00e0003)\n", 255, 2},
        {"information status is success", {MQ_INFORMATION_FORMATNAME_BUFFER_TOO_SMALL}, "opened h1\n", 0, 1},
    };
    Name("M\\bench");
    for (const Case &c : cases) {
        fake::Reset();
        fake::runtime().pathNameStatuses = c.statuses;
        ChildResult r = RunInChild([&] {
            QueueRef queue = driver.OpenBenchQueue();
            // Prints h1 only if exactly one queue was opened and a handle came back; otherwise the
            // line reads h0 and the comparison fails.
            std::printf("opened h%d\n", fake::runtime().openedNames.size() == 1 && queue != nullptr ? 1 : 0);
        });
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(r.err.find("open h1") != std::string::npos, c.exitCode == 0) << c.name;  // no open after a failure
        EXPECT_EQ(CountLines(r.err, "path name"), c.attempts) << c.name;
        // Four pauses add up to 1.0 s, and 0.95 leaves a little room for timing. The 0.2 s limit
        // for a single attempt is shorter than one pause, so a needless pause would show. The case
        // with two attempts has no time check.
        if (c.attempts == 5) {
            EXPECT_GE(r.seconds, 0.95) << c.name;  // four pauses of 250 ms
        } else if (c.attempts == 1) {
            EXPECT_LT(r.seconds, 0.2) << c.name;
        }
    }
}

// Path-name resolution succeeds here, so the fatal line must name the open call. The status is
// printed as an unsigned decimal and again in hex: 0xc00e0003 is 3222142979.
TEST_F(NativeDriverTest, OpenFailureReportsTheOpenStatus) {
    Name("M\\bench");
    fake::runtime().openStatus = MQ_ERROR_QUEUE_NOT_FOUND;
    ChildResult r = RunInChild([&] { driver.OpenBenchQueue(); });
    EXPECT_EQ(r.out, "MQOpenQueue failed, 3222142979l(0xc00e0003)\n");
    EXPECT_EQ(r.exitCode, 255);
}

// Keeps the order of the call, so comparing the result checks the sequence of the properties as
// well as which ones are present.
std::vector<PROPID> Ids(const fake::Call &call) {
    std::vector<PROPID> ids;
    for (const fake::Property &p : call.properties) ids.push_back(p.id);
    return ids;
}

TEST_F(NativeDriverTest, BenchPropertiesFollowTheConfiguration) {
    struct Case {
        uint8_t messageType;
        uint32_t messageSize;
        int32_t transactionType;
        // Compared for NO_TRANSACTION and SINGLE only. The other two types get a pointer made at
        // run time, so the null is not used.
        ITransaction *expectedTransaction;
    } cases[] = {
        {EXPRESS, 10, NO_TRANSACTION, MQ_NO_TRANSACTION},
        {RECOVERABLE, 0, SINGLE, MQ_SINGLE_MESSAGE},
        {EXPRESS, 3, INTERNAL, nullptr},
        {RECOVERABLE, 1, COORDINATED, nullptr},
    };
    Name("M\\bench");
    for (const Case &c : cases) {
        fake::Reset();
        config.operation = SEND;
        config.messageType = c.messageType;
        config.messageSize = c.messageSize;
        config.transactionType = c.transactionType;
        // Comes after the configuration is set, because the body is allocated here and a
        // coordinated run also obtains its dispenser here.
        driver.DriverInit();
        QueueRef queue = driver.OpenBenchQueue();
        EXPECT_EQ(fake::runtime().openedAccess, std::vector<DWORD>{MQ_SEND_ACCESS});
        EXPECT_EQ(fake::runtime().openedNames, std::vector<std::wstring>{L"DIRECT=OS:M\\bench"});
        // Both sends share this one unit, which is why one begin, one commit and one release are
        // expected for two messages.
        UnitRef unit = driver.BeginUnit();
        driver.SendBenchMessage(unit, queue);
        driver.SendBenchMessage(unit, queue);
        driver.CommitUnit(unit, queue);
        driver.CloseQueue(&queue);
        driver.DriverRelease();
        EXPECT_EQ(queue, nullptr);

        // Read after DriverRelease so that the dispenser's release is counted too.
        const fake::Runtime &rt = fake::runtime();
        ASSERT_EQ(rt.sends.size(), 2u);
        const fake::Call &send = rt.sends[0];
        EXPECT_EQ(send.count, 4u);
        EXPECT_EQ(send.statuses, nullptr);
        // The later checks index by this order: entry 0 is the body, 1 its size, 2 the message
        // type. Reordering the driver's properties means changing the indexes as well.
        EXPECT_EQ(Ids(send), (std::vector<PROPID>{9, 10, 5, 7}));
        EXPECT_EQ(send.properties[0].vt, 0x1011);
        // The body is messageSize bytes of 0x61; with size 0 the expected vector is empty and the
        // size property must be 0.
        EXPECT_EQ(send.properties[0].bytes, std::vector<uint8_t>(c.messageSize, 0x61));
        EXPECT_EQ(send.properties[1].vt, 0x13);
        EXPECT_EQ(send.properties[1].number, c.messageSize);
        EXPECT_EQ(send.properties[2].vt, 0x11);
        EXPECT_EQ(send.properties[2].number, c.messageType);
        EXPECT_EQ(send.properties[3].vt, 0x11);
        EXPECT_EQ(send.properties[3].number, 1u);
        // The driver has been released by now, so these addresses may be stale; they are compared,
        // not followed.
        EXPECT_EQ(send.props, rt.sends[1].props);  // one set for every message, built once
        EXPECT_EQ(send.properties[0].elements, rt.sends[1].properties[0].elements);

        // The two types that begin a transaction of their own must pass a real object, neither
        // null nor the single-message constant. That object adds one to each of the three counters
        // below, while a coordinated run alone also gives back a dispenser.
        bool ownTransaction = c.transactionType == INTERNAL || c.transactionType == COORDINATED;
        if (ownTransaction) {
            EXPECT_NE(send.transaction, nullptr);
            EXPECT_NE(send.transaction, MQ_SINGLE_MESSAGE);
        } else {
            EXPECT_EQ(send.transaction, c.expectedTransaction);
        }
        EXPECT_EQ(rt.transactionsBegun, ownTransaction ? 1 : 0);
        EXPECT_EQ(rt.commits, ownTransaction ? 1 : 0);
        EXPECT_EQ(rt.releases, ownTransaction ? 1 : 0);
        EXPECT_EQ(rt.dispenserReleases, c.transactionType == COORDINATED ? 1 : 0);
        EXPECT_EQ(rt.closed, std::vector<QUEUEHANDLE>{fake::HandleNumber(1)});
    }
}

// A receive writes into its buffers, so workers sharing a set could overwrite each other's
// message. The set must follow the handle: calls 0 and 2 use the first handle and the same set,
// call 1 uses the second handle and another.
TEST_F(NativeDriverTest, ReceivingWorkersHaveSetsOfTheirOwn) {
    config.operation = RECEIVE;
    config.messageSize = 64;
    Name("M\\bench");
    driver.DriverInit();
    QueueRef first = driver.OpenBenchQueue();
    QueueRef second = driver.OpenBenchQueue();
    // No delivery is scripted, so the fake succeeds and writes nothing; only the properties and
    // the timeout passed matter here.
    driver.ReceiveBenchMessage(nullptr, first);
    driver.ReceiveBenchMessage(nullptr, second);
    driver.ReceiveBenchMessage(nullptr, first);

    const std::vector<fake::Call> &receives = fake::runtime().receives;
    ASSERT_EQ(receives.size(), 3u);
    EXPECT_EQ(fake::runtime().openedAccess, (std::vector<DWORD>{MQ_RECEIVE_ACCESS, MQ_RECEIVE_ACCESS}));
    EXPECT_NE(receives[0].props, receives[1].props);
    EXPECT_NE(receives[0].properties[0].elements, receives[1].properties[0].elements);
    EXPECT_EQ(receives[0].props, receives[2].props);  // each worker keeps its own
    for (const fake::Call &r : receives) {
        EXPECT_EQ(r.timeout, INFINITE);
        EXPECT_EQ(r.count, 4u);
        EXPECT_EQ(Ids(r), (std::vector<PROPID>{9, 10, 5, 7}));
        // For a receive this is the room offered for the body, taken from messageSize, and not the
        // length of a message that arrived.
        EXPECT_EQ(r.properties[0].count, 64u);
        EXPECT_EQ(r.properties[1].number, 64u);
    }
    driver.CloseQueue(&first);
    driver.CloseQueue(&second);
    driver.DriverRelease();
}

// Clearing needs no DriverInit. It opens its own queue, receives until the time-out and closes
// that queue again. Every transaction type except NO_TRANSACTION drains with single-message
// transactions, INTERNAL and COORDINATED included.
TEST_F(NativeDriverTest, ClearingDrainsThroughAHandleOfItsOwn) {
    struct Case {
        int32_t transactionType;
        ITransaction *expected;
        int waiting;
    } cases[] = {{NO_TRANSACTION, MQ_NO_TRANSACTION, 3}, {INTERNAL, MQ_SINGLE_MESSAGE, 2},
                 {COORDINATED, MQ_SINGLE_MESSAGE, 0}, {SINGLE, MQ_SINGLE_MESSAGE, 1}};
    Name("M\\bench");
    for (const Case &c : cases) {
        fake::Reset();
        config.operation = SEND;  // a sender still drains with receive access
        config.transactionType = c.transactionType;
        fake::runtime().waitingMessages = c.waiting;
        // A value the fake never hands out, so a receive or close through the caller's handle
        // would show up in the checks on queue numbers below.
        QueueRef callers = reinterpret_cast<QueueRef>(uintptr_t{0xBAD});  // never used
        EXPECT_EQ(driver.ClearBenchQueue(callers), c.waiting);
        const fake::Runtime &rt = fake::runtime();
        EXPECT_EQ(rt.openedAccess, std::vector<DWORD>{MQ_RECEIVE_ACCESS});
        // One call more than there are messages, since the drain learns that the queue is empty
        // from a time-out: 3 waiting messages take 4 receives.
        ASSERT_EQ(rt.receives.size(), size_t(c.waiting + 1));
        for (const fake::Call &r : rt.receives) {
            EXPECT_EQ(r.queue, fake::HandleNumber(1));
            // A zero timeout makes the last receive return at once instead of waiting for a
            // message that may not come.
            EXPECT_EQ(r.timeout, 0u);
            EXPECT_EQ(r.props, nullptr);
            EXPECT_EQ(r.transaction, c.expected);
        }
        EXPECT_EQ(rt.closed, std::vector<QUEUEHANDLE>{fake::HandleNumber(1)});
    }
}

// Sync messages as the runtime sees them.
class NativeSyncTest : public NativeDriverTest {
protected:
    // The order fixes the handle numbers the tests rely on: bench is opened first, then the sync
    // pair. The operation must be set before it, because it decides the access each queue is
    // opened with.
    void OpenAs(int32_t operation) {
        config.operation = operation;
        Name("M\\bench");
        driver.DriverInit();
        bench = driver.OpenBenchQueue();  // h1
        driver.OpenSyncQueues(bench, pair);  // h2 send-sync, h3 receive-sync
    }
    // Also runs after tests that have already closed their queues or released the driver, so these
    // three calls have to accept null handles and a second release.
    void TearDown() override {
        driver.CloseSyncQueues(bench, pair);
        driver.CloseQueue(&bench);
        driver.DriverRelease();
    }
    QueueRef bench = nullptr;
    SyncQueuePair pair;
};

// Lowest byte first: 344 is 0x158 and becomes 58 01 00 00.
std::vector<uint8_t> Le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The 344-byte extension, written out from the record and descriptor layouts.
std::vector<uint8_t> ExpectedExtension(const std::vector<uint8_t> &correlId24) {
    // The size word counts itself: 4 bytes of size and 16 of tag make a 20-byte header, and the
    // record that follows takes 324, which gives 344.
    std::vector<uint8_t> e = Le32(344);
    const uint8_t tag[16] = {0x81, 0x49, 0x5B, 0x59, 0xBE, 0x8F, 0xD0, 0x11, 0x86, 0x4D, 0x00, 0xA0, 0x24, 0xED, 0xE0, 0xAF};
    e.insert(e.end(), tag, tag + 16);
    auto put = [&](std::vector<uint8_t> bytes) { e.insert(e.end(), bytes.begin(), bytes.end()); };
    put({'M', 'D', ' ', ' '});
    put(Le32(1));            // Version
    put(Le32(0));            // Report
    put(Le32(8));            // MsgType: datagram
    put(Le32(0xFFFFFFFF));   // Expiry: unlimited
    put(Le32(0));            // Feedback
    put(Le32(0x222));        // Encoding
    put(Le32(0));            // CodedCharSetId
    put(std::vector<uint8_t>(8, ' '));  // Format
    put(Le32(0xFFFFFFFF));   // Priority
    put(Le32(2));            // Persistence
    put(std::vector<uint8_t>(24, 0));  // MsgId
    // All 24 bytes go in here, although the correlation property beside the extension carries only
    // the first 20.
    put(correlId24);         // CorrelId
    // Neighbouring zero fields are written as one run of 176 bytes. If the driver starts to fill
    // one of them, the run has to be split at that field.
    put(std::vector<uint8_t>(4 + 48 + 48 + 12 + 32 + 32, 0));
    put(Le32(0));            // PutApplType
    put(std::vector<uint8_t>(28 + 8 + 8 + 4, 0));
    return e;
}

// Sends one message of each shape. The first asks for its id and has no correlation; the second
// has a correlation and no place for an id, yet property 2 is still passed, so the sixth property
// comes last in both the list and the checks.
TEST_F(NativeSyncTest, SentMessagesCarryFivePropertiesOrSixWithACorrelation) {
    OpenAs(RECEIVE);
    unsigned char beginId[kSyncIdSize] = {};
    driver.SendSyncMessage(bench, pair, beginId, nullptr, BEGINSYNC);
    unsigned char correlation[kSyncIdSize] = {};
    // Each byte differs, so the cut can be seen: the property must end at 0x43, the twentieth
    // byte, while the extension runs on to 0x47.
    for (int i = 0; i < 24; ++i) correlation[i] = uint8_t(0x30 + i);
    driver.SendSyncMessage(bench, pair, nullptr, correlation, NORMALSYNC);

    const std::vector<fake::Call> &sends = fake::runtime().sends;
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(fake::runtime().openedAccess, (std::vector<DWORD>{MQ_RECEIVE_ACCESS, MQ_SEND_ACCESS, MQ_RECEIVE_ACCESS}));

    const fake::Call &begin = sends[0];
    EXPECT_EQ(begin.queue, fake::HandleNumber(2));  // a receiver writes to the send-sync queue
    EXPECT_EQ(begin.transaction, MQ_NO_TRANSACTION);
    EXPECT_EQ(begin.count, 5u);
    EXPECT_EQ(begin.statuses, nullptr);
    EXPECT_EQ(Ids(begin), (std::vector<PROPID>{9, 35, 14, 7, 2}));
    for (const fake::Property &p : begin.properties) {
        // Property 14 is a VT_UI4, 7 a single VT_UI1, and the remaining ones are byte vectors,
        // 0x11 combined with 0x1000.
        EXPECT_EQ(p.vt, p.id == 14 ? 0x13 : p.id == 7 ? 0x11 : 0x1011) << p.id;
    }
    // The trailing blank brings this text to the length of NORMALSYNC, so both bodies are 11 bytes
    // with the terminator.
    EXPECT_EQ(begin.properties[0].bytes, std::vector<uint8_t>({'B', 'E', 'G', 'I', 'N', 'S', 'Y', 'N', 'C', ' ', 0}));
    EXPECT_EQ(begin.properties[1].bytes, ExpectedExtension(std::vector<uint8_t>(24, 0)));
    EXPECT_EQ(begin.properties[2].number, 60000u);
    EXPECT_EQ(begin.properties[3].number, 1u);
    EXPECT_EQ(begin.properties[4].count, 20u);
    EXPECT_EQ(std::vector<uint8_t>(beginId, beginId + 20), fake::MessageIdNumber(1));
    // The runtime fills 20 bytes of the id buffer; the driver must leave the rest at zero, as the
    // caller set it.
    EXPECT_EQ(std::vector<uint8_t>(beginId + 20, beginId + kSyncIdSize), std::vector<uint8_t>(kSyncIdSize - 20, 0));

    const fake::Call &normal = sends[1];
    EXPECT_EQ(normal.count, 6u);
    EXPECT_EQ(Ids(normal), (std::vector<PROPID>{9, 35, 14, 7, 2, 3}));
    EXPECT_EQ(normal.properties[0].bytes, std::vector<uint8_t>({'N', 'O', 'R', 'M', 'A', 'L', 'S', 'Y', 'N', 'C', 0}));
    EXPECT_EQ(normal.properties[5].vt, 0x1011);
    EXPECT_EQ(normal.properties[5].bytes, std::vector<uint8_t>(correlation, correlation + 20));
    EXPECT_EQ(normal.properties[1].bytes, ExpectedExtension(std::vector<uint8_t>(correlation, correlation + 24)));
}

// The mirror of the receiver's case: a sender opens the send-sync queue for receiving and the
// receive-sync queue for sending, so each side writes where the other reads.
TEST_F(NativeSyncTest, SenderWritesToTheReceiveSyncQueue) {
    OpenAs(SEND);
    EXPECT_EQ(fake::runtime().openedAccess, (std::vector<DWORD>{MQ_SEND_ACCESS, MQ_RECEIVE_ACCESS, MQ_SEND_ACCESS}));
    EXPECT_EQ(fake::runtime().openedNames[1], L"DIRECT=OS:M\\ssync");
    EXPECT_EQ(fake::runtime().openedNames[2], L"DIRECT=OS:M\\rsync");
    driver.SendSyncMessage(bench, pair, nullptr, nullptr, NORMALSYNC);
    ASSERT_EQ(fake::runtime().sends.size(), 1u);
    EXPECT_EQ(fake::runtime().sends[0].queue, fake::HandleNumber(3));
    // Closes the pair and leaves the bench queue open, so exactly two closes are expected. The
    // handles must become null, because TearDown closes the same pair again.
    driver.CloseSyncQueues(bench, pair);
    EXPECT_EQ(fake::runtime().closed, (std::vector<QUEUEHANDLE>{fake::HandleNumber(2), fake::HandleNumber(3)}));
    EXPECT_EQ(pair.senderQ, nullptr);
    EXPECT_EQ(pair.receiverQ, nullptr);
}

// Copies the full fixed size, with padding and terminator, as a sent body would have it.
std::vector<uint8_t> SyncBody(SyncKind kind) { return std::vector<uint8_t>(kSyncText[kind], kSyncText[kind] + kSyncTextSize); }

// A record whose size word (19) is below the 20 bytes of its own header.
std::vector<uint8_t> NotARecordSequence() {
    // The buffer is 19 bytes long as well, so its length agrees with the size word and the word
    // being too small for a header is what makes the open fail.
    std::vector<uint8_t> bytes = Le32(19);
    bytes.resize(19, 0);
    return bytes;
}

// Every fatal line, and which queues are closed before it (the fake logs calls to stderr).
TEST_F(NativeSyncTest, FailuresCloseTheirQueuesThenReportFatal) {
    // What gets closed depends on the failing call. A sync failure closes the pair and then the
    // bench queue, a bench failure closes only the bench queue it was given, and a failed begin or
    // commit closes none.
    struct Case {
        const char *name;
        int32_t operation;
        int32_t transactionType;
        // Runs once the queues are open, so the scripted failure hits the call under test and not
        // the setup.
        std::function<void()> script;
        std::function<void(NativeDriver &, QueueRef &, SyncQueuePair &)> act;
        std::string out;
        std::string closesBeforeEnd;  // the close lines the fake logged
    } cases[] = {
        {"sync receive time-out", SEND, NO_TRANSACTION, [] { fake::runtime().receiveStatus = MQ_ERROR_IO_TIMEOUT; },
         [](NativeDriver &d, QueueRef &q, SyncQueuePair &p) { d.ReceiveSyncMessage(q, p, p.beginId, nullptr, BEGINSYNC); },
         "MQReceiveMessage failed, 3222143003l(0xc00e001b)\n", "close h2\nclose h3\nclose h1\n"},
        {"sync receive of an extension that is not a record sequence", SEND, NO_TRANSACTION,
         [] { fake::runtime().deliveries = {{SyncBody(BEGINSYNC), NotARecordSequence()}}; },
         [](NativeDriver &d, QueueRef &q, SyncQueuePair &p) { d.ReceiveSyncMessage(q, p, p.beginId, nullptr, BEGINSYNC); },
         "EPOpen failed, 3222143233l(0xc00e0101)\n", "close h2\nclose h3\nclose h1\n"},
        {"sync send", RECEIVE, NO_TRANSACTION, [] { fake::runtime().sendStatus = MQ_ERROR_ACCESS_DENIED; },
         [](NativeDriver &d, QueueRef &q, SyncQueuePair &p) { d.SendSyncMessage(q, p, p.beginId, nullptr, BEGINSYNC); },
         "MQSendMessage failed, 3222143013l(0xc00e0025)\n", "close h2\nclose h3\nclose h1\n"},
        {"bench send", SEND, NO_TRANSACTION, [] { fake::runtime().sendStatus = MQ_ERROR_INSUFFICIENT_RESOURCES; },
         [](NativeDriver &d, QueueRef &q, SyncQueuePair &) { d.SendBenchMessage(nullptr, q); },
         "MQSendMessage failed, 3222143015l(0xc00e0027)\n", "close h1\n"},
        {"bench receive", RECEIVE, NO_TRANSACTION, [] { fake::runtime().receiveStatus = MQ_ERROR_BUFFER_OVERFLOW; },
         [](NativeDriver &d, QueueRef &q, SyncQueuePair &) { d.ReceiveBenchMessage(nullptr, q); },
         "MQReceiveMessage failed, 3222143002l(0xc00e001a)\n", "close h1\n"},
        {"internal begin", SEND, INTERNAL, [] { fake::runtime().beginStatus = MQ_ERROR_INSUFFICIENT_RESOURCES; },
         [](NativeDriver &d, QueueRef &, SyncQueuePair &) { d.BeginUnit(); },
         "Can not create transaction, 3222143015l(0xc00e0027)\n", ""},
        {"coordinated begin", SEND, COORDINATED, [] { fake::runtime().beginStatus = E_OUTOFMEMORY; },
         [](NativeDriver &d, QueueRef &, SyncQueuePair &) { d.BeginUnit(); },
         "Can not create transaction, 2147942414l(0x8007000e)\n", ""},
        {"commit", RECEIVE, INTERNAL, [] { fake::runtime().commitStatus = XACT_E_NOTRANSACTION; },
         [](NativeDriver &d, QueueRef &q, SyncQueuePair &) { d.CommitUnit(d.BeginUnit(), q); },
         "Commit failed, 2147799054l(0x8004d00e)\n", ""},
    };
    for (const Case &c : cases) {
        fake::Reset();
        // Set before OpenAs, whose DriverInit needs it: the coordinated case obtains its dispenser
        // there and fails only later, when the unit begins.
        config.transactionType = c.transactionType;
        OpenAs(c.operation);
        c.script();
        ChildResult r = RunInChild([&] { c.act(driver, bench, pair); });
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.exitCode, 255) << c.name;
        // Only lines starting with "close" are kept, so the "commit 0" and "receive 1" lines of
        // some cases do not disturb the comparison.
        EXPECT_EQ(childrun::LinesStartingWith(r.err, {"close"}), c.closesBeforeEnd) << c.name;
        // The child closed the queues in its own process only. The parent still holds them and
        // must let them go before the next case opens new ones.
        driver.CloseSyncQueues(bench, pair);
        driver.CloseQueue(&bench);
        driver.DriverRelease();
    }
}

// The dispenser is obtained during DriverInit, so the run ends there, before any queue name is
// needed.
TEST_F(NativeDriverTest, CoordinatorFailureEndsInit) {
    config.transactionType = COORDINATED;
    fake::runtime().dtcStatus = XACT_E_TMNOTAVAILABLE;
    ChildResult r = RunInChild([&] { driver.DriverInit(); });
    EXPECT_EQ(r.out, "DtcGetTransactionManager failed, 2147799067l(0x8004d01b)\n");
    EXPECT_EQ(r.exitCode, 255);
}

// A real allocation failure: the child's address space is capped below the body's size.
TEST_F(NativeDriverTest, BodyThatCannotBeAllocatedEndsTheRun) {
#ifdef WENDMARK_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not run under an address-space cap";
#else
    // 1 GiB, twice the 512 MiB cap set in the child, so the allocation cannot succeed however
    // little else is in use.
    config.messageSize = 1u << 30;
    for (int32_t operation : {SEND, RECEIVE}) {
        config.operation = operation;
        ChildResult r = RunInChild([&] {
            // Set inside the child, so the test process itself keeps its full address space.
            struct rlimit limit = {512u << 20, 512u << 20};
            setrlimit(RLIMIT_AS, &limit);
            driver.DriverInit();
            // Reached only if DriverInit returns; the extra line would then make the output
            // comparison fail.
            std::printf("allocated\n");
        });
        EXPECT_EQ(r.out, "Message body allocation failed, 8l(0x8)\n");
        EXPECT_EQ(r.exitCode, 255);
    }
#endif
}

}  // namespace

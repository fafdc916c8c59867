// The MQI driver against the real MQI library and a fresh store: what its puts leave on the
// queue, when syncpoint work becomes visible, the clearing loop, and the sync messages'
// bodies, identifiers and matching.
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "drivers/mqi/mqi_driver.h"
#include "qmgr/qmgr.h"
#include "tests/support/process.h"

namespace {

// One store for the whole binary: the MQI opens the store directory once per process.
testsupport::TempDir *storeDir;
qm_store *store;

class StoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        storeDir = new testsupport::TempDir;
        setenv("WENDMARK_QM_DIR", storeDir->path().c_str(), 1);
        ASSERT_EQ(qm_store_open(storeDir->path().c_str(), &store), QM_OK);
    }
    void TearDown() override {
        qm_store_close(store);
        delete storeDir;
    }
};
const auto *const environment = ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

// A queue of its own for each use: "WM\q1", "WM\q2S", ...
std::string FreshQueue(const std::string &suffix = "") {
    static int serial = 0;
    std::string name = "WM\\q" + std::to_string(++serial) + suffix;
    EXPECT_EQ(qm_create(store, name.c_str()), QM_OK) << name;
    return name;
}

uint64_t Depth(const std::string &name) {
    qm_queue_info info{};
    EXPECT_EQ(qm_info(store, name.c_str(), &info), QM_OK);
    return info.depth + info.inFlight;
}

// Direct MQI access beside the driver, on a connection of its own.
class Peer {
public:
    explicit Peer(const std::string &storeName) {
        MQLONG cc, rc;
        char qmgr[] = "PEER";
        MQCONN(qmgr, &hConn_, &cc, &rc);
        EXPECT_EQ(cc, MQCC_OK) << rc;
        MQOD od = MQOD_DEFAULT;
        size_t slash = storeName.find('\\');
        const std::string owner = storeName.substr(0, slash), queue = storeName.substr(slash + 1);
        std::memcpy(od.ObjectQMgrName, owner.c_str(), owner.size() + 1);  // short names: the test's own
        std::memcpy(od.ObjectName, queue.c_str(), queue.size() + 1);
        MQOPEN(hConn_, &od, MQOO_INPUT_SHARED | MQOO_OUTPUT, &hObj_, &cc, &rc);
        EXPECT_EQ(cc, MQCC_OK) << rc;
    }
    ~Peer() {
        MQLONG cc, rc;
        MQCLOSE(hConn_, &hObj_, MQCO_NONE, &cc, &rc);
        MQDISC(&hConn_, &cc, &rc);
    }
    // Puts a message; returns the descriptor after the put (with its MsgId).
    MQMD Put(const std::string &body, const unsigned char *correlId = nullptr, const unsigned char *msgId = nullptr) {
        MQMD md = MQMD_DEFAULT;
        if (correlId != nullptr) std::memcpy(md.CorrelId, correlId, 24);
        if (msgId != nullptr) std::memcpy(md.MsgId, msgId, 24);
        MQPMO pmo = MQPMO_DEFAULT;
        pmo.Options = MQPMO_NO_SYNCPOINT;
        MQLONG cc, rc;
        MQPUT(hConn_, hObj_, &md, &pmo, static_cast<MQLONG>(body.size()), const_cast<char *>(body.data()), &cc, &rc);
        EXPECT_EQ(cc, MQCC_OK) << rc;
        return md;
    }
    // Gets without waiting; reason MQRC_NONE when a message came.
    MQLONG Get(MQMD &md, std::string &body) {
        md = MQMD_DEFAULT;
        MQGMO gmo = MQGMO_DEFAULT;
        gmo.Options = MQGMO_NO_SYNCPOINT | MQGMO_ACCEPT_TRUNCATED_MSG;
        char buffer[4096];
        MQLONG length = 0, cc, rc;
        MQGET(hConn_, hObj_, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
        body.assign(buffer, cc == MQCC_OK ? static_cast<size_t>(length) : 0);
        return rc;
    }

private:
    MQHCONN hConn_ = 0;
    MQHOBJ hObj_ = 0;
};

struct Driven {
    BenchConfig config;
    MqiDriver driver{config};
    QueueRef queue = nullptr;
    Driven(int32_t operation, int32_t transactionType, uint8_t messageType, uint32_t size,
           const std::string &bench, const std::string &sendSync = "WM\\none", const std::string &receiveSync = "WM\\none") {
        config.operation = operation;
        config.transactionType = transactionType;
        config.messageType = messageType;
        config.messageSize = size;
        config.syncMode = SYNC_SEND_THEN_RECEIVE;
        driver.StoreQueueName(("QMX\\" + bench).c_str(), BENCH_QUEUE);
        driver.StoreQueueName(sendSync.c_str(), SEND_SYNC_QUEUE);
        driver.StoreQueueName(receiveSync.c_str(), RECEIVE_SYNC_QUEUE);
        EXPECT_TRUE(driver.HasQueueName());
        driver.DriverInit();
        queue = driver.OpenBenchQueue();
    }
    ~Driven() {
        if (queue != nullptr) driver.CloseQueue(&queue);
        driver.DriverRelease();
    }
};

struct PutCase {
    const char *label;
    uint8_t messageType;
    int32_t transactionType;
    MQLONG persistence;
};
void PrintTo(const PutCase &c, std::ostream *os) { *os << c.label; }

class BenchPuts : public ::testing::TestWithParam<PutCase> {};

// The run's message type decides persistence; with SYNCPOINT the unit's puts appear only at
// CommitUnit, without it at once.
TEST_P(BenchPuts, PersistenceAndVisibilityFollowTheRun) {
    const PutCase &c = GetParam();
    const std::string bench = FreshQueue();
    Driven d(SEND, c.transactionType, c.messageType, 300, bench);
    Peer peer(bench);

    d.driver.SendBenchMessage(d.driver.BeginUnit(), d.queue);
    d.driver.SendBenchMessage(nullptr, d.queue);
    MQMD md;
    std::string body;
    if (c.transactionType == SYNCPOINT) {
        EXPECT_EQ(peer.Get(md, body), MQRC_NO_MSG_AVAILABLE);
        d.driver.CommitUnit(nullptr, d.queue);
    }
    MQBYTE24 firstId;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(peer.Get(md, body), MQRC_NONE) << "message " << i;
        EXPECT_EQ(body, std::string(300, 'a'));
        EXPECT_EQ(md.Persistence, c.persistence);
        if (i == 0) std::memcpy(firstId, md.MsgId, 24);
        else EXPECT_NE(std::memcmp(firstId, md.MsgId, 24), 0) << "each put gets a new MsgId";
    }
    EXPECT_EQ(peer.Get(md, body), MQRC_NO_MSG_AVAILABLE);
    if (c.transactionType == NO_SYNCPOINT) d.driver.CommitUnit(nullptr, d.queue);  // nothing pending: succeeds
}

INSTANTIATE_TEST_SUITE_P(Cases, BenchPuts,
                         ::testing::Values(PutCase{"ExpressNoSyncpoint", EXPRESS, NO_SYNCPOINT, MQPER_NOT_PERSISTENT},
                                           PutCase{"RecoverableSyncpoint", RECOVERABLE, SYNCPOINT, MQPER_PERSISTENT}),
                         [](const ::testing::TestParamInfo<PutCase> &info) { return std::string(info.param.label); });

// Receives in one worker take consecutive messages: each get starts from an empty MsgId and
// CorrelId, so the identifiers of one message never select the next.
TEST(BenchGets, ConsecutiveGetsTakeEveryMessage) {
    const std::string bench = FreshQueue();
    Peer peer(bench);
    const unsigned char correl[24] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) peer.Put(std::string(16, 'x'), correl);
    Driven d(RECEIVE, SYNCPOINT, EXPRESS, 16, bench);
    for (int i = 0; i < 3; ++i) d.driver.ReceiveBenchMessage(nullptr, d.queue);
    qm_queue_info info{};
    ASSERT_EQ(qm_info(store, bench.c_str(), &info), QM_OK);
    EXPECT_EQ(info.depth, 0u);
    EXPECT_EQ(info.inFlight, 3u) << "taken inside the worker's unit";
    d.driver.CommitUnit(nullptr, d.queue);
    EXPECT_EQ(Depth(bench), 0u);
}

class Clearing : public ::testing::TestWithParam<int32_t> {};

// Clearing takes everything available at once, outside syncpoint whatever the run uses,
// and counts a message longer than its 260-byte buffer too.
TEST_P(Clearing, RemovesAndCountsEveryWaitingMessage) {
    const std::string bench = FreshQueue();
    Driven d(RECEIVE, GetParam(), EXPRESS, 10, bench);
    EXPECT_EQ(d.driver.ClearBenchQueue(d.queue), 0);
    {
        Peer peer(bench);
        peer.Put("short");
        peer.Put(std::string(261, 'L'));
        peer.Put("");
    }
    EXPECT_EQ(d.driver.ClearBenchQueue(d.queue), 3);
    qm_queue_info info{};
    ASSERT_EQ(qm_info(store, bench.c_str(), &info), QM_OK);
    EXPECT_EQ(info.depth, 0u);
    EXPECT_EQ(info.inFlight, 0u) << "cleared outside the worker's unit of work";
}

INSTANTIATE_TEST_SUITE_P(Cases, Clearing, ::testing::Values(NO_SYNCPOINT, SYNCPOINT),
                         [](const ::testing::TestParamInfo<int32_t> &info) {
                             return std::string(info.param == SYNCPOINT ? "Syncpoint" : "NoSyncpoint");
                         });

// A sync message as the peer finds it: the kind's eleven bytes, the correlation given, a
// MsgId the queue manager assigned (returned to the caller), a limited life, not persistent
// even in a recoverable run, and visible without any commit.
TEST(SyncSend, MessagesCarryTheKindAndTheIdentifiers) {
    const std::string bench = FreshQueue(), sendSync = FreshQueue("S"), receiveSync = FreshQueue("R");
    Driven d(RECEIVE, SYNCPOINT, RECOVERABLE, 10, bench, sendSync, receiveSync);
    SyncQueuePair pair;
    d.driver.OpenSyncQueues(d.queue, pair);

    d.driver.SendSyncMessage(d.queue, pair, pair.beginId, nullptr, BEGINSYNC);
    unsigned char correlation[kSyncIdSize] = {};
    std::memset(correlation, 0x47, 24);
    d.driver.SendSyncMessage(d.queue, pair, nullptr, correlation, NORMALSYNC);

    Peer peer(sendSync);  // the receiver writes to the send-sync queue
    MQMD md;
    std::string body;
    ASSERT_EQ(peer.Get(md, body), MQRC_NONE);
    EXPECT_EQ(body, std::string("BEGINSYNC \0", 11));
    EXPECT_EQ(std::memcmp(md.CorrelId, MQCI_NONE, 24), 0);
    EXPECT_EQ(std::memcmp(md.MsgId, pair.beginId, 24), 0);
    EXPECT_NE(std::memcmp(md.MsgId, MQMI_NONE, 24), 0);
    EXPECT_GT(md.Expiry, 0);
    EXPECT_LE(md.Expiry, 6000);
    EXPECT_NE(md.Persistence, MQPER_PERSISTENT);

    ASSERT_EQ(peer.Get(md, body), MQRC_NONE);
    EXPECT_EQ(body, std::string("NORMALSYNC\0", 11));
    EXPECT_EQ(std::memcmp(md.CorrelId, correlation, 24), 0);
    EXPECT_EQ(Depth(receiveSync), 0u);
    d.driver.CloseSyncQueues(d.queue, pair);
}

// The wait drops wrong kinds, short bodies and other correlations, and takes the first
// message that fits; the rest stays queued.
TEST(SyncReceive, DropsWhatDoesNotFitAndTakesTheMatch) {
    const std::string bench = FreshQueue(), sendSync = FreshQueue("S"), receiveSync = FreshQueue("R");
    Driven d(SEND, NO_SYNCPOINT, EXPRESS, 10, bench, sendSync, receiveSync);
    SyncQueuePair pair;
    d.driver.OpenSyncQueues(d.queue, pair);
    unsigned char match[kSyncIdSize] = {};
    std::memset(match, 0x51, 24);
    unsigned char other[24];
    std::memset(other, 0x51, 24);
    other[23] = 0x52;  // differs only in the bytes past an MSMQ-style identifier
    {
        Peer peer(sendSync);  // the sender waits on the send-sync queue
        peer.Put(std::string("BEGINSYNC \0", 11), match);   // wrong kind
        peer.Put(std::string("NORMALSYNC", 10), match);     // short
        peer.Put(std::string("NORMALSYNC\0", 11), other);   // other correlation
        peer.Put(std::string("NORMALSYNC\0", 11), match);   // the one
        peer.Put(std::string("NORMALSYNC\0", 11), match);   // left for later
    }
    d.driver.ReceiveSyncMessage(d.queue, pair, pair.replyId, match, NORMALSYNC);
    EXPECT_EQ(Depth(sendSync), 1u);
    // Without a match buffer any NORMALSYNC will do.
    d.driver.ReceiveSyncMessage(d.queue, pair, nullptr, nullptr, NORMALSYNC);
    EXPECT_EQ(Depth(sendSync), 0u);
    d.driver.CloseSyncQueues(d.queue, pair);
}

struct IdCase {
    const char *label;
    std::string msgId;     // 24 bytes put as the message's MsgId
    std::string expected;  // 24 bytes written to the out-identifier buffer
};
void PrintTo(const IdCase &c, std::ostream *os) { *os << c.label; }

class SyncOutId : public ::testing::TestWithParam<IdCase> {};

// "ZK7B" and 20 bytes is an MSMQ-style identifier: those 20 bytes and four blanks come out;
// any other MsgId comes out whole.
TEST_P(SyncOutId, FollowsTheIdentifierForm) {
    const IdCase &c = GetParam();
    const std::string bench = FreshQueue(), sendSync = FreshQueue("S"), receiveSync = FreshQueue("R");
    Driven d(RECEIVE, NO_SYNCPOINT, EXPRESS, 10, bench, sendSync, receiveSync);
    SyncQueuePair pair;
    d.driver.OpenSyncQueues(d.queue, pair);
    {
        Peer peer(receiveSync);  // the receiver waits on the receive-sync queue
        peer.Put(std::string("BEGINSYNC \0", 11), nullptr, reinterpret_cast<const unsigned char *>(c.msgId.data()));
    }
    std::memset(pair.replyId, 0xEE, sizeof pair.replyId);
    d.driver.ReceiveSyncMessage(d.queue, pair, pair.replyId, nullptr, BEGINSYNC);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pair.replyId), 24), c.expected);
    EXPECT_EQ(pair.replyId[24], 0xEE) << "never more than 24 bytes";
    d.driver.CloseSyncQueues(d.queue, pair);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncOutId,
    ::testing::Values(IdCase{"MsmqStyle", "ZK7B" + std::string("abcdefghijklmnopqrst"),
                             "abcdefghijklmnopqrst" + std::string(4, ' ')},
                      IdCase{"OtherPrefix", "ZK7A" + std::string("abcdefghijklmnopqrst"),
                             "ZK7A" + std::string("abcdefghijklmnopqrst")},
                      IdCase{"MqiStyle", std::string("0123456789abcdefghij") + "    ",
                             std::string("0123456789abcdefghij") + "    "}),
    [](const ::testing::TestParamInfo<IdCase> &info) { return std::string(info.param.label); });

}  // namespace

// The native driver's sync receive on the real store: messages of every form a peer may
// write (native, MQI-style descriptors, none, other records) are put on the queue through
// the runtime, and the driver must take the right one and give the right identifier.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/native/extension_buffer/extension_buffer.h"
#include "drivers/native/native_driver.h"
#include "platform/mqmd/mqmd.h"
#include "qmgr/qmgr.h"
#include "tests/support/process.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The runtime opens its store once per process, on first use: every test of this program
// shares one fresh store (each test runs in a process of its own under CTest).
class StoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = new testsupport::TempDir;
        setenv("WENDMARK_QM_DIR", dir_->path().c_str(), 1);
        qm_store *store = nullptr;
        ASSERT_EQ(qm_store_open(dir_->path().c_str(), &store), QM_OK);
        for (const char *name : {"WM\\bench", "WM\\ssync", "WM\\rsync"}) ASSERT_EQ(qm_create(store, name), QM_OK);
        qm_store_close(store);
    }
    void TearDown() override { delete dir_; }

private:
    testsupport::TempDir *dir_ = nullptr;
};
::testing::Environment *const g_store = ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

Bytes Text(SyncKind kind) { return Bytes(kSyncText[kind], kSyncText[kind] + kSyncTextSize); }

Bytes Filled(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
    return b;
}

// An extension of one record per (tag, data), built with the record format written out.
Bytes Records(const std::vector<std::pair<GUID, Bytes>> &records) {
    Bytes out;
    for (const auto &r : records) {
        uint32_t size = uint32_t(r.second.size() + 20);
        Bytes head = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
        const uint8_t *tag = reinterpret_cast<const uint8_t *>(&r.first);
        head.insert(head.end(), tag, tag + 16);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), r.second.begin(), r.second.end());
    }
    return out;
}

Bytes Descriptor(const Bytes &msgId24, const Bytes &correlId24) {
    MQMD md = MQMD_DEFAULT;
    std::memcpy(md.MsgId, msgId24.data(), 24);
    std::memcpy(md.CorrelId, correlId24.data(), 24);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&md);
    return Bytes(p, p + sizeof md);
}

const GUID kOtherTag = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xFF}};

struct Peer {
    Bytes body;
    Bytes extension;    // empty: none
    Bytes correlation;  // 20 bytes, or empty: none
};

class NativeSyncStore : public ::testing::Test {
protected:
    void SetUp() override {
        config.operation = RECEIVE;  // reads the receive-sync queue, writes the send-sync queue
        config.messageSize = 16;
        config.messageCount = 1;
        driver.StoreQueueName("WM\\bench", BENCH_QUEUE);
        driver.StoreQueueName("WM\\ssync", SEND_SYNC_QUEUE);
        driver.StoreQueueName("WM\\rsync", RECEIVE_SYNC_QUEUE);
        driver.DriverInit();
        bench = driver.OpenBenchQueue();
        driver.OpenSyncQueues(bench, pair);
        peerQueue = driver.OpenNamedQueue(L"WM\\rsync", MQ_SEND_ACCESS);
        readBack = driver.OpenNamedQueue(L"WM\\ssync", MQ_RECEIVE_ACCESS);
        Drain(pair.receiverQ);
    }
    void TearDown() override {
        MQCloseQueue(peerQueue);
        MQCloseQueue(readBack);
        driver.CloseSyncQueues(bench, pair);
        driver.CloseQueue(&bench);
        driver.DriverRelease();
    }

    static void Drain(QUEUEHANDLE q) {
        while (MQReceiveMessage(q, 0, MQ_ACTION_RECEIVE, nullptr, nullptr, nullptr, nullptr, nullptr) == MQ_OK) {
        }
    }

    // Puts a message as a peer would write it; returns the 20-byte id the runtime gave it.
    Bytes Put(const Peer &m) {
        Bytes body = m.body, extension = m.extension, correlation = m.correlation, id(20);
        PROPID ids[4];
        MQPROPVARIANT values[4] = {};
        DWORD n = 0;
        auto bytes = [&](PROPID id, Bytes &b) {
            ids[n] = id;
            values[n].vt = VT_UI1 | VT_VECTOR;
            values[n].caub.cElems = ULONG(b.size());
            values[n].caub.pElems = b.data();
            ++n;
        };
        bytes(PROPID_M_BODY, body);
        bytes(PROPID_M_MSGID, id);
        if (!extension.empty()) bytes(PROPID_M_EXTENSION, extension);
        if (!correlation.empty()) bytes(PROPID_M_CORRELATIONID, correlation);
        MQMSGPROPS props = {n, ids, values, nullptr};
        EXPECT_EQ(MQSendMessage(peerQueue, &props, nullptr), MQ_OK);
        return id;
    }

    // Messages left on the receive-sync queue.
    int Left() {
        int n = 0;
        while (MQReceiveMessage(pair.receiverQ, 0, MQ_ACTION_RECEIVE, nullptr, nullptr, nullptr, nullptr, nullptr) ==
               MQ_OK)
            ++n;
        return n;
    }

    BenchConfig config;
    NativeDriver driver{config};
    QueueRef bench = nullptr;
    SyncQueuePair pair;
    QUEUEHANDLE peerQueue = nullptr, readBack = nullptr;
};

TEST_F(NativeSyncStore, TakesTheFirstMessageOfTheKindAndCorrelation) {
    const Bytes match24 = Filled(24, 0x40);  // a 24-byte MQI identifier
    const Bytes match20 = Filled(20, 0x60);  // a 20-byte MSMQ identifier, four zero bytes after it
    Bytes match20Buffer = match20;
    match20Buffer.resize(24, 0);
    const Bytes other20 = Filled(20, 0x80);
    const Bytes zero24(24, 0), blank24(24, ' ');
    const Bytes mqiId = Filled(24, 0xC0);
    Bytes nearly = match24;
    nearly[23] ^= 1;  // equal in the first 20 bytes only

    struct Case {
        const char *name;
        SyncKind kind;
        Bytes match;  // empty: no match buffer
        std::vector<Peer> messages;
        size_t accepted;  // index of the message that must be taken
        bool mqiIdentifier;  // outId is the accepted message's MQMD MsgId, else its MSMQ id
    } cases[] = {
        {"another kind is dropped", NORMALSYNC, {},
         {{Text(BEGINSYNC), {}, {}}, {Text(NORMALSYNC), {}, {}}}, 1, false},
        {"a short body never matches", BEGINSYNC, {},
         {{Bytes(kSyncText[BEGINSYNC], kSyncText[BEGINSYNC] + 10), {}, {}}, {Text(BEGINSYNC), {}, {}}}, 1, false},
        {"another correlation is dropped; the MSMQ correlation matches on 20 bytes", NORMALSYNC, match20Buffer,
         {{Text(NORMALSYNC), {}, other20}, {Text(NORMALSYNC), {}, match20}}, 1, false},
        {"the descriptor's CorrelId matches on all 24 bytes", NORMALSYNC, match24,
         {{Text(NORMALSYNC), Records({{MQMD_EXTENSION_TAG, Descriptor(zero24, nearly)}}), other20},
          {Text(NORMALSYNC), Records({{MQMD_EXTENSION_TAG, Descriptor(zero24, match24)}}), other20}},
         1, false},
        {"a descriptor MsgId is the identifier unless zero or blank", NORMALSYNC, match24,
         {{Text(NORMALSYNC), Records({{MQMD_EXTENSION_TAG, Descriptor(mqiId, match24)}}), {}}}, 0, true},
        {"a blank descriptor MsgId gives the MSMQ id", NORMALSYNC, match24,
         {{Text(NORMALSYNC), Records({{MQMD_EXTENSION_TAG, Descriptor(blank24, match24)}}), {}}}, 0, false},
        {"records of other tags are passed over", NORMALSYNC, match24,
         {{Text(NORMALSYNC), Records({{kOtherTag, Descriptor(mqiId, match24)}}), {}},
          {Text(NORMALSYNC), Records({{kOtherTag, Descriptor(mqiId, zero24)}, {MQMD_EXTENSION_TAG, Descriptor(zero24, match24)}}), {}}},
         1, false},
        {"a dropped message's descriptor does not carry over", NORMALSYNC, match20Buffer,
         {{Text(NORMALSYNC), Records({{MQMD_EXTENSION_TAG, Descriptor(mqiId, zero24)}}), other20},
          {Text(NORMALSYNC), {}, match20}},
         1, false},
        {"messages after the accepted one stay", BEGINSYNC, {},
         {{Text(BEGINSYNC), {}, {}}, {Text(BEGINSYNC), {}, {}}}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> ids;
        for (const Peer &m : c.messages) ids.push_back(Put(m));
        unsigned char outId[kSyncIdSize];
        std::memset(outId, 0xEE, sizeof outId);
        driver.ReceiveSyncMessage(bench, pair, outId, c.match.empty() ? nullptr : c.match.data(), c.kind);
        if (c.mqiIdentifier) {
            EXPECT_EQ(Bytes(outId, outId + 24), mqiId);
        } else {
            EXPECT_EQ(Bytes(outId, outId + 20), ids[c.accepted]);
            EXPECT_EQ(outId[20], 0xEE);  // a 20-byte id writes 20 bytes
        }
        EXPECT_EQ(Left(), int(c.messages.size() - c.accepted - 1));
    }
}

// What the driver writes is what a receiving driver accepts: a round trip over the store,
// the extension read back byte for byte.
TEST_F(NativeSyncStore, SentMessagesMatchTheirOwnCorrelation) {
    unsigned char correlation[kSyncIdSize] = {};
    for (int i = 0; i < 20; ++i) correlation[i] = uint8_t(0x90 + i);
    unsigned char sentId[kSyncIdSize] = {};
    driver.SendSyncMessage(bench, pair, sentId, correlation, NORMALSYNC);  // to WM\ssync

    uint8_t body[32], extension[1024], msgId[20], correlId[20];
    PROPID ids[6] = {PROPID_M_BODY, PROPID_M_BODY_SIZE, PROPID_M_EXTENSION, PROPID_M_EXTENSION_LEN,
                     PROPID_M_MSGID, PROPID_M_CORRELATIONID};
    MQPROPVARIANT values[6] = {};
    values[0].vt = VT_UI1 | VT_VECTOR;
    values[0].caub = {sizeof body, body};
    values[1].vt = VT_UI4;
    values[2].vt = VT_UI1 | VT_VECTOR;
    values[2].caub = {sizeof extension, extension};
    values[3].vt = VT_UI4;
    values[4].vt = VT_UI1 | VT_VECTOR;
    values[4].caub = {20, msgId};
    values[5].vt = VT_UI1 | VT_VECTOR;
    values[5].caub = {20, correlId};
    MQMSGPROPS props = {6, ids, values, nullptr};
    ASSERT_EQ(MQReceiveMessage(readBack, 1000, MQ_ACTION_RECEIVE, &props, nullptr, nullptr, nullptr, nullptr), MQ_OK);
    EXPECT_EQ(values[1].ulVal, 11u);
    EXPECT_EQ(Bytes(body, body + 11), Text(NORMALSYNC));
    ASSERT_EQ(values[3].ulVal, 344u);
    const uint8_t head[8] = {0x58, 0x01, 0x00, 0x00, 0x81, 0x49, 0x5B, 0x59};
    EXPECT_EQ(std::memcmp(extension, head, 8), 0);
    EXPECT_EQ(Bytes(extension + 20 + 72, extension + 20 + 96), Bytes(correlation, correlation + 24));
    EXPECT_EQ(Bytes(msgId, msgId + 20), Bytes(sentId, sentId + 20));
    EXPECT_EQ(Bytes(correlId, correlId + 20), Bytes(correlation, correlation + 20));

    // Sent back the way a peer would relay it, the driver accepts it on the correlation.
    Bytes relayedExtension(extension, extension + 344);
    Bytes relayed = Put({Text(NORMALSYNC), relayedExtension, Bytes(20, 0)});
    unsigned char outId[kSyncIdSize] = {};
    driver.ReceiveSyncMessage(bench, pair, outId, correlation, NORMALSYNC);
    EXPECT_EQ(Bytes(outId, outId + 20), relayed);
}

}  // namespace

// Messages that cross between the two APIs, and the descriptor record that carries them.
#include "platform/mqi/bridge.h"
#include "platform/mqi/mqi.h"
#include "platform/mqmd/mqmd.h"
#include "tests/platform/store_env.h"

namespace platformtest {
namespace {

// Checks the two directions in which a message crosses between MSMQ and the MQI, and the tagged
// record in the MSMQ extension that carries the MQMD across. AppendRecord builds records by hand,
// so the platform's writer and finder are judged against bytes they did not make. The first two
// tests work on memory alone. BridgeTest opens one queue through both APIs at once, so its tests
// send on one side, read on the other, and compare ids, correlation, persistence and expiry after
// conversion.
const uint8_t kTag[16] = {0x81, 0x49, 0x5B, 0x59, 0xBE, 0x8F, 0xD0, 0x11,
                          0x86, 0x4D, 0x00, 0xA0, 0x24, 0xED, 0xE0, 0xAF};
// Differs from kTag in its first byte, so records under it stand for foreign data that the search
// has to step over.
const uint8_t kOtherTag[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Appends a record as a four-byte little-endian size, the 16-byte tag and the data. A non-zero
// sizeField replaces the computed size but not the bytes that follow, which is how the malformed
// cases are made; zero means compute it.
void AppendRecord(std::vector<uint8_t> &out, const uint8_t (&tag)[16], const std::vector<uint8_t> &data,
                  uint32_t sizeField = 0) {
    // The size counts its own 4 bytes and the 16 of the tag. Four bytes of data give 24; the 324
    // bytes of a descriptor give 344.
    uint32_t size = sizeField != 0 ? sizeField : static_cast<uint32_t>(20 + data.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    out.insert(out.end(), tag, tag + 16);
    out.insert(out.end(), data.begin(), data.end());
}

TEST(DescriptorRecord, WrittenAsTheExtensionRecordLayout) {
    MQMD md = MQMD_DEFAULT;
    // One marked byte in an otherwise default descriptor shows where CorrelId lands in the record.
    md.CorrelId[0] = 0xEE;
    uint8_t record[platform::kMqmdRecordSize];
    platform::WriteMqmdRecord(md, record);
    // 58 01 00 00 is 0x158, or 344: 20 bytes of size and tag plus a 324-byte MQMD. The other four
    // bytes begin the tag.
    const uint8_t head[8] = {0x58, 0x01, 0x00, 0x00, 0x81, 0x49, 0x5B, 0x59};
    EXPECT_EQ(memcmp(record, head, 8), 0);
    EXPECT_EQ(memcmp(record + 4, kTag, 16), 0);
    // The descriptor starts at byte 20, right after size and tag, so the checks below write
    // positions as 20 plus the offset inside the MQMD.
    EXPECT_EQ(memcmp(record + 20, "MD  ", 4), 0);
    EXPECT_EQ(record[20 + 12], 8);     // MsgType datagram
    // 546 is 0x0222, so the low byte 0x22 comes first and 0x02 follows.
    EXPECT_EQ(record[20 + 24], 0x22);  // Encoding 546, little-endian
    EXPECT_EQ(record[20 + 25], 0x02);
    EXPECT_EQ(record[20 + 72], 0xEE);  // CorrelId at offset 72
}

TEST(DescriptorRecord, FindsTheFirstDescriptorRecordOfAWellFormedRun) {
    // The three lengths and fill bytes differ, so a wrong match shows up in the data comparison.
    // Six bytes under kTag are still expected as a match: the finder does not require the length
    // of a descriptor.
    std::vector<uint8_t> a(4, 0xA1), b(6, 0xB2), c(324, 0xC3);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        bool found;
        std::vector<uint8_t> data;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, false, {}});
    {
        std::vector<uint8_t> bytes;
        AppendRecord(bytes, kTag, c);
        cases.push_back({"one record", bytes, true, c});
    }
    {
        std::vector<uint8_t> bytes;
        AppendRecord(bytes, kOtherTag, a);
        AppendRecord(bytes, kTag, b);
        AppendRecord(bytes, kTag, c);
        cases.push_back({"after another tag, the first of two", bytes, true, b});
    }
    {
        std::vector<uint8_t> bytes;
        // With no data the size field is 20, the smallest valid value, and the record counts as
        // found with zero bytes.
        AppendRecord(bytes, kTag, {});
        cases.push_back({"no data", bytes, true, {}});
    }
    {
        std::vector<uint8_t> bytes;
        AppendRecord(bytes, kOtherTag, a);
        cases.push_back({"only another tag", bytes, false, {}});
    }
    {
        std::vector<uint8_t> bytes;
        // A good kTag record follows the bad one, so false here proves that the search gives up
        // instead of looking further on.
        AppendRecord(bytes, kOtherTag, a, 19);
        AppendRecord(bytes, kTag, c);
        cases.push_back({"size below 20 stops the search", bytes, false, {}});
    }
    {
        std::vector<uint8_t> bytes;
        // The tag matches, but the size claims 100 bytes where 24 exist. A matching tag must not
        // be enough to return data beyond the buffer.
        AppendRecord(bytes, kTag, a, 100);
        cases.push_back({"size past the end", bytes, false, {}});
    }
    {
        std::vector<uint8_t> bytes;
        AppendRecord(bytes, kOtherTag, a);
        // After the 24-byte first record, three bytes remain, too few to hold a size field.
        bytes.insert(bytes.end(), {0x58, 0x01, 0x00});
        cases.push_back({"three bytes left over", bytes, false, {}});
    }
    for (const Case &k : cases) {
        const uint8_t *data = nullptr;
        uint32_t size = 0;
        // For the empty case data() may be null, so the finder has to accept a null pointer with
        // length 0.
        bool found = platform::FindMqmdRecord(k.bytes.data(), static_cast<uint32_t>(k.bytes.size()), &data, &size);
        EXPECT_EQ(found, k.found) << k.what;
        // The outputs are compared only when a record was both expected and found; otherwise data
        // may still be null.
        if (found && k.found) {
            EXPECT_EQ(std::vector<uint8_t>(data, data + size), k.data) << k.what;
        }
    }
}

// Through the real calls: a message written with one API and read with the other.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = NewQueue("QMB", "bridge");
        // Drops the four characters of "QMB\", because the MQI takes queue manager and queue as
        // separate names while the MSMQ side uses the whole path.
        queue_ = name.substr(4);
        sender_ = OpenMsmq(name, MQ_SEND_ACCESS);
        receiver_ = OpenMsmq(name, MQ_RECEIVE_ACCESS);
        char qmgr[] = "QMB";
        MQLONG cc, rc;
        MQCONN(qmgr, &hConn_, &cc, &rc);
        ASSERT_EQ(cc, MQCC_OK);
        MQOD od = MQOD_DEFAULT;
        SetName(od.ObjectName, queue_);
        SetName(od.ObjectQMgrName, "QMB");
        // One handle opened for input and output serves both GetMqi and the test that puts.
        MQOPEN(hConn_, &od, MQOO_INPUT_SHARED | MQOO_OUTPUT, &hObj_, &cc, &rc);
        ASSERT_EQ(cc, MQCC_OK);
    }
    void TearDown() override {
        MQLONG cc, rc;
        // No MQCLOSE is needed for hObj_: in the MQI, disconnecting closes the objects the
        // connection still has open.
        MQDISC(&hConn_, &cc, &rc);
        MQCloseQueue(sender_);
        MQCloseQueue(receiver_);
    }

    /// Sends through the MSMQ API; returns the id the runtime gave.
    std::vector<uint8_t> SendMsmq(const std::vector<uint8_t> &extension, const uint8_t *correlation,
                                  uint8_t delivery, ULONG secondsToLive) {
        Props p;
        char body[] = "NORMALSYNC";
        // Eleven bytes are the ten letters and the terminator, so a zero byte also has to survive
        // the crossing.
        p.Bytes(PROPID_M_BODY, body, 11);
        std::vector<uint8_t> ext = extension;
        p.Bytes(PROPID_M_EXTENSION, ext.data(), static_cast<ULONG>(ext.size()));
        p.Ui4(PROPID_M_TIME_TO_BE_RECEIVED, secondsToLive);
        p.Ui1(PROPID_M_DELIVERY, delivery);
        // On a send this property is an output: the runtime writes the new message's 20-byte id
        // into the vector.
        std::vector<uint8_t> id(20);
        p.Bytes(PROPID_M_MSGID, id.data(), 20);
        // Declared outside the if because p keeps a pointer to it that must stay valid until the
        // send.
        uint8_t correl[20];
        if (correlation != nullptr) {
            memcpy(correl, correlation, 20);
            p.Bytes(PROPID_M_CORRELATIONID, correl, 20);
        }
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(MQSendMessage(sender_, p.Set(), MQ_NO_TRANSACTION), MQ_OK);
        return id;
    }

    // Takes the next message at once, outside syncpoint. The fresh default descriptor has no MsgId
    // or CorrelId to select on, so queue order decides. Bodies must fit the 64-byte buffer.
    MQMD GetMqi(std::string *body) {
        MQMD md = MQMD_DEFAULT;
        MQGMO gmo = MQGMO_DEFAULT;
        gmo.Options = MQGMO_NO_SYNCPOINT;
        char buffer[64];
        MQLONG length = 0, cc, rc;
        MQGET(hConn_, hObj_, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
        EXPECT_EQ(cc, MQCC_OK);
        body->assign(buffer, length > 0 ? length : 0);
        return md;
    }

    std::string queue_;
    QUEUEHANDLE sender_ = nullptr, receiver_ = nullptr;
    MQHCONN hConn_ = 0;
    MQHOBJ hObj_ = 0;
};

std::vector<uint8_t> Bytes(const uint8_t *p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// Builds the expected 24-byte MQI ids from a 20-byte MSMQ id and a four-byte prefix or padding.
std::vector<uint8_t> Concat(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    std::vector<uint8_t> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Shows which side wins when both have a value: type, format and correlation come from the record,
// while persistence and expiry come from the MSMQ properties. The record's MsgId counts only when
// it is set.
TEST_F(BridgeTest, MsmqMessageWithADescriptorRecordReadThroughTheMqi) {
    uint8_t correlation[20];
    memset(correlation, 0x44, 20);
    struct Case {
        const char *what;
        uint8_t msgIdFill;  // the record's MsgId: all zero, all blanks, or a value
    } cases[] = {{"MsgId none", 0x00}, {"MsgId blanks", ' '}, {"MsgId set", 0x77}};
    for (const Case &c : cases) {
        MQMD record = MQMD_DEFAULT;
        record.MsgType = MQMT_REPLY;
        memset(record.MsgId, c.msgIdFill, 24);
        memset(record.CorrelId, 0x55, 24);  // differs from the MSMQ correlation: the record's wins
        memcpy(record.Format, "MQSTR   ", 8);
        std::vector<uint8_t> extension;
        // A foreign record of 23 bytes comes first, so the lookup has to step over it to reach the
        // descriptor.
        AppendRecord(extension, kOtherTag, {9, 9, 9});
        AppendRecord(extension, kTag, Bytes(reinterpret_cast<uint8_t *>(&record), sizeof record));
        std::vector<uint8_t> id = SendMsmq(extension, correlation, MQMSG_DELIVERY_RECOVERABLE, 60);

        std::string body;
        MQMD md = GetMqi(&body);
        EXPECT_EQ(body, std::string("NORMALSYNC", 11)) << c.what;
        // Zeros and blanks both mean that the record has no id. The expected id is then four fixed
        // characters plus the 20-byte MSMQ id, 24 bytes together.
        std::vector<uint8_t> expectedId =
            c.msgIdFill == 0x77 ? std::vector<uint8_t>(24, 0x77) : Concat({'Z', 'K', '7', 'B'}, id);
        EXPECT_EQ(Bytes(md.MsgId, 24), expectedId) << c.what;
        EXPECT_EQ(Bytes(md.CorrelId, 24), std::vector<uint8_t>(24, 0x55)) << c.what;
        EXPECT_EQ(md.MsgType, MQMT_REPLY) << c.what;
        EXPECT_EQ(memcmp(md.Format, "MQSTR   ", 8), 0) << c.what;
        EXPECT_EQ(md.Persistence, MQPER_PERSISTENT) << c.what;
        // MSMQ counts seconds and the MQI tenths, so 60 becomes 600. The lower bound leaves just
        // under a second for the test itself.
        EXPECT_TRUE(md.Expiry > 590 && md.Expiry <= 600) << c.what << " " << md.Expiry;
    }
}

TEST_F(BridgeTest, MsmqMessageWithoutARecordReadThroughTheMqi) {
    uint8_t correlation[20];
    // The values 1 to 20 are neither zero nor blank (32), so they cannot be confused with the
    // padding expected below.
    for (int i = 0; i < 20; ++i) correlation[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> other;
    AppendRecord(other, kOtherTag, {1, 2});
    // The extension holds only a foreign record, which must act like having no descriptor. Both
    // messages are sent before the first read, so the reads also depend on arrival order.
    std::vector<uint8_t> withCorrelation = SendMsmq(other, correlation, MQMSG_DELIVERY_EXPRESS, INFINITE);
    std::vector<uint8_t> withoutCorrelation = SendMsmq({}, nullptr, MQMSG_DELIVERY_EXPRESS, INFINITE);

    std::string body;
    MQMD md = GetMqi(&body);
    EXPECT_EQ(Bytes(md.MsgId, 24), Concat({'Z', 'K', '7', 'B'}, withCorrelation));
    // The 20-byte correlation is padded to 24 with blanks, whereas a message without one yields 24
    // zeros, as the last check shows.
    EXPECT_EQ(Bytes(md.CorrelId, 24), Concat(Bytes(correlation, 20), {' ', ' ', ' ', ' '}));
    EXPECT_EQ(md.Persistence, MQPER_NOT_PERSISTENT);
    EXPECT_EQ(md.Expiry, MQEI_UNLIMITED);
    MQMD defaults = MQMD_DEFAULT;
    EXPECT_EQ(md.MsgType, defaults.MsgType);
    EXPECT_EQ(md.Encoding, defaults.Encoding);
    EXPECT_EQ(memcmp(md.Format, defaults.Format, 8), 0);

    md = GetMqi(&body);
    EXPECT_EQ(Bytes(md.MsgId, 24), Concat({'Z', 'K', '7', 'B'}, withoutCorrelation));
    EXPECT_EQ(Bytes(md.CorrelId, 24), std::vector<uint8_t>(24, 0));
}

TEST_F(BridgeTest, MqiMessageReadThroughTheMsmqApi) {
    MQMD md = MQMD_DEFAULT;
    md.Persistence = MQPER_PERSISTENT;
    md.Expiry = 6000;
    // Bytes 0x80 to 0x97. MSMQ's correlation property holds 20, so it gets 0x80 to 0x93; the last
    // four cross only inside the extension record.
    for (int i = 0; i < 24; ++i) md.CorrelId[i] = static_cast<uint8_t>(0x80 + i);
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = MQPMO_NO_SYNCPOINT;
    char body[] = "BEGINSYNC ";
    MQLONG cc, rc;
    // MQPUT writes the assigned MsgId back into md, and the later comparisons rely on that updated
    // copy.
    MQPUT(hConn_, hObj_, &md, &pmo, 11, body, &cc, &rc);
    ASSERT_EQ(cc, MQCC_OK);

    char bodyBuffer[11];
    uint8_t extension[1024], msgId[20], correlation[20];
    Props p;
    p.Bytes(PROPID_M_BODY, bodyBuffer, 11);
    p.Bytes(PROPID_M_EXTENSION, extension, sizeof extension);
    p.Ui4(PROPID_M_EXTENSION_LEN, 0);
    p.Bytes(PROPID_M_MSGID, msgId, 20);
    p.Bytes(PROPID_M_CORRELATIONID, correlation, 20);
    // A preset that differs from the expected value, so the delivery check cannot pass unless the
    // receive fills it in.
    p.Ui1(PROPID_M_DELIVERY, 9);
    p.Ui4(PROPID_M_TIME_TO_BE_RECEIVED, 0);
    ASSERT_EQ(MQReceiveMessage(receiver_, 0, MQ_ACTION_RECEIVE, p.Set(), nullptr, nullptr, nullptr, nullptr), MQ_OK);

    EXPECT_EQ(std::string(bodyBuffer, 11), std::string("BEGINSYNC ", 11));
    EXPECT_EQ(Bytes(msgId, 20), Bytes(md.MsgId, 20));
    EXPECT_EQ(Bytes(correlation, 20), Bytes(md.CorrelId, 20));
    EXPECT_EQ(p.Get(PROPID_M_DELIVERY).bVal, MQMSG_DELIVERY_RECOVERABLE);
    ULONG left = p.Get(PROPID_M_TIME_TO_BE_RECEIVED).ulVal;
    EXPECT_TRUE(left > 590 && left <= 600) << left;

    // 4 + 16 + 324 = 344. This is an ASSERT because the comparison below reads that many bytes
    // from the buffer.
    ASSERT_EQ(p.Get(PROPID_M_EXTENSION_LEN).ulVal, 344u);
    std::vector<uint8_t> expected;
    AppendRecord(expected, kTag, Bytes(reinterpret_cast<uint8_t *>(&md), sizeof md));
    EXPECT_EQ(Bytes(extension, 344), expected);  // the descriptor as put, with its MsgId
}

}  // namespace
}  // namespace platformtest

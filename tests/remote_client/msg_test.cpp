// Request packing against frames written out by hand, and reply unpacking from byte
// fixtures written from the protocol description: every check, its message and its chain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "remote_client/msg.h"
#include "remote_client/proptab.h"
#include "tests/remote_client/report_capture.h"
#include "tests/support/prop_variants.h"

using rvtest::Reports;
using testsupport::Value;

namespace {

typedef std::vector<uint8_t> Bytes;

// "00 00 00 40 12 34" -> bytes; blanks anywhere.
Bytes Hex(const std::string &text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\n') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string U32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08X ", v);
    return buf;
}
std::string U16(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%04X ", v);
    return buf;
}
// One reply item: kind, id, vt, three reserved words, status, then the value bytes.
std::string Item(uint32_t kind, uint32_t id, uint16_t vt, uint32_t status, const std::string &value,
                 uint16_t reserved = 0) {
    return U32(kind) + U32(id) + U16(vt) + U16(reserved) + U16(reserved) + U16(reserved) + U32(status) + value;
}

struct Record {
    MsgRecord r;
    Record() { EXPECT_TRUE(MsgInit(r)); }
    ~Record() { MsgRelease(r); }
    Bytes Frame() const { return Bytes(r.body.buffer, r.body.buffer + r.body.size); }
    // Puts a reply frame into body as the transport leaves it (cursor after the length word).
    void Receive(const Bytes &frame) {
        ASSERT_TRUE(BASetSize(r.body, static_cast<uint32_t>(frame.size())));
        std::memcpy(r.body.buffer, frame.data(), frame.size());
        r.body.cursor = 4;
    }
};

// A reply: header with the length word counted from the items given.
Bytes Reply(uint32_t opcode, uint32_t status, const std::string &items, uint32_t version = 0x12345678) {
    Bytes body = Hex(U32(version) + U32(opcode) + "00000000 00000000 00000000 00000000 00000000" + U32(status) +
                     "00000000" + items);
    Bytes frame = Hex(U32(static_cast<uint32_t>(body.size() + 4)));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// ---- packing -------------------------------------------------------------------------

TEST(MsgPack, CloseQueueOfHandleFiveIsTheKnownFrame) {
    Record x;
    x.r.opcode = OP_CLOSE_QUEUE;
    x.r.queueHandle = 5;
    ASSERT_TRUE(MSGPack(x.r));
    EXPECT_EQ(x.Frame(), Hex("00 00 00 40  12 34 56 78  00 00 00 0B"
                             "00000000 00000000 00000000 00000000 00000000"
                             "00 00 00 00  00 00 00 00"
                             "00 00 00 10  00 01 00 05  00 13 00 00 00 00 00 00  00 00 00 00  00 00 00 05"));
    EXPECT_EQ(x.r.body.cursor, 4u);
}

TEST(MsgPack, BodyTravelsAsBufferSizeInReceiveAndAsBytesInSend) {
    uint8_t buffer[1000] = {};
    PROPID ids[] = {PROPID_M_BODY};
    MQPROPVARIANT values[] = {Value(VT_VECTOR | VT_UI1)};
    values[0].caub.cElems = sizeof(buffer);
    values[0].caub.pElems = buffer;
    Record receive;
    receive.r.opcode = OP_RECEIVE_MESSAGE;
    receive.r.msgProps = {1, ids, values, nullptr};
    ASSERT_TRUE(MSGPack(receive.r));
    const Bytes frame = receive.Frame();
    ASSERT_EQ(frame.size(), 40u + 5 * 24 + 28);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), Hex(U32(188)));
    EXPECT_EQ(Bytes(frame.end() - 28, frame.end()),
              Hex("00000002 00000009 1011 0000 0000 0000 00000000  00 00 00 00  00 00 03 E8"));
    // The receive parameters in their order: queue, time-out, action, cursor, transaction.
    for (int i = 0; i < 5; ++i) {
        static const uint32_t order[] = {0x10005, 0x10009, 0x1000A, 0x10006, 0x1000E};
        EXPECT_EQ(Bytes(frame.begin() + 40 + 24 * i + 4, frame.begin() + 40 + 24 * i + 8), Hex(U32(order[i])));
    }

    uint8_t text[3] = {'x', 'y', 'z'};
    values[0].caub.cElems = 3;
    values[0].caub.pElems = text;
    Record send;
    send.r.opcode = OP_SEND_MESSAGE;
    send.r.msgProps = {1, ids, values, nullptr};
    ASSERT_TRUE(MSGPack(send.r));
    const Bytes sent = send.Frame();
    EXPECT_EQ(Bytes(sent.end() - 31, sent.end()),
              Hex("00000002 00000009 1011 0000 0000 0000 00000000  00000003 00000003 78 79 7A"));
}

TEST(MsgPack, StringParametersConvertAndNullOnesAreLeftOut) {
    Record none;
    none.r.opcode = OP_OPEN_QUEUE;
    none.r.access = 2;
    ASSERT_TRUE(MSGPack(none.r));
    EXPECT_EQ(none.Frame().size(), 40u + 2 * 24);  // only access and share mode

    char empty[] = "";
    Record blank;
    blank.r.opcode = OP_OPEN_QUEUE;
    blank.r.formatName = empty;
    ASSERT_TRUE(MSGPack(blank.r));
    const Bytes b = blank.Frame();
    EXPECT_EQ(Bytes(b.begin() + 40, b.begin() + 68), Hex(Item(16, 0x10002, 31, 0, "00000000 00000000")));

    char abc[] = "ABC";
    Record named;
    named.r.opcode = OP_OPEN_QUEUE;
    named.r.formatName = abc;
    named.r.flags = 1;
    ASSERT_TRUE(MSGPack(named.r));
    const Bytes n = named.Frame();
    // The flags parameter comes first when set, then the call's own parameters.
    EXPECT_EQ(Bytes(n.begin() + 40, n.begin() + 64), Hex(Item(16, 0x1000F, 19, 0, "00000001")));
    EXPECT_EQ(Bytes(n.begin() + 64, n.begin() + 95), Hex(Item(16, 0x10002, 31, 0, "00000003 00000003 C1 C2 C3")));
}

TEST(MsgPack, ValueEncodings) {
    GUID guid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    uint32_t numbers[] = {1, 0xFFFFFFFF};
    PROPID ids[6] = {101, 102, 103, 104, 105, 106};
    MQPROPVARIANT v[6] = {Value(VT_BOOL), Value(VT_I2), Value(VT_UI1), Value(VT_CLSID), Value(VT_VECTOR | VT_UI4),
                          Value(VT_NULL)};
    v[0].boolVal = -1;
    v[1].iVal = -2;
    v[2].bVal = 0xAB;
    v[3].puuid = &guid;
    v[4].caul = {2, numbers};
    MqStatus statuses[6] = {0, 0, 0, 0, 0, static_cast<MqStatus>(0xC00E0002)};
    Record x;
    x.r.opcode = OP_SET_QUEUE_PROPERTIES;
    x.r.objectProps = {6, ids, v, statuses};
    ASSERT_TRUE(MSGPack(x.r));
    const Bytes f = x.Frame();
    const Bytes items(f.begin() + 40, f.end());
    EXPECT_EQ(items, Hex(Item(1, 101, 11, 0, "FFFFFFFF") + Item(1, 102, 2, 0, "FFFE 0000") +
                         Item(1, 103, 17, 0, "AB000000") +
                         Item(1, 104, 72, 0, "00000010 00000010 01020304 0506 0708 090A0B0C0D0E0F10") +
                         Item(1, 105, 0x1013, 0, "00000002 00000002 00000001 FFFFFFFF") +
                         Item(1, 106, 1, 0xC00E0002, "00000000 00000000")));
}

TEST(MsgPack, UnsupportedValueTypeReportsAndFails) {
    PROPID ids[] = {PROPID_M_PRIORITY};
    MQPROPVARIANT v[] = {Value(8)};
    Record x;
    x.r.opcode = OP_SEND_MESSAGE;
    x.r.msgProps = {1, ids, v, nullptr};
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(MSGPack(x.r)); }),
              "E msg MSGPackVariant: Unsupported Vartype 8 ()\n"
              "C msg MSGPack\n");
}

TEST(MsgPack, OutputStringsTravelWithTheirCompanionLength) {
    char label[32] = "old";
    char response[16] = "resp";
    PROPID ids[] = {PROPID_M_LABEL_LEN, PROPID_M_LABEL, PROPID_M_RESP_QUEUE};
    MQPROPVARIANT v[] = {Value(VT_UI4), Value(VT_LPWSTR), Value(VT_LPWSTR)};
    v[0].ulVal = 6;
    v[1].pszVal = label;
    v[2].pszVal = response;
    Record x;
    x.r.opcode = OP_RECEIVE_MESSAGE;
    x.r.msgProps = {3, ids, v, nullptr};
    EXPECT_EQ(MSGGetPropLength(x.r, PROPID_M_LABEL), 6);
    EXPECT_EQ(MSGGetPropLength(x.r, PROPID_M_RESP_QUEUE), 0);  // no companion given
    EXPECT_EQ(MSGGetPropLength(x.r, PROPID_M_BODY), -1);
    ASSERT_TRUE(MSGPack(x.r));
    const Bytes f = x.Frame();
    const Bytes tail(f.end() - (24 + 34 + 28), f.end());
    // Six bytes of the label buffer ("old", its zero, two zeros), converted; an empty response queue.
    EXPECT_EQ(tail, Hex(Item(2, 12, 19, 0, "00000006") + Item(2, 11, 31, 0, "00000006 00000006 96 93 84 00 00 00") +
                        Item(2, 15, 31, 0, "00000000 00000000")));
    // In a send the label is an input and travels as its own length.
    x.r.opcode = OP_SEND_MESSAGE;
    EXPECT_EQ(MSGGetPropLength(x.r, PROPID_M_LABEL), -1);
}

TEST(MsgScramble, WindowsSlideOverTheBytesAndUndoThemselves) {
    const uint8_t key[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
    uint8_t three[3] = {0, 0, 0};
    MSGScramble(three, 3, key, 8);
    EXPECT_EQ(Bytes(three, three + 3), (Bytes{0x01, 0x02, 0x04}));

    uint8_t ten[10] = {};
    MSGScramble(ten, 10, key, 8);
    // Windows start at 0, 1 and 2: byte p gets key[p - s] for every start s that covers it.
    EXPECT_EQ(Bytes(ten, ten + 10), (Bytes{0x01, 0x03, 0x07, 0x0E, 0x1C, 0x38, 0x70, 0xE0, 0xC0, 0x80}));
    MSGScramble(ten, 10, key, 8);
    EXPECT_EQ(Bytes(ten, ten + 10), Bytes(10, 0));

    uint8_t untouched[2] = {7, 7};
    MSGScramble(untouched, 0, key, 8);
    MSGScramble(untouched, -1, key, 8);
    EXPECT_EQ(Bytes(untouched, untouched + 2), (Bytes{7, 7}));
}

TEST(MsgScramble, LogonStringsAreScrambledAndNothingElse) {
    char pid[] = "P1";
    char domain[] = "ORBE";
    char user[] = "CMQ_OPER";
    char password[] = "";
    char plain[] = "AB";
    PROPID ids[] = {LOGON_PROCESS_ID, LOGON_DOMAIN, LOGON_USER, LOGON_PASSWORD, LOGON_USER};
    MQPROPVARIANT v[] = {Value(VT_LPWSTR), Value(VT_LPWSTR), Value(VT_LPWSTR), Value(VT_LPWSTR), Value(VT_LPSTR)};
    v[0].pszVal = pid;
    v[1].pszVal = domain;
    v[2].pszVal = user;
    v[3].pszVal = password;
    v[4].pszVal = plain;
    MqStatus statuses[5] = {};
    Record x;
    x.r.opcode = OP_LOGON;
    x.r.extraProps = {5, ids, v, statuses};
    ASSERT_TRUE(MSGPack(x.r));
    const Bytes f = x.Frame();
    const uint8_t *k = MSGScrambleKey();
    auto xorKey = [&](Bytes ebcdic) {
        MSGScramble(ebcdic.data(), static_cast<int32_t>(ebcdic.size()), k, 8);
        std::string hex;
        for (uint8_t b : ebcdic) hex += U16(b).substr(2);
        return hex;
    };
    EXPECT_EQ(Bytes(f.begin() + 40, f.end()),
              Hex(Item(15, 0x20001, 31, 0, "00000002 00000002 D7 F1") +
                  Item(15, 0x20002, 31, 0, "00000004 00000004" + xorKey(Hex("D6 D9 C2 C5"))) +
                  Item(15, 0x20003, 31, 0, "00000008 00000008" + xorKey(Hex("C3 D4 D8 6D D6 D7 C5 D9"))) +
                  Item(15, 0x20004, 31, 0, "00000000 00000000") +
                  Item(15, 0x20003, 30, 0, "00000002 00000002 C1 C2")));
}

TEST(MsgScramble, KeySettingParsesSixteenHexDigits) {
    uint8_t key[8];
    ASSERT_TRUE(MSGParseScrambleKey("0123456789abcDEF", key));
    EXPECT_EQ(Bytes(key, key + 8), (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    for (const char *bad : {"", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", " 123456789abcdef"})
        EXPECT_FALSE(MSGParseScrambleKey(bad, key)) << bad;
    uint8_t fallback[8];
    ASSERT_TRUE(MSGParseScrambleKey(MSG_DEFAULT_SCRAMBLE_KEY, fallback));
    if (std::getenv("WENDMARK_SCRAMBLE_KEY") == nullptr) {
        EXPECT_EQ(std::memcmp(MSGScrambleKey(), fallback, 8), 0);
    }
}

// The one reading of the setting that client and gateway share: unset and empty mean the
// default key, anything but 16 hex digits is refused and leaves the key as it was.
TEST(MsgScramble, KeySettingIsTheDefaultOrSixteenHexDigitsAndNothingElse) {
    const char *before = std::getenv("WENDMARK_SCRAMBLE_KEY");
    const std::string saved = before != nullptr ? before : "";
    struct Case {
        const char *setting;  // null: unset
        bool accepted;
        Bytes key;
    };
    const Bytes fallback = {0x5A, 0x3C, 0x96, 0xE1, 0x0F, 0x7B, 0x48, 0xD2};
    const Bytes untouched(8, 0xEE);
    const Case cases[] = {
        {nullptr, true, fallback},
        {"", true, fallback},
        {"00112233aabbCCDD", true, {0x00, 0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC, 0xDD}},
        {"00112233AABBCCD", false, untouched},
        {"00112233AABBCCDD0", false, untouched},
        {"0x112233AABBCCDD", false, untouched},
        {" 0112233AABBCCDD", false, untouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
        if (c.setting != nullptr) setenv("WENDMARK_SCRAMBLE_KEY", c.setting, 1);
        else unsetenv("WENDMARK_SCRAMBLE_KEY");
        uint8_t key[8];
        std::memset(key, 0xEE, sizeof key);
        EXPECT_EQ(MSGReadScrambleKeySetting(key), c.accepted);
        EXPECT_EQ(Bytes(key, key + 8), c.key);
    }
    if (before != nullptr) setenv("WENDMARK_SCRAMBLE_KEY", saved.c_str(), 1);
    else unsetenv("WENDMARK_SCRAMBLE_KEY");
}

// ---- unpacking -----------------------------------------------------------------------

TEST(MsgUnpack, HeaderOnlyReplySetsStatusAndLeavesValuesAlone) {
    char label[8] = "keep";
    PROPID ids[] = {PROPID_M_LABEL};
    MQPROPVARIANT v[] = {Value(VT_LPWSTR)};
    v[0].pszVal = label;
    Record x;
    x.r.opcode = OP_RECEIVE_MESSAGE;
    x.r.msgProps = {1, ids, v, nullptr};
    x.Receive(Reply(OP_RECEIVE_MESSAGE, 0xC00E001B, ""));
    EXPECT_EQ(Reports([&] { EXPECT_TRUE(MSGUnpack(x.r)); }), "");
    EXPECT_EQ(static_cast<uint32_t>(x.r.status), 0xC00E001Bu);
    EXPECT_EQ(x.r.length, 40u);
    EXPECT_STREQ(label, "keep");
    EXPECT_EQ(v[0].vt, VT_LPWSTR);
}

TEST(MsgUnpack, ApiParametersReachTheirFields) {
    char formatName[12] = {};
    GUID guid{};
    Record x;
    x.r.opcode = OP_PATH_NAME_TO_FORMAT_NAME;
    x.r.formatName = formatName;
    x.r.formatNameLength = sizeof(formatName);
    x.r.guid = &guid;
    x.Receive(Reply(OP_PATH_NAME_TO_FORMAT_NAME, 0,
                    Item(16, 0x10001, 19, 0, "00000005") +
                    Item(16, 0x10002, 31, 0, "0000000B 0000000B C4 C9 D9 C5 C3 E3 7E D6 E2 7A 7A") +
                    Item(16, 0x10005, 19, 0, "FFFFFFFF") + Item(16, 0x1000E, 19, 0, "00000007") +
                    Item(16, 0x1000C, 72, 0, "00000010 00000010 A1B2C3D4 E5F6 0718 2939495969798999") +
                    Item(16, 0x10009, 1, 0, "00000000 00000000")));
    x.r.timeout = 99;
    ASSERT_TRUE(MSGUnpack(x.r));
    EXPECT_EQ(x.r.formatNameLength, 5u);
    EXPECT_STREQ(formatName, "DIRECT=OS::");
    EXPECT_EQ(x.r.queueHandle, 0xFFFFFFFFu);  // the largest value
    EXPECT_EQ(x.r.txHandle, 7u);
    EXPECT_EQ(guid.Data1, 0xA1B2C3D4u);
    EXPECT_EQ(guid.Data2, 0xE5F6);
    EXPECT_EQ(guid.Data3, 0x0718);
    EXPECT_EQ(guid.Data4[0], 0x29);
    EXPECT_EQ(guid.Data4[7], 0x99);
    EXPECT_EQ(x.r.timeout, 0u);  // VT_NULL clears
}

TEST(MsgUnpack, ScalarValueTypes) {
    PROPID ids[] = {1, 2, 3, 4, 5, 6};
    MQPROPVARIANT v[6] = {Value(VT_BOOL), Value(VT_I2), Value(VT_UI1), Value(VT_UI2), Value(VT_I4), Value(VT_UI4)};
    MqStatus statuses[6] = {};
    Record x;
    x.r.opcode = OP_RECEIVE_MESSAGE;
    x.r.msgProps = {6, ids, v, statuses};
    x.Receive(Reply(OP_RECEIVE_MESSAGE, 0,
                    Item(2, 1, 11, 0, "0000FFFF") + Item(2, 2, 2, 0, "8000 1234") + Item(2, 3, 17, 0, "7F 01 02 03") +
                    Item(2, 4, 18, 0x400E0001, "FFFF 0000", 0x0102) + Item(2, 5, 3, 0, "80000000") +
                    Item(2, 6, 19, 0, "FFFFFFFF")));
    ASSERT_TRUE(MSGUnpack(x.r));
    EXPECT_EQ(v[0].boolVal, -1);
    EXPECT_EQ(v[1].iVal, -32768);
    EXPECT_EQ(v[2].bVal, 0x7F);
    EXPECT_EQ(v[3].uiVal, 0xFFFF);
    EXPECT_EQ(v[3].wReserved1, 0x0102);
    EXPECT_EQ(static_cast<uint32_t>(statuses[3]), 0x400E0001u);
    EXPECT_EQ(v[4].lVal, INT32_MIN);
    EXPECT_EQ(v[5].ulVal, 0xFFFFFFFFu);
}

TEST(MsgUnpack, StringsIntoCallerBuffersAndNewBlocks) {
    char label[16];
    std::memset(label, 'x', sizeof(label));
    PROPID ids[] = {PROPID_M_LABEL_LEN, PROPID_M_LABEL, PROPID_M_RESP_QUEUE};
    MQPROPVARIANT v[] = {Value(VT_UI4), Value(VT_LPWSTR), Value(VT_NULL)};
    v[0].ulVal = sizeof(label);
    v[1].pszVal = label;
    Record x;
    x.r.opcode = OP_RECEIVE_MESSAGE;
    x.r.msgProps = {3, ids, v, nullptr};
    const std::string tenChars = "0000000A 00000004 C1 C2 C3 C4 C5 C6 C7 C8 C9 D1";  // ABCDEFGHIJ
    x.Receive(Reply(OP_RECEIVE_MESSAGE, 0,
                    Item(2, 12, 19, 0, "0000000A") + Item(2, 11, 31, 0, tenChars) + Item(2, 15, 31, 0, tenChars)));
    ASSERT_TRUE(MSGUnpack(x.r));
    EXPECT_EQ(v[0].ulVal, 10u);
    EXPECT_STREQ(label, "ABCD");
    EXPECT_EQ(label[5], 'x');  // len2 + 1 bytes written, no more
    ASSERT_NE(v[2].pszVal, nullptr);
    EXPECT_EQ(v[2].vt, VT_LPWSTR);
    EXPECT_STREQ(v[2].pszVal, "ABCD");
    EXPECT_EQ(std::string(v[2].pszVal + 5, 6), std::string("FGHIJ\0", 6));  // 11-byte block
    std::free(v[2].pszVal);
}

TEST(MsgUnpack, InputStringIsSkippedButTypeAndStatusFollowTheReply) {
    char label[8] = "mine";
    PROPID ids[] = {PROPID_M_LABEL};
    MQPROPVARIANT v[] = {Value(VT_LPWSTR)};
    v[0].pszVal = label;
    MqStatus statuses[1] = {};
    Record x;
    x.r.opcode = OP_SEND_MESSAGE;
    x.r.msgProps = {1, ids, v, statuses};
    x.Receive(Reply(OP_SEND_MESSAGE, 0, Item(2, 11, 30, 0x400E0003, "00000003 00000003 C1 C2 C3", 9)));
    ASSERT_TRUE(MSGUnpack(x.r));
    EXPECT_STREQ(label, "mine");
    EXPECT_EQ(v[0].vt, VT_LPSTR);
    EXPECT_EQ(v[0].wReserved3, 9);
    EXPECT_EQ(static_cast<uint32_t>(statuses[0]), 0x400E0003u);
}

TEST(MsgUnpack, VectorsIntoCallerBuffersAndNewBlocks) {
    uint8_t body[4] = {0, 0, 0, 0xEE};
    uint32_t numbers[2] = {};
    PROPID ids[] = {PROPID_M_BODY, PROPID_M_EXTENSION, PROPID_M_SENDERID};
    MQPROPVARIANT v[] = {Value(VT_VECTOR | VT_UI1), Value(VT_NULL), Value(VT_VECTOR | VT_UI4)};
    v[0].caub = {sizeof(body), body};
    v[2].caul = {2, numbers};
    Record x;
    x.r.opcode = OP_RECEIVE_MESSAGE;
    x.r.msgProps = {3, ids, v, nullptr};
    x.Receive(Reply(OP_RECEIVE_MESSAGE, 0,
                    Item(2, 9, 0x1011, 0, "00000003 00000004 0A 0B 0C") +
                    Item(2, 35, 0x1011, 0, "00000002 00000010 51 52") +
                    Item(2, 20, 0x1013, 0, "00000008 00000002 00000001 FFFFFFFF")));
    ASSERT_TRUE(MSGUnpack(x.r));
    EXPECT_EQ(Bytes(body, body + 4), (Bytes{0x0A, 0x0B, 0x0C, 0xEE}));
    EXPECT_EQ(v[0].caub.cElems, 4u);  // the caller's count stays
    ASSERT_NE(v[1].caub.pElems, nullptr);
    EXPECT_EQ(v[1].caub.cElems, 2u);
    EXPECT_EQ(Bytes(v[1].caub.pElems, v[1].caub.pElems + 16),
              (Bytes{0x51, 0x52, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::free(v[1].caub.pElems);
    EXPECT_EQ(numbers[0], 1u);
    EXPECT_EQ(numbers[1], 0xFFFFFFFFu);
}

// A failing reply: what it prints and that the caller's memory beyond its buffers stays.
struct BadReply {
    const char *name;
    std::string items;
    std::string printed;
    uint32_t version = 0x12345678;
};

TEST(MsgUnpack, BrokenRepliesFailWithTheirMessageAndChain) {
    const std::string label9 = "00000009 00000008 C1 C1 C1 C1 C1 C1 C1 C1 C1";  // len2 = 8 needs 9 bytes
    const BadReply cases[] = {
        {"other version", "", "E msg MSGUnpack: Wrong message version expected 0x12345678 found 0x78563412 ()\n",
         0x78563412},
        {"item kind 4", Item(4, 1, 19, 0, "00000000"), "E msg MSGUnpack: Unsupported property type 4 ()\n"},
        {"API parameter 0x1000F", Item(16, 0x1000F, 19, 0, "00000000"),
         "E msg MSGUnpack: Unsupported API Parameter 65551 ()\n"},
        {"other order", Item(2, 9, 0x1011, 0, "00000000 00000000"), "E msg MSGUnpack: Different properties order ()\n"},
        {"one item too many",
         Item(2, 12, 19, 0, "00000008") + Item(2, 11, 31, 0, "00000000 00000000") +
             Item(2, 9, 0x1011, 0, "00000000 00000000") + Item(2, 9, 0x1011, 0, "00000000 00000000"),
         "E msg MSGUnpack: Out of boundary in prop array ()\n"},
        {"unknown value type", Item(2, 12, 8, 0, "00000000"),
         "E msg MSGUnpackVariant: Unsupported Vartype 8 ()\nC msg MSGUnpack\n"},
        {"string one past the buffer", Item(2, 12, 19, 0, "00000008") + Item(2, 11, 31, 0, label9),
         "E msg MSGUnpackVariant: ByteArray too short expected 0x8 found = 0x9 ()\nC msg MSGUnpack\n"},
        {"second length over the first", Item(2, 12, 19, 0, "00000008") + Item(2, 11, 31, 0, "00000001 00000002 C1"),
         "E msg MSGUnpackVariant: ByteArray too short expected 0x1 found = 0x2 ()\nC msg MSGUnpack\n"},
        {"body one past the buffer",
         Item(2, 12, 19, 0, "00000008") + Item(2, 11, 31, 0, "00000000 00000000") +
             Item(2, 9, 0x1011, 0, "00000005 00000005 01 02 03 04 05"),
         "E msg MSGUnpackVariant: ByteArray too short expected 0x4 found = 0x5 ()\nC msg MSGUnpack\n"},
        {"string where a number lives", Item(2, 12, 31, 0, "00000001 00000000 C1"),
         "E msg MSGUnpackVariant: Unsupported Vartype 31 ()\nC msg MSGUnpack\n"},
        {"cut-off value", Item(2, 12, 19, 0, "0000"),
         "E bytear BAGetArray: ByteArray too short expected 0x3e found = 0x4 ()\nC bytear BAGetDWord\n"
         "C msg MSGGetDWord\nC msg MSGUnpackVariant\nC msg MSGUnpack\n"},
        {"cut-off string", Item(2, 12, 19, 0, "00000008") + Item(2, 11, 31, 0, "00000005 00000004 C1 C2"),
         "E bytear BAGetArray: ByteArray too short expected 0x5e found = 0x5 ()\nC msg MSGCopyObject\n"
         "C msg MSGGetObject\nC msg MSGUnpackVariant\nC msg MSGUnpack\n"},
    };
    for (const BadReply &c : cases) {
        char label[8];
        std::memset(label, 'x', sizeof(label));
        uint8_t body[8] = {0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
        PROPID ids[] = {PROPID_M_LABEL_LEN, PROPID_M_LABEL, PROPID_M_BODY};
        MQPROPVARIANT v[] = {Value(VT_UI4), Value(VT_LPWSTR), Value(VT_VECTOR | VT_UI1)};
        v[0].ulVal = sizeof(label);
        v[1].pszVal = label;
        v[2].caub = {4, body};  // the caller announces 4 of its 8 bytes
        Record x;
        x.r.opcode = OP_RECEIVE_MESSAGE;
        x.r.msgProps = {3, ids, v, nullptr};
        x.Receive(Reply(OP_RECEIVE_MESSAGE, 0, c.items, c.version));
        EXPECT_EQ(Reports([&] { EXPECT_FALSE(MSGUnpack(x.r)) << c.name; }), c.printed) << c.name;
        EXPECT_EQ(Bytes(body + 4, body + 8), Bytes(4, 0xEE)) << c.name;
        EXPECT_EQ(v[1].pszVal, label) << c.name;
        for (char ch : label) EXPECT_TRUE(ch == 'x' || ch == 'A' || ch == 0) << c.name;
    }
}

TEST(MsgUnpack, FrameShorterThanItsLengthWord) {
    Record x;
    Bytes frame = Reply(OP_CLOSE_QUEUE, 0, "");
    frame[3] = 0x30;  // says 48 bytes, holds 40
    x.Receive(frame);
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(MSGUnpack(x.r)); }),
              "E msg MSGUnpack: ByteArray too short expected 0x31 found = 0x28 ()\n");
    Bytes header(frame.begin(), frame.begin() + 20);  // cut inside the header
    header[3] = 20;
    x.Receive(header);
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(MSGUnpack(x.r)); }),
              "E bytear BAGetArray: ByteArray too short expected 0x14 found = 0x4 ()\nC bytear BAGetDWord\n"
              "C msg MSGGetDWord\nC msg MSGUnpack\n");
}

TEST(MsgUnpack, GuidLengthIsCheckedEvenForInputs) {
    GUID mine = {1, 2, 3, {4}};
    PROPID ids[] = {PROPID_M_SRC_MACHINE_ID};
    MQPROPVARIANT v[] = {Value(VT_CLSID)};
    v[0].puuid = &mine;
    Record x;
    x.r.opcode = OP_SEND_MESSAGE;  // an input of a send
    x.r.msgProps = {1, ids, v, nullptr};
    x.Receive(Reply(OP_SEND_MESSAGE, 0, Item(2, 30, 72, 0, "0000000C 0000000C 000000000000000000000000")));
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(MSGUnpack(x.r)); }),
              "E msg MSGUnpackVariant: Wrong VT_CLSID property size expected 16 found 12 ()\nC msg MSGUnpack\n");
    EXPECT_EQ(mine.Data1, 1u);
}

TEST(MsgUnpack, NumberVectorMustKeepTheCallersCount) {
    uint32_t numbers[2] = {5, 5};
    PROPID ids[] = {PROPID_M_SENDERID};
    MQPROPVARIANT v[] = {Value(VT_VECTOR | VT_UI4)};
    v[0].caul = {2, numbers};
    Record x;
    x.r.opcode = OP_RECEIVE_MESSAGE;
    x.r.msgProps = {1, ids, v, nullptr};
    x.Receive(Reply(OP_RECEIVE_MESSAGE, 0, Item(2, 20, 0x1013, 0, "0000000C 00000003 00000001 00000002 00000003")));
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(MSGUnpack(x.r)); }),
              "E msg MSGUnpackVariant: ByteArray too short expected 0x8 found = 0xc ()\nC msg MSGUnpack\n");
    EXPECT_EQ(numbers[0], 5u);
}

TEST(MsgUnpack, LocateNextCountCannotExceedTheCallersArray) {
    PROPID ids[] = {101};
    MQPROPVARIANT v[] = {Value(VT_UI4)};
    Record x;
    x.r.opcode = OP_LOCATE_NEXT;
    x.r.objectProps = {1, ids, v, nullptr};
    x.Receive(Reply(OP_LOCATE_NEXT, 0, Item(16, 0x10004, 19, 0, "00000002")));
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(MSGUnpack(x.r)); }),
              "E msg MSGUnpack: Out of boundary in prop array ()\n");
    EXPECT_EQ(x.r.objectProps.count, 1u);
    // Within the array: ids are not compared, the values are outputs.
    x.Receive(Reply(OP_LOCATE_NEXT, 0, Item(16, 0x10004, 19, 0, "00000001") + Item(3, 999, 19, 0, "0000002A")));
    ASSERT_TRUE(MSGUnpack(x.r));
    EXPECT_EQ(v[0].ulVal, 42u);
}

TEST(MsgUnpack, FormatNameMustFitTheLengthTheRequestGave) {
    char formatName[4] = {'x', 'x', 'x', 'x'};
    Record x;
    x.r.opcode = OP_PATH_NAME_TO_FORMAT_NAME;
    x.r.formatName = formatName;
    x.r.formatNameLength = 4;
    // The reply's own length word comes first and must not widen the buffer.
    x.Receive(Reply(OP_PATH_NAME_TO_FORMAT_NAME, 0,
                    Item(16, 0x10001, 19, 0, "00000010") + Item(16, 0x10002, 31, 0, "00000004 00000004 C1 C2 C3 C4")));
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(MSGUnpack(x.r)); }),
              "E msg MSGUnpackVariant: ByteArray too short expected 0x4 found = 0x5 ()\nC msg MSGGetWStrProp\n"
              "C msg MSGUnpack\n");
    EXPECT_EQ(std::string(formatName, 4), "xxxx");
}

TEST(MsgFindProp, LastOccurrenceAndUnknownKinds) {
    PROPID ids[] = {12, 9, 12};
    MQPROPVARIANT v[3] = {Value(VT_UI4), Value(VT_UI4), Value(VT_UI4)};
    Record x;
    x.r.msgProps = {3, ids, v, nullptr};
    MQPROPVARIANT *found = nullptr;
    ASSERT_TRUE(MSGFindProp(x.r, 2, 12, &found));
    EXPECT_EQ(found, &v[2]);
    EXPECT_FALSE(MSGFindProp(x.r, 2, 11, &found));
    EXPECT_FALSE(MSGFindProp(x.r, 16, 12, &found));
    EXPECT_FALSE(MSGFindProp(x.r, 1, 12, &found));
}

TEST(PropertyTable, Directions) {
    const struct {
        uint32_t opcode, id, direction;
    } cases[] = {{8, 9, DIR_OUT},   {7, 9, DIR_IN},     {7, 2, DIR_OUT},    {7, 19, DIR_OUT},  {7, 49, DIR_IN},
                 {1, 103, DIR_IN},  {1, 101, DIR_OUT},  {1, 110, DIR_OUT},  {1, 111, DIR_IN},  {4, 113, DIR_OUT},
                 {12, 101, DIR_IN}, {13, 107, DIR_OUT}, {19, 204, DIR_OUT}, {6, 9, DIR_NONE},  {20, 9, DIR_NONE},
                 {25, 9, DIR_NONE}, {0, 9, DIR_NONE},   {26, 9, DIR_NONE},  {8, 50, DIR_NONE}, {8, 100, DIR_NONE},
                 {13, 114, DIR_NONE}, {19, 206, DIR_NONE}, {257, 0x20002, DIR_NONE}, {8, 101, DIR_NONE},
                 {1, 9, DIR_NONE}};
    InitPropertyTable();
    for (const auto &c : cases)
        EXPECT_EQ(GetPropertyDirection(c.opcode, c.id), c.direction) << c.opcode << "/" << c.id;
}

}  // namespace

// Fuzz harness of the remote client's reply decoder: a plausible request record with caller
// buffers of known sizes, then any reply frame.
//
// Input: byte 0 picks the request (low seven bits) and, with its high bit, has the harness
// write the reply's true length into its length word so that mutations reach the items;
// bytes 1-3 size the request's buffers; the rest is the reply frame as the transport hands
// it over. Every caller buffer is a heap block of exactly its
// announced size, so a write one past it is a sanitizer report.
#include <cstring>
#include <vector>

#include "remote_client/msg.h"
#include "remote_client/rverrors.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

constexpr VARTYPE kVectorUI1 = VT_VECTOR | VT_UI1;
constexpr VARTYPE kVectorUI4 = VT_VECTOR | VT_UI4;

// The caller's memory of one unpack; frees what it lent and what the decoder allocated.
class CallerMemory {
public:
    ~CallerMemory() {
        for (void *block : blocks_) std::free(block);
    }
    // A block of exactly n bytes (null for 0), filled with a pattern.
    void *Block(size_t n, uint8_t fill = 0xA5) {
        if (n == 0) return nullptr;
        void *block = std::malloc(n);
        std::memset(block, fill, n);
        blocks_.push_back(block);
        return block;
    }
    // A string buffer holding `length` characters and its zero, nothing more.
    char *Text(size_t length) {
        char *text = static_cast<char *>(Block(length + 1, 'a'));
        text[length] = '\0';
        return text;
    }
    char *Text(const char *value) {
        char *text = Text(std::strlen(value));
        std::memcpy(text, value, std::strlen(value));
        return text;
    }

private:
    std::vector<void *> blocks_;
};

// A property set under construction, with the types the caller gave kept aside: values the
// decoder allocated for a VT_NULL entry are the caller's to free afterwards.
struct Props {
    std::vector<PROPID> ids;
    std::vector<MQPROPVARIANT> values;
    std::vector<MqStatus> statuses;
    std::vector<VARTYPE> callerTypes;

    MQPROPVARIANT &Add(PROPID id, VARTYPE vt) {
        MQPROPVARIANT value;
        std::memset(&value, 0, sizeof(value));
        value.vt = vt;
        ids.push_back(id);
        values.push_back(value);
        statuses.push_back(0);
        callerTypes.push_back(vt);
        return values.back();
    }
    void Bytes(CallerMemory &memory, PROPID id, uint32_t n) {
        MQPROPVARIANT &v = Add(id, kVectorUI1);
        v.caub.cElems = n;
        v.caub.pElems = static_cast<uint8_t *>(memory.Block(n));
    }
    void Longs(CallerMemory &memory, PROPID id, uint32_t count) {
        MQPROPVARIANT &v = Add(id, kVectorUI4);
        v.caul.cElems = count;
        v.caul.pElems = static_cast<ULONG *>(memory.Block(size_t(count) * sizeof(ULONG)));
    }
    void Text(CallerMemory &memory, PROPID id, size_t room) {
        MQPROPVARIANT &v = Add(id, VT_LPWSTR);
        v.pszVal = room > 0 ? memory.Text(room - 1) : nullptr;
    }
    void Guid(CallerMemory &memory, PROPID id) { Add(id, VT_CLSID).puuid = static_cast<GUID *>(memory.Block(sizeof(GUID))); }
    void Number(PROPID id, VARTYPE vt, uint32_t value) { Add(id, vt).ulVal = value; }

    PropArray Array() {
        return PropArray{uint32_t(ids.size()), ids.empty() ? nullptr : ids.data(),
                         values.empty() ? nullptr : values.data(), statuses.empty() ? nullptr : statuses.data()};
    }
    void FreeDecoderBlocks() {
        for (size_t i = 0; i < values.size(); ++i) {
            if (callerTypes[i] != VT_NULL) continue;
            MQPROPVARIANT &v = values[i];
            switch (v.vt) {
            case VT_LPSTR:
            case VT_LPWSTR: std::free(v.pszVal); break;
            case VT_CLSID: std::free(v.puuid); break;
            case kVectorUI1: std::free(v.caub.pElems); break;
            case kVectorUI4: std::free(v.caul.pElems); break;
            default: break;
            }
        }
    }
};

// The message properties of a send or a receive, sized by the input.
void MessageProps(CallerMemory &memory, Props &p, uint8_t bodyRoom, uint8_t labelRoom, uint8_t extensionRoom) {
    p.Bytes(memory, PROPID_M_BODY, bodyRoom % 64);
    p.Number(PROPID_M_BODY_SIZE, VT_UI4, 0);
    p.Number(PROPID_M_LABEL_LEN, VT_UI4, labelRoom % 32);
    p.Text(memory, PROPID_M_LABEL, labelRoom % 32);
    p.Bytes(memory, PROPID_M_MSGID, PROPID_M_MSGID_SIZE);
    p.Bytes(memory, PROPID_M_CORRELATIONID, PROPID_M_CORRELATIONID_SIZE);
    p.Bytes(memory, PROPID_M_EXTENSION, extensionRoom % 48);
    p.Number(PROPID_M_EXTENSION_LEN, VT_UI4, 0);
    p.Number(PROPID_M_DELIVERY, VT_UI1, 1);
    p.Number(PROPID_M_CLASS, VT_UI2, 0);
    p.Number(PROPID_M_AUTHENTICATED, VT_BOOL, 0);
    p.Number(PROPID_M_APPSPECIFIC, VT_I4, 7);
    p.Add(PROPID_M_RESP_QUEUE, VT_NULL);
    p.Number(PROPID_M_RESP_QUEUE_LEN, VT_UI4, 0);
    p.Add(PROPID_M_SENDERID, VT_NULL);
    p.Add(PROPID_M_SENDER_CERT, VT_NULL);
    p.Text(memory, PROPID_M_ADMIN_QUEUE, 8);  // no length property: no room announced
    p.Guid(memory, PROPID_M_SRC_MACHINE_ID);
    p.Longs(memory, PROPID_M_TRACE, extensionRoom % 5);
}

// Object properties of a locate or a queue-property call: every caller type in turn.
void ObjectProps(CallerMemory &memory, Props &p, uint32_t firstId, uint8_t count, uint8_t room) {
    uint32_t n = 1 + count % 10;
    for (uint32_t i = 0; i < n; ++i) {
        PROPID id = firstId + i;
        switch (i) {
        case 0: p.Add(id, VT_NULL); break;
        case 1: p.Number(id, VT_UI4, 0); break;
        case 2: p.Text(memory, id, 1 + room % 16); break;
        case 3: p.Guid(memory, id); break;
        case 4: p.Bytes(memory, id, room % 32); break;
        case 5: p.Longs(memory, id, room % 8); break;
        case 6: p.Number(id, VT_UI1, 0); break;
        case 7: p.Number(id, VT_I2, 0); break;
        case 8: p.Number(id, VT_BOOL, 0); break;
        default: p.Text(memory, id, 0); break;
        }
    }
}

void SilenceReports() {
    errorSink = nullptr;
    callerSink = nullptr;
}

}  // namespace

int FuzzMsgUnpack(const uint8_t *data, size_t size) {
    static const bool silenced = (SilenceReports(), true);
    (void)silenced;
    if (size < 4 || size - 4 > UINT32_MAX) return 0;
    const uint8_t pick = data[0], a = data[1], b = data[2], c = data[3];
    const uint8_t *reply = data + 4;
    const uint32_t replySize = uint32_t(size - 4);

    CallerMemory memory;
    Props objects, messages, extras;
    MsgRecord record;
    FUZZ_CHECK(MsgInit(record));
    switch ((pick & 0x7F) % 10) {
    case 0:
        record.opcode = OP_PATH_NAME_TO_FORMAT_NAME;
        record.pathName = memory.Text("host\\queue");
        record.formatNameLength = 1 + a % 64;
        record.formatName = static_cast<char *>(memory.Block(record.formatNameLength));
        break;
    case 1:
        record.opcode = OP_OPEN_QUEUE;
        record.formatName = memory.Text("DIRECT=OS:host\\queue");
        break;
    case 2:
        record.opcode = OP_SEND_MESSAGE;
        MessageProps(memory, messages, a, b, c);
        break;
    case 3:
        record.opcode = OP_RECEIVE_MESSAGE;
        MessageProps(memory, messages, a, b, c);
        break;
    case 4:
        record.opcode = OP_LOCATE_NEXT;
        ObjectProps(memory, objects, 101, a, b);
        break;
    case 5:
        record.opcode = OP_GET_QUEUE_PROPERTIES;
        record.formatName = memory.Text("DIRECT=OS:host\\queue");
        ObjectProps(memory, objects, 101, a, b);
        break;
    case 6:
        record.opcode = OP_LOGON;
        extras.Text(memory, LOGON_PROCESS_ID, 1 + a % 16);
        extras.Text(memory, LOGON_DOMAIN, 1 + b % 16);
        extras.Text(memory, LOGON_USER, 1 + c % 16);
        extras.Text(memory, LOGON_PASSWORD, 1);
        break;
    case 7:
        record.opcode = OP_INSTANCE_TO_FORMAT_NAME;
        record.guid = static_cast<GUID *>(memory.Block(sizeof(GUID)));
        record.formatNameLength = 1 + a % 64;
        record.formatName = static_cast<char *>(memory.Block(record.formatNameLength));
        break;
    case 8:
        record.opcode = OP_GET_MACHINE_PROPERTIES;
        record.formatName = memory.Text("host");
        ObjectProps(memory, objects, 201, a, b);
        break;
    default:
        record.opcode = OP_COMMIT_TRANSACTION;
        record.txHandle = 0x1234;
        break;
    }
    record.objectProps = objects.Array();
    record.msgProps = messages.Array();
    record.extraProps = extras.Array();
    const uint32_t objectCount = record.objectProps.count;

    FUZZ_CHECK(BASetSize(record.body, replySize));
    if (replySize > 0) std::memcpy(BAGetBuffer(record.body), reply, replySize);
    if ((pick & 0x80) != 0 && replySize >= 4) {
        uint8_t *length = BAGetBuffer(record.body);
        for (int i = 0; i < 4; ++i) length[i] = uint8_t(replySize >> (24 - 8 * i));
    }
    (void)MSGUnpack(record);

    // A reply may lower the count of a locate, never raise it past the caller's array.
    FUZZ_CHECK(record.objectProps.count <= objectCount);
    objects.FreeDecoderBlocks();
    messages.FreeDecoderBlocks();
    extras.FreeDecoderBlocks();
    MsgRelease(record);
    return 0;
}

FUZZ_ENTRY(FuzzMsgUnpack)

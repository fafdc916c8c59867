// Message properties and strings of the gateway's calls, between request items, the runtime
// and reply items.
#include "gateway/props.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "remote_client/msg.h"
#include "remote_client/proptab.h"

namespace gateway {

namespace {

// Output strings of a receive (the label holds at most 250 characters).
constexpr uint32_t kMaxStringRoom = 1024;
// The body buffer a receive is first lent, when the client's room is at least this.
constexpr size_t kFirstBodyRoom = 64 * 1024;
// A received body this long or longer is sent from the body buffer instead of copied into the
// reply; a shorter one costs less to copy than a piece more for the reply's sendmsg.
constexpr uint32_t kLentBodyBytes = 4096;
// The empty values of reply items.
const uint8_t kZeros[16] = {};

}  // namespace

std::string InboundText(const WireItem &item, const uint8_t *scrambleKey) {
    std::string text(reinterpret_cast<const char *>(item.bytes), item.len1);
    if (text.empty()) return text;
    if (scrambleKey != nullptr)
        MSGScramble(reinterpret_cast<uint8_t *>(&text[0]), int32_t(text.size()), scrambleKey, MSG_SCRAMBLE_KEY_LENGTH);
    MSGConvertChars(text.data(), &text[0], uint32_t(text.size()), 0);
    return text;
}

void Widen(const std::string &text, std::vector<WCHAR> &out) {
    out.resize(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) out[i] = WCHAR(static_cast<unsigned char>(text[i]));
    out[text.size()] = 0;
}

std::string Narrow(const WCHAR *text, size_t n) {
    std::string out(n, '?');
    for (size_t i = 0; i < n; ++i)
        if (text[i] >= 0 && text[i] <= 0xFF) out[i] = char(static_cast<unsigned char>(text[i]));
    return out;
}

// ---- From the request to the runtime ---------------------------------------------------

MqStatus MessageProps::Build(const WireRequest &request, bool receiving, uint32_t maxBody) {
    const std::vector<WireItem> &items = request.msgProps;
    size_t n = items.size();
    clientProps_ = n;
    ids_.resize(n + 2);
    values_.assign(n + 2, MQPROPVARIANT{});
    statuses_.assign(n + 2, 0);
    rooms_.assign(n + 2, 0);
    if (wide_.size() < n) wide_.resize(n);
    guids_.resize(n);
    if (longs_.size() < n) longs_.resize(n);
    bodySizeAt_ = extensionLenAt_ = bodyAt_ = -1;
    bool wantsBody = false, wantsExtension = false;
    int labelAt = -1;

    for (size_t j = 0; j < n; ++j) {
        const WireItem &item = items[j];
        ids_[j] = item.id;
        MqStatus status = BuildValue(item, j, receiving, maxBody);
        if (status != MQ_OK) return status;
        if (item.id == PROPID_M_BODY) wantsBody = true;
        if (item.id == PROPID_M_BODY_SIZE) bodySizeAt_ = int(j);
        if (item.id == PROPID_M_EXTENSION) wantsExtension = true;
        if (item.id == PROPID_M_EXTENSION_LEN) extensionLenAt_ = int(j);
        if (item.id == PROPID_M_LABEL && IsString(item.vt)) labelAt = int(j);
    }
    size_t count = receiving ? BuildReceiveLengths(labelAt, wantsBody, wantsExtension) : n;
    ids_.resize(count);
    values_.resize(count);
    statuses_.resize(count);
    return MQ_OK;
}

MqStatus MessageProps::BuildValue(const WireItem &item, size_t j, bool receiving, uint32_t maxBody) {
    MQPROPVARIANT &value = values_[j];
    value.vt = item.vt;
    switch (item.vt) {
    case VT_NULL: break;
    case VT_UI1: value.bVal = uint8_t(item.number); break;
    case VT_I2:
    case VT_UI2: value.uiVal = uint16_t(item.number); break;
    case VT_BOOL: value.boolVal = int16_t(item.number & 0xFFFF); break;
    case VT_I4:
    case VT_UI4: value.ulVal = item.number; break;
    case VT_LPSTR:
    case VT_LPWSTR:
        if (receiving) {
            // The client keeps the characters and a zero within the room it announced.
            uint32_t room = std::min(item.len1, kMaxStringRoom);
            if (room == 0) return MQ_ERROR_PROPERTY;
            wide_[j].assign(room, 0);
            rooms_[j] = room;
        } else {
            std::string text = InboundText(item, nullptr);
            if (text.find('\0') != std::string::npos) return MQ_ERROR_PROPERTY;
            Widen(text, wide_[j]);
        }
        value.vt = VT_LPWSTR;
        value.pwszVal = wide_[j].data();
        break;
    case VT_CLSID: {
        GUID &guid = guids_[j];
        guid.Data1 = GetU32(item.bytes);
        guid.Data2 = GetU16(item.bytes + 4);
        guid.Data3 = GetU16(item.bytes + 6);
        std::memcpy(guid.Data4, item.bytes + 8, 8);
        value.puuid = &guid;
        break;
    }
    case VT_VECTOR | VT_UI1:
        if (receiving && item.id == PROPID_M_BODY) {
            // The body travels as its buffer size only; the gateway lends the buffer. It lends
            // what it holds (at least kFirstBodyRoom), never more than the client's room: a
            // room announced is no reason to allocate it, and a larger body that comes is
            // asked for again with a buffer of its size (WidenBody).
            clientBodyRoom_ = std::min(item.len2, maxBody);
            uint32_t lent = std::min<uint32_t>(clientBodyRoom_, std::max(kFirstBodyRoom, body_.size()));
            if (body_.size() < lent) body_.resize(lent);
            value.caub.cElems = lent;
            value.caub.pElems = body_.data();
            bodyAt_ = int(j);
        } else {
            value.caub.cElems = std::min(item.len1, item.len2);
            value.caub.pElems = item.bytes;
        }
        rooms_[j] = value.caub.cElems;
        break;
    case VT_VECTOR | VT_UI4: {
        std::vector<ULONG> &elements = longs_[j];
        elements.resize(item.len1);
        for (uint32_t k = 0; k < item.len1; ++k) elements[k] = GetU32(item.bytes + 4 * k);
        value.caul.cElems = item.len1;
        value.caul.pElems = elements.data();
        break;
    }
    default: return MQ_ERROR_ILLEGAL_PROPERTY_VT;  // the parser lets no other type through
    }
    return MQ_OK;
}

size_t MessageProps::BuildReceiveLengths(int labelAt, bool wantsBody, bool wantsExtension) {
    size_t count = clientProps_;
    // The runtime fills the label up to LABEL_LEN characters: never more than its buffer.
    for (size_t j = 0; j < clientProps_; ++j)
        if (ids_[j] == PROPID_M_LABEL_LEN && values_[j].vt == VT_UI4)
            values_[j].ulVal = labelAt < 0 ? 0 : std::min(values_[j].ulVal, rooms_[size_t(labelAt)]);
    // How much of the body and the extension came is told by their length properties;
    // ask for them when the client did not.
    if (wantsBody && bodySizeAt_ < 0) {
        ids_[count] = PROPID_M_BODY_SIZE;
        values_[count].vt = VT_NULL;
        bodySizeAt_ = int(count++);
    }
    if (wantsExtension && extensionLenAt_ < 0) {
        ids_[count] = PROPID_M_EXTENSION_LEN;
        values_[count].vt = VT_NULL;
        extensionLenAt_ = int(count++);
    }
    return count;
}

bool MessageProps::WidenBody(const WireRequest &request, uint32_t maxBody) {
    if (bodyAt_ < 0 || bodySizeAt_ < 0 || values_[size_t(bodySizeAt_)].vt != VT_UI4) return false;
    const uint32_t size = values_[size_t(bodySizeAt_)].ulVal;
    if (size <= values_[size_t(bodyAt_)].caub.cElems || size > clientBodyRoom_) return false;
    body_.resize(size);
    // Built again from the request: the overflowed call has written its outputs (the label's
    // length among them) over the inputs the next one reads.
    return Build(request, true, maxBody) == MQ_OK;
}

void MessageProps::GiveBackBody() {
    if (body_.size() > kFirstBodyRoom) SessionBytes().swap(body_);
}

MQMSGPROPS MessageProps::Runtime() {
    return MQMSGPROPS{DWORD(ids_.size()), ids_.data(), values_.data(), statuses_.data()};
}

// ---- From the runtime to the reply -----------------------------------------------------

uint32_t MessageProps::VectorBytesOut(size_t j, bool callFailed) const {
    const MQPROPVARIANT &value = values_[j];
    uint32_t room = value.caub.cElems;
    auto lengthAt = [this](int at) -> uint32_t {
        return at >= 0 && values_[size_t(at)].vt == VT_UI4 ? values_[size_t(at)].ulVal : 0;
    };
    switch (ids_[j]) {
    case PROPID_M_BODY: return std::min(lengthAt(bodySizeAt_), room);
    case PROPID_M_EXTENSION: return callFailed ? 0 : std::min(lengthAt(extensionLenAt_), room);
    case PROPID_M_MSGID:
    case PROPID_M_CORRELATIONID:
        return callFailed || IsFailure(statuses_[j]) ? 0 : std::min<uint32_t>(PROPID_M_MSGID_SIZE, room);
    default: return 0;
    }
}

void MessageProps::Write(const WireRequest &request, bool receiving, MqStatus status, ReplyWriter &reply) const {
    // A failed receive read nothing worth returning, except the sizes of a body too large.
    if (receiving && IsFailure(status) && status != MQ_ERROR_BUFFER_OVERFLOW) return;
    const uint32_t opcode = request.opcode;
    long last = -1;
    for (size_t j = 0; j < clientProps_; ++j)
        if (IsOutputDirection(GetPropertyDirection(opcode, ids_[j])) || statuses_[j] != 0) last = long(j);

    for (long jj = 0; jj <= last; ++jj) {
        size_t j = size_t(jj);
        const WireItem &item = request.msgProps[j];
        if (IsOutputDirection(GetPropertyDirection(opcode, ids_[j])))
            WriteOutput(item, j, receiving, status, reply);
        else
            WriteInput(item, j, reply);
    }
}

// An input keeps the caller's value: its own type, nothing to copy.
void MessageProps::WriteInput(const WireItem &item, size_t j, ReplyWriter &reply) const {
    reply.ItemHeader(ITEM_MSG_PROP, item.id, item.vt, item.reserved, statuses_[j]);
    switch (item.vt) {
    case VT_NULL: reply.Bytes(kZeros, 8); break;
    case VT_CLSID: reply.U32(16), reply.U32(16), reply.Bytes(kZeros, 16); break;
    case VT_LPSTR:
    case VT_LPWSTR:
    case VT_VECTOR | VT_UI1:
    case VT_VECTOR | VT_UI4: reply.U32(0), reply.U32(0); break;
    default: reply.U32(0); break;
    }
}

void MessageProps::WriteOutput(const WireItem &item, size_t j, bool receiving, MqStatus status,
                               ReplyWriter &reply) const {
    const bool failed = IsFailure(status);
    const MQPROPVARIANT &value = values_[j];
    // Strings come back in the caller's own string type (both are single-byte here).
    VARTYPE vt = IsString(item.vt) && IsString(value.vt) ? item.vt : value.vt;
    reply.ItemHeader(ITEM_MSG_PROP, item.id, vt, item.reserved, statuses_[j]);
    switch (vt) {
    case VT_NULL: reply.Bytes(kZeros, 8); break;
    case VT_UI1: {
        uint8_t bytes[4] = {value.bVal, 0, 0, 0};
        reply.Bytes(bytes, 4);
        break;
    }
    case VT_I2:
    case VT_UI2: reply.U16(value.uiVal), reply.U16(0); break;
    case VT_BOOL: reply.U32(uint32_t(int32_t(value.boolVal))); break;
    case VT_I4:
    case VT_UI4: reply.U32(value.ulVal); break;
    case VT_LPSTR:
    case VT_LPWSTR: {
        if (!receiving || rooms_[j] == 0 || failed) {
            reply.StringValue("", 0);
            break;
        }
        size_t n = std::min(std::wcslen(value.pwszVal), size_t(rooms_[j] - 1));
        std::string text = Narrow(value.pwszVal, n);
        reply.StringValue(text.data(), uint32_t(n));
        break;
    }
    case VT_CLSID: {
        const GUID &guid = *value.puuid;
        reply.U32(16), reply.U32(16);
        reply.U32(guid.Data1), reply.U16(guid.Data2), reply.U16(guid.Data3);
        reply.Bytes(guid.Data4, 8);
        break;
    }
    case VT_VECTOR | VT_UI1: {
        uint32_t n = VectorBytesOut(j, failed && status != MQ_ERROR_BUFFER_OVERFLOW);
        reply.U32(n), reply.U32(n);
        // A received body stays in body_ until the reply is written: it is sent from there.
        if (receiving && int(j) == bodyAt_ && n >= kLentBodyBytes)
            reply.LendBytes(value.caub.pElems, n);
        else
            reply.Bytes(value.caub.pElems, n);
        break;
    }
    case VT_VECTOR | VT_UI4: {
        uint32_t count = value.caul.cElems;
        reply.U32(count * 4), reply.U32(count * 4);
        for (uint32_t k = 0; k < count; ++k) reply.U32(value.caul.pElems[k]);
        break;
    }
    default:
        // The runtime gave a type the protocol cannot carry: hand back an empty number.
        reply.U32(0);
        break;
    }
}

}  // namespace gateway

// Reading request frames from outside and building reply frames for the gateway.
#include "gateway/wire.h"

#include <cstring>

#include "remote_client/msg.h"

namespace gateway {

namespace {

// A reader that knows its end: every take is checked before it moves.
class FrameReader {
public:
    FrameReader(uint8_t *data, uint32_t size, uint32_t position) : data_(data), size_(size), pos_(position) {}
    bool AtEnd() const { return pos_ >= size_; }
    // Unsigned, so pos_ must never pass size_ or this would wrap to a huge count. ParseRequest
    // starts at MSG_HEADER_SIZE only after checking that the frame is that long, and each take
    // moves only after its own check.
    uint32_t Left() const { return size_ - pos_; }
    bool U32(uint32_t &value) {
        if (Left() < 4) return false;
        value = GetU32(data_ + pos_);
        pos_ += 4;
        return true;
    }
    bool U16(uint16_t &value) {
        if (Left() < 2) return false;
        value = GetU16(data_ + pos_);
        pos_ += 2;
        return true;
    }
    // Hands out n bytes in place.
    bool Take(uint32_t n, uint8_t *&where) {
        // Compared with what is left, not as pos_ + n > size_, because that sum could wrap for a
        // large n from the client.
        if (Left() < n) return false;
        where = data_ + pos_;
        pos_ += n;
        return true;
    }

private:
    uint8_t *data_;
    uint32_t size_;
    uint32_t pos_;
};

// The type in item.vt decides how many bytes are consumed and whether number or bytes is filled.
// For bytes, item points into the frame itself, so the frame must outlive the item.
WireError ReadValue(FrameReader &in, WireItem &item) {
    switch (item.vt) {
    case VT_NULL: {
        // A null value still takes up eight bytes, which must be consumed to reach the next item.
        uint32_t ignored;
        if (!in.U32(ignored) || !in.U32(ignored)) return WireError::CUT_ITEM;
        return WireError::NONE;
    }
    case VT_I2:
    case VT_UI2: {
        // Two bytes of value and two of padding, so that the value fills four bytes.
        uint16_t value, pad;
        if (!in.U16(value) || !in.U16(pad)) return WireError::CUT_ITEM;
        item.number = value;
        return WireError::NONE;
    }
    case VT_I4:
    case VT_UI4:
    case VT_BOOL:
        return in.U32(item.number) ? WireError::NONE : WireError::CUT_ITEM;
    case VT_UI1: {
        uint8_t *raw;
        if (!in.Take(4, raw)) return WireError::CUT_ITEM;
        item.number = raw[0];
        return WireError::NONE;
    }
    case VT_LPSTR:
    case VT_LPWSTR:
    case VT_VECTOR | VT_UI1:
        if (!in.U32(item.len1) || !in.U32(item.len2)) return WireError::CUT_ITEM;
        return in.Take(item.len1, item.bytes) ? WireError::NONE : WireError::CUT_ITEM;
    case VT_VECTOR | VT_UI4:
        if (!in.U32(item.len1) || !in.U32(item.len2)) return WireError::CUT_ITEM;
        // Dividing what is left keeps the multiplication below from wrapping: a len1 of 0x40000001
        // times 4 is 4 in 32 bits, and Take would accept it.
        if (item.len1 > in.Left() / 4) return WireError::CUT_ITEM;
        return in.Take(item.len1 * 4, item.bytes) ? WireError::NONE : WireError::CUT_ITEM;
    case VT_CLSID:
        if (!in.U32(item.len1) || !in.U32(item.len2)) return WireError::CUT_ITEM;
        if (item.len1 != 16) return WireError::BAD_LENGTH;
        return in.Take(16, item.bytes) ? WireError::NONE : WireError::CUT_ITEM;
    default:
        return WireError::BAD_VT;
    }
}

}  // namespace

const WireItem *WireRequest::Param(uint32_t id) const {
    // Searched from the back, so the last item wins when a request repeats an id.
    for (size_t i = params.size(); i-- > 0;)
        if (params[i].id == id) return &params[i];
    return nullptr;
}

uint32_t WireRequest::ParamNumber(uint32_t id, uint32_t missing) const {
    const WireItem *item = Param(id);
    return item ? item->number : missing;
}

const char *WireErrorText(WireError error) {
    switch (error) {
    case WireError::NONE: return "no error";
    case WireError::SHORT_HEADER: return "frame shorter than its header or its length word";
    case WireError::BAD_VERSION: return "unknown message version";
    case WireError::CUT_ITEM: return "item cut off by the end of the frame";
    case WireError::BAD_KIND: return "item of an unknown kind";
    case WireError::BAD_VT: return "value of an unknown type";
    case WireError::BAD_LENGTH: return "GUID value with a wrong length";
    case WireError::TOO_MANY_ITEMS: return "more than 65535 properties";
    }
    return "unknown error";
}

// Fills out afresh but keeps its vectors' capacity for the next request. On an error, out holds
// the items read before it; opcode is 0 if even the header was too short, otherwise the frame's
// own.
WireError ParseRequest(uint8_t *frame, uint32_t size, WireRequest &out) {
    out.params.clear();
    out.msgProps.clear();
    out.extra.clear();
    out.objectPropCount = 0;
    out.opcode = 0;
    if (size < MSG_HEADER_SIZE) return WireError::SHORT_HEADER;
    out.length = GetU32(frame + MSG_LENGTH_OFFSET);
    out.version = GetU32(frame + MSG_VERSION_OFFSET);
    out.opcode = GetU32(frame + MSG_OPCODE_OFFSET);
    out.status = GetU32(frame + MSG_STATUS_OFFSET);
    if (out.length != size) return WireError::SHORT_HEADER;
    if (out.version != MSG_VERSION) return WireError::BAD_VERSION;

    FrameReader in(frame, size, MSG_HEADER_SIZE);
    while (!in.AtEnd()) {
        // The reads below ignore their results because this check comes first; together they take
        // 4 + 4 + 2 + 3 * 2 + 4 = 20 bytes.
        if (in.Left() < MSG_ITEM_HEADER_SIZE) return WireError::CUT_ITEM;
        WireItem item;
        in.U32(item.kind);
        in.U32(item.id);
        in.U16(item.vt);
        for (uint16_t &word : item.reserved) in.U16(word);
        in.U32(item.status);
        WireError error = ReadValue(in, item);
        if (error != WireError::NONE) return error;
        std::vector<WireItem> *into = nullptr;
        switch (item.kind) {
        case ITEM_API_PARAM: into = &out.params; break;
        case ITEM_MSG_PROP: into = &out.msgProps; break;
        case ITEM_EXTRA_PROP: into = &out.extra; break;
        case ITEM_PROP:
            // These items are checked and counted but not kept; continue goes on to the next item,
            // past the push below.
            if (++out.objectPropCount > MSG_MAX_PROPS) return WireError::TOO_MANY_ITEMS;
            continue;
        default: return WireError::BAD_KIND;
        }
        // Checked before the push, so each list holds at most MSG_MAX_PROPS items, counted
        // separately from the others.
        if (into->size() >= MSG_MAX_PROPS) return WireError::TOO_MANY_ITEMS;
        into->push_back(item);
    }
    return WireError::NONE;
}

// Starts a new reply over the old one, dropping any loan. The length word stays 0 until Finish.
void ReplyWriter::Begin(uint32_t opcode, MqStatus status) {
    buffer_.assign(MSG_HEADER_SIZE, 0);
    lent_ = nullptr;
    lentSize_ = lentAt_ = 0;
    PutU32(&buffer_[MSG_VERSION_OFFSET], MSG_VERSION);
    PutU32(&buffer_[MSG_OPCODE_OFFSET], opcode);
    PutU32(&buffer_[MSG_STATUS_OFFSET], uint32_t(status));
}

// Overwrites the status in place, so it can still change after items were added; Begin must have
// run first.
void ReplyWriter::SetStatus(MqStatus status) { PutU32(&buffer_[MSG_STATUS_OFFSET], uint32_t(status)); }

void ReplyWriter::ItemHeader(uint32_t kind, uint32_t id, VARTYPE vt, const uint16_t reserved[3], MqStatus status) {
    U32(kind);
    U32(id);
    U16(vt);
    for (int i = 0; i < 3; ++i) U16(reserved[i]);
    U32(uint32_t(status));
}

void ReplyWriter::U32(uint32_t value) {
    size_t at = buffer_.size();
    buffer_.resize(at + 4);
    PutU32(&buffer_[at], value);
}

void ReplyWriter::U16(uint16_t value) {
    // High byte first: 0x1234 goes out as 12 34.
    buffer_.push_back(uint8_t(value >> 8));
    buffer_.push_back(uint8_t(value));
}

void ReplyWriter::Bytes(const void *data, size_t n) {
    if (n == 0) return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    buffer_.insert(buffer_.end(), p, p + n);
}

// Keeps only the pointer, so the data must stay alive and unchanged until the reply is written. A
// reply has room for one loan; further data is copied. lentAt_ remembers where in the buffer the
// loan belongs.
void ReplyWriter::LendBytes(const void *data, size_t n) {
    if (n == 0) return;
    if (lent_ != nullptr) {
        Bytes(data, n);
        return;
    }
    lent_ = static_cast<const uint8_t *>(data);
    lentSize_ = n;
    lentAt_ = buffer_.size();
}

void ReplyWriter::ParamU32(uint32_t id, uint32_t value) {
    static const uint16_t kNoReserved[3] = {0, 0, 0};
    ItemHeader(ITEM_API_PARAM, id, VT_UI4, kNoReserved, 0);
    U32(value);
}

void ReplyWriter::StringValue(const char *text, uint32_t n) {
    U32(n);
    U32(n);
    size_t at = buffer_.size();
    buffer_.resize(at + n);
    // With n of 0 nothing was added, and buffer_[at] would lie past the end.
    if (n > 0) MSGConvertChars(text, &buffer_[at], n, 1);
}

void ReplyWriter::ParamString(uint32_t id, const char *text, uint32_t n) {
    static const uint16_t kNoReserved[3] = {0, 0, 0};
    ItemHeader(ITEM_API_PARAM, id, VT_LPWSTR, kNoReserved, 0);
    StringValue(text, n);
}

void ReplyWriter::GiveBack(size_t keep) {
    // Swapping with an empty temporary frees the memory, which clear() would keep. The reply is
    // gone then, so Begin must come before any other use.
    if (buffer_.capacity() > keep) SessionBytes().swap(buffer_);
}

// The length counts the lent bytes too, though the returned buffer lacks them; Pieces gives the
// whole reply.
const SessionBytes &ReplyWriter::Finish() {
    PutU32(&buffer_[MSG_LENGTH_OFFSET], uint32_t(buffer_.size() + lentSize_));
    return buffer_;
}

// With 120 own bytes and 5000 lent at 80, the pieces are 80, 5000 and 40 bytes long. They point
// into buffer_, so nothing may be appended until they are written.
int ReplyWriter::Pieces(iovec pieces[3]) const {
    uint8_t *own = const_cast<uint8_t *>(buffer_.data());  // iovec has no const; nothing writes
    if (lent_ == nullptr) {
        pieces[0] = {own, buffer_.size()};
        return 1;
    }
    int n = 0;
    pieces[n++] = {own, lentAt_};
    pieces[n++] = {const_cast<uint8_t *>(lent_), lentSize_};
    if (lentAt_ < buffer_.size()) pieces[n++] = {own + lentAt_, buffer_.size() - lentAt_};
    return n;
}

}  // namespace gateway

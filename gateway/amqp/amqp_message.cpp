// A message between the MSMQ-style record and AMQP's content properties.
#include "gateway/amqp/amqp_message.h"

#include <cstdio>
#include <cstring>

namespace gateway {

namespace {

// These names are stored with the messages on the broker. After a rename, ReadIncoming would no
// longer find the headers of messages already queued.
constexpr char kLabelHeader[] = "wendmark-label";
constexpr char kExtensionHeader[] = "wendmark-extension";
constexpr char kExpiresHeader[] = "wendmark-expires";

// An AMQP key carries a length and no terminating zero, so strcmp cannot be used; the length test
// also keeps memcmp within the key.
bool SameKey(const amqp_bytes_t &key, const char *name) {
    size_t n = std::strlen(name);
    return key.len == n && std::memcmp(key.bytes, name, n) == 0;
}

// Borrows the memory without copying: the data must outlive every use of the result. The cast is
// there because amqp_bytes_t has no const form.
amqp_bytes_t Bytes(const void *data, size_t length) {
    amqp_bytes_t bytes;
    bytes.len = length;
    bytes.bytes = const_cast<void *>(data);
    return bytes;
}

// Labels hold wide characters; UTF-8 on the broker keeps them readable to other clients.
void AppendUtf8(uint32_t c, std::string &out) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        // U+00E9, for example: 0xE9 >> 6 is 3, giving C3, and the low six bits are 0x29, giving
        // A9.
        out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18)), out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    }
}

// A byte that starts no valid sequence stands for itself.
void DecodeUtf8(const uint8_t *p, size_t n, std::vector<wchar_t> &out) {
    out.clear();
    for (size_t i = 0; i < n;) {
        uint32_t c = p[i];
        // The lead byte tells how many continuation bytes follow. ASCII gets 0 and so takes the
        // single-byte path below.
        size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        bool valid = extra > 0;
        // The test i + k < n comes before the read, so a sequence cut off at the end is invalid
        // instead of read past the buffer.
        for (size_t k = 1; valid && k <= extra; ++k) valid = i + k < n && (p[i + k] & 0xC0) == 0x80;
        if (!valid) {
            // Only this one byte is consumed, and decoding resumes at the next: a lone E9 before
            // "a" gives U+00E9 and then "a".
            out.push_back(wchar_t(c));
            ++i;
            continue;
        }
        // Strips the length bits from the lead byte: the mask is 1F, 0F or 07 for 1, 2 or 3 extra
        // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
        c &= 0x3Fu >> extra;
        for (size_t k = 1; k <= extra; ++k) c = (c << 6) | (p[i + k] & 0x3Fu);
        out.push_back(wchar_t(c));
        i += extra + 1;
    }
}

}  // namespace

// The caller provides 41 bytes, 40 digits and the zero. The high half of each byte comes first, so
// 0x3F is written "3f".
void IdToHex(const uint8_t *id, char *out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < 20; ++i) {
        out[2 * i] = kDigits[id[i] >> 4];
        out[2 * i + 1] = kDigits[id[i] & 0xF];
    }
    out[40] = 0;
}

bool HexToId(const amqp_bytes_t &text, uint8_t *out) {
    std::memset(out, 0, 20);
    if (text.len != 40) return false;
    const char *p = static_cast<const char *>(text.bytes);
    // Decoded here first, so that a bad digit halfway leaves the caller's id all zeros and not
    // half filled.
    uint8_t id[20];
    for (size_t i = 0; i < 40; ++i) {
        char c = p[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return false;
        // An even position assigns the high half and the odd one after it adds the low: "a7" gives
        // 0xA0, then 0xA7.
        if (i % 2 == 0) id[i / 2] = uint8_t(v << 4);
        else id[i / 2] |= uint8_t(v);
    }
    std::memcpy(out, id, 20);
    return true;
}

void OutgoingProperties::Fill(const qm_message &message, const uint8_t *msgId, uint64_t nowMs,
                              amqp_basic_properties_t &props) {
    // A property counts as present only when its bit is in _flags, so each optional one below sets
    // its value and its flag together.
    std::memset(&props, 0, sizeof props);
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG;
    props.delivery_mode = message.recoverable ? 2 : 1;
    IdToHex(msgId, messageId_);
    props.message_id = Bytes(messageId_, 40);
    if (message.hasCorrelation) {
        IdToHex(message.correlationId, correlationId_);
        props.correlation_id = Bytes(correlationId_, 40);
        props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    }
    // Counts the headers used. headers_ has room for the three that can be added here; another
    // kind needs a larger array.
    int count = 0;
    if (message.expiresAtMs != 0) {
        // An expiry of 10000 at time 4000 sends "6000". One already past sends "0", since the
        // unsigned subtraction would otherwise wrap to a huge time.
        uint64_t left = message.expiresAtMs > nowMs ? message.expiresAtMs - nowMs : 0;
        int n = std::snprintf(expiration_, sizeof expiration_, "%llu", (unsigned long long)left);
        props.expiration = Bytes(expiration_, size_t(n));
        props._flags |= AMQP_BASIC_EXPIRATION_FLAG;
        amqp_table_entry_t &entry = headers_[count++];
        entry.key = amqp_cstring_bytes(kExpiresHeader);
        entry.value.kind = AMQP_FIELD_KIND_I64;
        entry.value.value.i64 = int64_t(message.expiresAtMs);
    }
    if (message.labelLength > 0) {
        // The header entry points into label_, so the string must not change after the entry is
        // filled until the publish is done.
        label_.clear();
        const wchar_t *label = static_cast<const wchar_t *>(message.label);
        // labelLength counts bytes, not characters: 12 bytes are 3 characters where wchar_t has 4.
        for (size_t i = 0; i < message.labelLength / sizeof(wchar_t); ++i) AppendUtf8(uint32_t(label[i]), label_);
        amqp_table_entry_t &entry = headers_[count++];
        entry.key = amqp_cstring_bytes(kLabelHeader);
        entry.value.kind = AMQP_FIELD_KIND_UTF8;
        entry.value.value.bytes = Bytes(label_.data(), label_.size());
    }
    if (message.extensionLength > 0) {
        amqp_table_entry_t &entry = headers_[count++];
        entry.key = amqp_cstring_bytes(kExtensionHeader);
        entry.value.kind = AMQP_FIELD_KIND_BYTES;
        entry.value.value.bytes = Bytes(message.extension, message.extensionLength);
    }
    props.headers.num_entries = count;
    props.headers.entries = headers_;
    // Only a message that has headers carries a table: decoding one costs the receiver a malloc
    // in rabbitmq-c.
    if (count > 0) props._flags |= AMQP_BASIC_HEADERS_FLAG;
}

void ReadIncoming(const amqp_message_t &content, std::vector<wchar_t> &label, qm_message &message) {
    // Starting from an empty record clears what the previous message left; properties the sender
    // omitted keep these defaults.
    message = qm_message{};
    message.writer = QM_WRITER_MSMQ;
    message.body = content.body.bytes;
    message.bodyLength = uint32_t(content.body.len);
    const amqp_basic_properties_t &props = content.properties;
    // The result can be ignored, because HexToId leaves the id zeroed when the text is not 40 hex
    // digits.
    if (props._flags & AMQP_BASIC_MESSAGE_ID_FLAG) HexToId(props.message_id, message.msgId);
    if (props._flags & AMQP_BASIC_CORRELATION_ID_FLAG)
        message.hasCorrelation = HexToId(props.correlation_id, message.correlationId) ? 1 : 0;
    message.recoverable = (props._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) && props.delivery_mode == 2 ? 1 : 0;
    // Must come before the early return: the caller reuses this vector, and a message without
    // headers would otherwise leave the last label in it.
    label.clear();
    if (!(props._flags & AMQP_BASIC_HEADERS_FLAG)) return;
    for (int i = 0; i < props.headers.num_entries; ++i) {
        const amqp_table_entry_t &entry = props.headers.entries[i];
        const amqp_field_value_t &value = entry.value;
        // Label and extension are accepted as either kind, although Fill writes the label as UTF8
        // and the extension as BYTES.
        const bool bytes = value.kind == AMQP_FIELD_KIND_UTF8 || value.kind == AMQP_FIELD_KIND_BYTES;
        // A value of zero or less is ignored; a negative one would turn into an expiry far in the
        // future when made unsigned.
        if (SameKey(entry.key, kExpiresHeader) && value.kind == AMQP_FIELD_KIND_I64 && value.value.i64 > 0) {
            message.expiresAtMs = uint64_t(value.value.i64);
        } else if (SameKey(entry.key, kLabelHeader) && bytes) {
            DecodeUtf8(static_cast<const uint8_t *>(value.value.bytes.bytes), value.value.bytes.len, label);
            // Taken after decoding has finished, since growing the vector can move its storage.
            message.label = label.data();
            message.labelLength = uint32_t(label.size() * sizeof(wchar_t));
        } else if (SameKey(entry.key, kExtensionHeader) && bytes) {
            message.extension = value.value.bytes.bytes;
            message.extensionLength = uint32_t(value.value.bytes.len);
        }
    }
}

}  // namespace gateway

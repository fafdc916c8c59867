// Byte fixtures of the remote protocol, from its description.
#include "tests/protocol_fixtures/frames.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace frames {

namespace {

// Item kinds, value types and ids as the protocol numbers them.
constexpr uint32_t kMsgProp = 2, kLogonParam = 15, kApiParam = 16;
// The last value combines the vector flag 0x1000 with 0x11, which is 17, the code of a single
// unsigned byte.
constexpr uint16_t kVtUi1 = 17, kVtUi4 = 19, kVtLpwstr = 31, kVtVectorUi1 = 0x1011;
constexpr uint32_t kBody = 9;  // PROPID_M_BODY

// EBCDIC code page 037 codes of the few characters the fixtures use.
int EbcdicCode(char c) {
    // EBCDIC letters lie in three separate runs: 'I' is 0xC9 but 'J' is 0xD1. Each run therefore
    // needs its own base; 'K' gives 0xD1 + 1 = 0xD2.
    if (c >= 'A' && c <= 'I') return 0xC1 + (c - 'A');
    if (c >= 'J' && c <= 'R') return 0xD1 + (c - 'J');
    if (c >= 'S' && c <= 'Z') return 0xE2 + (c - 'S');
    if (c >= 'a' && c <= 'i') return 0x81 + (c - 'a');
    if (c >= 'j' && c <= 'r') return 0x91 + (c - 'j');
    if (c >= 's' && c <= 'z') return 0xA2 + (c - 's');
    if (c >= '0' && c <= '9') return 0xF0 + (c - '0');
    switch (c) {
    case ' ': return 0x40;
    case '.': return 0x4B;
    case '(': return 0x4D;
    case ')': return 0x5D;
    case '-': return 0x60;
    case '_': return 0x6D;
    case '$': return 0x5B;
    case ':': return 0x7A;
    case '=': return 0x7E;
    case '\\': return 0xE0;
    default: return -1;
    }
}

}  // namespace

// A character without a code fails the running test but not the conversion: it is skipped, and the
// result is one byte shorter.
Bytes Ebcdic(const std::string &text) {
    Bytes out;
    for (char c : text) {
        const int code = EbcdicCode(c);
        if (code < 0) {
            ADD_FAILURE() << "no EBCDIC fixture for character '" << c << "' in \"" << text << "\"";
            continue;
        }
        out.push_back(static_cast<uint8_t>(code));
    }
    return out;
}

// XORs the eight-byte key over a window that moves one byte at a time, so windows overlap. Nine
// bytes have two windows: byte 0 meets key[0], byte 1 meets key[1] and key[0], and byte 8 meets
// key[7]. As the mask depends just on length and key, a second call restores the input.
Bytes Scrambled(Bytes bytes, const uint8_t *key) {
    const size_t k = 8;
    // Input shorter than the key has no full window and would pass through the loop below
    // unchanged, so it is XORed once with the key's first bytes.
    if (bytes.size() < k) {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i];
        return bytes;
    }
    for (size_t start = 0; start + k <= bytes.size(); ++start) {
        for (size_t i = 0; i < k; ++i) bytes[start + i] ^= key[i];
    }
    return bytes;
}

// Writes the 40-byte header of ten words. The first is a placeholder for the frame length, which
// Done fills in; the opcode sits at offset 8 and the status at offset 32.
Frame::Frame(uint32_t opcode, uint32_t status) {
    U32(0).U32(0x12345678).U32(opcode);
    for (int i = 0; i < 5; ++i) U32(0);
    U32(status).U32(0);
}

// Appends the high byte first, whatever the host's byte order: 0x12345678 becomes 12 34 56 78.
Frame &Frame::U32(uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
    return *this;
}

Frame &Frame::U16(uint16_t value) {
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
    bytes_.push_back(static_cast<uint8_t>(value));
    return *this;
}

Frame &Frame::Raw(const Bytes &bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

Frame &Frame::Raw(const void *data, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    bytes_.insert(bytes_.end(), p, p + n);
    return *this;
}

// Writes the 20 bytes that start each item; the value must follow directly.
Frame &Frame::Head(uint32_t kind, uint32_t id, uint16_t vt, uint32_t status) {
    return U32(kind).U32(id).U16(vt).U16(0).U16(0).U16(0).U32(status);
}

// Both lengths are written as given and not compared with the bytes, so a caller can also build an
// item whose counts disagree with its data.
Frame &Frame::Counted(uint32_t len1, uint32_t len2, const Bytes &bytes) { return U32(len1).U32(len2).Raw(bytes); }

Frame &Frame::Text(uint32_t kind, uint32_t id, const std::string &text) {
    const Bytes chars = Ebcdic(text);
    // Counted after the conversion, so the lengths match the bytes written even if a character was
    // skipped.
    const uint32_t n = static_cast<uint32_t>(chars.size());
    return Head(kind, id, kVtLpwstr).Counted(n, n, chars);
}

Frame &Frame::ApiU4(uint32_t id, uint32_t value) { return Head(kApiParam, id, kVtUi4).U32(value); }

Frame &Frame::ApiText(uint32_t id, const std::string &text) { return Text(kApiParam, id, text); }

// Takes finished bytes and does no EBCDIC conversion, so the caller can pass text that has already
// been through Scrambled.
Frame &Frame::LogonText(uint32_t id, const Bytes &bytes) {
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    return Head(kLogonParam, id, kVtLpwstr).Counted(n, n, bytes);
}

Frame &Frame::PropU4(uint32_t id, uint32_t value) { return Head(kMsgProp, id, kVtUi4).U32(value); }

// The byte comes first and three zeros pad it to four, whereas PropU4 would put a small value in
// the last byte.
Frame &Frame::PropU1(uint32_t id, uint8_t value) { return Head(kMsgProp, id, kVtUi1).Raw({value, 0, 0, 0}); }

Frame &Frame::PropText(uint32_t id, const std::string &text) { return Text(kMsgProp, id, text); }

Frame &Frame::PropBytes(uint32_t id, const std::string &bytes) {
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    return Head(kMsgProp, id, kVtVectorUi1).U32(n).U32(n).Raw(bytes.data(), bytes.size());
}

// Describes an empty buffer: zero bytes present, room for the given number, and no data after the
// counts.
Frame &Frame::PropBodyRoom(uint32_t room) { return Head(kMsgProp, kBody, kVtVectorUi1).U32(0).U32(room); }

// Patches the total length, header included, into a copy, so the builder can still be extended. A
// header with one ApiU4 item is 40 + 24 = 64 bytes and starts 00 00 00 40.
Bytes Frame::Done() const {
    Bytes frame = bytes_;
    const uint32_t n = static_cast<uint32_t>(frame.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return frame;
}

std::string Hex(const Bytes &bytes) {
    std::string out;
    char cell[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Breaks the line before bytes 16, 32 and so on, so the dump neither starts nor ends with
        // a newline.
        if (i % 16 == 0) out += i == 0 ? "" : "\n";
        std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
        out += cell;
    }
    return out;
}

}  // namespace frames

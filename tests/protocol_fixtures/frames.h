// Byte fixtures of the remote protocol for the tests of the client and the gateway, written
// from the protocol's description: big-endian words, the 40-byte header, items, EBCDIC text,
// scrambled logon text. Shares no code with the codec under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace frames {

using Bytes = std::vector<uint8_t>;

/// Text in EBCDIC code page 037, for the characters the tests use (letters, digits, blank
/// and . \ ( ) - _ $ : =). Any other character fails the test that asked for it.
Bytes Ebcdic(const std::string &text);

/// The logon procedure for domain, user and password: every window of the 8 key bytes,
/// sliding by one, XORed over the bytes; fewer than 8 bytes get one partial window.
Bytes Scrambled(Bytes bytes, const uint8_t *key);

/// A frame under construction. Items are appended in order; Done() writes the length word.
class Frame {
public:
    /// Header: length (filled by Done), version 0x12345678, opcode, five reserved words,
    /// status, reserved6.
    explicit Frame(uint32_t opcode, uint32_t status = 0);

    Frame &U32(uint32_t value);
    Frame &U16(uint16_t value);
    Frame &Raw(const Bytes &bytes);
    Frame &Raw(const void *data, size_t n);

    /// Item head: kind, id, vt, three reserved words 0, status.
    Frame &Head(uint32_t kind, uint32_t id, uint16_t vt, uint32_t status = 0);
    /// A counted block (vector of bytes or string): len1, len2, the bytes.
    Frame &Counted(uint32_t len1, uint32_t len2, const Bytes &bytes);
    /// An item of any kind with a VT_LPWSTR value: len, len, the EBCDIC characters.
    Frame &Text(uint32_t kind, uint32_t id, const std::string &text);

    /// Kind 16 item with a VT_UI4 value.
    Frame &ApiU4(uint32_t id, uint32_t value);
    /// Kind 16 item with a VT_LPWSTR value.
    Frame &ApiText(uint32_t id, const std::string &text);
    /// Kind 15 item with VT_LPWSTR: the bytes as given (already converted and scrambled).
    Frame &LogonText(uint32_t id, const Bytes &bytes);

    /// Kind 2 items: a VT_UI4, a VT_UI1 (its byte and three zeros), a VT_LPWSTR, and a
    /// VECTOR|UI1 of the bytes given.
    Frame &PropU4(uint32_t id, uint32_t value);
    Frame &PropU1(uint32_t id, uint8_t value);
    Frame &PropText(uint32_t id, const std::string &text);
    Frame &PropBytes(uint32_t id, const std::string &bytes);
    /// A receive's body (PROPID_M_BODY): only its buffer size travels.
    Frame &PropBodyRoom(uint32_t room);

    Bytes Done() const;

private:
    Bytes bytes_;
};

/// Hex dump for failure messages: "00 00 00 40 12 34 ..." in rows of 16.
std::string Hex(const Bytes &bytes);

}  // namespace frames

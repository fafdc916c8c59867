// The gateway's side of the remote protocol codec: reading a request frame that came from
// outside, and building the reply frame. Works on bytes only; the session moves them.
//
// Request reading trusts nothing: every length and count is checked against the end of the
// frame before it is used, and a frame that breaks the format gives a reason instead of a
// request. Values that point into the frame (strings, byte vectors) stay valid as long as
// the frame's bytes do, and may be written through (the session lets the runtime write a
// sent message's id into the request's own bytes).
//
// Wire format: see remote_client/msg.h (header of ten big-endian words, then typed items)
// and remote_client/frame_layout.h (where the header's words lie).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/uio.h>

#include "gateway/mapped_buffer.h"
#include "platform/msmq/mqtypes.h"

namespace gateway {

/// One item of a request, as it arrived.
struct WireItem {
    uint32_t kind = 0;
    uint32_t id = 0;
    VARTYPE vt = 0;
    uint16_t reserved[3] = {0, 0, 0};
    uint32_t status = 0;
    /// VT_I2, VT_UI2, VT_BOOL (low 16 bits), VT_I4, VT_UI4: the number; VT_UI1: the byte.
    uint32_t number = 0;
    /// Strings and vectors: the two length words. VECTOR|UI4: both are element counts.
    uint32_t len1 = 0, len2 = 0;
    /// Strings (EBCDIC, as received), VECTOR|UI1 bytes, VECTOR|UI4 elements (big-endian),
    /// VT_CLSID's 16 bytes: len1 bytes (4 * len1 for VECTOR|UI4) inside the frame.
    uint8_t *bytes = nullptr;
};

/// A parsed request. The vectors keep their storage from one request to the next.
struct WireRequest {
    uint32_t length = 0;
    uint32_t version = 0;
    uint32_t opcode = 0;
    uint32_t status = 0;
    std::vector<WireItem> params;    // kind 16, in order
    std::vector<WireItem> msgProps;  // kind 2, in order
    std::vector<WireItem> extra;     // kind 15, in order
    uint32_t objectPropCount = 0;    // kind 1: counted, not served

    /// The last API parameter with this id, or null.
    const WireItem *Param(uint32_t id) const;
    /// The number of the last API parameter with this id, or `missing`.
    uint32_t ParamNumber(uint32_t id, uint32_t missing = 0) const;
};

/// Why a request was refused.
enum class WireError {
    NONE,
    SHORT_HEADER,      // fewer than 40 bytes, or a length word other than the frame's size
    BAD_VERSION,       // version word other than 0x12345678
    CUT_ITEM,          // an item or its value runs past the end of the frame
    BAD_KIND,          // an item kind a request cannot carry
    BAD_VT,            // a value type outside the encodings
    BAD_LENGTH,        // a GUID whose length words are not 16
    TOO_MANY_ITEMS,    // more than 65535 entries of one array
};

const char *WireErrorText(WireError error);

/// Parses frame[0..size): the whole frame, length word included. `out` is overwritten;
/// its items point into frame. When the header was readable (at least 40 bytes), opcode
/// is set even for a refused request so that the refusal can echo it.
WireError ParseRequest(uint8_t *frame, uint32_t size, WireRequest &out);

/// Builds one reply frame: the header, then items, then Finish writes the length.
class ReplyWriter {
public:
    /// Starts a reply to `opcode` with the call's status; forgets the previous reply but
    /// keeps the storage.
    void Begin(uint32_t opcode, MqStatus status);
    /// Replaces the header's status (for a call whose outcome is known only at the end).
    void SetStatus(MqStatus status);
    /// The item header: kind, id, vt, the reserved words, status. The value follows.
    void ItemHeader(uint32_t kind, uint32_t id, VARTYPE vt, const uint16_t reserved[3], MqStatus status);
    void U32(uint32_t value);
    void U16(uint16_t value);
    void Bytes(const void *data, size_t n);
    /// Bytes sent from where they are instead of copied into the reply: they must stay as
    /// they are until the reply is written (a received body, in the session's body buffer).
    /// One such run per reply; another one is copied.
    void LendBytes(const void *data, size_t n);
    /// A VT_UI4 API parameter (kind 16).
    void ParamU32(uint32_t id, uint32_t value);
    /// A VT_LPWSTR API parameter from code-page-437 text, converted to EBCDIC.
    void ParamString(uint32_t id, const char *text, uint32_t n);
    /// A string value (two length words n, then n characters converted to EBCDIC).
    void StringValue(const char *text, uint32_t n);
    /// Writes the frame length; returns the reply's own bytes, which are the whole frame
    /// unless a run was lent (the frame is always the runs of Pieces).
    const SessionBytes &Finish();
    /// The frame as up to three runs in order: the reply's own bytes, with a lent run in
    /// their middle. Returns their count.
    int Pieces(iovec pieces[3]) const;
    /// Frees storage that a large reply grew beyond `keep` bytes (once the reply is written).
    void GiveBack(size_t keep);
    size_t capacity() const { return buffer_.capacity(); }

private:
    SessionBytes buffer_;
    const uint8_t *lent_ = nullptr;  // the lent run, which goes at buffer_ offset lentAt_
    size_t lentSize_ = 0;
    size_t lentAt_ = 0;
};

/// Big-endian reads and writes of the wire.
inline uint32_t GetU32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint16_t GetU16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
inline void PutU32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace gateway

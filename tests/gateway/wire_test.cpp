// The gateway's request reader and reply writer against byte fixtures written from the
// protocol's description: valid frames, every cut-off of one, and the malformed cases.
#include <gtest/gtest.h>

#include <vector>

#include "gateway/wire.h"

namespace {

using gateway::ParseRequest;
using gateway::ReplyWriter;
using gateway::SessionBytes;
using gateway::WireError;
using gateway::WireRequest;
using Bytes = std::vector<uint8_t>;

// Builds request frames byte by byte, runs them through ParseRequest and checks the parsed fields
// or the error, then compares ReplyWriter's output with a frame built the same way. A frame is a
// 40-byte header, with big-endian length, fixed marker and opcode, followed by items. Tests append
// items to a header and then call SetLength, because the length word must equal the size handed to
// the parser.
Bytes Header(uint32_t length, uint32_t opcode) {
    Bytes b = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
               0x12, 0x34, 0x56, 0x78, 0, 0, 0, uint8_t(opcode)};
    b.resize(40, 0);
    return b;
}

void Append(Bytes &b, std::initializer_list<uint8_t> more) { b.insert(b.end(), more); }

// Call it after the last Append; it overwrites the first four bytes, so the frame must have at
// least four.
void SetLength(Bytes &b) {
    uint32_t n = uint32_t(b.size());
    b[0] = uint8_t(n >> 24), b[1] = uint8_t(n >> 16), b[2] = uint8_t(n >> 8), b[3] = uint8_t(n);
}

TEST(WireRequest, ReadsTheCloseQueueRequestOfHandleFive) {
    Bytes frame = Header(64, 11);
    // One 24-byte item: kind 0x10, id 0x10005, type 0x13 and two zero bytes, eight more zero
    // bytes, then the value 5 at offset 20. With the header that makes the 64 given above.
    Append(frame, {0, 0, 0, 0x10, 0, 1, 0, 5, 0, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
    WireRequest request;
    ASSERT_EQ(ParseRequest(frame.data(), uint32_t(frame.size()), request), WireError::NONE);
    EXPECT_EQ(request.opcode, 11u);
    ASSERT_EQ(request.params.size(), 1u);
    EXPECT_EQ(request.params[0].id, 0x10005u);
    EXPECT_EQ(request.ParamNumber(0x10005), 5u);
    // An id that is not in the request yields the caller's default.
    EXPECT_EQ(request.ParamNumber(0x10009, 77), 77u);
}

// A receive with a 1000-byte body buffer, a label of 3 EBCDIC characters and a one-byte
// delivery; the cut at every length shows that no prefix is read beyond its end.
Bytes ReceiveFrame() {
    Bytes frame = Header(0, 8);
    // This item is 28 bytes: its first length is 0, so no data follows, and its second, 0x3E8, is
    // the 1000-byte room.
    Append(frame, {0, 0, 0, 2, 0, 0, 0, 9, 0x10, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0xE8});
    Append(frame, {0, 0, 0, 2, 0, 0, 0, 11, 0, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 3, 0xC1, 0xC2, 0xC3});
    // A one-byte value sits first in its four-byte slot, so 1, 0, 0, 0 reads as 1 and not as
    // 0x01000000.
    Append(frame, {0, 0, 0, 2, 0, 0, 0, 5, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
    SetLength(frame);
    return frame;
}

TEST(WireRequest, ReadsMessagePropertiesInPlace) {
    Bytes frame = ReceiveFrame();
    WireRequest request;
    ASSERT_EQ(ParseRequest(frame.data(), uint32_t(frame.size()), request), WireError::NONE);
    ASSERT_EQ(request.msgProps.size(), 3u);
    EXPECT_EQ(request.msgProps[0].vt, 0x1011);
    EXPECT_EQ(request.msgProps[0].len1, 0u);
    EXPECT_EQ(request.msgProps[0].len2, 1000u);
    EXPECT_EQ(request.msgProps[1].len1, 3u);
    // The second item starts at 68 (40 + 28), and its characters follow a 20-byte item header and
    // two 4-byte lengths. The pointer leads into the frame, which must therefore outlive the
    // request.
    EXPECT_EQ(request.msgProps[1].bytes, frame.data() + 68 + 20 + 8);
    EXPECT_EQ(request.msgProps[2].number, 1u);
}

TEST(WireRequest, EveryCutOffFrameIsRefusedUnlessItEndsBetweenItems) {
    const Bytes whole = ReceiveFrame();
    // The header ends at 40 and the items at 68, 99 and 123; a frame cut there is simply a valid
    // one with fewer items.
    const size_t boundaries[] = {40, 68, 99, whole.size()};
    for (size_t size = 0; size <= whole.size(); ++size) {
        SCOPED_TRACE(size);
        // An exact copy, so that a read past `size` is a read past the allocation.
        Bytes cut(whole.begin(), whole.begin() + long(size));
        // Makes the length word agree with the cut, so that the refusal comes from the header or
        // item checks and not from a mismatch. Below four bytes there is no room for it.
        if (size >= 4) SetLength(cut);
        WireRequest request;
        WireError error = ParseRequest(cut.data(), uint32_t(cut.size()), request);
        bool boundary = std::find(std::begin(boundaries), std::end(boundaries), size) != std::end(boundaries);
        if (boundary) {
            EXPECT_EQ(error, WireError::NONE);
        } else {
            EXPECT_NE(error, WireError::NONE);
        }
    }
}

TEST(WireRequest, RefusesMalformedFrames) {
    struct Case {
        const char *name;
        std::initializer_list<uint8_t> item;
        WireError expected;
    };
    // Each row breaks one rule. In the element count row, 0x40000001 elements of 4 bytes come to
    // 0x100000004, which 32-bit arithmetic would cut to 4, just the number of bytes that follow.
    // The GUID row has all 16 bytes present, so only its stated length of 12 is wrong.
    const Case cases[] = {
        {"string longer than the frame", {0, 0, 0, 16, 0, 1, 0, 0xB, 0, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, WireError::CUT_ITEM},
        {"element count beyond 32 bits of bytes", {0, 0, 0, 16, 0, 1, 0, 0x1B, 0x10, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 1, 0x40, 0, 0, 1, 0, 0, 0, 0}, WireError::CUT_ITEM},
        {"GUID of 12 bytes", {0, 0, 0, 16, 0, 1, 0, 0xC, 0, 72, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, WireError::BAD_LENGTH},
        {"value type 0x55", {0, 0, 0, 2, 0, 0, 0, 9, 0, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, WireError::BAD_VT},
        {"VT_BOOL is read, kind 4 is not", {0, 0, 0, 4, 0, 0, 0, 9, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, WireError::BAD_KIND},
        {"kind 3 only in replies", {0, 0, 0, 3, 0, 0, 0, 101, 0, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, WireError::BAD_KIND},
        {"item header cut", {0, 0, 0, 2, 0, 0, 0, 9, 0, 19}, WireError::CUT_ITEM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = Header(0, 7);
        Append(frame, c.item);
        SetLength(frame);
        WireRequest request;
        EXPECT_EQ(ParseRequest(frame.data(), uint32_t(frame.size()), request), c.expected);
        EXPECT_EQ(request.opcode, 7u);  // still known, for the refusal's reply
    }

    Bytes frame = Header(40, 7);
    // Exchanges the outer bytes of the marker, 12 34 56 78 becoming 78 34 56 12, while length and
    // opcode stay valid.
    frame[4] = 0x78, frame[7] = 0x12;
    WireRequest request;
    EXPECT_EQ(ParseRequest(frame.data(), 40, request), WireError::BAD_VERSION);
    frame = Header(41, 7);
    EXPECT_EQ(ParseRequest(frame.data(), 40, request), WireError::SHORT_HEADER);  // length word is not the size
}

TEST(WireRequest, AtMost65535EntriesPerArray) {
    // The limit and one past it. All the items carry the same id, so repeats are accepted and each
    // counts towards the limit.
    for (uint32_t count : {65535u, 65536u}) {
        Bytes frame = Header(0, 7);
        for (uint32_t i = 0; i < count; ++i)
            Append(frame, {0, 0, 0, 2, 0, 0, 0, 7, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
        SetLength(frame);
        WireRequest request;
        EXPECT_EQ(ParseRequest(frame.data(), uint32_t(frame.size()), request),
                  count == 65535 ? WireError::NONE : WireError::TOO_MANY_ITEMS);
    }
}

TEST(ReplyWriter, WritesHeaderItemsAndEbcdicStrings) {
    ReplyWriter reply;
    reply.Begin(16, 0xC00E0003);
    reply.ParamU32(0x10001, 5);
    reply.ParamString(0x10002, "TEST", 4);
    const SessionBytes &finished = reply.Finish();
    const Bytes frame(finished.begin(), finished.end());
    Bytes expected = Header(40 + 24 + 32, 16);
    expected[32] = 0xC0, expected[33] = 0x0E, expected[34] = 0, expected[35] = 3;
    Append(expected, {0, 0, 0, 0x10, 0, 1, 0, 1, 0, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
    Append(expected, {0, 0, 0, 0x10, 0, 1, 0, 2, 0, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      0, 0, 0, 4, 0, 0, 0, 4, 0xE3, 0xC5, 0xE2, 0xE3});
    EXPECT_EQ(frame, expected);
}

}  // namespace

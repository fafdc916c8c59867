// Where the fields of a remote protocol frame lie: the header's word offsets and the sizes of
// the header, the length word and an item's head, named once for the client and the gateway.
//
// A frame is the 40-byte header, ten big-endian words
//     length, version, opcode, reserved1..reserved5, status, reserved6
// followed by items until `length`. Every item opens with a 20-byte head
//     kind (u32), id (u32), vt (u16), three reserved u16, status (u32)
// and its value follows, encoded by vt (remote_client/msg.h).
#pragma once

#include <cstdint>

/// The frame's first word: the length of the whole frame, this word included.
constexpr uint32_t MSG_LENGTH_OFFSET = 0;
constexpr uint32_t MSG_LENGTH_SIZE = 4;
constexpr uint32_t MSG_VERSION_OFFSET = 4;
constexpr uint32_t MSG_OPCODE_OFFSET = 8;
/// reserved1 to reserved5, five words.
constexpr uint32_t MSG_RESERVED1_OFFSET = 12;
constexpr uint32_t MSG_STATUS_OFFSET = 32;
constexpr uint32_t MSG_RESERVED6_OFFSET = 36;
constexpr uint32_t MSG_HEADER_SIZE = 40;

/// The version word of every request and reply.
constexpr uint32_t MSG_VERSION = 0x12345678;

/// The largest length word a frame can carry: the client reads the word as signed, and a
/// length of 0 or less is no frame to it.
constexpr uint32_t MSG_LENGTH_MAX = 0x7FFFFFFF;

/// The head of every item, before its value.
constexpr uint32_t MSG_ITEM_HEADER_SIZE = 20;

static_assert(MSG_RESERVED1_OFFSET + 5 * 4 == MSG_STATUS_OFFSET, "five reserved words before the status");
static_assert(MSG_RESERVED6_OFFSET + 4 == MSG_HEADER_SIZE, "reserved6 is the header's last word");
static_assert(MSG_ITEM_HEADER_SIZE == 4 + 4 + 4 * 2 + 4, "kind, id, vt and three reserved, status");

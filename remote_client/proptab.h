// Property descriptor table: for each call opcode (1 to 25) and MSMQ property id, whether
// the property is only an input of the call or an output that the client copies back.
//
// Consulted by the unpacker for every property item of a reply, by the packer for the
// buffer length of an output string, and by the request check for writable memory.
// The table is constant data: it needs no initialisation and any thread may read it.
#pragma once

#include <cstdint>

enum PropertyDirection : uint32_t {
    DIR_NONE = 0,   // no direction for this call: packed like an input, never copied back
    DIR_IN = 1,     // input: packed, never copied back
    DIR_OUT = 2,    // output: packed with its buffer, copied back from the reply
    DIR_INOUT = 3,  // treated exactly as DIR_OUT; the table holds no such entry
};

/// Kept for callers that fill the table before first use; the data is constant, so this
/// does nothing.
void InitPropertyTable();

/// The direction of property `id` in call `opcode`: message properties 1-49, queue
/// properties 101-113, machine properties 201-205. DIR_NONE for opcode 0 or above 25 and
/// for every other id (the logon opcode 257 and its parameters 0x20001-0x20004 included).
uint32_t GetPropertyDirection(uint32_t opcode, uint32_t id);

/// True for DIR_OUT and DIR_INOUT.
inline bool IsOutputDirection(uint32_t direction) { return direction == DIR_OUT || direction == DIR_INOUT; }

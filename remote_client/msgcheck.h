// Request check of the message layer: refuses property arrays that the client cannot send,
// before a request is packed, so that such a call costs no traffic and still ends with a
// proper MSMQ status.
//
// What goes in: a MsgRecord whose opcode and property arrays are set (msgcheck.cpp).
// What comes out: true when the request may be sent; otherwise false with record.status
// set to the first problem found: MQ_ERROR_INVALID_PARAMETER (an array cannot be read or
// written, or a required value is unusable), MQ_ERROR_PROPERTY (an entry refused for the
// call), MQ_ERROR_ILLEGAL_PROPERTY_VT (a value of an unsupported type),
// MQ_ERROR_INSUFFICIENT_PROPERTIES (a required property is missing). Every refused entry
// gets its own reason in its status entry when the array has statuses; all entries are
// checked even after the first problem. Nothing is printed.
//
// The memory probes are null tests (remote_client/probes.h).
#pragma once

#include <cstdint>

#include "platform/msmq/mqtypes.h"
#include "remote_client/msg.h"


/// True for VT_NULL, VT_I2, VT_I4, VT_UI1, VT_UI2, VT_UI4, VT_LPSTR, VT_LPWSTR, VT_CLSID,
/// VT_VECTOR|VT_UI1 and VT_VECTOR|VT_UI4; false for every other type, VT_BOOL included.
bool MSGCheckVarType(const MQPROPVARIANT &value);

/// True when the memory the value refers to can be used: a string readable to its end
/// (length -1) or for `length` bytes, a GUID for 16 bytes, a vector for its cElems
/// elements; for an output direction (DIR_OUT, DIR_INOUT) also writable, except a string
/// read to its end. Every other type: true.
bool MSGCheckPropBuffer(uint32_t direction, const MQPROPVARIANT &value, int32_t length);

/// The check of the whole record (see the file comment). Opcode 4 checks only the
/// arrays' memory; extraProps is never checked.
bool MSGCheckProps(MsgRecord &record);

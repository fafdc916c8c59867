// Request message layer of the remote protocol: the MsgRecord of one call, packing it into
// a request frame and unpacking a reply frame into the record and the caller's properties.
//
// The codec works on the record's ByteArray only and never touches a socket, so both the
// client and the gateway use it (the gateway reads requests with the same item readers).
//
// Wire format, all numbers big-endian. A frame is a 40-byte header
//     length (whole frame), version 0x12345678, opcode, reserved1..5, status, reserved6
// (offsets in remote_client/frame_layout.h) followed by items until `length`:
//     kind (1 object property, 2 message property, 3 object property in replies,
//           15 logon parameter, 16 API parameter), id, vt, three reserved u16, status,
//     value, encoded by vt:
//       VT_NULL          u32 0, u32 0
//       VT_I2, VT_UI2    u16 value, u16 0
//       VT_I4, VT_UI4    u32 value
//       VT_BOOL          u32, the 16-bit value sign-extended
//       VT_UI1           the value's first 4 bytes as they lie in memory
//       VT_LPSTR/LPWSTR  u32 len1, u32 len2, len1 characters in EBCDIC code page 037
//       VT_CLSID         u32 16, u32 16, Data1 u32, Data2 u16, Data3 u16, Data4 8 bytes
//       VECTOR|UI1       u32 len1, u32 len2, len1 bytes (a receive's body: u32 0, u32 n)
//       VECTOR|UI4       u32 len1 (bytes) or count, u32, the elements as u32
// Strings are single-byte in both string types. Logon domain, user and password are
// scrambled after conversion (MSGScramble) with the key shared with the gateway; without a
// key (MSGScrambleKey null) packing them fails.
//
// Truth-valued calls return true, or false after their report (rverrors.h). A failed
// MSGPack leaves the body half written (do not send it); a failed MSGUnpack leaves what it
// had copied. A reply that breaks the server's rules (a string longer than the caller's
// buffer, more bytes than a caller's vector holds, a vector of another element count,
// a value type the caller's memory cannot take) fails with message 2 or 7 and writes
// nothing outside the caller's memory.
#pragma once

#include <cstdint>

#include "platform/msmq/mqtypes.h"
#include "remote_client/bytear.h"
#include "remote_client/frame_layout.h"

constexpr uint32_t MSG_MAX_PROPS = 65535;

enum MsgItemKind : uint32_t {
    ITEM_PROP = 1,
    ITEM_MSG_PROP = 2,
    ITEM_PROP_ALT = 3,
    ITEM_EXTRA_PROP = 15,
    ITEM_API_PARAM = 16,
};

/// Call opcodes.
enum MsgOpcode : uint32_t {
    OP_CREATE_QUEUE = 1,
    OP_DELETE_QUEUE = 2,
    OP_LOCATE_BEGIN = 3,
    OP_LOCATE_NEXT = 4,
    OP_LOCATE_END = 5,
    OP_OPEN_QUEUE = 6,
    OP_SEND_MESSAGE = 7,
    OP_RECEIVE_MESSAGE = 8,
    OP_CREATE_CURSOR = 9,
    OP_CLOSE_CURSOR = 10,
    OP_CLOSE_QUEUE = 11,
    OP_SET_QUEUE_PROPERTIES = 12,
    OP_GET_QUEUE_PROPERTIES = 13,
    OP_PATH_NAME_TO_FORMAT_NAME = 16,
    OP_HANDLE_TO_FORMAT_NAME = 17,
    OP_INSTANCE_TO_FORMAT_NAME = 18,
    OP_GET_MACHINE_PROPERTIES = 19,
    OP_GET_SECURITY_CONTEXT = 20,
    OP_FREE_SECURITY_CONTEXT = 21,
    OP_BEGIN_TRANSACTION = 22,
    OP_COMMIT_TRANSACTION = 23,
    OP_ABORT_TRANSACTION = 24,
    OP_LOGON = 257,
};

/// API parameter ids (items of kind 16).
enum MsgApiParam : uint32_t {
    API_FORMAT_NAME_LENGTH = 0x10001,
    API_FORMAT_NAME = 0x10002,
    API_ENUM_HANDLE = 0x10003,
    API_PROP_COUNT = 0x10004,
    API_QUEUE_HANDLE = 0x10005,
    API_CURSOR_HANDLE = 0x10006,
    API_ACCESS = 0x10007,
    API_SHARE_MODE = 0x10008,
    API_TIMEOUT = 0x10009,
    API_ACTION = 0x1000A,
    API_PATH_NAME = 0x1000B,
    API_GUID = 0x1000C,
    API_SECURITY_DESCRIPTOR = 0x1000D,
    API_TRANSACTION = 0x1000E,
    API_FLAGS = 0x1000F,
    API_RETAINING = 0x10016,
    API_COMMIT_FLAGS = 0x10017,
    API_RM_FLAGS = 0x10018,
    API_ABORT_REASON = 0x10019,
    API_ASYNC_ABORT = 0x1001A,
    API_LIST1 = 0x1001B,
    API_LIST2 = 0x1001C,
    API_CERT = 0x1001D,
    API_SECURITY_CONTEXT = 0x1001E,
};

/// Logon parameters (items of kind 15); the last three are scrambled.
enum MsgLogonParam : uint32_t {
    LOGON_PROCESS_ID = 0x20001,
    LOGON_DOMAIN = 0x20002,
    LOGON_USER = 0x20003,
    LOGON_PASSWORD = 0x20004,
};

/// A caller's property set, shaped as MQMSGPROPS; statuses may be null.
struct PropArray {
    uint32_t count;
    PROPID *ids;
    MQPROPVARIANT *values;
    MqStatus *statuses;
};

/// A counted list of 32-bit numbers (locate requests).
struct U32List {
    uint32_t count;
    uint32_t *values;
};

/// One call. Everything it points to belongs to the caller; the record owns only `body`.
struct MsgRecord {
    uint32_t version;
    uint32_t length;
    uint32_t opcode;
    uint32_t reserved1, reserved2, reserved3, reserved4, reserved5;
    uint32_t reserved6;
    MqStatus status;
    uint32_t queueHandle;
    uint32_t access;
    uint32_t shareMode;
    uint32_t timeout;
    uint32_t enumHandle;
    uint32_t cursorHandle;
    uint32_t action;
    GUID *guid;
    uint32_t transaction;  // of a send or receive
    uint32_t securityDescriptor;
    uint32_t flags;  // bit 0: the caller gave no format-name buffer
    char *formatName;
    uint32_t formatNameLength;  // characters, in and out
    char *pathName;
    uint32_t securityContext;
    uint32_t certLength;
    uint8_t *cert;
    U32List list1;
    U32List list2;
    PropArray objectProps;
    PropArray msgProps;
    PropArray extraProps;
    uint32_t txHandle;  // of begin, commit and abort
    uint32_t retaining;
    uint32_t commitFlags;
    uint32_t rmFlags;
    uint32_t abortReason;
    uint32_t asyncAbort;
    ByteArray body;  // the request while packing, the reply after receiving
};

// Record lifecycle.
/// BAInit on body, then MSGReset.
bool MsgInit(MsgRecord &record);
/// Keeps body's storage, clears every other field, version 0x12345678, body = 4-byte placeholder.
bool MSGReset(MsgRecord &record);
/// Frees body and clears the record; always true.
bool MsgRelease(MsgRecord &record);

// Numbers and blocks at body's cursor (numbers in network order on the wire).
bool MSGAddDWord(MsgRecord &record, uint32_t value);
bool MSGAddWord(MsgRecord &record, uint16_t value);
bool MSGGetDWord(MsgRecord &record, uint32_t *value);
bool MSGGetWord(MsgRecord &record, uint16_t *value);
/// Adding form: n bytes from source, unchanged.
bool MSGCopyObject(MsgRecord &record, const void *source, uint32_t n);
/// Reading form: n bytes into destination, unchanged.
bool MSGCopyObject(MsgRecord &record, uint32_t n, void *destination);
/// A new zero-filled block of max(n, size) bytes holding the next n bytes (free() it).
/// A reply too short fails before anything is allocated; *block is null on failure.
bool MSGGetObject(MsgRecord &record, void **block, uint32_t n, uint32_t size);
/// Skips n bytes.
bool MSGIgnorObject(MsgRecord &record, uint32_t n);

// Items.
/// One item; length -1 sends a string's own length, otherwise length bytes of its buffer.
/// Message 7 for a vt outside the encodings.
bool MSGPackVariant(MsgRecord &record, uint32_t kind, uint32_t id, int32_t length, const MQPROPVARIANT &value,
                    MqStatus status);
bool MSGPackAPIParamDWord(MsgRecord &record, uint32_t id, uint32_t value);
bool MSGPackAPIParamHandle(MsgRecord &record, uint32_t id, uint32_t handle);
/// Null adds nothing.
bool MSGPackAPIParamWStr(MsgRecord &record, uint32_t id, const char *text);
bool MSGPackAPIParamCaul(MsgRecord &record, uint32_t id, uint32_t count, const uint32_t *values);
bool MSGPackAPIParamGuid(MsgRecord &record, uint32_t id, const GUID *guid);
/// VT_VECTOR|VT_UI1 over the block, VT_NULL when it is null.
bool MSGPackPrivateObject(MsgRecord &record, uint32_t id, const uint8_t *block, uint32_t length);

/// Builds the request frame in body: header, the flags parameter when not 0, the opcode's
/// API parameters, the object properties (not for opcode 4), message and logon properties,
/// then the frame length over the first word. The frame is body's content.
bool MSGPack(MsgRecord &record);

/// Parses the reply frame in body into the record (header fields, API parameters) and the
/// caller's property values and statuses, in the order of the request's entries. The
/// reply's opcode decides the directions. Messages: 2 (frame shorter than its length word,
/// cut-off item, or a value larger than the caller's memory), 8 (version), 9 (more items than
/// entries), 11 (item kind), 12 (API parameter), 13 (other order), 7 and 14 (values).
bool MSGUnpack(MsgRecord &record);

/// Reads one value (vt, reserved words, status, value). The value is stored only for an
/// output direction; VT_NULL clears it always. A caller type of VT_NULL lets the reader
/// allocate strings, GUIDs and vectors (the caller frees them); any other caller type must
/// match the reply's memory type and take its size. stringRoom is the size in bytes of the
/// caller's string buffer, terminator included.
bool MSGUnpackVariant(MsgRecord &record, uint32_t direction, MQPROPVARIANT *value, MqStatus *status,
                      int64_t stringRoom = 0);
bool MSGGetDWordProp(MsgRecord &record, uint32_t direction, uint32_t *value);
bool MSGGetHandleProp(MsgRecord &record, uint32_t direction, uint32_t *handle);
/// Reads a string into buffer, which holds `room` bytes.
bool MSGGetWStrProp(MsgRecord &record, uint32_t direction, char *buffer, int64_t room);
bool MSGGetGuidProp(MsgRecord &record, uint32_t direction, GUID *guid);

/// True when id occurs in array `kind` (1, 2 or 15); *value names its last occurrence.
bool MSGFindProp(const MsgRecord &record, uint32_t kind, uint32_t id, MQPROPVARIANT **value);
/// The buffer length an output string of msgProps travels with: its companion length
/// property (label, response, admin, destination and status queues), 0 without one, and
/// -1 for any other id and for properties that are not outputs of the call.
int32_t MSGGetPropLength(const MsgRecord &record, uint32_t id);

/// Code page 437 to EBCDIC 037 (direction 1) or back (any other value); in place allowed.
void MSGConvertChars(const void *source, void *destination, uint32_t n, int direction);
extern const uint8_t outboundCodeTable[256];
extern const uint8_t inboundCodeTable[256];

/// XORs every window of k key bytes, sliding by one, over the n bytes (n < k: one partial
/// window). Its own inverse.
void MSGScramble(uint8_t *buffer, int32_t n, const uint8_t *key, int32_t k);
constexpr int32_t MSG_SCRAMBLE_KEY_LENGTH = 8;
/// The default of WENDMARK_SCRAMBLE_KEY, shared by client and gateway.
#define MSG_DEFAULT_SCRAMBLE_KEY "5A3C96E10F7B48D2"
/// Parses 16 hex digits into 8 key bytes; false for anything else.
bool MSGParseScrambleKey(const char *text, uint8_t key[MSG_SCRAMBLE_KEY_LENGTH]);
/// What client and gateway say of a WENDMARK_SCRAMBLE_KEY that they refuse.
#define MSG_SCRAMBLE_KEY_REFUSED "WENDMARK_SCRAMBLE_KEY wants 16 hexadecimal digits"
/// The one reading of WENDMARK_SCRAMBLE_KEY, for client and gateway alike: unset or empty
/// gives the default key, 16 hex digits give theirs. Anything else is refused: false, and
/// `key` is untouched. A refused setting never falls back to the default: a client would
/// then send its password under a key the gateway does not share.
bool MSGReadScrambleKeySetting(uint8_t key[MSG_SCRAMBLE_KEY_LENGTH]);
/// The client's key: WENDMARK_SCRAMBLE_KEY as MSGReadScrambleKeySetting reads it, once per
/// process. Null when the setting is refused; then no logon string can be packed.
const uint8_t *MSGScrambleKey();

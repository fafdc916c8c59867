// The MQI message descriptor (MQMD) and the extension record that carries one inside an
// MSMQ-style message: the one meeting point of a message that crosses between the two APIs.
//
// Header only, no calls into either library: the MQI library writes and finds the record,
// and the native driver, which speaks only the MSMQ-style API, builds and reads the same
// record without the MQI library. Names, the version 1 layout and values are the published
// ones, so that callers written here build unchanged against another MQI library; callers
// above platform/ use only those published names.
//
// The record, as the MQI library writes it into a message's extension and as MSMQ-style
// readers get it in PROPID_M_EXTENSION: a 4-byte little-endian record size, the 16-byte
// MQMD_EXTENSION_TAG in its in-memory byte order, then the MQMD (344 bytes in all). An
// extension is a run of such records, each tagged by its own GUID.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/win/win.h"

typedef int32_t MQLONG;
typedef char MQCHAR;
typedef unsigned char MQBYTE;

typedef MQCHAR MQCHAR4[4];
typedef MQCHAR MQCHAR8[8];
typedef MQCHAR MQCHAR12[12];
typedef MQCHAR MQCHAR28[28];
typedef MQCHAR MQCHAR32[32];
typedef MQCHAR MQCHAR48[48];
typedef MQBYTE MQBYTE24[24];
typedef MQBYTE MQBYTE32[32];

/// Message descriptor, version 1: 324 bytes.
struct MQMD {
    MQCHAR4 StrucId;            // "MD  "
    MQLONG Version;             // MQMD_VERSION_1
    MQLONG Report;              // report options
    MQLONG MsgType;             // MQMT_*
    MQLONG Expiry;              // tenths of a second, or MQEI_UNLIMITED
    MQLONG Feedback;            // MQFB_*
    MQLONG Encoding;            // numeric encoding of the data
    MQLONG CodedCharSetId;      // character set of the data
    MQCHAR8 Format;             // format name of the data
    MQLONG Priority;            // MQPRI_*, or 0 to 9
    MQLONG Persistence;         // MQPER_*
    MQBYTE24 MsgId;             // message identifier
    MQBYTE24 CorrelId;          // correlation identifier
    MQLONG BackoutCount;        // times the message was backed out
    MQCHAR48 ReplyToQ;          // queue for replies
    MQCHAR48 ReplyToQMgr;       // its queue manager
    MQCHAR12 UserIdentifier;    // identity context
    MQBYTE32 AccountingToken;   // identity context
    MQCHAR32 ApplIdentityData;  // identity context
    MQLONG PutApplType;         // origin context: MQAT_*
    MQCHAR28 PutApplName;       // origin context
    MQCHAR8 PutDate;            // origin context: YYYYMMDD
    MQCHAR8 PutTime;            // origin context: HHMMSSTH
    MQCHAR4 ApplOriginData;     // origin context
};
static_assert(sizeof(MQMD) == 324, "MQMD version 1 is 324 bytes");

// Descriptor values.
constexpr MQLONG MQMD_VERSION_1 = 1;
constexpr MQLONG MQRO_NONE = 0;
constexpr MQLONG MQMT_REQUEST = 1;
constexpr MQLONG MQMT_REPLY = 2;
constexpr MQLONG MQMT_REPORT = 4;
constexpr MQLONG MQMT_DATAGRAM = 8;
constexpr MQLONG MQEI_UNLIMITED = -1;
constexpr MQLONG MQFB_NONE = 0;
constexpr MQLONG MQENC_NATIVE = 0x00000222;
constexpr MQLONG MQCCSI_Q_MGR = 0;
constexpr MQLONG MQPRI_PRIORITY_AS_Q_DEF = -1;
constexpr MQLONG MQPER_NOT_PERSISTENT = 0;
constexpr MQLONG MQPER_PERSISTENT = 1;
constexpr MQLONG MQPER_PERSISTENCE_AS_Q_DEF = 2;
constexpr MQLONG MQAT_NO_CONTEXT = 0;
#define MQFMT_NONE "        "

/// MsgId and CorrelId values that mean "none": 24 zero bytes. With MQGET, a descriptor whose
/// MsgId and CorrelId are none takes the next message whatever its identifiers.
inline constexpr MQBYTE24 MQMI_NONE = {0};
inline constexpr MQBYTE24 MQCI_NONE = {0};

/// Default values. MQMD md = MQMD_DEFAULT; (or {MQMD_DEFAULT}) gives a descriptor that puts
/// a datagram of the queue's persistence and never expires, and gets any message.
inline constexpr MQMD MQMD_DEFAULT = {
    {'M', 'D', ' ', ' '}, MQMD_VERSION_1, MQRO_NONE, MQMT_DATAGRAM, MQEI_UNLIMITED, MQFB_NONE,
    MQENC_NATIVE, MQCCSI_Q_MGR, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
    MQPRI_PRIORITY_AS_Q_DEF, MQPER_PERSISTENCE_AS_Q_DEF, {0}, {0}, 0, {0}, {0}, {0}, {0}, {0},
    MQAT_NO_CONTEXT, {0}, {0}, {0}, {0}};

/// Tag of the extension record that carries an MQMD: the GUID
/// {595B4981-8FBE-11D0-864D-00A024EDE0AF}, written in its in-memory byte order
/// (81 49 5B 59 BE 8F D0 11 86 4D 00 A0 24 ED E0 AF).
inline constexpr GUID MQMD_EXTENSION_TAG = {
    0x595B4981, 0x8FBE, 0x11D0, {0x86, 0x4D, 0x00, 0xA0, 0x24, 0xED, 0xE0, 0xAF}};
static_assert(sizeof(GUID) == 16, "a record tag is the GUID's 16 bytes");

// The record itself, for the platform libraries that store and read it. The native driver
// goes through its Extension property buffer instead, under the published names above.
namespace platform {

constexpr uint32_t kRecordHeaderSize = 20;                              // size word and tag
constexpr uint32_t kMqmdRecordSize = kRecordHeaderSize + sizeof(MQMD);  // 344

/// The size word at the start of a record: little-endian whatever the host.
inline uint32_t RecordSizeAt(const uint8_t *record) {
    return static_cast<uint32_t>(record[0]) | static_cast<uint32_t>(record[1]) << 8 |
           static_cast<uint32_t>(record[2]) << 16 | static_cast<uint32_t>(record[3]) << 24;
}

/// Writes the one-record extension that carries md.
inline void WriteMqmdRecord(const MQMD &md, uint8_t (&out)[kMqmdRecordSize]) {
    out[0] = static_cast<uint8_t>(kMqmdRecordSize);
    out[1] = static_cast<uint8_t>(kMqmdRecordSize >> 8);
    out[2] = 0;
    out[3] = 0;
    std::memcpy(out + 4, &MQMD_EXTENSION_TAG, sizeof MQMD_EXTENSION_TAG);
    std::memcpy(out + kRecordHeaderSize, &md, sizeof md);
}

/// Finds the first record tagged MQMD_EXTENSION_TAG in a record sequence, in buffer order.
/// Out: its data and data size. False when there is none before the sequence ends or stops
/// being well formed (a size below 20 or past the end).
inline bool FindMqmdRecord(const void *extension, uint32_t length, const uint8_t **data, uint32_t *size) {
    const uint8_t *p = static_cast<const uint8_t *>(extension);
    uint32_t offset = 0;
    while (p != nullptr && length - offset >= kRecordHeaderSize) {
        const uint8_t *record = p + offset;
        uint32_t recordSize = RecordSizeAt(record);
        if (recordSize < kRecordHeaderSize || recordSize > length - offset) return false;
        if (std::memcmp(record + 4, &MQMD_EXTENSION_TAG, sizeof MQMD_EXTENSION_TAG) == 0) {
            *data = record + kRecordHeaderSize;
            *size = recordSize - kRecordHeaderSize;
            return true;
        }
        offset += recordSize;
    }
    return false;
}

}  // namespace platform

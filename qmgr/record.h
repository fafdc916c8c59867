// The record of a message as the store and the express ring keep it: a fixed header, then
// the extension, the label and the body. Internal to qmgr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qmgr/qmgr.h"

namespace qmgr {

// Packed so that the layout is the same for every build that opens the store.
#pragma pack(push, 1)
struct RecordHeader {
    uint32_t bodyLength;
    uint32_t extensionLength;
    uint32_t labelLength;
    uint8_t msgId[20];
    uint8_t correlationId[20];
    uint8_t mqiMsgId[24];
    uint8_t mqiCorrelId[24];
    uint8_t recoverable;
    uint8_t writer;
    uint8_t hasCorrelation;
    uint8_t reserved;
    uint64_t expiresAtMs;
};
#pragma pack(pop)

inline size_t RecordSize(const qm_message &m) {
    return sizeof(RecordHeader) + size_t(m.extensionLength) + m.labelLength + m.bodyLength;
}

/// Writes the record of m (RecordSize(m) bytes) to out.
inline void WriteRecord(const qm_message &m, char *out) {
    RecordHeader h{};
    h.bodyLength = m.bodyLength;
    h.extensionLength = m.extensionLength;
    h.labelLength = m.labelLength;
    std::memcpy(h.msgId, m.msgId, 20);
    std::memcpy(h.correlationId, m.correlationId, 20);
    std::memcpy(h.mqiMsgId, m.mqiMsgId, 24);
    std::memcpy(h.mqiCorrelId, m.mqiCorrelId, 24);
    h.recoverable = m.recoverable ? 1 : 0;
    h.writer = m.writer;
    h.hasCorrelation = m.hasCorrelation;
    h.expiresAtMs = m.expiresAtMs;
    std::memcpy(out, &h, sizeof h);
    out += sizeof h;
    if (m.extensionLength != 0) std::memcpy(out, m.extension, m.extensionLength);
    out += m.extensionLength;
    if (m.labelLength != 0) std::memcpy(out, m.label, m.labelLength);
    out += m.labelLength;
    if (m.bodyLength != 0) std::memcpy(out, m.body, m.bodyLength);
}

inline bool RecordValid(const void *record, size_t size) {
    if (size < sizeof(RecordHeader)) return false;
    RecordHeader h;
    std::memcpy(&h, record, sizeof h);
    return uint64_t(h.bodyLength) + h.extensionLength + h.labelLength + sizeof h == size;
}

/// The size of a record from its header (of a record that RecordValid accepted, or that the
/// ring holds).
inline size_t RecordSizeOf(const void *record) {
    RecordHeader h;
    std::memcpy(&h, record, sizeof h);
    return sizeof h + size_t(h.bodyLength) + h.extensionLength + h.labelLength;
}

inline uint32_t RecordBodyLength(const void *record) {
    uint32_t n;
    std::memcpy(&n, record, sizeof n);
    return n;
}

inline uint64_t RecordExpiry(const void *record) {
    uint64_t t;
    std::memcpy(&t, static_cast<const char *>(record) + offsetof(RecordHeader, expiresAtMs), sizeof t);
    return t;
}

/// Whether a message that expires at expiresAtMs (0: never) has expired at nowMs.
inline bool Expired(uint64_t expiresAtMs, uint64_t nowMs) { return expiresAtMs != 0 && expiresAtMs <= nowMs; }

/// Points m into the record (valid while the record is).
inline void ReadRecord(const void *record, qm_message *m) {
    RecordHeader h;
    std::memcpy(&h, record, sizeof h);
    const char *p = static_cast<const char *>(record) + sizeof h;
    m->extension = p;
    m->extensionLength = h.extensionLength;
    m->label = p + h.extensionLength;
    m->labelLength = h.labelLength;
    m->body = p + h.extensionLength + h.labelLength;
    m->bodyLength = h.bodyLength;
    std::memcpy(m->msgId, h.msgId, 20);
    std::memcpy(m->correlationId, h.correlationId, 20);
    std::memcpy(m->mqiMsgId, h.mqiMsgId, 24);
    std::memcpy(m->mqiCorrelId, h.mqiCorrelId, 24);
    m->recoverable = h.recoverable;
    m->writer = h.writer;
    m->hasCorrelation = h.hasCorrelation;
    m->expiresAtMs = h.expiresAtMs;
}

}  // namespace qmgr

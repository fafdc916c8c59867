// The descriptor record of a message's extension and the rules for reading a message of the
// other API through the MQI.
#include "platform/mqi/bridge.h"

#include <cstring>

namespace mqi_bridge {

const uint8_t kMqmdTag[16] = {0x81, 0x49, 0x5B, 0x59, 0xBE, 0x8F, 0xD0, 0x11,
                              0x86, 0x4D, 0x00, 0xA0, 0x24, 0xED, 0xE0, 0xAF};

namespace {

uint32_t ReadLittle32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool AllBytes(const uint8_t *p, size_t n, uint8_t value) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != value) return false;
    return true;
}

MQLONG TenthsLeft(uint64_t expiresAtMs, uint64_t nowMs) {
    if (expiresAtMs == 0) return MQEI_UNLIMITED;
    if (expiresAtMs <= nowMs) return 1;  // due now; the store drops it when next met
    uint64_t tenths = (expiresAtMs - nowMs + 99) / 100;
    return tenths > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<MQLONG>(tenths);
}

}  // namespace

void WriteMqmdRecord(const MQMD &md, uint8_t (&out)[kMqmdRecordSize]) {
    out[0] = static_cast<uint8_t>(kMqmdRecordSize);
    out[1] = static_cast<uint8_t>(kMqmdRecordSize >> 8);
    out[2] = 0;
    out[3] = 0;
    memcpy(out + 4, kMqmdTag, sizeof kMqmdTag);
    memcpy(out + kRecordHeaderSize, &md, sizeof md);
}

bool FindMqmdRecord(const void *extension, uint32_t length, const uint8_t **data, uint32_t *size) {
    const uint8_t *p = static_cast<const uint8_t *>(extension);
    uint32_t offset = 0;
    while (p != nullptr && length - offset >= kRecordHeaderSize) {
        uint32_t recordSize = ReadLittle32(p + offset);
        if (recordSize < kRecordHeaderSize || recordSize > length - offset) return false;
        if (memcmp(p + offset + 4, kMqmdTag, sizeof kMqmdTag) == 0) {
            *data = p + offset + kRecordHeaderSize;
            *size = recordSize - kRecordHeaderSize;
            return true;
        }
        offset += recordSize;
    }
    return false;
}

void DescriptorOf(const qm_message &message, uint64_t nowMs, MQMD *md) {
    *md = MQMD_DEFAULT;
    const uint8_t *record = nullptr;
    uint32_t recordSize = 0;
    bool found = FindMqmdRecord(message.extension, message.extensionLength, &record, &recordSize);
    // A short record replaces only the fields it holds.
    if (found) memcpy(md, record, recordSize < sizeof *md ? recordSize : sizeof *md);

    if (message.writer == QM_WRITER_MQI) {
        memcpy(md->MsgId, message.mqiMsgId, sizeof md->MsgId);
        memcpy(md->CorrelId, message.mqiCorrelId, sizeof md->CorrelId);
    } else {
        if (!found || AllBytes(md->MsgId, sizeof md->MsgId, 0) || AllBytes(md->MsgId, sizeof md->MsgId, ' ')) {
            memcpy(md->MsgId, "ZK7B", 4);
            memcpy(md->MsgId + 4, message.msgId, 20);
        }
        if (!found) {
            bool hasCorrelation = message.hasCorrelation && !AllBytes(message.correlationId, 20, 0);
            if (hasCorrelation) {
                memcpy(md->CorrelId, message.correlationId, 20);
                memset(md->CorrelId + 20, ' ', 4);
            } else {
                memset(md->CorrelId, 0, sizeof md->CorrelId);
            }
        }
    }
    md->Persistence = message.recoverable ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    md->Expiry = TenthsLeft(message.expiresAtMs, nowMs);
}

}  // namespace mqi_bridge

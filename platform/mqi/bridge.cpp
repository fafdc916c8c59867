// The rules for reading a message of the other API through the MQI.
#include "platform/mqi/bridge.h"

#include <cstring>

#include "platform/mqmd/mqmd.h"

namespace mqi_bridge {

namespace {

bool AllBytes(const uint8_t *p, size_t n, uint8_t value) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != value) return false;
    return true;
}

// Rounds up, so that a message with time left never shows 0: 250 ms gives (250 + 99) / 100 = 3
// tenths. An expiresAtMs of 0 means the message does not expire.
MQLONG TenthsLeft(uint64_t expiresAtMs, uint64_t nowMs) {
    if (expiresAtMs == 0) return MQEI_UNLIMITED;
    if (expiresAtMs <= nowMs) return 1;  // due now; the store drops it when next met
    uint64_t tenths = (expiresAtMs - nowMs + 99) / 100;
    return tenths > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<MQLONG>(tenths);
}

}  // namespace

void DescriptorOf(const qm_message &message, uint64_t nowMs, MQMD *md) {
    *md = MQMD_DEFAULT;
    const uint8_t *record = nullptr;
    uint32_t recordSize = 0;
    bool found = platform::FindMqmdRecord(message.extension, message.extensionLength, &record, &recordSize);
    // A short record replaces only the fields it holds.
    if (found) memcpy(md, record, recordSize < sizeof *md ? recordSize : sizeof *md);

    if (message.writer == QM_WRITER_MQI) {
        // The message's own id fields win over the copies in the record.
        memcpy(md->MsgId, message.mqiMsgId, sizeof md->MsgId);
        memcpy(md->CorrelId, message.mqiCorrelId, sizeof md->CorrelId);
    } else {
        if (!found || AllBytes(md->MsgId, sizeof md->MsgId, 0) || AllBytes(md->MsgId, sizeof md->MsgId, ' ')) {
            // The 4 tag bytes and 20 id bytes fill the 24-byte field exactly, with no terminator.
            memcpy(md->MsgId, "ZK7B", 4);
            memcpy(md->MsgId + 4, message.msgId, 20);
        }
        // A record that was found settles CorrelId, even as all zeros; message.correlationId is
        // consulted only without one.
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
    // Set last to override the record, whose Expiry takes no account of the time passed since it
    // was written.
    md->Persistence = message.recoverable ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    md->Expiry = TenthsLeft(message.expiresAtMs, nowMs);
}

}  // namespace mqi_bridge

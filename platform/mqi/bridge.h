// How a stored message looks through the MQI: the descriptor record that the MQI writes into
// a message's extension, and the descriptor a reader sees for a message of either API.
#pragma once

#include <cstdint>

#include "platform/mqi/mqi.h"
#include "qmgr/qmgr.h"

namespace mqi_bridge {

/// An extension record carrying a descriptor: 4-byte little-endian size, 16-byte tag, MQMD.
constexpr uint32_t kRecordHeaderSize = 20;
constexpr uint32_t kMqmdRecordSize = kRecordHeaderSize + sizeof(MQMD);  // 344

/// The descriptor record's tag, the GUID {595B4981-8FBE-11D0-864D-00A024EDE0AF} in its
/// in-memory byte order.
extern const uint8_t kMqmdTag[16];

/// Writes the one-record extension that carries md.
void WriteMqmdRecord(const MQMD &md, uint8_t (&out)[kMqmdRecordSize]);

/// Finds the first record tagged kMqmdTag in a record sequence, in buffer order.
/// Out: its data and data size. False when there is none before the sequence ends or stops
/// being well formed (a size below 20 or past the end).
bool FindMqmdRecord(const void *extension, uint32_t length, const uint8_t **data, uint32_t *size);

/// The descriptor that MQGET gives for a stored message, at wall-clock time nowMs.
/// MSMQ-written: the extension's first descriptor record over the defaults; MsgId the
/// record's unless none or all blanks, else "ZK7B" and the 20-byte id; CorrelId the record's,
/// else the 20-byte correlation id and four blanks, or none. MQI-written: the descriptor as
/// put. Both: Persistence from the delivery mode, Expiry the tenths of a second left.
void DescriptorOf(const qm_message &message, uint64_t nowMs, MQMD *md);

}  // namespace mqi_bridge

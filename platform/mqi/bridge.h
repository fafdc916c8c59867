// How a stored message looks through the MQI: the descriptor a reader sees for a message of
// either API (the extension record that carries it is in platform/mqmd/mqmd.h).
#pragma once

#include <cstdint>

#include "platform/mqi/mqi.h"
#include "qmgr/qmgr.h"

namespace mqi_bridge {

/// The descriptor that MQGET gives for a stored message, at wall-clock time nowMs.
/// MSMQ-written: the extension's first descriptor record over the defaults; MsgId the
/// record's unless none or all blanks, else "ZK7B" and the 20-byte id; CorrelId the record's,
/// else the 20-byte correlation id and four blanks, or none. MQI-written: the descriptor as
/// put. Both: Persistence from the delivery mode, Expiry the tenths of a second left.
void DescriptorOf(const qm_message &message, uint64_t nowMs, MQMD *md);

}  // namespace mqi_bridge

// One message between the MSMQ-style record (qm_message, as platform/msmq/message_props.h
// reads and writes it) and AMQP's content properties.
//
// The mapping, both ways:
//   body             the content body
//   id (20 bytes)    message-id, as 40 lower-case hex digits
//   correlation id   correlation-id, as 40 hex digits; absent when the sender gave none
//   delivery         delivery-mode 2 for recoverable, 1 for express
//   expiry           expiration (milliseconds left when sent, for the broker) and the header
//                    "wendmark-expires" (wall-clock milliseconds, for the seconds left)
//   label            the header "wendmark-label", UTF-8
//   extension        the header "wendmark-extension", its bytes
// A message from another AMQP client reads with zero ids when its message-id or
// correlation-id is not 40 hex digits, as express unless its delivery mode is 2.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qmgr/qmgr.h"

namespace gateway {

/// The properties of one publish; the storage is kept from one message to the next.
class OutgoingProperties {
public:
    /// Fills props for the message with the id; they point into this object and the message
    /// until the next Fill.
    void Fill(const qm_message &message, const uint8_t *msgId, uint64_t nowMs, amqp_basic_properties_t &props);

private:
    char messageId_[41] = {};
    char correlationId_[41] = {};
    char expiration_[24] = {};
    std::string label_;
    amqp_table_entry_t headers_[3] = {};
};

/// Reads a delivered message into `message`, whose pointers then point into `content` and
/// into `label` (the label's wide characters, kept by the caller).
void ReadIncoming(const amqp_message_t &content, std::vector<wchar_t> &label, qm_message &message);

/// 20 bytes as 40 lower-case hex digits and a zero.
void IdToHex(const uint8_t *id, char *out);
/// 40 hex digits to 20 bytes; false (out zeroed) for anything else.
bool HexToId(const amqp_bytes_t &text, uint8_t *out);

}  // namespace gateway

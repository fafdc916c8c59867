// The MSMQ-style message properties of a send and a receive, read into and written from the
// local store's message record: the rules of MQSendMessage and MQReceiveMessage (msmq.h),
// for every store that keeps them (the runtime, the gateway's AMQP store).
#pragma once

#include "platform/msmq/msmq.h"
#include "qmgr/qmgr.h"

namespace msmq_props {

/// MQ_ERROR_INVALID_PARAMETER for a property count without arrays, else MQ_OK.
HRESULT CheckPropsShape(const MQMSGPROPS *props);

/// Reads the properties of a message to send into message (its pointers point into props).
/// Returns the call's status (a failure: nothing may be sent); *msgIdOut is where the id the
/// store assigns goes, or null.
HRESULT ReadSendProps(MQMSGPROPS *props, qm_message *message, uint8_t **msgIdOut);

/// What a receive needs to know about its properties before it looks at a message.
struct ReceivePlan {
    MQMSGPROPS *props = nullptr;
    ULONG labelRoom = 0;  // wide characters with the terminator
    bool peek = false;
    bool overflow = false;  // set by AcceptMessage
};

/// Checks a receive's properties and fills the plan; the call's status so far.
HRESULT CheckReceiveProps(MQMSGPROPS *props, ReceivePlan *plan);

/// Writes the message's properties into plan's set (context is the ReceivePlan). Returns 1
/// when the message is taken, 0 when it stays: its body does not fit (plan->overflow), or
/// the receive only peeks.
int AcceptMessage(void *context, const qm_message *message);

}  // namespace msmq_props

// The MSMQ-style message properties of a send and a receive against the store's message
// record: a rule per property id, for the runtime and the gateway's broker back end.
#include "platform/msmq/message_props.h"

#include <cstring>
#include <cwchar>

namespace msmq_props {

namespace {

constexpr VARTYPE kByteVector = VT_VECTOR | VT_UI1;
/// A rule's type that is not looked at: the receive's companion lengths on a send.
constexpr VARTYPE kAnyType = 0xFFFF;

bool HasBytes(const MQPROPVARIANT &var) { return var.caub.cElems == 0 || var.caub.pElems != nullptr; }

void SetStatus(MQMSGPROPS *props, DWORD i, HRESULT status) {
    if (props->aStatus != nullptr) props->aStatus[i] = status;
}

/// Records one property's status and folds it into the call's: any error makes the call
/// fail with MQ_ERROR_PROPERTY (unless a more precise call status was chosen), information
/// makes it MQ_INFORMATION_PROPERTY.
void Note(MQMSGPROPS *props, DWORD i, HRESULT status, HRESULT *overall) {
    SetStatus(props, i, status);
    if (status < 0) {
        if (*overall >= 0) *overall = status == MQ_ERROR_LABEL_TOO_LONG ? status : MQ_ERROR_PROPERTY;
    } else if (status != MQ_OK && *overall == MQ_OK) {
        *overall = MQ_INFORMATION_PROPERTY;
    }
}

/// An id property's buffer: at least minimum bytes (exactly, when exact), and there.
HRESULT CheckIdBuffer(const MQPROPVARIANT &var, ULONG size, bool exact) {
    if (exact ? var.caub.cElems != size : var.caub.cElems < size) return MQ_ERROR_ILLEGAL_PROPERTY_SIZE;
    return var.caub.pElems == nullptr ? MQ_ERROR_ILLEGAL_PROPERTY_VALUE : MQ_OK;
}

// ---------------------------------------------------------------------------------------
// Send

struct SendTarget {
    qm_message *message;
    uint8_t **msgIdOut;
};

HRESULT TakeBlock(const MQPROPVARIANT &var, const void **data, uint32_t *length) {
    if (!HasBytes(var)) return MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
    *data = var.caub.pElems;
    *length = var.caub.cElems;
    return MQ_OK;
}

HRESULT TakeBody(const MQPROPVARIANT &var, const SendTarget &to) {
    return TakeBlock(var, &to.message->body, &to.message->bodyLength);
}

HRESULT TakeExtension(const MQPROPVARIANT &var, const SendTarget &to) {
    return TakeBlock(var, &to.message->extension, &to.message->extensionLength);
}

// A label that is too long fails the call, but is taken all the same.
HRESULT TakeLabel(const MQPROPVARIANT &var, const SendTarget &to) {
    if (var.pwszVal == nullptr) return MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
    size_t length = wcslen(var.pwszVal);
    to.message->label = var.pwszVal;
    to.message->labelLength = static_cast<uint32_t>(length * sizeof(WCHAR));
    return length > MQ_MAX_MSG_LABEL_LEN ? MQ_ERROR_LABEL_TOO_LONG : MQ_OK;
}

HRESULT TakeDelivery(const MQPROPVARIANT &var, const SendTarget &to) {
    if (var.bVal > MQMSG_DELIVERY_RECOVERABLE) return MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
    to.message->recoverable = var.bVal;
    return MQ_OK;
}

HRESULT CheckPriority(const MQPROPVARIANT &var, const SendTarget &) {
    return var.bVal > 7 ? MQ_ERROR_ILLEGAL_PROPERTY_VALUE : MQ_OK;
}

HRESULT TakeTimeToBeReceived(const MQPROPVARIANT &var, const SendTarget &to) {
    if (var.ulVal != INFINITE) to.message->expiresAtMs = qm_wall_clock_ms() + static_cast<uint64_t>(var.ulVal) * 1000u;
    return MQ_OK;
}

HRESULT TakeCorrelationId(const MQPROPVARIANT &var, const SendTarget &to) {
    HRESULT status = CheckIdBuffer(var, PROPID_M_CORRELATIONID_SIZE, true);
    if (status != MQ_OK) return status;
    memcpy(to.message->correlationId, var.caub.pElems, PROPID_M_CORRELATIONID_SIZE);
    to.message->hasCorrelation = 1;
    return MQ_OK;
}

HRESULT TakeMsgIdBuffer(const MQPROPVARIANT &var, const SendTarget &to) {
    HRESULT status = CheckIdBuffer(var, PROPID_M_MSGID_SIZE, false);
    if (status == MQ_OK) *to.msgIdOut = var.caub.pElems;
    return status;
}

using SendTake = HRESULT (*)(const MQPROPVARIANT &var, const SendTarget &to);

HRESULT TypeOnly(const MQPROPVARIANT &, const SendTarget &) { return MQ_OK; }

/// A property of a send: of type Type (kAnyType: not looked at), then taken by Take.
template <VARTYPE Type, SendTake Take = TypeOnly>
inline HRESULT Send(const MQPROPVARIANT &var, const SendTarget &to) {
    if (Type != kAnyType && var.vt != Type) return MQ_ERROR_ILLEGAL_PROPERTY_VT;
    return Take(var, to);
}

// A switch rather than a table of function pointers: every send looks up each of its
// properties, and the switch's arms inline.
HRESULT ReadSendProp(PROPID id, const MQPROPVARIANT &var, const SendTarget &to) {
    switch (id) {
    case PROPID_M_BODY: return Send<kByteVector, TakeBody>(var, to);
    case PROPID_M_EXTENSION: return Send<kByteVector, TakeExtension>(var, to);
    case PROPID_M_LABEL: return Send<VT_LPWSTR, TakeLabel>(var, to);
    case PROPID_M_DELIVERY: return Send<VT_UI1, TakeDelivery>(var, to);
    case PROPID_M_PRIORITY: return Send<VT_UI1, CheckPriority>(var, to);
    case PROPID_M_JOURNAL: return Send<VT_UI1>(var, to);
    case PROPID_M_ACKNOWLEDGE: return Send<VT_UI1>(var, to);
    case PROPID_M_TIME_TO_BE_RECEIVED: return Send<VT_UI4, TakeTimeToBeReceived>(var, to);
    case PROPID_M_TIME_TO_REACH_QUEUE: return Send<VT_UI4>(var, to);
    case PROPID_M_APPSPECIFIC: return Send<VT_UI4>(var, to);
    case PROPID_M_CORRELATIONID: return Send<kByteVector, TakeCorrelationId>(var, to);
    case PROPID_M_MSGID: return Send<kByteVector, TakeMsgIdBuffer>(var, to);
    // Companion lengths of a receive; a property set shared by both directions carries them
    // on the send as well.
    case PROPID_M_BODY_SIZE:
    case PROPID_M_EXTENSION_LEN:
    case PROPID_M_LABEL_LEN: return Send<kAnyType>(var, to);
    default: return MQ_INFORMATION_UNSUPPORTED_PROPERTY;
    }
}

// ---------------------------------------------------------------------------------------
// Receive: the checks before a message is looked at

HRESULT CheckBlock(const MQPROPVARIANT &var, ReceivePlan *) {
    return HasBytes(var) ? MQ_OK : MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
}

HRESULT CheckIdRoom(const MQPROPVARIANT &var, ReceivePlan *) { return CheckIdBuffer(var, PROPID_M_MSGID_SIZE, false); }

HRESULT TakeLabelRoom(const MQPROPVARIANT &var, ReceivePlan *plan) {
    plan->labelRoom = var.vt == VT_UI4 ? var.ulVal : 0;
    return MQ_OK;
}

using ReceiveCheck = HRESULT (*)(const MQPROPVARIANT &var, ReceivePlan *plan);

HRESULT NoCheck(const MQPROPVARIANT &, ReceivePlan *) { return MQ_OK; }

/// A property of a receive: of type Type (VT_NULL as well, when AllowNull), then its buffer
/// checked by Check.
template <VARTYPE Type, bool AllowNull, ReceiveCheck Check = NoCheck>
inline HRESULT Receive(const MQPROPVARIANT &var, ReceivePlan *plan) {
    if (var.vt != Type && !(AllowNull && var.vt == VT_NULL)) return MQ_ERROR_ILLEGAL_PROPERTY_VT;
    return Check(var, plan);
}

HRESULT CheckReceiveProp(PROPID id, const MQPROPVARIANT &var, ReceivePlan *plan) {
    switch (id) {
    case PROPID_M_BODY: return Receive<kByteVector, false, CheckBlock>(var, plan);
    case PROPID_M_EXTENSION: return Receive<kByteVector, false, CheckBlock>(var, plan);
    case PROPID_M_MSGID: return Receive<kByteVector, false, CheckIdRoom>(var, plan);
    case PROPID_M_CORRELATIONID: return Receive<kByteVector, false, CheckIdRoom>(var, plan);
    case PROPID_M_LABEL: return Receive<VT_LPWSTR, false>(var, plan);
    case PROPID_M_LABEL_LEN: return Receive<VT_UI4, true, TakeLabelRoom>(var, plan);
    case PROPID_M_BODY_SIZE:
    case PROPID_M_EXTENSION_LEN:
    case PROPID_M_TIME_TO_BE_RECEIVED:
    case PROPID_M_APPSPECIFIC: return Receive<VT_UI4, true>(var, plan);
    case PROPID_M_DELIVERY:
    case PROPID_M_JOURNAL:
    case PROPID_M_PRIORITY:
    case PROPID_M_ACKNOWLEDGE: return Receive<VT_UI1, true>(var, plan);
    case PROPID_M_CLASS: return Receive<VT_UI2, true>(var, plan);
    default: return MQ_INFORMATION_UNSUPPORTED_PROPERTY;
    }
}

/// The label buffer is checked once its room is known, whatever the order of the two.
void CheckLabelBuffer(MQMSGPROPS *props, const ReceivePlan &plan, HRESULT *overall) {
    for (DWORD i = 0; *overall >= 0 && i < props->cProp; ++i) {
        if (props->aPropID[i] == PROPID_M_LABEL && plan.labelRoom > 0 && props->aPropVar[i].pwszVal == nullptr)
            Note(props, i, MQ_ERROR_ILLEGAL_PROPERTY_VALUE, overall);
    }
}

// ---------------------------------------------------------------------------------------
// Receive: the message's properties written into the caller's set

/// A message as a receive shows it.
struct Received {
    const qm_message *message;
    const uint8_t *msgId;
    const uint8_t *correlationId;
    ULONG labelChars;
    ReceivePlan *plan;
};

HRESULT PutNumber(MQPROPVARIANT &var, VARTYPE type, uint32_t value) {
    var.vt = type;
    if (type == VT_UI1) var.bVal = static_cast<uint8_t>(value);
    else if (type == VT_UI2) var.uiVal = static_cast<uint16_t>(value);
    else var.ulVal = value;
    return MQ_OK;
}

ULONG SecondsLeft(uint64_t expiresAtMs) {
    if (expiresAtMs == 0) return INFINITE;
    uint64_t now = qm_wall_clock_ms();
    if (expiresAtMs <= now) return 0;
    uint64_t seconds = (expiresAtMs - now + 999) / 1000;
    return seconds >= INFINITE ? INFINITE - 1 : static_cast<ULONG>(seconds);
}

// A body that does not fit fills the buffer and keeps the message (AcceptMessage).
HRESULT WriteBody(MQPROPVARIANT &var, const Received &from) {
    const qm_message &message = *from.message;
    if (message.bodyLength > var.caub.cElems) {
        from.plan->overflow = true;
        if (var.caub.cElems > 0) memcpy(var.caub.pElems, message.body, var.caub.cElems);
        return MQ_ERROR_BUFFER_OVERFLOW;
    }
    if (message.bodyLength > 0) memcpy(var.caub.pElems, message.body, message.bodyLength);
    return MQ_OK;
}

// An extension is cut to its buffer; its length property tells the whole.
HRESULT WriteExtension(MQPROPVARIANT &var, const Received &from) {
    uint32_t length = from.message->extensionLength;
    uint32_t n = length < var.caub.cElems ? length : var.caub.cElems;
    if (n > 0) memcpy(var.caub.pElems, from.message->extension, n);
    return MQ_OK;
}

HRESULT WriteLabel(MQPROPVARIANT &var, const Received &from) {
    ULONG room = from.plan->labelRoom;
    if (room == 0) return MQ_OK;
    ULONG n = from.labelChars < room ? from.labelChars : room - 1;
    if (n > 0) memcpy(var.pwszVal, from.message->label, n * sizeof(WCHAR));
    var.pwszVal[n] = 0;
    return MQ_OK;
}

HRESULT WriteId(MQPROPVARIANT &var, const uint8_t *id, size_t size) {
    memcpy(var.caub.pElems, id, size);
    return MQ_OK;
}

/// Writes one property of the message; a status other than MQ_OK becomes the property's.
HRESULT WriteProp(PROPID id, MQPROPVARIANT &var, const Received &from) {
    const qm_message &m = *from.message;
    switch (id) {
    case PROPID_M_BODY: return WriteBody(var, from);
    case PROPID_M_BODY_SIZE: return PutNumber(var, VT_UI4, m.bodyLength);
    case PROPID_M_EXTENSION: return WriteExtension(var, from);
    case PROPID_M_EXTENSION_LEN: return PutNumber(var, VT_UI4, m.extensionLength);
    case PROPID_M_LABEL: return WriteLabel(var, from);
    case PROPID_M_LABEL_LEN: return PutNumber(var, VT_UI4, from.labelChars + 1);
    case PROPID_M_MSGID: return WriteId(var, from.msgId, PROPID_M_MSGID_SIZE);
    case PROPID_M_CORRELATIONID: return WriteId(var, from.correlationId, PROPID_M_CORRELATIONID_SIZE);
    case PROPID_M_DELIVERY:
        return PutNumber(var, VT_UI1, m.recoverable ? MQMSG_DELIVERY_RECOVERABLE : MQMSG_DELIVERY_EXPRESS);
    case PROPID_M_JOURNAL: return PutNumber(var, VT_UI1, MQMSG_JOURNAL_NONE);
    case PROPID_M_PRIORITY: return PutNumber(var, VT_UI1, MQ_DEFAULT_PRIORITY);
    case PROPID_M_ACKNOWLEDGE: return PutNumber(var, VT_UI1, 0);
    case PROPID_M_APPSPECIFIC: return PutNumber(var, VT_UI4, 0);
    case PROPID_M_CLASS: return PutNumber(var, VT_UI2, MQMSG_CLASS_NORMAL);
    case PROPID_M_TIME_TO_BE_RECEIVED: return PutNumber(var, VT_UI4, SecondsLeft(m.expiresAtMs));
    default: return MQ_OK;
    }
}

/// The message as the receive shows it: one written through the MQI shows the first 20
/// bytes of its 24-byte ids.
Received ReceivedOf(const qm_message *message, ReceivePlan *plan) {
    bool fromMqi = message->writer == QM_WRITER_MQI;
    return Received{message, fromMqi ? message->mqiMsgId : message->msgId,
                    fromMqi ? message->mqiCorrelId : message->correlationId,
                    static_cast<ULONG>(message->labelLength / sizeof(WCHAR)), plan};
}

}  // namespace

HRESULT CheckPropsShape(const MQMSGPROPS *props) {
    if (props->cProp > 0 && (props->aPropID == nullptr || props->aPropVar == nullptr))
        return MQ_ERROR_INVALID_PARAMETER;
    return MQ_OK;
}

HRESULT ReadSendProps(MQMSGPROPS *props, qm_message *message, uint8_t **msgIdOut) {
    *msgIdOut = nullptr;
    const SendTarget to{message, msgIdOut};
    HRESULT overall = MQ_OK;
    for (DWORD i = 0; i < props->cProp; ++i)
        Note(props, i, ReadSendProp(props->aPropID[i], props->aPropVar[i], to), &overall);
    return overall;
}

HRESULT CheckReceiveProps(MQMSGPROPS *props, ReceivePlan *plan) {
    HRESULT overall = MQ_OK;
    for (DWORD i = 0; i < props->cProp; ++i)
        Note(props, i, CheckReceiveProp(props->aPropID[i], props->aPropVar[i], plan), &overall);
    CheckLabelBuffer(props, *plan, &overall);
    return overall;
}

int AcceptMessage(void *context, const qm_message *message) {
    auto *plan = static_cast<ReceivePlan *>(context);
    plan->overflow = false;  // the store may offer another message after a lost race
    MQMSGPROPS *props = plan->props;
    if (props == nullptr) return plan->peek ? 0 : 1;

    const Received from = ReceivedOf(message, plan);
    for (DWORD i = 0; i < props->cProp; ++i) {
        HRESULT status = WriteProp(props->aPropID[i], props->aPropVar[i], from);
        if (status != MQ_OK) SetStatus(props, i, status);
    }
    return plan->overflow || plan->peek ? 0 : 1;
}

}  // namespace msmq_props

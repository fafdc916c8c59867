// The MSMQ-style queue calls and the transaction coordinator over the process's store.
#include "platform/msmq/msmq.h"
#include "platform/msmq/message_props.h"
#include "platform/msmq/queue_names.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/store/handle_table.h"
#include "platform/store/process_store.h"

namespace {

using platform::HandleTable;

static_assert(sizeof(void *) == 8, "queue handles carry a 64-bit slot and generation");

constexpr VARTYPE kByteVector = VT_VECTOR | VT_UI1;

HRESULT StoreFailure(qm_status status) {
    switch (status) {
    case QM_NO_MEMORY:
    case QM_FULL: return MQ_ERROR_INSUFFICIENT_RESOURCES;
    case QM_NOT_FOUND: return MQ_ERROR_QUEUE_NOT_FOUND;
    case QM_BAD_NAME: return MQ_ERROR_ILLEGAL_QUEUE_PATHNAME;
    case QM_TIMEOUT: return MQ_ERROR_IO_TIMEOUT;
    case QM_CANCELLED: return MQ_ERROR_OPERATION_CANCELLED;
    case QM_INVALID: return MQ_ERROR_INVALID_PARAMETER;
    case QM_DELETED: return MQ_ERROR_QUEUE_DELETED;
    default: return MQ_ERROR;
    }
}

qm_store *StoreOrNull() { return platform::ProcessStore(); }

// ---------------------------------------------------------------------------------------
// Queue handles

struct LocalQueue {
    qm_queue *queue;
    DWORD access;
};

HandleTable<LocalQueue> queueHandles;

QUEUEHANDLE EncodeQueueHandle(uint32_t index, uint32_t generation) {
    uint64_t value = (static_cast<uint64_t>(generation) << 32) | (static_cast<uint64_t>(index) + 1);
    return reinterpret_cast<QUEUEHANDLE>(static_cast<uintptr_t>(value));
}

bool DecodeQueueHandle(QUEUEHANDLE handle, uint32_t *index, uint32_t *generation) {
    uint64_t value = reinterpret_cast<uintptr_t>(handle);
    uint32_t low = static_cast<uint32_t>(value);
    if (low == 0) return false;
    *index = low - 1;
    *generation = static_cast<uint32_t>(value >> 32);
    return true;
}

/// A queue handle held for one call, so that MQCloseQueue in another thread waits for the
/// call to end before it frees the queue.
class PinnedQueue {
public:
    explicit PinnedQueue(QUEUEHANDLE handle) {
        if (DecodeQueueHandle(handle, &index_, &generation_)) queue_ = queueHandles.Pin(index_, generation_);
    }
    ~PinnedQueue() {
        if (queue_ != nullptr) queueHandles.Unpin(index_);
    }
    PinnedQueue(const PinnedQueue &) = delete;
    PinnedQueue &operator=(const PinnedQueue &) = delete;
    LocalQueue *get() const { return queue_; }

private:
    uint32_t index_ = 0, generation_ = 0;
    LocalQueue *queue_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Transactions

class LocalTransaction final : public ITransaction {
public:
    // renewable: Commit and Abort keep the store unit (renewed, empty) for Renew.
    LocalTransaction(qm_unit *unit, bool renewable) : unit_(unit), renewable_(renewable) {}

    HRESULT QueryInterface(const IID &riid, void **object) override {
        if (object == nullptr) return E_POINTER;
        if (memcmp(&riid, &IID_IUnknown, sizeof(IID)) == 0 ||
            memcmp(&riid, &IID_ITransaction, sizeof(IID)) == 0) {
            AddRef();
            *object = static_cast<ITransaction *>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            if (unit_ != nullptr) qm_unit_abort(unit_);
            delete this;
        }
        return left;
    }
    HRESULT Commit(BOOL retaining, DWORD, DWORD) override {
        if (unit() == nullptr) return XACT_E_NOTRANSACTION;
        if (retaining) return XACT_E_CANTRETAIN;
        qm_status status = renewable_ ? qm_unit_commit_and_renew(unit_) : qm_unit_commit(unit_);
        End();
        return status == QM_OK ? S_OK : XACT_E_COMMITFAILED;
    }
    HRESULT Abort(void *, BOOL, BOOL) override {
        if (unit() == nullptr) return XACT_E_NOTRANSACTION;
        if (renewable_)
            qm_unit_abort_and_renew(unit_);
        else
            qm_unit_abort(unit_);
        End();
        return S_OK;
    }
    HRESULT GetTransactionInfo(void *) override { return E_NOTIMPL; }

    /// The store unit, or null once committed or aborted.
    qm_unit *unit() const { return ended_ ? nullptr : unit_; }
    /// Opens a renewable transaction that has ended again, on its renewed unit.
    bool Renew() {
        if (!renewable_ || !ended_) return false;
        ended_ = false;
        return true;
    }

private:
    ~LocalTransaction() = default;
    void End() {
        if (renewable_)
            ended_ = true;  // the unit stays, empty and renewed, until Release
        else
            unit_ = nullptr;
    }
    std::atomic<ULONG> refs_{1};
    qm_unit *unit_;
    const bool renewable_;
    bool ended_ = false;
};

HRESULT BeginLocalTransaction(ITransaction **transaction, HRESULT *storeStatus, bool renewable = false) {
    qm_store *store = StoreOrNull();
    if (store == nullptr) {
        *storeStatus = MQ_ERROR_SERVICE_NOT_AVAILABLE;
        return E_FAIL;
    }
    qm_unit *unit = nullptr;
    qm_status status = qm_unit_begin(store, &unit);
    if (status != QM_OK) {
        *storeStatus = StoreFailure(status);
        return status == QM_NO_MEMORY ? E_OUTOFMEMORY : E_FAIL;
    }
    LocalTransaction *created = new (std::nothrow) LocalTransaction(unit, renewable);
    if (created == nullptr) {
        qm_unit_abort(unit);
        *storeStatus = MQ_ERROR_INSUFFICIENT_RESOURCES;
        return E_OUTOFMEMORY;
    }
    *transaction = created;
    return S_OK;
}

LocalTransaction *AsLocal(ITransaction *transaction) { return dynamic_cast<LocalTransaction *>(transaction); }

/// The store unit that a transaction argument stands for: null for none and for a
/// single-message transaction (one put or get is atomic in the store by itself).
HRESULT ResolveTransaction(ITransaction *transaction, qm_unit **unit) {
    *unit = nullptr;
    uintptr_t value = reinterpret_cast<uintptr_t>(transaction);
    if (value == 0 || value == MQ_SINGLE_MESSAGE_VALUE) return MQ_OK;
    if (value < 16) return MQ_ERROR_TRANSACTION_USAGE;
    auto *local = AsLocal(transaction);
    if (local == nullptr) return MQ_ERROR_TRANSACTION_ENLIST;
    if (local->unit() == nullptr) return MQ_ERROR_TRANSACTION_USAGE;
    *unit = local->unit();
    return MQ_OK;
}

class LocalDispenser final : public ITransactionDispenser {
public:
    HRESULT QueryInterface(const IID &riid, void **object) override {
        if (object == nullptr) return E_POINTER;
        if (memcmp(&riid, &IID_IUnknown, sizeof(IID)) == 0 ||
            memcmp(&riid, &IID_ITransactionDispenser, sizeof(IID)) == 0) {
            AddRef();
            *object = static_cast<ITransactionDispenser *>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The dispenser lives as long as the process; the count only answers callers.
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override { return refs_.fetch_sub(1, std::memory_order_relaxed) - 1; }
    HRESULT GetOptionsObject(void **) override { return E_NOTIMPL; }
    HRESULT BeginTransaction(void *outer, LONG, ULONG, void *, ITransaction **transaction) override {
        if (transaction == nullptr) return E_INVALIDARG;
        *transaction = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        HRESULT storeStatus = MQ_OK;
        return BeginLocalTransaction(transaction, &storeStatus);
    }

private:
    std::atomic<ULONG> refs_{0};
};

LocalDispenser dispenser;

}  // namespace

// ---------------------------------------------------------------------------------------
// Message properties (message_props.h): shared with the gateway's AMQP store

namespace msmq_props {

namespace {

bool IsNumber(const MQPROPVARIANT &var, VARTYPE type, bool allowNull) {
    return var.vt == type || (allowNull && var.vt == VT_NULL);
}

bool IsByteVector(const MQPROPVARIANT &var) { return var.vt == kByteVector; }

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

}  // namespace

HRESULT CheckPropsShape(const MQMSGPROPS *props) {
    if (props->cProp > 0 && (props->aPropID == nullptr || props->aPropVar == nullptr))
        return MQ_ERROR_INVALID_PARAMETER;
    return MQ_OK;
}

/// Reads the properties of a message to send into message. Returns the call's status;
/// *msgIdOut is where the assigned id goes, or null.
HRESULT ReadSendProps(MQMSGPROPS *props, qm_message *message, uint8_t **msgIdOut) {
    *msgIdOut = nullptr;
    HRESULT overall = MQ_OK;
    for (DWORD i = 0; i < props->cProp; ++i) {
        const MQPROPVARIANT &var = props->aPropVar[i];
        HRESULT status = MQ_OK;
        switch (props->aPropID[i]) {
        case PROPID_M_BODY:
        case PROPID_M_EXTENSION:
            if (!IsByteVector(var)) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            else if (!HasBytes(var)) status = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
            else if (props->aPropID[i] == PROPID_M_BODY) {
                message->body = var.caub.pElems;
                message->bodyLength = var.caub.cElems;
            } else {
                message->extension = var.caub.pElems;
                message->extensionLength = var.caub.cElems;
            }
            break;
        case PROPID_M_LABEL:
            if (var.vt != VT_LPWSTR) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            else if (var.pwszVal == nullptr) status = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
            else {
                size_t length = wcslen(var.pwszVal);
                if (length > MQ_MAX_MSG_LABEL_LEN) status = MQ_ERROR_LABEL_TOO_LONG;
                message->label = var.pwszVal;
                message->labelLength = static_cast<uint32_t>(length * sizeof(WCHAR));
            }
            break;
        case PROPID_M_DELIVERY:
            if (var.vt != VT_UI1) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            else if (var.bVal > MQMSG_DELIVERY_RECOVERABLE) status = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
            else message->recoverable = var.bVal;
            break;
        case PROPID_M_PRIORITY:
            if (var.vt != VT_UI1) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            else if (var.bVal > 7) status = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
            break;
        case PROPID_M_JOURNAL:
        case PROPID_M_ACKNOWLEDGE:
            if (var.vt != VT_UI1) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            break;
        case PROPID_M_TIME_TO_BE_RECEIVED:
            if (var.vt != VT_UI4) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            else if (var.ulVal != INFINITE)
                message->expiresAtMs = qm_wall_clock_ms() + static_cast<uint64_t>(var.ulVal) * 1000u;
            break;
        case PROPID_M_TIME_TO_REACH_QUEUE:
        case PROPID_M_APPSPECIFIC:
            if (var.vt != VT_UI4) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            break;
        case PROPID_M_CORRELATIONID:
            if (!IsByteVector(var)) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            else if (var.caub.cElems != PROPID_M_CORRELATIONID_SIZE) status = MQ_ERROR_ILLEGAL_PROPERTY_SIZE;
            else if (var.caub.pElems == nullptr) status = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
            else {
                memcpy(message->correlationId, var.caub.pElems, PROPID_M_CORRELATIONID_SIZE);
                message->hasCorrelation = 1;
            }
            break;
        case PROPID_M_MSGID:
            if (!IsByteVector(var)) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            else if (var.caub.cElems < PROPID_M_MSGID_SIZE) status = MQ_ERROR_ILLEGAL_PROPERTY_SIZE;
            else if (var.caub.pElems == nullptr) status = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
            else *msgIdOut = var.caub.pElems;
            break;
        case PROPID_M_BODY_SIZE:
        case PROPID_M_EXTENSION_LEN:
        case PROPID_M_LABEL_LEN:
            // Companion lengths of a receive; a property set shared by both directions
            // carries them on the send as well.
            break;
        default:
            status = MQ_INFORMATION_UNSUPPORTED_PROPERTY;
            break;
        }
        Note(props, i, status, &overall);
    }
    return overall;
}


HRESULT CheckReceiveProps(MQMSGPROPS *props, ReceivePlan *plan) {
    HRESULT overall = MQ_OK;
    for (DWORD i = 0; i < props->cProp; ++i) {
        const MQPROPVARIANT &var = props->aPropVar[i];
        HRESULT status = MQ_OK;
        switch (props->aPropID[i]) {
        case PROPID_M_BODY:
        case PROPID_M_EXTENSION:
            if (!IsByteVector(var)) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            else if (!HasBytes(var)) status = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
            break;
        case PROPID_M_MSGID:
        case PROPID_M_CORRELATIONID:
            if (!IsByteVector(var)) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            else if (var.caub.cElems < PROPID_M_MSGID_SIZE) status = MQ_ERROR_ILLEGAL_PROPERTY_SIZE;
            else if (var.caub.pElems == nullptr) status = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
            break;
        case PROPID_M_LABEL:
            if (var.vt != VT_LPWSTR) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            break;
        case PROPID_M_LABEL_LEN:
            if (!IsNumber(var, VT_UI4, true)) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            else plan->labelRoom = var.vt == VT_UI4 ? var.ulVal : 0;
            break;
        case PROPID_M_BODY_SIZE:
        case PROPID_M_EXTENSION_LEN:
        case PROPID_M_TIME_TO_BE_RECEIVED:
        case PROPID_M_APPSPECIFIC:
            if (!IsNumber(var, VT_UI4, true)) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            break;
        case PROPID_M_DELIVERY:
        case PROPID_M_JOURNAL:
        case PROPID_M_PRIORITY:
        case PROPID_M_ACKNOWLEDGE:
            if (!IsNumber(var, VT_UI1, true)) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            break;
        case PROPID_M_CLASS:
            if (!IsNumber(var, VT_UI2, true)) status = MQ_ERROR_ILLEGAL_PROPERTY_VT;
            break;
        default:
            status = MQ_INFORMATION_UNSUPPORTED_PROPERTY;
            break;
        }
        Note(props, i, status, &overall);
    }
    // The label buffer is checked once its room is known, whatever the order of the two.
    for (DWORD i = 0; overall >= 0 && i < props->cProp; ++i) {
        if (props->aPropID[i] == PROPID_M_LABEL && plan->labelRoom > 0 &&
            props->aPropVar[i].pwszVal == nullptr)
            Note(props, i, MQ_ERROR_ILLEGAL_PROPERTY_VALUE, &overall);
    }
    return overall;
}

namespace {

void PutNumber(MQPROPVARIANT &var, VARTYPE type, uint32_t value) {
    var.vt = type;
    if (type == VT_UI1) var.bVal = static_cast<uint8_t>(value);
    else if (type == VT_UI2) var.uiVal = static_cast<uint16_t>(value);
    else var.ulVal = value;
}

ULONG SecondsLeft(uint64_t expiresAtMs) {
    if (expiresAtMs == 0) return INFINITE;
    uint64_t now = qm_wall_clock_ms();
    if (expiresAtMs <= now) return 0;
    uint64_t seconds = (expiresAtMs - now + 999) / 1000;
    return seconds >= INFINITE ? INFINITE - 1 : static_cast<ULONG>(seconds);
}

}  // namespace

/// Writes the message's properties into the caller's set; keeps the message when its body
/// does not fit, or when only peeking.
int AcceptMessage(void *context, const qm_message *message) {
    auto *plan = static_cast<ReceivePlan *>(context);
    plan->overflow = false;  // the store may offer another message after a lost race
    MQMSGPROPS *props = plan->props;
    if (props == nullptr) return plan->peek ? 0 : 1;

    // A message written through the MQI shows the first 20 bytes of its 24-byte ids.
    bool fromMqi = message->writer == QM_WRITER_MQI;
    const uint8_t *msgId = fromMqi ? message->mqiMsgId : message->msgId;
    const uint8_t *correlationId = fromMqi ? message->mqiCorrelId : message->correlationId;
    ULONG labelChars = message->labelLength / sizeof(WCHAR);

    for (DWORD i = 0; i < props->cProp; ++i) {
        MQPROPVARIANT &var = props->aPropVar[i];
        switch (props->aPropID[i]) {
        case PROPID_M_BODY:
            if (message->bodyLength > var.caub.cElems) {
                plan->overflow = true;
                SetStatus(props, i, MQ_ERROR_BUFFER_OVERFLOW);
                if (var.caub.cElems > 0) memcpy(var.caub.pElems, message->body, var.caub.cElems);
            } else if (message->bodyLength > 0) {
                memcpy(var.caub.pElems, message->body, message->bodyLength);
            }
            break;
        case PROPID_M_BODY_SIZE: PutNumber(var, VT_UI4, message->bodyLength); break;
        case PROPID_M_EXTENSION: {
            uint32_t n = message->extensionLength < var.caub.cElems ? message->extensionLength : var.caub.cElems;
            if (n > 0) memcpy(var.caub.pElems, message->extension, n);
            break;
        }
        case PROPID_M_EXTENSION_LEN: PutNumber(var, VT_UI4, message->extensionLength); break;
        case PROPID_M_LABEL:
            if (plan->labelRoom > 0) {
                ULONG n = labelChars < plan->labelRoom ? labelChars : plan->labelRoom - 1;
                if (n > 0) memcpy(var.pwszVal, message->label, n * sizeof(WCHAR));
                var.pwszVal[n] = 0;
            }
            break;
        case PROPID_M_LABEL_LEN: PutNumber(var, VT_UI4, labelChars + 1); break;
        case PROPID_M_MSGID: memcpy(var.caub.pElems, msgId, PROPID_M_MSGID_SIZE); break;
        case PROPID_M_CORRELATIONID:
            memcpy(var.caub.pElems, correlationId, PROPID_M_CORRELATIONID_SIZE);
            break;
        case PROPID_M_DELIVERY:
            PutNumber(var, VT_UI1, message->recoverable ? MQMSG_DELIVERY_RECOVERABLE : MQMSG_DELIVERY_EXPRESS);
            break;
        case PROPID_M_JOURNAL: PutNumber(var, VT_UI1, MQMSG_JOURNAL_NONE); break;
        case PROPID_M_PRIORITY: PutNumber(var, VT_UI1, MQ_DEFAULT_PRIORITY); break;
        case PROPID_M_ACKNOWLEDGE: PutNumber(var, VT_UI1, 0); break;
        case PROPID_M_APPSPECIFIC: PutNumber(var, VT_UI4, 0); break;
        case PROPID_M_CLASS: PutNumber(var, VT_UI2, MQMSG_CLASS_NORMAL); break;
        case PROPID_M_TIME_TO_BE_RECEIVED: PutNumber(var, VT_UI4, SecondsLeft(message->expiresAtMs)); break;
        default: break;
        }
    }
    return plan->overflow || plan->peek ? 0 : 1;
}

}  // namespace msmq_props

using namespace msmq_props;

// ---------------------------------------------------------------------------------------
// The calls

HRESULT MQPathNameToFormatName(const WCHAR *path, WCHAR *formatName, DWORD *count) {
    if (path == nullptr || formatName == nullptr || count == nullptr) return MQ_ERROR_INVALID_PARAMETER;
    char canonical[QM_MAX_NAME + 1];
    HRESULT status = msmq_names::CanonicalName(path, canonical);
    if (status != MQ_OK) return status;
    qm_store *store = StoreOrNull();
    if (store == nullptr) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    qm_queue *queue = nullptr;
    qm_status opened = qm_open(store, canonical, &queue);
    if (opened != QM_OK) return StoreFailure(opened);
    qm_close(queue);

    return msmq_names::WriteFormatName(canonical, formatName, count);
}

HRESULT MQOpenQueue(const WCHAR *formatName, DWORD access, DWORD shareMode, QUEUEHANDLE *queue) {
    if (formatName == nullptr || queue == nullptr) return MQ_ERROR_INVALID_PARAMETER;
    if (access != MQ_SEND_ACCESS && access != MQ_RECEIVE_ACCESS && access != MQ_PEEK_ACCESS)
        return MQ_ERROR_UNSUPPORTED_ACCESS_MODE;
    if (shareMode != MQ_DENY_NONE && shareMode != MQ_DENY_RECEIVE_SHARE) return MQ_ERROR_INVALID_PARAMETER;
    const WCHAR *path = msmq_names::PathOfFormatName(formatName);
    char canonical[QM_MAX_NAME + 1];
    if (path == nullptr || msmq_names::CanonicalName(path, canonical) != MQ_OK) return MQ_ERROR_ILLEGAL_FORMATNAME;
    qm_store *store = StoreOrNull();
    if (store == nullptr) return MQ_ERROR_SERVICE_NOT_AVAILABLE;

    LocalQueue *local = new (std::nothrow) LocalQueue{nullptr, access};
    if (local == nullptr) return MQ_ERROR_INSUFFICIENT_RESOURCES;
    qm_status opened = qm_open(store, canonical, &local->queue);
    if (opened != QM_OK) {
        delete local;
        return StoreFailure(opened);
    }
    uint32_t index, generation;
    if (!queueHandles.Insert(local, 0x7FFFFFFFu, &index, &generation)) {
        qm_close(local->queue);
        delete local;
        return MQ_ERROR_INSUFFICIENT_RESOURCES;
    }
    *queue = EncodeQueueHandle(index, generation);
    return MQ_OK;
}

HRESULT MQSendMessage(QUEUEHANDLE queue, MQMSGPROPS *props, ITransaction *transaction) {
    PinnedQueue pinned(queue);
    LocalQueue *local = pinned.get();
    if (local == nullptr) return MQ_ERROR_INVALID_HANDLE;
    if (local->access != MQ_SEND_ACCESS) return MQ_ERROR_ACCESS_DENIED;
    qm_unit *unit;
    HRESULT status = ResolveTransaction(transaction, &unit);
    if (status != MQ_OK) return status;

    qm_message message;
    message.writer = QM_WRITER_MSMQ;
    uint8_t *msgIdOut = nullptr;
    if (props != nullptr) {
        status = CheckPropsShape(props);
        if (status != MQ_OK) return status;
        status = ReadSendProps(props, &message, &msgIdOut);
        if (status < 0) return status;
    }
    qm_status put = qm_put(local->queue, unit, &message);
    if (put != QM_OK) {
        if (put == QM_TOO_BIG) return MQ_ERROR_ILLEGAL_PROPERTY_SIZE;
        if (put == QM_IO_ERROR) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
        return StoreFailure(put);
    }
    if (msgIdOut != nullptr) memcpy(msgIdOut, message.msgId, PROPID_M_MSGID_SIZE);
    return status;
}

HRESULT MQReceiveMessage(QUEUEHANDLE queue, DWORD timeout, DWORD action, MQMSGPROPS *props,
                         void *overlapped, void *callback, HANDLE cursor, ITransaction *transaction) {
    PinnedQueue pinned(queue);
    LocalQueue *local = pinned.get();
    if (local == nullptr) return MQ_ERROR_INVALID_HANDLE;
    if (overlapped != nullptr || callback != nullptr || cursor != nullptr) return MQ_ERROR_INVALID_PARAMETER;
    ReceivePlan plan;
    if (action == MQ_ACTION_RECEIVE) {
        if (local->access != MQ_RECEIVE_ACCESS) return MQ_ERROR_ACCESS_DENIED;
    } else if (action == MQ_ACTION_PEEK_CURRENT) {
        if (local->access == MQ_SEND_ACCESS) return MQ_ERROR_ACCESS_DENIED;
        plan.peek = true;
    } else {
        return MQ_ERROR_ILLEGAL_CURSOR_ACTION;
    }
    qm_unit *unit;
    HRESULT status = ResolveTransaction(transaction, &unit);
    if (status != MQ_OK) return status;
    if (plan.peek) unit = nullptr;  // a peek takes nothing, so there is nothing to undo

    if (props != nullptr) {
        status = CheckPropsShape(props);
        if (status != MQ_OK) return status;
        status = CheckReceiveProps(props, &plan);
        if (status < 0) return status;
        plan.props = props;
    }
    qm_status got = qm_get(local->queue, unit, timeout, AcceptMessage, &plan);
    switch (got) {
    case QM_OK: return status;
    case QM_KEPT: return plan.overflow ? MQ_ERROR_BUFFER_OVERFLOW : status;
    default: return StoreFailure(got);
    }
}

namespace {

HRESULT BeginWithQueueStatus(ITransaction **transaction, bool renewable) {
    if (transaction == nullptr) return MQ_ERROR_INVALID_PARAMETER;
    *transaction = nullptr;
    HRESULT storeStatus = MQ_OK;
    HRESULT status = BeginLocalTransaction(transaction, &storeStatus, renewable);
    return status == S_OK ? MQ_OK : storeStatus;
}

}  // namespace

HRESULT MQBeginTransaction(ITransaction **transaction) { return BeginWithQueueStatus(transaction, false); }

HRESULT LocalBeginRenewableTransaction(ITransaction **transaction) { return BeginWithQueueStatus(transaction, true); }

HRESULT LocalRenewTransaction(ITransaction *transaction) {
    uintptr_t value = reinterpret_cast<uintptr_t>(transaction);
    if (value < 16 || value == MQ_SINGLE_MESSAGE_VALUE) return MQ_ERROR_TRANSACTION_USAGE;
    LocalTransaction *local = AsLocal(transaction);
    return local != nullptr && local->Renew() ? MQ_OK : MQ_ERROR_TRANSACTION_USAGE;
}

HRESULT LocalCancelReceive(QUEUEHANDLE queue) {
    PinnedQueue pinned(queue);
    if (pinned.get() == nullptr) return MQ_ERROR_INVALID_HANDLE;
    qm_cancel_waits(pinned.get()->queue);
    return MQ_OK;
}

HRESULT MQCloseQueue(QUEUEHANDLE queue) {
    uint32_t index, generation;
    if (!DecodeQueueHandle(queue, &index, &generation)) return MQ_ERROR_INVALID_HANDLE;
    LocalQueue *local = queueHandles.Withdraw(index, generation);
    if (local == nullptr) return MQ_ERROR_INVALID_HANDLE;
    // A receive waiting on the handle in another thread ends now, with
    // MQ_ERROR_OPERATION_CANCELLED; the queue is freed once no call holds it.
    qm_cancel_waits(local->queue);
    queueHandles.WaitUnpinned(index);
    qm_close(local->queue);
    delete local;
    queueHandles.Release(index);
    return MQ_OK;
}

HRESULT DtcGetTransactionManager(char *host, char *tmName, const IID &riid, DWORD, WORD, void *,
                                 void **object) {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    if ((host != nullptr && host[0] != 0) || (tmName != nullptr && tmName[0] != 0))
        return XACT_E_TMNOTAVAILABLE;
    if (memcmp(&riid, &IID_ITransactionDispenser, sizeof(IID)) != 0 &&
        memcmp(&riid, &IID_IUnknown, sizeof(IID)) != 0)
        return E_NOINTERFACE;
    if (StoreOrNull() == nullptr) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    dispenser.AddRef();
    *object = static_cast<ITransactionDispenser *>(&dispenser);
    return S_OK;
}

// The MSMQ-style queue calls over the process's store.
#include "platform/msmq/msmq.h"

#include <cstring>
#include <new>

#include "platform/msmq/message_props.h"
#include "platform/msmq/queue_handles.h"
#include "platform/msmq/queue_names.h"
#include "platform/msmq/store_failure.h"
#include "platform/msmq/transaction_coordinator.h"
#include "platform/process/process_store.h"

using msmq_runtime::LocalQueue;
using msmq_runtime::PinnedQueue;
using msmq_runtime::ResolveTransaction;
using msmq_runtime::StoreFailure;
using namespace msmq_props;

namespace {

// Turns the queue calls into operations on the local store. MQOpenQueue wraps an opened store
// queue and its access mode in a LocalQueue behind a handle, and the send, receive and cancel
// calls pin that handle to reach it. Sends and receives then resolve the transaction argument to a
// store unit and check the property set before qm_put or qm_get runs, so a bad argument leaves the
// queue untouched.
qm_store *StoreOrNull() { return platform::ProcessStore(); }

}  // namespace

HRESULT MQPathNameToFormatName(const WCHAR *path, WCHAR *formatName, DWORD *count) {
    if (path == nullptr || formatName == nullptr || count == nullptr) return MQ_ERROR_INVALID_PARAMETER;
    char canonical[QM_MAX_NAME + 1];
    HRESULT status = msmq_names::CanonicalName(path, canonical);
    if (status != MQ_OK) return status;
    qm_store *store = StoreOrNull();
    if (store == nullptr) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    qm_queue *queue = nullptr;
    // Opening the queue and closing it again only proves that it exists; the format name is built
    // from the canonical name alone.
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
    // A bad path inside the format name is reported as an illegal format name, not with
    // CanonicalName's own status.
    if (path == nullptr || msmq_names::CanonicalName(path, canonical) != MQ_OK) return MQ_ERROR_ILLEGAL_FORMATNAME;
    qm_store *store = StoreOrNull();
    if (store == nullptr) return MQ_ERROR_SERVICE_NOT_AVAILABLE;

    // Allocated first so that qm_open can write straight into its queue field; until a handle is
    // issued, each failure path must free it here.
    LocalQueue *local = new (std::nothrow) LocalQueue{nullptr, access};
    if (local == nullptr) return MQ_ERROR_INSUFFICIENT_RESOURCES;
    qm_status opened = qm_open(store, canonical, &local->queue);
    if (opened != QM_OK) {
        delete local;
        return StoreFailure(opened);
    }
    if (!msmq_runtime::IssueQueueHandle(local, queue)) {
        // Close before delete, because local holds the only pointer to the opened queue.
        qm_close(local->queue);
        delete local;
        return MQ_ERROR_INSUFFICIENT_RESOURCES;
    }
    return MQ_OK;
}

HRESULT MQSendMessage(QUEUEHANDLE queue, MQMSGPROPS *props, ITransaction *transaction) {
    // Stays in scope until the call returns, covering each use of local while another thread may
    // close the handle.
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
        // Only failures stop the send: 0xC00E0002 is negative as an HRESULT, while
        // MQ_INFORMATION_PROPERTY (0x400E0001) is positive, so the message is still put and that
        // status is returned at the end.
        if (status < 0) return status;
    }
    qm_status put = qm_put(local->queue, unit, &message);
    if (put != QM_OK) {
        if (put == QM_TOO_BIG) return MQ_ERROR_ILLEGAL_PROPERTY_SIZE;
        if (put == QM_IO_ERROR) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
        return StoreFailure(put);
    }
    // The store fills in the id during the put, so it can be copied to the caller only after
    // success.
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
        // Peeking works on receive and peek handles alike, whereas removing a message needs
        // receive access exactly.
        if (local->access == MQ_SEND_ACCESS) return MQ_ERROR_ACCESS_DENIED;
        plan.peek = true;
    } else {
        return MQ_ERROR_ILLEGAL_CURSOR_ACTION;
    }
    qm_unit *unit;
    // Resolved for a peek too, so an unusable transaction argument fails the call even though the
    // unit is then dropped.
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
    // A kept message is either a successful peek or a body too long for its buffer, and
    // plan.overflow tells them apart: 10 bytes offered to a 4-byte buffer give
    // MQ_ERROR_BUFFER_OVERFLOW.
    case QM_KEPT: return plan.overflow ? MQ_ERROR_BUFFER_OVERFLOW : status;
    default: return StoreFailure(got);
    }
}

HRESULT LocalCancelReceive(QUEUEHANDLE queue) {
    PinnedQueue pinned(queue);
    if (pinned.get() == nullptr) return MQ_ERROR_INVALID_HANDLE;
    qm_cancel_waits(pinned.get()->queue);
    return MQ_OK;
}

HRESULT MQCloseQueue(QUEUEHANDLE queue) {
    // No pin is taken here, unlike in the other handle calls; CloseQueueHandle does both the
    // lookup and the closing.
    return msmq_runtime::CloseQueueHandle(queue) ? MQ_OK : MQ_ERROR_INVALID_HANDLE;
}

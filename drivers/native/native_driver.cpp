// The native queue driver: names, set-up, queues, units of work and the benchmark message.
#include "drivers/native/native_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/native/native_queue.h"

namespace {

// Runs the benchmark's queue work against the native runtime. DriverInit has to come first: it
// fills the shared property set that senders point at and, for coordinated runs, fetches the
// dispenser BeginUnit calls. OpenBenchQueue makes a heap record that travels as an opaque QueueRef
// through send and receive until CloseQueue frees it, while the transaction argument goes from
// BeginUnit through those calls to CommitUnit. Failures checked here end in ReportFatal, so the
// code after each check relies on success.
constexpr DWORD kFormatNameCapacity = 260;
constexpr int kPathNameAttempts = 5;
constexpr DWORD kRetryPauseMs = 250;

bool Failed(HRESULT status) { return status < 0; }

ITransaction *TransactionOf(UnitRef unit) { return static_cast<ITransaction *>(unit); }

// Only these two types carry a real ITransaction; the other units are runtime constants, which
// must not be committed or released as objects.
bool UsesTransactionObject(int32_t transactionType) {
    return transactionType == INTERNAL || transactionType == COORDINATED;
}

}  // namespace

uint8_t *AllocateBody(uint32_t size, bool filled) {
    return AllocateMessageBody(size, filled, kBodyAllocationFailed, ERROR_NOT_ENOUGH_MEMORY);
}

void NativeDriver::FillBenchProps(BenchPropertySet &set, uint8_t *body) const {
    set = BenchPropertySet{};
    set.ids[0] = PROPID_M_BODY;
    set.values[0].vt = VT_UI1 | VT_VECTOR;
    set.values[0].caub.cElems = config_.messageSize;
    set.values[0].caub.pElems = body;
    set.ids[1] = PROPID_M_BODY_SIZE;
    set.values[1].vt = VT_UI4;
    set.values[1].ulVal = config_.messageSize;
    set.ids[2] = PROPID_M_DELIVERY;
    set.values[2].vt = VT_UI1;
    set.values[2].bVal = config_.messageType == RECOVERABLE ? MQMSG_DELIVERY_RECOVERABLE : MQMSG_DELIVERY_EXPRESS;
    set.ids[3] = PROPID_M_JOURNAL;
    set.values[3].vt = VT_UI1;
    set.values[3].bVal = MQMSG_DEADLETTER;
    set.props.cProp = 4;
    // From here the set points into itself. Copying a filled set would leave the copy's props
    // aimed at the source's arrays, so fill each set where it will stay.
    set.props.aPropID = set.ids;
    set.props.aPropVar = set.values;
    set.props.aStatus = nullptr;
}

void NativeDriver::DriverInit() {
    // Must precede FillBenchProps, which stores the buffer's address in the shared set. Only a
    // sending run asks for the body to be filled.
    body_ = AllocateBody(config_.messageSize, config_.operation == SEND);
    FillBenchProps(benchProps_, body_);
    if (config_.transactionType == COORDINATED) {
        void *dispenser = nullptr;
        HRESULT status = DtcGetTransactionManager(nullptr, nullptr, IID_ITransactionDispenser, 0, 0, nullptr, &dispenser);
        if (Failed(status)) ReportFatal("DtcGetTransactionManager failed", static_cast<uint32_t>(status));
        transactionDispenser_ = static_cast<ITransactionDispenser *>(dispenser);
    }
}

QUEUEHANDLE NativeDriver::OpenNamedQueue(const WCHAR *name, DWORD access) {
    WCHAR formatName[kFormatNameCapacity];
    HRESULT status = MQ_OK;
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            std::fputs("retrying....\n", stdout);
            Sleep(kRetryPauseMs);
        }
        // The length is both input and output, so each attempt has to start again from the full
        // room.
        DWORD length = kFormatNameCapacity;
        status = MQPathNameToFormatName(name, formatName, &length);
        // Only MQ_ERROR is retried. Attempts count from 0, so on the fifth one 4 + 1 < 5 is false
        // and the error falls through to the fatal check below.
        if (status == MQ_ERROR && attempt + 1 < kPathNameAttempts) continue;
        break;
    }
    if (Failed(status)) ReportFatal("MQPathNameToFormatName failed", static_cast<uint32_t>(status));
    QUEUEHANDLE handle = nullptr;
    status = MQOpenQueue(formatName, access, MQ_DENY_NONE, &handle);
    if (Failed(status)) ReportFatal("MQOpenQueue failed", static_cast<uint32_t>(status));
    return handle;
}

void NativeDriver::GiveOwnSet(BenchQueue *queue, bool filled) {
    queue->ownBody = AllocateBody(config_.messageSize, filled);
    BenchPropertySet *own = static_cast<BenchPropertySet *>(std::calloc(1, sizeof(BenchPropertySet)));
    if (own == nullptr) ReportFatal(kBodyAllocationFailed, ERROR_NOT_ENOUGH_MEMORY);
    FillBenchProps(*own, queue->ownBody);
    queue->ownProps = own;
    // props now points inside the heap block held by ownProps, so the two live and die together.
    queue->props = &own->props;
}

QueueRef NativeDriver::OpenBenchQueue() {
    bool sender = config_.operation == SEND;
    // Zeroed memory matters: a null ownBody and ownProps mark a queue that uses the shared set,
    // and CloseQueue can pass them to free as they are.
    BenchQueue *queue = static_cast<BenchQueue *>(std::calloc(1, sizeof(BenchQueue)));
    if (queue == nullptr) ReportFatal(kBodyAllocationFailed, ERROR_NOT_ENOUGH_MEMORY);
    if (sender) {
        queue->props = &benchProps_.props;  // senders only read the shared set
    } else {
        // The runtime writes into the set it receives with: each receiving worker has its own.
        GiveOwnSet(queue, false);
    }
    queue->handle = OpenNamedQueue(names_.wideName(BENCH_QUEUE), sender ? MQ_SEND_ACCESS : MQ_RECEIVE_ACCESS);
    return queue;
}

int32_t NativeDriver::ClearBenchQueue(QueueRef) {
    // Drains through a handle of its own with receive access; the queue passed in is not used, and
    // a sender's handle is opened for sending only.
    QUEUEHANDLE handle = OpenNamedQueue(names_.wideName(BENCH_QUEUE), MQ_RECEIVE_ACCESS);
    // Each removal in a transacted run is its own single-message transaction, so draining needs no
    // BeginUnit or CommitUnit.
    ITransaction *transaction = config_.transactionType == NO_TRANSACTION ? MQ_NO_TRANSACTION : MQ_SINGLE_MESSAGE;
    int32_t removed = 0;
    // Any status but MQ_OK ends the draining, the empty queue's time-out included.
    while (MQReceiveMessage(handle, 0, MQ_ACTION_RECEIVE, nullptr, nullptr, nullptr, nullptr, transaction) == MQ_OK)
        ++removed;
    MQCloseQueue(handle);
    return removed;
}

UnitRef NativeDriver::BeginUnit() {
    ITransaction *transaction = nullptr;
    HRESULT status = MQ_OK;
    switch (config_.transactionType) {
    case INTERNAL:
        status = MQBeginTransaction(&transaction);
        break;
    case COORDINATED:
        status = transactionDispenser_->BeginTransaction(nullptr, ISOLATIONLEVEL_ISOLATED, ISOFLAG_RETAIN_DONTCARE,
                                                         nullptr, &transaction);
        break;
    case SINGLE:
        // A constant standing in the pointer's place, not an object: it may be passed to send and
        // receive but never dereferenced.
        return MQ_SINGLE_MESSAGE;
    default:
        return MQ_NO_TRANSACTION;
    }
    if (Failed(status)) ReportFatal("Can not create transaction", static_cast<uint32_t>(status));
    return transaction;
}

void NativeDriver::SendBenchMessage(UnitRef unit, QueueRef queue) {
    BenchQueue *q = static_cast<BenchQueue *>(queue);
    HRESULT status = MQSendMessage(q->handle, q->props, TransactionOf(unit));
    if (Failed(status)) {
        // Closing has to come before ReportFatal, which ends the process.
        MQCloseQueue(q->handle);
        ReportFatal("MQSendMessage failed", static_cast<uint32_t>(status));
    }
}

void NativeDriver::ReceiveBenchMessage(UnitRef unit, QueueRef queue) {
    BenchQueue *q = static_cast<BenchQueue *>(queue);
    HRESULT status = MQReceiveMessage(q->handle, INFINITE, MQ_ACTION_RECEIVE, q->props, nullptr, nullptr, nullptr,
                                      TransactionOf(unit));
    if (Failed(status)) {
        MQCloseQueue(q->handle);
        ReportFatal("MQReceiveMessage failed", static_cast<uint32_t>(status));
    }
}

void NativeDriver::CommitUnit(UnitRef unit, QueueRef) {
    if (!UsesTransactionObject(config_.transactionType)) return;
    ITransaction *transaction = TransactionOf(unit);
    HRESULT status = transaction->Commit(FALSE, 0, 0);
    if (Failed(status)) ReportFatal("Commit failed", static_cast<uint32_t>(status));
    // Gives up the reference obtained in BeginUnit, so the unit must not be used again after this
    // call.
    transaction->Release();
}

void NativeDriver::CloseQueue(QueueRef *place) {
    BenchQueue *q = static_cast<BenchQueue *>(*place);
    // A null place is accepted, and since the caller's reference is nulled below, closing twice
    // does nothing the second time.
    if (q != nullptr) {
        MQCloseQueue(q->handle);
        std::free(q->ownBody);
        std::free(q->ownProps);
        std::free(q);
    }
    *place = nullptr;
}

unsigned char *NativeDriver::OwnSendBody(QueueRef queue) {
    BenchQueue *q = static_cast<BenchQueue *>(queue);
    // The first call moves this queue from the shared set to one of its own, so its later sends
    // carry the returned buffer and changes to it don't reach other senders. Further calls return
    // the same buffer.
    if (q->ownBody == nullptr) {
        GiveOwnSet(q, true);
    }
    return q->ownBody;
}

const unsigned char *NativeDriver::LastReceivedBody(QueueRef queue, uint32_t *length) {
    BenchQueue *q = static_cast<BenchQueue *>(queue);
    // A queue still on the shared set has received nothing of its own; *length is then left
    // untouched.
    if (q->ownProps == nullptr) return nullptr;
    *length = q->ownProps->values[1].ulVal;  // PROPID_M_BODY_SIZE, written by every receive
    return q->ownBody;
}

void NativeDriver::DriverRelease() {
    if (transactionDispenser_ != nullptr) {
        transactionDispenser_->Release();
        transactionDispenser_ = nullptr;
    }
    // Senders on the shared set still hold this address, so release must wait until their last
    // send is over.
    std::free(body_);
    body_ = nullptr;
}

// The Remote driver: the benchmark's queue operations as remote MSMQ-style calls.
#include "drivers/remote/remote_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "remote_client/rvclntcx.h"

namespace {

// Carries the benchmark's queue operations over remote client calls, keeping the logon state and
// the benchmark property set per thread. The first OpenNamedQueue on a thread connects it;
// OpenBenchQueue then builds that worker's set, which sending, receiving and body access find
// again through WorkerProps and CloseQueue frees. Queue handles and transactions are numbers
// packed into the pointer-sized QueueRef and UnitRef. DriverInit must run before a sender's set is
// built, because the set stores the shared body's address, and DriverRelease only after the last
// send that uses it.
const char *const kDefaultDomain = "ORBE";
const char *const kDefaultUser = "CMQ_OPER";
const char *const kDefaultPassword = "";

constexpr DWORD kSyncWaitMs = 60000;
constexpr ULONG kSyncTimeToBeReceived = 60000;
constexpr size_t kIdSize = PROPID_M_MSGID_SIZE;
constexpr DWORD kFormatNameRoom = 256;

// True only when every bit of 0xC00E0000 is set, so this is not a plain sign test: 0xC00E0003 is a
// failure, while 0x400E0001 lacks the top bit and passes.
bool Failed(MqStatus status) { return (uint32_t(status) & 0xC00E0000u) == 0xC00E0000u; }

QUEUEHANDLE Handle(QueueRef queue) { return QUEUEHANDLE(reinterpret_cast<uintptr_t>(queue)); }
// The number itself becomes the pointer's value, so a QueueRef must never be dereferenced or
// freed, and handle 0 turns into a null reference.
QueueRef Ref(QUEUEHANDLE handle) { return reinterpret_cast<QueueRef>(uintptr_t(handle)); }
DWORD Transaction(UnitRef unit) { return DWORD(reinterpret_cast<uintptr_t>(unit)); }

std::string Setting(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    // Only an unset variable gives the fallback; one that is set but empty is used as it is.
    // Returning a string copies the text, so later changes to the environment have no effect.
    return value != nullptr ? value : fallback;
}

void SetVector(MQPROPVARIANT &value, unsigned char *bytes, ULONG count) {
    value.vt = VT_VECTOR | VT_UI1;
    value.caub.cElems = count;
    value.caub.pElems = bytes;
}

void SetByte(MQPROPVARIANT &value, uint8_t byte) {
    value.vt = VT_UI1;
    value.bVal = byte;
}

void SetLong(MQPROPVARIANT &value, ULONG number) {
    value.vt = VT_UI4;
    value.ulVal = number;
}

// Whether this thread has logged on through the driver; each worker connects once.
thread_local bool threadConnected = false;

}  // namespace

// Holds pointers into itself: props refers to the three arrays beside it. It must therefore stay
// at the address where it was filled and cannot be copied as plain data.
struct RemoteDriver::BenchProps {
    PROPID ids[4];
    MQPROPVARIANT values[4];
    // One result per property, in the order of ids; SendBenchMessage prints them when a send
    // fails.
    MqStatus statuses[4];
    MQMSGPROPS props;
    unsigned char *ownBody;  // a receiver's body buffer, or a sender's own; else null
};

namespace {

unsigned char *AllocateBody(uint32_t size, bool filled) {
    return AllocateMessageBody(size, filled, "Cannot allocate the message body", uint32_t(MQ_ERROR_INSUFFICIENT_RESOURCES));
}

// Takes the pointer by reference and nulls it, so CloseQueue followed by the thread's end frees
// the set once. The shared body is not touched, as only ownBody is released.
void FreeProps(RemoteDriver::BenchProps *&props) {
    if (props == nullptr) return;
    std::free(props->ownBody);
    std::free(props);
    props = nullptr;
}

// The calling worker's property set, made when it opens its queue; freed by its CloseQueue,
// or when the thread ends without one.
struct ThreadProps {
    RemoteDriver::BenchProps *props = nullptr;
    ~ThreadProps() { FreeProps(props); }
};
thread_local ThreadProps threadProps;

}  // namespace

RemoteDriver::RemoteDriver(const BenchConfig &config)
    : QueueDriver(config),
      domain_(Setting("WENDMARK_LOGON_DOMAIN", kDefaultDomain)),
      user_(Setting("WENDMARK_LOGON_USER", kDefaultUser)),
      password_(Setting("WENDMARK_LOGON_PASSWORD", kDefaultPassword)) {}

// Covers a driver destroyed without DriverRelease; after that call body_ is null and this does
// nothing.
RemoteDriver::~RemoteDriver() { std::free(body_); }

void RemoteDriver::StoreQueueName(const char *text, int role) { names_.StoreQueueName(text, role); }
bool RemoteDriver::HasQueueName() { return names_.HasQueueName(); }
void RemoteDriver::PrintQueueName(int role) { names_.PrintQueueName(role); }

void RemoteDriver::DriverInit() {
    body_ = AllocateBody(config_.messageSize, config_.operation == SEND);
}

void RemoteDriver::DriverRelease() {
    std::free(body_);
    body_ = nullptr;
}

RemoteDriver::BenchProps &RemoteDriver::WorkerProps() {
    // The configuration is read only when the set is first built; until CloseQueue, every later
    // call on this thread gets the same set.
    if (threadProps.props != nullptr) return *threadProps.props;
    BenchProps *p = static_cast<BenchProps *>(std::calloc(1, sizeof(BenchProps)));
    if (p == nullptr) ReportFatal("Cannot allocate the message properties", uint32_t(MQ_ERROR_INSUFFICIENT_RESOURCES));
    // A sender starts on the shared body, which must exist by now; a receiver replaces it with its
    // own buffer, since receives write into it.
    unsigned char *body = body_;
    if (config_.operation == RECEIVE) {
        // The extra byte keeps the request above zero: with a message size of 0, malloc(0) could
        // return null and pass for a failed allocation.
        p->ownBody = static_cast<unsigned char *>(std::malloc(size_t(config_.messageSize) + 1));
        if (p->ownBody == nullptr)
            ReportFatal("Cannot allocate the message body", uint32_t(MQ_ERROR_INSUFFICIENT_RESOURCES));
        body = p->ownBody;
    }
    p->ids[0] = PROPID_M_BODY;
    SetVector(p->values[0], body, config_.messageSize);
    p->ids[1] = PROPID_M_BODY_SIZE;
    SetLong(p->values[1], config_.messageSize);
    p->ids[2] = PROPID_M_DELIVERY;
    SetByte(p->values[2], config_.messageType == RECOVERABLE ? MQMSG_DELIVERY_RECOVERABLE : MQMSG_DELIVERY_EXPRESS);
    p->ids[3] = PROPID_M_JOURNAL;
    SetByte(p->values[3], MQMSG_DEADLETTER);
    p->props = {4, p->ids, p->values, p->statuses};
    // Stored last, once the set is complete; from here the thread's ThreadProps owns it.
    threadProps.props = p;
    return *p;
}

QueueRef RemoteDriver::OpenNamedQueue(const char *name, uint32_t access) {
    // The flag is per thread, so each worker logs on at its first open and skips this at later
    // ones.
    if (!threadConnected) {
        if (CMQConnect(nullptr, 0, domain_.c_str(), user_.c_str(), password_.c_str(), nullptr) == nullptr) {
            std::printf("CMQConnect failed\n");
            // Unlike the failures below, this one does not end the process: the caller gets a null
            // reference, and as the flag stays false the next open tries to connect again.
            return nullptr;
        }
        threadConnected = true;
    }
    char formatName[kFormatNameRoom] = {};
    // Passed in as the buffer's room; the call may overwrite it with the length it used.
    DWORD length = kFormatNameRoom;
    MqStatus status = MQPathNameToFormatName(name, formatName, &length);
    if (Failed(status)) ReportFatal("MQPathNameToFormatName failed", uint32_t(status));
    QUEUEHANDLE handle = 0;
    status = MQOpenQueue(formatName, access, MQ_DENY_NONE, &handle);
    if (Failed(status)) ReportFatal("MQOpenQueue failed", uint32_t(status));
    return Ref(handle);
}

QueueRef RemoteDriver::OpenBenchQueue() {
    QueueRef queue =
        OpenNamedQueue(names_.name(BENCH_QUEUE), config_.operation == SEND ? MQ_SEND_ACCESS : MQ_RECEIVE_ACCESS);
    // Called for its effect: the set is allocated now, not during the first send or receive.
    WorkerProps();
    return queue;
}

int32_t RemoteDriver::ClearBenchQueue(QueueRef) {
    // Opens a handle of its own for receiving and ignores the queue passed in, so a sender can
    // drain too.
    QueueRef own = OpenNamedQueue(names_.name(BENCH_QUEUE), MQ_RECEIVE_ACCESS);
    DWORD transaction = config_.transactionType != NO_TRANSACTION ? MQ_SINGLE_MESSAGE : MQ_NO_TRANSACTION;
    int32_t removed = 0;
    // With a wait of 0 an empty queue answers at once. Any status but MQ_OK ends the loop without
    // being reported, and the count so far is returned.
    while (MQReceiveMessage(Handle(own), 0, MQ_ACTION_RECEIVE, nullptr, nullptr, nullptr, MQ_NO_CURSOR,
                            transaction) == MQ_OK)
        ++removed;
    MQCloseQueue(Handle(own));
    return removed;
}

void RemoteDriver::OpenSyncQueues(QueueRef, SyncQueuePair &pair) {
    bool sender = config_.operation == SEND;
    // The two sides open each queue with opposite access: the sending side listens on the send
    // sync queue and answers on the receive sync queue.
    pair.senderQ = OpenNamedQueue(names_.name(SEND_SYNC_QUEUE), sender ? MQ_RECEIVE_ACCESS : MQ_SEND_ACCESS);
    pair.receiverQ = OpenNamedQueue(names_.name(RECEIVE_SYNC_QUEUE), sender ? MQ_SEND_ACCESS : MQ_RECEIVE_ACCESS);
}

void RemoteDriver::CloseSyncQueues(QueueRef, SyncQueuePair &pair) {
    MQCloseQueue(Handle(pair.senderQ));
    pair.senderQ = nullptr;
    MQCloseQueue(Handle(pair.receiverQ));
    pair.receiverQ = nullptr;
}

void RemoteDriver::FailSync(QueueRef queue, SyncQueuePair &pair, const char *message, uint32_t status) {
    // All three queues are closed before ReportFatal, since nothing runs after it.
    CloseSyncQueues(queue, pair);
    MQCloseQueue(Handle(queue));
    ReportFatal(message, status);
}

void RemoteDriver::SendSyncMessage(QueueRef queue, SyncQueuePair &pair, unsigned char *outId,
                                   const unsigned char *correlation, SyncKind kind) {
    // The queue this side opened for sending; ReceiveSyncMessage picks the other one.
    QueueRef target = config_.operation == SEND ? pair.receiverQ : pair.senderQ;
    unsigned char body[kSyncTextSize];
    std::memcpy(body, kSyncText[kind], kSyncTextSize);
    unsigned char messageId[kIdSize] = {};
    unsigned char correlationId[kIdSize] = {};
    PROPID ids[6];
    MQPROPVARIANT values[6] = {};
    ids[0] = PROPID_M_BODY;
    SetVector(values[0], body, kSyncTextSize);
    ids[1] = PROPID_M_EXTENSION;
    // The extension is sent empty, so the correlation travels in the message property alone.
    SetVector(values[1], nullptr, 0);
    ids[2] = PROPID_M_TIME_TO_BE_RECEIVED;
    SetLong(values[2], kSyncTimeToBeReceived);
    ids[3] = PROPID_M_JOURNAL;
    SetByte(values[3], MQMSG_DEADLETTER);
    ids[4] = PROPID_M_MSGID;
    // Filled in by the send, which is why it is copied to outId only after the status check.
    SetVector(values[4], messageId, kIdSize);
    // The correlation takes the last slot and is counted only when there is one; otherwise ids[5]
    // stays unset and must not be reached.
    DWORD count = 5;
    if (correlation != nullptr) {
        std::memcpy(correlationId, correlation, kIdSize);
        ids[5] = PROPID_M_CORRELATIONID;
        SetVector(values[5], correlationId, kIdSize);
        count = 6;
    }
    MQMSGPROPS props = {count, ids, values, nullptr};
    MqStatus status = MQSendMessage(Handle(target), &props, MQ_NO_TRANSACTION);
    if (Failed(status)) FailSync(queue, pair, "MQSendMessage failed", uint32_t(status));
    if (outId != nullptr) std::memcpy(outId, messageId, kIdSize);
}

void RemoteDriver::ReceiveSyncMessage(QueueRef queue, SyncQueuePair &pair, unsigned char *outId,
                                      const unsigned char *match, SyncKind kind) {
    QueueRef source = config_.operation == SEND ? pair.senderQ : pair.receiverQ;
    // Each pass removes a message for good, fitting or not, and waits up to 60 seconds afresh. The
    // buffers are declared inside the loop so that nothing from a dropped message carries over.
    for (;;) {
        // Filled with 0xFF every time, a byte no kind's text holds: a body shorter than the
        // eleven bytes never matches, neither on an older one's bytes nor on zeros standing in
        // for its missing terminating zero, as with the native and MQI drivers.
        unsigned char body[kSyncTextSize];
        std::memset(body, 0xFF, sizeof body);
        unsigned char messageId[kIdSize] = {};
        unsigned char correlationId[kIdSize] = {};
        PROPID ids[5] = {PROPID_M_BODY, PROPID_M_EXTENSION, PROPID_M_EXTENSION_LEN, PROPID_M_MSGID,
                         PROPID_M_CORRELATIONID};
        MQPROPVARIANT values[5] = {};
        SetVector(values[0], body, kSyncTextSize);
        SetVector(values[1], nullptr, 0);
        SetLong(values[2], 0);
        SetVector(values[3], messageId, kIdSize);
        SetVector(values[4], correlationId, kIdSize);
        MQMSGPROPS props = {5, ids, values, nullptr};
        MqStatus status = MQReceiveMessage(Handle(source), kSyncWaitMs, MQ_ACTION_RECEIVE, &props, nullptr, nullptr,
                                           MQ_NO_CURSOR, MQ_NO_TRANSACTION);
        // Running out of time lands here as well and ends the run.
        if (Failed(status)) FailSync(queue, pair, "MQReceiveMessage failed", uint32_t(status));
        if (std::memcmp(body, kSyncText[kind], kSyncTextSize) != 0) continue;
        // Only the message's own correlation property is compared; a null match takes the first
        // message with the right text.
        if (match != nullptr && std::memcmp(match, correlationId, kIdSize) != 0) continue;
        if (outId != nullptr) std::memcpy(outId, messageId, kIdSize);
        return;
    }
}

UnitRef RemoteDriver::BeginUnit() {
    switch (config_.transactionType) {
    case INTERNAL: {
        DWORD transaction = 0;
        MqStatus status = MQBeginTransaction(&transaction);
        if (Failed(status)) ReportFatal("Can not create transaction", uint32_t(status));
        // The transaction number travels inside the pointer and is taken out again by Transaction
        // for the send, the receive and the commit.
        return reinterpret_cast<UnitRef>(uintptr_t(transaction));
    }
    // Passed to the runtime as a marker with each call; there is nothing to commit afterwards, so
    // CommitUnit returns early for it.
    case SINGLE: return reinterpret_cast<UnitRef>(uintptr_t(MQ_SINGLE_MESSAGE));
    default: return nullptr;
    }
}

void RemoteDriver::CommitUnit(UnitRef unit, QueueRef) {
    if (config_.transactionType != INTERNAL) return;
    // The commit call wants an address, so it gets a local copy; the caller's unit keeps its old
    // value and must not be used again.
    DWORD transaction = Transaction(unit);
    MqStatus status = CommitRemoteTransaction(&transaction, 0, 0, 0);
    if (Failed(status)) ReportFatal("Commit failed", uint32_t(status));
}

void RemoteDriver::SendBenchMessage(UnitRef unit, QueueRef queue) {
    BenchProps &p = WorkerProps();
    MqStatus status = MQSendMessage(Handle(queue), &p.props, Transaction(unit));
    if (!Failed(status)) return;
    // Shows the results for body, body size, delivery and journal in that order, before
    // ReportFatal ends the process.
    std::printf("Results = %x,%x,%x,%x\n", unsigned(p.statuses[0]), unsigned(p.statuses[1]), unsigned(p.statuses[2]),
                unsigned(p.statuses[3]));
    MQCloseQueue(Handle(queue));
    ReportFatal("MQSendMessage failed", uint32_t(status));
}

void RemoteDriver::ReceiveBenchMessage(UnitRef unit, QueueRef queue) {
    // The set belongs to this thread, so parallel receivers do not overwrite each other's body or
    // size.
    BenchProps &p = WorkerProps();
    MqStatus status = MQReceiveMessage(Handle(queue), INFINITE, MQ_ACTION_RECEIVE, &p.props, nullptr, nullptr,
                                       MQ_NO_CURSOR, Transaction(unit));
    if (!Failed(status)) return;
    MQCloseQueue(Handle(queue));
    ReportFatal("MQReceiveMessage failed", uint32_t(status));
}

unsigned char *RemoteDriver::OwnSendBody(QueueRef) {
    BenchProps &p = WorkerProps();
    if (p.ownBody == nullptr) {
        p.ownBody = AllocateBody(config_.messageSize, true);
        // Redirects the body property, so this worker's later sends carry the new buffer while
        // other workers stay on the shared one. A receiver already has ownBody and skips this.
        p.values[0].caub.pElems = p.ownBody;
    }
    return p.ownBody;
}

const unsigned char *RemoteDriver::LastReceivedBody(QueueRef, uint32_t *length) {
    // Tests the operation and not ownBody, because a sender gets an ownBody too once OwnSendBody
    // has run. *length is left alone in that case.
    if (config_.operation != RECEIVE) return nullptr;
    BenchProps &p = WorkerProps();
    *length = p.values[1].ulVal;  // PROPID_M_BODY_SIZE, answered by every receive
    return p.ownBody;
}

void RemoteDriver::CloseQueue(QueueRef *place) {
    // Call this on the worker's own thread: the set freed below is the calling thread's, whichever
    // queue is passed.
    MQCloseQueue(Handle(*place));
    *place = nullptr;
    // The worker's last act: its property set goes with it.
    FreeProps(threadProps.props);
}

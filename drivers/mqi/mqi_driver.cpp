// The MQI queue driver: connection per worker, benchmark puts and gets, syncpoint, clearing
// and the sync messages of the hand-shakes.
#include "drivers/mqi/mqi_driver.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A worker's record: the MqiQueue the core holds (first, so the QueueRef is its address),
// the body its puts carry (the shared one unless it asked for its own) and, for a receiver,
// the buffer its gets land in with the length of the last one.
struct MqiWorker {
    // Must stay the first member: WorkerOf casts the address of this field back to the whole
    // record.
    MqiQueue queue;
    // Borrowed, never freed through this pointer: it equals either the driver's sendBody_ or
    // ownSendBody.
    unsigned char *sendBody;
    // Null until OwnSendBody is called; owned by the record and freed in CloseQueue.
    unsigned char *ownSendBody;
    // Null for a sender, which is how LastReceivedBody tells the two roles apart.
    unsigned char *receiveBody;
    MQLONG receivedLength;
};

MqiWorker *WorkerOf(QueueRef queue) { return reinterpret_cast<MqiWorker *>(queue); }
MqiQueue *QueueOf(QueueRef queue) { return static_cast<MqiQueue *>(queue); }

// Sync queue fields hold object handles, not pointers.
QueueRef SyncField(MQHOBJ hObj) { return reinterpret_cast<QueueRef>(static_cast<intptr_t>(hObj)); }
// An MQHOBJ is a 32-bit integer, so widening it through intptr_t and narrowing it here gives back
// the same handle.
MQHOBJ SyncHandle(QueueRef field) { return static_cast<MQHOBJ>(reinterpret_cast<intptr_t>(field)); }

// Ten times the 60 s sync wait, so a sync message left behind by a run that ended early disappears
// by itself instead of waiting for a later run.
constexpr MQLONG kSyncExpiry = 6000;        // tenths of a second: 600 s
constexpr MQLONG kSyncWaitMs = 60000;       // every sync wait
constexpr MQLONG kClearBufferSize = 260;    // longer messages are removed truncated
constexpr size_t kIdSize = sizeof(MQBYTE24);
// MsgIds that carry an MSMQ-style identifier: the four letters, then its 20 bytes.
constexpr char kMsmqIdPrefix[4] = {'Z', 'K', '7', 'B'};
constexpr size_t kMsmqIdSize = 20;

void CopyName(MQCHAR *field, size_t fieldSize, const char *name) {
    // The field takes the name with its terminating zero when there is room; a name of the
    // field's full length fills it without one, as the MQI's fixed fields allow.
    const size_t length = strnlen(name, fieldSize);
    std::memcpy(field, name, length);
    // For a 48-byte field, "Q1" copies 2 bytes and clears 46; a 48-character name leaves nothing
    // to clear, and anything longer is cut at the field's end.
    std::memset(field + length, 0, fieldSize - length);
}

unsigned char *AllocateBody(uint32_t size, bool filled) {
    // 2147483647 passes and 2147483648 is refused. The casts of messageSize to MQLONG in the
    // benchmark put and get rely on this check, which a sender reaches in DriverInit and a
    // receiver in OpenBenchQueue.
    if (size > static_cast<uint32_t>(INT32_MAX)) ReportFatal("Message size too large for the MQI", MQRC_BUFFER_LENGTH_ERROR);
    return AllocateMessageBody(size, filled, "Cannot allocate the message body", MQRC_STORAGE_NOT_AVAILABLE);
}

// The object handle belongs to the connection, so it is closed before the disconnect. The
// completion codes are ignored, since this also runs on the way to a fatal report that carries an
// earlier reason.
void CloseAndDisconnect(MqiQueue *queue) {
    MQLONG compCode, reason;
    MQCLOSE(queue->hConn, &queue->hObj, MQCO_NONE, &compCode, &reason);
    MQDISC(&queue->hConn, &compCode, &reason);
}

}  // namespace

MqiDriver::MqiDriver(const BenchConfig &config)
    : QueueDriver(config),
      descriptorTemplate_(MQMD_DEFAULT),
      putOptionsTemplate_(MQPMO_DEFAULT),
      getOptionsTemplate_(MQGMO_DEFAULT) {}

MqiDriver::~MqiDriver() { std::free(sendBody_); }

void MqiDriver::StoreQueueName(const char *text, int role) {
    if (!names_.StoreQueueName(text, role)) RefuseQueueName(names_.refusal());
}

bool MqiDriver::HasQueueName() { return names_.HasQueueName(config_.syncMode); }

void MqiDriver::PrintQueueName(int role) { names_.PrintQueueName(role); }

// Has to run before OpenBenchQueue, which copies the sendBody_ pointer into each worker's record;
// a record made earlier would hold null.
void MqiDriver::DriverInit() {
    descriptorTemplate_ = MQMD_DEFAULT;
    descriptorTemplate_.Persistence =
        config_.messageType == RECOVERABLE ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;

    const bool syncpoint = config_.transactionType == SYNCPOINT;
    putOptionsTemplate_ = MQPMO_DEFAULT;
    putOptionsTemplate_.Options = syncpoint ? MQPMO_SYNCPOINT : MQPMO_NO_SYNCPOINT;

    getOptionsTemplate_ = MQGMO_DEFAULT;
    getOptionsTemplate_.WaitInterval = MQWI_UNLIMITED;
    // The syncpoint choice is spelled out in both cases, as in the put options, instead of resting
    // on the MQI's default. With the unlimited wait a benchmark get blocks until a message
    // arrives.
    getOptionsTemplate_.Options = MQGMO_WAIT | (syncpoint ? MQGMO_SYNCPOINT : MQGMO_NO_SYNCPOINT);

    if (config_.operation == SEND) {
        sendBody_ = AllocateBody(config_.messageSize, true);
    }
}

MQHOBJ MqiDriver::OpenMqiObject(MQHCONN hConn, const char *destQMgr, const char *qName, MQLONG options) {
    MQOD od = MQOD_DEFAULT;
    CopyName(od.ObjectName, sizeof od.ObjectName, qName);
    CopyName(od.ObjectQMgrName, sizeof od.ObjectQMgrName, destQMgr);
    MQHOBJ hObj = MQHO_UNUSABLE_HOBJ;
    MQLONG compCode, reason;
    MQOPEN(hConn, &od, options, &hObj, &compCode, &reason);
    // A warning counts as a failure too, so a returned handle always comes from a completely
    // successful open.
    if (compCode != MQCC_OK) ReportFatal("MQOPEN failed", static_cast<uint32_t>(reason));
    return hObj;
}

QueueRef MqiDriver::OpenBenchQueue() {
    // The braces zero the record, so the buffers that a role does not use stay null and CloseQueue
    // can free them all without asking for the role.
    auto *worker = new (std::nothrow) MqiWorker{};
    if (worker == nullptr) ReportFatal("Cannot allocate the queue record", MQRC_STORAGE_NOT_AVAILABLE);
    const bool receiver = config_.operation == RECEIVE;
    if (receiver) worker->receiveBody = AllocateBody(config_.messageSize, false);
    worker->sendBody = sendBody_;

    MQCHAR48 qmgr;
    CopyName(qmgr, sizeof qmgr, names_.qmgr());
    MQLONG compCode, reason;
    MQCONN(qmgr, &worker->queue.hConn, &compCode, &reason);
    if (compCode != MQCC_OK) ReportFatal("MQCONN failed", static_cast<uint32_t>(reason));

    worker->queue.hObj = OpenMqiObject(worker->queue.hConn, names_.destQMgr(), names_.qName(),
                                       receiver ? MQOO_INPUT_SHARED : MQOO_OUTPUT);
    return &worker->queue;
}

// Opens a handle of its own for input, because a sender's benchmark handle is open for output
// only. Returns the number of messages removed.
int32_t MqiDriver::ClearBenchQueue(QueueRef queue) {
    MQHCONN hConn = QueueOf(queue)->hConn;
    MQHOBJ hObj = OpenMqiObject(hConn, names_.destQMgr(), names_.qName(), MQOO_INPUT_SHARED);

    unsigned char buffer[kClearBufferSize];
    int32_t cleared = 0;
    for (;;) {
        // MQGET writes the MsgId and CorrelId of the message it took into the descriptor, and by
        // default the next get would match on them. A fresh descriptor per turn lets every message
        // qualify.
        MQMD md = MQMD_DEFAULT;
        MQGMO gmo = MQGMO_DEFAULT;
        gmo.Options |= MQGMO_NO_SYNCPOINT | MQGMO_ACCEPT_TRUNCATED_MSG;
        // Without MQGMO_WAIT the get returns at once on an empty queue, and that failure is what
        // normally ends the loop.
        gmo.WaitInterval = 0;
        MQLONG dataLength, compCode, reason;
        MQGET(hConn, hObj, &md, &gmo, kClearBufferSize, buffer, &dataLength, &compCode, &reason);
        // A 1000-byte message fills the 260-byte buffer and completes with the truncation warning;
        // it is off the queue by then, so it is counted. Any other warning or failure stops the
        // clearing.
        if (compCode != MQCC_OK && reason != MQRC_TRUNCATED_MSG_ACCEPTED) break;
        ++cleared;
    }

    MQLONG compCode, reason;
    MQCLOSE(hConn, &hObj, MQCO_NONE, &compCode, &reason);
    return cleared;
}

// Each sync queue is named for the side that reads it: a sender opens senderQ for input and
// receiverQ for output, a receiver the reverse. SendSyncMessage and ReceiveSyncMessage pick their
// handles by the same rule, so the three must change together.
void MqiDriver::OpenSyncQueues(QueueRef queue, SyncQueuePair &pair) {
    MQHCONN hConn = QueueOf(queue)->hConn;
    const bool sender = config_.operation == SEND;
    pair.senderQ = SyncField(OpenMqiObject(hConn, names_.sendSyncDestQMgr(), names_.sendSyncQName(),
                                           sender ? MQOO_INPUT_SHARED : MQOO_OUTPUT));
    pair.receiverQ = SyncField(OpenMqiObject(hConn, names_.receiveSyncDestQMgr(), names_.receiveSyncQName(),
                                             sender ? MQOO_OUTPUT : MQOO_INPUT_SHARED));
}

void MqiDriver::SendSyncMessage(QueueRef queue, SyncQueuePair &pair, unsigned char *outId,
                                const unsigned char *correlation, SyncKind kind) {
    MQHOBJ target = SyncHandle(config_.operation == SEND ? pair.receiverQ : pair.senderQ);

    MQMD md = MQMD_DEFAULT;  // Persistence stays as the queue's default, MsgId is assigned
    md.Expiry = kSyncExpiry;
    // With no correlation the field keeps the default's zeros; the opening BEGINSYNC message goes
    // out this way.
    if (correlation != nullptr) std::memcpy(md.CorrelId, correlation, kIdSize);
    MQPMO pmo = MQPMO_DEFAULT;
    // Outside syncpoint the message is visible to the peer at once. Under syncpoint it would wait
    // for a commit that the hand-shake never issues, and the peer would time out.
    pmo.Options = MQPMO_NO_SYNCPOINT;

    MQLONG compCode, reason;
    MQPUT(QueueOf(queue)->hConn, target, &md, &pmo, static_cast<MQLONG>(kSyncTextSize),
          const_cast<char *>(kSyncText[kind]), &compCode, &reason);
    if (compCode != MQCC_OK) FailClosingSync(queue, pair, "MQPUT failed", reason);

    // The queue manager fills in MsgId during the put, so it can be copied only afterwards. The
    // peer returns these bytes as the CorrelId of its answer, which is what the next receive
    // matches.
    if (outId != nullptr) std::memcpy(outId, md.MsgId, kIdSize);
}

// Takes messages off the queue until one has the expected text and, if asked, the expected
// correlation; those that do not fit are consumed and lost. Every turn waits up to 60 s afresh, so
// stray messages can stretch the total wait beyond that.
void MqiDriver::ReceiveSyncMessage(QueueRef queue, SyncQueuePair &pair, unsigned char *outId,
                                   const unsigned char *match, SyncKind kind) {
    MQHOBJ source = SyncHandle(config_.operation == SEND ? pair.senderQ : pair.receiverQ);
    MQHCONN hConn = QueueOf(queue)->hConn;

    for (;;) {
        MQMD md = MQMD_DEFAULT;  // fresh each time, so any message matches at the queue
        MQGMO gmo = MQGMO_DEFAULT;
        gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
        gmo.WaitInterval = kSyncWaitMs;
        char body[kSyncTextSize];
        MQLONG dataLength = 0, compCode, reason;
        MQGET(hConn, source, &md, &gmo, static_cast<MQLONG>(kSyncTextSize), body, &dataLength, &compCode,
              &reason);
        // A wait that runs out arrives here as a failed get and ends the run.
        if (compCode != MQCC_OK) FailClosingSync(queue, pair, "MQGET failed", reason);

        // The get has removed the message; one that does not fit is simply dropped.
        if (dataLength < static_cast<MQLONG>(kSyncTextSize)) continue;
        // Compared only after the length check, because a shorter message would leave the end of
        // body uninitialised.
        if (std::memcmp(body, kSyncText[kind], kSyncTextSize) != 0) continue;
        // All 24 bytes have to agree, which is why identifiers are stored at full width, padding
        // included.
        if (match != nullptr && std::memcmp(match, md.CorrelId, kIdSize) != 0) continue;

        if (outId != nullptr) {
            if (std::memcmp(md.MsgId, kMsmqIdPrefix, sizeof kMsmqIdPrefix) == 0) {
                // An MSMQ-style peer's message: its own 20-byte identifier, padded with blanks.
                std::memcpy(outId, md.MsgId + sizeof kMsmqIdPrefix, kMsmqIdSize);
                // MsgId bytes 4 to 23 went to outId 0 to 19; this fills 20 to 23, so the whole
                // identifier is defined when it is later sent as a CorrelId.
                std::memset(outId + kMsmqIdSize, ' ', kIdSize - kMsmqIdSize);
            } else {
                std::memcpy(outId, md.MsgId, kIdSize);
            }
        }
        return;
    }
}

// The MQI has no call to make here: under syncpoint the first put or get after a commit opens the
// next unit of work implicitly.
UnitRef MqiDriver::BeginUnit() { return nullptr; }

void MqiDriver::SendBenchMessage(UnitRef, QueueRef queue) {
    MqiQueue *q = QueueOf(queue);
    // The template's empty MsgId makes the queue manager assign a new one for each put; a
    // descriptor reused after a put would carry the previous message's identifier.
    MQMD md = descriptorTemplate_;
    MQPMO pmo = putOptionsTemplate_;
    MQLONG compCode, reason;
    MQPUT(q->hConn, q->hObj, &md, &pmo, static_cast<MQLONG>(config_.messageSize), WorkerOf(queue)->sendBody,
          &compCode, &reason);
    if (compCode != MQCC_OK) FailClosingQueue(queue, "MQPUT failed", reason);
}

// The buffer holds messageSize bytes and truncation is not accepted, so a longer message gives a
// warning and ends the run. A shorter one is taken, and receivedLength keeps its real length.
void MqiDriver::ReceiveBenchMessage(UnitRef, QueueRef queue) {
    MqiWorker *worker = WorkerOf(queue);
    MQMD md = descriptorTemplate_;
    MQGMO gmo = getOptionsTemplate_;
    MQLONG compCode, reason;
    MQGET(worker->queue.hConn, worker->queue.hObj, &md, &gmo, static_cast<MQLONG>(config_.messageSize),
          worker->receiveBody, &worker->receivedLength, &compCode, &reason);
    if (compCode != MQCC_OK) FailClosingQueue(queue, "MQGET failed", reason);
}

void MqiDriver::CommitUnit(UnitRef, QueueRef queue) {
    MQLONG compCode, reason;
    MQCMIT(QueueOf(queue)->hConn, &compCode, &reason);
    if (compCode != MQCC_OK) FailClosingQueue(queue, "MQCMIT failed", reason);
}

void MqiDriver::CloseSyncQueues(QueueRef queue, SyncQueuePair &pair) {
    MQHCONN hConn = QueueOf(queue)->hConn;
    MQLONG compCode, reason;
    // MQCLOSE overwrites the handle it is given, so it works on local copies, and the fields are
    // then reset by hand.
    MQHOBJ sendSync = SyncHandle(pair.senderQ);
    MQHOBJ receiveSync = SyncHandle(pair.receiverQ);
    MQCLOSE(hConn, &sendSync, MQCO_NONE, &compCode, &reason);
    MQCLOSE(hConn, &receiveSync, MQCO_NONE, &compCode, &reason);
    pair.senderQ = nullptr;
    pair.receiverQ = nullptr;
}

void MqiDriver::CloseQueue(QueueRef *place) {
    MqiWorker *worker = WorkerOf(*place);
    // Comes before the delete because both handles live in the record. sendBody is left alone
    // below, since freeing it would release the shared body or free ownSendBody twice.
    CloseAndDisconnect(&worker->queue);
    std::free(worker->receiveBody);
    std::free(worker->ownSendBody);
    delete worker;
    *place = nullptr;
}

// The first call allocates the body and redirects this worker's later puts to it; further calls
// return the same one. Writing into it leaves the other workers' messages unchanged.
unsigned char *MqiDriver::OwnSendBody(QueueRef queue) {
    MqiWorker *worker = WorkerOf(queue);
    if (worker->ownSendBody == nullptr) {
        worker->ownSendBody = AllocateBody(config_.messageSize, true);
        worker->sendBody = worker->ownSendBody;
    }
    return worker->ownSendBody;
}

const unsigned char *MqiDriver::LastReceivedBody(QueueRef queue, uint32_t *length) {
    MqiWorker *worker = WorkerOf(queue);
    // A sender gets null and its length argument is not touched.
    if (worker->receiveBody == nullptr) return nullptr;
    *length = static_cast<uint32_t>(worker->receivedLength);
    // The buffer is reused, so the contents hold only until this worker's next get or CloseQueue.
    return worker->receiveBody;
}

// Call only when no worker will put again, as their records may still point at this body. Setting
// null turns the destructor's free into a no-op.
void MqiDriver::DriverRelease() {
    std::free(sendBody_);
    sendBody_ = nullptr;
}

// The reason is passed by value, so the codes of the closing calls cannot replace the one
// reported.
void MqiDriver::FailClosingQueue(QueueRef queue, const char *message, MQLONG reason) {
    CloseAndDisconnect(QueueOf(queue));
    ReportFatal(message, static_cast<uint32_t>(reason));
}

void MqiDriver::FailClosingSync(QueueRef queue, SyncQueuePair &pair, const char *message, MQLONG reason) {
    // Sync handles first: the next call disconnects the connection they belong to.
    CloseSyncQueues(queue, pair);
    FailClosingQueue(queue, message, reason);
}

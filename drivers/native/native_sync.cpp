// The native driver's sync messages: the kind's text in the body, an MQMD in the extension,
// matching on either identifier form.
#include <cstring>

#include "drivers/native/extension_buffer/extension_buffer.h"
#include "drivers/native/native_driver.h"
#include "drivers/native/native_queue.h"
#include "platform/mqmd/mqmd.h"

namespace {

// Exchanges the small synchronising messages between the two sides over a pair of queues, one for
// each direction. Sending packs a descriptor into an extension record and puts the kind's text in
// the body; receiving unpacks both and keeps reading until text and correlation fit. The operation
// in the configuration decides which queue of the pair is read and which is written, and
// OpenSyncQueues must have opened them with matching access. A failed queue or extension call goes
// through FailSync, which closes the queues before ending the run.
constexpr size_t kMsmqIdSize = 20;
constexpr size_t kMqiIdSize = 24;
static_assert(sizeof(MQMD) == 324, "the extension record carries a version 1 MQMD");
// Works out as 20 + 324 = 344. A change to the descriptor's size or the header's stops the build
// here instead of altering the messages unnoticed.
static_assert(NativeDriver::kSyncExtensionSize == EP_RECORD_HEADER_SIZE + sizeof(MQMD), "one MQMD record");

bool Failed(HRESULT status) { return status < 0; }

void SetBytes(MQPROPVARIANT &value, uint8_t *bytes, ULONG count) {
    value.vt = VT_UI1 | VT_VECTOR;
    value.caub.cElems = count;
    value.caub.pElems = bytes;
}

bool AllBytesAre(const uint8_t *bytes, size_t n, uint8_t value) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != value) return false;
    }
    return true;
}

// Builds the one-record extension of an outgoing sync message into `extension`; returns the
// failing call's message, or null.
const char *BuildExtension(const MQMD &descriptor, uint8_t *extension, uint32_t *length, HRESULT *status) {
    EPHandle *handle = nullptr;
    *status = EPOpen(&handle, nullptr, 0);
    // Nothing was opened, so there is no handle to close; the later exits all close it.
    if (Failed(*status)) return "EPOpen failed";
    *status = EPAdd(handle, &MQMD_EXTENSION_TAG, &descriptor, sizeof descriptor, nullptr);
    if (Failed(*status)) {
        EPClose(&handle);
        return "EPAdd failed";
    }
    *length = NativeDriver::kSyncExtensionRoom;
    *status = EPGetBuffer(handle, extension, length);
    // Closed before the status is judged, so success and failure both release the handle.
    EPClose(&handle);
    return Failed(*status) ? "EPGetBuffer failed" : nullptr;
}

// Copies the first MQMD_EXTENSION_TAG record of a received extension (in tag order) over
// `descriptor`; a shorter record replaces only its own bytes. Returns the failing call's
// message, or null.
const char *FindDescriptor(const uint8_t *extension, DWORD length, MQMD *descriptor, HRESULT *status) {
    EPHandle *handle = nullptr;
    *status = EPOpen(&handle, extension, length);
    if (Failed(*status)) return "EPOpen failed";
    // A null cursor starts the walk before the first record.
    EPCursor cursor = nullptr;
    uint8_t data[NativeDriver::kSyncExtensionRoom];  // no record can outgrow its extension
    for (;;) {
        uint32_t size = 0;
        // Only steps the cursor on, with no data buffer given. Any status but MQ_OK counts as the
        // end of the records; descriptor then keeps what the caller put in it, and that is not an
        // error.
        if (EPGet(handle, EP_GET_NEXT, &cursor, nullptr, nullptr, &size) != MQ_OK) break;
        GUID tag;
        // Goes in as the buffer's room and comes back as the record's length, which the copy below
        // depends on.
        size = sizeof data;
        *status = EPGet(handle, EP_GET_CURRENT, &cursor, &tag, data, &size);
        if (Failed(*status)) {
            EPClose(&handle);
            return "EPGet failed";
        }
        if (std::memcmp(&tag, &MQMD_EXTENSION_TAG, sizeof tag) == 0) {
            // The bound also trims a longer record: of 400 bytes only the first 324 are copied, so
            // nothing is written past the descriptor.
            std::memcpy(descriptor, data, size < sizeof(MQMD) ? size : sizeof(MQMD));
            break;
        }
    }
    EPClose(&handle);
    return nullptr;
}

}  // namespace

void NativeDriver::FailSync(QueueRef queue, SyncQueuePair &pair, const char *message, HRESULT status) {
    CloseSyncQueues(queue, pair);
    BenchQueue *bench = static_cast<BenchQueue *>(queue);
    // The benchmark queue is optional here. Only its handle is closed; the record's memory is left
    // to the end of the process.
    if (bench != nullptr) MQCloseQueue(bench->handle);
    ReportFatal(message, static_cast<uint32_t>(status));
}

void NativeDriver::OpenSyncQueues(QueueRef, SyncQueuePair &pair) {
    bool sender = config_.operation == SEND;
    // The access rights cross over: the sending side reads the send sync queue and writes the
    // receive sync queue, and the receiving side does the reverse. Each queue thus has one reading
    // and one writing side.
    pair.senderQ = OpenNamedQueue(names_.wideName(SEND_SYNC_QUEUE), sender ? MQ_RECEIVE_ACCESS : MQ_SEND_ACCESS);
    pair.receiverQ = OpenNamedQueue(names_.wideName(RECEIVE_SYNC_QUEUE), sender ? MQ_SEND_ACCESS : MQ_RECEIVE_ACCESS);
}

void NativeDriver::CloseSyncQueues(QueueRef, SyncQueuePair &pair) {
    // The null checks let this run on a pair that is only partly open, and nulling each handle
    // makes a second call harmless.
    if (pair.senderQ != nullptr) MQCloseQueue(pair.senderQ);
    pair.senderQ = nullptr;
    if (pair.receiverQ != nullptr) MQCloseQueue(pair.receiverQ);
    pair.receiverQ = nullptr;
}

void NativeDriver::SendSyncMessage(QueueRef queue, SyncQueuePair &pair, unsigned char *outId,
                                   const unsigned char *correlation, SyncKind kind) {
    // Must agree with the access chosen in OpenSyncQueues: each side sends on the queue it opened
    // for sending.
    QUEUEHANDLE target = config_.operation == SEND ? pair.receiverQ : pair.senderQ;

    MQMD descriptor = MQMD_DEFAULT;
    // Reads 24 bytes, so the caller's buffer must hold that many even when the identifier in it is
    // a 20-byte one.
    if (correlation != nullptr) std::memcpy(descriptor.CorrelId, correlation, kMqiIdSize);
    uint8_t extension[kSyncExtensionRoom];
    uint32_t extensionLength = 0;
    HRESULT status = MQ_OK;
    if (const char *failure = BuildExtension(descriptor, extension, &extensionLength, &status))
        FailSync(queue, pair, failure, status);

    uint8_t body[kSyncTextSize];
    std::memcpy(body, kSyncText[kind], kSyncTextSize);
    uint8_t messageId[kMsmqIdSize] = {};
    uint8_t correlationId[kMsmqIdSize] = {};
    // The message property has room for 20 bytes, so it gets the front of the identifier; the full
    // 24 travel in the descriptor.
    if (correlation != nullptr) std::memcpy(correlationId, correlation, kMsmqIdSize);

    // ids and values are paired by index. The correlation comes last so that it can be left out by
    // lowering the count alone.
    PROPID ids[6] = {PROPID_M_BODY, PROPID_M_EXTENSION, PROPID_M_TIME_TO_BE_RECEIVED,
                     PROPID_M_JOURNAL, PROPID_M_MSGID, PROPID_M_CORRELATIONID};
    MQPROPVARIANT values[6] = {};
    SetBytes(values[0], body, kSyncTextSize);
    SetBytes(values[1], extension, extensionLength);
    values[2].vt = VT_UI4;
    values[2].ulVal = kSyncTimeToBeReceived;
    values[3].vt = VT_UI1;
    values[3].bVal = MQMSG_DEADLETTER;
    // An output: the runtime writes the new message's identifier here during the send.
    SetBytes(values[4], messageId, kMsmqIdSize);
    SetBytes(values[5], correlationId, kMsmqIdSize);
    // Six properties with a correlation, five without; the sixth entry is then filled in but not
    // passed on.
    MQMSGPROPS props = {correlation != nullptr ? 6u : 5u, ids, values, nullptr};

    status = MQSendMessage(target, &props, MQ_NO_TRANSACTION);
    if (Failed(status)) FailSync(queue, pair, "MQSendMessage failed", status);
    // Sets the first 20 bytes of outId only; anything beyond them stays as the caller had it.
    if (outId != nullptr) std::memcpy(outId, messageId, kMsmqIdSize);
}

void NativeDriver::ReceiveSyncMessage(QueueRef queue, SyncQueuePair &pair, unsigned char *outId,
                                      const unsigned char *match, SyncKind kind) {
    QUEUEHANDLE source = config_.operation == SEND ? pair.senderQ : pair.receiverQ;

    uint8_t body[kSyncTextSize];
    uint8_t extension[kSyncExtensionRoom];
    uint8_t messageId[kMsmqIdSize];
    uint8_t correlationId[kMsmqIdSize];
    PROPID ids[5] = {PROPID_M_BODY, PROPID_M_EXTENSION, PROPID_M_EXTENSION_LEN, PROPID_M_MSGID,
                     PROPID_M_CORRELATIONID};
    MQPROPVARIANT values[5] = {};
    MQMSGPROPS props = {5, ids, values, nullptr};

    // A message that does not fit has already been taken off the queue and is dropped. Every pass
    // starts a new 60-second wait, so the whole call can last longer than that.
    for (;;) {
        // A body shorter than the text leaves 0xFF in the buffer, so it can never match.
        std::memset(body, 0xFF, sizeof body);
        std::memset(messageId, 0, sizeof messageId);
        std::memset(correlationId, 0, sizeof correlationId);
        // Set up again on each pass because the receive writes into these entries, the extension
        // length among them.
        SetBytes(values[0], body, kSyncTextSize);
        SetBytes(values[1], extension, kSyncExtensionRoom);
        values[2].vt = VT_UI4;
        values[2].ulVal = 0;
        SetBytes(values[3], messageId, kMsmqIdSize);
        SetBytes(values[4], correlationId, kMsmqIdSize);

        HRESULT status = MQReceiveMessage(source, kSyncWaitMs, MQ_ACTION_RECEIVE, &props, nullptr, nullptr, nullptr,
                                          MQ_NO_TRANSACTION);
        // A time-out is a failure like any other here: it closes the queues and ends the run.
        if (Failed(status)) FailSync(queue, pair, "MQReceiveMessage failed", status);

        // Each message is judged on its own descriptor: one that carries none is matched on
        // the defaults, never on what an earlier, dropped message carried.
        MQMD descriptor = MQMD_DEFAULT;
        // A longer extension was cut at the buffer; only the bytes received are read.
        DWORD extensionLength = values[2].ulVal < kSyncExtensionRoom ? values[2].ulVal : kSyncExtensionRoom;
        if (const char *failure = FindDescriptor(extension, extensionLength, &descriptor, &status))
            FailSync(queue, pair, failure, status);

        if (std::memcmp(body, kSyncText[kind], kSyncTextSize) != 0) continue;
        // Dropped only when both forms differ: the first 20 bytes against the message's
        // correlation property, and all 24 against the descriptor's. A null match accepts any
        // correlation.
        if (match != nullptr && std::memcmp(match, correlationId, kMsmqIdSize) != 0 &&
            std::memcmp(match, descriptor.CorrelId, kMqiIdSize) != 0)
            continue;

        if (outId != nullptr) {
            const uint8_t *mqiId = descriptor.MsgId;
            // All spaces or all zeros counts as no identifier, and the runtime's 20-byte one is
            // handed out instead. Otherwise 24 bytes are written, so outId needs room for 24.
            if (AllBytesAre(mqiId, kMqiIdSize, 0x20) || AllBytesAre(mqiId, kMqiIdSize, 0x00))
                std::memcpy(outId, messageId, kMsmqIdSize);
            else
                std::memcpy(outId, mqiId, kMqiIdSize);
        }
        return;
    }
}

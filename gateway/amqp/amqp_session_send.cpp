// A broker store session's sends, on the channel of the send's mode, and the broker's confirms.
//
// A recoverable send waits for its confirm; the express ones' confirms are awaited at the end.
#include <chrono>
#include <cstring>

#include "gateway/amqp/amqp_session.h"
#include "gateway/amqp/amqp_units.h"
#include "gateway/amqp/amqp_wire.h"

namespace gateway::amqp {

namespace {

uint64_t WallClockMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// The message of a send's properties (none: an empty one). The call's status so far: below
// zero, nothing may be sent.
HRESULT ReadSendMessage(MQMSGPROPS *props, qm_message &message, uint8_t **msgIdOut) {
    if (props == nullptr) return MQ_OK;
    HRESULT status = msmq_props::CheckPropsShape(props);
    if (status != MQ_OK) return status;
    return msmq_props::ReadSendProps(props, &message, msgIdOut);
}

}  // namespace

HRESULT AmqpSession::Publish(amqp_channel_t channel, const std::string &queue, const qm_message &message,
                             bool mandatory) {
    amqp_basic_properties_t props;
    outgoing_.Fill(message, message.msgId, WallClockMs(), props);
    amqp_bytes_t body;
    body.len = message.bodyLength;
    body.bytes = const_cast<void *>(message.body);
    int status = amqp_basic_publish(conn_, channel, amqp_empty_bytes, NameBytes(queue), mandatory ? 1 : 0, 0, &props,
                                    body);
    return status == AMQP_STATUS_OK ? MQ_OK : Broken();
}

// Waits for the broker's confirm of the publish numbered `sequence` on the confirm channel.
HRESULT AmqpSession::WaitConfirm(uint64_t sequence) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t channel = confirmChannels_;
    while (confirmed_ < sequence && nacked_ < sequence) {
        if (confirmChannels_ != channel) return MQ_ERROR_MESSAGE_STORAGE_FAILED;  // the broker closed it
        int left = settings_.rpcTimeoutMs - Elapsed(start);
        if (left <= 0) return Broken();  // the broker's state is unknown: start again
        HRESULT status = PumpOne(left);
        if (status != MQ_OK && status != MQ_ERROR_IO_TIMEOUT) return status;
    }
    if (returned_ == sequence) return MQ_ERROR_QUEUE_DELETED;
    if (nacked_ >= sequence && confirmed_ < sequence) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    return MQ_OK;
}

// Before the connection closes: the broker's confirms of the express publishes. A quorum queue
// takes a publish some time after the channel handed it on, and forgets a publisher whose
// channel has closed, dropping what it had not taken yet (RabbitMQ 3.10: its leader holds
// publishes back as low-priority commands but takes a publisher's end at once); a confirm
// says the queue has taken the publish. Waits while confirms come, up to the broker time-out
// after the last one.
void AmqpSession::AwaitExpressConfirms() {
    auto since = std::chrono::steady_clock::now();
    uint64_t settled = expressSettled_;
    while (!broken_ && expressSettled_ < expressPublished_) {
        const int left = settings_.rpcTimeoutMs - Elapsed(since);
        if (left <= 0) return;
        HRESULT status = PumpOne(left);
        if (status != MQ_OK && status != MQ_ERROR_IO_TIMEOUT) return;
        if (expressSettled_ != settled) settled = expressSettled_, since = std::chrono::steady_clock::now();
    }
}

// A fresh id: the session's random prefix and the number of its send.
void AmqpSession::StampId(qm_message &message) {
    std::memcpy(message.msgId, idPrefix_, sizeof idPrefix_);
    ++idSequence_;
    std::memcpy(message.msgId + sizeof idPrefix_, &idSequence_, sizeof idSequence_);
}

// Publishes on the channel the send's mode asks: the unit's, in its transaction; the confirm
// channel for a recoverable (or MQ_SINGLE_MESSAGE) send, answered once the broker confirmed
// it; else the express channel, answered at once.
HRESULT AmqpSession::PublishFor(AmqpUnit *unit, ITransaction *transaction, const std::string &queue,
                                const qm_message &message) {
    if (unit != nullptr) {
        HRESULT bound = BindUnit(unit, queue);
        return bound == MQ_OK ? Publish(channels_[size_t(unit->channel_)].id, queue, message, false) : bound;
    }
    if (message.recoverable || transaction == MQ_SINGLE_MESSAGE) {
        HRESULT sent = Publish(kConfirmChannel, queue, message, true);
        return sent == MQ_OK ? WaitConfirm(++published_) : sent;
    }
    HRESULT sent = Publish(kExpressChannel, queue, message, false);
    if (sent == MQ_OK) ++expressPublished_;
    return sent;
}

HRESULT AmqpSession::SendMessage(QUEUEHANDLE handle, MQMSGPROPS *props, ITransaction *transaction) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    PushHeldAck();
    const AmqpQueue *queue = FindQueue(handle);
    if (queue == nullptr) return MQ_ERROR_INVALID_HANDLE;
    if (queue->access != MQ_SEND_ACCESS) return MQ_ERROR_ACCESS_DENIED;
    AmqpUnit *unit;
    HRESULT status = UnitOfCall(transaction, unit);
    if (status == MQ_OK && unit != nullptr && unit->take_) status = MQ_ERROR_TRANSACTION_USAGE;
    if (status != MQ_OK) return status;
    qm_message message;
    uint8_t *msgIdOut = nullptr;
    status = ReadSendMessage(props, message, &msgIdOut);
    if (status < 0) return status;
    StampId(message);
    if (!Usable()) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    HRESULT sent = PublishFor(unit, transaction, queue->name, message);
    if (conn_ != nullptr) amqp_maybe_release_buffers(conn_);
    if (sent != MQ_OK) return sent;
    if (msgIdOut != nullptr) std::memcpy(msgIdOut, message.msgId, PROPID_M_MSGID_SIZE);
    return status;
}

}  // namespace gateway::amqp

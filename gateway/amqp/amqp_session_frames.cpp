// A broker store session's frames: each filed where it belongs, and the waits for them.
//
// A delivery goes into the stash, a confirm into the counters, a close into the channel's or
// the connection's state; a wait ends early at a cancel of its receive or a heartbeat's time.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gateway/amqp/amqp_session.h"
#include "gateway/amqp/amqp_wire.h"

namespace gateway::amqp {

// Reads one frame within timeoutMs and files it.
HRESULT AmqpSession::PumpOne(int timeoutMs) {
    amqp_frame_t frame;
    timeval tv = Timeval(std::max(0, timeoutMs));
    int status = amqp_simple_wait_frame_noblock(conn_, &frame, &tv);
    if (status == AMQP_STATUS_TIMEOUT) return MQ_ERROR_IO_TIMEOUT;
    if (status != AMQP_STATUS_OK) return Broken();
    return FileFrame(frame);
}

HRESULT AmqpSession::FileFrame(const amqp_frame_t &frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return MQ_OK;  // content of nothing we wait for
    void *decoded = frame.payload.method.decoded;
    switch (frame.payload.method.id) {
    case AMQP_BASIC_DELIVER_METHOD: return FileDelivery(frame);
    case AMQP_BASIC_ACK_METHOD:
        FileConfirm(frame.channel, static_cast<amqp_basic_ack_t *>(decoded)->delivery_tag, confirmed_);
        return MQ_OK;
    case AMQP_BASIC_NACK_METHOD:
        // An express message the broker refused is lost like one it dropped: its send was
        // answered long ago.
        FileConfirm(frame.channel, static_cast<amqp_basic_nack_t *>(decoded)->delivery_tag, nacked_);
        return MQ_OK;
    case AMQP_BASIC_RETURN_METHOD: return FileReturn(frame.channel);
    case AMQP_BASIC_CANCEL_METHOD: FileCancel(*static_cast<amqp_basic_cancel_t *>(decoded)); return MQ_OK;
    case AMQP_CHANNEL_CLOSE_METHOD: return AnswerChannelClose(frame.channel) ? MQ_OK : Broken();
    case AMQP_CONNECTION_CLOSE_METHOD: return AnswerConnectionClose();
    default: return MQ_OK;
    }
}

HRESULT AmqpSession::FileDelivery(const amqp_frame_t &frame) {
    Delivery &delivery = stash_.Slot();
    delivery.channel = frame.channel;
    delivery.tag = static_cast<amqp_basic_deliver_t *>(frame.payload.method.decoded)->delivery_tag;
    if (!ReadContent(frame.channel, delivery)) return Broken();
    stash_.Keep();
    return MQ_OK;
}

// A confirm (ack or nack) of the publishes up to `tag`: on the confirm channel into
// `confirmChannelCount`, on the express channel into the express count settled.
void AmqpSession::FileConfirm(amqp_channel_t channel, uint64_t tag, uint64_t &confirmChannelCount) {
    if (channel == kConfirmChannel) confirmChannelCount = std::max(confirmChannelCount, tag);
    if (channel == kExpressChannel) expressSettled_ = std::max(expressSettled_, tag);
}

// A mandatory publish that no queue took: its content is read and dropped, and the wait for
// its confirm learns of it.
HRESULT AmqpSession::FileReturn(amqp_channel_t channel) {
    amqp_message_t message;
    amqp_rpc_reply_t read = amqp_read_message(conn_, channel, &message, 0);
    if (read.reply_type != AMQP_RESPONSE_NORMAL) return Broken();
    amqp_destroy_message(&message);
    if (channel == kConfirmChannel) returned_ = published_;
    return MQ_OK;
}

// The queue of a consumer was deleted: its channel consumes no more.
void AmqpSession::FileCancel(const amqp_basic_cancel_t &cancel) {
    std::string tag(static_cast<const char *>(cancel.consumer_tag.bytes), cancel.consumer_tag.len);
    for (UnitChannel &channel : channels_)
        if (channel.consumerTag == tag) channel.consumerQueue.clear(), channel.consumerTag.clear();
}

// Files every frame that has come already, without waiting.
void AmqpSession::DrainArrived() {
    pollfd p = {amqp_get_sockfd(conn_), POLLIN, 0};
    while (!broken_ && (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_) || ::poll(&p, 1, 0) > 0))
        if (PumpOne(0) != MQ_OK) break;
}

void AmqpSession::CancelReceive(QUEUEHANDLE queue) {
    cancelled_.store(queue);
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
        // Full (never, at one write a cancel) or closed: the wait ends at its time anyway.
    }
}

// Whether a cancel for the queue came; it is used up.
bool AmqpSession::TakeCancel(QUEUEHANDLE queue) {
    QUEUEHANDLE expected = queue;
    return cancelled_.compare_exchange_strong(expected, nullptr);
}

// Like PumpOne, but a cancel of the receive on `queue` ends the wait:
// MQ_ERROR_OPERATION_CANCELLED. timeoutMs < 0: no limit.
HRESULT AmqpSession::WaitFrame(int timeoutMs, QUEUEHANDLE queue) {
    if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) return PumpOne(timeoutMs < 0 ? 0 : timeoutMs);
    pollfd p[2] = {{amqp_get_sockfd(conn_), POLLIN, 0}, {wake_, POLLIN, 0}};
    // With heartbeats the wait wakes within half an interval to send its own and to see the
    // broker's missing (rabbitmq-c does both only inside its frame wait).
    const int heartbeatMs = settings_.heartbeatSeconds * 1000 / 2;
    const bool sliced = heartbeatMs > 0 && (timeoutMs < 0 || timeoutMs > heartbeatMs);
    int ready = ::poll(p, 2, sliced ? heartbeatMs : timeoutMs);
    if (ready < 0) return errno == EINTR ? MQ_ERROR_IO_TIMEOUT : Broken();
    if (p[1].revents != 0) {
        uint64_t count;
        if (::read(wake_, &count, sizeof count) < 0) {
            // Read by an earlier wake: nothing to clear.
        }
    }
    if (TakeCancel(queue)) return MQ_ERROR_OPERATION_CANCELLED;
    if (p[0].revents == 0) return sliced ? PumpOne(0) : MQ_ERROR_IO_TIMEOUT;
    return PumpOne(settings_.rpcTimeoutMs);  // a frame has begun to come
}

// The next frame of `channel` within the broker time-out. RabbitMQ writes a message's frames
// together, but the protocol lets other channels' frames come between them: those are filed
// as they come, except another message, which would need the slot being filled (the
// connection is given up then, and its messages go back to their queues).
bool AmqpSession::ContentFrame(amqp_channel_t channel, amqp_frame_t &frame) {
    for (;;) {
        timeval tv = Timeval(settings_.rpcTimeoutMs);
        if (amqp_simple_wait_frame_noblock(conn_, &frame, &tv) != AMQP_STATUS_OK) return false;
        if (frame.channel == channel) return true;
        if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_DELIVER_METHOD) return false;
        if (FileFrame(frame) != MQ_OK || broken_) return false;
    }
}

// The content that follows a basic.get-ok or a basic.deliver on `channel`, into `into`'s own
// memory (rabbitmq-c's frames live in the connection's pools until amqp_maybe_release_buffers).
bool AmqpSession::ReadContent(amqp_channel_t channel, Delivery &into) {
    recycle_amqp_pool(&into.pool);
    amqp_frame_t frame;
    if (!ContentFrame(channel, frame) || frame.frame_type != AMQP_FRAME_HEADER) return false;
    if (!into.CopyProperties(*static_cast<const amqp_basic_properties_t *>(frame.payload.properties.decoded)))
        return false;
    return ReadBody(channel, size_t(frame.payload.properties.body_size), into);
}

bool AmqpSession::ReadBody(amqp_channel_t channel, size_t size, Delivery &into) {
    into.body.resize(size);
    amqp_frame_t frame;
    for (size_t got = 0; got < size;) {
        if (!ContentFrame(channel, frame) || frame.frame_type != AMQP_FRAME_BODY ||
            frame.payload.body_fragment.len > size - got)
            return false;
        std::memcpy(into.body.data() + got, frame.payload.body_fragment.bytes, frame.payload.body_fragment.len);
        got += frame.payload.body_fragment.len;
    }
    into.message.body.bytes = into.body.data();
    into.message.body.len = size;
    return true;
}

}  // namespace gateway::amqp

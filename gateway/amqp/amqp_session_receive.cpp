// A broker store session's receives: a basic.get, then a consumer of its own if it may wait.
//
// Each message is taken in a unit: the client's, or one of the receive's own committed at once.
#include <chrono>

#include "gateway/amqp/amqp_session.h"
#include "gateway/amqp/amqp_units.h"
#include "gateway/amqp/amqp_wire.h"

namespace gateway::amqp {

namespace {

using msmq_props::ReceivePlan;

// Whether the queue's access allows the action; this store has no peek.
HRESULT CheckReceiveAction(DWORD access, DWORD action) {
    if (action == MQ_ACTION_PEEK_CURRENT)
        return access == MQ_SEND_ACCESS ? MQ_ERROR_ACCESS_DENIED : MQ_ERROR_UNSUPPORTED_OPERATION;
    if (action != MQ_ACTION_RECEIVE) return MQ_ERROR_ILLEGAL_CURSOR_ACTION;
    return access == MQ_RECEIVE_ACCESS ? MQ_OK : MQ_ERROR_ACCESS_DENIED;
}

// The plan of a receive's properties (none: take the message, write nothing). The call's
// status so far: below zero, nothing may be taken.
HRESULT ReadReceivePlan(MQMSGPROPS *props, ReceivePlan &plan) {
    if (props == nullptr) return MQ_OK;
    HRESULT status = msmq_props::CheckPropsShape(props);
    if (status != MQ_OK) return status;
    status = msmq_props::CheckReceiveProps(props, &plan);
    plan.props = props;
    return status;
}

}  // namespace

bool AmqpSession::PopStashed(amqp_channel_t channel, Delivery &out) { return stash_.Pop(channel, out); }

// Ends a wait's consumer. A delivery that came before the broker's answer stays in the
// stash: the wait's message after all.
HRESULT AmqpSession::CancelConsumer(UnitChannel &channel) {
    if (channel.consumerTag.empty()) return MQ_OK;
    cancelTag_.swap(channel.consumerTag);  // both keep their room: a wait allocates no tag
    channel.consumerQueue.clear(), channel.consumerTag.clear();
    if (closedChannels_[channel.id]) return MQ_OK;
    if (amqp_basic_cancel(conn_, channel.id, NameBytes(cancelTag_)) == nullptr)
        return ChannelFailure(channel.id, MQ_ERROR);
    DrainArrived();
    return MQ_OK;
}

// At a unit's end: a message of its channel that no receive took (its body did not fit the
// buffer) goes back, in the channel's transaction. True when there was one.
bool AmqpSession::ReturnStashed(UnitChannel &channel) {
    bool returned = false;
    while (PopStashed(channel.id, incoming_)) {
        amqp_basic_reject(conn_, channel.id, incoming_.tag, 1);
        returned = true;
    }
    return returned;
}

// A receive of time-out 0: one basic.get, which the broker answers at once.
HRESULT AmqpSession::GetOne(UnitChannel &channel, const std::string &queue, Delivery &out) {
    amqp_rpc_reply_t reply = amqp_basic_get(conn_, channel.id, NameBytes(queue), 0);
    ackHeld_ = false;  // it left with the basic.get
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return Broken();
        return ChannelFailure(channel.id, MQ_ERROR_QUEUE_DELETED);
    }
    if (reply.reply.id != AMQP_BASIC_GET_OK_METHOD) {
        // Empty; a delivery of the channel's consumer may have come with the answer.
        DrainArrived();
        return PopStashed(channel.id, out) ? MQ_OK : MQ_ERROR_IO_TIMEOUT;
    }
    out.channel = channel.id;
    out.tag = static_cast<amqp_basic_get_ok_t *>(reply.reply.decoded)->delivery_tag;
    return ReadContent(channel.id, out) ? MQ_OK : Broken();
}

// The wait's consumer on `channel`, which CancelConsumer ends.
HRESULT AmqpSession::StartConsumer(UnitChannel &channel, const std::string &queue) {
    amqp_basic_consume_ok_t *ok =
        amqp_basic_consume(conn_, channel.id, NameBytes(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    if (ok == nullptr) return ChannelFailure(channel.id, MQ_ERROR_QUEUE_DELETED);
    channel.consumerQueue = queue;
    channel.consumerTag.assign(static_cast<const char *>(ok->consumer_tag.bytes), ok->consumer_tag.len);
    return MQ_OK;
}

// Waits for the consumer's delivery up to the time-out: MQ_OK with it in `out`, or what ended
// the wait (the time-out, a cancel of the receive, the queue's deletion, a break).
HRESULT AmqpSession::WaitForDelivery(UnitChannel &channel, QUEUEHANDLE handle, DWORD timeout, Delivery &out) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (PopStashed(channel.id, out)) return MQ_OK;
        if (closedChannels_[channel.id] || channel.consumerQueue.empty()) return MQ_ERROR_QUEUE_DELETED;
        const int left = timeout == INFINITE ? -1 : int(timeout) - Elapsed(start);
        if (timeout != INFINITE && left <= 0) return MQ_ERROR_IO_TIMEOUT;
        // A frame of something else, or none yet: wait on.
        HRESULT status = WaitFrame(left, handle);
        if (status != MQ_OK && status != MQ_ERROR_IO_TIMEOUT) return status;
    }
}

// A message for the unit on `channel`: one basic.get, which the broker answers at once; when
// the queue has none and the call may wait, a consumer of its own for the wait, cancelled
// when it ends.
HRESULT AmqpSession::TakeDelivery(UnitChannel &channel, QUEUEHANDLE handle, const std::string &queue, DWORD timeout,
                                  Delivery &out) {
    if (PopStashed(channel.id, out)) return MQ_OK;
    HRESULT status = GetOne(channel, queue, out);
    if (status != MQ_ERROR_IO_TIMEOUT || timeout == 0) return status;
    status = StartConsumer(channel, queue);
    if (status != MQ_OK) return status;
    status = WaitForDelivery(channel, handle, timeout, out);
    if (status != MQ_OK && status != MQ_ERROR_IO_TIMEOUT && status != MQ_ERROR_OPERATION_CANCELLED) return status;
    HRESULT cancelled = CancelConsumer(channel);
    if (cancelled != MQ_OK) return cancelled;
    // A delivery that came before the cancel is the wait's message; after a cancel of the
    // receive it stays in the stash, and goes back at the unit's end.
    if (status == MQ_ERROR_IO_TIMEOUT && PopStashed(channel.id, out)) status = MQ_OK;
    return status;
}

// A message taken in `unit`, written into the plan's properties; one whose body does not fit
// them stays, first in line.
HRESULT AmqpSession::TakeInUnit(AmqpUnit *unit, QUEUEHANDLE handle, const std::string &queue, DWORD timeout,
                                ReceivePlan &plan) {
    HRESULT taken = BindUnit(unit, queue);
    if (taken == MQ_OK) taken = TakeDelivery(channels_[size_t(unit->channel_)], handle, queue, timeout, incoming_);
    if (taken != MQ_OK) return taken;
    qm_message message;
    ReadIncoming(incoming_.message, label_, message);
    if (msmq_props::AcceptMessage(&plan, &message) == 0) {
        stash_.PushFront(incoming_);
        return MQ_ERROR_BUFFER_OVERFLOW;
    }
    unit->taken_.push_back(incoming_.tag);
    return MQ_OK;
}

// A receive outside a unit takes in a take unit of its own, committed at once.
HRESULT AmqpSession::TakeAlone(QUEUEHANDLE handle, const std::string &queue, DWORD timeout, ReceivePlan &plan) {
    ITransaction *own = nullptr;
    HRESULT begun = BeginTakeUnit(&own);
    if (begun != MQ_OK) return begun;
    HRESULT taken = TakeInUnit(static_cast<AmqpUnit *>(own), handle, queue, timeout, plan);
    if (taken == MQ_OK && own->Commit(FALSE, 0, 0) != S_OK) taken = MQ_ERROR_SERVICE_NOT_AVAILABLE;
    own->Release();
    return taken;
}

HRESULT AmqpSession::ReceiveMessage(QUEUEHANDLE handle, DWORD timeout, DWORD action, MQMSGPROPS *props,
                                    ITransaction *transaction) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    HRESULT status = Receive(handle, timeout, action, props, transaction);
    PushHeldAck();  // a receive that sent no basic.get: its message was here already, or none came
    return status;
}

HRESULT AmqpSession::Receive(QUEUEHANDLE handle, DWORD timeout, DWORD action, MQMSGPROPS *props,
                             ITransaction *transaction) {
    const AmqpQueue *queue = FindQueue(handle);
    if (queue == nullptr) return MQ_ERROR_INVALID_HANDLE;
    AmqpUnit *unit = nullptr;
    HRESULT status = CheckReceiveAction(queue->access, action);
    if (status == MQ_OK) status = UnitOfCall(transaction, unit);
    if (status != MQ_OK) return status;
    ReceivePlan plan;
    status = ReadReceivePlan(props, plan);
    if (status < 0) return status;
    if (TakeCancel(handle)) return MQ_ERROR_OPERATION_CANCELLED;
    if (!Usable()) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    HRESULT taken = unit != nullptr ? TakeInUnit(unit, handle, queue->name, timeout, plan)
                                    : TakeAlone(handle, queue->name, timeout, plan);
    if (conn_ != nullptr) amqp_maybe_release_buffers(conn_);
    return taken == MQ_OK ? status : taken;
}

}  // namespace gateway::amqp

// A broker store session's units: begun from a pool, bound to a channel, committed or aborted.
#include <algorithm>

#include "gateway/amqp/amqp_connection.h"
#include "gateway/amqp/amqp_frames.h"
#include "gateway/amqp/amqp_session.h"
#include "gateway/amqp/amqp_units.h"

namespace gateway::amqp {

HRESULT AmqpSession::BeginUnit(bool take, ITransaction **transaction) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    if (transaction == nullptr) return MQ_ERROR_INVALID_PARAMETER;
    if (!take) PushHeldAck();
    if (!Usable()) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    AmqpUnit *unit;
    if (spareUnits_.empty()) {
        unit = new AmqpUnit(this, epoch_, take);
    } else {
        unit = spareUnits_.back();
        spareUnits_.pop_back();
        unit->Restart(epoch_, take);
    }
    units_.push_back(unit);
    *transaction = unit;
    return MQ_OK;
}

void AmqpSession::Recycle(AmqpUnit *unit) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    units_.erase(std::remove(units_.begin(), units_.end(), unit), units_.end());
    spareUnits_.push_back(unit);
}

AmqpUnit *AmqpSession::OwnUnit(ITransaction *transaction) const {
    for (AmqpUnit *unit : units_)
        if (unit == transaction) return unit;
    return nullptr;
}

// The client's unit a call names: null for none (MQ_NO_TRANSACTION, MQ_SINGLE_MESSAGE);
// MQ_ERROR_TRANSACTION_USAGE for one that is not this session's or has ended.
HRESULT AmqpSession::UnitOfCall(ITransaction *transaction, AmqpUnit *&unit) const {
    unit = nullptr;
    if (transaction == MQ_NO_TRANSACTION || transaction == MQ_SINGLE_MESSAGE) return MQ_OK;
    unit = OwnUnit(transaction);
    return unit == nullptr || unit->ended_ ? MQ_ERROR_TRANSACTION_USAGE : MQ_OK;
}

// The unit's channel, taken from the pool at its first queue.
HRESULT AmqpSession::BindUnit(AmqpUnit *unit, const std::string &queue) {
    if (unit->epoch_ != epoch_) return MQ_ERROR_TRANSACTION_USAGE;  // its connection broke
    if (unit->channel_ >= 0) return unit->queue_ == queue ? MQ_OK : MQ_ERROR_TRANSACTION_USAGE;
    const int chosen = IdleUnitChannel(!unit->take_);
    if (chosen < 0) return Broken();
    channels_[size_t(chosen)].busy = true;
    unit->channel_ = chosen;
    unit->queue_ = queue;
    return MQ_OK;
}

// The index of an idle unit channel of the mode: an open one, else one the broker closed
// (opened again), else a new one; -1 when the connection failed under the opening.
int AmqpSession::IdleUnitChannel(bool transactional) {
    const int open = FindUnitChannel(transactional, false);
    if (open >= 0) return open;
    const int closed = FindUnitChannel(transactional, true);
    if (closed < 0) return NewUnitChannel(transactional);
    UnitChannel &channel = channels_[size_t(closed)];
    if (!OpenUnitChannel(channel)) return -1;
    channel.consumerQueue.clear(), channel.consumerTag.clear();
    return closed;
}

// The first idle unit channel of the mode that the broker has closed, or not; -1 for none.
int AmqpSession::FindUnitChannel(bool transactional, bool closed) const {
    for (size_t i = 0; i < channels_.size(); ++i) {
        const UnitChannel &channel = channels_[i];
        if (!channel.busy && channel.transactional == transactional && closedChannels_[channel.id] == closed)
            return int(i);
    }
    return -1;
}

int AmqpSession::NewUnitChannel(bool transactional) {
    UnitChannel channel;
    channel.id = amqp_channel_t(kFirstUnitChannel + channels_.size());
    channel.transactional = transactional;
    if (closedChannels_.size() <= channel.id) closedChannels_.resize(channel.id + 1u, false);
    if (!OpenUnitChannel(channel)) return -1;
    channels_.push_back(channel);
    return int(channels_.size() - 1);
}

HRESULT AmqpSession::CommitUnit(AmqpUnit *unit) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    PushHeldAck();
    unit->ended_ = true;
    if (unit->channel_ < 0) return S_OK;
    if (unit->epoch_ != epoch_ || conn_ == nullptr || broken_) return XACT_E_COMMITFAILED;
    UnitChannel &channel = channels_[size_t(unit->channel_)];
    channel.busy = false;
    HRESULT result = AckTaken(unit, channel);
    ReturnStashed(channel);
    if (channel.transactional) {
        result = CommitTransaction(channel, result);
    } else if (result != S_OK) {
        broken_ = true;  // the broker does not answer an ack: the take is settled once it is written
    }
    amqp_maybe_release_buffers(conn_);
    return result;
}

HRESULT AmqpSession::AckTaken(AmqpUnit *unit, UnitChannel &channel) {
    HRESULT result = S_OK;
    for (uint64_t tag : unit->taken_)
        if (!WriteAck(channel.id, tag)) result = XACT_E_COMMITFAILED;
    return result;
}

// The ack is written at once, as the settle rule wants, but over plain TCP it leaves with the
// next frame: a unit's tx.commit, or the basic.get of the receive that follows a take, so the
// broker reads both from one segment and handles them together (one round of its queue's
// log rather than two). rabbitmq-c cannot hold a frame back, so the session writes this one
// itself; under TLS the library's socket does the writing.
bool AmqpSession::WriteAck(amqp_channel_t channel, uint64_t tag) {
    if (settings_.tls) return amqp_basic_ack(conn_, channel, tag, 0) == AMQP_STATUS_OK;
    uint8_t frame[kAckFrameBytes];
    EncodeBasicAck(frame, channel, tag);
    ackHeld_ = WriteHeld(amqp_get_sockfd(conn_), frame, sizeof frame, settings_.rpcTimeoutMs);
    return ackHeld_;
}

// Every call but a receive (whose basic.get takes the ack along) and the begin of the take
// before it sends a held ack at once, so that it waits only while the gateway goes from one
// call to the next: a killed gateway whose socket has unread bytes resets its connection, and
// the kernel drops what it held.
void AmqpSession::SendWhatWaits() {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    PushHeldAck();
}

void AmqpSession::PushHeldAck() {
    if (!ackHeld_) return;
    ackHeld_ = false;
    if (conn_ != nullptr) PushHeld(amqp_get_sockfd(conn_));
}

// The tx.commit of a unit whose acknowledgements were written (`acked` S_OK) or not.
HRESULT AmqpSession::CommitTransaction(UnitChannel &channel, HRESULT acked) {
    HRESULT result = acked;
    if (result == S_OK && amqp_tx_commit(conn_, channel.id) == nullptr) {
        ChannelFailure(channel.id, MQ_ERROR);
        result = XACT_E_COMMITFAILED;
    }
    if (result != S_OK) broken_ = broken_ || !closedChannels_[channel.id];
    return result;
}

HRESULT AmqpSession::AbortUnit(AmqpUnit *unit) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    PushHeldAck();
    unit->ended_ = true;
    if (unit->channel_ < 0 || unit->epoch_ != epoch_ || conn_ == nullptr || broken_) return S_OK;
    UnitChannel &channel = channels_[size_t(unit->channel_)];
    channel.busy = false;
    if (closedChannels_[channel.id]) return S_OK;  // closing it gave everything back
    if (!channel.transactional) {
        GiveBack(unit, channel);
        amqp_maybe_release_buffers(conn_);
        return S_OK;
    }
    // Its sends are dropped; its received messages go back to their queue.
    if (amqp_tx_rollback(conn_, channel.id) == nullptr) {
        ChannelFailure(channel.id, MQ_ERROR);  // a closed channel gave everything back; a broken connection too
        return S_OK;
    }
    if (GiveBack(unit, channel) && amqp_tx_commit(conn_, channel.id) == nullptr) ChannelFailure(channel.id, MQ_ERROR);
    amqp_maybe_release_buffers(conn_);
    return S_OK;
}

// The unit's received messages, and those of its channel that no receive took, rejected with
// requeue; true when there was any.
bool AmqpSession::GiveBack(AmqpUnit *unit, UnitChannel &channel) {
    for (uint64_t tag : unit->taken_) amqp_basic_reject(conn_, channel.id, tag, 1);
    return ReturnStashed(channel) || !unit->taken_.empty();
}

}  // namespace gateway::amqp

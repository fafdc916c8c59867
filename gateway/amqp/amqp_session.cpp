// A broker store session's connection, channels and queues: connecting, breaks, closes, names.
#include "gateway/amqp/amqp_session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "gateway/amqp/amqp_connection.h"
#include "gateway/amqp/amqp_heartbeat.h"
#include "gateway/amqp/amqp_units.h"
#include "gateway/amqp/amqp_wire.h"
#include "platform/msmq/queue_names.h"

namespace gateway::amqp {

namespace {

/// The broker's names of a wide path name, by the one rule of queue names; false when the
/// rule cannot carry it.
bool WideAmqpQueueName(const WCHAR *path, std::string &canonical, std::string &queue) {
    char narrow[QM_MAX_NAME + 1];
    return msmq_names::NarrowName(path, narrow) && AmqpQueueName(narrow, canonical, queue);
}

// The call's status for the reply code of a channel the broker closed under it.
HRESULT StatusOfClose(uint16_t code, HRESULT notFound) {
    switch (code) {
    case AMQP_NOT_FOUND: return notFound;
    case AMQP_ACCESS_REFUSED: return MQ_ERROR_ACCESS_DENIED;
    case AMQP_RESOURCE_LOCKED:
    case AMQP_PRECONDITION_FAILED: return MQ_ERROR_TRANSACTION_USAGE;
    default: return MQ_ERROR;
    }
}

}  // namespace

// ---- Connection ------------------------------------------------------------------------

AmqpSession::AmqpSession(const AmqpSettings &settings, std::shared_ptr<HeartbeatKeeper> keeper)
    : settings_(settings), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), keeper_(std::move(keeper)) {
    std::random_device random;
    for (uint8_t &b : idPrefix_) b = uint8_t(random());
    if (keeper_ != nullptr) keeper_->Add(this);
}

AmqpSession::~AmqpSession() {
    if (keeper_ != nullptr) keeper_->Remove(this);
    for (AmqpUnit *unit : units_) unit->session_ = nullptr;
    for (AmqpUnit *unit : spareUnits_) delete unit;
    if (wake_ >= 0) ::close(wake_);
    for (AmqpQueue *queue : queues_) delete queue;
    stash_.Clear();
    if (conn_ != nullptr) {
        if (!broken_) PushHeldAck();  // before the wait for confirms, which writes nothing
        if (!broken_) AwaitExpressConfirms();
        if (!broken_) amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn_);
    }
}

void AmqpSession::KeepAlive() {
    std::unique_lock<std::recursive_mutex> hold(callLock_, std::try_to_lock);
    if (!hold.owns_lock() || conn_ == nullptr || broken_) return;
    PushHeldAck();
    DrainArrived();
    if (!broken_) PumpOne(0);  // past its time, rabbitmq-c's frame wait sends the heartbeat
    if (broken_) breakUntold_ = true;  // the next call returns it
}

bool AmqpSession::Connect(std::string &error) {
    conn_ = OpenAmqpConnection(settings_, error);
    if (conn_ == nullptr) return false;
    ResetConnectionState();
    if (!OpenChannel(kControlChannel, false) || !OpenChannel(kExpressChannel, false) ||
        !OpenChannel(kConfirmChannel, false)) {
        error = "cannot open the channels of a session";
        Disconnect();
        return false;
    }
    return true;
}

// A new connection: its units, channels and publish numbers start afresh.
void AmqpSession::ResetConnectionState() {
    broken_ = false;
    ackHeld_ = false;
    ++epoch_;
    channels_.clear();
    closedChannels_.assign(kFirstUnitChannel, false);
    stash_.Clear();
    published_ = confirmed_ = nacked_ = returned_ = 0;
    expressPublished_ = expressSettled_ = 0;
}

bool AmqpSession::OpenChannel(amqp_channel_t channel, bool transactional) {
    if (amqp_channel_open(conn_, channel) == nullptr) return false;
    if (InConfirmMode(channel) && amqp_confirm_select(conn_, channel) == nullptr) return false;
    // A new channel numbers its publishes from 1.
    if (channel == kConfirmChannel) {
        published_ = confirmed_ = nacked_ = returned_ = 0;
        ++confirmChannels_;
    }
    if (channel == kExpressChannel) expressPublished_ = expressSettled_ = 0;
    if (transactional && amqp_tx_select(conn_, channel) == nullptr) return false;
    if (channel < closedChannels_.size()) closedChannels_[channel] = false;
    return true;
}

// A unit's channel; its wait's consumer gets kPrefetch messages at most.
bool AmqpSession::OpenUnitChannel(const UnitChannel &channel) {
    return OpenChannel(channel.id, channel.transactional) &&
           amqp_basic_qos(conn_, channel.id, 0, kPrefetch, 0) != nullptr;
}

void AmqpSession::Disconnect() {
    stash_.Clear();  // before the connection: the messages are the session's own memory
    if (conn_ != nullptr) amqp_destroy_connection(conn_);
    conn_ = nullptr;
    broken_ = false;
    channels_.clear();
}

// Whether the connection can serve a call, connecting again after a break that an earlier
// call returned. The broker may have closed the connection while the session rested (its node
// stopped, say): what it sent is read first, and a break found so is this call's to return, as
// one found under a call would be. Connecting on at once (to another node of a cluster) would
// hide it from the client, whose units and unconfirmed express sends went with the connection.
bool AmqpSession::Usable() {
    if (conn_ != nullptr && !broken_) {
        DrainArrived();
        if (broken_) breakUntold_ = true;
    }
    if (conn_ != nullptr && broken_) Disconnect();
    if (breakUntold_) {
        breakUntold_ = false;
        return false;
    }
    if (conn_ != nullptr) return true;
    std::string error;
    return Connect(error);
}

void AmqpSession::MarkClosed(amqp_channel_t channel) {
    if (closedChannels_.size() <= channel) closedChannels_.resize(channel + 1u, false);
    closedChannels_[channel] = true;
}

HRESULT AmqpSession::Broken() {
    broken_ = true;
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
}

// The broker closed `channel`: the close is answered. The session's own channels serve again
// at once; a unit's is opened again when a unit next needs it (BindUnit). False when the
// channel could not be opened again (the connection is broken then).
bool AmqpSession::AnswerChannelClose(amqp_channel_t channel) {
    amqp_channel_close_ok_t ok;
    amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    if (channel < kFirstUnitChannel) return OpenChannel(channel, false);
    MarkClosed(channel);
    return true;
}

// The broker closed the connection: the close is answered, and the connection is broken.
HRESULT AmqpSession::AnswerConnectionClose() {
    amqp_connection_close_ok_t ok;
    amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    return Broken();
}

// After a call on `channel` failed: the broker closed the channel (it is opened again and
// the reply code says why) or the connection (broken).
HRESULT AmqpSession::ChannelFailure(amqp_channel_t channel, HRESULT notFound) {
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
    const bool closedByBroker = reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION;
    if (closedByBroker && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) return AnswerConnectionClose();
    if (!closedByBroker || reply.reply.id != AMQP_CHANNEL_CLOSE_METHOD) return Broken();
    const uint16_t code = static_cast<amqp_channel_close_t *>(reply.reply.decoded)->reply_code;
    if (!AnswerChannelClose(channel)) return Broken();
    return StatusOfClose(code, notFound);
}

int AmqpSession::Elapsed(std::chrono::steady_clock::time_point since) const {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// ---- Names and queues ------------------------------------------------------------------

HRESULT AmqpSession::Declare(const std::string &queue) {
    if (amqp_queue_declare(conn_, kControlChannel, NameBytes(queue), 1, 0, 0, 0, amqp_empty_table) != nullptr)
        return MQ_OK;
    return ChannelFailure(kControlChannel, MQ_ERROR_QUEUE_NOT_FOUND);
}

// Whether the queue is on the broker (a passive declare), on a connection made first if need be.
HRESULT AmqpSession::LookUpQueue(const std::string &queue) {
    if (!Usable()) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    HRESULT status = Declare(queue);
    amqp_maybe_release_buffers(conn_);
    return status;
}

AmqpQueue *AmqpSession::FindQueue(QUEUEHANDLE handle) const {
    auto it = std::find(queues_.begin(), queues_.end(), static_cast<AmqpQueue *>(handle));
    return it == queues_.end() ? nullptr : *it;
}

HRESULT AmqpSession::PathNameToFormatName(const WCHAR *path, WCHAR *formatName, DWORD *count) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    PushHeldAck();
    if (path == nullptr || formatName == nullptr || count == nullptr) return MQ_ERROR_INVALID_PARAMETER;
    std::string canonical, queue;
    if (!WideAmqpQueueName(path, canonical, queue)) return MQ_ERROR_ILLEGAL_QUEUE_PATHNAME;
    HRESULT status = LookUpQueue(queue);
    if (status != MQ_OK) return status;
    return msmq_names::WriteFormatName(canonical.c_str(), formatName, count);
}

HRESULT AmqpSession::OpenQueue(const WCHAR *formatName, DWORD access, DWORD shareMode, QUEUEHANDLE *queue) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    PushHeldAck();
    if (formatName == nullptr || queue == nullptr) return MQ_ERROR_INVALID_PARAMETER;
    if (access != MQ_SEND_ACCESS && access != MQ_RECEIVE_ACCESS && access != MQ_PEEK_ACCESS)
        return MQ_ERROR_UNSUPPORTED_ACCESS_MODE;
    if (shareMode != MQ_DENY_NONE && shareMode != MQ_DENY_RECEIVE_SHARE) return MQ_ERROR_INVALID_PARAMETER;
    const WCHAR *path = msmq_names::PathOfFormatName(formatName);
    std::string canonical, name;
    if (path == nullptr || !WideAmqpQueueName(path, canonical, name)) return MQ_ERROR_ILLEGAL_FORMATNAME;
    HRESULT status = LookUpQueue(name);
    if (status != MQ_OK) return status;
    AmqpQueue *opened = new AmqpQueue{name, access};
    queues_.push_back(opened);
    *queue = opened;
    return MQ_OK;
}

HRESULT AmqpSession::CloseQueue(QUEUEHANDLE handle) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    PushHeldAck();
    AmqpQueue *queue = FindQueue(handle);
    if (queue == nullptr) return MQ_ERROR_INVALID_HANDLE;
    queues_.erase(std::remove(queues_.begin(), queues_.end(), queue), queues_.end());
    delete queue;
    return MQ_OK;
}

}  // namespace gateway::amqp

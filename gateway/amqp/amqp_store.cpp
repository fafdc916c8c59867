// The gateway's queue store on a RabbitMQ broker: one AMQP connection per session.
#include "gateway/amqp/amqp_store.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "gateway/amqp/amqp_message.h"
#include "platform/msmq/message_props.h"
#include "platform/msmq/queue_names.h"

namespace gateway {

namespace {

using msmq_props::ReceivePlan;

// Channels of a connection: declares (a refused passive declare closes its channel, so it
// has one of its own), express publishes, confirmed publishes; units from kFirstUnitChannel.
// The express and the confirm channel are both in confirm mode: the express one's confirms
// are awaited only before the connection closes (AwaitExpressConfirms).
constexpr amqp_channel_t kControlChannel = 1;
constexpr amqp_channel_t kExpressChannel = 2;
constexpr amqp_channel_t kConfirmChannel = 3;
constexpr amqp_channel_t kFirstUnitChannel = 10;
// A receive that waits does so on a consumer of its own, made for the wait and cancelled when
// it ends, which the broker gives at most this many messages: so no connection holds a
// message that no receive of its asked for (another connection would wait for it in vain).
// RabbitMQ counts the limit per consumer, so the messages a unit received before do not
// count against the next wait's consumer.
constexpr uint16_t kPrefetch = 1;
constexpr int kFrameMax = 131072;

bool InConfirmMode(amqp_channel_t channel) { return channel == kExpressChannel || channel == kConfirmChannel; }

timeval Timeval(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

uint64_t WallClockMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

/// The broker's names of a wide path name, by the one rule of queue names; false when the
/// rule cannot carry it.
bool WideAmqpQueueName(const WCHAR *path, std::string &canonical, std::string &queue) {
    char narrow[QM_MAX_NAME + 1];
    return msmq_names::NarrowName(path, narrow) && AmqpQueueName(narrow, canonical, queue);
}

amqp_bytes_t NameBytes(const std::string &name) {
    amqp_bytes_t bytes;
    bytes.len = name.size();
    bytes.bytes = const_cast<char *>(name.data());
    return bytes;
}

// A logged-on connection to one endpoint, or null with `error` set.
amqp_connection_state_t ConnectTo(const AmqpSettings &settings, const AmqpEndpoint &endpoint, std::string &error) {
    const std::string where = endpoint.host + ":" + std::to_string(endpoint.port);
    amqp_connection_state_t conn = amqp_new_connection();
    auto fail = [&](const std::string &why) -> amqp_connection_state_t {
        error = why;
        amqp_destroy_connection(conn);
        return nullptr;
    };
    amqp_socket_t *socket = settings.tls ? amqp_ssl_socket_new(conn) : amqp_tcp_socket_new(conn);
    if (socket == nullptr) return fail("cannot make a socket for " + where);
    if (settings.tls) {
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        if (!settings.caFile.empty() && amqp_ssl_socket_set_cacert(socket, settings.caFile.c_str()) != AMQP_STATUS_OK)
            return fail("cannot read the CA file " + settings.caFile);
    }
    timeval connectTimeout = Timeval(settings.connectTimeoutMs);
    int status = amqp_socket_open_noblock(socket, endpoint.host.c_str(), endpoint.port, &connectTimeout);
    if (status != AMQP_STATUS_OK) return fail("cannot connect to " + where + ": " + amqp_error_string2(status));
    timeval rpcTimeout = Timeval(settings.rpcTimeoutMs);
    amqp_set_rpc_timeout(conn, &rpcTimeout);
    amqp_set_handshake_timeout(conn, &rpcTimeout);
    // A server-side cancel (the queue was deleted) is announced only to clients that say
    // they understand it.
    amqp_table_entry_t capability;
    capability.key = amqp_cstring_bytes("consumer_cancel_notify");
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t property;
    property.key = amqp_cstring_bytes("capabilities");
    property.value.kind = AMQP_FIELD_KIND_TABLE;
    property.value.value.table.num_entries = 1;
    property.value.value.table.entries = &capability;
    amqp_table_t properties = {1, &property};
    amqp_rpc_reply_t login = amqp_login_with_properties(conn, settings.vhost.c_str(), 0, kFrameMax, settings.heartbeatSeconds, &properties,
                                                        AMQP_SASL_METHOD_PLAIN, settings.user.c_str(),
                                                        settings.password.c_str());
    if (login.reply_type == AMQP_RESPONSE_NORMAL) return conn;
    if (login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && login.library_error == AMQP_STATUS_SOCKET_CLOSED)
        return fail("the broker at " + where + " refused the logon of " + settings.user + " on vhost " + settings.vhost);
    return fail("logon at " + where + " failed (" +
                std::string(login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? amqp_error_string2(login.library_error)
                                                                                : "refused by the broker") +
                ")");
}

struct AmqpQueue {
    std::string name;  // the AMQP queue
    DWORD access;
};

// A message read from the broker (a basic.get's or a consumer's), in memory of its own that the
// next message read into it uses again: the properties the store reads (ids, delivery mode,
// headers) in a pool that is recycled, not freed, and the body in a buffer that keeps its size.
// Moves swap, so a delivery handed on never frees what it holds.
struct Delivery {
    amqp_channel_t channel = 0;
    uint64_t tag = 0;
    amqp_message_t message{};  // its properties point into pool, its body into body
    amqp_pool_t pool;
    std::vector<uint8_t> body;
    Delivery() { init_amqp_pool(&pool, 4096); }
    Delivery(Delivery &&other) noexcept : Delivery() { Swap(other); }
    Delivery &operator=(Delivery &&other) noexcept {
        Swap(other);
        return *this;
    }
    ~Delivery() { empty_amqp_pool(&pool); }
    void Swap(Delivery &other) {
        std::swap(channel, other.channel), std::swap(tag, other.tag), std::swap(message, other.message);
        std::swap(pool, other.pool), body.swap(other.body);
    }
};

// Deliveries that came and no receive has taken yet, in their order, on slots that are used
// again: taking one swaps it out, so a stream of messages allocates nothing once the slots
// and their buffers have grown to the session's largest message.
class Stash {
public:
    /// A slot for a delivery about to be read; it counts once Keep() is called.
    Delivery &Slot() {
        if (live_ == slots_.size()) slots_.emplace_back();
        return slots_[live_];
    }
    void Keep() { ++live_; }
    /// `delivery` back in the stash, first in line (its body did not fit the receive's buffer).
    void PushFront(Delivery &delivery) {
        Slot().Swap(delivery);
        std::rotate(slots_.begin(), slots_.begin() + std::ptrdiff_t(live_), slots_.begin() + std::ptrdiff_t(live_) + 1);
        ++live_;
    }
    /// The first delivery of the channel, swapped into `out`.
    bool Pop(amqp_channel_t channel, Delivery &out) {
        for (size_t i = 0; i < live_; ++i)
            if (slots_[i].channel == channel) {
                out.Swap(slots_[i]);
                std::rotate(slots_.begin() + std::ptrdiff_t(i), slots_.begin() + std::ptrdiff_t(i) + 1,
                            slots_.begin() + std::ptrdiff_t(live_));
                --live_;
                return true;
            }
        return false;
    }
    void Clear() { live_ = 0; }

private:
    std::vector<Delivery> slots_;  // [0, live_) hold deliveries; the rest are spare
    size_t live_ = 0;
};

// A channel that units take in turn: in transaction mode for the client's units; in plain
// manual-acknowledge mode for the gateway's takes, which settle by basic.ack (commit) or
// basic.reject with requeue (abort) and need no tx.commit round trip. The settle rule holds
// all the same: a delivery not acknowledged goes back to its queue when the connection
// drops, and the ack is sent only once the client's next request shows it read the reply.
struct UnitChannel {
    amqp_channel_t id = 0;
    bool transactional = true;
    bool busy = false;           // a unit holds it
    std::string consumerQueue;   // the queue its consumer takes from during a wait, or empty
    std::string consumerTag;
};

class AmqpSession;

// Services the heartbeats of sessions between their calls, when no call of theirs reads or
// writes the connection (a client that rests, or one that has read a reply and not yet sent
// its next request): without it the broker would close a quiet client's connection after two
// heartbeats and give back the message its take holds. One thread per store.
class HeartbeatKeeper {
public:
    explicit HeartbeatKeeper(int heartbeatSeconds);
    ~HeartbeatKeeper();
    void Add(AmqpSession *session);
    void Remove(AmqpSession *session);

private:
    void Run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<AmqpSession *> sessions_;
    bool stopping_ = false;
    std::chrono::milliseconds interval_;
    std::thread thread_;
};

class AmqpUnit final : public ITransaction {
public:
    AmqpUnit(AmqpSession *session, uint64_t epoch, bool take) : session_(session), epoch_(epoch), take_(take) {}
    HRESULT QueryInterface(const IID &, void **object) override {
        if (object != nullptr) *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override;
    HRESULT Commit(BOOL retaining, DWORD, DWORD) override;
    HRESULT Abort(void *, BOOL, BOOL) override;
    HRESULT GetTransactionInfo(void *) override { return E_NOTIMPL; }

    AmqpSession *session_;
    uint64_t epoch_;  // the connection it was begun on
    bool take_;       // the gateway's take of one receive: settled without a transaction
    ULONG refs_ = 1;
    bool ended_ = false;
    int channel_ = -1;  // index into the session's unit channels, once it touches a queue
    std::string queue_;
    std::vector<uint64_t> taken_;  // delivery tags received in it
};

class AmqpSession final : public StoreSession {
public:
    explicit AmqpSession(const AmqpSettings &settings, std::shared_ptr<HeartbeatKeeper> keeper = nullptr)
        : settings_(settings), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), keeper_(std::move(keeper)) {
        std::random_device random;
        for (uint8_t &b : idPrefix_) b = uint8_t(random());
        if (keeper_ != nullptr) keeper_->Add(this);
    }
    ~AmqpSession() override;

    /// From the keeper's thread: sends a heartbeat when one is due and files what came, unless a
    /// call of the session runs now (it services them itself).
    void KeepAlive();

    /// Connects to the first endpoint that answers; error names the last failure.
    bool Connect(std::string &error);

    HRESULT PathNameToFormatName(const WCHAR *path, WCHAR *formatName, DWORD *count) override;
    HRESULT OpenQueue(const WCHAR *formatName, DWORD access, DWORD shareMode, QUEUEHANDLE *queue) override;
    HRESULT CloseQueue(QUEUEHANDLE queue) override;
    HRESULT BeginTransaction(ITransaction **transaction) override { return BeginUnit(false, transaction); }
    HRESULT BeginTakeUnit(ITransaction **transaction) override { return BeginUnit(true, transaction); }
    HRESULT SendMessage(QUEUEHANDLE queue, MQMSGPROPS *props, ITransaction *transaction) override;
    HRESULT ReceiveMessage(QUEUEHANDLE queue, DWORD timeout, DWORD action, MQMSGPROPS *props,
                           ITransaction *transaction) override;

    bool CanCancelReceives() const override { return wake_ >= 0; }
    void CancelReceive(QUEUEHANDLE queue) override;

    HRESULT CommitUnit(AmqpUnit *unit);
    HRESULT AbortUnit(AmqpUnit *unit);
    /// A released unit: kept for the next BeginTransaction, so a stream of receives (each in a
    /// unit of the gateway's) allocates none.
    void Recycle(AmqpUnit *unit);

private:
    HRESULT BeginUnit(bool take, ITransaction **transaction);
    bool OpenUnitChannel(const UnitChannel &channel);
    bool OpenChannel(amqp_channel_t channel, bool transactional);
    void Disconnect();
    bool Usable();
    HRESULT Broken();
    void MarkClosed(amqp_channel_t channel);
    HRESULT ChannelFailure(amqp_channel_t channel, HRESULT notFound);
    HRESULT Declare(const std::string &queue);
    HRESULT PumpOne(int timeoutMs);
    HRESULT WaitFrame(int timeoutMs, QUEUEHANDLE queue);
    bool TakeCancel(QUEUEHANDLE queue);
    void DrainArrived();
    HRESULT Publish(amqp_channel_t channel, const std::string &queue, const qm_message &message, bool mandatory);
    HRESULT WaitConfirm(uint64_t sequence);
    void AwaitExpressConfirms();
    HRESULT BindUnit(AmqpUnit *unit, const std::string &queue);
    HRESULT TakeDelivery(UnitChannel &channel, QUEUEHANDLE handle, const std::string &queue, DWORD timeout,
                         Delivery &out);
    bool PopStashed(amqp_channel_t channel, Delivery &out);
    bool ReadContent(amqp_channel_t channel, Delivery &into);
    bool ContentFrame(amqp_channel_t channel, amqp_frame_t &frame);
    HRESULT FileFrame(const amqp_frame_t &frame);
    bool ReturnStashed(UnitChannel &channel);
    HRESULT CancelConsumer(UnitChannel &channel);
    HRESULT GetOne(UnitChannel &channel, const std::string &queue, Delivery &out);
    AmqpUnit *OwnUnit(ITransaction *transaction) const;
    int Elapsed(std::chrono::steady_clock::time_point since) const;

    const AmqpSettings settings_;
    amqp_connection_state_t conn_ = nullptr;
    bool broken_ = false;
    bool breakUntold_ = false;  // broken between calls: the next call returns the break
    uint64_t epoch_ = 0;
    std::vector<UnitChannel> channels_;
    std::vector<bool> closedChannels_;  // closed by the broker, to be opened again
    Stash stash_;
    Delivery incoming_;  // the receive's message; its buffers serve the next receive
    std::string cancelTag_;
    std::vector<AmqpUnit *> units_;
    std::vector<AmqpQueue *> queues_;
    uint64_t published_ = 0, confirmed_ = 0, nacked_ = 0, returned_ = 0;
    uint64_t expressPublished_ = 0, expressSettled_ = 0;  // the express channel's, acked or nacked
    uint64_t confirmChannels_ = 0;  // confirm channels opened: one closed under a wait loses its confirms
    uint8_t idPrefix_[16];
    uint32_t idSequence_ = 0;
    OutgoingProperties outgoing_;
    std::vector<wchar_t> label_;
    std::vector<AmqpUnit *> spareUnits_;
    // CancelReceive, from the hangup watch's thread: the queue whose wait ends, and the
    // eventfd that wakes the wait.
    int wake_;
    std::atomic<QUEUEHANDLE> cancelled_{nullptr};
    // Held by every call and by KeepAlive; recursive, as a receive commits its own take.
    std::recursive_mutex callLock_;
    std::shared_ptr<HeartbeatKeeper> keeper_;
};

HeartbeatKeeper::HeartbeatKeeper(int heartbeatSeconds)
    : interval_(std::max(200, heartbeatSeconds * 1000 / 3)), thread_([this] { Run(); }) {}

HeartbeatKeeper::~HeartbeatKeeper() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void HeartbeatKeeper::Add(AmqpSession *session) {
    std::lock_guard<std::mutex> hold(lock_);
    sessions_.push_back(session);
}

// Once it returns the keeper no longer touches the session.
void HeartbeatKeeper::Remove(AmqpSession *session) {
    std::lock_guard<std::mutex> hold(lock_);
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
}

void HeartbeatKeeper::Run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!wake_.wait_for(hold, interval_, [this] { return stopping_; }))
        for (AmqpSession *session : sessions_) session->KeepAlive();
}

// ---- The unit --------------------------------------------------------------------------

ULONG AmqpUnit::Release() {
    if (--refs_ > 0) return refs_;
    if (session_ == nullptr) {
        delete this;
        return 0;
    }
    if (!ended_) session_->AbortUnit(this);
    session_->Recycle(this);
    return 0;
}

HRESULT AmqpUnit::Commit(BOOL retaining, DWORD, DWORD) {
    if (ended_) return XACT_E_NOTRANSACTION;
    if (retaining) return XACT_E_CANTRETAIN;
    if (session_ == nullptr) return XACT_E_COMMITFAILED;
    return session_->CommitUnit(this);
}

HRESULT AmqpUnit::Abort(void *, BOOL, BOOL) {
    if (ended_) return XACT_E_NOTRANSACTION;
    if (session_ == nullptr) {
        ended_ = true;
        return S_OK;
    }
    return session_->AbortUnit(this);
}

// ---- Connection ------------------------------------------------------------------------

AmqpSession::~AmqpSession() {
    if (keeper_ != nullptr) keeper_->Remove(this);
    for (AmqpUnit *unit : units_) unit->session_ = nullptr;
    for (AmqpUnit *unit : spareUnits_) delete unit;
    if (wake_ >= 0) ::close(wake_);
    for (AmqpQueue *queue : queues_) delete queue;
    stash_.Clear();
    if (conn_ != nullptr) {
        if (!broken_) AwaitExpressConfirms();
        if (!broken_) amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn_);
    }
}

void AmqpSession::KeepAlive() {
    std::unique_lock<std::recursive_mutex> hold(callLock_, std::try_to_lock);
    if (!hold.owns_lock() || conn_ == nullptr || broken_) return;
    DrainArrived();
    if (!broken_) PumpOne(0);  // past its time, rabbitmq-c's frame wait sends the heartbeat
    if (broken_) breakUntold_ = true;  // the next call returns it
}

bool AmqpSession::Connect(std::string &error) {
    conn_ = OpenAmqpConnection(settings_, error);
    if (conn_ == nullptr) return false;

    broken_ = false;
    ++epoch_;
    channels_.clear();
    closedChannels_.assign(kFirstUnitChannel, false);
    stash_.Clear();
    published_ = confirmed_ = nacked_ = returned_ = 0;
    expressPublished_ = expressSettled_ = 0;
    if (!OpenChannel(kControlChannel, false) || !OpenChannel(kExpressChannel, false) ||
        !OpenChannel(kConfirmChannel, false)) {
        error = "cannot open the channels of a session";
        Disconnect();
        return false;
    }
    return true;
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
        pollfd p = {amqp_get_sockfd(conn_), POLLIN, 0};
        while (!broken_ && (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_) || ::poll(&p, 1, 0) > 0)) {
            if (PumpOne(0) == MQ_ERROR_IO_TIMEOUT) break;
        }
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

// After a call on `channel` failed: the broker closed the channel (it is opened again and
// the reply code says why) or the connection (broken).
HRESULT AmqpSession::ChannelFailure(amqp_channel_t channel, HRESULT notFound) {
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
    if (reply.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION || reply.reply.id != AMQP_CHANNEL_CLOSE_METHOD) {
        if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            amqp_connection_close_ok_t ok;
            amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        }
        return Broken();
    }
    const uint16_t code = static_cast<amqp_channel_close_t *>(reply.reply.decoded)->reply_code;
    amqp_channel_close_ok_t ok;
    amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    // The session's own channels serve again at once; a unit's is opened again when a unit
    // next needs it (BindUnit).
    if (channel < kFirstUnitChannel) {
        if (!OpenChannel(channel, false)) return Broken();
    } else {
        MarkClosed(channel);
    }
    switch (code) {
    case AMQP_NOT_FOUND: return notFound;
    case AMQP_ACCESS_REFUSED: return MQ_ERROR_ACCESS_DENIED;
    case AMQP_RESOURCE_LOCKED:
    case AMQP_PRECONDITION_FAILED: return MQ_ERROR_TRANSACTION_USAGE;
    default: return MQ_ERROR;
    }
}

HRESULT AmqpSession::Declare(const std::string &queue) {
    if (amqp_queue_declare(conn_, kControlChannel, NameBytes(queue), 1, 0, 0, 0, amqp_empty_table) != nullptr)
        return MQ_OK;
    return ChannelFailure(kControlChannel, MQ_ERROR_QUEUE_NOT_FOUND);
}

// ---- Frames ----------------------------------------------------------------------------

// Reads one frame within timeoutMs and files it: a delivery into the stash, a confirm into
// the counters, a close into the channel's or the connection's state.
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
    case AMQP_BASIC_DELIVER_METHOD: {
        Delivery &delivery = stash_.Slot();
        delivery.channel = frame.channel;
        delivery.tag = static_cast<amqp_basic_deliver_t *>(decoded)->delivery_tag;
        if (!ReadContent(frame.channel, delivery)) return Broken();
        stash_.Keep();
        break;
    }
    case AMQP_BASIC_ACK_METHOD: {
        const uint64_t tag = static_cast<amqp_basic_ack_t *>(decoded)->delivery_tag;
        if (frame.channel == kConfirmChannel) confirmed_ = std::max(confirmed_, tag);
        if (frame.channel == kExpressChannel) expressSettled_ = std::max(expressSettled_, tag);
        break;
    }
    case AMQP_BASIC_NACK_METHOD: {
        // An express message the broker refused is lost like one it dropped: its send was
        // answered long ago.
        const uint64_t tag = static_cast<amqp_basic_nack_t *>(decoded)->delivery_tag;
        if (frame.channel == kConfirmChannel) nacked_ = std::max(nacked_, tag);
        if (frame.channel == kExpressChannel) expressSettled_ = std::max(expressSettled_, tag);
        break;
    }
    case AMQP_BASIC_RETURN_METHOD: {
        amqp_message_t message;
        amqp_rpc_reply_t read = amqp_read_message(conn_, frame.channel, &message, 0);
        if (read.reply_type != AMQP_RESPONSE_NORMAL) return Broken();
        amqp_destroy_message(&message);
        if (frame.channel == kConfirmChannel) returned_ = published_;
        break;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
        // The queue of a consumer was deleted: its channel consumes no more.
        const amqp_basic_cancel_t *cancel = static_cast<amqp_basic_cancel_t *>(decoded);
        std::string tag(static_cast<const char *>(cancel->consumer_tag.bytes), cancel->consumer_tag.len);
        for (UnitChannel &channel : channels_)
            if (channel.consumerTag == tag) channel.consumerQueue.clear(), channel.consumerTag.clear();
        break;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
        amqp_channel_close_ok_t ok;
        amqp_send_method(conn_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        if (frame.channel < kFirstUnitChannel) {
            if (!OpenChannel(frame.channel, false)) return Broken();
        } else {
            MarkClosed(frame.channel);
        }
        break;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_connection_close_ok_t ok;
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        return Broken();
    }
    default: break;
    }
    return MQ_OK;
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

int AmqpSession::Elapsed(std::chrono::steady_clock::time_point since) const {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// ---- Names and queues ------------------------------------------------------------------

HRESULT AmqpSession::PathNameToFormatName(const WCHAR *path, WCHAR *formatName, DWORD *count) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    if (path == nullptr || formatName == nullptr || count == nullptr) return MQ_ERROR_INVALID_PARAMETER;
    std::string canonical, queue;
    if (!WideAmqpQueueName(path, canonical, queue)) return MQ_ERROR_ILLEGAL_QUEUE_PATHNAME;
    if (!Usable()) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    HRESULT status = Declare(queue);
    amqp_maybe_release_buffers(conn_);
    if (status != MQ_OK) return status;
    return msmq_names::WriteFormatName(canonical.c_str(), formatName, count);
}

HRESULT AmqpSession::OpenQueue(const WCHAR *formatName, DWORD access, DWORD shareMode, QUEUEHANDLE *queue) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    if (formatName == nullptr || queue == nullptr) return MQ_ERROR_INVALID_PARAMETER;
    if (access != MQ_SEND_ACCESS && access != MQ_RECEIVE_ACCESS && access != MQ_PEEK_ACCESS)
        return MQ_ERROR_UNSUPPORTED_ACCESS_MODE;
    if (shareMode != MQ_DENY_NONE && shareMode != MQ_DENY_RECEIVE_SHARE) return MQ_ERROR_INVALID_PARAMETER;
    const WCHAR *path = msmq_names::PathOfFormatName(formatName);
    std::string canonical, name;
    if (path == nullptr || !WideAmqpQueueName(path, canonical, name)) return MQ_ERROR_ILLEGAL_FORMATNAME;
    if (!Usable()) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    HRESULT status = Declare(name);
    amqp_maybe_release_buffers(conn_);
    if (status != MQ_OK) return status;
    AmqpQueue *opened = new AmqpQueue{name, access};
    queues_.push_back(opened);
    *queue = opened;
    return MQ_OK;
}

HRESULT AmqpSession::CloseQueue(QUEUEHANDLE handle) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    auto it = std::find(queues_.begin(), queues_.end(), static_cast<AmqpQueue *>(handle));
    if (it == queues_.end()) return MQ_ERROR_INVALID_HANDLE;
    AmqpQueue *queue = *it;
    queues_.erase(it);
    delete queue;
    return MQ_OK;
}

// ---- Units -----------------------------------------------------------------------------

HRESULT AmqpSession::BeginUnit(bool take, ITransaction **transaction) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    if (transaction == nullptr) return MQ_ERROR_INVALID_PARAMETER;
    if (!Usable()) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    AmqpUnit *unit;
    if (spareUnits_.empty()) {
        unit = new AmqpUnit(this, epoch_, take);
    } else {
        unit = spareUnits_.back();
        spareUnits_.pop_back();
        unit->epoch_ = epoch_;
        unit->take_ = take;
        unit->refs_ = 1;
        unit->ended_ = false;
        unit->channel_ = -1;
        unit->queue_.clear();
        unit->taken_.clear();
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

// The unit's channel, taken from the pool at its first queue.
HRESULT AmqpSession::BindUnit(AmqpUnit *unit, const std::string &queue) {
    if (unit->epoch_ != epoch_) return MQ_ERROR_TRANSACTION_USAGE;  // its connection broke
    if (unit->channel_ >= 0) return unit->queue_ == queue ? MQ_OK : MQ_ERROR_TRANSACTION_USAGE;
    const bool transactional = !unit->take_;
    int chosen = -1;
    for (size_t i = 0; i < channels_.size(); ++i) {
        if (channels_[i].busy || channels_[i].transactional != transactional || closedChannels_[channels_[i].id])
            continue;
        chosen = int(i);
        break;
    }
    if (chosen < 0) {
        for (size_t i = 0; i < channels_.size() && chosen < 0; ++i)
            if (closedChannels_[channels_[i].id] && !channels_[i].busy && channels_[i].transactional == transactional) {
                if (!OpenUnitChannel(channels_[i])) return Broken();
                channels_[i].consumerQueue.clear(), channels_[i].consumerTag.clear();
                chosen = int(i);
            }
    }
    if (chosen < 0) {
        UnitChannel channel;
        channel.id = amqp_channel_t(kFirstUnitChannel + channels_.size());
        channel.transactional = transactional;
        if (closedChannels_.size() <= channel.id) closedChannels_.resize(channel.id + 1u, false);
        if (!OpenUnitChannel(channel)) return Broken();
        channels_.push_back(channel);
        chosen = int(channels_.size() - 1);
    }
    channels_[size_t(chosen)].busy = true;
    unit->channel_ = chosen;
    unit->queue_ = queue;
    return MQ_OK;
}

HRESULT AmqpSession::CommitUnit(AmqpUnit *unit) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    unit->ended_ = true;
    if (unit->channel_ < 0) return S_OK;
    if (unit->epoch_ != epoch_ || conn_ == nullptr || broken_) return XACT_E_COMMITFAILED;
    UnitChannel &channel = channels_[size_t(unit->channel_)];
    channel.busy = false;
    HRESULT result = S_OK;
    for (uint64_t tag : unit->taken_)
        if (amqp_basic_ack(conn_, channel.id, tag, 0) != AMQP_STATUS_OK) result = XACT_E_COMMITFAILED;
    ReturnStashed(channel);
    if (!channel.transactional) {
        // The broker does not answer an ack: the take is settled once it is written.
        if (result != S_OK) broken_ = true;
        amqp_maybe_release_buffers(conn_);
        return result;
    }
    if (result == S_OK && amqp_tx_commit(conn_, channel.id) == nullptr) {
        ChannelFailure(channel.id, MQ_ERROR);
        result = XACT_E_COMMITFAILED;
    }
    if (result != S_OK) broken_ = broken_ || !closedChannels_[channel.id];
    amqp_maybe_release_buffers(conn_);
    return result;
}

HRESULT AmqpSession::AbortUnit(AmqpUnit *unit) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    unit->ended_ = true;
    if (unit->channel_ < 0 || unit->epoch_ != epoch_ || conn_ == nullptr || broken_) return S_OK;
    UnitChannel &channel = channels_[size_t(unit->channel_)];
    channel.busy = false;
    if (closedChannels_[channel.id]) return S_OK;  // closing it gave everything back
    if (!channel.transactional) {
        for (uint64_t tag : unit->taken_) amqp_basic_reject(conn_, channel.id, tag, 1);
        ReturnStashed(channel);
        amqp_maybe_release_buffers(conn_);
        return S_OK;
    }
    // Its sends are dropped; its received messages go back to their queue.
    if (amqp_tx_rollback(conn_, channel.id) == nullptr) {
        ChannelFailure(channel.id, MQ_ERROR);  // a closed channel gave everything back; a broken connection too
        return S_OK;
    }
    for (uint64_t tag : unit->taken_) amqp_basic_reject(conn_, channel.id, tag, 1);
    const bool returning = ReturnStashed(channel) || !unit->taken_.empty();
    if (returning && amqp_tx_commit(conn_, channel.id) == nullptr) ChannelFailure(channel.id, MQ_ERROR);
    amqp_maybe_release_buffers(conn_);
    return S_OK;
}

// ---- Send ------------------------------------------------------------------------------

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

HRESULT AmqpSession::SendMessage(QUEUEHANDLE handle, MQMSGPROPS *props, ITransaction *transaction) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    auto it = std::find(queues_.begin(), queues_.end(), static_cast<AmqpQueue *>(handle));
    if (it == queues_.end()) return MQ_ERROR_INVALID_HANDLE;
    const AmqpQueue &queue = **it;
    if (queue.access != MQ_SEND_ACCESS) return MQ_ERROR_ACCESS_DENIED;
    AmqpUnit *unit = nullptr;
    if (transaction != MQ_NO_TRANSACTION && transaction != MQ_SINGLE_MESSAGE) {
        unit = OwnUnit(transaction);
        if (unit == nullptr || unit->ended_ || unit->take_) return MQ_ERROR_TRANSACTION_USAGE;
    }
    qm_message message;
    uint8_t *msgIdOut = nullptr;
    HRESULT status = MQ_OK;
    if (props != nullptr) {
        status = msmq_props::CheckPropsShape(props);
        if (status != MQ_OK) return status;
        status = msmq_props::ReadSendProps(props, &message, &msgIdOut);
        if (status < 0) return status;
    }
    std::memcpy(message.msgId, idPrefix_, sizeof idPrefix_);
    ++idSequence_;
    std::memcpy(message.msgId + sizeof idPrefix_, &idSequence_, sizeof idSequence_);
    if (!Usable()) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    HRESULT sent;
    if (unit != nullptr) {
        sent = BindUnit(unit, queue.name);
        if (sent == MQ_OK) sent = Publish(channels_[size_t(unit->channel_)].id, queue.name, message, false);
    } else if (message.recoverable || transaction == MQ_SINGLE_MESSAGE) {
        sent = Publish(kConfirmChannel, queue.name, message, true);
        if (sent == MQ_OK) sent = WaitConfirm(++published_);
    } else {
        sent = Publish(kExpressChannel, queue.name, message, false);
        if (sent == MQ_OK) ++expressPublished_;
    }
    if (conn_ != nullptr) amqp_maybe_release_buffers(conn_);
    if (sent != MQ_OK) return sent;
    if (msgIdOut != nullptr) std::memcpy(msgIdOut, message.msgId, PROPID_M_MSGID_SIZE);
    return status;
}

// ---- Receive ---------------------------------------------------------------------------

bool AmqpSession::PopStashed(amqp_channel_t channel, Delivery &out) { return stash_.Pop(channel, out); }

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
    const auto &from = *static_cast<const amqp_basic_properties_t *>(frame.payload.properties.decoded);
    amqp_basic_properties_t &to = into.message.properties;
    to._flags = from._flags & (AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
                               AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_HEADERS_FLAG);
    to.delivery_mode = from.delivery_mode;
    auto copy = [&](const amqp_bytes_t &text, amqp_bytes_t &out) {
        amqp_pool_alloc_bytes(&into.pool, text.len, &out);
        if (text.len > 0 && out.bytes != nullptr) std::memcpy(out.bytes, text.bytes, text.len);
        if (out.bytes == nullptr) out.len = 0;
    };
    if (to._flags & AMQP_BASIC_MESSAGE_ID_FLAG) copy(from.message_id, to.message_id);
    if (to._flags & AMQP_BASIC_CORRELATION_ID_FLAG) copy(from.correlation_id, to.correlation_id);
    if ((to._flags & AMQP_BASIC_HEADERS_FLAG) && amqp_table_clone(&from.headers, &to.headers, &into.pool) != 0)
        return false;
    const size_t size = size_t(frame.payload.properties.body_size);
    into.body.resize(size);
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

// Ends a wait's consumer. A delivery that came before the broker's answer stays in the
// stash: the wait's message after all.
HRESULT AmqpSession::CancelConsumer(UnitChannel &channel) {
    if (channel.consumerTag.empty()) return MQ_OK;
    cancelTag_.swap(channel.consumerTag);  // both keep their room: a wait allocates no tag
    channel.consumerQueue.clear(), channel.consumerTag.clear();
    if (closedChannels_[channel.id]) return MQ_OK;
    if (amqp_basic_cancel(conn_, channel.id, NameBytes(cancelTag_)) == nullptr) return ChannelFailure(channel.id, MQ_ERROR);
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

// A message for the unit on `channel`: one basic.get, which the broker answers at once; when
// the queue has none and the call may wait, a consumer of its own for the wait, cancelled
// when it ends.
HRESULT AmqpSession::TakeDelivery(UnitChannel &channel, QUEUEHANDLE handle, const std::string &queue, DWORD timeout,
                                  Delivery &out) {
    if (PopStashed(channel.id, out)) return MQ_OK;
    HRESULT status = GetOne(channel, queue, out);
    if (status != MQ_ERROR_IO_TIMEOUT || timeout == 0) return status;
    amqp_basic_consume_ok_t *ok =
        amqp_basic_consume(conn_, channel.id, NameBytes(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    if (ok == nullptr) return ChannelFailure(channel.id, MQ_ERROR_QUEUE_DELETED);
    channel.consumerQueue = queue;
    channel.consumerTag.assign(static_cast<const char *>(ok->consumer_tag.bytes), ok->consumer_tag.len);
    const auto start = std::chrono::steady_clock::now();
    status = MQ_ERROR_IO_TIMEOUT;
    while (status == MQ_ERROR_IO_TIMEOUT) {
        if (PopStashed(channel.id, out)) {
            status = MQ_OK;
            break;
        }
        if (closedChannels_[channel.id] || channel.consumerQueue.empty()) return MQ_ERROR_QUEUE_DELETED;
        const int left = timeout == INFINITE ? -1 : int(timeout) - Elapsed(start);
        if (timeout != INFINITE && left <= 0) break;
        status = WaitFrame(left, handle);
        if (status == MQ_OK) status = MQ_ERROR_IO_TIMEOUT;  // a frame of something else: wait on
    }
    if (status != MQ_OK && status != MQ_ERROR_IO_TIMEOUT && status != MQ_ERROR_OPERATION_CANCELLED) return status;
    HRESULT cancelled = CancelConsumer(channel);
    if (cancelled != MQ_OK) return cancelled;
    // A delivery that came before the cancel is the wait's message; after a cancel of the
    // receive it stays in the stash, and goes back at the unit's end.
    if (status == MQ_ERROR_IO_TIMEOUT && PopStashed(channel.id, out)) status = MQ_OK;
    return status;
}

HRESULT AmqpSession::ReceiveMessage(QUEUEHANDLE handle, DWORD timeout, DWORD action, MQMSGPROPS *props,
                                    ITransaction *transaction) {
    std::lock_guard<std::recursive_mutex> hold(callLock_);
    auto it = std::find(queues_.begin(), queues_.end(), static_cast<AmqpQueue *>(handle));
    if (it == queues_.end()) return MQ_ERROR_INVALID_HANDLE;
    const AmqpQueue &queue = **it;
    if (action == MQ_ACTION_PEEK_CURRENT)
        return queue.access == MQ_SEND_ACCESS ? MQ_ERROR_ACCESS_DENIED : MQ_ERROR_UNSUPPORTED_OPERATION;
    if (action != MQ_ACTION_RECEIVE) return MQ_ERROR_ILLEGAL_CURSOR_ACTION;
    if (queue.access != MQ_RECEIVE_ACCESS) return MQ_ERROR_ACCESS_DENIED;
    AmqpUnit *unit = nullptr;
    if (transaction != MQ_NO_TRANSACTION && transaction != MQ_SINGLE_MESSAGE) {
        unit = OwnUnit(transaction);
        if (unit == nullptr || unit->ended_) return MQ_ERROR_TRANSACTION_USAGE;
    }
    ReceivePlan plan;
    HRESULT status = MQ_OK;
    if (props != nullptr) {
        status = msmq_props::CheckPropsShape(props);
        if (status != MQ_OK) return status;
        status = msmq_props::CheckReceiveProps(props, &plan);
        if (status < 0) return status;
        plan.props = props;
    }
    if (TakeCancel(handle)) return MQ_ERROR_OPERATION_CANCELLED;
    if (!Usable()) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    // A receive outside a unit takes in a take unit of its own, committed at once.
    ITransaction *own = nullptr;
    if (unit == nullptr) {
        HRESULT begun = BeginTakeUnit(&own);
        if (begun != MQ_OK) return begun;
        unit = static_cast<AmqpUnit *>(own);
    }
    HRESULT taken = BindUnit(unit, queue.name);
    Delivery &delivery = incoming_;
    if (taken == MQ_OK)
        taken = TakeDelivery(channels_[size_t(unit->channel_)], handle, queue.name, timeout, delivery);
    if (taken == MQ_OK) {
        qm_message message;
        ReadIncoming(delivery.message, label_, message);
        if (msmq_props::AcceptMessage(&plan, &message) != 0) {
            unit->taken_.push_back(delivery.tag);
        } else {
            stash_.PushFront(delivery);  // its body did not fit: it stays, first in line
            taken = MQ_ERROR_BUFFER_OVERFLOW;
        }
    }
    if (own != nullptr) {
        if (taken == MQ_OK && own->Commit(FALSE, 0, 0) != S_OK) taken = MQ_ERROR_SERVICE_NOT_AVAILABLE;
        own->Release();
    }
    if (conn_ != nullptr) amqp_maybe_release_buffers(conn_);
    return taken == MQ_OK ? status : taken;
}

// ---- The store -------------------------------------------------------------------------

class AmqpStore final : public Store {
public:
    explicit AmqpStore(const AmqpSettings &settings)
        : settings_(settings),
          keeper_(settings.heartbeatSeconds > 0 ? std::make_shared<HeartbeatKeeper>(settings.heartbeatSeconds)
                                                : nullptr) {}
    // A broker that does not answer now is tried again at the session's first call, which
    // returns MQ_ERROR_SERVICE_NOT_AVAILABLE until it does: a client gets a status, never a
    // closed connection.
    std::unique_ptr<StoreSession> NewSession(std::string &) override {
        auto session = std::make_unique<AmqpSession>(settings_, keeper_);
        std::string ignored;
        session->Connect(ignored);
        return session;
    }
    std::string Describe() const override { return DescribeAmqp(settings_); }

private:
    AmqpSettings settings_;
    std::shared_ptr<HeartbeatKeeper> keeper_;  // shared with the sessions, which may outlive the store
};

}  // namespace

amqp_connection_state_t OpenAmqpConnection(const AmqpSettings &settings, std::string &error) {
    for (const AmqpEndpoint &endpoint : settings.endpoints) {
        amqp_connection_state_t conn = ConnectTo(settings, endpoint, error);
        if (conn != nullptr) return conn;
    }
    return nullptr;
}

std::unique_ptr<Store> OpenAmqpStore(const AmqpSettings &settings, std::string &error) {
    if (settings.endpoints.empty()) {
        error = "the AMQP store needs a broker address";
        return nullptr;
    }
    AmqpSession check(settings);
    if (!check.Connect(error)) return nullptr;
    return std::make_unique<AmqpStore>(settings);
}

}  // namespace gateway

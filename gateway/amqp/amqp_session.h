// A session of the broker store: one AMQP connection, its channels, and the calls of one client.
//
// Its work is spread by job over amqp_session.cpp (the connection, its channels, the queues)
// and amqp_session_frames.cpp, amqp_session_units.cpp, amqp_session_send.cpp and
// amqp_session_receive.cpp.
#pragma once

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/amqp/amqp_channels.h"
#include "gateway/amqp/amqp_deliveries.h"
#include "gateway/amqp/amqp_message.h"
#include "gateway/amqp/amqp_backend.h"
#include "gateway/backend/backend.h"
#include "platform/msmq/message_props.h"

namespace gateway::amqp {

class AmqpUnit;
class HeartbeatKeeper;

// An open queue: the handle a client holds.
struct AmqpQueue {
    std::string name;  // the AMQP queue
    DWORD access;
};

class AmqpSession final : public BackendSession {
public:
    explicit AmqpSession(const AmqpSettings &settings, std::shared_ptr<HeartbeatKeeper> keeper = nullptr);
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
    void SendWhatWaits() override;

    HRESULT CommitUnit(AmqpUnit *unit);
    HRESULT AbortUnit(AmqpUnit *unit);
    /// A released unit: kept for the next BeginTransaction, so a stream of receives (each in a
    /// unit of the gateway's) allocates none.
    void Recycle(AmqpUnit *unit);

private:
    // The connection and its channels.
    void ResetConnectionState();
    bool OpenChannel(amqp_channel_t channel, bool transactional);
    bool OpenUnitChannel(const UnitChannel &channel);
    void Disconnect();
    bool Usable();
    HRESULT Broken();
    void MarkClosed(amqp_channel_t channel);
    bool AnswerChannelClose(amqp_channel_t channel);
    HRESULT AnswerConnectionClose();
    HRESULT ChannelFailure(amqp_channel_t channel, HRESULT notFound);
    int Elapsed(std::chrono::steady_clock::time_point since) const;

    // Queues.
    HRESULT Declare(const std::string &queue);
    HRESULT LookUpQueue(const std::string &queue);
    AmqpQueue *FindQueue(QUEUEHANDLE handle) const;

    // Frames and the waits for them.
    HRESULT PumpOne(int timeoutMs);
    HRESULT FileFrame(const amqp_frame_t &frame);
    HRESULT FileDelivery(const amqp_frame_t &frame);
    void FileConfirm(amqp_channel_t channel, uint64_t tag, uint64_t &confirmChannelCount);
    HRESULT FileReturn(amqp_channel_t channel);
    void FileCancel(const amqp_basic_cancel_t &cancel);
    void DrainArrived();
    HRESULT WaitFrame(int timeoutMs, QUEUEHANDLE queue);
    bool TakeCancel(QUEUEHANDLE queue);
    bool ContentFrame(amqp_channel_t channel, amqp_frame_t &frame);
    bool ReadContent(amqp_channel_t channel, Delivery &into);
    bool ReadBody(amqp_channel_t channel, size_t size, Delivery &into);

    // Units.
    HRESULT BeginUnit(bool take, ITransaction **transaction);
    AmqpUnit *OwnUnit(ITransaction *transaction) const;
    HRESULT UnitOfCall(ITransaction *transaction, AmqpUnit *&unit) const;
    HRESULT BindUnit(AmqpUnit *unit, const std::string &queue);
    int IdleUnitChannel(bool transactional);
    int FindUnitChannel(bool transactional, bool closed) const;
    int NewUnitChannel(bool transactional);
    HRESULT AckTaken(AmqpUnit *unit, UnitChannel &channel);
    bool WriteAck(amqp_channel_t channel, uint64_t tag);
    void PushHeldAck();
    HRESULT CommitTransaction(UnitChannel &channel, HRESULT acked);
    bool GiveBack(AmqpUnit *unit, UnitChannel &channel);

    // Sends.
    void StampId(qm_message &message);
    HRESULT PublishFor(AmqpUnit *unit, ITransaction *transaction, const std::string &queue, const qm_message &message);
    HRESULT Publish(amqp_channel_t channel, const std::string &queue, const qm_message &message, bool mandatory);
    HRESULT WaitConfirm(uint64_t sequence);
    void AwaitExpressConfirms();

    // Receives.
    bool PopStashed(amqp_channel_t channel, Delivery &out);
    bool ReturnStashed(UnitChannel &channel);
    HRESULT CancelConsumer(UnitChannel &channel);
    HRESULT GetOne(UnitChannel &channel, const std::string &queue, Delivery &out);
    HRESULT StartConsumer(UnitChannel &channel, const std::string &queue);
    HRESULT WaitForDelivery(UnitChannel &channel, QUEUEHANDLE handle, DWORD timeout, Delivery &out);
    HRESULT TakeDelivery(UnitChannel &channel, QUEUEHANDLE handle, const std::string &queue, DWORD timeout,
                         Delivery &out);
    HRESULT TakeInUnit(AmqpUnit *unit, QUEUEHANDLE handle, const std::string &queue, DWORD timeout,
                       msmq_props::ReceivePlan &plan);
    HRESULT TakeAlone(QUEUEHANDLE handle, const std::string &queue, DWORD timeout, msmq_props::ReceivePlan &plan);
    HRESULT Receive(QUEUEHANDLE handle, DWORD timeout, DWORD action, MQMSGPROPS *props, ITransaction *transaction);

    const AmqpSettings settings_;
    amqp_connection_state_t conn_ = nullptr;
    bool broken_ = false;
    bool breakUntold_ = false;  // broken between calls: the next call returns the break
    bool ackHeld_ = false;      // a take's ack waits in the socket for the next frame written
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

}  // namespace gateway::amqp

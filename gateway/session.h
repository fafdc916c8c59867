// One client connection of the gateway: reads its request frames, serves them on the MSMQ-style
// runtime and writes one reply per request. Runs on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/gateway.h"
#include "gateway/wire.h"
#include "platform/msmq/msmq.h"

namespace gateway {

/// What every session shares with the server: read-only settings, the stop flag, the log.
struct ServerShared {
    const GatewayOptions &options;
    const AccountTable &accounts;
    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> nextHandle{0x100};

    ServerShared(const GatewayOptions &o, const AccountTable &a) : options(o), accounts(a) {}
    /// A handle number no other queue or transaction of the process has (never 0 to 3).
    uint32_t NewHandle();
};

/// One line on standard error, written with a single write so lines of threads never mix.
void LogLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// Text from outside made safe to log: control and non-ASCII bytes become '?', cut at 64.
std::string Printable(const std::string &text);

class Session {
public:
    Session(ServerShared &shared, int fd, uint64_t id, std::string peer);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /// Serves requests until the client closes, the frame stream breaks or the server stops;
    /// then aborts the open transactions and closes the queues.
    void Serve();

private:
    enum class Frame { OK, OVERSIZE, CLOSED, UNREADABLE };

    Frame ReadFrame(uint32_t &length);
    bool Fill(size_t count);
    bool Discard(uint64_t count);
    void Consume(size_t count);
    bool WriteReply();
    bool ClientGone();
    bool PeerClosed();

    // Each handler fills reply_; false ends the connection after the reply.
    bool Dispatch(uint8_t *frame, uint32_t length);
    bool HandleLogon();
    void HandlePathName();
    void HandleOpen();
    void HandleClose();
    void HandleSend();
    void HandleReceive();
    void HandleBegin();
    void HandleEnd(bool commit);

    // Message properties of a send or receive, built from the request's items.
    MqStatus BuildProps(bool receiving);
    void WriteProps(bool receiving, MqStatus status);
    uint32_t VectorBytesOut(size_t index, bool callFailed) const;
    MqStatus WaitAndReceive(QUEUEHANDLE queue, DWORD timeout, DWORD action, MQMSGPROPS *props,
                            ITransaction *transaction);

    QUEUEHANDLE FindQueue(uint32_t handle) const;
    bool FindTransaction(uint32_t handle, ITransaction *&transaction) const;
    void Cleanup();
    void SettleTake(bool replyWritten);

    ServerShared &shared_;
    int fd_;
    uint64_t id_;
    std::string peer_;
    bool loggedOn_ = false;
    // The unit a receive outside a client transaction takes its message in: committed once the
    // reply is written, aborted when it cannot be, so a client that went away loses nothing.
    ITransaction *takeUnit_ = nullptr;
    std::string account_;
    uint64_t requests_ = 0;

    std::vector<uint8_t> in_;
    size_t have_ = 0;
    WireRequest request_;
    ReplyWriter reply_;

    struct QueueEntry {
        uint32_t handle;
        QUEUEHANDLE queue;
    };
    struct TransactionEntry {
        uint32_t handle;
        ITransaction *transaction;
    };
    std::vector<QueueEntry> queues_;
    std::vector<TransactionEntry> transactions_;

    // Per-call scratch, kept between calls so a steady stream allocates nothing.
    std::vector<PROPID> ids_;
    std::vector<MQPROPVARIANT> values_;
    std::vector<HRESULT> statuses_;
    std::vector<uint32_t> rooms_;
    std::vector<std::vector<WCHAR>> wide_;
    std::vector<GUID> guids_;
    std::vector<std::vector<ULONG>> longs_;
    std::vector<uint8_t> body_;
    size_t clientProps_ = 0;
    int bodySizeAt_ = -1, extensionLenAt_ = -1;
};

}  // namespace gateway

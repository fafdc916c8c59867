// One client connection of the gateway: reads its request frames, serves them on its queue store
// (gateway/backend/backend.h) and writes one reply per request. Runs on its own thread.
//
// The session holds the connection's handles (queues and transactions, looked up on every
// use), dispatches each request to its call and decides how a receive waits and takes its
// message; the frame stream cuts the bytes into frames, wire.h reads and writes them, and
// props.h maps a send's or receive's properties.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/connections.h"
#include "gateway/frame_stream.h"
#include "gateway/gateway.h"
#include "gateway/hangup_watch.h"
#include "gateway/props.h"
#include "gateway/backend/backend.h"
#include "gateway/wire.h"
#include "platform/msmq/msmq.h"

namespace gateway {

/// A session keeps buffers up to this size between calls; larger ones (grown by a large frame,
/// reply or body, each a mapping of its own) it gives back once it has been quiet for a moment.
constexpr size_t kKeptBufferBytes = kOwnMappingBytes;

/// What every session shares with the server: read-only settings, the queue store, the stop
/// flag, the table of connections (a session must have been admitted to it to log on), the
/// watch on their sockets.
struct ServerShared {
    const GatewayOptions &options;
    const AccountTable &accounts;
    Backend &backend;
    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> nextHandle{0x100};
    ConnectionTable connections;
    HangupWatch hangups;

    ServerShared(const GatewayOptions &o, const AccountTable &a, Backend &b) : options(o), accounts(a), backend(b) {}
    /// A handle number no other queue or transaction of the process has (never 0 to 3).
    uint32_t NewHandle();
};

class Session {
public:
    /// store: the connection's own session of the shared store, used by this thread alone.
    Session(ServerShared &shared, BackendSession &backend, int fd, uint64_t id, std::string peer);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /// Serves requests until the client closes, the frame stream breaks, the logon time-out
    /// passes before a logon or the server stops; then settles a message taken for the last
    /// reply (gateway.h tells the rule), aborts the open transactions and closes the queues.
    void Serve();

private:
    /// A line of the gateway's log about this connection: "connection ID: " and the text.
    void Log(const char *format, ...) const __attribute__((format(printf, 2, 3)));

    enum class Read { EVENT, END_OF_STREAM, FAILED, NO_LOGON_IN_TIME };
    Read NextEvent(FrameEvent &event, FrameView &frame);
    const char *EndOfReading(Read read);
    bool ReadableBeforeLogonDeadline();
    bool WriteReply();
    bool ClientGone();
    void GiveBackBuffersWhenQuiet();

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

    MqStatus WaitAndReceive(QUEUEHANDLE queue, DWORD timeout, DWORD action, MQMSGPROPS *props,
                            ITransaction *transaction);

    QUEUEHANDLE FindQueue(uint32_t handle) const;
    bool FindTransaction(uint32_t handle, ITransaction *&transaction) const;
    void Cleanup(bool endedInOrder);
    void CommitTake();
    void AbortTake(const char *why);

    ServerShared &shared_;
    BackendSession &backend_;
    int fd_;
    uint64_t id_;
    std::string peer_;
    bool loggedOn_ = false;
    std::chrono::steady_clock::time_point logonDeadline_;
    // The unit a receive outside a client transaction takes its message in. It stays open
    // after the reply is written, until the client's next step tells whether it read it.
    ITransaction *takeUnit_ = nullptr;
    // The hangup watch's view of this connection; watching_ once it is watched.
    HangupWatched hangup_;
    bool watching_ = false;
    std::string account_;
    std::string whyText_;  // a reason for the closing line that carries a number
    uint64_t requests_ = 0;

    FrameStream stream_;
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
    MessageProps props_;
    std::vector<WCHAR> pathName_;
};

}  // namespace gateway

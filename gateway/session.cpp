// One client connection of the gateway: frames in, calls on its queue store, replies out.
#include "gateway/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <optional>

#include "gateway/allocator.h"
#include "gateway/busy_receive.h"
#include "gateway/log.h"
#include "gateway/socket_io.h"
#include "remote_client/msg.h"

namespace gateway {

namespace {

// A receive on a store that cannot cancel its waits (or on a socket the hangup watch cannot
// watch) waits in slices this long, looking between them whether the client is still there; a
// put wakes the wait at once, whatever the slice.
constexpr DWORD kWaitSliceMs = 200;
// Format names are short; a client announcing more room gets this much.
constexpr uint32_t kMaxFormatName = 1024;
// Open queues and transactions per connection.
constexpr size_t kMaxHandlesPerKind = 1024;
// Longest logon string taken into account.
constexpr size_t kMaxLogonString = 256;
// After an orderly end, how long the client's side has to acknowledge a reply whose message
// is still to be settled, and the slices in which that is looked at. On loopback and a LAN
// the answer (acknowledgement or reset) comes within a round trip.
constexpr int kAcknowledgeWaitMs = 1000;
constexpr int kAcknowledgeSliceMs = 5;
// How long a connection that holds buffers grown past kKeptBufferBytes is quiet between
// calls before it gives them back; while calls follow each other they are kept, so a stream
// of large messages allocates nothing per message.
constexpr int kQuietMs = 100;

// Coordinator results as the remote status test understands them: every failure keeps
// all the bits of 0xC00E0000.
MqStatus TransactionStatus(HRESULT result) {
    if (result == S_OK) return MQ_OK;
    if ((uint32_t(result) & 0xC00E0000u) == 0xC00E0000u) return result;
    if (result == XACT_E_NOTRANSACTION || result == XACT_E_CANTRETAIN) return MQ_ERROR_TRANSACTION_USAGE;
    return MQ_ERROR_MESSAGE_STORAGE_FAILED;
}

}  // namespace

uint32_t ServerShared::NewHandle() {
    for (;;) {
        uint32_t handle = nextHandle.fetch_add(1);
        if (handle > MQ_SINGLE_MESSAGE_VALUE) return handle;
    }
}

Session::Session(ServerShared &shared, BackendSession &backend, int fd, uint64_t id, std::string peer)
    : shared_(shared),
      backend_(backend),
      fd_(fd),
      id_(id),
      peer_(std::move(peer)),
      logonDeadline_(std::chrono::steady_clock::now() + std::chrono::seconds(shared.options.logonTimeoutSeconds)),
      stream_(std::min(kLogonFrameLimit, shared.options.maxFrame)) {}

Session::~Session() {
    shared_.hangups.Forget(hangup_);
    Cleanup(false);
}

void Session::Log(const char *format, ...) const {
    char text[512];  // no longer than the whole line may be
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    LogLine("connection %llu: %s", (unsigned long long)id_, text);
}

// ---- Frames ----------------------------------------------------------------------------

// Receives until the stream has something to say. Any byte of a request that follows a
// reply shows that the client read that reply: a message taken for it is committed.
Session::Read Session::NextEvent(FrameEvent &event, FrameView &frame) {
    for (;;) {
        event = stream_.Next(frame);
        if (event != FrameEvent::NEED_MORE) {
            CommitTake();
            return Read::EVENT;
        }
        if (!loggedOn_ && !ReadableBeforeLogonDeadline()) return Read::NO_LOGON_IN_TIME;
        if (loggedOn_) GiveBackBuffersWhenQuiet();
        backend_.SendWhatWaits();  // a request that wrote nothing to the store, or came in pieces
        size_t room = 0;
        uint8_t *into = stream_.Room(&room);
        ssize_t got = ReceiveLookingFirst(fd_, into, room);
        if (got > 0) {
            CommitTake();
            stream_.Filled(size_t(got));
        } else if (got == 0) {
            return Read::END_OF_STREAM;
        } else if (errno != EINTR) {
            return Read::FAILED;
        }
    }
}

bool Session::ReadableBeforeLogonDeadline() {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(logonDeadline_ -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p = {fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, int(std::min<long long>(left.count(), 60000)));
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // recv tells what came
    }
}

// Why the reading ended, for the log line.
const char *Session::EndOfReading(Read read) {
    if (shared_.stopping.load()) return "server stopping";
    switch (read) {
    case Read::NO_LOGON_IN_TIME:
        whyText_ = "no logon within " + std::to_string(shared_.options.logonTimeoutSeconds) + " s";
        return whyText_.c_str();
    case Read::FAILED: return "connection reset";
    default: break;
    }
    if (!loggedOn_ && shared_.connections.Evicted(id_)) return "evicted: too many connections waiting for a logon";
    return "client closed";
}

// The reply's body is lent from the receive's buffer, not copied into the reply.
bool Session::WriteReply() {
    reply_.Finish();
    iovec pieces[3];
    return SendAll(fd_, pieces, size_t(reply_.Pieces(pieces)));
}

bool Session::ClientGone() { return shared_.stopping.load(std::memory_order_relaxed) || PeerHungUp(fd_); }

// Between calls: buffers that a large call grew go back once no next request comes for a
// while. Only a connection that holds such buffers waits the extra poll.
void Session::GiveBackBuffersWhenQuiet() {
    if (!stream_.AtFrameStart()) return;
    const size_t largest = std::max({stream_.capacity(), reply_.capacity(), props_.bodyCapacity()});
    if (largest <= kKeptBufferBytes) return;
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, kQuietMs) != 0) return;
    stream_.GiveBack();
    reply_.GiveBack(kKeptBufferBytes);
    props_.GiveBackBody();
}

void Session::Serve() {
    hangup_.fd = fd_;
    hangup_.backend = &backend_;
    watching_ = backend_.CanCancelReceives() && shared_.hangups.Watch(hangup_);
    const char *why = "client closed";
    bool endedInOrder = true;  // no reset, no failed write: a pending take may have been read
    for (;;) {
        FrameEvent event;
        FrameView frame;
        Read read = NextEvent(event, frame);
        if (read != Read::EVENT) {
            why = EndOfReading(read);
            endedInOrder = read != Read::FAILED;
            break;
        }
        if (event == FrameEvent::UNREADABLE) {
            why = "unreadable frame";
            Log("frame length word %u cannot be followed, closing", frame.length);
            break;
        }
        bool keep = true;
        if (event == FrameEvent::OVERSIZE) {
            const uint32_t opcode = frame.opcode;
            if (!loggedOn_) {
                why = "frame over the logon limit before a logon";
                Log("frame of %u bytes before a logon, over the limit of %u, closing", frame.length,
                    kLogonFrameLimit);
                break;
            }
            Log("frame of %u bytes over the limit of %u, dropped", frame.length, shared_.options.maxFrame);
            // The reply waits until the frame's last byte has come and gone (DROPPED).
            read = NextEvent(event, frame);
            if (read != Read::EVENT) {
                why = EndOfReading(read);
                break;
            }
            reply_.Begin(opcode, MQ_ERROR_INSUFFICIENT_RESOURCES);
        } else {
            keep = Dispatch(frame.bytes, frame.length);
        }
        ++requests_;
        if (!WriteReply()) {
            AbortTake("its reply could not be written");
            why = "reply could not be written";
            break;
        }
        if (!keep) {
            why = "logon refused";
            break;
        }
        if (shared_.stopping.load()) {
            why = "server stopping";
            break;
        }
    }
    shared_.hangups.Forget(hangup_);
    Cleanup(endedInOrder);
    Log("closed (%s) after %llu requests", why, (unsigned long long)requests_);
}

void Session::CommitTake() {
    if (takeUnit_ == nullptr) return;
    HRESULT result = takeUnit_->Commit(FALSE, 0, 0);
    if (result != S_OK)
        Log("a received message could not be committed (0x%08x); it returns to its queue", unsigned(result));
    takeUnit_->Release();
    takeUnit_ = nullptr;
}

void Session::AbortTake(const char *why) {
    if (takeUnit_ == nullptr) return;
    takeUnit_->Abort(nullptr, FALSE, FALSE);
    takeUnit_->Release();
    takeUnit_ = nullptr;
    if (why != nullptr)
        Log("the message received for it returns to its queue: %s", why);
}

void Session::Cleanup(bool endedInOrder) {
    if (takeUnit_ != nullptr) {
        // The message of the last reply stays taken only when the client's side took in the
        // whole reply before it closed.
        if (endedInOrder && EverySentByteAcknowledged(fd_, kAcknowledgeWaitMs, kAcknowledgeSliceMs))
            CommitTake();
        else
            AbortTake(endedInOrder ? "its reply was not taken in" : "the connection was reset with its reply unread");
    }
    for (TransactionEntry &entry : transactions_) {
        entry.transaction->Abort(nullptr, FALSE, FALSE);
        entry.transaction->Release();
    }
    if (!transactions_.empty())
        Log("%zu open transactions aborted", transactions_.size());
    transactions_.clear();
    for (QueueEntry &entry : queues_) backend_.CloseQueue(entry.queue);
    queues_.clear();
}

// ---- Requests --------------------------------------------------------------------------

bool Session::Dispatch(uint8_t *frame, uint32_t length) {
    WireError error = ParseRequest(frame, length, request_);
    if (error != WireError::NONE) {
        Log("malformed request (opcode %u): %s", request_.opcode, WireErrorText(error));
        reply_.Begin(request_.opcode, MQ_ERROR_INVALID_PARAMETER);
        return true;
    }
    uint32_t opcode = request_.opcode;
    reply_.Begin(opcode, MQ_OK);
    if (opcode == OP_LOGON) return HandleLogon();
    if (!loggedOn_) {
        Log("request (opcode %u) before logon refused", opcode);
        reply_.SetStatus(MQ_ERROR_ACCESS_DENIED);
        return true;
    }
    switch (opcode) {
    case OP_PATH_NAME_TO_FORMAT_NAME: HandlePathName(); break;
    case OP_OPEN_QUEUE: HandleOpen(); break;
    case OP_CLOSE_QUEUE: HandleClose(); break;
    case OP_SEND_MESSAGE: HandleSend(); break;
    case OP_RECEIVE_MESSAGE: HandleReceive(); break;
    case OP_BEGIN_TRANSACTION: HandleBegin(); break;
    case OP_COMMIT_TRANSACTION: HandleEnd(true); break;
    case OP_ABORT_TRANSACTION: HandleEnd(false); break;
    default:
        Log("opcode %u not served", opcode);
        reply_.SetStatus(MQ_ERROR_UNSUPPORTED_OPERATION);
        break;
    }
    return true;
}

bool Session::HandleLogon() {
    if (loggedOn_) {
        Log("second logon refused (logged on as %s)", account_.c_str());
        reply_.SetStatus(MQ_ERROR_ACCESS_DENIED);
        return true;
    }
    if (!shared_.connections.LogonArrived(id_)) {
        reply_.SetStatus(MQ_ERROR_ACCESS_DENIED);  // evicted while its logon was on the way
        return false;
    }
    const uint8_t *key = shared_.options.scrambleKey;
    std::string process, domain, user, password;
    bool haveUser = false, havePassword = false, tooLong = false;
    for (const WireItem &item : request_.extra) {
        if (!IsString(item.vt)) continue;
        if (item.len1 > kMaxLogonString) tooLong = true;
        switch (item.id) {
        case LOGON_PROCESS_ID: process = InboundText(item, nullptr); break;
        case LOGON_DOMAIN: domain = InboundText(item, key); break;
        case LOGON_USER: user = InboundText(item, key), haveUser = true; break;
        case LOGON_PASSWORD: password = InboundText(item, key), havePassword = true; break;
        default: break;
        }
    }
    bool accepted = haveUser && havePassword && !tooLong && shared_.accounts.Check(domain, user, password);
    std::string who = Printable(domain) + "\\" + Printable(user);
    if (accepted && !shared_.connections.LoggedOn(id_)) {
        Log("logon %s (%s) refused: %d clients logged on already", who.c_str(), Printable(process).c_str(),
            kMaxConnections);
        reply_.SetStatus(MQ_ERROR_INSUFFICIENT_RESOURCES);
        return false;
    }
    if (accepted) {
        loggedOn_ = true;
        stream_.SetMaxFrame(shared_.options.maxFrame);
        account_ = who;
        Log("logon %s (%s) accepted", who.c_str(), Printable(process).c_str());
        return true;
    }
    Log("logon %s (%s) refused", who.c_str(), Printable(process).c_str());
    reply_.SetStatus(MQ_ERROR_ACCESS_DENIED);
    return false;
}

void Session::HandlePathName() {
    const WireItem *path = request_.Param(API_PATH_NAME);
    uint32_t room = request_.ParamNumber(API_FORMAT_NAME_LENGTH, 0);
    if (path == nullptr || !IsString(path->vt)) {
        reply_.SetStatus(MQ_ERROR_INVALID_PARAMETER);
        return;
    }
    if (room == 0) {
        reply_.SetStatus(MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL);
        return;
    }
    std::string name = InboundText(*path, nullptr);
    if (name.find('\0') != std::string::npos) {
        reply_.SetStatus(MQ_ERROR_ILLEGAL_QUEUE_PATHNAME);
        return;
    }
    Widen(name, pathName_);
    std::vector<WCHAR> buffer(std::min(room, kMaxFormatName), 0);
    DWORD count = DWORD(buffer.size());
    MqStatus status = backend_.PathNameToFormatName(pathName_.data(), buffer.data(), &count);
    reply_.SetStatus(status);
    if (status == MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL) {
        reply_.ParamU32(API_FORMAT_NAME_LENGTH, count);
    } else if (!IsFailure(status)) {
        // The client keeps the characters and a zero: the name stays below the room it gave.
        size_t n = std::min(std::wcslen(buffer.data()), size_t(room - 1));
        std::string formatName = Narrow(buffer.data(), n);
        reply_.ParamU32(API_FORMAT_NAME_LENGTH, count);
        reply_.ParamString(API_FORMAT_NAME, formatName.data(), uint32_t(n));
    }
}

void Session::HandleOpen() {
    const WireItem *formatName = request_.Param(API_FORMAT_NAME);
    if (formatName == nullptr || !IsString(formatName->vt)) {
        reply_.SetStatus(MQ_ERROR_INVALID_PARAMETER);
        return;
    }
    if (queues_.size() >= kMaxHandlesPerKind) {
        reply_.SetStatus(MQ_ERROR_INSUFFICIENT_RESOURCES);
        return;
    }
    std::string name = InboundText(*formatName, nullptr);
    if (name.find('\0') != std::string::npos) {
        reply_.SetStatus(MQ_ERROR_ILLEGAL_FORMATNAME);
        return;
    }
    std::vector<WCHAR> wideName;
    Widen(name, wideName);
    QUEUEHANDLE queue = nullptr;
    MqStatus status = backend_.OpenQueue(wideName.data(), request_.ParamNumber(API_ACCESS),
                                      request_.ParamNumber(API_SHARE_MODE), &queue);
    reply_.SetStatus(status);
    if (IsFailure(status)) return;
    uint32_t handle = shared_.NewHandle();
    queues_.push_back({handle, queue});
    reply_.ParamU32(API_QUEUE_HANDLE, handle);
}

QUEUEHANDLE Session::FindQueue(uint32_t handle) const {
    for (const QueueEntry &entry : queues_)
        if (entry.handle == handle) return entry.queue;
    return nullptr;
}

bool Session::FindTransaction(uint32_t handle, ITransaction *&transaction) const {
    for (const TransactionEntry &entry : transactions_)
        if (entry.handle == handle) {
            transaction = entry.transaction;
            return true;
        }
    return false;
}

void Session::HandleClose() {
    uint32_t handle = request_.ParamNumber(API_QUEUE_HANDLE);
    for (size_t i = 0; i < queues_.size(); ++i)
        if (queues_[i].handle == handle) {
            reply_.SetStatus(backend_.CloseQueue(queues_[i].queue));
            queues_.erase(queues_.begin() + long(i));
            return;
        }
    reply_.SetStatus(MQ_ERROR_INVALID_HANDLE);
}

void Session::HandleBegin() {
    if (transactions_.size() >= kMaxHandlesPerKind) {
        reply_.SetStatus(MQ_ERROR_INSUFFICIENT_RESOURCES);
        return;
    }
    ITransaction *transaction = nullptr;
    MqStatus status = backend_.BeginTransaction(&transaction);
    reply_.SetStatus(status);
    if (IsFailure(status)) return;
    uint32_t handle = shared_.NewHandle();
    transactions_.push_back({handle, transaction});
    reply_.ParamU32(API_TRANSACTION, handle);
}

void Session::HandleEnd(bool commit) {
    uint32_t handle = request_.ParamNumber(API_TRANSACTION);
    BOOL retaining = BOOL(request_.ParamNumber(API_RETAINING));
    for (size_t i = 0; i < transactions_.size(); ++i) {
        if (transactions_[i].handle != handle) continue;
        ITransaction *transaction = transactions_[i].transaction;
        HRESULT result = commit ? transaction->Commit(retaining, request_.ParamNumber(API_COMMIT_FLAGS),
                                                      request_.ParamNumber(API_RM_FLAGS))
                                : transaction->Abort(nullptr, retaining, BOOL(request_.ParamNumber(API_ASYNC_ABORT)));
        // A refused retaining commit leaves the transaction open; every other outcome ends it.
        if (result != XACT_E_CANTRETAIN) {
            transaction->Release();
            transactions_.erase(transactions_.begin() + long(i));
        }
        reply_.SetStatus(TransactionStatus(result));
        reply_.ParamU32(API_TRANSACTION, handle);
        return;
    }
    reply_.SetStatus(MQ_ERROR_INVALID_HANDLE);
}

// ---- Send and receive ------------------------------------------------------------------

void Session::HandleSend() {
    QUEUEHANDLE queue = FindQueue(request_.ParamNumber(API_QUEUE_HANDLE));
    if (queue == nullptr) {
        reply_.SetStatus(MQ_ERROR_INVALID_HANDLE);
        return;
    }
    uint32_t txHandle = request_.ParamNumber(API_TRANSACTION);
    ITransaction *transaction = nullptr;
    if (txHandle == MQ_SINGLE_MESSAGE_VALUE) {
        transaction = MQ_SINGLE_MESSAGE;
    } else if (txHandle != 0 && !FindTransaction(txHandle, transaction)) {
        reply_.SetStatus(MQ_ERROR_TRANSACTION_USAGE);
        return;
    }
    MqStatus status = props_.Build(request_, false, shared_.options.maxFrame);
    if (status != MQ_OK) {
        reply_.SetStatus(status);
        return;
    }
    // The body is not copied here: the store reads it in the frame, where recv put it, and
    // copies it once into the queue (its ring, or its file).
    MQMSGPROPS props = props_.Runtime();
    std::optional<HeapServesLargeBuffers> heap;
    if (request_.length >= kOwnMappingBytes) heap.emplace();
    status = backend_.SendMessage(queue, &props, transaction);
    reply_.SetStatus(status);
    props_.Write(request_, false, status, reply_);
}

MqStatus Session::WaitAndReceive(QUEUEHANDLE queue, DWORD timeout, DWORD action, MQMSGPROPS *props,
                                 ITransaction *transaction) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout == INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout);
    // Inside a transaction of the client's a message taken for a client that has gone
    // returns to its queue with the connection's abort, and a peek takes nothing. Any other
    // receive takes its message in a unit of the gateway's own, settled by the client's next
    // step (NextEvent, Cleanup), so no message is lost to a client that went away and none
    // that a client read comes again.
    const bool directWait = action != MQ_ACTION_RECEIVE || (transaction != nullptr && transaction != MQ_SINGLE_MESSAGE);
    if (!directWait) {
        MqStatus begun = backend_.BeginTakeUnit(&takeUnit_);
        if (begun != MQ_OK) return begun;
        transaction = takeUnit_;
    }
    // Watched, the wait is one call that the hangup watch ends when the client goes; a client
    // gone already still gets a message that is there at once. Else it waits in slices and
    // looks at the client between them.
    bool watchedWait = watching_ && timeout != 0;
    bool clientGone = false;
    if (watchedWait && !hangup_.BeginWait(queue)) {
        watchedWait = false;
        clientGone = true;
    }
    auto nextWait = [&]() -> DWORD {
        if (clientGone) return 0;
        if (forever && watchedWait) return INFINITE;
        if (forever) return kWaitSliceMs;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!watchedWait) left = std::min<long long>(left, kWaitSliceMs);
        return DWORD(std::max<long long>(0, left));
    };
    MqStatus status;
    for (;;) {
        status = backend_.ReceiveMessage(queue, nextWait(), action, props, transaction);
        if (status == MQ_ERROR_BUFFER_OVERFLOW && props != nullptr &&
            props_.WidenBody(request_, shared_.options.maxFrame)) {
            *props = props_.Runtime();
            continue;  // the message stayed; asked for again with room for its body
        }
        if (status != MQ_ERROR_IO_TIMEOUT) break;
        if (clientGone) {
            status = MQ_ERROR_OPERATION_CANCELLED;
            break;
        }
        if (!forever && Clock::now() >= deadline) break;
        if (!watchedWait && ClientGone()) {
            status = MQ_ERROR_OPERATION_CANCELLED;
            break;
        }
    }
    if (watchedWait) hangup_.EndWait();
    return status;
}

void Session::HandleReceive() {
    QUEUEHANDLE queue = FindQueue(request_.ParamNumber(API_QUEUE_HANDLE));
    if (queue == nullptr || request_.ParamNumber(API_CURSOR_HANDLE) != 0) {
        reply_.SetStatus(MQ_ERROR_INVALID_HANDLE);
        return;
    }
    uint32_t txHandle = request_.ParamNumber(API_TRANSACTION);
    ITransaction *transaction = nullptr;
    if (txHandle != 0 && txHandle != MQ_SINGLE_MESSAGE_VALUE &&
        !FindTransaction(txHandle, transaction)) {
        reply_.SetStatus(MQ_ERROR_TRANSACTION_USAGE);
        return;
    }
    DWORD action = request_.ParamNumber(API_ACTION);
    MqStatus status = props_.Build(request_, true, shared_.options.maxFrame);
    if (status != MQ_OK) {
        reply_.SetStatus(status);
        return;
    }
    // The store copies the body once, into the body buffer (its own bytes are valid only
    // while it holds the queue), and the reply is sent from there (WriteReply).
    MQMSGPROPS props = props_.Runtime();
    if (txHandle == MQ_SINGLE_MESSAGE_VALUE) transaction = MQ_SINGLE_MESSAGE;
    status = WaitAndReceive(queue, request_.ParamNumber(API_TIMEOUT), action,
                            props_.clientCount() ? &props : nullptr, transaction);
    if (IsFailure(status)) AbortTake(nullptr);  // nothing was taken
    reply_.SetStatus(status);
    props_.Write(request_, true, status, reply_);
}

}  // namespace gateway

// One client connection of the gateway: frames in, calls on the MSMQ-style runtime, replies out.
#include "gateway/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "remote_client/msg.h"
#include "remote_client/proptab.h"

namespace gateway {

namespace {

// A receive waits on the store in slices this long, looking between them whether the
// client is still there; a put wakes the wait at once, whatever the slice.
constexpr DWORD kWaitSliceMs = 200;
// Input buffer kept by every connection; larger frames grow it up to the frame limit.
constexpr size_t kInputBuffer = 64 * 1024;
// Format names are short; a client announcing more room gets this much.
constexpr uint32_t kMaxFormatName = 1024;
// Output strings of a receive (the label holds at most 250 characters).
constexpr uint32_t kMaxStringRoom = 1024;
// Open queues and transactions per connection.
constexpr size_t kMaxHandlesPerKind = 1024;
// Longest logon string taken into account.
constexpr size_t kMaxLogonString = 256;

bool IsFailure(MqStatus status) { return (uint32_t(status) & 0x80000000u) != 0; }

bool IsString(VARTYPE vt) { return vt == VT_LPSTR || vt == VT_LPWSTR; }

// A string of the wire as code-page-437 text; logon strings are unscrambled first.
std::string InboundText(const WireItem &item, const uint8_t *scrambleKey) {
    std::string text(reinterpret_cast<const char *>(item.bytes), item.len1);
    if (text.empty()) return text;
    if (scrambleKey != nullptr)
        MSGScramble(reinterpret_cast<uint8_t *>(&text[0]), int32_t(text.size()), scrambleKey, MSG_SCRAMBLE_KEY_LENGTH);
    MSGConvertChars(text.data(), &text[0], uint32_t(text.size()), 0);
    return text;
}

void Widen(const std::string &text, std::vector<WCHAR> &out) {
    out.resize(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) out[i] = WCHAR(static_cast<unsigned char>(text[i]));
    out[text.size()] = 0;
}

std::string Narrow(const WCHAR *text, size_t n) {
    std::string out(n, '?');
    for (size_t i = 0; i < n; ++i)
        if (text[i] >= 0 && text[i] <= 0xFF) out[i] = char(static_cast<unsigned char>(text[i]));
    return out;
}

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

void LogLine(const char *format, ...) {
    char line[512];
    int n = std::snprintf(line, sizeof line, "wendmark-gateway: ");
    va_list args;
    va_start(args, format);
    int m = std::vsnprintf(line + n, sizeof line - size_t(n) - 1, format, args);
    va_end(args);
    size_t length = size_t(n) + std::min(size_t(m < 0 ? 0 : m), sizeof line - size_t(n) - 2);
    line[length++] = '\n';
    ssize_t written = ::write(2, line, length);
    (void)written;
}

std::string Printable(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < 64; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    }
    if (text.size() > 64) out += "...";
    return out;
}

Session::Session(ServerShared &shared, int fd, uint64_t id, std::string peer)
    : shared_(shared), fd_(fd), id_(id), peer_(std::move(peer)), in_(kInputBuffer) {}

Session::~Session() { Cleanup(); }

// ---- Frames ----------------------------------------------------------------------------

bool Session::Fill(size_t count) {
    if (in_.size() < count) in_.resize(count);
    while (have_ < count) {
        ssize_t got = ::recv(fd_, in_.data() + have_, in_.size() - have_, 0);
        if (got > 0) {
            have_ += size_t(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void Session::Consume(size_t count) {
    if (count < have_) std::memmove(in_.data(), in_.data() + count, have_ - count);
    have_ -= std::min(count, have_);
}

bool Session::Discard(uint64_t count) {
    while (count > 0) {
        if (have_ == 0 && !Fill(1)) return false;
        size_t take = size_t(std::min<uint64_t>(count, have_));
        Consume(take);
        count -= take;
    }
    return true;
}

Session::Frame Session::ReadFrame(uint32_t &length) {
    if (!Fill(MSG_LENGTH_SIZE)) return Frame::CLOSED;
    length = GetU32(in_.data() + MSG_LENGTH_OFFSET);
    // A length below the header, or one that is negative as the protocol's signed word,
    // leaves nothing to follow to the next frame.
    if (length < MSG_HEADER_SIZE || length > MSG_LENGTH_MAX) return Frame::UNREADABLE;
    if (length > shared_.options.maxFrame) {
        if (!Fill(MSG_HEADER_SIZE)) return Frame::CLOSED;
        return Frame::OVERSIZE;
    }
    return Fill(length) ? Frame::OK : Frame::CLOSED;
}

bool Session::WriteReply() {
    const std::vector<uint8_t> &frame = reply_.Finish();
    size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool Session::ClientGone() { return shared_.stopping.load(std::memory_order_relaxed) || PeerClosed(); }

// A client closes its side only when it is done; a reply it has not read by then is lost.
bool Session::PeerClosed() {
    pollfd p = {fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Session::Serve() {
    const char *why = "client closed";
    for (;;) {
        uint32_t length = 0;
        Frame frame = ReadFrame(length);
        if (frame == Frame::CLOSED) {
            if (shared_.stopping.load()) why = "server stopping";
            break;
        }
        if (frame == Frame::UNREADABLE) {
            why = "unreadable frame";
            LogLine("connection %llu: frame length word %u cannot be followed, closing", (unsigned long long)id_,
                    length);
            break;
        }
        bool keep = true;
        if (frame == Frame::OVERSIZE) {
            uint32_t opcode = GetU32(in_.data() + MSG_OPCODE_OFFSET);
            LogLine("connection %llu: frame of %u bytes over the limit of %u, dropped", (unsigned long long)id_, length,
                    shared_.options.maxFrame);
            if (!Discard(length)) break;
            reply_.Begin(opcode, MQ_ERROR_INSUFFICIENT_RESOURCES);
        } else {
            keep = Dispatch(in_.data(), length);
            Consume(length);
        }
        ++requests_;
        bool written = WriteReply();
        SettleTake(written);
        if (!written) {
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
    Cleanup();
    LogLine("connection %llu: closed (%s) after %llu requests", (unsigned long long)id_, why,
            (unsigned long long)requests_);
}

void Session::SettleTake(bool replyWritten) {
    if (takeUnit_ == nullptr) return;
    // A reply can be written into the socket of a client that has already closed it, so the
    // take is kept only when the client is still there to read it.
    bool delivered = replyWritten && !PeerClosed();
    HRESULT result = delivered ? takeUnit_->Commit(FALSE, 0, 0) : takeUnit_->Abort(nullptr, FALSE, FALSE);
    if (result != S_OK)
        LogLine("connection %llu: settling a received message failed: 0x%08x", (unsigned long long)id_, unsigned(result));
    takeUnit_->Release();
    takeUnit_ = nullptr;
}

void Session::Cleanup() {
    SettleTake(false);
    for (TransactionEntry &entry : transactions_) {
        entry.transaction->Abort(nullptr, FALSE, FALSE);
        entry.transaction->Release();
    }
    if (!transactions_.empty())
        LogLine("connection %llu: %zu open transactions aborted", (unsigned long long)id_, transactions_.size());
    transactions_.clear();
    for (QueueEntry &entry : queues_) MQCloseQueue(entry.queue);
    queues_.clear();
}

// ---- Requests --------------------------------------------------------------------------

bool Session::Dispatch(uint8_t *frame, uint32_t length) {
    WireError error = ParseRequest(frame, length, request_);
    if (error != WireError::NONE) {
        LogLine("connection %llu: malformed request (opcode %u): %s", (unsigned long long)id_, request_.opcode,
                WireErrorText(error));
        reply_.Begin(request_.opcode, MQ_ERROR_INVALID_PARAMETER);
        return true;
    }
    uint32_t opcode = request_.opcode;
    reply_.Begin(opcode, MQ_OK);
    if (opcode == OP_LOGON) return HandleLogon();
    if (!loggedOn_) {
        LogLine("connection %llu: request (opcode %u) before logon refused", (unsigned long long)id_, opcode);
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
        LogLine("connection %llu: opcode %u not served", (unsigned long long)id_, opcode);
        reply_.SetStatus(MQ_ERROR_UNSUPPORTED_OPERATION);
        break;
    }
    return true;
}

bool Session::HandleLogon() {
    if (loggedOn_) {
        LogLine("connection %llu: second logon refused (logged on as %s)", (unsigned long long)id_, account_.c_str());
        reply_.SetStatus(MQ_ERROR_ACCESS_DENIED);
        return true;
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
    if (accepted) {
        loggedOn_ = true;
        account_ = who;
        LogLine("connection %llu: logon %s (%s) accepted", (unsigned long long)id_, who.c_str(),
                Printable(process).c_str());
        return true;
    }
    LogLine("connection %llu: logon %s (%s) refused", (unsigned long long)id_, who.c_str(), Printable(process).c_str());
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
    std::vector<WCHAR> &wideName = wide_.empty() ? wide_.emplace_back() : wide_[0];
    Widen(name, wideName);
    std::vector<WCHAR> buffer(std::min(room, kMaxFormatName), 0);
    DWORD count = DWORD(buffer.size());
    MqStatus status = MQPathNameToFormatName(wideName.data(), buffer.data(), &count);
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
    MqStatus status = MQOpenQueue(wideName.data(), request_.ParamNumber(API_ACCESS),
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
            reply_.SetStatus(MQCloseQueue(queues_[i].queue));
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
    MqStatus status = MQBeginTransaction(&transaction);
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

// ---- Message properties ----------------------------------------------------------------

MqStatus Session::BuildProps(bool receiving) {
    const std::vector<WireItem> &items = request_.msgProps;
    size_t n = items.size();
    clientProps_ = n;
    ids_.resize(n + 2);
    values_.assign(n + 2, MQPROPVARIANT{});
    statuses_.assign(n + 2, 0);
    rooms_.assign(n + 2, 0);
    if (wide_.size() < n) wide_.resize(n);
    guids_.resize(n);
    if (longs_.size() < n) longs_.resize(n);
    bodySizeAt_ = extensionLenAt_ = -1;
    bool wantsBody = false, wantsExtension = false;
    int labelAt = -1;

    for (size_t j = 0; j < n; ++j) {
        const WireItem &item = items[j];
        MQPROPVARIANT &value = values_[j];
        ids_[j] = item.id;
        value.vt = item.vt;
        switch (item.vt) {
        case VT_NULL: break;
        case VT_UI1: value.bVal = uint8_t(item.number); break;
        case VT_I2:
        case VT_UI2: value.uiVal = uint16_t(item.number); break;
        case VT_BOOL: value.boolVal = int16_t(item.number & 0xFFFF); break;
        case VT_I4:
        case VT_UI4: value.ulVal = item.number; break;
        case VT_LPSTR:
        case VT_LPWSTR:
            if (receiving) {
                // The client keeps the characters and a zero within the room it announced.
                uint32_t room = std::min(item.len1, kMaxStringRoom);
                if (room == 0) return MQ_ERROR_PROPERTY;
                wide_[j].assign(room, 0);
                rooms_[j] = room;
            } else {
                std::string text = InboundText(item, nullptr);
                if (text.find('\0') != std::string::npos) return MQ_ERROR_PROPERTY;
                Widen(text, wide_[j]);
            }
            value.vt = VT_LPWSTR;
            value.pwszVal = wide_[j].data();
            break;
        case VT_CLSID: {
            GUID &guid = guids_[j];
            guid.Data1 = GetU32(item.bytes);
            guid.Data2 = GetU16(item.bytes + 4);
            guid.Data3 = GetU16(item.bytes + 6);
            std::memcpy(guid.Data4, item.bytes + 8, 8);
            value.puuid = &guid;
            break;
        }
        case VT_VECTOR | VT_UI1:
            if (receiving && item.id == PROPID_M_BODY) {
                // The body travels as its buffer size only; the gateway lends the buffer.
                uint32_t room = std::min(item.len2, shared_.options.maxFrame);
                if (body_.size() < room) body_.resize(room);
                value.caub.cElems = room;
                value.caub.pElems = body_.data();
            } else {
                value.caub.cElems = std::min(item.len1, item.len2);
                value.caub.pElems = item.bytes;
            }
            rooms_[j] = value.caub.cElems;
            break;
        case VT_VECTOR | VT_UI4: {
            std::vector<ULONG> &elements = longs_[j];
            elements.resize(item.len1);
            for (uint32_t k = 0; k < item.len1; ++k) elements[k] = GetU32(item.bytes + 4 * k);
            value.caul.cElems = item.len1;
            value.caul.pElems = elements.data();
            break;
        }
        default: return MQ_ERROR_ILLEGAL_PROPERTY_VT;  // the parser lets no other type through
        }
        if (item.id == PROPID_M_BODY) wantsBody = true;
        if (item.id == PROPID_M_BODY_SIZE) bodySizeAt_ = int(j);
        if (item.id == PROPID_M_EXTENSION) wantsExtension = true;
        if (item.id == PROPID_M_EXTENSION_LEN) extensionLenAt_ = int(j);
        if (item.id == PROPID_M_LABEL && IsString(item.vt)) labelAt = int(j);
    }
    size_t count = n;
    if (receiving) {
        // The runtime fills the label up to LABEL_LEN characters: never more than its buffer.
        for (size_t j = 0; j < n; ++j)
            if (ids_[j] == PROPID_M_LABEL_LEN && values_[j].vt == VT_UI4)
                values_[j].ulVal = labelAt < 0 ? 0 : std::min(values_[j].ulVal, rooms_[size_t(labelAt)]);
        // How much of the body and the extension came is told by their length properties;
        // ask for them when the client did not.
        if (wantsBody && bodySizeAt_ < 0) {
            ids_[count] = PROPID_M_BODY_SIZE;
            values_[count].vt = VT_NULL;
            bodySizeAt_ = int(count++);
        }
        if (wantsExtension && extensionLenAt_ < 0) {
            ids_[count] = PROPID_M_EXTENSION_LEN;
            values_[count].vt = VT_NULL;
            extensionLenAt_ = int(count++);
        }
    }
    ids_.resize(count);
    values_.resize(count);
    statuses_.resize(count);
    return MQ_OK;
}

uint32_t Session::VectorBytesOut(size_t j, bool callFailed) const {
    const MQPROPVARIANT &value = values_[j];
    uint32_t room = value.caub.cElems;
    auto lengthAt = [this](int at) -> uint32_t {
        return at >= 0 && values_[size_t(at)].vt == VT_UI4 ? values_[size_t(at)].ulVal : 0;
    };
    switch (ids_[j]) {
    case PROPID_M_BODY: return std::min(lengthAt(bodySizeAt_), room);
    case PROPID_M_EXTENSION: return callFailed ? 0 : std::min(lengthAt(extensionLenAt_), room);
    case PROPID_M_MSGID:
    case PROPID_M_CORRELATIONID:
        return callFailed || IsFailure(statuses_[j]) ? 0 : std::min<uint32_t>(PROPID_M_MSGID_SIZE, room);
    default: return 0;
    }
}

void Session::WriteProps(bool receiving, MqStatus status) {
    bool failed = IsFailure(status);
    // A failed receive read nothing worth returning, except the sizes of a body too large.
    if (receiving && failed && status != MQ_ERROR_BUFFER_OVERFLOW) return;
    const uint32_t opcode = request_.opcode;
    long last = -1;
    for (size_t j = 0; j < clientProps_; ++j)
        if (IsOutputDirection(GetPropertyDirection(opcode, ids_[j])) || statuses_[j] != 0) last = long(j);

    static const uint8_t kZeros[16] = {};
    for (long jj = 0; jj <= last; ++jj) {
        size_t j = size_t(jj);
        const WireItem &item = request_.msgProps[j];
        const MQPROPVARIANT &value = values_[j];
        bool output = IsOutputDirection(GetPropertyDirection(opcode, ids_[j]));
        if (!output) {
            // An input keeps the caller's value: its own type, nothing to copy.
            reply_.ItemHeader(ITEM_MSG_PROP, item.id, item.vt, item.reserved, statuses_[j]);
            switch (item.vt) {
            case VT_NULL: reply_.Bytes(kZeros, 8); break;
            case VT_CLSID: reply_.U32(16), reply_.U32(16), reply_.Bytes(kZeros, 16); break;
            case VT_LPSTR:
            case VT_LPWSTR:
            case VT_VECTOR | VT_UI1:
            case VT_VECTOR | VT_UI4: reply_.U32(0), reply_.U32(0); break;
            default: reply_.U32(0); break;
            }
            continue;
        }
        // Strings come back in the caller's own string type (both are single-byte here).
        VARTYPE vt = IsString(item.vt) && IsString(value.vt) ? item.vt : value.vt;
        reply_.ItemHeader(ITEM_MSG_PROP, item.id, vt, item.reserved, statuses_[j]);
        switch (vt) {
        case VT_NULL: reply_.Bytes(kZeros, 8); break;
        case VT_UI1: {
            uint8_t bytes[4] = {value.bVal, 0, 0, 0};
            reply_.Bytes(bytes, 4);
            break;
        }
        case VT_I2:
        case VT_UI2: reply_.U16(value.uiVal), reply_.U16(0); break;
        case VT_BOOL: reply_.U32(uint32_t(int32_t(value.boolVal))); break;
        case VT_I4:
        case VT_UI4: reply_.U32(value.ulVal); break;
        case VT_LPSTR:
        case VT_LPWSTR: {
            if (!receiving || rooms_[j] == 0 || failed) {
                reply_.StringValue("", 0);
                break;
            }
            size_t n = std::min(std::wcslen(value.pwszVal), size_t(rooms_[j] - 1));
            std::string text = Narrow(value.pwszVal, n);
            reply_.StringValue(text.data(), uint32_t(n));
            break;
        }
        case VT_CLSID: {
            const GUID &guid = *value.puuid;
            reply_.U32(16), reply_.U32(16);
            reply_.U32(guid.Data1), reply_.U16(guid.Data2), reply_.U16(guid.Data3);
            reply_.Bytes(guid.Data4, 8);
            break;
        }
        case VT_VECTOR | VT_UI1: {
            uint32_t n = VectorBytesOut(j, failed && status != MQ_ERROR_BUFFER_OVERFLOW);
            reply_.U32(n), reply_.U32(n);
            reply_.Bytes(value.caub.pElems, n);
            break;
        }
        case VT_VECTOR | VT_UI4: {
            uint32_t count = value.caul.cElems;
            reply_.U32(count * 4), reply_.U32(count * 4);
            for (uint32_t k = 0; k < count; ++k) reply_.U32(value.caul.pElems[k]);
            break;
        }
        default:
            // The runtime gave a type the protocol cannot carry: hand back an empty number.
            reply_.U32(0);
            break;
        }
    }
}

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
    MqStatus status = BuildProps(false);
    if (status != MQ_OK) {
        reply_.SetStatus(status);
        return;
    }
    MQMSGPROPS props = {DWORD(ids_.size()), ids_.data(), values_.data(), statuses_.data()};
    status = MQSendMessage(queue, &props, transaction);
    reply_.SetStatus(status);
    WriteProps(false, status);
}

MqStatus Session::WaitAndReceive(QUEUEHANDLE queue, DWORD timeout, DWORD action, MQMSGPROPS *props,
                                 ITransaction *transaction) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout == INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout);
    auto nextSlice = [&]() -> DWORD {
        if (forever) return kWaitSliceMs;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return DWORD(std::max<long long>(0, std::min<long long>(left, kWaitSliceMs)));
    };
    // Inside a transaction of the client's a message taken for a client that has gone
    // returns to its queue with the connection's abort, and a peek takes nothing. Any other
    // receive takes its message in a unit of the gateway's own, which Serve commits once the
    // reply is written (SettleTake), so no message is ever lost to a client that went away.
    const bool directWait = action != MQ_ACTION_RECEIVE || (transaction != nullptr && transaction != MQ_SINGLE_MESSAGE);
    if (!directWait) {
        MqStatus begun = MQBeginTransaction(&takeUnit_);
        if (begun != MQ_OK) return begun;
        transaction = takeUnit_;
    }
    for (;;) {
        MqStatus status = MQReceiveMessage(queue, nextSlice(), action, props, nullptr, nullptr, nullptr, transaction);
        if (status != MQ_ERROR_IO_TIMEOUT) return status;
        if (!forever && Clock::now() >= deadline) return MQ_ERROR_IO_TIMEOUT;
        if (ClientGone()) return MQ_ERROR_OPERATION_CANCELLED;
    }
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
    MqStatus status = BuildProps(true);
    if (status != MQ_OK) {
        reply_.SetStatus(status);
        return;
    }
    MQMSGPROPS props = {DWORD(ids_.size()), ids_.data(), values_.data(), statuses_.data()};
    if (txHandle == MQ_SINGLE_MESSAGE_VALUE) transaction = MQ_SINGLE_MESSAGE;
    status = WaitAndReceive(queue, request_.ParamNumber(API_TIMEOUT), action, clientProps_ ? &props : nullptr,
                            transaction);
    reply_.SetStatus(status);
    WriteProps(true, status);
}

}  // namespace gateway

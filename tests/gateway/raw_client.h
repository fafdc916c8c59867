// Test client that speaks the remote protocol byte by byte over a loopback socket, so tests
// can send what the real client never would (requests before logon, foreign handles,
// oversized and broken frames) and look at every byte of the replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "remote_client/msg.h"
#include "tests/protocol_fixtures/frames.h"

namespace gwtest {

using frames::Frame;

constexpr uint32_t kAccessDenied = 0xC00E0025;
constexpr uint32_t kInvalidHandle = 0xC00E0007;
constexpr uint32_t kInvalidParameter = 0xC00E0006;
constexpr uint32_t kUnsupported = 0xC00E006A;
constexpr uint32_t kTooLarge = 0xC00E0027;  // MQ_ERROR_INSUFFICIENT_RESOURCES
constexpr uint32_t kTransactionUsage = 0xC00E0050;
constexpr uint32_t kBufferOverflow = 0xC00E001A;
constexpr uint32_t kTimeout = 0xC00E001B;

/// One item of a reply, its value still in wire form.
struct ReplyItem {
    uint32_t kind = 0, id = 0, status = 0;
    uint16_t vt = 0;
    uint32_t number = 0;              // numbers; VT_UI1: the first byte
    uint32_t len1 = 0, len2 = 0;      // strings and vectors
    std::string bytes;                // strings converted back from EBCDIC
};

struct Reply {
    bool ok = false;  // a whole, well-formed frame arrived
    uint32_t length = 0, version = 0, opcode = 0, status = 0;
    std::vector<ReplyItem> items;
    const ReplyItem *Find(uint32_t kind, uint32_t id) const {
        for (const ReplyItem &item : items)
            if (item.kind == kind && item.id == id) return &item;
        return nullptr;
    }
};

/// A receive (opcode 8) from the queue handle with its wait and transaction, no cursor; the
/// caller adds the properties it asks for.
inline Frame ReceiveRequest(uint32_t queue, uint32_t timeout, uint32_t transaction = 0) {
    Frame f(8);
    f.ApiU4(0x10005, queue).ApiU4(0x10009, timeout).ApiU4(0x1000A, 0).ApiU4(0x10006, 0);
    f.ApiU4(0x1000E, transaction);
    return f;
}

/// A send (opcode 7) of one body to the queue handle.
inline std::vector<uint8_t> SendRequest(uint32_t queue, const std::string &body, uint32_t transaction = 0) {
    return Frame(7).ApiU4(0x10005, queue).ApiU4(0x1000E, transaction).PropBytes(9, body).Done();
}

inline uint32_t Be32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~RawClient() { Close(); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool Send(const std::vector<uint8_t> &bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }

    /// True when the gateway has closed the connection (within the time given).
    bool ClosedByPeer(int milliseconds = 3000) {
        pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, milliseconds) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

    /// True when the gateway has ended the connection within the time given: closed it, or
    /// reset it (as a close with bytes of ours unread does).
    bool EndedByPeer(int milliseconds) {
        pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, milliseconds) <= 0) return false;
        char c;
        ssize_t got = ::recv(fd_, &c, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

    Reply Receive(int milliseconds = 5000) {
        Reply reply;
        uint8_t head[4];
        if (!ReadExactly(head, 4, milliseconds)) return reply;
        reply.length = Be32(head);
        if (reply.length < 40 || reply.length > (64u << 20)) return reply;
        std::vector<uint8_t> frame(reply.length);
        std::memcpy(frame.data(), head, 4);
        if (!ReadExactly(frame.data() + 4, reply.length - 4, milliseconds)) return reply;
        reply.version = Be32(&frame[4]);
        reply.opcode = Be32(&frame[8]);
        reply.status = Be32(&frame[32]);
        size_t at = 40;
        while (at < frame.size()) {
            if (frame.size() - at < 20) return reply;
            ReplyItem item;
            item.kind = Be32(&frame[at]);
            item.id = Be32(&frame[at + 4]);
            item.vt = uint16_t((frame[at + 8] << 8) | frame[at + 9]);
            item.status = Be32(&frame[at + 16]);
            at += 20;
            size_t need = 0;
            switch (item.vt) {
            case 1: need = 8; break;
            case 2: case 3: case 11: case 17: case 18: case 19: need = 4; break;
            case 72: need = 24; break;
            case 30: case 31: case 0x1011: case 0x1013:
                if (frame.size() - at < 8) return reply;
                item.len1 = Be32(&frame[at]);
                item.len2 = Be32(&frame[at + 4]);
                at += 8;
                need = item.len1;
                break;
            default: return reply;
            }
            if (frame.size() - at < need) return reply;
            if (item.vt == 17) item.number = frame[at];
            else if (need == 4) item.number = item.vt == 2 || item.vt == 18 ? (uint32_t(frame[at]) << 8 | frame[at + 1]) : Be32(&frame[at]);
            item.bytes.assign(reinterpret_cast<const char *>(&frame[at]), need);
            if ((item.vt == 30 || item.vt == 31) && need > 0)
                MSGConvertChars(&item.bytes[0], &item.bytes[0], uint32_t(need), 0);
            at += need;
            reply.items.push_back(item);
        }
        reply.ok = true;
        return reply;
    }

    Reply Call(const std::vector<uint8_t> &request) {
        if (!Send(request)) return Reply();
        return Receive();
    }

    /// Logon with the given strings and the default key; returns the reply's status.
    uint32_t Logon(const std::string &domain, const std::string &user, const std::string &password) {
        uint8_t key[8];
        MSGParseScrambleKey(MSG_DEFAULT_SCRAMBLE_KEY, key);
        using frames::Ebcdic;
        using frames::Scrambled;
        Reply r = Call(Frame(257)
                           .LogonText(0x20001, Ebcdic("rawclient(0001-0002)"))
                           .LogonText(0x20002, Scrambled(Ebcdic(domain), key))
                           .LogonText(0x20003, Scrambled(Ebcdic(user), key))
                           .LogonText(0x20004, Scrambled(Ebcdic(password), key))
                           .Done());
        return r.ok ? r.status : 0xFFFFFFFF;
    }

    /// Path name lookup and open; returns the queue handle, 0 on failure.
    uint32_t Open(const std::string &path, uint32_t access) {
        Reply r = Call(Frame(16).ApiText(0x1000B, path).ApiU4(0x10001, 256).Done());
        const ReplyItem *name = r.Find(16, 0x10002);
        if (!r.ok || r.status != 0 || name == nullptr) return 0;
        r = Call(Frame(6).ApiText(0x10002, name->bytes).ApiU4(0x10007, access).ApiU4(0x10008, 0).Done());
        const ReplyItem *handle = r.Find(16, 0x10005);
        return r.ok && r.status == 0 && handle != nullptr ? handle->number : 0;
    }

private:
    bool ReadExactly(uint8_t *into, size_t n, int milliseconds) {
        size_t have = 0;
        while (have < n) {
            pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, milliseconds) <= 0) return false;
            ssize_t got = ::recv(fd_, into + have, n - have, 0);
            if (got <= 0) return false;
            have += size_t(got);
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace gwtest

// Test client that speaks the remote protocol byte by byte over a loopback socket, so tests
// can send what the real client never would (requests before logon, foreign handles,
// oversized and broken frames) and look at every byte of the replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "remote_client/msg.h"

namespace gwtest {

constexpr uint32_t kAccessDenied = 0xC00E0025;
constexpr uint32_t kInvalidHandle = 0xC00E0007;
constexpr uint32_t kInvalidParameter = 0xC00E0006;
constexpr uint32_t kUnsupported = 0xC00E006A;
constexpr uint32_t kTooLarge = 0xC00E0027;  // MQ_ERROR_INSUFFICIENT_RESOURCES
constexpr uint32_t kTransactionUsage = 0xC00E0050;
constexpr uint32_t kBufferOverflow = 0xC00E001A;
constexpr uint32_t kTimeout = 0xC00E001B;

/// A request frame written item by item, numbers big-endian.
class Frame {
public:
    explicit Frame(uint32_t opcode) : bytes_(40, 0) {
        Put(4, 0x12345678);
        Put(8, opcode);
    }
    Frame &U32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) bytes_.push_back(uint8_t(v >> s));
        return *this;
    }
    Frame &U16(uint16_t v) {
        bytes_.push_back(uint8_t(v >> 8));
        bytes_.push_back(uint8_t(v));
        return *this;
    }
    Frame &Raw(const void *data, size_t n) {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        bytes_.insert(bytes_.end(), p, p + n);
        return *this;
    }
    Frame &Item(uint32_t kind, uint32_t id, uint16_t vt) { return U32(kind).U32(id).U16(vt).U16(0).U16(0).U16(0).U32(0); }
    Frame &ParamU32(uint32_t id, uint32_t value) { return Item(16, id, 19).U32(value); }
    /// A string in EBCDIC; `scramble` with the key for the logon strings.
    Frame &Text(uint32_t kind, uint32_t id, const std::string &text, const uint8_t *scramble = nullptr) {
        std::vector<uint8_t> wire(text.begin(), text.end());
        if (!wire.empty()) MSGConvertChars(wire.data(), wire.data(), uint32_t(wire.size()), 1);
        if (scramble != nullptr && !wire.empty()) MSGScramble(wire.data(), int32_t(wire.size()), scramble, 8);
        Item(kind, id, 31).U32(uint32_t(wire.size())).U32(uint32_t(wire.size()));
        return Raw(wire.data(), wire.size());
    }
    Frame &PropU32(uint32_t id, uint32_t value) { return Item(2, id, 19).U32(value); }
    Frame &PropU1(uint32_t id, uint8_t value) { return Item(2, id, 17).Raw(&value, 1).Raw("\0\0\0", 3); }
    Frame &PropBytes(uint32_t id, const std::string &bytes) {
        Item(2, id, 0x1011).U32(uint32_t(bytes.size())).U32(uint32_t(bytes.size()));
        return Raw(bytes.data(), bytes.size());
    }
    /// A receive's body: only its buffer size travels.
    Frame &PropBodyRoom(uint32_t room) { return Item(2, 9, 0x1011).U32(0).U32(room); }
    std::vector<uint8_t> Done() {
        Put(0, uint32_t(bytes_.size()));
        return bytes_;
    }

private:
    void Put(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    }
    std::vector<uint8_t> bytes_;
};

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
        Reply r = Call(Frame(257)
                           .Text(15, 0x20001, "rawclient(0001-0002)")
                           .Text(15, 0x20002, domain, key)
                           .Text(15, 0x20003, user, key)
                           .Text(15, 0x20004, password, key)
                           .Done());
        return r.ok ? r.status : 0xFFFFFFFF;
    }

    /// Path name lookup and open; returns the queue handle, 0 on failure.
    uint32_t Open(const std::string &path, uint32_t access) {
        Reply r = Call(Frame(16).Text(16, 0x1000B, path).ParamU32(0x10001, 256).Done());
        const ReplyItem *name = r.Find(16, 0x10002);
        if (!r.ok || r.status != 0 || name == nullptr) return 0;
        r = Call(Frame(6).Text(16, 0x10002, name->bytes).ParamU32(0x10007, access).ParamU32(0x10008, 0).Done());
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

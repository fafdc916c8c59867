// Fuzz harness of a gateway connection: any byte stream from a client that has logged on and
// opened a queue, served by a real session on the MSMQ-style runtime over a socket pair.
//
// Every input starts on a fresh connection that the harness has logged on (handles are
// numbered from 0x100 for each connection's server state), then opened the queue
// fuzzhost\fuzz for sending (handle 0x100) and for receiving (0x101). The queue is purged
// after each input. Byte 0 says how the rest becomes the client's further bytes: even, as
// they are; odd, as chunks of a 16-bit big-endian size and that many bytes, each sent as a
// frame whose length word the harness writes (so mutations reach past the framing).
#include <crypt.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/session.h"
#include "qmgr/qmgr.h"
#include "remote_client/msg.h"
#include "tests/fuzz/fuzz_harness.h"
#include "tests/protocol_fixtures/frames.h"

namespace {

constexpr char kQueue[] = "fuzzhost\\fuzz";
constexpr char kFormatName[] = "DIRECT=OS:fuzzhost\\fuzz";
// Large enough for the seeds' bodies, small enough that an oversize frame is quick to find.
constexpr uint32_t kMaxFrame = 64 * 1024;

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

// The store, the account and the settings every connection shares; built once per process.
struct Fixture {
    std::string dir;
    qm_store *store = nullptr;
    gateway::GatewayOptions options;
    gateway::AccountTable accounts;
    std::unique_ptr<gateway::Backend> localStore;  // the sessions' store, over the store above
    std::vector<uint8_t> prefix;  // logon and the two opens

    Fixture() {
        char pattern[] = "/tmp/wendmark-fuzz-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern) != nullptr);
        dir = pattern;
        std::string storeDir = dir + "/store";
        ::setenv("WENDMARK_QM_DIR", storeDir.c_str(), 1);
        FUZZ_CHECK(qm_store_open(storeDir.c_str(), &store) == QM_OK);
        FUZZ_CHECK(qm_create(store, kQueue) == QM_OK);
        std::string storeError;
        localStore = gateway::OpenLocalBackend(storeError);
        FUZZ_CHECK(localStore != nullptr);

        // A cheap hash keeps the logon of every input from dominating the run.
        crypt_data cd;
        std::memset(&cd, 0, sizeof cd);
        const char *hash = crypt_rn("secret", "$1$fuzzsalt$", &cd, sizeof cd);
        FUZZ_CHECK(hash != nullptr && hash[0] == '$');
        std::string accountsPath = dir + "/accounts";
        std::ofstream(accountsPath) << "FUZZ\\tester:" << hash << "\n";
        std::string error;
        FUZZ_CHECK(accounts.Load(accountsPath, error));
        options.maxFrame = kMaxFrame;
        FUZZ_CHECK(MSGParseScrambleKey(MSG_DEFAULT_SCRAMBLE_KEY, options.scrambleKey));

        const uint8_t *key = options.scrambleKey;
        Append(frames::Frame(OP_LOGON)
                   .LogonText(LOGON_PROCESS_ID, frames::Ebcdic("1"))
                   .LogonText(LOGON_DOMAIN, frames::Scrambled(frames::Ebcdic("FUZZ"), key))
                   .LogonText(LOGON_USER, frames::Scrambled(frames::Ebcdic("tester"), key))
                   .LogonText(LOGON_PASSWORD, frames::Scrambled(frames::Ebcdic("secret"), key))
                   .Done());
        for (uint32_t access : {MQ_SEND_ACCESS, MQ_RECEIVE_ACCESS}) {
            Append(frames::Frame(OP_OPEN_QUEUE)
                       .ApiText(API_FORMAT_NAME, kFormatName)
                       .ApiU4(API_ACCESS, access)
                       .ApiU4(API_SHARE_MODE, MQ_DENY_NONE)
                       .Done());
        }
    }
    ~Fixture() {
        qm_store_close(store);
        ::nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    void Append(const std::vector<uint8_t> &frame) { prefix.insert(prefix.end(), frame.begin(), frame.end()); }
};

void WriteAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return;  // the session has ended: the rest is not read
        p += sent;
        n -= size_t(sent);
    }
}

uint32_t LengthWord(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// How many replies the session owes for a stream: one per whole frame (an oversize one
// included), up to a length word it cannot follow or a frame cut off by the end.
size_t RepliesOwed(const uint8_t *p, size_t n) {
    size_t owed = 0;
    for (size_t at = 0; n - at >= 4; ++owed) {
        uint32_t length = LengthWord(p + at);
        if (length < MSG_HEADER_SIZE || length > MSG_LENGTH_MAX || length > n - at) break;
        at += length;
    }
    return owed;
}

std::vector<uint8_t> ClientStream(const uint8_t *data, size_t size) {
    if ((data[0] & 1) == 0) return std::vector<uint8_t>(data + 1, data + size);
    std::vector<uint8_t> stream;
    for (size_t at = 1; size - at >= 2;) {
        size_t n = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        uint32_t length = uint32_t(n + 4);
        for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(uint8_t(length >> shift));
        stream.insert(stream.end(), data + at + 2, data + at + 2 + n);
        at += 2 + n;
    }
    return stream;
}

// The client's side: sends the stream, reads the replies frame by frame, and goes away once
// every reply owed has come, or when the session has been quiet for a while (a receive that
// waits for a message nobody sends).
class Client {
public:
    Client(int fd, size_t owed) : fd_(fd), owed_(owed) {}

    void Run(const std::vector<uint8_t> &prefix, const uint8_t *data, size_t size) {
        std::thread reader([this]() { Read(); });
        WriteAll(fd_, prefix.data(), prefix.size());
        WriteAll(fd_, data, size);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            size_t seen = replies_;
            while (replies_ < owed_ && !ended_) {
                if (changed_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout) {
                    if (replies_ == seen) break;
                    seen = replies_;
                }
            }
        }
        ::shutdown(fd_, SHUT_WR);
        reader.join();
    }
    size_t replies() const { return replies_; }

private:
    void Read() {
        std::vector<uint8_t> pending;
        uint8_t buffer[16384];
        for (ssize_t got; (got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
            pending.insert(pending.end(), buffer, buffer + got);
            size_t complete = 0, at = 0;
            while (pending.size() - at >= 4) {
                uint32_t length = LengthWord(&pending[at]);
                FUZZ_CHECK(length >= MSG_HEADER_SIZE);  // every reply has its header
                if (pending.size() - at < length) break;
                at += length;
                ++complete;
            }
            pending.erase(pending.begin(), pending.begin() + long(at));
            std::lock_guard<std::mutex> lock(mutex_);
            replies_ += complete;
            changed_.notify_all();
        }
        FUZZ_CHECK(pending.empty());  // the session never ends inside a reply
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    int fd_;
    size_t owed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t replies_ = 0;
    bool ended_ = false;
};

}  // namespace

int FuzzGatewaySession(const uint8_t *data, size_t size) {
    static Fixture fixture;
    int pair[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    if (size < 1) return 0;
    const std::vector<uint8_t> stream = ClientStream(data, size);
    const size_t owed = 3 + RepliesOwed(stream.data(), stream.size());
    Client client(pair[1], owed);
    std::thread clientThread([&]() { client.Run(fixture.prefix, stream.data(), stream.size()); });
    {
        gateway::ServerShared shared(fixture.options, fixture.accounts, *fixture.localStore);
        uint64_t evicted = 0;
        FUZZ_CHECK(shared.connections.Admit(1, pair[0], &evicted));
        std::string error;
        std::unique_ptr<gateway::BackendSession> backend = shared.backend.NewSession(error);
        FUZZ_CHECK(backend != nullptr);
        gateway::Session session(shared, *backend, pair[0], 1, "fuzz");
        session.Serve();
    }
    ::close(pair[0]);
    clientThread.join();
    ::close(pair[1]);
    // The logon and both opens were answered, and never more replies than requests.
    FUZZ_CHECK(client.replies() >= 3);
    FUZZ_CHECK(client.replies() <= owed);
    uint64_t removed = 0;
    FUZZ_CHECK(qm_purge(fixture.store, kQueue, &removed) == QM_OK);
    return 0;
}

FUZZ_ENTRY(FuzzGatewaySession)

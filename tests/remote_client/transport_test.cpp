// The TCP transport and the socket layer against a real loopback peer; the buffer shortage
// and short sends that loopback cannot produce go through the send seam under sendIt.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/winsock.h"
#include "remote_client/WINVER/winspsfc.h"
#include "remote_client/rvtcp.h"
#include "tests/remote_client/report_capture.h"
#include "tests/support/loopback.h"

using rvtest::Reports;

namespace {

typedef std::vector<uint8_t> Bytes;

// The gateway's side of one connection, written with the system's own socket calls.
class Peer {
public:
    Peer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<::sockaddr *>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t length = sizeof(address);
        ::getsockname(listener_, reinterpret_cast<::sockaddr *>(&address), &length);
        port_ = ::ntohs(address.sin_port);
    }
    ~Peer() {
        Close();
        ::close(listener_);
    }
    int port() const { return port_; }
    void Accept() {
        peer_ = ::accept(listener_, nullptr, nullptr);
        ASSERT_GE(peer_, 0);
        const int one = 1;
        ::setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    // Writes the bytes in the pieces given, pausing between them so that each piece
    // arrives as its own segment.
    void WriteInPieces(const Bytes &bytes, const std::vector<size_t> &pieces) {
        size_t at = 0;
        for (size_t piece : pieces) {
            ASSERT_EQ(::send(peer_, bytes.data() + at, piece, MSG_NOSIGNAL), static_cast<ssize_t>(piece));
            at += piece;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Writes the bytes with one send, so that they arrive together.
    void WriteAtOnce(const Bytes &bytes) {
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Ends both directions without closing the descriptor, which another thread may be using.
    void Shutdown() { ::shutdown(peer_, SHUT_RDWR); }
    Bytes Read(size_t n) {
        Bytes out(n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(peer_, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    void Close() {
        if (peer_ >= 0) ::close(peer_);
        peer_ = -1;
    }

private:
    int listener_ = -1, peer_ = -1, port_ = 0;
};

struct Client {
    GatewayConnection c;
    ByteArray a;
    Client() {
        InitConnection(c);
        BAInit(a);
    }
    ~Client() {
        CloseConnection(c);
        BAFree(a);
    }
    bool Connect(const Peer &peer) { return EstablishConnection(c, "127.0.0.1", peer.port()); }
    Bytes Content() const { return Bytes(a.buffer, a.buffer + a.size); }
};

Bytes Frame(const Bytes &prefix, uint32_t length) {
    Bytes out = prefix;
    out.push_back(static_cast<uint8_t>(length >> 24));
    out.push_back(static_cast<uint8_t>(length >> 16));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    for (uint32_t i = 4; i < length; ++i) out.push_back(static_cast<uint8_t>(0xA0 + i));
    return out;
}

TEST(Transport, FramesAcrossSegmentsAndZeroLengthWordsSkipped) {
    Peer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    peer.Accept();
    EXPECT_EQ(client.c.port, peer.port());
    EXPECT_STREQ(client.c.serverName, "127.0.0.1");

    // A zero length word, then a 12-byte frame whose length word comes in two halves.
    const Bytes first = Frame({0, 0, 0, 0}, 12);
    std::thread writer([&] { peer.WriteInPieces(first, {4, 2, 2, 3, 5}); });
    const std::string printed = Reports([&] { EXPECT_TRUE(readMsg(client.c, client.a, 5)); });
    writer.join();
    EXPECT_EQ(printed, "");
    EXPECT_EQ(client.Content(), Bytes(first.begin() + 4, first.end()));
    EXPECT_EQ(client.a.cursor, 4u);
    EXPECT_EQ(client.c.bytesReceived, 12);

    // A frame a byte at a time, then a length word of 2, which leaves the word alone.
    Bytes next = Frame({}, 9);
    next = Frame(next, 2);
    std::thread slow([&] { peer.WriteInPieces(next, std::vector<size_t>(next.size(), 1)); });
    EXPECT_TRUE(readMsg(client.c, client.a, 5));
    EXPECT_EQ(client.Content(), Bytes(next.begin(), next.begin() + 9));
    EXPECT_TRUE(readMsg(client.c, client.a, 5));
    slow.join();
    EXPECT_EQ(client.Content(), (Bytes{0, 0, 0, 2}));
    EXPECT_EQ(client.a.cursor, 4u);
    EXPECT_EQ(client.c.bytesReceived, 12 + 9 + 4);
}

// Frames that come in one segment: each readMsg hands out one, the next waits in the
// connection's reply buffer. The lengths put frames around the buffer's edge: beyond it, on it
// exactly, and a next length word cut by it.
TEST(Transport, RepliesThatArriveTogetherAreHandedOutOneAtATime) {
    struct Case {
        const char *name;
        Bytes prefix;
        std::vector<uint32_t> lengths;
    };
    const uint32_t room = RV_REPLY_BUFFER_SIZE;
    const Case cases[] = {
        {"two small frames", {}, {12, 40}},
        {"a zero length word, then two frames", {0, 0, 0, 0}, {12, 9}},
        {"a word-only frame between two", {}, {12, 2, 12}},
        {"a frame larger than the buffer, then a small one", {}, {3 * room + 100, 12}},
        {"a frame that fills the buffer, then a small one", {}, {room, 12}},
        {"the next length word cut by the buffer's end", {}, {room - 2, 12, 40}},
    };
    for (const Case &c : cases) {
        Peer peer;
        Client client;
        ASSERT_TRUE(client.Connect(peer)) << c.name;
        peer.Accept();
        Bytes all = c.prefix;
        for (uint32_t length : c.lengths) all = Frame(all, length);
        peer.WriteAtOnce(all);
        size_t at = c.prefix.size();
        int32_t total = 0;
        for (uint32_t length : c.lengths) {
            const size_t size = std::max<size_t>(length, 4);
            EXPECT_TRUE(readMsg(client.c, client.a, 5)) << c.name << ", frame of " << length;
            EXPECT_EQ(client.Content(), Bytes(all.begin() + at, all.begin() + at + size)) << c.name;
            EXPECT_EQ(client.a.cursor, 4u) << c.name;
            at += size;
            total += static_cast<int32_t>(size);
        }
        EXPECT_EQ(client.c.bytesReceived, total) << c.name;
    }
}

// Bytes that were waiting on a closed connection are not the reply on the next one.
TEST(Transport, AReconnectedConnectionStartsWithNothingPending) {
    Peer first, second;
    Client client;
    ASSERT_TRUE(client.Connect(first));
    first.Accept();
    first.WriteAtOnce(Frame(Frame({}, 12), 12));
    ASSERT_TRUE(readMsg(client.c, client.a, 5));
    CloseConnection(client.c);

    ASSERT_TRUE(client.Connect(second));
    second.Accept();
    const Bytes reply = Frame({}, 20);
    second.WriteAtOnce(reply);
    EXPECT_TRUE(readMsg(client.c, client.a, 5));
    EXPECT_EQ(client.Content(), reply);
}

TEST(Transport, SendsTheArrayContentAsOneFrame) {
    Peer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    peer.Accept();
    const Bytes frame = Frame({}, 300000);  // larger than one socket buffer
    ASSERT_TRUE(BAAddArray(client.a, frame.data(), static_cast<uint32_t>(frame.size())));
    Bytes received;
    std::thread reader([&] { received = peer.Read(frame.size()); });
    EXPECT_TRUE(sendMsg(client.c, client.a));
    reader.join();
    EXPECT_EQ(received, frame);
    EXPECT_EQ(client.c.bytesSent, 300000);
}

TEST(Transport, PeerClosingMidFrameFailsSilentlyAndLaterSendsFail) {
    Peer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    peer.Accept();
    const Bytes frame = Frame({}, 20);
    peer.WriteInPieces(frame, {10});
    peer.Close();
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(readMsg(client.c, client.a, 5)); }), "");
    EXPECT_EQ(client.c.socket, INVALID_SOCKET);
    ASSERT_TRUE(BAAddDWord(client.a, 0));
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(sendMsg(client.c, client.a)); }),
              "E WINVER\\winspsfc sendIt: Error could not send message to socket (WSAENOTSOCK)\n");
    EXPECT_EQ(client.c.bytesSent, 0);
}

TEST(Transport, SendToAGonePeerFailsWithoutSignal) {
    Peer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    peer.Accept();
    peer.Close();
    ASSERT_TRUE(BASetSize(client.a, 4096));
    // The first send may still be taken by the local stack; the reset comes back after it.
    std::string printed;
    for (int i = 0; i < 50 && printed.empty(); ++i) {
        printed = Reports([&] { (void)sendMsg(client.c, client.a); });
        if (printed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(printed, "E WINVER\\winspsfc sendIt: Error could not send message to socket (WSAECONNRESET)\n");
}

TEST(Transport, ReceiveTimeOutFromTheSetting) {
    Peer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    peer.Accept();
    ::setenv("RV_TIMEOUT", "1", 1);
    int32_t timeout = 0;
    uint32_t length = 0;
    ASSERT_TRUE(GetGatewaySettings(nullptr, &length, nullptr, &timeout));
    ::unsetenv("RV_TIMEOUT");
    ASSERT_EQ(timeout, 1);
    peer.WriteInPieces({0, 0}, {2});  // half a length word, then silence
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(readMsg(client.c, client.a, timeout)); }), "");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(client.c.socket, INVALID_SOCKET);
}

// Every wait is bounded by the time-out of its own call, also after an earlier call set a
// longer one, and also while the rest of a large frame is awaited.
TEST(Transport, EachCallWaitsAtMostItsOwnTimeOut) {
    Peer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    peer.Accept();
    peer.WriteAtOnce(Frame({}, 12));
    ASSERT_TRUE(readMsg(client.c, client.a, 5));

    const Bytes large = Frame({}, 3 * RV_REPLY_BUFFER_SIZE);
    peer.WriteAtOnce(Bytes(large.begin(), large.begin() + RV_REPLY_BUFFER_SIZE + 100));  // then silence
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(readMsg(client.c, client.a, 1)); }), "");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 3.0) << "the wait kept the first call's time-out";
    EXPECT_EQ(client.c.socket, INVALID_SOCKET);
}

// A time-out of 0 or less takes a reply that is there already and waits for none. The peer
// shuts the connection after two seconds, so a wait without limit shows as a slow failure.
TEST(Transport, NoTimeOutTakesOnlyWhatHasArrived) {
    for (const int32_t seconds : {0, -1}) {
        Peer peer;
        Client client;
        ASSERT_TRUE(client.Connect(peer));
        peer.Accept();
        const Bytes reply = Frame({}, 40);
        peer.WriteAtOnce(reply);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(readMsg(client.c, client.a, seconds)) << seconds;
        EXPECT_EQ(client.Content(), reply) << seconds;

        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        std::thread backstop([&] {
            std::unique_lock<std::mutex> hold(lock);
            if (!finished.wait_for(hold, std::chrono::seconds(2), [&] { return done; })) peer.Shutdown();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Reports([&] { EXPECT_FALSE(readMsg(client.c, client.a, seconds)); }), "");
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        finished.notify_one();
        backstop.join();
        EXPECT_LT(waited, 1.0) << "time-out " << seconds << " waited for the reply";
        EXPECT_EQ(client.c.socket, INVALID_SOCKET);
    }
}

TEST(Transport, ConnectFailures) {
    Client client;
    const testsupport::RefusingPort refusing;
    const int port = refusing.port();
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(EstablishConnection(client.c, "127.0.0.1", port)); }),
              "E rvtcp EstablishConnection: Could not establish connection to CorvaneMQ Server (WSAECONNREFUSED)\n");
    EXPECT_EQ(client.c.socket, INVALID_SOCKET);

    EXPECT_EQ(Reports([&] { EXPECT_FALSE(EstablishConnection(client.c, "", port)); }),
              "E rvtcp EstablishConnection: No CorvaneMQ Server found, check that the environment variable "
              "RV_DEFAULT_GW is defined ()\n");
    EXPECT_EQ(Reports([&] { EXPECT_FALSE(EstablishConnection(client.c, nullptr, port)); }),
              "E rvtcp EstablishConnection: No CorvaneMQ Server found, check that the environment variable "
              "RV_DEFAULT_GW is defined ()\n");

    // A name that begins with a digit is taken as an address, so it is never looked up.
    const std::string digit = Reports([&] { EXPECT_FALSE(EstablishConnection(client.c, "1nosuch.invalid", port)); });
    const std::string refused = "E rvtcp EstablishConnection: Could not establish connection to CorvaneMQ Server (";
    EXPECT_EQ(digit.substr(0, refused.size()), refused);

    const std::string longName = std::string(50, 'n') + "0123456789.invalid";
    const std::string unknown = Reports([&] { EXPECT_FALSE(EstablishConnection(client.c, longName.c_str(), port)); });
    const std::string expected = "E rvtcp EstablishConnection: Socket gethostbyname failed for server " +
                                 std::string(50, 'n') + " (";
    EXPECT_EQ(unknown.substr(0, expected.size()), expected);
    EXPECT_TRUE(unknown == expected + "WSAHOST_NOT_FOUND)\n" || unknown == expected + "WSATRY_AGAIN)\n" ||
                unknown == expected + "WSANO_DATA)\n")
        << unknown;
    EXPECT_EQ(client.c.socket, INVALID_SOCKET);
}

TEST(Transport, PortKeepsItsLowSixteenBits) {
    // 70000 is 4464 on the wire; find whether 4464 is free to listen on.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ::sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    address.sin_port = ::htons(4464);
    if (::bind(listener, reinterpret_cast<::sockaddr *>(&address), sizeof(address)) != 0 || ::listen(listener, 1) != 0) {
        ::close(listener);
        GTEST_SKIP() << "port 4464 is taken on this machine";
    }
    Client client;
    EXPECT_TRUE(EstablishConnection(client.c, "127.0.0.1", 70000));
    EXPECT_EQ(client.c.port, 70000);
    ::close(listener);
}

TEST(Transport, GatewaySettings) {
    struct Case {
        const char *value;
        int32_t parsed;
    };
    const Case numbers[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"abc", 0}, {"5", 5}, {"5s", 5}, {"  +7", 7}, {"-3", -3}};
    for (const Case &c : numbers) {
        if (c.value != nullptr) {
            ::setenv("RV_TIMEOUT", c.value, 1);
            ::setenv("RV_DEFAULT_PORT", c.value, 1);
        } else {
            ::unsetenv("RV_TIMEOUT");
            ::unsetenv("RV_DEFAULT_PORT");
        }
        int32_t port = 99, timeout = 99;
        uint32_t length = 0;
        EXPECT_TRUE(GetGatewaySettings(nullptr, &length, &port, &timeout));
        EXPECT_EQ(port, c.parsed) << (c.value ? c.value : "unset");
        EXPECT_EQ(timeout, c.parsed) << (c.value ? c.value : "unset");
    }
    ::unsetenv("RV_TIMEOUT");
    ::unsetenv("RV_DEFAULT_PORT");

    char buffer[128];
    uint32_t length = sizeof(buffer);
    ::unsetenv("RV_DEFAULT_GW");
    EXPECT_TRUE(GetGatewaySettings(buffer, &length, nullptr, nullptr));
    EXPECT_EQ(length, 0u);

    const std::string longest(127, 'g');
    ::setenv("RV_DEFAULT_GW", longest.c_str(), 1);
    length = sizeof(buffer);
    EXPECT_TRUE(GetGatewaySettings(buffer, &length, nullptr, nullptr));
    EXPECT_EQ(length, 127u);
    EXPECT_EQ(std::string(buffer), longest);

    const std::string tooLong(128, 'h');
    ::setenv("RV_DEFAULT_GW", tooLong.c_str(), 1);
    length = sizeof(buffer);
    int32_t port = 99;
    ::setenv("RV_DEFAULT_PORT", "8123", 1);
    EXPECT_FALSE(GetGatewaySettings(buffer, &length, &port, nullptr));
    EXPECT_EQ(std::string(buffer), longest);  // untouched
    EXPECT_EQ(port, 8123);                    // read even though the name failed
    EXPECT_FALSE(GetGatewaySettings(buffer, nullptr, nullptr, nullptr));
    length = 0;
    EXPECT_TRUE(GetGatewaySettings(nullptr, &length, nullptr, nullptr));
    EXPECT_EQ(length, 128u);
    ::unsetenv("RV_DEFAULT_GW");
    ::unsetenv("RV_DEFAULT_PORT");
}

// ---- the split send through the seam -------------------------------------------------

struct ScriptedSend {
    static std::vector<int> chunks;  // the length of every send tried
    static std::vector<int> results; // what each send returns; -N fails with error N
    static size_t next;
    static int Send(SOCKET, const char *, int length, int) {
        chunks.push_back(length);
        const int result = next < results.size() ? results[next] : length;
        ++next;
        if (result == -1) return length;  // -1 in the script: take the whole chunk
        if (result < 0) {
            WSASetLastError(-result);
            return SOCKET_ERROR;
        }
        return result;
    }
};
std::vector<int> ScriptedSend::chunks, ScriptedSend::results;
size_t ScriptedSend::next = 0;

struct SplitCase {
    const char *name;
    int32_t length;
    std::vector<int> script;
    int32_t result;
    std::vector<int> chunks;
    std::string printed;
};

TEST(SplitSend, ShrinksOnShortageAndGrowsAgain) {
    const int nobufs = -WSAENOBUFS;
    std::vector<int> allShort(20, nobufs);
    const SplitCase cases[] = {
        {"whole frame at once", 1000, {}, 1000, {1000}, ""},
        {"one shortage: two halves", 1000, {nobufs}, 1000, {1000, 500, 500}, ""},
        {"doubles after a shortage, capped by the rest", 1000, {nobufs, nobufs}, 1000, {1000, 500, 250, 500, 250}, ""},
        {"rounds the half up", 5, {nobufs, -1, -1}, 5, {5, 3, 2}, ""},
        {"shortage down to one byte", 1000, allShort, -1, {1000, 500, 250, 125, 63, 32, 16, 8, 4, 2, 1},
         "E WINVER\\winspsfc sendIt: Split send message is of size 0 ()\n"},
        {"short send", 1000, {600}, -1, {1000},
         "E WINVER\\winspsfc sendIt: Error in byte count when sending msg expected 1000 found 600 ()\n"},
        {"other error", 1000, {-WSAECONNRESET}, -1, {1000},
         "E WINVER\\winspsfc sendIt: Error could not send message to socket (WSAECONNRESET)\n"},
        {"nothing to send", 0, {}, 0, {}, ""},
    };
    SocketSendFunction saved = socketSend;
    socketSend = ScriptedSend::Send;
    static const char data[1000] = {};
    for (const SplitCase &c : cases) {
        ScriptedSend::chunks.clear();
        ScriptedSend::results = c.script;
        ScriptedSend::next = 0;
        int32_t result = 0;
        const std::string printed = Reports([&] { result = sendIt(0, data, c.length); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(printed, c.printed) << c.name;
        EXPECT_EQ(ScriptedSend::chunks, c.chunks) << c.name;
    }
    socketSend = saved;
}

// ---- the socket layer ----------------------------------------------------------------

TEST(Winsock, ErrnoBecomesTheWinsockCode) {
    const struct {
        int e, code;
    } cases[] = {{EBADF, WSAENOTSOCK},        {ECONNREFUSED, WSAECONNREFUSED}, {ENOBUFS, WSAENOBUFS},
                 {EAGAIN, WSAEWOULDBLOCK},    {EPIPE, WSAECONNRESET},          {ETIMEDOUT, WSAETIMEDOUT},
                 {EINPROGRESS, WSAEINPROGRESS}, {EHOSTUNREACH, WSAEHOSTUNREACH}, {EINTR, WSAEINTR},
                 {ENOENT, ENOENT}};
    for (const auto &c : cases) EXPECT_EQ(WSAErrorFromErrno(c.e), c.code) << c.e;
}

// The first connections of a process may come from several threads at once: each must find
// Winsock started when it makes its socket, also the threads that did not start it. Every
// trial is a fresh child process, so the start happens anew; a thread that asked for a start
// and was let go before it was made gets WSANOTINITIALISED from socket.
TEST(Winsock, ThreadsStartingTogetherAllGetASocket) {
    const SOCKET probe = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe != INVALID_SOCKET) {
        closesocket(probe);
        GTEST_SKIP() << "Winsock is already started in this process";
    }
    constexpr int kTrials = 200, kThreads = 8;
    int failedTrials = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<int> waiting{kThreads};
            std::atomic<int> refused{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    waiting.fetch_sub(1);
                    while (waiting.load() > 0) {
                    }
                    StartWinsock();
                    const SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                    if (s == INVALID_SOCKET) refused.fetch_add(1);
                    else closesocket(s);
                });
            }
            for (std::thread &thread : threads) thread.join();
            ::_exit(refused.load() == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failedTrials;
    }
    EXPECT_EQ(failedTrials, 0) << "of " << kTrials << " processes";
}

TEST(Winsock, CallsOverRealSockets) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
    EXPECT_EQ(WSAStartup(MAKEWORD(0, 1), &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(winsock::inet_addr("10.1.2.3"), ::htonl(0x0A010203));
    EXPECT_EQ(winsock::inet_addr("1nosuch"), INADDR_NONE);
    const winsock::hostent *host = winsock::gethostbyname("localhost");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->h_length, 4);
    EXPECT_EQ(*reinterpret_cast<const uint32_t *>(host->h_addr_list[0]), ::htonl(INADDR_LOOPBACK));

    Peer peer;
    Client client;
    ASSERT_TRUE(client.Connect(peer));
    peer.Accept();
    char byte = 0;
    // Nothing there: a non-blocking receive says so, whether by flag or by the socket's mode.
    EXPECT_EQ(winsock::recv(client.c.socket, &byte, 1, WSA_MSG_DONTWAIT), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    unsigned long on = 1;
    ASSERT_EQ(ioctlsocket(client.c.socket, WSA_FIONBIO, &on), 0);
    EXPECT_EQ(winsock::recv(client.c.socket, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    WSAPOLLFD wait{client.c.socket, WSA_POLLIN, 0};
    EXPECT_EQ(WSAPoll(&wait, 1, 0), 0);
    peer.WriteInPieces({0x42}, {1});
    EXPECT_EQ(WSAPoll(&wait, 1, 2000), 1);
    EXPECT_TRUE(wait.revents & WSA_POLLRDNORM);
    EXPECT_EQ(recvTimed(client.c.socket, &byte, 1, 1), 1);
    EXPECT_EQ(byte, 0x42);

    // The receive time-out: a blocking receive on silence gives up after it.
    unsigned long off = 0;
    ASSERT_EQ(ioctlsocket(client.c.socket, WSA_FIONBIO, &off), 0);
    const DWORD milliseconds = 200;
    const char *value = reinterpret_cast<const char *>(&milliseconds);
    ASSERT_EQ(winsock::setsockopt(client.c.socket, WSA_SOL_SOCKET, WSA_SO_RCVTIMEO, value, sizeof(milliseconds)), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(winsock::recv(client.c.socket, &byte, 1, 0), SOCKET_ERROR);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_GE(waited, 0.15);
    EXPECT_LT(waited, 2.0);
    EXPECT_EQ(winsock::setsockopt(client.c.socket, WSA_SOL_SOCKET, WSA_SO_RCVTIMEO, value, 2), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(winsock::setsockopt(client.c.socket, WSA_SOL_SOCKET, 0x1005 /* SO_SNDTIMEO */, value, 4), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);

    const SOCKET s = client.c.socket;
    ASSERT_EQ(closesocket(s), 0);
    client.c.socket = INVALID_SOCKET;
    EXPECT_EQ(winsock::send(s, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

}  // namespace

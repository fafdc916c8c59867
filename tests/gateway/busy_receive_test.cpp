// The gateway's receive that looks before it sleeps, on a real loopback connection: whatever
// the client does, before the call or once the call has gone to sleep, it answers as the
// blocking recv it stands for, never with the "nothing yet" of its looking.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "gateway/busy_receive.h"

namespace {

// A connected loopback pair: the gateway's side and the client's.
struct LoopbackPair {
    int gatewaySide = -1, clientSide = -1;
    LoopbackPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            clientSide = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(clientSide, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                gatewaySide = ::accept(listener, nullptr, nullptr);
        }
        ::close(listener);
    }
    ~LoopbackPair() {
        ::close(gatewaySide);
        if (clientSide >= 0) ::close(clientSide);
    }
    LoopbackPair(const LoopbackPair &) = delete;
    LoopbackPair &operator=(const LoopbackPair &) = delete;

    void Write(const char *text) { ASSERT_EQ(::send(clientSide, text, 3, MSG_NOSIGNAL), 3); }
    void Close() {
        ::close(clientSide);
        clientSide = -1;
    }
    // A close with a zero linger sends a reset in place of the orderly end.
    void Reset() {
        const linger now = {1, 0};
        ::setsockopt(clientSide, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        Close();
    }
};

// The scheduler's state letter of a thread of this process ('S' while it sleeps in a call).
char StateOf(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');  // the name in parentheses may hold anything
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// Waits for the fact, not for a time: the thread asleep, so its looking is over. False when
// the call returned first.
bool WaitUntilAsleep(pid_t thread, const std::atomic<bool> &returned) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (StateOf(thread) != 'S') {
        if (returned.load() || std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

enum class Client { WRITES, CLOSES, RESETS };

void Act(LoopbackPair &pair, Client client) {
    switch (client) {
    case Client::WRITES: pair.Write("abc"); break;
    case Client::CLOSES: pair.Close(); break;
    case Client::RESETS: pair.Reset(); break;
    }
}

struct Case {
    const char *name;
    Client client;
    bool whileAsleep;  // else before the call
    ssize_t got;
    int error;  // errno when got is -1
};

TEST(BusyReceive, AnswersAsTheBlockingReceive) {
    const Case cases[] = {
        {"bytes there already", Client::WRITES, false, 3, 0},
        {"bytes while it sleeps", Client::WRITES, true, 3, 0},
        {"an orderly end there already", Client::CLOSES, false, 0, 0},
        {"an orderly end while it sleeps", Client::CLOSES, true, 0, 0},
        {"a reset there already", Client::RESETS, false, -1, ECONNRESET},
        {"a reset while it sleeps", Client::RESETS, true, -1, ECONNRESET},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        ASSERT_GE(pair.gatewaySide, 0);
        if (!c.whileAsleep) Act(pair, c.client);
        std::atomic<pid_t> reader{0};
        std::atomic<bool> returned{false};
        char into[16] = {};
        ssize_t got = -2;
        int error = 0;
        std::thread call([&] {
            reader = static_cast<pid_t>(::syscall(SYS_gettid));
            got = gateway::ReceiveLookingFirst(pair.gatewaySide, into, sizeof into);
            error = errno;
            returned = true;
        });
        if (c.whileAsleep) {
            while (reader.load() == 0) std::this_thread::yield();
            if (!WaitUntilAsleep(reader.load(), returned)) ADD_FAILURE() << "the receive did not sleep before it returned";
            Act(pair, c.client);
        }
        call.join();
        EXPECT_EQ(got, c.got);
        if (c.got == 3) {
            EXPECT_STREQ(into, "abc");
        } else if (c.got < 0) {
            EXPECT_EQ(error, c.error);
        }
    }
}

}  // namespace

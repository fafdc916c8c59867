// The scripted gateway: one thread accepts, one thread per connection plays the script.
#include "tests/remote_client/scripted_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace rctest {

namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly n bytes; 1 when done, 0 when the peer closed first, -1 on error or when
// `giveUp` says so while waiting.
int ReadExactly(int fd, uint8_t *into, size_t n, const std::function<bool()> &giveUp) {
    // TCP may deliver a frame in pieces, so got carries the progress from one recv to the next.
    // With n of 0 the loop is skipped and the result is 1, which suits a frame that is only a
    // length word.
    size_t got = 0;
    while (got < n) {
        pollfd wait{fd, POLLIN, 0};
        // Waiting in slices of 50 ms lets giveUp be asked while the peer is silent; data that is
        // ready is read without asking it.
        const int ready = ::poll(&wait, 1, 50);
        if (ready < 0) return -1;
        if (ready == 0) {
            if (giveUp()) return -1;
            continue;
        }
        const ssize_t count = ::recv(fd, into + got, n - got, 0);
        if (count == 0) return 0;
        if (count < 0) return -1;
        got += static_cast<size_t>(count);
    }
    return 1;
}

bool WriteAll(int fd, const Bytes &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the whole test process.
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return false;
        sent += static_cast<size_t>(count);
    }
    return true;
}

}  // namespace

// The socket is already listening when the constructor returns, so a client may connect at once.
// On failure port_ stays 0 and no acceptor thread starts, which Stop allows for.
ScriptedGateway::ScriptedGateway(std::vector<Step> script) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname reads it back below.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        Problem(std::string("cannot listen: ") + std::strerror(errno));
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedGateway::~ScriptedGateway() { Stop(); }

void ScriptedGateway::Problem(const std::string &text) {
    // The mutex is not recursive, so callers must release it before they report a problem.
    std::lock_guard<std::mutex> lock(mutex_);
    problems_.push_back(text);
}

bool ScriptedGateway::Accept() {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread gets an index and not a reference, because logs_ may move its elements when a
    // later connection is added.
    const size_t index = logs_.size();
    logs_.emplace_back();
    servers_.emplace_back([this, fd, index] { Serve(fd, index); });
    return true;
}

void ScriptedGateway::AcceptLoop() {
    while (!stopping_) {
        pollfd wait{listenFd_, POLLIN, 0};
        if (::poll(&wait, 1, 20) == 1) Accept();
    }
    // A client that connected just before the stop is still in the backlog.
    pollfd wait{listenFd_, POLLIN, 0};
    while (::poll(&wait, 1, 0) == 1 && Accept()) {
    }
}

// Each connection has its own step counter and so plays the script from the start. script_ needs
// no lock because it does not change after construction.
void ScriptedGateway::Serve(int fd, size_t index) {
    Clock::time_point drainStart{};
    const auto giveUp = [this, &drainStart] {
        // Until Stop sets draining_ a silent client may wait without limit. After that, the clock
        // starts at this connection's first idle poll and runs on across frames.
        if (!draining_) return false;
        if (drainStart == Clock::time_point{}) drainStart = Clock::now();
        return Clock::now() - drainStart > std::chrono::milliseconds(closeWaitMs_);
    };
    size_t step = 0;
    for (;;) {
        uint8_t word[4];
        const int head = ReadExactly(fd, word, 4, giveUp);
        if (head == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            logs_[index].peerClosed = true;
            break;
        }
        if (head < 0) break;
        // The length word is big-endian and counts itself: 00 00 00 0C means 12 bytes, of which 8
        // are still to be read.
        const uint32_t length = uint32_t{word[0]} << 24 | uint32_t{word[1]} << 16 | uint32_t{word[2]} << 8 | word[3];
        // The lower bound keeps length - 4 from wrapping around, and the upper one limits the
        // allocation to 16 MiB.
        if (length < 4 || length > (1u << 24)) {
            Problem("connection " + std::to_string(index) + ": bad length word " + std::to_string(length));
            break;
        }
        Bytes frame(word, word + 4);
        frame.resize(length);
        if (ReadExactly(fd, frame.data() + 4, length - 4, giveUp) != 1) {
            Problem("connection " + std::to_string(index) + ": frame cut off");
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            logs_[index].requests.push_back(frame);
        }
        if (step >= script_.size()) {
            Problem("connection " + std::to_string(index) + ": request beyond the script:\n" + Hex(frame));
            continue;
        }
        const Step &expected = script_[step++];
        // A mismatch is only recorded and the reply still goes out, so the client can carry on.
        // step has already advanced, so the text counts from 1.
        if (!expected.request.empty() && frame != expected.request) {
            Problem("connection " + std::to_string(index) + ", step " + std::to_string(step) + ": request\n" +
                    Hex(frame) + "\nexpected\n" + Hex(expected.request));
        }
        if (expected.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(expected.delayMs));
        if (!expected.reply.empty()) WriteAll(fd, expected.reply);
    }
    ::close(fd);
}

void ScriptedGateway::Stop(int closeWaitMs) {
    if (stopped_) return;
    stopped_ = true;
    // This plain int is written before the atomic draining_ is set, and the server threads read it
    // only after they see draining_ true.
    closeWaitMs_ = closeWaitMs;
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    draining_ = true;
    // Accept() no longer runs: the list of server threads is final.
    for (std::thread &server : servers_) server.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

}  // namespace rctest

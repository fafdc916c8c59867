// Test support on loopback TCP: the refusing port, and the kernel's socket queues read from
// /proc/net/tcp.
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace testsupport {

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("bind a loopback port");
    }
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

namespace {

constexpr unsigned kEstablished = 1;  // TCP_ESTABLISHED, as /proc/net/tcp shows the state
const unsigned kLoopback = htonl(INADDR_LOOPBACK);  // the address as the kernel prints it

// True when no established loopback connection to the port has bytes unacknowledged by the
// server's side or unread by the server. An unreadable table counts as not yet.
bool ServerHasReadAll(unsigned port) {
    std::FILE *table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return false;
    char line[512];
    bool clear = std::fgets(line, sizeof line, table) != nullptr;  // heading
    while (clear && std::fgets(line, sizeof line, table) != nullptr) {
        unsigned localAddress, localPort, remoteAddress, remotePort, state, txQueue, rxQueue;
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %8X:%8X", &localAddress, &localPort, &remoteAddress,
                        &remotePort, &state, &txQueue, &rxQueue) != 7 || state != kEstablished)
            continue;
        bool serverSide = localAddress == kLoopback && localPort == port;
        bool clientSide = remoteAddress == kLoopback && remotePort == port;
        if ((serverSide && rxQueue != 0) || (clientSide && txQueue != 0)) clear = false;
    }
    std::fclose(table);
    return clear;
}

}  // namespace

bool WaitUntilServerHasRead(int port, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (ServerHasReadAll(unsigned(port))) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the kernel gives no event to wait on
    }
}

}  // namespace testsupport

// The loopback helpers the gateway tests lean on: a refusing port refuses, and the wait for a
// server to have read holds while bytes lie unread and ends once they are read.
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    return addr;
}

int ConnectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

TEST(RefusingPort, RefusesEveryConnectionAndKeepsThePort) {
    testsupport::RefusingPort refusing;
    ASSERT_GT(refusing.port(), 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(ConnectTo(refusing.port()), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    // Nobody else can listen on it while it is held.
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(refusing.port());
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(other);
}

TEST(WaitUntilServerHasRead, HoldsWhileBytesLieUnreadAndEndsOnceRead) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length);
    const int port = ntohs(addr.sin_port);

    EXPECT_TRUE(testsupport::WaitUntilServerHasRead(port, 1));  // nobody connected
    int client = ConnectTo(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::send(client, "request", 7, 0), 7);
    EXPECT_FALSE(testsupport::WaitUntilServerHasRead(port, 0.2));  // not even accepted
    int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    EXPECT_FALSE(testsupport::WaitUntilServerHasRead(port, 0.2));  // accepted, unread
    char buffer[4];
    ASSERT_EQ(::recv(server, buffer, sizeof buffer, 0), 4);
    EXPECT_FALSE(testsupport::WaitUntilServerHasRead(port, 0.2));  // three bytes left
    ASSERT_EQ(::recv(server, buffer, sizeof buffer, 0), 3);
    EXPECT_TRUE(testsupport::WaitUntilServerHasRead(port, 1));
    ::close(client);
    ::close(server);
    ::close(listener);
}

}  // namespace

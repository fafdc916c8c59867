// The gateway's table of connections, on real sockets (socket pairs): a full pool of
// connections waiting for their logon evicts its longest-waiting idle member, never one with
// bytes unread nor one whose logon has come; the slots of logged-on clients are apart.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "gateway/connections.h"
#include "gateway/gateway.h"

namespace {

using gateway::ConnectionTable;
using gateway::kMaxConnections;
using gateway::kMaxWaitingForLogon;

struct SocketPair {
    int server = -1, client = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) server = fds[0], client = fds[1];
    }
    ~SocketPair() {
        ::close(server);
        ::close(client);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
};

TEST(ConnectionTable, AFullPoolEvictsItsOldestIdleMember) {
    ConnectionTable table;
    std::vector<SocketPair> pairs(kMaxWaitingForLogon + 2);
    ASSERT_EQ(::write(pairs[0].client, "x", 1), 1);  // connection 1 has sent a byte, unread
    uint64_t evicted = 0;
    for (size_t i = 0; i < kMaxWaitingForLogon; ++i) {
        ASSERT_TRUE(table.Admit(i + 1, pairs[i].server, &evicted));
        EXPECT_EQ(evicted, 0u);
    }
    ASSERT_TRUE(table.LogonArrived(2));  // connection 2's password is being checked
    ASSERT_TRUE(table.Admit(kMaxWaitingForLogon + 1, pairs[kMaxWaitingForLogon].server, &evicted));
    EXPECT_EQ(evicted, 0u) << "2 left the pool";

    ASSERT_TRUE(table.Admit(kMaxWaitingForLogon + 2, pairs[kMaxWaitingForLogon + 1].server, &evicted));
    EXPECT_EQ(evicted, 3u);
    EXPECT_TRUE(table.Evicted(3));
    char c;
    EXPECT_EQ(::read(pairs[2].client, &c, 1), 0) << "shut down";
    EXPECT_FALSE(table.LogonArrived(3));
    EXPECT_FALSE(table.LoggedOn(3));
    EXPECT_TRUE(table.LoggedOn(2));
    EXPECT_FALSE(table.Evicted(1));
    EXPECT_EQ(table.waiting(), kMaxWaitingForLogon);
}

// Logons are counted against the slots, whatever waits in the pool; a slot freed is taken again.
TEST(ConnectionTable, ALogonBeyondTheSlotsIsRefused) {
    ConnectionTable table;
    uint64_t evicted = 0;
    const uint64_t last = uint64_t(kMaxConnections) + 1;
    for (uint64_t id = 1; id <= last; ++id) {
        ASSERT_TRUE(table.Admit(id, -1, &evicted)) << id;
        ASSERT_TRUE(table.LogonArrived(id));
        EXPECT_EQ(table.LoggedOn(id), id < last) << id;
    }
    EXPECT_EQ(table.loggedOn(), size_t(kMaxConnections));
    table.Remove(1);
    EXPECT_TRUE(table.LoggedOn(last));
    for (uint64_t id = 2; id <= last; ++id) table.Remove(id);
    EXPECT_TRUE(table.WaitEmpty(std::chrono::seconds(0)));
}

}  // namespace

// The cluster harness itself: three nodes form one cluster, a node cut off is unreachable
// from the others and reachable again once healed, and what a dead run left is removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/support/rabbit_cluster.h"

namespace {

using testsupport::RabbitCluster;
using testsupport::RabbitClusterEnvironment;

// The reference is taken from the environment's pointer without a check, so call it only from a
// test body, once the environment is set up. Tests of this binary share the cluster's state: one
// that stops or cuts off a node has to bring it back before it ends, since others count three
// running nodes.
RabbitCluster &Cluster() { return *RabbitClusterEnvironment::cluster(); }

bool Lists(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(RabbitClusterHarness, ThreeNodesRunAsOneClusterThatAFurtherHostReaches) {
    ASSERT_TRUE(Cluster().ready()) << Cluster().error();
    for (int i = 0; i < RabbitCluster::kNodes; ++i) {
        SCOPED_TRACE(Cluster().nodeName(i));
        // Each node is asked for its own view, because one node's list says nothing of what
        // another sees. Three entries that include all three names leave no room for a stranger or
        // a name listed twice.
        const std::vector<std::string> running = Cluster().RunningNodes(i);
        EXPECT_EQ(running.size(), 3u);
        for (int j = 0; j < RabbitCluster::kNodes; ++j) EXPECT_TRUE(Lists(running, Cluster().nodeName(j)));
    }
    // An empty address is how a failed AddHost shows here. The client's namespace is none of the
    // nodes' own, so the connections below really come from outside the cluster.
    const RabbitCluster::Host client = Cluster().AddHost();
    ASSERT_FALSE(client.address.empty()) << Cluster().error();
    for (int i = 0; i < RabbitCluster::kNodes; ++i)
        EXPECT_TRUE(RabbitCluster::CanConnect(client.nameSpace, Cluster().address(i), Cluster().amqpPort(i), 5))
            << Cluster().nodeName(i);
}

TEST(RabbitClusterHarness, APartitionCutsANodeOffUntilHealed) {
    ASSERT_TRUE(Cluster().ready()) << Cluster().error();
    if (!Cluster().partitionUnavailable().empty()) GTEST_SKIP() << Cluster().partitionUnavailable();
    RabbitCluster &cluster = Cluster();
    // Node 0 watches node 2 being cut off. Node 1 stays on node 0's side, so the count expected
    // there falls from 3 to 2, not to 1.
    const int cut = 2, other = 0;
    const RabbitCluster::Host client = cluster.AddHost();
    ASSERT_FALSE(client.address.empty()) << cluster.error();
    const int epmd = cluster.epmdPort();  // listens whatever state the broker is in

    ASSERT_TRUE(cluster.Partition(cut)) << cluster.error();
    // Both directions are tried, as a cut that blocks only one of them would pass a single check.
    EXPECT_FALSE(RabbitCluster::CanConnect(cluster.nameSpace(other), cluster.address(cut), epmd, 2));
    EXPECT_FALSE(RabbitCluster::CanConnect(cluster.nameSpace(cut), cluster.address(other), epmd, 2));
    // This also gives the two refusals above their meaning: the port on the cut-off node still
    // answers, so it was the cut that stopped node 0 and not a dead listener.
    EXPECT_TRUE(RabbitCluster::CanConnect(client.nameSpace, cluster.address(cut), epmd, 2))
        << "only the other nodes are cut off";
    // The broker notices a lost peer only after a while, so the count is waited for and not read
    // once.
    EXPECT_TRUE(cluster.WaitForRunningNodes(other, 2, 40)) << "node " << other << " still counts the cut-off node";

    ASSERT_TRUE(cluster.Heal(cut)) << cluster.error();
    EXPECT_TRUE(RabbitCluster::CanConnect(cluster.nameSpace(other), cluster.address(cut), epmd, 2));
    EXPECT_TRUE(cluster.WaitForRunningNodes(other, 3, 120)) << "the healed node did not come back";
    // The healed node's own view is awaited too, as node 0 may list it before it lists the others.
    // Leaving earlier could hand the next test a cluster still coming together.
    EXPECT_TRUE(cluster.WaitForRunningNodes(cut, 3, 60));
}

TEST(RabbitClusterHarness, AStoppedNodeLeavesTheClusterAndRejoinsOnItsData) {
    ASSERT_TRUE(Cluster().ready()) << Cluster().error();
    ASSERT_TRUE(Cluster().StopNode(1)) << Cluster().error();
    // Here the broker's own port is tried, not epmd's as in the partition test, because the node
    // itself is meant to be down.
    EXPECT_FALSE(RabbitCluster::CanConnect(Cluster().nameSpace(1), Cluster().address(1), Cluster().amqpPort(1), 2));
    EXPECT_TRUE(Cluster().WaitForRunningNodes(0, 2, 20));
    ASSERT_TRUE(Cluster().StartNode(1)) << Cluster().error();
    EXPECT_TRUE(Cluster().WaitForRunningNodes(0, 3, 30));
    // Node 0's count tells that node 1 is back; this asks node 1 itself, and about node 2, the
    // peer not consulted so far.
    EXPECT_TRUE(Lists(Cluster().RunningNodes(1), Cluster().nodeName(2)));
}

// A run killed before its destructor leaves its namespace (with a process in it), bridge,
// directory and subnet lock behind; the next start removes them and nothing of a live run.
TEST(RabbitClusterHarness, LeftoversOfADeadRunAreRemoved) {
    ASSERT_TRUE(Cluster().ready()) << Cluster().error();
    if (!Cluster().isolated()) GTEST_SKIP() << "no network namespaces here";
    testsupport::Process ended({"/bin/true"});
    // The pid of a process that has ended stands for the dead run. With pid 4321 the namespace is
    // wmc4321h0, the bridge wmc4321b and the directory 4321 under StateRoot().
    const std::string dead = std::to_string(ended.pid());
    ended.Wait(10);
    const std::string nameSpace = "wmc" + dead + "h0", bridge = "wmc" + dead + "b";
    const std::string dir = RabbitCluster::StateRoot() + "/" + dead, lock = RabbitCluster::StateRoot() + "/subnet-9";
    ASSERT_EQ(testsupport::Run({"/usr/sbin/ip", "netns", "add", nameSpace}).exitCode, 0);
    ASSERT_EQ(testsupport::Run({"/usr/sbin/ip", "link", "add", bridge, "type", "bridge"}).exitCode, 0);
    // The sleep far outlasts the wait below, so if it ends in time, something ended it.
    testsupport::Process inside(testsupport::InNamespace(nameSpace, {"/bin/sleep", "120"}));
    std::filesystem::create_directories(dir + "/node0");
    // The lock's name carries no pid, unlike the other leftovers; its owner is told by the file's
    // content.
    std::ofstream(lock) << dead;

    RabbitCluster::RemoveLeftovers();
    // 128 + 9 is the shell's way of reporting death by SIGKILL, 137; a sleep that ran its course
    // would give 0.
    EXPECT_TRUE(inside.Wait(10).exitCode == 128 + 9) << "the process in the namespace was not ended";
    EXPECT_EQ(testsupport::Run({"/usr/sbin/ip", "netns", "list"}).out.find(nameSpace), std::string::npos);
    EXPECT_NE(testsupport::Run({"/usr/sbin/ip", "link", "show", bridge}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_FALSE(std::filesystem::exists(lock));
    // The other half of the rule: the running cluster has namespaces of the same kind, and both
    // they and the nodes in them must survive the removal.
    EXPECT_NE(testsupport::Run({"/usr/sbin/ip", "netns", "list"}).out.find(Cluster().nameSpace(0)), std::string::npos)
        << "a live run's namespace went too";
    EXPECT_EQ(Cluster().RunningNodes(0).size(), 3u);
}

}  // namespace

// Test support: a RabbitMQ cluster of three real nodes, each a host of its own in a network
// namespace on a bridge of the cluster's own, with faults a test can cause (a node stopped, a
// node cut off from the others), and everything gone again at the end.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

/// Three rabbitmq-server nodes joined into one cluster, with a vhost and a user made for the
/// test. Each node runs in a network namespace of its own ("wmc<pid>h<i>"), reached over a
/// veth pair on a bridge ("wmc<pid>b") in a private /24 that no other run holds (10.77.N.0/24,
/// claimed with a lock file), with its own epmd, node name rabbit@ADDRESS, data, log and
/// configuration in a directory of the run, and the run's own cookie.
///
/// The nodes run with cluster_partition_handling = pause_minority and an Erlang net_ticktime
/// of 6 s: a node cut off notices within about that long and serves no client until it sees
/// the others again, then comes back by itself; a node stopped and started again rejoins on
/// its own data. The node a queue was declared through leads it (the broker's default).
///
/// Where network namespaces cannot be made (not root, no CAP_NET_ADMIN), the constructor says
/// so on stderr and runs the three nodes on loopback ports instead: isolated() is then false
/// and Partition() is refused (a test that needs it skips with partitionUnavailable()).
///
/// Everything the cluster made (processes, namespaces, veths, bridge, lock, directory) goes in
/// the destructor; a run that died without it leaves a directory named by its pid, which the
/// next cluster removes with whatever is left of that run, once that pid is no longer alive.
///
/// Not thread-safe: one test thread drives the cluster.
class RabbitCluster {
public:
    static constexpr int kNodes = 3;

    /// Starts the three nodes at once, waits for each, joins nodes 1 and 2 to node 0, then
    /// makes the vhost and user. ready() tells whether all of it worked; error() why not.
    RabbitCluster();
    ~RabbitCluster();
    RabbitCluster(const RabbitCluster &) = delete;
    RabbitCluster &operator=(const RabbitCluster &) = delete;

    bool ready() const { return ready_; }
    const std::string &error() const { return error_; }
    /// True when the nodes are hosts of their own (network namespaces); false on loopback.
    bool isolated() const { return isolated_; }
    /// Why Partition() cannot be used here, or empty when it can.
    std::string partitionUnavailable() const;

    /// The Erlang node name of node i, e.g. rabbit@10.77.5.1.
    const std::string &nodeName(int i) const;
    /// The address and AMQP port clients use for node i.
    const std::string &address(int i) const;
    int amqpPort(int i) const;
    /// The network namespace of node i, empty on loopback.
    const std::string &nameSpace(int i) const;
    const std::string &vhost() const { return vhost_; }
    const std::string &user() const { return user_; }
    const std::string &password() const { return password_; }
    /// The gateway's store option for all three nodes: amqp://A:P,B:P,C:P/VHOST.
    std::string StoreUrl() const;
    /// The same with node i first, for a gateway that should talk to node i by preference.
    std::string StoreUrlFrom(int i) const;

    /// A further host on the cluster's bridge (for a gateway or a client): its namespace and
    /// address; on loopback an empty namespace and 127.0.0.1. Empty namespace and address
    /// when it could not be made (error() tells why).
    struct Host {
        std::string nameSpace, address;
    };
    Host AddHost();

    /// rabbitmqctl ARGS against node i, run inside its namespace with the cluster's cookie.
    ProcessResult Ctl(int i, const std::vector<std::string> &args, double timeoutSeconds = 60);
    /// The nodes node i counts as running (cluster_status), empty when it cannot tell.
    std::vector<std::string> RunningNodes(int i);
    /// Waits until node i counts exactly `count` running nodes, without a break for
    /// `steadySeconds` when that is set; false after the time.
    bool WaitForRunningNodes(int i, size_t count, double seconds, double steadySeconds = 0);

    /// Waits until node i takes AMQP connections (a node that was cut off starts serving
    /// again a while after it counts the others as running); false after the time.
    bool WaitForAmqp(int i, double seconds);

    /// Stops node i the way an operator does (SIGTERM) and waits for its end; true when it
    /// ended. StartNode(i) starts it again on its data and waits until it runs.
    bool StopNode(int i);
    bool StartNode(int i);
    /// Cuts node i off from the other nodes: nftables rules inside node i's namespace drop
    /// everything to and from their addresses (clients and gateways still reach it). Heal(i)
    /// removes them and sees node i back among the running nodes for two ticks in a row and
    /// taking AMQP connections: a node that paused in the minority and does not rejoin within a
    /// minute is restarted, as an operator would. Both false, with error() telling why, when it
    /// cannot be done.
    bool Partition(int i);
    bool Heal(int i);

    /// True when a TCP connection from the namespace (empty: this one) to address:port is
    /// accepted within the time.
    static bool CanConnect(const std::string &nameSpace, const std::string &address, int port, double seconds);
    /// Removes what runs that died left (namespaces, bridges, directories, locks named by a pid
    /// that is no longer alive, with the processes still in them); every cluster calls it first.
    static void RemoveLeftovers();
    /// The directory under which each cluster keeps its own, named by its pid.
    static std::string StateRoot();

    /// The epmd port every node listens on (in its namespace, or the shared one on loopback).
    int epmdPort() const { return epmdPort_; }

private:
    struct Node;
    bool MakeNetwork(std::string *why);
    void RemoveNetwork();
    bool MakeHostNamespace(int index, Host *host, std::string *why);
    void PlaceNodes();
    void WriteFiles();
    bool StartEpmd(const std::string &nameSpace);
    void LaunchNode(int i);
    bool AwaitNode(int i, double seconds);
    bool JoinAndMakeUser();
    std::map<std::string, std::string> CliEnv() const;
    bool Fail(const std::string &why);
    void TearDown();

    pid_t pid_;
    std::string dir_;
    std::string prefix_;  // wmc<pid>: names of namespaces, links and the bridge
    std::string subnet_;  // "10.77.N." when isolated
    std::string subnetLock_;
    bool isolated_ = false;
    bool bridgeMade_ = false;
    bool haveNft_ = false;
    bool ready_ = false;
    int epmdPort_ = 0;
    int hostCount_ = 0;
    std::string cookie_, vhost_, user_, password_, error_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<std::string> nameSpaces_;  // every namespace made, nodes' and further hosts'
    std::vector<std::unique_ptr<Process>> epmds_;
};

/// The argument vector that runs argv inside the network namespace (ip netns exec NS ...), or
/// argv itself for an empty namespace; with an empty argv, the launcher alone (for
/// GatewayProcess).
std::vector<std::string> InNamespace(const std::string &nameSpace, std::vector<std::string> argv);

/// One cluster for a whole test binary: started before the first test, stopped after the
/// last. Register it in the test file with
///     const auto *kCluster = ::testing::AddGlobalTestEnvironment(new testsupport::RabbitClusterEnvironment);
/// and reach it with RabbitClusterEnvironment::cluster(). Tests that stop a node or cut one
/// off undo it before they end, so the next test finds three running nodes.
class RabbitClusterEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    /// The shared cluster, or nullptr before SetUp and after TearDown.
    static RabbitCluster *cluster();
};

}  // namespace testsupport

// One RabbitMQ node for every test of a binary, started before the first and stopped after
// the last; and its queues made with wendmark-queues --store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/rabbit_node.h"

namespace amqptest {

inline testsupport::RabbitNode *&Node() {
    static testsupport::RabbitNode *node = nullptr;
    return node;
}

class RabbitEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Node() = new testsupport::RabbitNode(); }
    void TearDown() override {
        delete Node();
        Node() = nullptr;
    }
};

/// In a test's SetUp: fails the test with the node's log when it did not start.
#define ASSERT_RABBIT_RUNNING() ASSERT_TRUE(amqptest::Node()->running()) << amqptest::Node()->error()

/// wendmark-queues --store URL ARGS... on the node.
inline testsupport::ProcessResult Queues(std::vector<std::string> args) {
    args.insert(args.begin(), {testsupport::BinPath("wendmark-queues"), "--store", Node()->url()});
    return testsupport::Run(args, Node()->CredentialsEnv(), 30);
}

/// Fresh, empty queues of the type: deleted first when an earlier test left them.
inline bool FreshQueues(const std::vector<std::string> &names, const std::string &type = "quorum") {
    for (const std::string &name : names) Queues({"delete", name});
    std::vector<std::string> args = {"create", "--queue-type", type};
    args.insert(args.end(), names.begin(), names.end());
    return Queues(args).exitCode == 0;
}

}  // namespace amqptest

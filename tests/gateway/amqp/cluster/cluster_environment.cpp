// The one cluster that every test of this binary shares (RabbitClusterEnvironment::cluster()).
#include "tests/support/rabbit_cluster.h"

namespace {
const auto *const kClusterEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::RabbitClusterEnvironment);
}  // namespace

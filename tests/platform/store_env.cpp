// The store environment of the platform test binary.
#include "tests/platform/store_env.h"

namespace platformtest {

testsupport::TempDir StoreEnvironment::dir_;

namespace {
const auto *registered = ::testing::AddGlobalTestEnvironment(new StoreEnvironment);
}  // namespace

}  // namespace platformtest

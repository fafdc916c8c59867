// Test support: a fresh store directory with the queues the benchmark programs' process tests run on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "qmgr/qmgr.h"
#include "tests/support/bench_queues.h"
#include "tests/support/process.h"

namespace testsupport {

/// A store of the test's own holding the benchmark queue and the two sync queues, kept open
/// so that the test can look into it while the programs run. Header only: its users link qmgr.
class BenchStore {
public:
    BenchStore() = default;
    ~BenchStore() { qm_store_close(store_); }
    BenchStore(const BenchStore &) = delete;
    BenchStore &operator=(const BenchStore &) = delete;

    /// Opens the store and creates the three queues; a fatal failure when it cannot, which
    /// called from SetUp leaves the test's body unrun.
    void Open() {
        ASSERT_EQ(qm_store_open(dir_.path().c_str(), &store_), QM_OK);
        for (const char *name : {kBench, kSendSync, kReceiveSync}) ASSERT_EQ(qm_create(store_, name), QM_OK);
    }

    const std::string &dir() const { return dir_.path(); }
    qm_store *store() const { return store_; }
    /// The environment that points a program at this store.
    std::map<std::string, std::string> Env() const { return {{"WENDMARK_QM_DIR", dir_.path()}}; }

    /// The messages on the queue, those taken under a unit not yet ended among them.
    uint64_t Depth(const char *name) const {
        qm_queue_info info{};
        EXPECT_EQ(qm_info(store_, name, &info), QM_OK);
        return info.depth + info.inFlight;
    }

private:
    TempDir dir_;
    qm_store *store_ = nullptr;
};

}  // namespace testsupport

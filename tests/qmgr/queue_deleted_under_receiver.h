// A benchmark receiver asleep on its queue while wendmark-queues deletes the queue and makes it
// again: shared by the tests of the programs that must end on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qmgr/qmgr.h"
#include "tests/qmgr/qm_waiters.h"
#include "tests/support/process.h"

namespace qmtest {

struct EndOnDelete {
    testsupport::ProcessResult receiver;
    double secondsAfterDelete = -1;  // from the delete's end to the receiver's
};

/// Waits until the receiver sleeps on queue, deletes and creates the queue with the real tool,
/// and waits (up to ten seconds) for the receiver to end.
inline EndOnDelete DeleteUnderReceiver(testsupport::Process &receiver, qm_store *store, const std::string &dir,
                                       const char *queue) {
    EndOnDelete result;
    if (!WaitForWaiters(store, queue, 1)) {
        ADD_FAILURE() << "the receiver never slept on " << queue;
        return result;
    }
    auto tool = [&](const char *command) {
        testsupport::ProcessResult r =
            testsupport::Run({testsupport::BinPath("wendmark-queues"), "--dir", dir, command, queue});
        EXPECT_EQ(r.exitCode, 0) << command << ": " << r.err;
    };
    tool("delete");
    auto deleted = std::chrono::steady_clock::now();
    tool("create");
    result.receiver = receiver.Wait(10);
    result.secondsAfterDelete = std::chrono::duration<double>(std::chrono::steady_clock::now() - deleted).count();
    return result;
}

}  // namespace qmtest

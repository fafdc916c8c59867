// Waiting for readiness in tests: polls a queue's count of sleeping gets, so that a test puts
// or cancels only once the other side really sleeps, however loaded the machine.
#pragma once

#include <chrono>
#include <thread>

#include "qmgr/qmgr.h"

namespace qmtest {

/// Polls qm_info until exactly n gets sleep on the queue. False when the deadline passes
/// first (generous: a loaded machine may take long to run the other side) or the queue
/// cannot be read.
inline bool WaitForWaiters(qm_store *store, const char *name, uint32_t n, double seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        qm_queue_info info{};
        if (qm_info(store, name, &info) != QM_OK) return false;
        if (info.waiters == n) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace qmtest

// Test support: a receiving and a sending benchmark program run side by side.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

struct PairResult {
    ProcessResult sent;
    ProcessResult received;
};

/// Starts the receiver, then the sender, and waits for both (the sender first), each for up
/// to timeoutSeconds.
inline PairResult RunReceiverThenSender(const std::vector<std::string> &receiver, const std::vector<std::string> &sender,
                                        const std::map<std::string, std::string> &env, double timeoutSeconds) {
    Process r(receiver, env);
    Process s(sender, env);
    PairResult pair;
    pair.sent = s.Wait(timeoutSeconds);
    pair.received = r.Wait(timeoutSeconds);
    return pair;
}

}  // namespace testsupport

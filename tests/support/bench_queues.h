// Test support: the store queues that the benchmark programs' process tests run on, by MSMQ path name.
#pragma once

namespace testsupport {

/// The benchmark queue; WendmarkMqi reaches the same queue as QM\WM\bench.
constexpr char kBench[] = "WM\\bench";
/// The queues of the sender's and of the receiver's sync message (-zs, -zr).
constexpr char kSendSync[] = "WM\\ssync";
constexpr char kReceiveSync[] = "WM\\rsync";

}  // namespace testsupport

// Every sender with every receiver across the products: WendmarkNative and WendmarkMqi on one
// store, in both sync modes. Their sync messages must find each other through the identifier
// forms each side writes (20-byte MSMQ-style ids, 24-byte MQI MsgIds and the "ZK7B" form).
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bench_store.h"
#include "tests/support/process.h"
#include "tests/support/program_pair.h"

namespace {

using testsupport::BinPath;
using testsupport::ProcessResult;

// One store queue seen through both APIs: the MSMQ path WM\bench is the MQI queue bench of
// queue manager WM.
struct Product {
    const char *program;
    const char *bench;
    const char *sendSync;
    const char *receiveSync;
};
const Product kNative = {"WendmarkNative", "WM\\bench", "WM\\ssync", "WM\\rsync"};
const Product kMqi = {"WendmarkMqi", "QM\\WM\\bench", "WM\\ssync", "WM\\rsync"};

struct PairCase {
    const char *label;
    Product sender;
    Product receiver;
    const char *syncSwitch;
};
void PrintTo(const PairCase &c, std::ostream *os) { *os << c.label; }

class CrossPairs : public ::testing::TestWithParam<PairCase> {
protected:
    void SetUp() override { store_.Open(); }

    std::vector<std::string> Command(const Product &p, std::vector<std::string> args, const char *syncSwitch) {
        args.insert(args.begin(), BinPath(p.program));
        args.insert(args.end(), {"-q", p.bench, syncSwitch, p.sendSync, p.receiveSync});
        return args;
    }

    uint64_t Depth(const char *name) { return store_.Depth(name); }

    testsupport::BenchStore store_;
};

std::string Output(const ProcessResult &r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

TEST_P(CrossPairs, AgreeOnTheTotalAndEmptyTheQueues) {
    const PairCase &c = GetParam();
    auto [sent, received] = testsupport::RunReceiverThenSender(
        Command(c.receiver, {"-r", "100", "128", "-t", "2"}, c.syncSwitch),
        Command(c.sender, {"-sr", "50", "128", "-t", "4"}, c.syncSwitch), store_.Env(), 40);

    ASSERT_EQ(sent.exitCode, 0) << Output(sent);
    ASSERT_EQ(received.exitCode, 0) << Output(received);
    EXPECT_NE(sent.out.find("Total messages:\t200 Sent\n"), std::string::npos) << sent.out;
    EXPECT_NE(received.out.find("Total messages:\t200 Received\n"), std::string::npos) << received.out;
    EXPECT_EQ(Depth("WM\\bench"), 0u);
    EXPECT_EQ(Depth("WM\\ssync"), 0u);
    EXPECT_EQ(Depth("WM\\rsync"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrossPairs,
    ::testing::Values(PairCase{"NativeToMqiSendThenReceive", kNative, kMqi, "-zs"},
                      PairCase{"MqiToNativeSendThenReceive", kMqi, kNative, "-zs"},
                      PairCase{"NativeToMqiReceiveWhileSending", kNative, kMqi, "-zr"},
                      PairCase{"MqiToNativeReceiveWhileSending", kMqi, kNative, "-zr"}),
    [](const ::testing::TestParamInfo<PairCase> &info) { return std::string(info.param.label); });

}  // namespace

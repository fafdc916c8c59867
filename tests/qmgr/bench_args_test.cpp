// qmgr_bench's command line: --help and the arguments it refuses end before any measuring.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

// Runs the program once per table row and checks its exit code, which stream opens with the usage
// text, and that stdout names no store.
TEST(QmgrBenchArguments, HelpAndRefusalsEndWithTheUsage) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        bool usageOnStdout;
    };
    const Case cases[] = {
        {{"--help"}, 0, true},
        {{"-x"}, 2, false},
        {{"--dir"}, 2, false},
        {{"/tmp/a", "/tmp/b"}, 2, false},
    };
    for (const Case &c : cases) {
        // A row needs at least one argument, since its first labels the failures.
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv{testsupport::BinPath("qmgr_bench")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::ProcessResult r = testsupport::Run(argv, {}, 30);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        const std::string &usage = c.usageOnStdout ? r.out : r.err;
        // A backward search from position 0 can match only at the very start, so more text may
        // follow the usage line but none may precede it.
        EXPECT_EQ(usage.rfind("Usage: qmgr_bench [--help] [STORE_DIR]\n", 0), 0u) << usage;
        EXPECT_EQ(r.out.find("store:"), std::string::npos);  // no store was opened
    }
}

}  // namespace

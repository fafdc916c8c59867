// Replays the committed fuzz corpus through the harnesses, so the inputs found stay tested
// with any compiler; a harness check that fails aborts the test.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_harness.h"

namespace {

// A directory that cannot be opened gives an empty list, which Replay reports as a failure. Names
// starting with a dot are skipped, which also drops the directory's own two entries.
std::vector<std::string> CorpusFiles(const std::string &harness) {
    std::string dir = std::string(WENDMARK_FUZZ_CORPUS) + "/" + harness;
    std::vector<std::string> files;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    // readdir promises no order, and a harness may keep static state between inputs, so sorting
    // gives each run the same sequence.
    std::sort(files.begin(), files.end());
    return files;
}

void Replay(const std::string &harness, int (*function)(const uint8_t *, size_t)) {
    std::vector<std::string> files = CorpusFiles(harness);
    ASSERT_FALSE(files.empty()) << "no corpus for " << harness;
    for (const std::string &file : files) {
        // The trace reaches only gtest failures; a failed FUZZ_CHECK aborts before it is printed.
        SCOPED_TRACE(file);
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << "cannot read " << file;
        // The extra parentheses keep this from parsing as a function declaration. An empty file is
        // replayed too, with size 0.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(function(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace

TEST(FuzzReplay, FrameStream) { Replay("frame_stream", FuzzFrameStream); }
TEST(FuzzReplay, WireRequest) { Replay("wire_request", FuzzWireRequest); }
TEST(FuzzReplay, GatewaySession) { Replay("gateway_session", FuzzGatewaySession); }
TEST(FuzzReplay, MsgUnpack) { Replay("msg_unpack", FuzzMsgUnpack); }
TEST(FuzzReplay, ExtensionBuffer) { Replay("extension_buffer", FuzzExtensionBuffer); }
TEST(FuzzReplay, CommandLine) { Replay("command_line", FuzzCommandLine); }

// The process identification of the logon, the user name and the context-list mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "remote_client/WINVER/winspsctx.h"

namespace {

std::string Identification(const char *path, DWORD process, DWORD thread, uint32_t length = 40) {
    std::vector<char> buffer(length, '#');
    EXPECT_TRUE(FormatProcessIdentification(path, process, thread, buffer.data(), length));
    return std::string(buffer.data());
}

TEST(ProcessIdentification, NameWithoutExtensionAndTheTwoIds) {
    struct Case {
        const char *path;
        DWORD process, thread;
        const char *expected;
    };
    const Case cases[] = {
        {"C:\\tools\\qtool.run.exe", 0x1A4, 0xB04, "qtool.run(01A4-0B04)"},
        // The cut at the last dot comes first: in a name without extension it falls into
        // the directory name.
        {"C:\\my.dir\\prog", 0x1A4, 0xB04, "my(01A4-0B04)"},
        {"/usr/local/bin/WendmarkRemote", 0xFFFF, 0x1, "WendmarkRemote(FFFF-0001)"},
        {"relative/dir\\mixed.bin", 0xabc, 0xdef, "mixed(0ABC-0DEF)"},
        {"plain", 0, 0, "plain(0000-0000)"},
        {"C:\\x\\abcdefghijklmnopqrstuvwxyz0123456789.exe", 0x10, 0x20, "abcdefghijklmnopqrstuvwxyz0(0010-0020)"},
    };
    for (const Case &c : cases) EXPECT_EQ(Identification(c.path, c.process, c.thread), c.expected) << c.path;
}

TEST(ProcessIdentification, LongIdsTakeTheirDigitsFromTheName) {
    const char *path = "/opt/abcdefghijklmnopqrstuvwxyz0123456789";
    // Linux ids often need five to seven digits, and any id may need eight.
    EXPECT_EQ(Identification(path, 0x3A2B1, 0x3A2B5), "abcdefghijklmnopqrstuvwxy(3A2B1-3A2B5)");
    EXPECT_EQ(Identification(path, 0xFFFFFFFF, 0x123456), "abcdefghijklmnopqrstu(FFFFFFFF-123456)");
    for (uint32_t length : {24u, 25u, 30u, 40u}) {
        for (DWORD id : {0x1u, 0xFFFFu, 0x10000u, 0x3FFFFFu, 0xFFFFFFFFu}) {
            const std::string text = Identification(path, id, id, length);
            EXPECT_LT(text.size(), length) << text;
            EXPECT_NE(text.find(')'), std::string::npos) << "ids cut off: " << text;
        }
    }
}

TEST(ProcessIdentification, OfThisProcessAndThread) {
    char buffer[40];
    ASSERT_TRUE(GetProcessIdentification(buffer, sizeof buffer));
    char ids[24];
    std::snprintf(ids, sizeof ids, "(%4.4X-%4.4X)", GetCurrentProcessId(), GetCurrentThreadId());
    const std::string text = buffer;
    ASSERT_GE(text.size(), std::strlen(ids));
    EXPECT_EQ(text.substr(text.size() - std::strlen(ids)), ids);
    EXPECT_EQ(text.rfind("remote_client_", 0), 0u) << text;  // the test program's own name
}

TEST(ProcessIdentification, BufferBelow24IsReported) {
    char buffer[23];
    testing::internal::CaptureStdout();
    EXPECT_FALSE(GetProcessIdentification(buffer, 23));
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Gwxstub Error: Modulename buffer to small expected 24 found 23 ()\r\n"
                        "In function: GetProcessIdentification on line ",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find(" of file GWXSTUB\\WINVER\\winspsfc(V1.0 (Build 22)).\r\n"), std::string::npos) << out;
}

TEST(UserName, IsTheLoginName) {
    char buffer[41] = {};
    DWORD size = sizeof buffer;
    ASSERT_TRUE(GetUserName(buffer, &size));
    EXPECT_GT(std::strlen(buffer), 0u);
    EXPECT_EQ(size, std::strlen(buffer) + 1);
}

TEST(ClientListLock, ExcludesThreadsThatTakeItFirstTogether) {
    // Run in a fresh process (one test per process under CTest), so these are the first
    // locks of the process: a mutex made twice would let two increments interleave.
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> ready{0};
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < kRounds; ++i) {
                lockClientList();
                const long seen = counter;
                if (i % 64 == 0) std::this_thread::yield();
                counter = seen + 1;
                unlockClientList();
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace

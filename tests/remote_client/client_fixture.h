// Shared helpers of the client tests: fresh threads (a thread starts without a client
// context), captured output, the expected logon frame, and short replies.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "remote_client/WINVER/winspsctx.h"
#include "remote_client/msg.h"
#include "remote_client/rvclntcx.h"
#include "tests/protocol_fixtures/frames.h"
#include "tests/remote_client/scripted_gateway.h"

namespace rctest {

/// Runs body on a new thread; whatever context it made is removed when it ends, so a later
/// thread that happens to get the same id starts clean.
inline void OnNewThread(const std::function<void()> &body) {
    std::thread thread([&] {
        body();
        freeClientCtx(GetCurrentThreadId());
    });
    thread.join();
}

/// Standard output of body, report blocks included.
inline std::string Printed(const std::function<void()> &body) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

inline size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

/// The calling thread's identification as the logon sends it.
inline std::string ThisThreadIdentification() {
    char buffer[40] = {};
    EXPECT_TRUE(GetProcessIdentification(buffer, sizeof buffer));
    return buffer;
}

/// The logon request: opcode 257 and the four logon entries, domain, user and password
/// scrambled after their conversion to EBCDIC.
inline Bytes LogonFrame(const std::string &identification, const std::string &domain, const std::string &user,
                        const std::string &password) {
    const uint8_t *key = MSGScrambleKey();
    return Frame(257)
        .LogonText(0x20001, Ebcdic(identification))
        .LogonText(0x20002, Scrambled(Ebcdic(domain), key))
        .LogonText(0x20003, Scrambled(Ebcdic(user), key))
        .LogonText(0x20004, Scrambled(Ebcdic(password), key))
        .Done();
}

/// A reply with the header only.
inline Bytes Reply(uint32_t opcode, uint32_t status = 0) { return Frame(opcode, status).Done(); }

/// Accepts any logon and answers it with success.
inline Step AnyLogon() { return Step{{}, Reply(257), 0}; }

/// The environment of a client test: no gateway settings unless the test sets them, and a
/// receive time-out that ends a broken test quickly.
class ClientTest : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("RV_DEFAULT_GW");
        unsetenv("RV_DEFAULT_PORT");
        setenv("RV_TIMEOUT", "5", 1);
    }
    void ExpectClean(ScriptedGateway &gateway) {
        gateway.Stop();
        for (const std::string &problem : gateway.problems()) ADD_FAILURE() << problem;
    }
};

}  // namespace rctest

// The client with a malformed WENDMARK_SCRAMBLE_KEY (set for this binary by CTest, as a user
// would set it before the program starts, since the client reads it once per process): the
// logon is refused before any connect, with one line on standard error naming the setting,
// once for the process.
#include "tests/remote_client/client_fixture.h"

namespace rctest {
namespace {

TEST_F(ClientTest, AMalformedScrambleKeyRefusesTheLogonBeforeAnyConnect) {
    ASSERT_STREQ(std::getenv("WENDMARK_SCRAMBLE_KEY"), "5A3C96E10F7B48D2FF") << "CTest sets it for this binary";
    ScriptedGateway gateway({AnyLogon()});
    OnNewThread([&] {
        std::string printed, errors;
        testing::internal::CaptureStderr();
        printed = Printed([&] {
            EXPECT_EQ(CMQConnect("127.0.0.1", gateway.port(), "ORBE", "CMQ_OPER", "", nullptr), nullptr);
        });
        errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errors, "WENDMARK_SCRAMBLE_KEY wants 16 hexadecimal digits; the logon is refused\n");
        // The usual report of a failed logon, with the client's own failure status.
        EXPECT_EQ(printed.rfind("Gwxstub Error: Client logon to CorvaneMQ Server failed, return code 0xc00e0001 ()\r\n", 0),
                  0u)
            << printed;
        EXPECT_EQ(findClientCtx(GetCurrentThreadId()), nullptr);
    });
    // A queue call of a thread without a context tries the logon again and fails the same
    // way; standard error has been told already.
    setenv("RV_DEFAULT_GW", "127.0.0.1", 1);
    setenv("RV_DEFAULT_PORT", std::to_string(gateway.port()).c_str(), 1);
    OnNewThread([&] {
        testing::internal::CaptureStderr();
        const std::string printed = Printed([] { EXPECT_EQ(MQCloseQueue(5), MQ_ERROR); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_NE(printed.find("Client logon to CorvaneMQ Server failed, return code 0xc00e0001"), std::string::npos)
            << printed;
    });
    ExpectClean(gateway);
    EXPECT_TRUE(gateway.connections().empty());
}

}  // namespace
}  // namespace rctest

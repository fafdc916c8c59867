// A reply that comes after the client's receive time-out: the call fails with MQ_ERROR and
// prints nothing, the connection is closed, and the thread's next call fails.
#include <chrono>

#include "tests/remote_client/client_fixture.h"

namespace rctest {
namespace {

TEST_F(ClientTest, ReplyAfterTheReceiveTimeOutFailsSilentlyAndClosesTheConnection) {
    setenv("RV_TIMEOUT", "1", 1);
    // The gateway holds the receive for longer than the client waits.
    ScriptedGateway gateway({AnyLogon(), Step{{}, Reply(8), 2500}});
    OnNewThread([&] {
        ASSERT_NE(CMQConnect("127.0.0.1", gateway.port(), "ORBE", "CMQ_OPER", "", nullptr), nullptr);
        const auto start = std::chrono::steady_clock::now();
        const std::string quiet = Printed([] {
            EXPECT_EQ(MQReceiveMessage(5, 60000, MQ_ACTION_RECEIVE, nullptr, nullptr, nullptr, MQ_NO_CURSOR,
                                       MQ_NO_TRANSACTION),
                      MQ_ERROR);
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(quiet, "");
        EXPECT_GE(seconds, 0.9);
        EXPECT_LT(seconds, 2.4) << "the client waited for the late reply";

        const std::string out = Printed([] { EXPECT_EQ(MQCloseQueue(5), MQ_ERROR); });
        EXPECT_EQ(out.rfind("Gwxstub Error: Error could not send message to socket (WSAENOTSOCK)\r\n", 0), 0u) << out;
        EXPECT_NE(findClientCtx(GetCurrentThreadId()), nullptr) << "the context stays; no new logon";
    });
    gateway.Stop();
    ASSERT_EQ(gateway.connections().size(), 1u);
    EXPECT_EQ(gateway.connections()[0].requests.size(), 2u);
    EXPECT_TRUE(gateway.connections()[0].peerClosed);
}

}  // namespace
}  // namespace rctest

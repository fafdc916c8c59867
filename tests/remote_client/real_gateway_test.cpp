// The client against the real gateway program over loopback: logon against its accounts
// file, path name, open, a transaction of two sends, receives of both, close.
#include <cstring>

#include "tests/gateway/gateway_fixture.h"
#include "tests/remote_client/client_fixture.h"

namespace rctest {
namespace {

// Runs the client's calls against a live gateway process, so logon, transactions and message ids
// come from real replies and not from a script. SetUp leaves the gateway ready, with the queue
// .\rcq created and the port known; each test then logs on for itself inside OnNewThread.
class RealGatewayTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        unsetenv("WENDMARK_SCRAMBLE_KEY");  // both sides use the default key
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test tries to
        // connect to a gateway that did not start.
        ASSERT_TRUE(gateway_.ready()) << gateway_.Log();
        ASSERT_TRUE(gateway_.CreateQueues({".\\rcq"}));
        port_ = gateway_.port();
    }

    gwtest::Gateway gateway_;  // the account ORBE\CMQ_OPER with an empty password
    int port_ = 0;
};

// One property set for both directions. props and values hold addresses of this object's own
// arrays, so use a Message where it was constructed: a copy would still point into the original.
struct Message {
    uint8_t body[64] = {};
    uint8_t id[20] = {};
    PROPID ids[3] = {PROPID_M_BODY, PROPID_M_BODY_SIZE, PROPID_M_MSGID};
    MQPROPVARIANT values[3];
    MqStatus statuses[3] = {};
    MQMSGPROPS props{3, ids, values, statuses};

    // The text must fit the 64 bytes of body.
    explicit Message(const std::string &text) {
        std::memset(values, 0, sizeof values);
        std::memcpy(body, text.data(), text.size());
        values[0].vt = VT_VECTOR | VT_UI1;
        // Text to send gives its own length, so "first" offers 5 bytes; empty text marks a receive
        // buffer and offers all 64.
        values[0].caub.cElems = static_cast<ULONG>(text.empty() ? sizeof body : text.size());
        values[0].caub.pElems = body;
        values[1].vt = VT_UI4;
        values[1].ulVal = static_cast<ULONG>(text.size());
        values[2].vt = VT_VECTOR | VT_UI1;
        values[2].caub.cElems = sizeof id;
        values[2].caub.pElems = id;
    }
};

TEST_F(RealGatewayTest, SendInATransactionAndReceiveThroughTheGateway) {
    OnNewThread([&] {
        ASSERT_NE(CMQConnect("127.0.0.1", port_, "ORBE", "CMQ_OPER", "", nullptr), nullptr);
        char formatName[256] = {};
        DWORD length = sizeof formatName;
        ASSERT_EQ(MQPathNameToFormatName(".\\rcq", formatName, &length), 0);
        EXPECT_EQ(std::string(formatName).rfind("DIRECT=OS:", 0), 0u) << formatName;

        QUEUEHANDLE sender = 0, receiver = 0;
        ASSERT_EQ(MQOpenQueue(formatName, MQ_SEND_ACCESS, MQ_DENY_NONE, &sender), 0);
        ASSERT_EQ(MQOpenQueue(formatName, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &receiver), 0);
        EXPECT_NE(sender, 0u);

        DWORD transaction = 0;
        ASSERT_EQ(MQBeginTransaction(&transaction), 0);
        // MSMQ reserves the values 0 to 3 for constants such as MQ_NO_TRANSACTION and
        // MQ_SINGLE_MESSAGE, so the id of a begun transaction must lie above them.
        EXPECT_GT(transaction, 3u);
        Message first("first"), second("second");
        ASSERT_EQ(MQSendMessage(sender, &first.props, transaction), 0);
        ASSERT_EQ(MQSendMessage(sender, &second.props, transaction), 0);
        EXPECT_NE(std::memcmp(first.id, second.id, 20), 0) << "each sent message gets its own id";
        // Not visible before the commit.
        Message early("");
        // With a wait of 0 the call returns at once, and the time-out status means that no message
        // is visible yet.
        EXPECT_EQ(MQReceiveMessage(receiver, 0, MQ_ACTION_RECEIVE, &early.props, nullptr, nullptr, MQ_NO_CURSOR,
                                   MQ_NO_TRANSACTION),
                  MQ_ERROR_IO_TIMEOUT);
        ASSERT_EQ(CommitRemoteTransaction(&transaction, 0, 0, 0), 0);

        // The order of this list also checks that messages arrive in the order they were sent.
        for (Message *sent : {&first, &second}) {
            Message got("");
            ASSERT_EQ(MQReceiveMessage(receiver, 1000, MQ_ACTION_RECEIVE, &got.props, nullptr, nullptr, MQ_NO_CURSOR,
                                       MQ_NO_TRANSACTION),
                      0);
            // The size in got starts at 0, so 5 for "first" and 6 for "second" can only come from
            // the receive.
            EXPECT_EQ(got.values[1].ulVal, sent->values[1].ulVal);
            EXPECT_EQ(std::memcmp(got.body, sent->body, sent->values[1].ulVal), 0);
            EXPECT_EQ(std::memcmp(got.id, sent->id, 20), 0);
        }
        // A third receive finds nothing, so the commit delivered exactly the two messages.
        EXPECT_EQ(MQReceiveMessage(receiver, 0, MQ_ACTION_RECEIVE, nullptr, nullptr, nullptr, MQ_NO_CURSOR,
                                   MQ_NO_TRANSACTION),
                  MQ_ERROR_IO_TIMEOUT);
        EXPECT_EQ(MQCloseQueue(sender), 0);
        EXPECT_EQ(MQCloseQueue(receiver), 0);
        EXPECT_NE(MQCloseQueue(receiver), 0) << "a closed handle is refused";
    });
}

TEST_F(RealGatewayTest, WrongPasswordIsRefused) {
    OnNewThread([&] {
        const std::string out = Printed(
            [&] { EXPECT_EQ(CMQConnect("127.0.0.1", port_, "ORBE", "CMQ_OPER", "wrong", nullptr), nullptr); });
        EXPECT_NE(out.find("Client logon to CorvaneMQ Server failed, return code 0x"), std::string::npos) << out;
        EXPECT_EQ(out.find("wrong"), std::string::npos) << "the password is never printed";
        // A refused logon must leave no context registered for this thread.
        EXPECT_EQ(findClientCtx(GetCurrentThreadId()), nullptr);
    });
}

}  // namespace
}  // namespace rctest

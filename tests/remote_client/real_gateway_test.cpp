// The client against the real gateway program over loopback: logon against its accounts
// file, path name, open, a transaction of two sends, receives of both, close.
#include <crypt.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>

#include "tests/remote_client/client_fixture.h"
#include "tests/support/process.h"

namespace rctest {
namespace {

using testsupport::BinPath;

// A crypt(3) hash of the password with the library's preferred method.
std::string Hash(const char *password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) == nullptr) return "";
    crypt_data data{};
    const char *hash = crypt_r(password, salt, &data);
    return hash != nullptr && hash[0] != '*' ? hash : "";
}

class RealGatewayTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        unsetenv("WENDMARK_SCRAMBLE_KEY");  // both sides use the default key
        env_ = {{"WENDMARK_QM_DIR", dir_.path() + "/store"}};
        const std::string hash = Hash("");
        ASSERT_FALSE(hash.empty());
        const std::string accounts = dir_.path() + "/accounts";
        std::ofstream(accounts) << "ORBE\\CMQ_OPER:" << hash << "\n";
        const auto created = testsupport::Run({BinPath("wendmark-queues"), "create", ".\\rcq"}, env_, 30);
        ASSERT_EQ(created.exitCode, 0) << created.out << created.err;

        gateway_.reset(new testsupport::Process(
            {BinPath("wendmark-gateway"), "--listen", "127.0.0.1:0", "--accounts", accounts}, env_));
        const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
        std::smatch match;
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            const std::string err = gateway_->ErrorSoFar();
            if (std::regex_search(err, match, listening)) port_ = std::stoi(match[1]);
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(port_, 0) << gateway_->ErrorSoFar();
    }
    void TearDown() override {
        if (gateway_) {
            gateway_->Signal(SIGTERM);
            gateway_->Wait(10);
        }
    }

    testsupport::TempDir dir_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<testsupport::Process> gateway_;
    int port_ = 0;
};

struct Message {
    uint8_t body[64] = {};
    uint8_t id[20] = {};
    PROPID ids[3] = {PROPID_M_BODY, PROPID_M_BODY_SIZE, PROPID_M_MSGID};
    MQPROPVARIANT values[3];
    MqStatus statuses[3] = {};
    MQMSGPROPS props{3, ids, values, statuses};

    explicit Message(const std::string &text) {
        std::memset(values, 0, sizeof values);
        std::memcpy(body, text.data(), text.size());
        values[0].vt = VT_VECTOR | VT_UI1;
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
        EXPECT_GT(transaction, 3u);
        Message first("first"), second("second");
        ASSERT_EQ(MQSendMessage(sender, &first.props, transaction), 0);
        ASSERT_EQ(MQSendMessage(sender, &second.props, transaction), 0);
        EXPECT_NE(std::memcmp(first.id, second.id, 20), 0) << "each sent message gets its own id";
        // Not visible before the commit.
        Message early("");
        EXPECT_EQ(MQReceiveMessage(receiver, 0, MQ_ACTION_RECEIVE, &early.props, nullptr, nullptr, MQ_NO_CURSOR,
                                   MQ_NO_TRANSACTION),
                  MQ_ERROR_IO_TIMEOUT);
        ASSERT_EQ(CommitRemoteTransaction(&transaction, 0, 0, 0), 0);

        for (Message *sent : {&first, &second}) {
            Message got("");
            ASSERT_EQ(MQReceiveMessage(receiver, 1000, MQ_ACTION_RECEIVE, &got.props, nullptr, nullptr, MQ_NO_CURSOR,
                                       MQ_NO_TRANSACTION),
                      0);
            EXPECT_EQ(got.values[1].ulVal, sent->values[1].ulVal);
            EXPECT_EQ(std::memcmp(got.body, sent->body, sent->values[1].ulVal), 0);
            EXPECT_EQ(std::memcmp(got.id, sent->id, 20), 0);
        }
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
        EXPECT_EQ(findClientCtx(GetCurrentThreadId()), nullptr);
    });
}

}  // namespace
}  // namespace rctest

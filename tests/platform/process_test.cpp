// The platform across processes: a waiting get in one process woken by a send in another,
// a unit whose process dies, and messages that outlive their sender.
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/platform/store_env.h"
#include "tests/qmgr/qm_waiters.h"
#include "tests/support/hex_digits.h"

namespace platformtest {
namespace {

// Checks the store across process borders by starting the peer program on the same store
// directory, which this map passes on through the environment. Tests wait for a line of the peer's
// output before they act, then look at the queue from this process. They cover a get woken by
// another process's send, a message returned after its receiver dies, and messages that outlive a
// killed sender.
std::map<std::string, std::string> StoreEnv() { return {{"WENDMARK_QM_DIR", StoreEnvironment::Dir()}}; }

// Polls every 5 ms until the text appears or the time is up. It does not notice a child that has
// exited, so such a failure takes the full time.
bool WaitForOutput(testsupport::Process &process, const std::string &text, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (process.OutputSoFar().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

using testsupport::Hex;

HRESULT Send(QUEUEHANDLE queue, const char *text, uint8_t *id) {
    Props p;
    std::string body = text;
    p.Bytes(PROPID_M_BODY, body.data(), static_cast<ULONG>(body.size()));
    // The send fills these 20 bytes with the new message's id, so the caller's array must be that
    // large.
    p.Bytes(PROPID_M_MSGID, id, 20);
    return MQSendMessage(queue, p.Set(), MQ_NO_TRANSACTION);
}

std::string Receive(QUEUEHANDLE queue, DWORD timeout, HRESULT *status, uint8_t *id = nullptr) {
    char body[64];
    // Takes the id when the caller wants none, so the property set has the same shape either way.
    uint8_t scratch[20];
    Props p;
    p.Bytes(PROPID_M_BODY, body, sizeof body);
    p.Ui4(PROPID_M_BODY_SIZE, 0);
    p.Bytes(PROPID_M_MSGID, id != nullptr ? id : scratch, 20);
    *status = MQReceiveMessage(queue, timeout, MQ_ACTION_RECEIVE, p.Set(), nullptr, nullptr, nullptr, nullptr);
    return *status == MQ_OK ? std::string(body, p.Get(PROPID_M_BODY_SIZE).ulVal) : "";
}

TEST(PlatformProcesses, MqiGetInAnotherProcessWakesOnAnMsmqSend) {
    std::string name = NewQueue("QMP", "wake");
    testsupport::Process reader({testsupport::BinPath("platform_peer"), "mqi-get", "QMP", name.substr(4), "10000"},
                                StoreEnv());
    ASSERT_TRUE(WaitForOutput(reader, "ready", 10)) << reader.ErrorSoFar();
    // "ready" is printed before the get starts. Without this check the send could come first, and
    // the test would pass without any wake-up.
    ASSERT_TRUE(qmtest::WaitForWaiters(platform::ProcessStore(), name.c_str(), 1));  // it sleeps in the get
    QUEUEHANDLE sender = OpenMsmq(name, MQ_SEND_ACCESS);
    uint8_t id[20];
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(Send(sender, "crossed", id), MQ_OK);
    testsupport::ProcessResult result = reader.Wait(10);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    MQCloseQueue(sender);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The reader's get would wait 10 seconds, so ending in under 5 shows that the send woke it and
    // not its own timeout.
    EXPECT_LT(seconds, 5.0);
    // MsgId "ZK7B" and the MSMQ id; no correlation: 24 zero bytes.
    EXPECT_NE(result.out.find("got 0 0 crossed 5a4b3742" + Hex(id, 20) + " " + std::string(48, '0')),
              std::string::npos)
        << result.out;
}

TEST(PlatformProcesses, ReceivesOfAProcessThatDiesInsideItsTransactionReturn) {
    std::string name = NewQueue(".", "dies");
    QUEUEHANDLE sender = OpenMsmq(name, MQ_SEND_ACCESS);
    uint8_t sentId[20];
    ASSERT_EQ(Send(sender, "precious", sentId), MQ_OK);
    testsupport::ProcessResult taker =
        testsupport::Run({testsupport::BinPath("platform_peer"), "msmq-take-and-die", name}, StoreEnv(), 20);
    ASSERT_EQ(taker.exitCode, 0) << taker.err;
    // Proves that the peer really held the message when it ended; without this, a message never
    // taken would pass as one returned.
    ASSERT_NE(taker.out.find("taken precious"), std::string::npos) << taker.out;

    QUEUEHANDLE receiver = OpenMsmq(name, MQ_RECEIVE_ACCESS);
    HRESULT status;
    uint8_t gotId[20];
    // The receive may wait up to 5 seconds, which leaves the store time to give back the dead
    // process's message.
    EXPECT_EQ(Receive(receiver, 5000, &status, gotId), "precious");
    EXPECT_EQ(status, MQ_OK);
    // The same id shows that it is the original message, not a new one with the same text.
    EXPECT_EQ(memcmp(gotId, sentId, 20), 0);
    MQCloseQueue(sender);
    MQCloseQueue(receiver);
}

TEST(PlatformProcesses, SentMessagesOutliveAKilledSender) {
    std::string name = NewQueue(".", "killed");
    testsupport::Process sender({testsupport::BinPath("platform_peer"), "msmq-send-and-hang", name}, StoreEnv());
    // The peer prints "sent" after both sends have succeeded, so the kill cannot come before them.
    ASSERT_TRUE(WaitForOutput(sender, "sent", 10)) << sender.ErrorSoFar();
    sender.Signal(SIGKILL);
    // Waits for the process to be gone, so the receives below run without a living sender.
    sender.Wait(10);

    QUEUEHANDLE receiver = OpenMsmq(name, MQ_RECEIVE_ACCESS);
    HRESULT status;
    // The express message survives too, since its sender's death is not the store's, and the two
    // arrive in the order sent.
    EXPECT_EQ(Receive(receiver, 1000, &status), "express");
    EXPECT_EQ(Receive(receiver, 1000, &status), "durable");
    // A third receive with no wait finds nothing, so neither message was duplicated.
    EXPECT_EQ(Receive(receiver, 0, &status), "");
    EXPECT_EQ(status, MQ_ERROR_IO_TIMEOUT);
    MQCloseQueue(receiver);
}

}  // namespace
}  // namespace platformtest

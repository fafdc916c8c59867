// wendmark-gateway as a process, spoken to byte by byte: what it refuses (and that it goes
// on serving afterwards), the receive rules (buffers, waits, clients that leave), handles
// per connection, the clean stop, and its command line.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/gateway/gateway_fixture.h"
#include "tests/gateway/raw_client.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace {

using frames::Frame;
using gwtest::RawClient;
using gwtest::Reply;
using gwtest::ReplyItem;
using gwtest::ReceiveRequest;
using gwtest::SendRequest;

const char kQueue[] = "WM\\q1";
const char kOtherQueue[] = "WM\\q2";
constexpr uint32_t kSend = 2, kReceive = 1;  // MQ_SEND_ACCESS, MQ_RECEIVE_ACCESS

class GatewayServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gateway_.ready()) << gateway_.Log();
        ASSERT_TRUE(gateway_.CreateQueues({kQueue, kOtherQueue}));
    }

    // A new connection that has logged on with the default account.
    std::unique_ptr<RawClient> LoggedOn() {
        auto client = std::make_unique<RawClient>(gateway_.port());
        EXPECT_TRUE(client->connected());
        EXPECT_EQ(client->Logon("ORBE", "CMQ_OPER", ""), 0u);
        return client;
    }

    // The gateway still serves: a fresh connection logs on and resolves a path name.
    void ExpectStillServing() {
        auto client = LoggedOn();
        EXPECT_NE(client->Open(kQueue, kSend), 0u) << gateway_.Log();
    }

    gwtest::Gateway gateway_{{{"ORBE\\CMQ_OPER", ""}, {"LAB\\alice", "secret-pw"}}, {"--max-frame", "4096"}};
};

TEST_F(GatewayServer, RefusesEverythingButALogonFirst) {
    RawClient client(gateway_.port());
    Reply r = client.Call(Frame(16).ApiText(0x1000B, kQueue).ApiU4(0x10001, 256).Done());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.version, 0x12345678u);
    EXPECT_EQ(r.opcode, 16u);
    EXPECT_EQ(r.status, gwtest::kAccessDenied);
    EXPECT_TRUE(r.items.empty());
    // The same connection may still log on, and is then served.
    EXPECT_EQ(client.Logon("orbe", "cmq_oper", ""), 0u);  // names compare without case
    EXPECT_NE(client.Open(kQueue, kSend), 0u);

    // A logon is small: a frame over 4 KiB before one ends the connection, unanswered.
    RawClient large(gateway_.port());
    ASSERT_TRUE(large.Send(Frame(257).PropBytes(9, std::string(5000, 'a')).Done()));
    EXPECT_TRUE(large.EndedByPeer(3000));
    EXPECT_TRUE(gateway_.WaitForLog("frame of 5068 bytes before a logon, over the limit of 4096", 3)) << gateway_.Log();
}

// Frames are cut where TCP cuts them: one arriving a byte at a time, two in one write.
TEST_F(GatewayServer, FramesAreReadWhateverTheirCuts) {
    auto client = LoggedOn();
    std::vector<uint8_t> lookup = Frame(16).ApiText(0x1000B, kQueue).ApiU4(0x10001, 256).Done();
    for (uint8_t byte : lookup) {
        ASSERT_TRUE(client->Send({byte}));
        ASSERT_TRUE(testsupport::WaitUntilServerHasRead(gateway_.port(), 10));  // read before the next comes
    }
    Reply r = client->Receive();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 0u);
    ASSERT_NE(r.Find(16, 0x10002), nullptr);
    const std::string formatName = r.Find(16, 0x10002)->bytes;
    EXPECT_EQ(formatName.rfind("DIRECT=OS:", 0), 0u) << formatName;
    EXPECT_EQ(r.Find(16, 0x10001)->number, formatName.size() + 1);  // with its terminator

    std::vector<uint8_t> two = Frame(99).Done();
    std::vector<uint8_t> second = Frame(16).ApiText(0x1000B, "WM\\nosuch").ApiU4(0x10001, 256).Done();
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(client->Send(two));
    r = client->Receive();
    EXPECT_EQ(r.opcode, 99u);
    EXPECT_EQ(r.status, gwtest::kUnsupported);
    r = client->Receive();
    EXPECT_EQ(r.opcode, 16u);
    EXPECT_EQ(r.status, 0xC00E0003u);  // MQ_ERROR_QUEUE_NOT_FOUND
}

TEST_F(GatewayServer, WrongPasswordIsRefusedAndNeverLogged) {
    struct Case {
        const char *domain, *user, *password;
    };
    const Case refused[] = {{"LAB", "alice", "secret-PW"}, {"LAB", "alice", ""}, {"LAB", "bob", "secret-pw"},
                            {"ORBE", "CMQ_OPER", "x"}, {"", "alice", "secret-pw"}};
    for (const Case &c : refused) {
        SCOPED_TRACE(std::string(c.domain) + "\\" + c.user);
        RawClient client(gateway_.port());
        EXPECT_EQ(client.Logon(c.domain, c.user, c.password), gwtest::kAccessDenied);
        EXPECT_TRUE(client.ClosedByPeer());
    }
    RawClient alice(gateway_.port());
    EXPECT_EQ(alice.Logon("LAB", "alice", "secret-pw"), 0u);
    EXPECT_NE(alice.Open(kQueue, kReceive), 0u);
    EXPECT_TRUE(gateway_.WaitForLog("LAB\\alice (rawclient(0001-0002)) accepted", 3)) << gateway_.Log();
    EXPECT_EQ(gateway_.CountInLog(") refused"), 5u);
    EXPECT_EQ(gateway_.Log().find("secret"), std::string::npos) << gateway_.Log();
}

TEST_F(GatewayServer, HandlesBelongToTheirConnection) {
    auto a = LoggedOn();
    auto b = LoggedOn();
    uint32_t queueA = a->Open(kQueue, kSend);
    uint32_t queueB = b->Open(kQueue, kSend);
    ASSERT_NE(queueA, 0u);
    ASSERT_NE(queueB, 0u);
    EXPECT_NE(queueA, queueB);
    Reply begun = a->Call(Frame(22).ApiU4(0x1000E, 0).Done());
    ASSERT_EQ(begun.status, 0u);
    ASSERT_NE(begun.Find(16, 0x1000E), nullptr);
    uint32_t txA = begun.Find(16, 0x1000E)->number;
    EXPECT_GT(txA, 3u);

    EXPECT_EQ(b->Call(SendRequest(queueA, "x")).status, gwtest::kInvalidHandle);
    EXPECT_EQ(b->Call(ReceiveRequest(queueA, 0).Done()).status, gwtest::kInvalidHandle);
    EXPECT_EQ(b->Call(Frame(11).ApiU4(0x10005, queueA).Done()).status, gwtest::kInvalidHandle);
    EXPECT_EQ(b->Call(SendRequest(queueB, "x", txA)).status, gwtest::kTransactionUsage);
    Reply commit = b->Call(Frame(23).ApiU4(0x1000E, txA).ApiU4(0x10016, 0).ApiU4(0x10017, 0)
                               .ApiU4(0x10018, 0).Done());
    EXPECT_EQ(commit.status, gwtest::kInvalidHandle);
    EXPECT_EQ(gateway_.Depth(kQueue), 0);

    // The owner still has both, and its transaction carries its send to the commit.
    EXPECT_EQ(a->Call(SendRequest(queueA, "in unit", txA)).status, 0u);
    EXPECT_EQ(gateway_.Depth(kQueue), 0);
    commit = a->Call(Frame(23).ApiU4(0x1000E, txA).ApiU4(0x10016, 0).ApiU4(0x10017, 0)
                         .ApiU4(0x10018, 0).Done());
    EXPECT_EQ(commit.status, 0u);
    EXPECT_EQ(gateway_.Depth(kQueue), 1);
    EXPECT_EQ(a->Call(Frame(11).ApiU4(0x10005, queueA).Done()).status, 0u);
    EXPECT_EQ(a->Call(Frame(11).ApiU4(0x10005, queueA).Done()).status, gwtest::kInvalidHandle);
}

// Each bad request gets its error status on a connection that goes on serving; a frame that
// cannot be followed ends only its own connection.
TEST_F(GatewayServer, BadRequestsGetAnErrorStatusAndTheServerGoesOn) {
    auto client = LoggedOn();
    uint32_t queue = client->Open(kQueue, kSend);
    ASSERT_NE(queue, 0u);
    std::vector<uint8_t> oversized = Frame(7).ApiU4(0x10005, queue).PropBytes(9, std::string(5000, 'a')).Done();
    std::vector<uint8_t> cutItem = Frame(7).ApiU4(0x10005, queue).Done();
    cutItem.resize(cutItem.size() - 2);
    cutItem[3] = uint8_t(cutItem.size());
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
        uint32_t opcode, status;
    };
    const Case cases[] = {
        {"frame over --max-frame", oversized, 7, gwtest::kTooLarge},
        {"unknown opcode", Frame(99).ApiU4(0x10005, queue).Done(), 99, gwtest::kUnsupported},
        {"opcode not served", Frame(1).ApiU4(0x10001, 0).Done(), 1, gwtest::kUnsupported},
        {"item cut off", cutItem, 7, gwtest::kInvalidParameter},
        {"string longer than the frame", Frame(16).Head(16, 0x1000B, 31).U32(0x7FFFFFFF).U32(0x7FFFFFFF).Done(), 16,
         gwtest::kInvalidParameter},
        {"vector count overflowing", Frame(7).Head(2, 9, 0x1013).U32(0x40000001).U32(0x40000001).Done(), 7,
         gwtest::kInvalidParameter},
        {"unknown value type", Frame(7).Head(2, 9, 0x55).U32(0).Done(), 7, gwtest::kInvalidParameter},
        {"item kind of replies", Frame(7).Head(3, 9, 19).U32(0).Done(), 7, gwtest::kInvalidParameter},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = client->Call(c.frame);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.opcode, c.opcode);
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(gateway_.Depth(kQueue), 0);
    EXPECT_EQ(client->Call(SendRequest(queue, "still here")).status, 0u);
    EXPECT_EQ(gateway_.Depth(kQueue), 1);

    for (std::vector<uint8_t> lengthWord : {std::vector<uint8_t>{0, 0, 0, 8}, {0xFF, 0xFF, 0xFF, 0xF0}}) {
        RawClient broken(gateway_.port());
        ASSERT_TRUE(broken.Send(lengthWord));
        EXPECT_TRUE(broken.ClosedByPeer());
    }
    ExpectStillServing();
}

TEST_F(GatewayServer, SendReplyCarriesItemsUpToTheLastOutput) {
    auto client = LoggedOn();
    uint32_t queue = client->Open(kQueue, kSend);
    Reply r = client->Call(Frame(7)
                               .ApiU4(0x10005, queue)
                               .ApiU4(0x1000E, 0)
                               .PropBytes(9, "hello")
                               .PropText(11, "a label")
                               .PropBytes(2, std::string(20, '\0'))
                               .PropU1(5, 1)
                               .Done());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.items.size(), 3u);  // body, label, message id; nothing after the id
    EXPECT_EQ(r.items[0].id, 9u);
    EXPECT_EQ(r.items[0].vt, 0x1011);
    EXPECT_EQ(r.items[0].len1, 0u);  // an input: its own type and no bytes
    EXPECT_EQ(r.items[1].id, 11u);
    EXPECT_EQ(r.items[1].vt, 31);
    EXPECT_EQ(r.items[1].len1, 0u);
    EXPECT_EQ(r.items[2].id, 2u);
    ASSERT_EQ(r.items[2].len1, 20u);
    EXPECT_NE(r.items[2].bytes, std::string(20, '\0'));
}

TEST_F(GatewayServer, ReceiveKeepsToTheAnnouncedBuffers) {
    auto client = LoggedOn();
    uint32_t out = client->Open(kQueue, kSend);
    uint32_t in = client->Open(kQueue, kReceive);
    std::string body(100, 'b');
    ASSERT_EQ(client->Call(Frame(7).ApiU4(0x10005, out).ApiU4(0x1000E, 0).PropBytes(9, body)
                               .PropText(11, "hello world").Done())
                  .status,
              0u);

    // A body larger than the buffer: overflow, its size told, the message stays.
    Reply r = client->Call(ReceiveRequest(in, 0).PropBodyRoom(10).PropU4(10, 0).Done());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, gwtest::kBufferOverflow);
    const ReplyItem *size = r.Find(2, 10);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->number, 100u);
    ASSERT_NE(r.Find(2, 9), nullptr);
    EXPECT_LE(r.Find(2, 9)->len1, 10u);
    EXPECT_EQ(gateway_.Depth(kQueue), 1);

    // A label longer than its room is cut below the room, its length property the full one;
    // the body comes whole, without asking for its size.
    r = client->Call(ReceiveRequest(in, 0).PropBodyRoom(200).PropText(11, std::string(6, ' ')).PropU4(12, 6).Done());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[0].bytes, body);
    EXPECT_EQ(r.items[1].bytes, "hello");
    EXPECT_EQ(r.items[1].len2, 5u);
    EXPECT_EQ(r.items[2].number, 12u);  // "hello world" and its terminator
    EXPECT_EQ(gateway_.Depth(kQueue), 0);

    r = client->Call(ReceiveRequest(in, 100).PropBodyRoom(200).Done());
    EXPECT_EQ(r.status, gwtest::kTimeout);
    EXPECT_TRUE(r.items.empty());
}

// A client that leaves during a wait takes nothing; a connection that ends aborts its
// transaction, returning what it had received.
TEST_F(GatewayServer, ClientsThatLeaveTakeNothing) {
    {
        auto waiting = LoggedOn();
        uint32_t in = waiting->Open(kQueue, kReceive);
        ASSERT_TRUE(waiting->Send(ReceiveRequest(in, 0xFFFFFFFF).PropBodyRoom(100).Done()));
        // The wait holds up no other connection.
        auto other = LoggedOn();
        uint32_t out2 = other->Open(kOtherQueue, kSend), in2 = other->Open(kOtherQueue, kReceive);
        ASSERT_EQ(other->Call(SendRequest(out2, "elsewhere")).status, 0u);
        Reply r = other->Call(ReceiveRequest(in2, 1000).PropBodyRoom(100).Done());
        EXPECT_EQ(r.status, 0u);
        ASSERT_TRUE(testsupport::WaitUntilServerHasRead(gateway_.port(), 10));  // the receive is in its hands
    }
    ASSERT_TRUE(gateway_.WaitForLog("closed (client closed) after 4 requests", 3)) << gateway_.Log();

    auto client = LoggedOn();
    uint32_t out = client->Open(kQueue, kSend);
    ASSERT_EQ(client->Call(SendRequest(out, "for the next reader")).status, 0u);
    EXPECT_EQ(gateway_.Depth(kQueue), 1);

    {
        auto inUnit = LoggedOn();
        uint32_t in = inUnit->Open(kQueue, kReceive);
        uint32_t tx = inUnit->Call(Frame(22).ApiU4(0x1000E, 0).Done()).Find(16, 0x1000E)->number;
        Reply r = inUnit->Call(ReceiveRequest(in, 1000, tx).PropBodyRoom(100).Done());
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.items[0].bytes, "for the next reader");
    }
    ASSERT_TRUE(gateway_.WaitForLog("1 open transactions aborted", 3)) << gateway_.Log();

    uint32_t in = client->Open(kQueue, kReceive);
    Reply r = client->Call(ReceiveRequest(in, 1000).PropBodyRoom(100).Done());
    EXPECT_EQ(r.status, 0u);
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0].bytes, "for the next reader");
    EXPECT_EQ(gateway_.Depth(kQueue), 0);
}

// A message that arrives just after a waiting client has closed its connection, before the
// gateway has looked at the connection again, is taken for nobody: it stays queued.
TEST_F(GatewayServer, AMessageForAClientThatJustLeftStaysQueued) {
    auto sender = LoggedOn();
    uint32_t out = sender->Open(kQueue, kSend);
    {
        auto waiting = LoggedOn();
        uint32_t in = waiting->Open(kQueue, kReceive);
        ASSERT_TRUE(waiting->Send(ReceiveRequest(in, 0xFFFFFFFF).PropBodyRoom(100).Done()));
        ASSERT_TRUE(testsupport::WaitUntilServerHasRead(gateway_.port(), 10));  // the receive is in its hands
    }
    ASSERT_EQ(sender->Call(SendRequest(out, "nobody read this")).status, 0u);
    ASSERT_TRUE(gateway_.WaitForLog("connection 2: closed (client closed)", 3)) << gateway_.Log();
    EXPECT_EQ(gateway_.Depth(kQueue), 1);

    uint32_t in = sender->Open(kQueue, kReceive);
    Reply r = sender->Call(ReceiveRequest(in, 1000).PropBodyRoom(100).Done());
    EXPECT_EQ(r.status, 0u);
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0].bytes, "nobody read this");
    EXPECT_EQ(gateway_.Depth(kQueue), 0);
}

TEST_F(GatewayServer, StopsCleanlyOnSigtermDuringAWait) {
    auto client = LoggedOn();
    uint32_t in = client->Open(kQueue, kReceive);
    ASSERT_TRUE(client->Send(ReceiveRequest(in, 0xFFFFFFFF).PropBodyRoom(100).Done()));
    ASSERT_TRUE(testsupport::WaitUntilServerHasRead(gateway_.port(), 10));  // the receive is in its hands
    testsupport::ProcessResult result = gateway_.Stop(10);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("stopped"), std::string::npos) << result.err;
    EXPECT_TRUE(client->ClosedByPeer());
}

// Accounts that nobody can log on with are worth a warning at the start, not a refusal: an
// operator may lock every account on purpose.
TEST(GatewayStart, WarnsWhenNoAccountHasAUsableHash) {
    testsupport::TempDir dir;
    struct Case {
        const char *file;
        bool warned;
    };
    const Case cases[] = {{"ORBE\\CMQ_OPER:*\nLAB\\bob:!\n", true},
                          {"# nobody\n", true},
                          {"ORBE\\CMQ_OPER:*\nLAB\\alice:$6$salt$hash\n", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string accounts = dir.path() + "/accounts";
        FILE *f = std::fopen(accounts.c_str(), "w");
        std::fputs(c.file, f);
        std::fclose(f);
        testsupport::GatewayProcess gateway({"--accounts", accounts}, {{"WENDMARK_QM_DIR", dir.path() + "/store"}});
        ASSERT_TRUE(gateway.ready()) << gateway.Log();
        EXPECT_EQ(gateway.CountInLog("warning: the accounts file " + accounts + " holds no usable hash"),
                  c.warned ? 1u : 0u)
            << gateway.Log();
    }
}

TEST(GatewayCommandLine, ExitCodesAndMessages) {
    testsupport::TempDir dir;
    std::string accounts = dir.path() + "/accounts";
    FILE *f = std::fopen(accounts.c_str(), "w");
    std::fputs("ORBE\\CMQ_OPER:$6$abc$def\n", f);
    std::fclose(f);
    std::string broken = dir.path() + "/broken";
    f = std::fopen(broken.c_str(), "w");
    std::fputs("# comment\nno-separator-here\n", f);
    std::fclose(f);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string text;  // in standard output for 0, in standard error otherwise
        std::map<std::string, std::string> env = {};
    };
    const Case cases[] = {
        {{"--help"}, 0, "--max-frame BYTES"},
        {{"--accounts", accounts, "--bogus"}, 2, "unknown option '--bogus'"},
        {{"--listen", "127.0.0.1:1"}, 2, "--accounts FILE is required"},
        {{"--accounts", accounts, "--listen", "127.0.0.1:99999"}, 2, "--listen wants HOST:PORT"},
        {{"--accounts", accounts, "--max-frame", "12"}, 2, "--max-frame wants"},
        {{"--accounts", accounts, "--logon-timeout", "0"}, 2, "--logon-timeout wants a number of seconds from 1"},
        {{"--accounts", accounts, "--logon-timeout=3601"}, 2, "--logon-timeout wants"},
        // A store directory that cannot be made: the gateway names it and does not start.
        {{"--accounts", accounts, "--listen", "127.0.0.1:0"}, 1,
         "cannot open the queue store in " + accounts + "/store", {{"WENDMARK_QM_DIR", accounts + "/store"}}},
        {{"--accounts", accounts, "--scramble-key", "12345"}, 2, "--scramble-key wants 16 hexadecimal digits"},
        // A malformed setting stops the gateway; it never falls back to the default key.
        {{"--accounts", accounts}, 2, "wendmark-gateway: WENDMARK_SCRAMBLE_KEY wants 16 hexadecimal digits\n",
         {{"WENDMARK_SCRAMBLE_KEY", "5A3C96E10F7B48D"}}},
        {{"--accounts", dir.path() + "/none"}, 1, "cannot read accounts file"},
        {{"--accounts", broken}, 1, "broken:2: expected DOMAIN\\USER:HASH"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {testsupport::BinPath("wendmark-gateway")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.back());
        testsupport::ProcessResult r = testsupport::Run(argv, c.env, 10);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE((c.exitCode == 0 ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
    }

    // A port that is taken: a clear message and status 1.
    gwtest::Gateway first;
    ASSERT_TRUE(first.ready());
    testsupport::ProcessResult r = testsupport::Run(
        {testsupport::BinPath("wendmark-gateway"), "--accounts", accounts, "--listen",
         "127.0.0.1:" + std::to_string(first.port())},
        {}, 10);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos) << r.err;
}

}  // namespace

// Client contexts, logon and the queue calls against a scripted gateway on loopback: the
// request frames byte for byte, the outputs taken from scripted replies, and the checks
// that must not send anything.
#include <atomic>
#include <cstring>
#include <set>
#include <vector>

#include "tests/remote_client/client_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/prop_variants.h"

namespace rctest {
namespace {

// Runs real client calls against a gateway that plays back a script and records what it receives.
// A test lists steps, each pairing the expected request bytes with a reply, then connects and
// makes its calls on a fresh thread, because a context belongs to the thread that made it. The
// script starts again for every connection, so one list can serve several threads. Settings are
// read from the environment when a context is made, so tests change them before connecting. The
// gateway is stopped before its recorded connections and mismatches are read, and a mismatch found
// there becomes a test failure.
const char *kLocal = "127.0.0.1";

// MQCloseQueue of queue handle 5: header of opcode 11 and one API parameter.
const Bytes kCloseQueue5 = {
    0x00, 0x00, 0x00, 0x40, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x0B,  // length, version, opcode
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // reserved1-3
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // reserved4-5
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // status, reserved6
    0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x05,                          // kind 16, 0x10005
    0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // VT_UI4, reserved
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,                          // status 0, handle 5
};

// Connects with an empty password, which counts as given; a null one would make the logon triple
// incomplete and be refused. The result is null when the logon fails and also when the thread
// already has a context.
ClientCtx *ConnectDefault(int port) { return CMQConnect(kLocal, port, "ORBE", "CMQ_OPER", "", nullptr); }

using testsupport::Block;
using testsupport::Number;
using testsupport::Value;

MQPROPVARIANT Byte(uint8_t n) {
    MQPROPVARIANT v = Value(VT_UI1);
    v.bVal = n;
    return v;
}

// Distinct neighbouring values reveal a shifted or shortened copy: Sequence(1, 20) gives 1 to 20.
// Values past 255 start again at 0.
Bytes Sequence(uint8_t first, size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

TEST_F(ClientTest, LogonCarriesScrambledEbcdicDomainUserAndAnEmptyPassword) {
    OnNewThread([] {
        // Taken on the thread that connects, since the logon carries the identification of its own
        // thread; a value from the main thread would not match.
        const std::string identification = ThisThreadIdentification();
        const Bytes logon = LogonFrame(identification, "ORBE", "CMQ_OPER", "");
        ScriptedGateway gateway({Step{logon, Reply(257)}});
        ClientCtx *context = nullptr;
        // An ASSERT in this inner function leaves only the inner function, so the context is freed
        // and the gateway stopped even after a failed connect.
        const std::string out = Printed([&] {
            context = ConnectDefault(gateway.port());
            ASSERT_NE(context, nullptr);
            // A second connect on the thread: null, silently, and the first stays in use.
            EXPECT_EQ(ConnectDefault(gateway.port()), nullptr);
            EXPECT_EQ(getClientCtx(), context);
            EXPECT_EQ(context->ownerThread, GetCurrentThreadId());
            EXPECT_EQ(context->timeout, 5);
        });
        EXPECT_EQ(out, "");
        // Removing the context here, rather than when the thread ends, closes the client's side
        // before the gateway is stopped and its log read.
        freeClientCtx(GetCurrentThreadId());
        // The steps of ExpectClean are written out because this lambda captures nothing and so
        // cannot call a member of the fixture.
        gateway.Stop();
        for (const std::string &problem : gateway.problems()) ADD_FAILURE() << problem;
        // One connection with one request shows that the second connect above was turned down
        // before it reached the network.
        ASSERT_EQ(gateway.connections().size(), 1u);
        EXPECT_EQ(gateway.connections()[0].requests.size(), 1u);

        // The entries by hand: 4 and 8 scrambled bytes, and a password of length 0 last.
        ASSERT_EQ(logon.size(), 40 + (28 + identification.size()) + (28 + 4) + (28 + 8) + 28);
        const uint8_t *key = MSGScrambleKey();
        // Skips the header, the whole identification entry and the fixed part of the domain entry,
        // which puts the domain's first byte at 96 + n.
        const size_t domainAt = 40 + 28 + identification.size() + 28;
        // Scrambling is an XOR of each EBCDIC byte with the key byte at the same position, and the
        // domain starts at key[0].
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(logon[domainAt + i], Ebcdic("ORBE")[i] ^ key[i]);
        // An empty password adds no bytes after its entry's fixed part, so the frame ends with
        // that entry's last 8 bytes, all zero.
        EXPECT_EQ(Bytes(logon.end() - 8, logon.end()), Bytes(8, 0));
    });
}

TEST_F(ClientTest, PartialLogonTripleIsRefusedWithoutTouchingTheNetwork) {
    struct Case {
        const char *domain, *user, *password;
    };
    // Null means missing and "" means given. The cases leave out user and password, then the
    // domain alone, then the password alone; each must be refused.
    for (const Case &c : {Case{"ORBE", nullptr, nullptr}, Case{nullptr, "CMQ_OPER", ""}, Case{"ORBE", "CMQ_OPER", nullptr}}) {
        // The script would accept a logon, so one sent by mistake would succeed and show up in the
        // connection list instead of passing unnoticed.
        ScriptedGateway gateway({AnyLogon()});
        OnNewThread([&] {
            const std::string out = Printed([&] {
                EXPECT_EQ(CMQConnect(kLocal, gateway.port(), c.domain, c.user, c.password, nullptr), nullptr);
            });
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means that the output begins with this text. The source line number after it is left
            // open.
            EXPECT_EQ(out.rfind("Gwxstub Error: DomainName/UserName/Password are invalid ()\r\n"
                                "In function: RVLogon on line ",
                                0),
                      0u)
                << out;
            EXPECT_EQ(Count(out, "Called from function: addClientCtx on line "), 1u) << out;
            EXPECT_EQ(findClientCtx(GetCurrentThreadId()), nullptr);
        });
        ExpectClean(gateway);
        EXPECT_TRUE(gateway.connections().empty());
    }
}

TEST_F(ClientTest, RefusedLogonReportsTheStatusClosesTheSocketAndLeavesNoContext) {
    // One status has its high bit set and the other is a small number; any status but 0 in the
    // logon reply must fail the connect.
    for (uint32_t status : {0xC00E0025u, 0x5u}) {
        ScriptedGateway gateway({Step{{}, Reply(257, status)}});
        OnNewThread([&] {
            const std::string out = Printed([&] { EXPECT_EQ(ConnectDefault(gateway.port()), nullptr); });
            char heading[120];
            // Built with the same number format as the report, so the two values appear as
            // 0xc00e0025 and 0x5.
            std::snprintf(heading, sizeof heading,
                          "Gwxstub Error: Client logon to CorvaneMQ Server failed, return code %#x ()\r\n"
                          "In function: RVLogon on line ",
                          status);
            EXPECT_EQ(out.rfind(heading, 0), 0u) << out;
            EXPECT_NE(out.find(" of file GWXSTUB\\rvclntcx(V1.0 (Build 22)).\r\nSource date "), std::string::npos)
                << out;
            // One report block with one caller: the failure is printed where it is found, and the
            // function above adds its name without starting a second report.
            EXPECT_EQ(Count(out, "Gwxstub Error: "), 1u) << out;
            EXPECT_EQ(Count(out, "Called from function: "), 1u) << out;
            EXPECT_NE(out.find("Called from function: addClientCtx on line "), std::string::npos) << out;
            EXPECT_EQ(findClientCtx(GetCurrentThreadId()), nullptr);
        });
        ExpectClean(gateway);
        ASSERT_EQ(gateway.connections().size(), 1u);
        // The connection was accepted before the logon failed, so the client has to close it
        // itself; no context is left that could do so later.
        EXPECT_TRUE(gateway.connections()[0].peerClosed);
    }
}

TEST_F(ClientTest, RefusedConnectionReportsTheSocketErrorAndTheLogonPath) {
    // Held for the whole test, so the object that provides the refused port still exists while the
    // client tries to connect.
    const testsupport::RefusingPort refusing;
    const int port = refusing.port();
    OnNewThread([&] {
        const std::string out = Printed([&] { EXPECT_EQ(ConnectDefault(port), nullptr); });
        EXPECT_EQ(out.rfind("Gwxstub Error: Could not establish connection to CorvaneMQ Server (WSAECONNREFUSED)\r\n"
                            "In function: EstablishConnection on line ",
                            0),
                  0u)
            << out;
        const size_t logon = out.find("Called from function: RVLogon on line ");
        const size_t context = out.find("Called from function: addClientCtx on line ");
        EXPECT_NE(logon, std::string::npos) << out;
        EXPECT_NE(context, std::string::npos) << out;
        // The report lists the call path from the inside out: EstablishConnection failed, called
        // from RVLogon, which was called from addClientCtx.
        EXPECT_LT(logon, context) << out;
        // Two callers, not three, because the failing function itself is printed under "In
        // function:".
        EXPECT_EQ(Count(out, "Called from function: "), 2u) << out;
        EXPECT_EQ(findClientCtx(GetCurrentThreadId()), nullptr);
    });
}

TEST_F(ClientTest, ReceiveTimeOutOfAContextComesFromTheSetting) {
    ScriptedGateway gateway({AnyLogon()});
    struct Case {
        const char *setting;  // null: unset
        int32_t timeout;
    };
    // Unset, 0 and text without a number all fall back to 30 seconds. Otherwise the leading number
    // counts: " 12s" gives 12, with the blank skipped and the trailing letter ignored.
    for (const Case &c : {Case{nullptr, 30}, Case{"0", 30}, Case{"abc", 30}, Case{"7", 7}, Case{" 12s", 12}}) {
        if (c.setting == nullptr) {
            unsetenv("RV_TIMEOUT");
        } else {
            setenv("RV_TIMEOUT", c.setting, 1);
        }
        // Each case needs its own thread, because a second connect on the same thread returns null
        // and would not read the new setting.
        OnNewThread([&] {
            ClientCtx *context = ConnectDefault(gateway.port());
            ASSERT_NE(context, nullptr);
            EXPECT_EQ(context->timeout, c.timeout) << (c.setting ? c.setting : "unset");
        });
    }
    ExpectClean(gateway);
    // One connection for each of the five cases, all answered by the same one-step script.
    EXPECT_EQ(gateway.connections().size(), 5u);
}

TEST_F(ClientTest, FirstCallWithoutContextLogsOnAsTheCurrentUser) {
    // The logon step accepts anything because the identification is known only once the thread
    // runs; the recorded frame is compared at the end instead.
    ScriptedGateway gateway({AnyLogon(), Step{kCloseQueue5, Reply(11)}});
    // Both settings are in place before the thread starts, as the first queue call reads them to
    // find the gateway.
    setenv("RV_DEFAULT_GW", kLocal, 1);
    setenv("RV_DEFAULT_PORT", std::to_string(gateway.port()).c_str(), 1);
    std::string identification;
    OnNewThread([&] {
        identification = ThisThreadIdentification();
        EXPECT_EQ(Printed([] {
                      // The context comes first, so even a call with a bad argument logs on.
                      EXPECT_EQ(MQBeginTransaction(nullptr), MQ_ERROR_INVALID_PARAMETER);
                      EXPECT_EQ(MQCloseQueue(5), 0);
                  }),
                  "");
        // The context made on demand stays with the thread after the calls, so later calls reuse
        // its connection.
        ASSERT_NE(findClientCtx(GetCurrentThreadId()), nullptr);
    });
    ExpectClean(gateway);
    char user[64] = {};
    // GetUserNameA takes the buffer size in this variable and replaces it with the length of the
    // name, so it has to be set before the call.
    DWORD size = sizeof user;
    ASSERT_TRUE(GetUserNameA(user, &size));
    ASSERT_EQ(gateway.connections().size(), 1u);
    // Two requests, the logon and the close: the refused MQBeginTransaction set up the context but
    // sent no frame of its own.
    ASSERT_EQ(gateway.connections()[0].requests.size(), 2u);
    // An automatic logon uses an empty domain, the name of the current user and an empty password.
    EXPECT_EQ(gateway.connections()[0].requests[0], LogonFrame(identification, "", user, ""));
}

TEST_F(ClientTest, NoGatewaySettingIsReportedAndTheNextCallTriesAgain) {
    OnNewThread([] {
        const std::string out = Printed([] {
            // A failed attempt leaves nothing behind, so the second call looks for the gateway
            // again and prints its own report; that makes the count of 2 below.
            EXPECT_EQ(MQCloseQueue(5), MQ_ERROR);
            EXPECT_EQ(MQCloseQueue(5), MQ_ERROR);
        });
        EXPECT_EQ(Count(out, "Gwxstub Error: No CorvaneMQ Server found, check that the environment variable "
                             "RV_DEFAULT_GW is defined ()\r\nIn function: addClientCtx on line "),
                  2u)
            << out;
        EXPECT_EQ(findClientCtx(GetCurrentThreadId()), nullptr);
    });
    // Only the gateway is named now and the port stays unset from SetUp, so the search gets past
    // the first check and stops at the second.
    setenv("RV_DEFAULT_GW", kLocal, 1);
    OnNewThread([] {
        const std::string out = Printed([] { EXPECT_EQ(MQCloseQueue(5), MQ_ERROR); });
        EXPECT_EQ(out.rfind("Gwxstub Error: No port number found, check that the environment variable "
                            "RV_DEFAULT_PORT is defined ()\r\n",
                            0),
                  0u)
            << out;
    });
}

TEST_F(ClientTest, BadArgumentsAndRefusedPropertiesSendNothing) {
    ScriptedGateway gateway({AnyLogon()});
    OnNewThread([&] {
        // Connecting first keeps an automatic logon out of the way: the one request expected at
        // the end is this one.
        ASSERT_NE(ConnectDefault(gateway.port()), nullptr);
        char path[] = "host\\q";
        char buffer[256];
        DWORD zero = 0, room = sizeof buffer;
        QUEUEHANDLE handle = 0;
        // A count of 0 with null arrays is a valid property set, so the asynchronous receive below
        // can be refused only for its overlapped argument.
        MQMSGPROPS none{0, nullptr, nullptr, nullptr};
        int overlapped = 0;
        struct Case {
            const char *what;
            std::function<MqStatus()> call;
            MqStatus expected;
        };
        // Each call breaks one rule, except the first, which has a null path as well as a length
        // of 0 and so fixes the order: the length is judged first. All must return their status
        // without printing a report.
        const std::vector<Case> cases = {
            {"format-name length 0 before the path is looked at",
             [&] { return MQPathNameToFormatName(nullptr, buffer, &zero); }, MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL},
            {"null path name", [&] { return MQPathNameToFormatName(nullptr, buffer, &room); }, MQ_ERROR_INVALID_PARAMETER},
            {"null format-name buffer", [&] { return MQPathNameToFormatName(path, nullptr, &room); },
             MQ_ERROR_INVALID_PARAMETER},
            {"null length pointer", [&] { return MQPathNameToFormatName(path, buffer, nullptr); },
             MQ_ERROR_INVALID_PARAMETER},
            {"open without format name", [&] { return MQOpenQueue(nullptr, MQ_SEND_ACCESS, 0, &handle); },
             MQ_ERROR_INVALID_PARAMETER},
            {"open without handle place", [&] { return MQOpenQueue(path, MQ_SEND_ACCESS, 0, nullptr); },
             MQ_ERROR_INVALID_PARAMETER},
            {"send without properties", [&] { return MQSendMessage(7, nullptr, 0); }, MQ_ERROR_INVALID_PARAMETER},
            {"asynchronous receive",
             [&] { return MQReceiveMessage(7, 0, MQ_ACTION_RECEIVE, &none, &overlapped, nullptr, 0, 0); },
             MQ_ERROR_INVALID_PARAMETER},
            {"begin without handle place", [&] { return MQBeginTransaction(nullptr); }, MQ_ERROR_INVALID_PARAMETER},
            {"commit without handle place", [&] { return CommitRemoteTransaction(nullptr, 0, 0, 0); },
             MQ_ERROR_INVALID_PARAMETER},
        };
        const std::string out = Printed([&] {
            for (const Case &c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
        });
        EXPECT_EQ(out, "");
        // A refused call leaves the caller's length variables as they were.
        EXPECT_EQ(zero, 0u);
        EXPECT_EQ(room, sizeof buffer);

        // Property arrays that the check refuses: the first problem decides the status, each
        // refused entry carries its own.
        PROPID ids[2] = {PROPID_M_DELIVERY, PROPID_M_BODY};
        // The first value has a type that cannot be encoded, the second a valid type but 100 bytes
        // at a null pointer, so the entries are refused for different reasons.
        MQPROPVARIANT values[2] = {Value(VT_BOOL), Block(nullptr, 100)};
        // The start value is no real result, which tells a status that was written, even as 0,
        // from one left alone.
        MqStatus statuses[2] = {0x7777, 0x7777};
        MQMSGPROPS badType{2, ids, values, statuses};
        EXPECT_EQ(MQSendMessage(7, &badType, 0), MQ_ERROR_ILLEGAL_PROPERTY_VT);
        EXPECT_EQ(statuses[0], MQ_ERROR_ILLEGAL_PROPERTY_VT);
        EXPECT_EQ(statuses[1], MQ_ERROR_ILLEGAL_PROPERTY_VALUE);

        MqStatus bodyStatus[1] = {0x7777};
        // Uses only the second entry, the null body. On a receive the call fails with an invalid
        // parameter and the entry's status is cleared to 0, unlike in the send above.
        MQMSGPROPS nullBody{1, ids + 1, values + 1, bodyStatus};
        EXPECT_EQ(MQReceiveMessage(7, 0, MQ_ACTION_RECEIVE, &nullBody, nullptr, nullptr, 0, 0),
                  MQ_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(bodyStatus[0], 0);

        // Two properties are announced but there is no value array to read them from, so the call
        // is refused as a whole.
        MQMSGPROPS noValues{2, ids, nullptr, nullptr};
        EXPECT_EQ(MQSendMessage(7, &noValues, 0), MQ_ERROR_INVALID_PARAMETER);
    });
    ExpectClean(gateway);
    ASSERT_EQ(gateway.connections().size(), 1u);
    // The close sent nothing either: the log holds the logon frame alone, although several calls
    // were made on a live connection.
    EXPECT_EQ(gateway.connections()[0].requests.size(), 1u) << "only the logon may reach the gateway";
}

TEST_F(ClientTest, PathNameToFormatNameSendsPathAndRoomAndTakesNameAndLength) {
    const std::string name = "DIRECT=OS:wendmark01\\benchq001";
    ASSERT_EQ(name.size(), 30u);
    // The request gives the path and the room of 256 bytes. The reply gives the length before the
    // name, and both go back to the caller.
    ScriptedGateway gateway(
        {AnyLogon(), Step{Frame(16).ApiText(0x1000B, ".\\benchq001").ApiU4(0x10001, 256).Done(),
                          Frame(16).ApiU4(0x10001, 30).ApiText(0x10002, name).Done()}});
    OnNewThread([&] {
        ASSERT_NE(ConnectDefault(gateway.port()), nullptr);
        char buffer[256];
        // Filled with a visible character so that the string comparison below succeeds only if the
        // client writes a terminator after the 30 characters.
        std::memset(buffer, '#', sizeof buffer);
        DWORD length = 256;
        EXPECT_EQ(MQPathNameToFormatName(".\\benchq001", buffer, &length), 0);
        // The variable goes in as the room, 256, and comes back as the length of the name without
        // its terminator, 30.
        EXPECT_EQ(length, 30u);
        EXPECT_EQ(std::string(buffer), name);
    });
    ExpectClean(gateway);
}

TEST_F(ClientTest, OpenQueueTakesTheHandleOrKeepsTheCallersValue) {
    // One request serves both opens, since the same arguments must give the same bytes; only the
    // scripted replies differ.
    const Bytes request = Frame(6).ApiText(0x10002, "DIRECT=OS:h\\q").ApiU4(0x10007, 2).ApiU4(0x10008, 0).Done();
    ScriptedGateway gateway({AnyLogon(), Step{request, Frame(6).ApiU4(0x10005, 77).Done()},
                             Step{request, Reply(6, 0xC00E0003)}});
    OnNewThread([&] {
        ASSERT_NE(ConnectDefault(gateway.port()), nullptr);
        QUEUEHANDLE handle = 0x55;
        EXPECT_EQ(MQOpenQueue("DIRECT=OS:h\\q", MQ_SEND_ACCESS, MQ_DENY_NONE, &handle), 0);
        EXPECT_EQ(handle, 77u);
        // Reset after the first open stored 77, so that an unchanged value after the failed open
        // can be recognised.
        handle = 0x55;
        EXPECT_EQ(MQOpenQueue("DIRECT=OS:h\\q", MQ_SEND_ACCESS, MQ_DENY_NONE, &handle), MQ_ERROR_QUEUE_NOT_FOUND);
        // The failing reply has a header but no handle parameter, and the caller's variable is
        // written only when the reply brings a handle.
        EXPECT_EQ(handle, 0x55u);
    });
    ExpectClean(gateway);
}

TEST_F(ClientTest, SendMessageCarriesEveryPropertyAndTakesOutputsAndStatuses) {
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    // The queue handle and transaction come first, then the properties in the order of the
    // caller's array. A one-byte value is padded to 4 bytes, and the message id goes out as 20
    // zero bytes because its buffer is still empty.
    const Bytes request = Frame(7)
                              .ApiU4(0x10005, 77)
                              .ApiU4(0x1000E, 0x2A)
                              .Head(2, 9, 0x1011).Counted(5, 5, hello)
                              .Head(2, 10, 0x13).U32(5)
                              .Head(2, 5, 0x11).Raw({1, 0, 0, 0})
                              .Head(2, 7, 0x11).Raw({1, 0, 0, 0})
                              .Head(2, 2, 0x1011).Counted(20, 20, Bytes(20, 0))
                              .Done();
    // Inputs come back with their type, an empty value and their status; the id is an output.
    const Bytes reply = Frame(7)
                            .Head(2, 9, 0x1011, 0).Counted(0, 0, {})
                            .Head(2, 10, 0x13, 0).U32(0)
                            .Head(2, 5, 0x11, 0).Raw({0, 0, 0, 0})
                            .Head(2, 7, 0x11, 0x400E0003).Raw({0, 0, 0, 0})
                            .Head(2, 2, 0x1011, 0).Counted(20, 20, Sequence(1, 20))
                            .Done();
    ScriptedGateway gateway({AnyLogon(), Step{request, reply}});
    OnNewThread([&] {
        ASSERT_NE(ConnectDefault(gateway.port()), nullptr);
        uint8_t body[5] = {'h', 'e', 'l', 'l', 'o'};
        uint8_t id[20] = {};
        PROPID ids[5] = {PROPID_M_BODY, PROPID_M_BODY_SIZE, PROPID_M_DELIVERY, PROPID_M_JOURNAL, PROPID_M_MSGID};
        MQPROPVARIANT values[5] = {Block(body, 5), Number(5), Byte(MQMSG_DELIVERY_RECOVERABLE), Byte(MQMSG_DEADLETTER),
                                   Block(id, 20)};
        MqStatus statuses[5] = {};
        MQMSGPROPS props{5, ids, values, statuses};
        EXPECT_EQ(MQSendMessage(77, &props, 0x2A), 0);
        EXPECT_EQ(Bytes(id, id + 20), Sequence(1, 20));
        // A status of a single property reaches its own entry while the call as a whole still
        // returns 0.
        EXPECT_EQ(statuses[3], 0x400E0003);
        // The reply carries 0 for this property; copying it back would wipe out the caller's 5.
        // Only the message id is taken as an output here.
        EXPECT_EQ(values[1].ulVal, 5u) << "an input keeps its value";
        EXPECT_EQ(values[2].bVal, MQMSG_DELIVERY_RECOVERABLE);
        EXPECT_EQ(Bytes(body, body + 5), hello);
    });
    ExpectClean(gateway);
}

TEST_F(ClientTest, ReceiveMessageAnnouncesBuffersAndTakesEveryProperty) {
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    // The body is announced with 0 bytes used and room for 1000, so none of the buffer's old
    // content is sent. The label's room of 16 comes from its length property, and each entry
    // carries the status the caller had put in its array.
    const Bytes request = Frame(8)
                              .ApiU4(0x10005, 77)
                              .ApiU4(0x10009, 1000)
                              .ApiU4(0x1000A, 0)
                              .ApiU4(0x10006, 0)
                              .ApiU4(0x1000E, 3)
                              .Head(2, 9, 0x1011, 0x7777).Counted(0, 1000, {})
                              .Head(2, 10, 0x13, 0x7777).U32(0)
                              .Head(2, 11, 31, 0x7777).Counted(16, 16, Bytes(16, 0))
                              .Head(2, 12, 0x13, 0x7777).U32(16)
                              .Done();
    const Bytes reply = Frame(8)
                            .Head(2, 9, 0x1011, 0).Counted(5, 1000, hello)
                            .Head(2, 10, 0x13, 0).U32(5)
                            .Head(2, 11, 31, 0x400E0001).Counted(3, 3, Ebcdic("ABC"))
                            .Head(2, 12, 0x13, 0).U32(4)
                            .Done();
    // Without a property array the request ends after its five parameters: queue, time-out,
    // action, cursor and transaction.
    const Bytes emptyRequest =
        Frame(8).ApiU4(0x10005, 77).ApiU4(0x10009, 0).ApiU4(0x1000A, 0).ApiU4(0x10006, 0).ApiU4(0x1000E, 0).Done();
    ScriptedGateway gateway(
        {AnyLogon(), Step{request, reply}, Step{emptyRequest, Reply(8, 0xC00E001B)}});
    OnNewThread([&] {
        ASSERT_NE(ConnectDefault(gateway.port()), nullptr);
        // The fill byte makes it visible how far the client writes into the buffer.
        std::vector<uint8_t> body(1000, 0xEE);
        char label[16] = {};
        PROPID ids[4] = {PROPID_M_BODY, PROPID_M_BODY_SIZE, PROPID_M_LABEL, PROPID_M_LABEL_LEN};
        MQPROPVARIANT values[4] = {Block(body.data(), 1000), Number(0), Value(VT_LPWSTR), Number(16)};
        values[2].pszVal = label;
        MqStatus statuses[4] = {0x7777, 0x7777, 0x7777, 0x7777};
        MQMSGPROPS props{4, ids, values, statuses};
        EXPECT_EQ(MQReceiveMessage(77, 1000, MQ_ACTION_RECEIVE, &props, nullptr, nullptr, MQ_NO_CURSOR,
                                   MQ_SINGLE_MESSAGE),
                  0);
        EXPECT_EQ(Bytes(body.begin(), body.begin() + 5), hello);
        // Five bytes arrived, so the sixth must still hold the fill byte.
        EXPECT_EQ(body[5], 0xEE);
        // The count keeps describing the buffer, not the message, so a caller reads the received
        // length from the body size property, here 5.
        EXPECT_EQ(values[0].caub.cElems, 1000u) << "the caller's vector keeps its count";
        EXPECT_EQ(values[1].ulVal, 5u);
        EXPECT_STREQ(label, "ABC");
        // The label length is passed on as the reply gives it, 4, and is not worked out from the
        // three characters received.
        EXPECT_EQ(values[3].ulVal, 4u);
        EXPECT_EQ(statuses[0], 0);
        EXPECT_EQ(statuses[2], 0x400E0001);
        EXPECT_EQ(statuses[3], 0);

        // A null property pointer is allowed on a receive; the failing status in the reply header
        // becomes the return value.
        EXPECT_EQ(MQReceiveMessage(77, 0, MQ_ACTION_RECEIVE, nullptr, nullptr, nullptr, MQ_NO_CURSOR,
                                   MQ_NO_TRANSACTION),
                  MQ_ERROR_IO_TIMEOUT);
    });
    ExpectClean(gateway);
}

TEST_F(ClientTest, TransactionsSendTheCallersHandleAndTakeTheReplys) {
    // Each reply supplies the handle that the next request must carry: 0x11 is sent and 0x2A
    // returned, 0x2A is sent and 0x2B returned, then 0x2B is sent. A stale handle would break the
    // byte comparison.
    ScriptedGateway gateway({AnyLogon(),
                             Step{Frame(22).ApiU4(0x1000E, 0x11).Done(), Frame(22).ApiU4(0x1000E, 0x2A).Done()},
                             Step{Frame(23).ApiU4(0x1000E, 0x2A).ApiU4(0x10016, 0).ApiU4(0x10017, 0).ApiU4(0x10018, 0).Done(),
                                  Frame(23).ApiU4(0x1000E, 0x2B).Done()},
                             Step{Frame(23).ApiU4(0x1000E, 0x2B).ApiU4(0x10016, 1).ApiU4(0x10017, 2).ApiU4(0x10018, 3).Done(),
                                  Reply(23, 0xC00E0050)},
                             Step{kCloseQueue5, Reply(11)}});
    OnNewThread([&] {
        ASSERT_NE(ConnectDefault(gateway.port()), nullptr);
        DWORD transaction = 0x11;
        EXPECT_EQ(MQBeginTransaction(&transaction), 0);
        EXPECT_EQ(transaction, 0x2Au);
        EXPECT_EQ(CommitRemoteTransaction(&transaction, 0, 0, 0), 0);
        EXPECT_EQ(transaction, 0x2Bu);
        // The values 1, 2 and 3 differ so that a swapped order of the last three parameters would
        // show in the request.
        EXPECT_EQ(CommitRemoteTransaction(&transaction, 1, 2, 3), MQ_ERROR_TRANSACTION_USAGE);
        EXPECT_EQ(transaction, 0x2Bu) << "a reply without the handle leaves the caller's";
        // A call refused by the gateway does not end the connection; the next request still goes
        // out on it.
        EXPECT_EQ(MQCloseQueue(5), 0);
    });
    ExpectClean(gateway);
}

TEST_F(ClientTest, ShortRequestAfterALongReplyGoesOutAtItsOwnLength) {
    // The frame storage is reused between calls of a thread: a long reply must not leave
    // its size behind for the next request.
    const Bytes big(3000, 'x');
    const Bytes receive =
        Frame(8).ApiU4(0x10005, 5).ApiU4(0x10009, 0).ApiU4(0x1000A, 0).ApiU4(0x10006, 0).ApiU4(0x1000E, 0)
            .Head(2, 9, 0x1011).Counted(0, 3000, {})
            .Done();
    const Bytes bigReply = Frame(8).Head(2, 9, 0x1011, 0).Counted(3000, 3000, big).Done();
    // The close request has 64 bytes, a 40-byte header and a 24-byte parameter, and follows a
    // reply of more than 3000. Extra bytes or a stale length field would fail the comparison.
    ScriptedGateway gateway({AnyLogon(), Step{receive, bigReply}, Step{kCloseQueue5, Reply(11)}});
    OnNewThread([&] {
        ASSERT_NE(ConnectDefault(gateway.port()), nullptr);
        std::vector<uint8_t> body(3000, 0);
        PROPID ids[1] = {PROPID_M_BODY};
        MQPROPVARIANT values[1] = {Block(body.data(), 3000)};
        // The status array is optional, so null is passed for it while the ids and values stay
        // required.
        MQMSGPROPS props{1, ids, values, nullptr};
        EXPECT_EQ(MQReceiveMessage(5, 0, MQ_ACTION_RECEIVE, &props, nullptr, nullptr, MQ_NO_CURSOR, MQ_NO_TRANSACTION), 0);
        EXPECT_EQ(body, big);
        EXPECT_EQ(MQCloseQueue(5), 0);
    });
    ExpectClean(gateway);
    ASSERT_EQ(gateway.connections().size(), 1u);
    EXPECT_EQ(gateway.connections()[0].requests.size(), 3u);
}

TEST_F(ClientTest, BrokenReplyFailsTheCallWithMqError) {
    Bytes wrongVersion = Reply(11);
    // Bytes 4 to 7 hold the version. Writing them in reverse gives what a sender of the other byte
    // order would produce, and the client reads them as 0x78563412.
    wrongVersion[4] = 0x78, wrongVersion[5] = 0x56, wrongVersion[6] = 0x34, wrongVersion[7] = 0x12;
    ScriptedGateway gateway({AnyLogon(), Step{kCloseQueue5, wrongVersion}});
    OnNewThread([&] {
        ASSERT_NE(ConnectDefault(gateway.port()), nullptr);
        // The request itself went out correctly; the failure comes from checking the reply, so it
        // is printed and returned as the general MQ_ERROR.
        const std::string out = Printed([] { EXPECT_EQ(MQCloseQueue(5), MQ_ERROR); });
        EXPECT_EQ(out.rfind("Gwxstub Error: Wrong message version expected 0x12345678 found 0x78563412 ()\r\n", 0), 0u)
            << out;
    });
    ExpectClean(gateway);
}

TEST_F(ClientTest, EveryThreadHasItsOwnConnectionAndLogon) {
    constexpr int kThreads = 4;
    ScriptedGateway gateway({AnyLogon(), Step{kCloseQueue5, Reply(11)}});
    std::vector<std::string> identifications(kThreads);
    std::vector<uint32_t> threadIds(kThreads);
    std::atomic<int> connected{0};
    // Plain threads replace OnNewThread, which waits for each thread to end and so could not keep
    // several alive together.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value, as the loop changes it while threads run. Each thread
        // writes only its own slot, so the vectors need no lock.
        threads.emplace_back([&, t] {
            identifications[t] = ThisThreadIdentification();
            threadIds[t] = GetCurrentThreadId();
            ClientCtx *context = ConnectDefault(gateway.port());
            // This check must not leave the function: a thread that returned before raising the
            // counter would keep the others waiting in the loop below forever.
            EXPECT_NE(context, nullptr);
            connected.fetch_add(1);
            // Every thread holds its context until all have one, so they are all alive at once.
            while (connected.load() < kThreads) std::this_thread::yield();
            EXPECT_EQ(MQCloseQueue(5), 0);
            EXPECT_EQ(getClientCtx(), context);
        });
    }
    for (std::thread &thread : threads) thread.join();
    // Contexts are freed by thread id, so this can be done from the main thread after the join. A
    // result of 1 for each id shows that every thread had left one context.
    for (uint32_t id : threadIds) EXPECT_EQ(freeClientCtx(id), 1u);
    ExpectClean(gateway);

    ASSERT_EQ(gateway.connections().size(), static_cast<size_t>(kThreads));
    // Connections arrive in any order, so sets are compared. If two connections carried the same
    // logon, seen would hold fewer than four frames and differ.
    std::set<Bytes> expected, seen;
    for (const std::string &identification : identifications) {
        expected.insert(LogonFrame(identification, "ORBE", "CMQ_OPER", ""));
    }
    for (const ConnectionLog &connection : gateway.connections()) {
        ASSERT_EQ(connection.requests.size(), 2u);
        seen.insert(connection.requests[0]);
    }
    EXPECT_EQ(seen, expected) << "one logon per thread, each with its own thread id";
}

}  // namespace
}  // namespace rctest

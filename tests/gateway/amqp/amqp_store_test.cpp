// The AMQP store's calls through the seam (gateway/backend/backend.h) against a real RabbitMQ
// node: properties both ways, time-outs, units and what they refuse, where a returned message
// lands, and a broker that stops and comes back under a session.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/amqp/amqp_backend.h"
#include "tests/gateway/amqp/rabbit_environment.h"

// Every malloc of the process is counted, rabbitmq-c's included, so a test can show that a
// stream of sends and receives allocates nothing per message.
extern "C" void *__libc_malloc(size_t size);
std::atomic<long> mallocCount{0};
extern "C" void *malloc(size_t size) {
    mallocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

using gateway::BackendSession;
using Clock = std::chrono::steady_clock;

std::vector<WCHAR> Wide(const std::string &text) {
    std::vector<WCHAR> wide(text.begin(), text.end());
    wide.push_back(0);
    return wide;
}

// A message to send: every property the remote driver and the sync hand-shake use.
struct Outgoing {
    std::string body = "hello";
    std::string label;
    uint8_t delivery = MQMSG_DELIVERY_EXPRESS;
    bool correlate = false;
    uint8_t correlation[20] = {};
    std::string extension;
    ULONG secondsToLive = INFINITE;
    uint8_t msgId[20] = {};
};

// What a receive read.
struct Incoming {
    std::string body, label, extension;
    uint8_t delivery = 0xFF;
    uint8_t msgId[20] = {}, correlation[20] = {};
    ULONG secondsLeft = 0;
};

// The kernel's view (TCP_INFO) of each of this process's TCP connections to the node, by
// descriptor: segments written so far, bytes written and not sent yet.
std::map<int, tcp_info> ConnectionsToNode() {
    std::map<int, tcp_info> connections;
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) return connections;
    while (dirent *entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer = {};
        socklen_t peerSize = sizeof peer;
        tcp_info info = {};
        socklen_t infoSize = sizeof info;
        if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != amqptest::Node()->port() ||
            getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize) != 0)
            continue;
        connections[fd] = info;
    }
    closedir(fds);
    return connections;
}

class AmqpStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_RABBIT_RUNNING();
        OpenBackend(gateway::kDefaultAmqpHeartbeat);
    }

    void OpenBackend(int heartbeatSeconds) {
        gateway::AmqpSettings settings;
        std::string error;
        ASSERT_TRUE(gateway::ParseAmqpUrl(amqptest::Node()->url(), settings, error)) << error;
        settings.user = amqptest::Node()->user();
        settings.password = amqptest::Node()->password();
        settings.rpcTimeoutMs = 3000;
        settings.heartbeatSeconds = heartbeatSeconds;
        session_.reset();
        store_ = gateway::OpenAmqpBackend(settings, error);
        ASSERT_NE(store_, nullptr) << error;
        session_ = store_->NewSession(error);
        ASSERT_NE(session_, nullptr) << error;
    }

    QUEUEHANDLE Open(BackendSession &session, const std::string &path, DWORD access) {
        std::vector<WCHAR> format = Wide("DIRECT=OS:" + path);
        QUEUEHANDLE queue = nullptr;
        HRESULT status = session.OpenQueue(format.data(), access, MQ_DENY_NONE, &queue);
        EXPECT_EQ(status, MQ_OK) << std::hex << status;
        return queue;
    }

    HRESULT Send(BackendSession &session, QUEUEHANDLE queue, Outgoing &m, ITransaction *unit = MQ_NO_TRANSACTION) {
        PROPID ids[7];
        MQPROPVARIANT values[7] = {};
        std::vector<WCHAR> label = Wide(m.label);
        DWORD n = 0;
        ids[n] = PROPID_M_BODY, values[n].vt = VT_VECTOR | VT_UI1;
        values[n].caub.cElems = ULONG(m.body.size()), values[n++].caub.pElems = reinterpret_cast<uint8_t *>(&m.body[0]);
        ids[n] = PROPID_M_DELIVERY, values[n].vt = VT_UI1, values[n++].bVal = m.delivery;
        ids[n] = PROPID_M_MSGID, values[n].vt = VT_VECTOR | VT_UI1;
        values[n].caub.cElems = 20, values[n++].caub.pElems = m.msgId;
        ids[n] = PROPID_M_TIME_TO_BE_RECEIVED, values[n].vt = VT_UI4, values[n++].ulVal = m.secondsToLive;
        if (!m.label.empty()) ids[n] = PROPID_M_LABEL, values[n].vt = VT_LPWSTR, values[n++].pwszVal = label.data();
        if (m.correlate) {
            ids[n] = PROPID_M_CORRELATIONID, values[n].vt = VT_VECTOR | VT_UI1;
            values[n].caub.cElems = 20, values[n++].caub.pElems = m.correlation;
        }
        if (!m.extension.empty()) {
            ids[n] = PROPID_M_EXTENSION, values[n].vt = VT_VECTOR | VT_UI1;
            values[n].caub.cElems = ULONG(m.extension.size());
            values[n++].caub.pElems = reinterpret_cast<uint8_t *>(&m.extension[0]);
        }
        MQMSGPROPS props = {n, ids, values, nullptr};
        return session.SendMessage(queue, &props, unit);
    }

    HRESULT Send(QUEUEHANDLE queue, const std::string &body, ITransaction *unit = MQ_NO_TRANSACTION) {
        Outgoing m;
        m.body = body;
        return Send(*session_, queue, m, unit);
    }

    HRESULT Receive(BackendSession &session, QUEUEHANDLE queue, DWORD timeout, Incoming &got,
                    ITransaction *unit = MQ_NO_TRANSACTION) {
        uint8_t body[256] = {}, extension[64] = {};
        WCHAR label[64] = {};
        PROPID ids[11] = {PROPID_M_BODY,     PROPID_M_BODY_SIZE,     PROPID_M_LABEL,   PROPID_M_LABEL_LEN,
                          PROPID_M_DELIVERY, PROPID_M_MSGID,         PROPID_M_CORRELATIONID,
                          PROPID_M_EXTENSION, PROPID_M_EXTENSION_LEN, PROPID_M_TIME_TO_BE_RECEIVED};
        MQPROPVARIANT values[11] = {};
        values[0].vt = VT_VECTOR | VT_UI1, values[0].caub.cElems = sizeof body, values[0].caub.pElems = body;
        values[1].vt = VT_NULL;
        values[2].vt = VT_LPWSTR, values[2].pwszVal = label;
        values[3].vt = VT_UI4, values[3].ulVal = 64;
        values[4].vt = VT_NULL;
        values[5].vt = VT_VECTOR | VT_UI1, values[5].caub.cElems = 20, values[5].caub.pElems = got.msgId;
        values[6].vt = VT_VECTOR | VT_UI1, values[6].caub.cElems = 20, values[6].caub.pElems = got.correlation;
        values[7].vt = VT_VECTOR | VT_UI1, values[7].caub.cElems = sizeof extension, values[7].caub.pElems = extension;
        values[8].vt = VT_NULL;
        values[9].vt = VT_NULL;
        MQMSGPROPS props = {10, ids, values, nullptr};
        HRESULT status = session.ReceiveMessage(queue, timeout, MQ_ACTION_RECEIVE, &props, unit);
        if (status != MQ_OK) return status;
        got.body.assign(reinterpret_cast<char *>(body), values[1].ulVal);
        for (const WCHAR *c = label; *c != 0; ++c) got.label += char(*c);
        got.extension.assign(reinterpret_cast<char *>(extension), values[8].ulVal);
        got.delivery = values[4].bVal;
        got.secondsLeft = values[9].ulVal;
        return status;
    }

    // The body of the next message, or the status as text.
    std::string Next(QUEUEHANDLE queue, DWORD timeout = 0, ITransaction *unit = MQ_NO_TRANSACTION) {
        Incoming got;
        HRESULT status = Receive(*session_, queue, timeout, got, unit);
        if (status != MQ_OK) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08x", unsigned(status));
            return text;
        }
        return got.body;
    }

    ITransaction *Begin() {
        ITransaction *unit = nullptr;
        EXPECT_EQ(session_->BeginTransaction(&unit), MQ_OK);
        return unit;
    }

    std::unique_ptr<gateway::Backend> store_;
    std::unique_ptr<BackendSession> session_;
};

const std::string kTimedOut = "0xc00e001b";  // MQ_ERROR_IO_TIMEOUT

TEST_F(AmqpStore, PropertiesTravelBothWays) {
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\props"}));
    QUEUEHANDLE out = Open(*session_, "WM\\Props", MQ_SEND_ACCESS);
    QUEUEHANDLE in = Open(*session_, "wm\\PROPS", MQ_RECEIVE_ACCESS);  // names compare without case
    struct Case {
        uint8_t delivery;
        bool correlate;
        ULONG secondsToLive;
    } cases[] = {{MQMSG_DELIVERY_EXPRESS, false, INFINITE}, {MQMSG_DELIVERY_RECOVERABLE, true, 60}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.delivery));
        Outgoing m;
        m.body = std::string("body\0with zero", 14);
        m.label = "a label";
        m.delivery = c.delivery;
        m.correlate = c.correlate;
        for (int i = 0; i < 20; ++i) m.correlation[i] = uint8_t(0xA0 + i);
        m.extension = std::string("ext\0bytes", 9);
        m.secondsToLive = c.secondsToLive;
        ASSERT_EQ(Send(*session_, out, m), MQ_OK);
        Incoming got;
        ASSERT_EQ(Receive(*session_, in, 2000, got), MQ_OK);
        EXPECT_EQ(got.body, m.body);
        EXPECT_EQ(got.label, "a label");
        EXPECT_EQ(got.extension, m.extension);
        EXPECT_EQ(got.delivery, c.delivery);
        EXPECT_EQ(std::memcmp(got.msgId, m.msgId, 20), 0);
        uint8_t zeros[20] = {};
        EXPECT_EQ(std::memcmp(got.correlation, c.correlate ? m.correlation : zeros, 20), 0);
        if (c.secondsToLive == INFINITE) {
            EXPECT_EQ(got.secondsLeft, INFINITE);
        } else {
            EXPECT_GE(got.secondsLeft, 58u);
            EXPECT_LE(got.secondsLeft, 60u);
        }
    }
    // Two sends never share an id.
    Outgoing a, b;
    ASSERT_EQ(Send(*session_, out, a), MQ_OK);
    ASSERT_EQ(Send(*session_, out, b), MQ_OK);
    EXPECT_NE(std::memcmp(a.msgId, b.msgId, 20), 0);
}

TEST_F(AmqpStore, MissingQueuesAndWrongCalls) {
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\calls"}));
    std::vector<WCHAR> missing = Wide("DIRECT=OS:wm\\no-such-queue");
    QUEUEHANDLE queue = nullptr;
    EXPECT_EQ(session_->OpenQueue(missing.data(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &queue), MQ_ERROR_QUEUE_NOT_FOUND);
    std::vector<WCHAR> path = Wide("wm\\no-such-queue");
    WCHAR format[64];
    DWORD count = 64;
    EXPECT_EQ(session_->PathNameToFormatName(path.data(), format, &count), MQ_ERROR_QUEUE_NOT_FOUND);
    // The channel a refused declare closed serves the next call.
    path = Wide("wm\\calls");
    count = 64;
    ASSERT_EQ(session_->PathNameToFormatName(path.data(), format, &count), MQ_OK);
    std::string name;
    for (const WCHAR *c = format; *c != 0; ++c) name += char(*c);
    EXPECT_EQ(name, "DIRECT=OS:wm\\calls");
    QUEUEHANDLE out = Open(*session_, "wm\\calls", MQ_SEND_ACCESS);
    QUEUEHANDLE in = Open(*session_, "wm\\calls", MQ_RECEIVE_ACCESS);
    EXPECT_EQ(session_->ReceiveMessage(out, 0, MQ_ACTION_RECEIVE, nullptr, nullptr), MQ_ERROR_ACCESS_DENIED);
    EXPECT_EQ(session_->ReceiveMessage(in, 0, MQ_ACTION_PEEK_CURRENT, nullptr, nullptr), MQ_ERROR_UNSUPPORTED_OPERATION);
    EXPECT_EQ(Send(in, "x"), MQ_ERROR_ACCESS_DENIED);
    EXPECT_EQ(Send(out, "x", reinterpret_cast<ITransaction *>(uintptr_t{1})), MQ_ERROR_TRANSACTION_USAGE);
    EXPECT_EQ(session_->CloseQueue(out), MQ_OK);
    EXPECT_EQ(session_->CloseQueue(out), MQ_ERROR_INVALID_HANDLE);
}

// A path name reaches the broker as its UTF-8: two names that differ in one letter outside
// ASCII are two queues, each format name gives back its path's own letters, and a name UTF-8
// cannot carry (a surrogate on its own) is refused rather than sent as something else.
TEST_F(AmqpStore, NamesOutsideAsciiAreQueuesOfTheirOwn) {
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\caf\xc3\xa9", "wm\\caf\xc3\xa8"}));  // é, è
    const std::wstring acute = L"wm\\caf\u00e9", grave = L"wm\\caf\u00e8";
    for (const std::wstring &path : {acute, grave}) {
        SCOPED_TRACE(int(path.back()));
        WCHAR format[64];
        DWORD count = 64;
        ASSERT_EQ(session_->PathNameToFormatName(path.c_str(), format, &count), MQ_OK);
        EXPECT_EQ(std::wstring(format), L"DIRECT=OS:" + path);
    }
    QUEUEHANDLE out = nullptr, inAcute = nullptr, inGrave = nullptr;
    ASSERT_EQ(session_->OpenQueue((L"DIRECT=OS:" + acute).c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &out), MQ_OK);
    ASSERT_EQ(session_->OpenQueue((L"DIRECT=OS:" + acute).c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &inAcute), MQ_OK);
    ASSERT_EQ(session_->OpenQueue((L"DIRECT=OS:" + grave).c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &inGrave), MQ_OK);
    Outgoing m;
    m.body = "for the acute";
    m.delivery = MQMSG_DELIVERY_RECOVERABLE;  // answered once the broker holds it in its queue
    ASSERT_EQ(Send(*session_, out, m), MQ_OK);
    EXPECT_EQ(Next(inGrave, 500), kTimedOut);
    EXPECT_EQ(Next(inAcute, 2000), "for the acute");

    const WCHAR lone[] = {L'w', L'm', L'\\', L'c', L'a', L'f', WCHAR(0xD800), 0};
    WCHAR format[64];
    DWORD count = 64;
    EXPECT_EQ(session_->PathNameToFormatName(lone, format, &count), MQ_ERROR_ILLEGAL_QUEUE_PATHNAME);
}

// A receive with a time-out waits on its consumer: it ends at its time when nothing comes, and
// at once when another session sends.
TEST_F(AmqpStore, ReceiveWaitsForItsTimeOutOrAMessage) {
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\wait"}));
    QUEUEHANDLE in = Open(*session_, "wm\\wait", MQ_RECEIVE_ACCESS);
    auto start = Clock::now();
    EXPECT_EQ(Next(in, 400), kTimedOut);
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(waited, 0.38);
    EXPECT_LT(waited, 1.5);
    EXPECT_EQ(Next(in, 0), kTimedOut);

    std::string error;
    std::unique_ptr<BackendSession> other = store_->NewSession(error);
    QUEUEHANDLE out = Open(*other, "wm\\wait", MQ_SEND_ACCESS);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Outgoing m;
        m.body = "late";
        Send(*other, out, m);
    });
    start = Clock::now();
    EXPECT_EQ(Next(in, 5000), "late");
    waited = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    EXPECT_LT(waited, 2.0);
}

// The gateway's watch on a client that went ends a receive that waits without limit; nothing is
// taken, and the next receive of the queue has the message.
TEST_F(AmqpStore, CancelledWaitEndsAtOnceAndTakesNothing) {
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\cancel"}));
    ASSERT_TRUE(session_->CanCancelReceives());
    QUEUEHANDLE in = Open(*session_, "wm\\cancel", MQ_RECEIVE_ACCESS);
    QUEUEHANDLE out = Open(*session_, "wm\\cancel", MQ_SEND_ACCESS);
    std::string waited;
    std::thread receiver([&] { waited = Next(in, INFINITE); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    session_->CancelReceive(in);
    receiver.join();
    EXPECT_EQ(waited, "0xc00e0008");  // MQ_ERROR_OPERATION_CANCELLED
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
    ASSERT_EQ(Send(out, "kept"), MQ_OK);
    EXPECT_EQ(Next(in, 2000), "kept");
}

// Sends of a unit show at its commit, and none at its abort; a message received in a unit and
// aborted is there again; a unit keeps to one queue.
TEST_F(AmqpStore, UnitsCommitAbortAndKeepToOneQueue) {
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\unit", "wm\\other"}, "classic"));
    QUEUEHANDLE out = Open(*session_, "wm\\unit", MQ_SEND_ACCESS);
    QUEUEHANDLE in = Open(*session_, "wm\\unit", MQ_RECEIVE_ACCESS);
    QUEUEHANDLE other = Open(*session_, "wm\\other", MQ_SEND_ACCESS);

    ITransaction *unit = Begin();
    ASSERT_EQ(Send(out, "one", unit), MQ_OK);
    ASSERT_EQ(Send(out, "two", unit), MQ_OK);
    EXPECT_EQ(Send(other, "elsewhere", unit), MQ_ERROR_TRANSACTION_USAGE);
    EXPECT_EQ(Next(in, 300), kTimedOut);  // not before the commit
    EXPECT_EQ(unit->Commit(FALSE, 0, 0), S_OK);
    EXPECT_EQ(unit->Commit(FALSE, 0, 0), XACT_E_NOTRANSACTION);
    unit->Release();

    unit = Begin();
    ASSERT_EQ(Send(out, "dropped", unit), MQ_OK);
    EXPECT_EQ(Next(in, 2000, unit), "one");
    EXPECT_EQ(unit->Abort(nullptr, FALSE, FALSE), S_OK);
    unit->Release();

    EXPECT_EQ(Next(in, 2000), "one");
    EXPECT_EQ(Next(in, 2000), "two");
    EXPECT_EQ(Next(in, 300), kTimedOut);

    // A unit released while open is aborted.
    ASSERT_EQ(Send(out, "three"), MQ_OK);
    unit = Begin();
    EXPECT_EQ(Next(in, 2000, unit), "three");
    unit->Release();
    EXPECT_EQ(Next(in, 2000), "three");
}

// Where a message that a unit received and gave back lands: a classic queue puts it back in
// its place, in front of the messages that came after it; a quorum queue (RabbitMQ 3.10)
// puts it behind them.
TEST_F(AmqpStore, ReturnedMessageLandsInItsPlaceOnClassicBehindOnQuorum) {
    struct Case {
        const char *type;
        const char *order[3];
    } cases[] = {{"classic", {"a", "b", "c"}}, {"quorum", {"b", "c", "a"}}};
    for (const Case &c : cases) {
        const char *type = c.type;
        SCOPED_TRACE(type);
        const std::string name = std::string("wm\\returned-") + type;
        ASSERT_TRUE(amqptest::FreshQueues({name}, type));
        QUEUEHANDLE out = Open(*session_, name, MQ_SEND_ACCESS);
        QUEUEHANDLE in = Open(*session_, name, MQ_RECEIVE_ACCESS);
        for (const char *body : {"a", "b", "c"}) ASSERT_EQ(Send(out, body), MQ_OK);
        ITransaction *unit = Begin();
        EXPECT_EQ(Next(in, 2000, unit), "a");
        EXPECT_EQ(unit->Abort(nullptr, FALSE, FALSE), S_OK);
        unit->Release();
        for (const char *body : c.order) EXPECT_EQ(Next(in, 2000), body);
        EXPECT_EQ(Next(in, 0), kTimedOut);
        session_->CloseQueue(in);
        session_->CloseQueue(out);
    }
}

// The broker goes away under an open session: its calls give MQ_ERROR_SERVICE_NOT_AVAILABLE
// within the call's bound, and once the broker is back the session serves again.
TEST_F(AmqpStore, BrokerStoppedAndBackUnderASession) {
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\restart"}));
    QUEUEHANDLE out = Open(*session_, "wm\\restart", MQ_SEND_ACCESS);
    QUEUEHANDLE in = Open(*session_, "wm\\restart", MQ_RECEIVE_ACCESS);
    ASSERT_EQ(Send(out, "before"), MQ_OK);
    ASSERT_TRUE(amqptest::Node()->StopApp());
    auto start = Clock::now();
    EXPECT_EQ(Send(out, "while down"), MQ_ERROR_SERVICE_NOT_AVAILABLE);
    EXPECT_EQ(Next(in, 500), "0xc00e000b");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 8.0);
    ASSERT_TRUE(amqptest::Node()->StartApp());
    ASSERT_EQ(amqptest::Node()->StartApp(), true);
    Outgoing m;
    m.body = "after";
    m.delivery = MQMSG_DELIVERY_RECOVERABLE;
    HRESULT sent = MQ_ERROR_SERVICE_NOT_AVAILABLE;
    for (int i = 0; i < 20 && sent == MQ_ERROR_SERVICE_NOT_AVAILABLE; ++i) {
        sent = Send(*session_, out, m);
        if (sent == MQ_ERROR_SERVICE_NOT_AVAILABLE) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(sent, MQ_OK);
    // The quorum queue kept the message sent before the stop (express on a durable queue
    // survives a stop of the app, whose data stays).
    std::string first = Next(in, 3000);
    EXPECT_TRUE(first == "before" || first == "after") << first;
}

// The broker closes the connection of a session resting between its calls, as a node that
// stops does while the rest of its cluster serves on: the next call returns the break, as a
// call under which it broke would, so that the client learns that the unit it holds went with
// the connection; the call after it connects again.
TEST_F(AmqpStore, ConnectionClosedBetweenCallsIsTheNextCallsBreak) {
    OpenBackend(1);  // the keeper reads the broker's close within a third of a second and answers it
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\closed"}));
    QUEUEHANDLE out = Open(*session_, "wm\\closed", MQ_SEND_ACCESS);
    ITransaction *unit = Begin();
    ASSERT_EQ(Send(out, "in the unit", unit), MQ_OK);
    ASSERT_TRUE(amqptest::Node()->CloseConnections());
    EXPECT_EQ(Send(out, "after the close"), MQ_ERROR_SERVICE_NOT_AVAILABLE);
    EXPECT_EQ(Send(out, "connected again"), MQ_OK);
    EXPECT_EQ(unit->Commit(FALSE, 0, 0), XACT_E_COMMITFAILED);
    unit->Release();
    QUEUEHANDLE in = Open(*session_, "wm\\closed", MQ_RECEIVE_ACCESS);
    EXPECT_EQ(Next(in, 3000), "connected again");
    EXPECT_EQ(Next(in, 0), kTimedOut);
}

// Sends and receives once the session's buffers have grown: no allocation per message, in the
// store or in rabbitmq-c (its frame pools are recycled, a message is read into memory used
// again). The calls' properties are made once, so the count is the store's and the library's;
// a few may come from elsewhere in the process (the keeper's thread). A message with headers
// (a label, an extension, a time to live) costs one more in rabbitmq-c, which decodes a table
// through a malloc'd array of its own.
TEST_F(AmqpStore, StreamOfMessagesAllocatesNothingPerMessage) {
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\steady"}, "classic"));
    QUEUEHANDLE out = Open(*session_, "wm\\steady", MQ_SEND_ACCESS);
    QUEUEHANDLE in = Open(*session_, "wm\\steady", MQ_RECEIVE_ACCESS);
    uint8_t body[100] = {}, received[256] = {};
    PROPID sendIds[2] = {PROPID_M_BODY, PROPID_M_DELIVERY};
    MQPROPVARIANT sendValues[2] = {};
    sendValues[0].vt = VT_VECTOR | VT_UI1, sendValues[0].caub.cElems = sizeof body, sendValues[0].caub.pElems = body;
    sendValues[1].vt = VT_UI1, sendValues[1].bVal = MQMSG_DELIVERY_EXPRESS;
    MQMSGPROPS sendProps = {2, sendIds, sendValues, nullptr};
    PROPID receiveIds[2] = {PROPID_M_BODY, PROPID_M_BODY_SIZE};
    MQPROPVARIANT receiveValues[2] = {};
    receiveValues[0].vt = VT_VECTOR | VT_UI1, receiveValues[0].caub.cElems = sizeof received;
    receiveValues[0].caub.pElems = received;
    receiveValues[1].vt = VT_NULL;
    MQMSGPROPS receiveProps = {2, receiveIds, receiveValues, nullptr};
    constexpr int kMessages = 200;
    long counted = 0;
    for (int round = 0; round < 2; ++round) {  // the first grows the buffers
        const long before = mallocCount.load();
        for (int i = 0; i < kMessages; ++i) {
            ASSERT_EQ(session_->SendMessage(out, &sendProps, MQ_NO_TRANSACTION), MQ_OK);
            ITransaction *take = nullptr;
            ASSERT_EQ(session_->BeginTakeUnit(&take), MQ_OK);
            ASSERT_EQ(session_->ReceiveMessage(in, 2000, MQ_ACTION_RECEIVE, &receiveProps, take), MQ_OK);
            ASSERT_EQ(receiveValues[1].ulVal, sizeof body);
            ASSERT_EQ(take->Commit(FALSE, 0, 0), S_OK);
            take->Release();
        }
        counted = mallocCount.load() - before;
    }
    EXPECT_LT(counted, 10) << "allocations in " << kMessages << " sends and receives";
}

// A take's commit writes its basic.ack at once, and over plain TCP the ack leaves with the next
// receive's basic.get: a stream of receives, each in a take committed before the next, costs
// the broker one segment per message, not two; a call that sends no frame of its own sends
// the ack held for it. The acks are the broker's to read: a session after the stream finds
// none of the messages back.
TEST_F(AmqpStore, TakeAckLeavesWithTheNextGetInOneSegment) {
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\segments"}));
    QUEUEHANDLE out = Open(*session_, "wm\\segments", MQ_SEND_ACCESS);
    QUEUEHANDLE in = Open(*session_, "wm\\segments", MQ_RECEIVE_ACCESS);
    constexpr int kMessages = 40;
    for (int i = 0; i <= kMessages; ++i) ASSERT_EQ(Send(out, "m" + std::to_string(i)), MQ_OK);
    const std::map<int, tcp_info> before = ConnectionsToNode();
    for (int i = 0; i < kMessages; ++i) {
        ITransaction *take = nullptr;
        ASSERT_EQ(session_->BeginTakeUnit(&take), MQ_OK);
        ASSERT_EQ(Next(in, 3000, take), "m" + std::to_string(i));
        ASSERT_EQ(take->Commit(FALSE, 0, 0), S_OK);
        take->Release();
    }
    const std::map<int, tcp_info> after = ConnectionsToNode();
    ASSERT_EQ(after.size(), 1u) << "the session's connection, and no other";
    const int fd = after.begin()->first;
    ASSERT_EQ(before.count(fd), 1u);
    const uint32_t written = after.at(fd).tcpi_data_segs_out - before.at(fd).tcpi_data_segs_out;
    // The slack is for a receive the scheduler holds up past the kernel's cork time.
    EXPECT_GE(written, uint32_t(kMessages));
    EXPECT_LE(written, uint32_t(kMessages + kMessages / 4));
    // The last ack waits for a next frame; the gateway, before it waits for its client, and a
    // call that writes none send it at once.
    session_->SendWhatWaits();
    EXPECT_EQ(ConnectionsToNode().at(fd).tcpi_notsent_bytes, 0u) << "sent before the client's pause";
    ITransaction *take = nullptr;
    ASSERT_EQ(session_->BeginTakeUnit(&take), MQ_OK);
    ASSERT_EQ(Next(in, 3000, take), "m" + std::to_string(kMessages));
    ASSERT_EQ(take->Commit(FALSE, 0, 0), S_OK);
    take->Release();
    ASSERT_EQ(session_->CloseQueue(out), MQ_OK);
    EXPECT_EQ(ConnectionsToNode().at(fd).tcpi_notsent_bytes, 0u) << "sent by a call that writes no frame";
    OpenBackend(gateway::kDefaultAmqpHeartbeat);  // the old session's connection closes
    QUEUEHANDLE again = Open(*session_, "wm\\segments", MQ_RECEIVE_ACCESS);
    EXPECT_EQ(Next(again, 0), kTimedOut);
}

// Express sends are answered without waiting for the broker, and a client often ends its
// session right after its last one: none of them may be lost. A quorum queue takes a publish
// some time after the channel passed it on, and forgets a publisher whose channel has closed;
// the publishes it had not taken by then would be gone. Several senders at once keep the queue
// behind them; each sends as fast as the store writes and ends its session at once.
TEST_F(AmqpStore, ExpressSendsOfASessionThatEndsAtOnceAllArrive) {
    for (const char *type : {"quorum", "classic"}) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(amqptest::FreshQueues({"wm\\burst"}, type));
        QUEUEHANDLE in = Open(*session_, "wm\\burst", MQ_RECEIVE_ACCESS);
        constexpr int kSenders = 8, kMessages = 1000;
        std::vector<std::thread> senders;
        std::atomic<int> sent{0};
        for (int s = 0; s < kSenders; ++s)
            senders.emplace_back([&] {
                uint8_t body[100] = {};
                PROPID ids[2] = {PROPID_M_BODY, PROPID_M_DELIVERY};
                MQPROPVARIANT values[2] = {};
                values[0].vt = VT_VECTOR | VT_UI1, values[0].caub.cElems = sizeof body, values[0].caub.pElems = body;
                values[1].vt = VT_UI1, values[1].bVal = MQMSG_DELIVERY_EXPRESS;
                MQMSGPROPS props = {2, ids, values, nullptr};
                std::string error;
                std::unique_ptr<BackendSession> sender = store_->NewSession(error);
                QUEUEHANDLE out = Open(*sender, "wm\\burst", MQ_SEND_ACCESS);
                for (int i = 0; i < kMessages; ++i)
                    if (sender->SendMessage(out, &props, MQ_NO_TRANSACTION) == MQ_OK) ++sent;
            });
        for (std::thread &sender : senders) sender.join();
        ASSERT_EQ(sent.load(), kSenders * kMessages);
        // What the broker has comes within the wait; what it lost never does.
        int arrived = 0;
        while (arrived < kSenders * kMessages && Next(in, 10000) != kTimedOut) ++arrived;
        EXPECT_EQ(arrived, kSenders * kMessages);
    }
}

// Heartbeats of one second: a session that rests between its calls keeps its connection (the
// store's keeper sends its heartbeats), so a take it holds is not given back under it; and a
// broker frozen under a waiting receive (its process stopped, its socket open) ends the wait
// with the store's status within a few heartbeats instead of at the wait's end.
TEST_F(AmqpStore, HeartbeatsKeepAQuietSessionAndEndAWaitOnAFrozenBroker) {
    OpenBackend(1);
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\beat"}));
    QUEUEHANDLE out = Open(*session_, "wm\\beat", MQ_SEND_ACCESS);
    QUEUEHANDLE in = Open(*session_, "wm\\beat", MQ_RECEIVE_ACCESS);
    ASSERT_EQ(Send(out, "held"), MQ_OK);
    ITransaction *take = nullptr;
    ASSERT_EQ(session_->BeginTakeUnit(&take), MQ_OK);
    EXPECT_EQ(Next(in, 2000, take), "held");
    std::this_thread::sleep_for(std::chrono::seconds(4));  // past the broker's two missed heartbeats
    EXPECT_EQ(take->Commit(FALSE, 0, 0), S_OK);
    take->Release();
    std::string error;
    std::unique_ptr<BackendSession> other = store_->NewSession(error);
    QUEUEHANDLE otherIn = Open(*other, "wm\\beat", MQ_RECEIVE_ACCESS);
    Incoming got;
    EXPECT_EQ(Receive(*other, otherIn, 500, got), MQ_ERROR_IO_TIMEOUT)
        << "the take was given back: the quiet connection was closed";

    // Frozen once the receive waits on its consumer (its basic.get has been answered), so only
    // the heartbeats can tell.
    const int beam = amqptest::Node()->BeamPid();
    ASSERT_GT(beam, 0);
    Clock::time_point frozenAt;
    std::thread freezer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        frozenAt = Clock::now();
        ::kill(beam, SIGSTOP);
    });
    HRESULT waited = Receive(*session_, in, 20000, got);
    const Clock::time_point returned = Clock::now();
    freezer.join();
    ::kill(beam, SIGCONT);
    EXPECT_EQ(waited, MQ_ERROR_SERVICE_NOT_AVAILABLE);
    EXPECT_LT(std::chrono::duration<double>(returned - frozenAt).count(), 6.0);
    // Back: the session connects again at its next call.
    HRESULT sent = MQ_ERROR_SERVICE_NOT_AVAILABLE;
    for (int i = 0; i < 20 && sent == MQ_ERROR_SERVICE_NOT_AVAILABLE; ++i) {
        sent = Send(out, "after");
        if (sent == MQ_ERROR_SERVICE_NOT_AVAILABLE) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(sent, MQ_OK);
}

// Whether every row of `rows` ("WORD WORD...|...", * for any word) is a line of the output.
bool HasRows(const std::string &output, const std::string &rows) {
    std::istringstream wanted(rows);
    std::string row;
    while (std::getline(wanted, row, '|')) {
        std::istringstream expect(row);
        std::vector<std::string> words{std::istream_iterator<std::string>(expect), {}};
        std::istringstream lines(output);
        std::string line;
        bool found = false;
        while (!found && std::getline(lines, line)) {
            std::istringstream got(line);
            std::vector<std::string> have{std::istream_iterator<std::string>(got), {}};
            found = have.size() == words.size();
            for (size_t i = 0; found && i < words.size(); ++i) found = words[i] == "*" || words[i] == have[i];
        }
        if (!found) return false;
    }
    return true;
}

// amqps: the broker's certificate is verified, against the CA given or else the system's.
TEST_F(AmqpStore, TlsVerifiesTheBroker) {
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\tls"}));
    gateway::AmqpSettings settings;
    std::string error;
    ASSERT_TRUE(gateway::ParseAmqpUrl(amqptest::Node()->tlsUrl(), settings, error)) << error;
    ASSERT_TRUE(settings.tls);
    settings.user = amqptest::Node()->user();
    settings.password = amqptest::Node()->password();
    settings.caFile = amqptest::Node()->caFile();
    std::unique_ptr<gateway::Backend> tls = gateway::OpenAmqpBackend(settings, error);
    ASSERT_NE(tls, nullptr) << error;
    std::unique_ptr<BackendSession> session = tls->NewSession(error);
    QUEUEHANDLE out = Open(*session, "wm\\tls", MQ_SEND_ACCESS);
    QUEUEHANDLE in = Open(*session, "wm\\tls", MQ_RECEIVE_ACCESS);
    Outgoing m;
    m.body = "over tls";
    ASSERT_EQ(Send(*session, out, m), MQ_OK);
    Incoming got;
    ASSERT_EQ(Receive(*session, in, 2000, got), MQ_OK);
    EXPECT_EQ(got.body, "over tls");

    settings.caFile.clear();  // the test CA is none of the system's
    EXPECT_EQ(gateway::OpenAmqpBackend(settings, error), nullptr);
    EXPECT_FALSE(error.empty());
}

// wendmark-queues --store on the node: its commands, their exit statuses, and the list of every
// queue from the management plugin.
TEST_F(AmqpStore, QueuesToolOnTheBroker) {
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\tool-q"}));
    ASSERT_TRUE(amqptest::FreshQueues({"wm\\tool-c"}, "classic"));
    QUEUEHANDLE out = Open(*session_, "wm\\tool-q", MQ_SEND_ACCESS);
    ASSERT_EQ(Send(out, "one"), MQ_OK);
    ASSERT_EQ(Send(out, "two"), MQ_OK);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string inOut, inErr;
    } cases[] = {
        {{"create", "WM\\TOOL-Q"}, 1, "", "exists already"},
        {{"delete", "wm\\no-such"}, 1, "", "no such queue"},
        {{"show", "wm\\tool-q"}, 0, "ready:     2", ""},
        {{"list", "wm\\tool-q", "wm\\tool-c"}, 0, "wm\\tool-q 2 0|wm\\tool-c 0 0", ""},
        // The plugin's counts are refreshed every few seconds: its rows are read for name and type.
        {{"list"}, 0, "wm\\tool-q * 0 quorum|wm\\tool-c * 0 classic", ""},
        {{"create", "--queue-type", "lazy", "wm\\x"}, 2, "", "quorum or classic"},
        {{"compact", "wm\\x"}, 2, "", "unknown command"},
        {{"purge", "wm\\tool-q"}, 0, "purged wm\\tool-q: 2 messages", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        testsupport::ProcessResult r = amqptest::Queues(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        if (c.inOut.find('|') != std::string::npos || c.args[0] == "list")
            EXPECT_TRUE(HasRows(r.out, c.inOut)) << r.out;
        else
            EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    }
    // Credentials never come from the URL.
    testsupport::ProcessResult r = testsupport::Run(
        {testsupport::BinPath("wendmark-queues"), "--store", "amqp://u:secret@127.0.0.1/", "list", "wm\\tool-q"}, {}, 10);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("must not carry a user or password"), std::string::npos) << r.err;
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new amqptest::RabbitEnvironment);
    return RUN_ALL_TESTS();
}

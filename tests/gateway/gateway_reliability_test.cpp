// wendmark-gateway as a process under the faults and loads of its service: receivers that go
// at every moment around their reply, connections that never log on or stall inside a frame,
// and rounds of many WendmarkRemote connections; what it holds is read from /proc.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/gateway_fixture.h"
#include "tests/gateway/raw_client.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_figures.h"
#include "tests/support/process.h"

namespace {

using gwtest::RawClient;
using gwtest::ReceiveRequest;
using gwtest::Reply;
using gwtest::SendRequest;
using testsupport::ReadProcFigures;

const char kQueue[] = "WM\\rel";
constexpr uint32_t kSend = 2, kReceive = 1;  // MQ_SEND_ACCESS, MQ_RECEIVE_ACCESS
constexpr uint32_t kForever = 0xFFFFFFFF;

std::unique_ptr<RawClient> LoggedOn(int port) {
    auto client = std::make_unique<RawClient>(port);
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->Logon("ORBE", "CMQ_OPER", ""), 0u);
    return client;
}

// True while nothing at all has come from the gateway on the connection: no byte, no end.
bool StillOpen(int fd) {
    pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Puts bodies "m0", "m1", ... on the queue through a connection of its own.
void PutNumbered(int port, int count) {
    auto sender = LoggedOn(port);
    uint32_t out = sender->Open(kQueue, kSend);
    ASSERT_NE(out, 0u);
    for (int i = 0; i < count; ++i) ASSERT_EQ(sender->Call(SendRequest(out, "m" + std::to_string(i))).status, 0u);
}

// ---- Receives and the clients that leave ------------------------------------------------

class GatewayReceives : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gateway_.ready()) << gateway_.Log();
        ASSERT_TRUE(gateway_.CreateQueues({kQueue}));
    }
    // Waits until `count` connections in all have logged their end.
    void WaitForEnds(size_t count) {
        ASSERT_TRUE(gateway_.WaitForLogCount(": closed (", count, 10)) << gateway_.Log();
    }
    gwtest::Gateway gateway_;
};

// Each client logs on, takes one message, reads its reply and closes at once, as a receiver
// that is done goes away: every body comes once, and the queue loses exactly those.
TEST_F(GatewayReceives, ReceiveAndCloseClientsGetDistinctMessages) {
    constexpr int kClients = 200, kThreads = 8, kExtra = 20;
    PutNumbered(gateway_.port(), kClients + kExtra);
    ASSERT_EQ(gateway_.Depth(kQueue), kClients + kExtra);
    std::mutex mutex;
    std::multiset<std::string> bodies;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&]() {
            for (int i = 0; i < kClients / kThreads; ++i) {
                RawClient client(gateway_.port());
                uint32_t in = client.Logon("ORBE", "CMQ_OPER", "") == 0 ? client.Open(kQueue, kReceive) : 0;
                Reply r = client.Call(ReceiveRequest(in, 5000).PropBodyRoom(100).Done());
                if (!r.ok || r.status != 0 || r.items.empty()) {
                    ++failures;
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex);
                bodies.insert(r.items[0].bytes);
            }  // closed here, right after the reply was read
        });
    for (std::thread &thread : threads) thread.join();
    WaitForEnds(kClients + 1);  // and the sender's
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bodies.size(), size_t(kClients));
    EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()).size(), size_t(kClients)) << "duplicates";
    EXPECT_EQ(gateway_.Depth(kQueue), kExtra);
}

// A client killed with its reply in its socket, unread: the kernel resets the connection for
// it. The client logs on and opens in this process, then a child takes over the socket, asks
// for the message, says when the reply is there and is killed.
void KilledWithTheReplyUnread(RawClient &client, uint32_t in) {
    const std::vector<uint8_t> request = ReceiveRequest(in, 5000).PropBodyRoom(100).Done();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only calls that are safe after fork in a process with threads.
        ::send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL);
        pollfd p = {client.fd(), POLLIN, 0};
        ::poll(&p, 1, 5000);
        char c = 'r';
        ::write(ready[1], &c, 1);
        for (;;) ::pause();
    }
    client.Close();  // the child holds the connection alone
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

void ResetAtOnce(int fd) {
    linger reset = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// Whether the message stays queued follows from what the client did with the reply, for
// every order in which the reply, the client's close and a reset can meet.
TEST_F(GatewayReceives, AMessageStaysQueuedUnlessItsReplyWasRead) {
    enum Way {
        READ_THEN_CLOSE,
        READ_ASK_AGAIN_THEN_RESET,
        CLOSE_AFTER_ASKING,
        RESET_AFTER_ASKING,
        CLOSE_WITH_REPLY_UNREAD,
        KILLED_WITH_REPLY_UNREAD
    };
    struct Case {
        const char *name;
        Way way;
        long depthAfter;
    };
    const Case cases[] = {
        {"read the reply, then closed", READ_THEN_CLOSE, 0},
        {"read the reply, asked again, then reset", READ_ASK_AGAIN_THEN_RESET, 0},
        {"closed right after asking: its end comes before the reply", CLOSE_AFTER_ASKING, 1},
        {"reset right after asking", RESET_AFTER_ASKING, 1},
        {"closed with the reply in its socket, unread", CLOSE_WITH_REPLY_UNREAD, 1},
        {"killed with the reply in its socket, unread", KILLED_WITH_REPLY_UNREAD, 1},
    };
    auto reader = LoggedOn(gateway_.port());
    uint32_t readerIn = reader->Open(kQueue, kReceive), readerOut = reader->Open(kQueue, kSend);
    size_t ends = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(reader->Call(SendRequest(readerOut, "the one")).status, 0u);
        auto client = LoggedOn(gateway_.port());
        uint32_t in = client->Open(kQueue, kReceive);
        ASSERT_NE(in, 0u);
        const std::vector<uint8_t> request = ReceiveRequest(in, 5000).PropBodyRoom(100).Done();
        switch (c.way) {
        case READ_THEN_CLOSE: EXPECT_EQ(client->Call(request).status, 0u); break;
        case READ_ASK_AGAIN_THEN_RESET:
            EXPECT_EQ(client->Call(request).status, 0u);
            EXPECT_NE(client->Open(kQueue, kSend), 0u);
            ResetAtOnce(client->fd());
            break;
        case CLOSE_AFTER_ASKING: ASSERT_TRUE(client->Send(request)); break;
        case RESET_AFTER_ASKING:
            ASSERT_TRUE(client->Send(request));
            ResetAtOnce(client->fd());
            break;
        case CLOSE_WITH_REPLY_UNREAD: {
            ASSERT_TRUE(client->Send(request));
            pollfd p = {client->fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1);
            break;
        }
        case KILLED_WITH_REPLY_UNREAD: KilledWithTheReplyUnread(*client, in); break;
        }
        client.reset();
        WaitForEnds(++ends);
        EXPECT_EQ(gateway_.Depth(kQueue), c.depthAfter) << gateway_.Log();
        if (gateway_.Depth(kQueue) == 0) continue;  // taken, rightly or not
        Reply r = reader->Call(ReceiveRequest(readerIn, 1000).PropBodyRoom(100).Done());
        EXPECT_EQ(r.status, 0u);
        EXPECT_TRUE(!r.items.empty() && r.items[0].bytes == "the one");
    }
    EXPECT_EQ(gateway_.Depth(kQueue), 0);
}

// One connection receiving one message after another, with a transaction of its own between
// them: each receive's take is settled by the next step alone (read: gone for good; aborted
// transaction: back at the head), and a reset with the last reply unread returns that one only.
TEST_F(GatewayReceives, ReceivesInTurnOnOneConnectionSettleOneByOne) {
    constexpr int kMessages = 30;
    PutNumbered(gateway_.port(), kMessages);
    auto client = LoggedOn(gateway_.port());
    uint32_t in = client->Open(kQueue, kReceive);
    auto receive = [&](uint32_t transaction) {
        Reply r = client->Call(ReceiveRequest(in, 1000, transaction).PropBodyRoom(100).Done());
        EXPECT_EQ(r.status, 0u);
        return r.items.empty() ? std::string("(none)") : r.items[0].bytes;
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(receive(0), "m" + std::to_string(i));
    Reply begun = client->Call(frames::Frame(22).ApiU4(0x1000E, 0).Done());
    ASSERT_EQ(begun.status, 0u);
    const uint32_t tx = begun.Find(16, 0x1000E)->number;
    EXPECT_EQ(receive(tx), "m10");
    EXPECT_EQ(receive(0), "m11");  // taken while the client's transaction is open
    ASSERT_EQ(client->Call(frames::Frame(24).ApiU4(0x1000E, tx).Done()).status, 0u);
    EXPECT_EQ(receive(0), "m10");  // the abort put it back at the head
    for (int i = 12; i < kMessages - 1; ++i) EXPECT_EQ(receive(0), "m" + std::to_string(i));
    // The last one: its reply is in the client's socket, unread, when the client resets.
    ASSERT_TRUE(client->Send(ReceiveRequest(in, 1000).PropBodyRoom(100).Done()));
    pollfd p = {client->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ResetAtOnce(client->fd());
    client.reset();
    WaitForEnds(2);  // the sender's and this one's
    ASSERT_EQ(gateway_.Depth(kQueue), 1);
    auto reader = LoggedOn(gateway_.port());
    uint32_t readerIn = reader->Open(kQueue, kReceive);
    Reply r = reader->Call(ReceiveRequest(readerIn, 1000).PropBodyRoom(100).Done());
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0].bytes, "m" + std::to_string(kMessages - 1));
}

// Bodies past the first buffer the gateway lends (64 KiB), and ones it sends from that buffer
// rather than copying them into the reply, come whole, with the items after them in place.
TEST_F(GatewayReceives, LargeBodiesComeWholeWithTheItemsAfterThem) {
    auto client = LoggedOn(gateway_.port());
    uint32_t out = client->Open(kQueue, kSend), in = client->Open(kQueue, kReceive);
    for (size_t size : {size_t(4096), size_t(70001)}) {
        SCOPED_TRACE(size);
        std::string body(size, 'x');
        for (size_t i = 0; i < size; ++i) body[i] = char('a' + i % 23);
        ASSERT_EQ(client->Call(frames::Frame(7).ApiU4(0x10005, out).ApiU4(0x1000E, 0).PropBytes(9, body)
                                   .PropText(11, "after").Done())
                      .status,
                  0u);
        Reply r = client->Call(ReceiveRequest(in, 0).PropBodyRoom(100000).PropText(11, std::string(10, ' '))
                                   .PropU4(12, 10).Done());
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 0u);
        ASSERT_EQ(r.items.size(), 3u);
        EXPECT_TRUE(r.items[0].bytes == body);
        EXPECT_EQ(r.items[1].bytes, "after");
        EXPECT_EQ(r.items[2].number, 6u);  // "after" and its terminator
    }
    EXPECT_EQ(gateway_.Depth(kQueue), 0);
}

// ---- Connections that never log on -------------------------------------------------------

// A frame header cut after 20 bytes whose length word announces nearly the frame limit.
std::vector<uint8_t> HalfAHeader() {
    std::vector<uint8_t> bytes = frames::Frame(257).Done();
    const uint32_t announced = 8u * 1024 * 1024;
    for (int i = 0; i < 4; ++i) bytes[size_t(i)] = uint8_t(announced >> (24 - 8 * i));
    bytes.resize(20);
    return bytes;
}

// 600 connections that never send a byte and 40 that stall inside a frame announcing 8 MiB
// take no slot of a client that logs on, cost little memory, and are gone after the logon
// limit; a client that has logged on stays, however long it waits.
TEST(GatewayLogonLimit, ConnectionsThatNeverLogOnLockNobodyOut) {
    constexpr int kIdle = 600, kStalled = 40;
    constexpr long kBoundKiB = 32 * 1024;  // the gateway's whole resident size under the flood
    ASSERT_TRUE(testsupport::RaiseDescriptorLimit(kIdle + kStalled + 256));
    gwtest::Gateway gateway({{"ORBE\\CMQ_OPER", ""}}, {"--logon-timeout", "4"});
    ASSERT_TRUE(gateway.ready()) << gateway.Log();
    ASSERT_TRUE(gateway.CreateQueues({kQueue}));
    auto waiting = LoggedOn(gateway.port());
    uint32_t waitingIn = waiting->Open(kQueue, kReceive);
    ASSERT_TRUE(waiting->Send(ReceiveRequest(waitingIn, kForever).PropBodyRoom(100).Done()));
    ASSERT_TRUE(testsupport::WaitUntilServerHasRead(gateway.port(), 10));
    const testsupport::ProcFigures before = ReadProcFigures(gateway.pid());

    std::vector<std::unique_ptr<RawClient>> idle, stalled;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<RawClient>(gateway.port()));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<RawClient>(gateway.port()));
        ASSERT_TRUE(stalled.back()->Send(HalfAHeader())) << i;
    }
    ASSERT_TRUE(testsupport::WaitUntilServerHasRead(gateway.port(), 10));

    auto client = LoggedOn(gateway.port());
    uint32_t out = client->Open(kQueue, kSend);
    EXPECT_NE(out, 0u) << gateway.Log();
    size_t stillStalled = 0;
    for (auto &s : stalled) stillStalled += StillOpen(s->fd()) ? 1 : 0;
    EXPECT_EQ(stillStalled, size_t(kStalled)) << "served only once the stalled ones had gone";
    const long floodKiB = ReadProcFigures(gateway.pid()).residentKiB;
    EXPECT_LT(floodKiB, kBoundKiB);
    std::printf("gateway resident: %ld KiB before the flood, %ld KiB during it\n", before.residentKiB, floodKiB);

    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    auto endedInTime = [&](const std::unique_ptr<RawClient> &c) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        return c->EndedByPeer(int(std::max<long long>(left.count(), 0)));
    };
    EXPECT_EQ(size_t(std::count_if(stalled.begin(), stalled.end(), endedInTime)), size_t(kStalled));
    EXPECT_EQ(size_t(std::count_if(idle.begin(), idle.end(), endedInTime)), size_t(kIdle));
    EXPECT_TRUE(gateway.WaitForLogCount("no logon within 4 s", kStalled, 5)) << gateway.Log();

    // Both logged-on clients outlived the limit: one waiting, one idle between calls.
    ASSERT_EQ(client->Call(SendRequest(out, "worth the wait")).status, 0u);
    Reply r = waiting->Receive();
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.items[0].bytes, "worth the wait");
    idle.clear();
    stalled.clear();
    bool settled = false;
    for (int i = 0; i < 100 && !settled; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        testsupport::ProcFigures now = ReadProcFigures(gateway.pid());
        settled = now.descriptors == before.descriptors + 1 && now.threads == before.threads + 1;  // + client
    }
    EXPECT_TRUE(settled);
}

// ---- Memory -------------------------------------------------------------------------------

// Receives that announce a body buffer of 4 GiB on an empty queue cost their connections only
// their small buffers; a body that comes is whole, however it compares with the gateway's
// first buffer; and the buffers a large body grew go back once the connections are quiet.
TEST(GatewayMemory, AHugeAnnouncedBodyBufferCostsNothingUntilABodyComes) {
    constexpr int kClients = 50;
    constexpr long kPerClientKiB = 256;
    constexpr size_t kLargeBody = size_t(3) << 20;
    gwtest::Gateway gateway;
    ASSERT_TRUE(gateway.ready()) << gateway.Log();
    ASSERT_TRUE(gateway.CreateQueues({kQueue}));
    const long before = ReadProcFigures(gateway.pid()).residentKiB;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<uint32_t> handles;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(LoggedOn(gateway.port()));
        handles.push_back(clients.back()->Open(kQueue, kReceive));
        Reply r = clients.back()->Call(ReceiveRequest(handles.back(), 10).PropBodyRoom(0xFFFFFFFF).Done());
        ASSERT_EQ(r.status, gwtest::kTimeout);
    }
    const testsupport::ProcFigures waiting = ReadProcFigures(gateway.pid());
    EXPECT_LT(waiting.residentKiB - before, kClients * kPerClientKiB)
        << before << " KiB before, " << waiting.residentKiB << " KiB after";

    // With a label cut to its room: the receive made again after the first buffer overflowed
    // is built afresh, not from what the first one wrote.
    uint32_t out = clients[0]->Open(kQueue, kSend);
    for (size_t size : {size_t(100), kLargeBody}) {
        SCOPED_TRACE(size);
        const std::string body(size, 'z');
        ASSERT_EQ(clients[0]->Call(frames::Frame(7).ApiU4(0x10005, out).ApiU4(0x1000E, 0).PropBytes(9, body)
                                       .PropText(11, "hello world").Done())
                      .status,
                  0u);
        Reply r = clients[1]->Call(ReceiveRequest(handles[1], 1000).PropBodyRoom(0xFFFFFFFF)
                                       .PropText(11, std::string(6, ' ')).PropU4(12, 6).Done());
        ASSERT_EQ(r.status, 0u);
        ASSERT_EQ(r.items.size(), 3u);
        EXPECT_EQ(r.items[0].bytes.size(), size);
        EXPECT_EQ(r.items[0].bytes, body);
        EXPECT_EQ(r.items[1].bytes, "hello");
        EXPECT_EQ(r.items[2].number, 12u);
    }
    EXPECT_EQ(gateway.Depth(kQueue), 0);
    // The sender's frame and the receiver's body and reply, 3 MiB each, leave no trace in the
    // heap (the store's file pages aside) once the two connections rest.
    const long bound = waiting.anonymousKiB + long(kLargeBody / 1024) / 2;
    long quiet = 0;
    for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if ((quiet = ReadProcFigures(gateway.pid()).anonymousKiB) < bound) break;
    EXPECT_LT(quiet, bound) << waiting.anonymousKiB << " KiB (anonymous) before the large body";
}

long ReportTotal(const testsupport::ProcessResult &r) {
    const std::string key = "Total messages:\t";
    size_t at = r.out.find(key);
    return at == std::string::npos ? -1 : std::strtol(r.out.c_str() + at + key.size(), nullptr, 10);
}

// The gateway's figures once a connection that just closed is wholly gone: its "closed" line
// comes before its thread has ended, and on a loaded machine the thread may linger a while.
testsupport::ProcFigures SettledFigures(pid_t pid) {
    testsupport::ProcFigures last = ReadProcFigures(pid);
    for (int same = 0, i = 0; same < 5 && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        testsupport::ProcFigures now = ReadProcFigures(pid);
        same = now.descriptors == last.descriptors && now.threads == last.threads ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Waits until the gateway holds as many descriptors and threads as it did at `start`.
bool BackTo(pid_t pid, const testsupport::ProcFigures &start) {
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        testsupport::ProcFigures now = ReadProcFigures(pid);
        if (now.descriptors == start.descriptors && now.threads == start.threads) return true;
    }
    return false;
}

// Rounds of 200 WendmarkRemote connections, 100 sending and 100 receiving side by side: every
// message arrives once, and after each round the gateway holds what it held before: its
// descriptors and threads, and a resident size that has levelled off. The heap's tops that
// malloc keeps (allocator.cpp) make the size after a round vary by up to a megabyte, whichever
// connection closed last; a leak lifts every round, so the lowest of the last three is held to
// the second round's.
TEST(GatewayMemory, RoundsOfManyConnectionsLeaveTheGatewayAsItWas) {
    constexpr int kRounds = 8, kProcesses = 10, kThreads = 10, kMessages = 20;
    const std::string kSize = "32768";
    const char kBench[] = "WM\\rounds";
    gwtest::Gateway gateway;
    ASSERT_TRUE(gateway.ready()) << gateway.Log();
    ASSERT_TRUE(gateway.CreateQueues({kBench}));
    // The store and the queue opened once, as they stay: the figures to come back to.
    LoggedOn(gateway.port())->Open(kBench, kReceive);
    ASSERT_TRUE(gateway.WaitForLogCount(": closed (", 1, 10));
    const testsupport::ProcFigures start = SettledFigures(gateway.pid());
    std::vector<long> resident;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<testsupport::Process>> receivers, senders;
        const std::string count = std::to_string(kMessages), threads = std::to_string(kThreads);
        for (int p = 0; p < kProcesses; ++p)
            receivers.push_back(std::make_unique<testsupport::Process>(
                std::vector<std::string>{testsupport::BinPath("WendmarkRemote"), "-r", count, kSize, "-q", kBench, "-t",
                                         threads},
                gateway.ClientEnv()));
        for (int p = 0; p < kProcesses; ++p)
            senders.push_back(std::make_unique<testsupport::Process>(
                std::vector<std::string>{testsupport::BinPath("WendmarkRemote"), "-se", count, kSize, "-q", kBench,
                                         "-t", threads},
                gateway.ClientEnv()));
        long sent = 0, received = 0;
        for (auto &s : senders) {
            testsupport::ProcessResult r = s->Wait(40);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            sent += ReportTotal(r);
        }
        for (auto &s : receivers) {
            testsupport::ProcessResult r = s->Wait(40);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            received += ReportTotal(r);
        }
        EXPECT_EQ(sent, long(kProcesses) * kThreads * kMessages);
        EXPECT_EQ(received, sent);
        EXPECT_EQ(gateway.Depth(kBench), 0);
        ASSERT_TRUE(gateway.WaitForLogCount(": closed (", 1 + size_t(round) * 2 * kProcesses * kThreads, 20));
        EXPECT_TRUE(BackTo(gateway.pid(), start)) << "descriptors and threads after round " << round;
        resident.push_back(ReadProcFigures(gateway.pid()).residentKiB);
    }
    std::printf("gateway resident KiB: start %ld, after rounds", start.residentKiB);
    for (long kib : resident) std::printf(" %ld", kib);
    std::printf("\n");
    const long lowestOfTheLast = *std::min_element(resident.end() - 3, resident.end());
    EXPECT_LE(double(lowestOfTheLast), double(resident[1]) * 1.10);
}

}  // namespace

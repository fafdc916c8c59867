// The MSMQ-style runtime on a real store: names, properties, statuses, transactions, threads.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "tests/platform/store_env.h"
#include "tests/qmgr/qm_waiters.h"

namespace platformtest {
namespace {

// Drives the MSMQ-style calls on a real store, from name resolution and property passing to
// transactions and threads. SendBody and ReceiveBody cover the common case of a plain body, while
// tests about other properties fill Props themselves. MsmqTest gives each test a fresh local queue
// with a sending and a receiving handle, and Depth then tells whether a failed or undone call left
// the queue as it was. Tests on blocked receives wait until the store reports a waiter before they
// act, so the outcome does not hang on thread timing. The host name read here is what a path
// beginning with "." must resolve to.
std::string HostName() {
    // Zero-filled, with one byte held back from gethostname, so the name is terminated even if it
    // is cut.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// Uses the steady clock, so a change of the system time cannot disturb the timing checks.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns the raw status so refusals can be tested. If given, msgId must point to 20 writable
// bytes.
HRESULT SendBody(QUEUEHANDLE queue, const std::string &body, ITransaction *transaction = MQ_NO_TRANSACTION,
                 uint8_t *msgId = nullptr) {
    Props p;
    std::string copy = body;
    p.Bytes(PROPID_M_BODY, copy.data(), static_cast<ULONG>(copy.size()));
    uint8_t id[20];
    // The id is requested in either case; without a msgId it goes to a local buffer and is
    // dropped.
    p.Bytes(PROPID_M_MSGID, msgId != nullptr ? msgId : id, 20);
    return MQSendMessage(queue, p.Set(), transaction);
}

/// Receives with a body buffer of room bytes; returns the status and the body read.
HRESULT ReceiveBody(QUEUEHANDLE queue, DWORD timeout, std::string *body, ULONG room = 256,
                    ITransaction *transaction = MQ_NO_TRANSACTION) {
    Props p;
    std::vector<char> buffer(room + 1);
    p.Bytes(PROPID_M_BODY, buffer.data(), room);
    // Starts at zero, so a receive that sets no size produces an empty body.
    p.Ui4(PROPID_M_BODY_SIZE, 0);
    HRESULT status = MQReceiveMessage(queue, timeout, MQ_ACTION_RECEIVE, p.Set(), nullptr, nullptr,
                                      nullptr, transaction);
    ULONG size = p.Get(PROPID_M_BODY_SIZE).ulVal;
    // The reported size belongs to the message and can exceed room, so it is clipped before the
    // buffer is read.
    if (body != nullptr) body->assign(buffer.data(), size < room ? size : room);
    return status;
}

class MsmqTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = NewQueue(".", "msmq");
        // Access is granted per handle, so sending and receiving need one each.
        sender_ = OpenMsmq(name_, MQ_SEND_ACCESS);
        receiver_ = OpenMsmq(name_, MQ_RECEIVE_ACCESS);
    }
    void TearDown() override {
        MQCloseQueue(sender_);
        MQCloseQueue(receiver_);
    }
    std::string name_;
    QUEUEHANDLE sender_ = nullptr;
    QUEUEHANDLE receiver_ = nullptr;
};

TEST(MsmqNames, PathNamesResolveToDirectFormatNames) {
    std::string name = NewQueue(".", "Names");
    // Removes ".\" and keeps the queue name with the suffix that NewQueue added.
    std::string queue = name.substr(2);
    // The same format name is expected from "." and from the real host name.
    std::wstring expected = Wide("DIRECT=OS:" + HostName() + "\\" + queue);

    struct Case {
        std::string path;
        HRESULT status;
    } cases[] = {
        {".\\" + queue, MQ_OK},
        {HostName() + "\\" + queue, MQ_OK},
        {".\\NAMES" + queue.substr(5), MQ_OK},  // names compare without case
        {".\\nosuchqueue", MQ_ERROR_QUEUE_NOT_FOUND},
        {"noqueuepart", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME},
        {"", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME},
    };
    for (const Case &c : cases) {
        WCHAR format[260] = {};
        // In and out: the capacity in characters goes in, and the length including the terminator
        // comes back, hence the + 1 below.
        DWORD count = 260;
        std::wstring path = Wide(c.path);
        EXPECT_EQ(MQPathNameToFormatName(path.c_str(), format, &count), c.status) << c.path;
        if (c.status == MQ_OK) {
            EXPECT_EQ(count, expected.size() + 1) << c.path;
            // The case of the stored name may differ; the format name opens the queue either way.
            EXPECT_EQ(wcsncmp(format, L"DIRECT=OS:", 10), 0);
            QUEUEHANDLE handle = nullptr;
            EXPECT_EQ(MQOpenQueue(format, MQ_SEND_ACCESS, MQ_DENY_NONE, &handle), MQ_OK) << c.path;
            MQCloseQueue(handle);
        }
    }

    // Eight characters cannot hold even the "DIRECT=OS:" prefix. The call fails but still reports
    // the length needed, so a caller can allocate and try again.
    WCHAR small[8];
    DWORD count = 8;
    std::wstring path = Wide(name);
    EXPECT_EQ(MQPathNameToFormatName(path.c_str(), small, &count), MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, expected.size() + 1);
}

TEST(MsmqNames, OpenRefusesBadFormatNamesAndUnknownQueues) {
    std::string name = NewQueue("MachineA", "open");
    // An arbitrary marker. The check after the three refused opens proves that a failure leaves
    // the caller's handle alone.
    QUEUEHANDLE handle = reinterpret_cast<QUEUEHANDLE>(uintptr_t{77});
    EXPECT_EQ(MQOpenQueue(L"DIRECT=OS:MachineA\\nosuch", MQ_SEND_ACCESS, MQ_DENY_NONE, &handle),
              MQ_ERROR_QUEUE_NOT_FOUND);
    EXPECT_EQ(MQOpenQueue(L"DIRECT=TCP:1.2.3.4\\q", MQ_SEND_ACCESS, MQ_DENY_NONE, &handle),
              MQ_ERROR_ILLEGAL_FORMATNAME);
    EXPECT_EQ(MQOpenQueue(Wide(name).c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &handle),
              MQ_ERROR_ILLEGAL_FORMATNAME);  // a path name is not a format name
    EXPECT_EQ(handle, reinterpret_cast<QUEUEHANDLE>(uintptr_t{77}));
    // The prefix in lower case and the machine in upper case must both be accepted. substr(9)
    // drops "MachineA\".
    std::wstring format = Wide("direct=os:MACHINEA\\" + name.substr(9));
    // The queue exists and the name is valid, so the access mode is the one thing left to refuse.
    EXPECT_EQ(MQOpenQueue(format.c_str(), 0x40, MQ_DENY_NONE, &handle), MQ_ERROR_UNSUPPORTED_ACCESS_MODE);
    ASSERT_EQ(MQOpenQueue(format.c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &handle), MQ_OK);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(MQCloseQueue(handle), MQ_OK);
}

TEST_F(MsmqTest, PropertiesTravelWithTheMessage) {
    std::string body = "hello body";
    uint8_t extension[30];
    for (int i = 0; i < 30; ++i) extension[i] = static_cast<uint8_t>(i + 1);
    uint8_t correlation[20];
    for (int i = 0; i < 20; ++i) correlation[i] = static_cast<uint8_t>(0xA0 + i);
    WCHAR label[] = L"a label";
    uint8_t sentId[20] = {};

    Props send;
    send.Bytes(PROPID_M_BODY, body.data(), static_cast<ULONG>(body.size()));
    send.Bytes(PROPID_M_EXTENSION, extension, sizeof extension);
    // Add returns the new variant, for types that have no helper of their own.
    send.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = label;
    send.Ui1(PROPID_M_DELIVERY, MQMSG_DELIVERY_RECOVERABLE);
    send.Ui1(PROPID_M_JOURNAL, MQMSG_DEADLETTER);
    send.Ui4(PROPID_M_TIME_TO_BE_RECEIVED, 600);
    send.Bytes(PROPID_M_CORRELATIONID, correlation, sizeof correlation);
    send.Bytes(PROPID_M_MSGID, sentId, sizeof sentId);
    // A size is normally something a receive reports; on a send it must still be accepted with an
    // MQ_OK status, as the loop below checks.
    send.Ui4(PROPID_M_BODY_SIZE, static_cast<ULONG>(body.size()));
    ASSERT_EQ(MQSendMessage(sender_, send.Set(), MQ_NO_TRANSACTION), MQ_OK);
    for (HRESULT status : send.statuses) EXPECT_EQ(status, MQ_OK);
    // sentId began as zeros, so any other content was written by the send.
    EXPECT_NE(std::vector<uint8_t>(sentId, sentId + 20), std::vector<uint8_t>(20, 0));

    char bodyBuffer[64] = {};
    uint8_t extensionBuffer[64] = {}, gotId[20] = {}, gotCorrelation[20] = {};
    WCHAR labelBuffer[32] = {};
    Props receive;
    receive.Bytes(PROPID_M_BODY, bodyBuffer, sizeof bodyBuffer);
    receive.Ui4(PROPID_M_BODY_SIZE, 0);
    receive.Bytes(PROPID_M_EXTENSION, extensionBuffer, sizeof extensionBuffer);
    // VT_NULL leaves the type to the runtime, which has to set it along with the value; the vt
    // checks below confirm VT_UI4 here and VT_UI1 for the delivery.
    receive.Add(PROPID_M_EXTENSION_LEN, VT_NULL);
    receive.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = labelBuffer;
    // In and out like a buffer length: 32 characters of room go in, and 8 come back, seven for "a
    // label" and one for the terminator.
    receive.Ui4(PROPID_M_LABEL_LEN, 32);
    receive.Add(PROPID_M_DELIVERY, VT_NULL);
    receive.Ui4(PROPID_M_TIME_TO_BE_RECEIVED, 0);
    receive.Bytes(PROPID_M_MSGID, gotId, sizeof gotId);
    receive.Bytes(PROPID_M_CORRELATIONID, gotCorrelation, sizeof gotCorrelation);
    ASSERT_EQ(MQReceiveMessage(receiver_, 1000, MQ_ACTION_RECEIVE, receive.Set(), nullptr, nullptr, nullptr,
                               MQ_NO_TRANSACTION),
              MQ_OK);
    for (HRESULT status : receive.statuses) EXPECT_EQ(status, MQ_OK);

    EXPECT_EQ(std::string(bodyBuffer, receive.Get(PROPID_M_BODY_SIZE).ulVal), body);
    EXPECT_EQ(receive.Get(PROPID_M_EXTENSION_LEN).vt, VT_UI4);
    // An ASSERT, because the comparison below depends on this length.
    ASSERT_EQ(receive.Get(PROPID_M_EXTENSION_LEN).ulVal, sizeof extension);
    EXPECT_EQ(memcmp(extensionBuffer, extension, sizeof extension), 0);
    EXPECT_EQ(std::wstring(labelBuffer), L"a label");
    EXPECT_EQ(receive.Get(PROPID_M_LABEL_LEN).ulVal, 8u);
    EXPECT_EQ(receive.Get(PROPID_M_DELIVERY).vt, VT_UI1);
    EXPECT_EQ(receive.Get(PROPID_M_DELIVERY).bVal, MQMSG_DELIVERY_RECOVERABLE);
    ULONG left = receive.Get(PROPID_M_TIME_TO_BE_RECEIVED).ulVal;
    // Seconds remaining of the 600 sent, with just under ten allowed for the transfer.
    EXPECT_TRUE(left > 590 && left <= 600) << left;
    EXPECT_EQ(memcmp(gotId, sentId, 20), 0);
    EXPECT_EQ(memcmp(gotCorrelation, correlation, 20), 0);
}

// Unlike a body, an extension or label that does not fit is cut, the receive still succeeds, and
// the message is gone. The length properties are how a caller learns that something is missing.
TEST_F(MsmqTest, ExtensionAndLabelLongerThanTheirBuffersAreCut) {
    uint8_t extension[100];
    memset(extension, 0x5A, sizeof extension);
    WCHAR label[] = L"0123456789";
    Props send;
    send.Bytes(PROPID_M_EXTENSION, extension, sizeof extension);
    send.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = label;
    ASSERT_EQ(MQSendMessage(sender_, send.Set(), MQ_SINGLE_MESSAGE), MQ_OK);

    uint8_t small[10];
    WCHAR labelBuffer[8];
    // The buffer has eight characters but the call is told five. The fill makes a write beyond the
    // stated length visible.
    wmemset(labelBuffer, L'#', 8);
    Props receive;
    receive.Bytes(PROPID_M_EXTENSION, small, sizeof small);
    receive.Ui4(PROPID_M_EXTENSION_LEN, 0);
    receive.Add(PROPID_M_LABEL, VT_LPWSTR).pwszVal = labelBuffer;
    receive.Ui4(PROPID_M_LABEL_LEN, 5);
    ASSERT_EQ(MQReceiveMessage(receiver_, 0, MQ_ACTION_RECEIVE, receive.Set(), nullptr, nullptr, nullptr,
                               MQ_SINGLE_MESSAGE),
              MQ_OK);
    // Both lengths describe the message, not the part delivered: 100 bytes, and ten label
    // characters plus the terminator.
    EXPECT_EQ(receive.Get(PROPID_M_EXTENSION_LEN).ulVal, 100u);
    EXPECT_EQ(receive.Get(PROPID_M_LABEL_LEN).ulVal, 11u);
    EXPECT_EQ(std::wstring(labelBuffer), L"0123");  // four characters and the terminator
    EXPECT_EQ(labelBuffer[5], L'#');
    EXPECT_EQ(Depth(name_), 0u);
}

TEST_F(MsmqTest, BodyLargerThanItsBufferOverflowsAndStays) {
    ASSERT_EQ(SendBody(sender_, "0123456789"), MQ_OK);
    std::string body;
    // A body that does not fit is an error, not a cut, and the message stays for a retry. The
    // second call offers exactly ten bytes, which must be enough because a body needs no
    // terminator.
    EXPECT_EQ(ReceiveBody(receiver_, 0, &body, 4), MQ_ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(Depth(name_), 1u);
    EXPECT_EQ(ReceiveBody(receiver_, 0, &body, 10), MQ_OK);
    EXPECT_EQ(body, "0123456789");
}

TEST_F(MsmqTest, EmptyQueueTimesOut) {
    // Zero must return at once; 100 must take between 0.095 and 0.6 seconds.
    for (DWORD timeout : {0u, 100u}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ReceiveBody(receiver_, timeout, nullptr), MQ_ERROR_IO_TIMEOUT);
        double elapsed = SecondsSince(start);
        EXPECT_GE(elapsed, timeout / 1000.0 - 0.005);
        EXPECT_LT(elapsed, timeout / 1000.0 + 0.5);
    }
}

TEST_F(MsmqTest, WaitingReceiveWakesOnSend) {
    std::thread late([this] {
        // Holds the send back until the receive is really blocked; sent earlier, the message would
        // be found without any wake-up. EXPECT lets the send go ahead even if this fails, so the
        // main thread is not left waiting.
        EXPECT_TRUE(qmtest::WaitForWaiters(platform::ProcessStore(), name_.c_str(), 1));
        SendBody(sender_, "late");
    });
    std::string body;
    auto start = std::chrono::steady_clock::now();
    // With an infinite timeout, just the send can end this wait with MQ_OK.
    EXPECT_EQ(ReceiveBody(receiver_, INFINITE, &body), MQ_OK);
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(body, "late");
    // A thread object must be joined before it is destroyed, or the program terminates.
    late.join();
}

TEST_F(MsmqTest, CloseInAnotherThreadCancelsAWaitingReceive) {
    // A handle of its own, so receiver_ stays usable for the checks after the close.
    QUEUEHANDLE waiting = OpenMsmq(name_, MQ_RECEIVE_ACCESS);
    // Written by the receiving thread and read after join, which makes the access free of a race.
    HRESULT status = MQ_OK;
    std::thread receiver([&] { status = ReceiveBody(waiting, INFINITE, nullptr); });
    // Closing before the receive has started would test an invalid handle instead of a cancelled
    // wait.
    EXPECT_TRUE(qmtest::WaitForWaiters(platform::ProcessStore(), name_.c_str(), 1));
    ASSERT_EQ(MQCloseQueue(waiting), MQ_OK);
    receiver.join();
    EXPECT_EQ(status, MQ_ERROR_OPERATION_CANCELLED);
    // The same value is refused once closed: a receive that was waiting reports cancellation, a
    // later one an invalid handle.
    EXPECT_EQ(ReceiveBody(waiting, 0, nullptr), MQ_ERROR_INVALID_HANDLE);
    // Nothing was taken for the cancelled receive.
    ASSERT_EQ(SendBody(sender_, "after"), MQ_OK);
    std::string body;
    EXPECT_EQ(ReceiveBody(receiver_, 0, &body), MQ_OK);
    EXPECT_EQ(body, "after");
}

TEST_F(MsmqTest, ReceiveWithoutPropertiesRemovesEachMessage) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(SendBody(sender_, "m" + std::to_string(i)), MQ_OK);
    int removed = 0;
    HRESULT status;
    // A null property set is valid: the message is removed without delivering anything. The loop
    // stops at the first other status, which must be the timeout of an empty queue.
    while ((status = MQReceiveMessage(receiver_, 0, MQ_ACTION_RECEIVE, nullptr, nullptr, nullptr, nullptr,
                                      MQ_SINGLE_MESSAGE)) == MQ_OK)
        ++removed;
    EXPECT_EQ(status, MQ_ERROR_IO_TIMEOUT);
    EXPECT_EQ(removed, 3);
}

TEST_F(MsmqTest, PeekLeavesTheMessage) {
    ASSERT_EQ(SendBody(sender_, "peeked"), MQ_OK);
    char buffer[16];
    Props p;
    p.Bytes(PROPID_M_BODY, buffer, sizeof buffer);
    p.Ui4(PROPID_M_BODY_SIZE, 0);
    EXPECT_EQ(MQReceiveMessage(receiver_, 0, MQ_ACTION_PEEK_CURRENT, p.Set(), nullptr, nullptr, nullptr, nullptr),
              MQ_OK);
    EXPECT_EQ(std::string(buffer, p.Get(PROPID_M_BODY_SIZE).ulVal), "peeked");
    EXPECT_EQ(Depth(name_), 1u);
}

TEST_F(MsmqTest, WrongHandlesAndAccess) {
    std::string body;
    EXPECT_EQ(ReceiveBody(sender_, 0, &body), MQ_ERROR_ACCESS_DENIED);
    EXPECT_EQ(SendBody(receiver_, "x"), MQ_ERROR_ACCESS_DENIED);

    QUEUEHANDLE closed = OpenMsmq(name_, MQ_SEND_ACCESS);
    ASSERT_EQ(MQCloseQueue(closed), MQ_OK);
    // A new handle may take the closed one's slot; the old value must still be refused.
    QUEUEHANDLE reopened = OpenMsmq(name_, MQ_SEND_ACCESS);
    // A stale value, null, and a value that no open returned. With reopened in existence,
    // comparing slots alone would accept the stale one.
    for (QUEUEHANDLE bad : {closed, static_cast<QUEUEHANDLE>(nullptr),
                            reinterpret_cast<QUEUEHANDLE>(uintptr_t{0x1234567800000001ull})}) {
        EXPECT_EQ(SendBody(bad, "x"), MQ_ERROR_INVALID_HANDLE);
        EXPECT_EQ(ReceiveBody(bad, 0, &body), MQ_ERROR_INVALID_HANDLE);
        EXPECT_EQ(MQCloseQueue(bad), MQ_ERROR_INVALID_HANDLE);
    }
    // Refusing the old value must not have harmed the new handle. This is also the one message
    // counted at the end.
    EXPECT_EQ(SendBody(reopened, "x"), MQ_OK);
    EXPECT_EQ(MQCloseQueue(reopened), MQ_OK);
    // A non-null fifth argument asks for an overlapped receive, which is refused.
    EXPECT_EQ(MQReceiveMessage(receiver_, 0, MQ_ACTION_RECEIVE, nullptr, reinterpret_cast<void *>(8), nullptr,
                               nullptr, nullptr),
              MQ_ERROR_INVALID_PARAMETER);
    // Moving to the next message needs a cursor, and none is passed.
    EXPECT_EQ(MQReceiveMessage(receiver_, 0, MQ_ACTION_PEEK_NEXT, nullptr, nullptr, nullptr, nullptr, nullptr),
              MQ_ERROR_ILLEGAL_CURSOR_ACTION);
    EXPECT_EQ(Depth(name_), 1u);
}

TEST_F(MsmqTest, BadPropertiesFailWithTheirStatusAndChangeNothing) {
    // One byte short of the 20 that message and correlation ids need.
    uint8_t bytes[19] = {};
    struct Case {
        const char *what;
        PROPID id;
        VARTYPE vt;
        // The element count for a vector, otherwise the value itself.
        ULONG count;
        HRESULT propertyStatus;
    } cases[] = {
        {"body as a number", PROPID_M_BODY, VT_UI4, 0, MQ_ERROR_ILLEGAL_PROPERTY_VT},
        {"correlation of 19 bytes", PROPID_M_CORRELATIONID, VT_VECTOR | VT_UI1, 19, MQ_ERROR_ILLEGAL_PROPERTY_SIZE},
        {"delivery of 7", PROPID_M_DELIVERY, VT_UI1, 7, MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
        {"message id too small", PROPID_M_MSGID, VT_VECTOR | VT_UI1, 16, MQ_ERROR_ILLEGAL_PROPERTY_SIZE},
    };
    for (const Case &c : cases) {
        Props p;
        std::string body = "b";
        // The body case supplies its own faulty body, so a good one is added just for the others.
        if (c.id != PROPID_M_BODY) p.Bytes(PROPID_M_BODY, body.data(), 1);
        MQPROPVARIANT &var = p.Add(c.id, c.vt);
        if (c.vt == (VT_VECTOR | VT_UI1)) {
            var.caub.cElems = c.count;
            var.caub.pElems = bytes;
        } else {
            // The union's members share storage, so on a little-endian machine the 7 is also what
            // a VT_UI1 reader finds in bVal.
            var.ulVal = c.count;
        }
        // The call reports that some property is bad; the status array says which one and why.
        EXPECT_EQ(MQSendMessage(sender_, p.Set(), nullptr), MQ_ERROR_PROPERTY) << c.what;
        EXPECT_EQ(p.StatusOf(c.id), c.propertyStatus) << c.what;
    }
    EXPECT_EQ(Depth(name_), 0u);

    // An unknown property is only information; the message goes.
    Props unknown;
    // No body is given either, so this also shows that a message without one can be sent.
    unknown.Ui4(PROPID_M_SENDERID_TYPE, 0);
    EXPECT_EQ(MQSendMessage(sender_, unknown.Set(), nullptr), MQ_INFORMATION_PROPERTY);
    EXPECT_EQ(unknown.StatusOf(PROPID_M_SENDERID_TYPE), MQ_INFORMATION_UNSUPPORTED_PROPERTY);
    EXPECT_EQ(Depth(name_), 1u);

    // A bad receive property fails before any message is taken.
    Props receive;
    receive.Bytes(PROPID_M_MSGID, bytes, 19);
    // The message from the step above is still queued, so the depth of 1 below proves it was not
    // taken.
    EXPECT_EQ(MQReceiveMessage(receiver_, 0, MQ_ACTION_RECEIVE, receive.Set(), nullptr, nullptr, nullptr, nullptr),
              MQ_ERROR_PROPERTY);
    EXPECT_EQ(receive.StatusOf(PROPID_M_MSGID), MQ_ERROR_ILLEGAL_PROPERTY_SIZE);
    EXPECT_EQ(Depth(name_), 1u);
}

enum class Source { kInternal, kCoordinator };

// Returns a transaction that the caller must Release. One source is the runtime's own call, the
// other the coordinator's dispenser; later code treats both alike.
ITransaction *Begin(Source source) {
    ITransaction *transaction = nullptr;
    if (source == Source::kInternal) {
        EXPECT_EQ(MQBeginTransaction(&transaction), MQ_OK);
    } else {
        ITransactionDispenser *dispenser = nullptr;
        EXPECT_EQ(DtcGetTransactionManager(nullptr, nullptr, IID_ITransactionDispenser, 0, 0, nullptr,
                                           reinterpret_cast<void **>(&dispenser)),
                  S_OK);
        EXPECT_EQ(dispenser->BeginTransaction(nullptr, ISOLATIONLEVEL_ISOLATED, ISOFLAG_RETAIN_DONTCARE, nullptr,
                                              &transaction),
                  S_OK);
        // The dispenser is released as soon as it has made the transaction, which must go on
        // working without it.
        dispenser->Release();
    }
    EXPECT_NE(transaction, nullptr);
    return transaction;
}

// Runs the same test for both sources, on the queue and handles that MsmqTest sets up.
class MsmqTransactionTest : public MsmqTest, public ::testing::WithParamInterface<Source> {};

TEST_P(MsmqTransactionTest, CommitShowsSendsAndAbortReturnsReceives) {
    ITransaction *unit = Begin(GetParam());
    ASSERT_EQ(SendBody(sender_, "one", unit), MQ_OK);
    ASSERT_EQ(SendBody(sender_, "two", unit), MQ_OK);
    EXPECT_EQ(ReceiveBody(receiver_, 0, nullptr), MQ_ERROR_IO_TIMEOUT);  // not visible yet
    ASSERT_EQ(unit->Commit(FALSE, 0, 0), S_OK);
    // The object outlives its unit until Release, but a finished unit accepts neither a second
    // commit nor further sends. The depth of 2 below shows that "late" was not queued.
    EXPECT_EQ(unit->Commit(FALSE, 0, 0), XACT_E_NOTRANSACTION);
    EXPECT_EQ(SendBody(sender_, "late", unit), MQ_ERROR_TRANSACTION_USAGE);
    unit->Release();
    EXPECT_EQ(Depth(name_), 2u);

    ITransaction *taking = Begin(GetParam());
    std::string body;
    ASSERT_EQ(ReceiveBody(receiver_, 0, &body, 256, taking), MQ_OK);
    EXPECT_EQ(body, "one");
    EXPECT_EQ(Depth(name_), 1u);  // hidden from others while the unit is open
    ASSERT_EQ(taking->Abort(nullptr, FALSE, FALSE), S_OK);
    taking->Release();
    EXPECT_EQ(Depth(name_), 2u);
    ASSERT_EQ(ReceiveBody(receiver_, 0, &body), MQ_OK);
    EXPECT_EQ(body, "one");  // back at the head

    // A unit released while open is aborted.
    ITransaction *dropped = Begin(GetParam());
    // Takes "two", the last message, without commit or abort. The depth of 1 after Release shows
    // that it came back.
    ASSERT_EQ(ReceiveBody(receiver_, 0, &body, 256, dropped), MQ_OK);
    dropped->Release();
    EXPECT_EQ(Depth(name_), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothSources, MsmqTransactionTest,
                         ::testing::Values(Source::kInternal, Source::kCoordinator));

TEST(MsmqCoordinator, RefusesWhatItDoesNotOffer) {
    // Preset to non-null, so the check below proves that a refused request clears the output.
    void *object = reinterpret_cast<void *>(1);
    EXPECT_EQ(DtcGetTransactionManager(nullptr, nullptr, IID_ITransaction, 0, 0, nullptr, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    char host[] = "elsewhere";
    // Naming another host is refused.
    EXPECT_EQ(DtcGetTransactionManager(host, nullptr, IID_ITransactionDispenser, 0, 0, nullptr, &object),
              XACT_E_TMNOTAVAILABLE);
    ITransaction *unit = Begin(Source::kCoordinator);
    // TRUE asks to keep the transaction going after the commit. The refusal must leave the unit
    // open, since the plain commit that follows is expected to succeed.
    EXPECT_EQ(unit->Commit(TRUE, 0, 0), XACT_E_CANTRETAIN);
    EXPECT_EQ(unit->Commit(FALSE, 0, 0), S_OK);
    unit->Release();
}

TEST(MsmqThreads, WorkersSendAndReceiveOnTheirOwnHandles) {
    constexpr int kThreads = 4, kEach = 250;
    std::string name = NewQueue(".", "threads");
    std::atomic<int> failures{0};
    // One list per worker, so ids can be stored without a lock; they are merged after the joins.
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            QUEUEHANDLE send = OpenMsmq(name, MQ_SEND_ACCESS);
            QUEUEHANDLE receive = OpenMsmq(name, MQ_RECEIVE_ACCESS);
            for (int i = 0; i < kEach; ++i) {
                uint8_t id[20];
                // Alternates between a single-message transaction and none, so both paths run side
                // by side on the same queue.
                ITransaction *unit = i % 2 == 0 ? MQ_SINGLE_MESSAGE : MQ_NO_TRANSACTION;
                // Failures are counted in an atomic, so a worker finishes its rounds and the main
                // thread judges the total.
                if (SendBody(send, "body", unit, id) != MQ_OK) ++failures;
                // The explicit length keeps zero bytes inside the id.
                ids[t].emplace_back(reinterpret_cast<char *>(id), 20);
                // A worker may take a message another one sent, so contents are not matched. As
                // everyone sends before receiving, there is enough for all, and the five seconds
                // run out only if something is lost.
                if (ReceiveBody(receive, 5000, nullptr, 256, unit) != MQ_OK) ++failures;
            }
            MQCloseQueue(send);
            MQCloseQueue(receive);
        });
    }
    for (std::thread &worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<std::string> unique;
    for (const auto &list : ids) unique.insert(list.begin(), list.end());
    // 4 × 250 = 1000 ids; a smaller set would mean that two sends got the same one.
    EXPECT_EQ(unique.size(), size_t{kThreads * kEach});
    EXPECT_EQ(Depth(name), 0u);
}

}  // namespace
}  // namespace platformtest

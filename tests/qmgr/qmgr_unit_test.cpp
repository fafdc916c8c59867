// Queue manager tests inside one process: names, FIFO order and fields, units, time-outs,
// the accept callback, expiry, cancelling and administration.
#include <fcntl.h>
#include <lmdb.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <atomic>
#include <chrono>
#include <thread>

#include "qmgr/queue_env.h"
#include "tests/qmgr/qm_fixture.h"

using namespace qmtest;

namespace {

uint64_t NowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

TEST(QueueNames, CanonicalFormAndRejects) {
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    char out[QM_MAX_NAME + 1];
    ASSERT_EQ(qm_canonical_name(".\\Bench", out, sizeof out), QM_OK);
    EXPECT_EQ(std::string(out), std::string(host) + "\\Bench");
    ASSERT_EQ(qm_canonical_name("M\\private$\\Q", out, sizeof out), QM_OK);
    EXPECT_STREQ(out, "M\\private$\\Q");
    ASSERT_EQ(qm_canonical_name("Host\\Q", out, sizeof out), QM_OK);
    EXPECT_STREQ(out, "Host\\Q");  // case kept; only comparisons ignore it

    std::string longest = "M\\" + std::string(QM_MAX_NAME - 2, 'x');
    EXPECT_EQ(qm_canonical_name(longest.c_str(), out, sizeof out), QM_OK);
    const char *bad[] = {"", "Q", "\\Q", "M\\", "M\\a\\b", "M\\private$\\", "M\\private$\\a\\b", "M\\a/b", "M\\a\tb"};
    for (const char *name : bad) EXPECT_EQ(qm_canonical_name(name, out, sizeof out), QM_BAD_NAME) << name;
    std::string tooLong = longest + "x";
    EXPECT_EQ(qm_canonical_name(tooLong.c_str(), out, sizeof out), QM_BAD_NAME);
    EXPECT_EQ(qm_canonical_name("M\\Q", out, 3), QM_BAD_NAME);  // no room for the result
}

class Store : public StoreTest {};

TEST_F(Store, NamesCompareWithoutCaseAndDotIsThisHost) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(qm_create(store, "HOST\\Q"), QM_EXISTS);
    qm_queue *other = nullptr;
    ASSERT_EQ(qm_open(store, "Host\\Q", &other), QM_OK);
    ASSERT_EQ(PutNumber(other, nullptr, 7), QM_OK);
    EXPECT_EQ(GetNumber(queue, nullptr), 7);  // the same queue
    qm_close(other);

    ASSERT_EQ(qm_create(store, ".\\Local"), QM_OK);
    ASSERT_EQ(qm_open(store, (std::string(host) + "\\LOCAL").c_str(), &other), QM_OK);
    qm_close(other);

    EXPECT_EQ(qm_open(store, "host\\missing", &other), QM_NOT_FOUND);
    EXPECT_EQ(qm_open(store, "noslash", &other), QM_BAD_NAME);
    EXPECT_EQ(qm_create(store, "noslash"), QM_BAD_NAME);
    EXPECT_EQ(qm_delete(store, "host\\missing"), QM_NOT_FOUND);
}

TEST_F(Store, FifoOrderKeepsEveryField) {
    std::vector<uint8_t> big(4u << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + 3);
    const char ext[] = "\x01\x02\x00\x03";
    const char label[] = "label";

    qm_message first;  // a 0-byte body with every other field set
    first.extension = ext;
    first.extensionLength = 4;
    first.label = label;
    first.labelLength = 5;
    std::memset(first.correlationId, 0xC1, 20);
    std::memset(first.mqiMsgId, 'M', 24);
    std::memset(first.mqiCorrelId, 'C', 24);
    first.hasCorrelation = 1;
    first.writer = QM_WRITER_MQI;
    first.recoverable = 1;
    first.expiresAtMs = NowMs() + 3600 * 1000;
    ASSERT_EQ(qm_put(queue, nullptr, &first), QM_OK);
    qm_message second;
    second.body = big.data();
    second.bodyLength = uint32_t(big.size());
    ASSERT_EQ(qm_put(queue, nullptr, &second), QM_OK);
    for (uint32_t n = 0; n < 100; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n), QM_OK);

    EXPECT_NE(std::memcmp(first.msgId, second.msgId, 20), 0);
    EXPECT_EQ(std::memcmp(first.msgId, second.msgId, 16), 0);  // the store's GUID

    qm_queue_info info{};
    ASSERT_EQ(qm_info(store, "HOST\\q", &info), QM_OK);
    EXPECT_STREQ(info.name, "host\\q");
    EXPECT_EQ(info.depth, 102u);
    EXPECT_EQ(info.bytes, big.size() + 400);

    Taken t;
    ASSERT_EQ(qm_get(queue, nullptr, 0, CopyOut, &t), QM_OK);
    EXPECT_TRUE(t.body.empty());
    EXPECT_EQ(t.meta.extensionLength, 4u);
    EXPECT_EQ(t.meta.labelLength, 5u);
    EXPECT_EQ(std::memcmp(t.meta.msgId, first.msgId, 20), 0);
    EXPECT_EQ(std::memcmp(t.meta.correlationId, first.correlationId, 20), 0);
    EXPECT_EQ(std::memcmp(t.meta.mqiMsgId, first.mqiMsgId, 24), 0);
    EXPECT_EQ(std::memcmp(t.meta.mqiCorrelId, first.mqiCorrelId, 24), 0);
    EXPECT_EQ(t.meta.writer, QM_WRITER_MQI);
    EXPECT_EQ(t.meta.recoverable, 1);
    EXPECT_EQ(t.meta.hasCorrelation, 1);
    EXPECT_EQ(t.meta.expiresAtMs, first.expiresAtMs);
    ASSERT_EQ(qm_get(queue, nullptr, 0, CopyOut, &t), QM_OK);
    EXPECT_TRUE(t.body == big);
    std::vector<int64_t> rest = Drain(queue);
    ASSERT_EQ(rest.size(), 100u);
    for (int64_t n = 0; n < 100; ++n) EXPECT_EQ(rest[size_t(n)], n);
}

// Express messages go to a shared ring until it is full, then to the queue's file; the order
// must hold across the two, also for gets that a unit gives back.
TEST_F(Store, OrderHoldsAcrossTheExpressRingAndTheFile) {
    std::vector<uint8_t> mib(1u << 20);
    auto putBig = [&](uint32_t n, uint8_t recoverable) {
        std::memcpy(mib.data(), &n, sizeof n);
        qm_message m;
        m.body = mib.data();
        m.bodyLength = uint32_t(mib.size());
        m.recoverable = recoverable;
        return qm_put(queue, nullptr, &m);
    };
    uint32_t n = 0;
    for (; n < 40; ++n) ASSERT_EQ(putBig(n, 0), QM_OK);  // more than the ring holds
    for (; n < 45; ++n) ASSERT_EQ(putBig(n, n % 2), QM_OK);
    for (; n < 50; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n, n % 2), QM_OK);
    ASSERT_EQ(Depth(), 50u);

    qm_unit *u = nullptr;
    ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
    Taken t;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(qm_get(queue, u, 0, CopyOut, &t), QM_OK);
    ASSERT_EQ(qm_unit_abort(u), QM_OK);

    for (uint32_t want = 0; want < 50; ++want) {
        ASSERT_EQ(qm_get(queue, nullptr, 0, CopyOut, &t), QM_OK) << want;
        ASSERT_GE(t.body.size(), sizeof(uint32_t));
        uint32_t got;
        std::memcpy(&got, t.body.data(), sizeof got);
        ASSERT_EQ(got, want);
    }
    EXPECT_EQ(qm_get(queue, nullptr, 0, nullptr, nullptr), QM_TIMEOUT);
}

// The store with host\small (SmallRingQueue) beside the fixture's queue.
class SmallRing : public Store {
protected:
    void SetUp() override {
        Store::SetUp();
        small = SmallRingQueue(store, true);
        ASSERT_NE(small, nullptr);
    }
    void TearDown() override {
        qm_close(small);
        Store::TearDown();
    }
    // Message n: recoverable every tenth (the queue's file), too big for the ring every
    // thirty-seventh (straight into the overflow), else a small express one (ring, then spilled).
    static bool Big(uint32_t n) { return n % 37 == 0; }
    static bool Recoverable(uint32_t n) { return n % 10 == 0 && !Big(n); }
    qm_status Put(uint32_t n) {
        if (Big(n)) return PutSized(small, n, 4096, 0);
        return PutNumber(small, nullptr, n, uint8_t(Recoverable(n)));
    }
    int64_t Next(qm_unit *u = nullptr) { return GetNumber(small, u, 0, true); }
    qm_queue *small = nullptr;
};

// The queue's order holds across its ring, its overflow and its file while the ring spills,
// drains and fills again; gets of units hold messages of each place and give them back in their
// places, or take them for good.
// The last transaction of the queue's express overflow.
uint64_t OverflowTxn(qm_queue *q) {
    MDB_envinfo info;
    mdb_env_info(q->q->overflow.env, &info);
    return info.me_last_txnid;
}

// A unit's gets from the overflow write nothing there: not the gets, not the commit that notes
// them taken, not the abort that puts them back at the head in their order, ahead of the take
// outside the unit that passed them meanwhile.
TEST_F(SmallRing, UnitGetsFromTheOverflowWriteNothingThereAndAnAbortPutsThemBackAtTheHead) {
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        for (uint32_t n = 1; n <= 600; ++n) ASSERT_EQ(PutNumber(small, nullptr, n), QM_OK);
        uint64_t before = OverflowTxn(small);
        qm_unit *u = nullptr;
        ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
        for (int64_t n = 1; n <= 3; ++n) EXPECT_EQ(GetNumber(small, u), n);
        EXPECT_EQ(GetNumber(small, nullptr), 4);
        EXPECT_EQ(commit ? qm_unit_commit(u) : qm_unit_abort(u), QM_OK);
        EXPECT_EQ(OverflowTxn(small), before) << "the overflow was written";
        std::vector<int64_t> want;
        for (int64_t n = commit ? 5 : 1; n <= 600; ++n)
            if (n != 4) want.push_back(n);
        EXPECT_EQ(Drain(small), want);
    }
}

TEST_F(SmallRing, OrderHoldsAcrossRingSpillsTheOverflowAndTheFile) {
    std::deque<int64_t> expected;
    uint32_t n = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 600; ++i, ++n) {
            ASSERT_EQ(Put(n), QM_OK) << n;
            expected.push_back(n);
        }
        qm_queue_info info{};
        ASSERT_EQ(qm_info(store, "host\\small", &info), QM_OK);
        EXPECT_EQ(info.depth, expected.size());

        qm_unit *u = nullptr;
        ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
        for (int i = 0; i < 12; ++i) ASSERT_EQ(Next(u), expected[size_t(i)]);
        ASSERT_EQ(Next(), expected[12]);  // the unit's gets are hidden, the rest in line
        expected.erase(expected.begin() + 12);
        ASSERT_EQ(qm_unit_abort(u), QM_OK);

        ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Next(u), expected[size_t(i)]);
        ASSERT_EQ(qm_unit_commit(u), QM_OK);
        expected.erase(expected.begin(), expected.begin() + 3);

        for (int i = 0; i < 350; ++i) {  // leaves some of each place for the next round
            ASSERT_EQ(Next(), expected.front());
            expected.pop_front();
        }
    }
    for (int64_t want : expected) ASSERT_EQ(Next(), want);
    EXPECT_EQ(Next(), -1);
    EXPECT_EQ(Depth("host\\small"), 0u);
}

// Gets from the overflow find their heads among the records an earlier walk read ahead; a refusal
// at the head, a unit's holds longer than one read ahead, their release, a put committed meanwhile
// and the end of the overflow must each still give the oldest message in line.
TEST_F(SmallRing, GetsPastTheRingKeepTheOrderWhateverTheWalkReadAhead) {
    for (uint32_t n = 1; n <= 600; ++n) ASSERT_EQ(PutNumber(small, nullptr, n), QM_OK);
    ASSERT_NE(OverflowTxn(small), 0u) << "the ring did not spill";
    auto refuse = [](void *, const qm_message *) { return 0; };
    EXPECT_EQ(Next(), 1);
    EXPECT_EQ(qm_get(small, nullptr, 0, refuse, nullptr), QM_KEPT);
    EXPECT_EQ(Next(), 2);  // kept at the head, where the walk stopped

    qm_unit *u = nullptr;
    ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
    for (int64_t n = 3; n < 3 + 70; ++n) ASSERT_EQ(Next(u), n);  // past more than one read ahead
    EXPECT_EQ(Next(), 73);
    EXPECT_EQ(Next(), 74);
    ASSERT_EQ(qm_unit_abort(u), QM_OK);
    for (int64_t n = 3; n < 73; ++n) ASSERT_EQ(Next(), n) << "released holds come back first";
    EXPECT_EQ(Next(), 75);

    ASSERT_EQ(PutSized(small, 9000, 4096, 0), QM_OK);  // straight into the overflow, after the rest
    std::vector<int64_t> want;
    for (int64_t n = 76; n <= 600; ++n) want.push_back(n);
    want.push_back(9000);
    std::vector<int64_t> got;
    for (int64_t n; (n = Next()) >= 0;) got.push_back(n);
    EXPECT_EQ(got, want);
    EXPECT_EQ(Depth("host\\small"), 0u);
}

// Gets outside units from the overflow are noted taken and deleted there in batches; until
// then the noted messages count nowhere: not in the depth, not for a unit's get (which takes the
// oldest message nobody took), not for a purge.
TEST_F(SmallRing, NotedTakesFromTheOverflowCountNowhere) {
    for (uint32_t n = 1; n <= 600; ++n) ASSERT_EQ(PutNumber(small, nullptr, n, 0), QM_OK);
    for (int64_t n = 1; n <= 3; ++n) ASSERT_EQ(Next(), n);
    EXPECT_EQ(Depth("host\\small"), 597u);
    qm_unit *u = nullptr;
    ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
    ASSERT_EQ(Next(u), 4);
    ASSERT_EQ(Next(), 5);
    EXPECT_EQ(Depth("host\\small"), 595u);
    ASSERT_EQ(qm_unit_abort(u), QM_OK);
    ASSERT_EQ(Next(), 4);
    ASSERT_EQ(Next(), 6);
    EXPECT_EQ(Depth("host\\small"), 594u);
    uint64_t removed = 0;
    ASSERT_EQ(qm_purge(store, "host\\small", &removed), QM_OK);
    EXPECT_EQ(removed, 594u);
    EXPECT_EQ(Depth("host\\small"), 0u);
    EXPECT_EQ(Next(), -1);
    for (uint32_t n = 1000; n < 1300; ++n) ASSERT_EQ(PutNumber(small, nullptr, n, 0), QM_OK);
    for (int64_t n = 1000; n < 1300; ++n) ASSERT_EQ(Next(), n);
    EXPECT_EQ(Next(), -1);
}

// A new boot empties the ring and the overflow, as their express messages do not outlive the
// machine; the file keeps the recoverable ones, and the queue takes new messages after them.
// The boot is told by the ids the ring and the overflow were written under, set here to another.
TEST_F(SmallRing, ANewBootEmptiesTheOverflowAndKeepsRecoverableMessages) {
    std::vector<int64_t> recoverable;
    for (uint32_t n = 1; n <= 400; ++n) {
        ASSERT_EQ(Put(n), QM_OK);
        if (Recoverable(n)) recoverable.push_back(n);
    }
    ASSERT_EQ(Next(), 1);
    qm_close(small);
    qm_close(queue);
    qm_store_close(store);
    small = queue = nullptr;
    const char otherBoot[40] = "an earlier boot";
    std::string queueDir = dir.path() + "/q2";
    for (auto [file, offset] : {std::pair<std::string, off_t>{"/express", 8}, {"/overflow/boot", 0}}) {
        int fd = open((queueDir + file).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << file;
        ASSERT_EQ(pwrite(fd, otherBoot, sizeof otherBoot, offset), ssize_t(sizeof otherBoot));
        close(fd);
    }
    ASSERT_EQ(qm_store_open(dir.path().c_str(), &store), QM_OK);
    ASSERT_EQ(qm_open(store, "host\\q", &queue), QM_OK);
    small = SmallRingQueue(store, false);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(Depth("host\\small"), recoverable.size());
    ASSERT_EQ(Put(401), QM_OK);
    recoverable.push_back(401);
    std::vector<int64_t> got;
    for (int64_t m; (m = Next()) >= 0;) got.push_back(m);
    EXPECT_EQ(got, recoverable);
}

// host\large: a ring that stays at 4 MiB, which takes express messages up to 512 KiB. Once it is
// full, a message of 300 KiB goes into the overflow by itself, while a small one spills the
// ring's oldest into the overflow first and takes its place in the ring.
class FullRing : public Store {
protected:
    static constexpr uint32_t kLarge = 300 * 1024;
    void SetUp() override {
        Store::SetUp();
        qm_queue_options options;
        options.ringBytes = options.ringLimitBytes = uint64_t(4) << 20;
        ASSERT_EQ(qm_create_with(store, "host\\large", &options), QM_OK);
        ASSERT_EQ(qm_open(store, "host\\large", &large), QM_OK);
    }
    void TearDown() override {
        qm_close(large);
        Store::TearDown();
    }
    // Message n: large every third, recoverable (the queue's file) every seventh small one.
    qm_status Put(qm_queue *q, uint32_t n) {
        if (n % 3 == 0) return PutSized(q, n, kLarge, 0);
        return PutSized(q, n, 64, uint8_t(n % 7 == 0));
    }
    qm_queue *large = nullptr;
};

// Large and small messages in turn, past the ring's limit again and again: they come out in the
// order they went in, also while gets of a unit hold some of them and give them back.
TEST_F(FullRing, LargeAndSmallMessagesKeepTheirOrderPastTheRingsLimit) {
    std::deque<int64_t> expected;
    uint32_t n = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 60; ++i, ++n) {  // about 6 MiB: the ring and the overflow
            ASSERT_EQ(Put(large, n), QM_OK) << n;
            expected.push_back(n);
        }
        qm_unit *u = nullptr;
        ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(GetNumber(large, u, 0, true), expected[size_t(i)]);
        ASSERT_EQ(qm_unit_abort(u), QM_OK);
        for (int i = 0; i < 25; ++i) {  // leaves some in each place for the next round
            ASSERT_EQ(GetNumber(large, nullptr, 0, true), expected.front());
            expected.pop_front();
        }
    }
    for (int64_t want : expected) ASSERT_EQ(GetNumber(large, nullptr, 0, true), want);
    EXPECT_EQ(GetNumber(large, nullptr, 0, true), -1);
    EXPECT_EQ(Depth("host\\large"), 0u);
}

// A receiver that takes while the sender puts, the ring at its limit from the start, sees every
// message once and in order, wherever each went.
TEST_F(FullRing, AReceiverBesideTheSenderTakesEveryMessageInOrder) {
    constexpr uint32_t kMessages = 600, kAhead = 60;
    for (uint32_t m = 0; m < kAhead; ++m) ASSERT_EQ(Put(large, m), QM_OK) << m;
    qm_queue *in = nullptr;
    ASSERT_EQ(qm_open(store, "host\\large", &in), QM_OK);
    std::vector<int64_t> got;
    std::thread receiver([&] {
        while (got.size() < kMessages) {
            int64_t m = GetNumber(in, nullptr, 5000, true);
            if (m < 0) break;
            got.push_back(m);
        }
    });
    for (uint32_t m = kAhead; m < kMessages; ++m) EXPECT_EQ(Put(large, m), QM_OK) << m;
    receiver.join();
    qm_close(in);
    ASSERT_EQ(got.size(), kMessages);
    for (uint32_t m = 0; m < kMessages; ++m) ASSERT_EQ(got[m], m);
}

TEST_F(Store, ExtensionAndLabelReachTheCallback) {
    qm_message m;
    m.extension = "EXT";
    m.extensionLength = 3;
    m.label = "LBL!";
    m.labelLength = 4;
    m.body = "body";
    m.bodyLength = 4;
    ASSERT_EQ(qm_put(queue, nullptr, &m), QM_OK);
    std::string seen;
    auto look = [](void *c, const qm_message *msg) {
        auto *s = static_cast<std::string *>(c);
        s->assign(static_cast<const char *>(msg->extension), msg->extensionLength);
        s->append("|").append(static_cast<const char *>(msg->label), msg->labelLength);
        s->append("|").append(static_cast<const char *>(msg->body), msg->bodyLength);
        return 1;
    };
    ASSERT_EQ(qm_get(queue, nullptr, 0, look, &seen), QM_OK);
    EXPECT_EQ(seen, "EXT|LBL!|body");
}

TEST_F(Store, PutArgumentsAreChecked) {
    qm_message m;
    m.bodyLength = QM_MAX_MESSAGE + 1;
    static const char one = 1;
    m.body = &one;  // never read: the size is refused first
    EXPECT_EQ(qm_put(queue, nullptr, &m), QM_TOO_BIG);
    m.body = nullptr;
    m.bodyLength = 5;
    EXPECT_EQ(qm_put(queue, nullptr, &m), QM_INVALID);
    EXPECT_EQ(qm_put(nullptr, nullptr, &m), QM_INVALID);
    EXPECT_EQ(qm_put(queue, nullptr, nullptr), QM_INVALID);
    EXPECT_EQ(qm_get(nullptr, nullptr, 0, nullptr, nullptr), QM_INVALID);
    EXPECT_EQ(Depth(), 0u);
}

TEST_F(Store, TimeoutsAreKept) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qm_get(queue, nullptr, 0, nullptr, nullptr), QM_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(qm_get(queue, nullptr, 120, nullptr, nullptr), QM_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(120));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST_F(Store, AcceptReturningZeroKeepsTheMessageAtTheHead) {
    ASSERT_EQ(PutNumber(queue, nullptr, 1), QM_OK);
    ASSERT_EQ(PutNumber(queue, nullptr, 2), QM_OK);
    int calls = 0;
    auto refuse = [](void *c, const qm_message *) {
        ++*static_cast<int *>(c);
        return 0;
    };
    EXPECT_EQ(qm_get(queue, nullptr, 0, refuse, &calls), QM_KEPT);
    qm_unit *u = nullptr;
    ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
    EXPECT_EQ(qm_get(queue, u, 0, refuse, &calls), QM_KEPT);
    ASSERT_EQ(qm_unit_commit(u), QM_OK);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(Depth(), 2u);
    EXPECT_EQ(Drain(queue), (std::vector<int64_t>{1, 2}));
}

TEST_F(Store, ExpiredMessagesAreDroppedWhenMet) {
    qm_message gone;
    gone.body = "old";
    gone.bodyLength = 3;
    gone.expiresAtMs = NowMs() - 1;
    ASSERT_EQ(qm_put(queue, nullptr, &gone), QM_OK);
    qm_message soon = gone;
    soon.expiresAtMs = NowMs() + 150;
    ASSERT_EQ(qm_put(queue, nullptr, &soon), QM_OK);
    ASSERT_EQ(PutNumber(queue, nullptr, 9), QM_OK);
    EXPECT_EQ(Depth(), 2u);  // the expired one does not count
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(GetNumber(queue, nullptr), 9);
    EXPECT_EQ(GetNumber(queue, nullptr), -1);
}

// Writers compute expiresAtMs from this clock: it must be the wall clock in milliseconds,
// not seconds, microseconds or a clock since boot. (A second of slack for a clock step.)
TEST(WallClock, IsMillisecondsSince1970) {
    uint64_t before = NowMs();
    uint64_t clock = qm_wall_clock_ms();
    uint64_t after = NowMs();
    EXPECT_GE(clock + 1000, before);
    EXPECT_LE(clock, after + 1000);
}

TEST_F(Store, UnitPutsAreInvisibleUntilCommitAndAbortDropsThem) {
    qm_unit *u = nullptr;
    ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
    for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(PutNumber(queue, u, n), QM_OK);
    EXPECT_EQ(GetNumber(queue, nullptr), -1);
    EXPECT_EQ(Depth(), 0u);
    ASSERT_EQ(PutNumber(queue, nullptr, 10), QM_OK);  // outside the unit: visible at once
    ASSERT_EQ(qm_unit_commit(u), QM_OK);
    EXPECT_EQ(Drain(queue), (std::vector<int64_t>{10, 1, 2, 3}));

    ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
    ASSERT_EQ(PutNumber(queue, u, 4), QM_OK);
    ASSERT_EQ(qm_unit_abort(u), QM_OK);
    EXPECT_EQ(Depth(), 0u);
}

TEST_F(Store, AbortedGetsComeBackFirstInTheirOrder) {
    for (uint32_t n = 1; n <= 5; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n), QM_OK);
    qm_unit *u = nullptr;
    ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
    EXPECT_EQ(GetNumber(queue, u), 1);
    EXPECT_EQ(GetNumber(queue, u), 2);
    qm_queue_info info{};
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.depth, 3u);
    EXPECT_EQ(info.inFlight, 2u);
    EXPECT_EQ(GetNumber(queue, nullptr), 3);  // hidden gets are skipped by other readers
    ASSERT_EQ(PutNumber(queue, nullptr, 6), QM_OK);
    ASSERT_EQ(qm_unit_abort(u), QM_OK);
    EXPECT_EQ(Drain(queue), (std::vector<int64_t>{1, 2, 4, 5, 6}));

    // A committed unit's gets are gone for good.
    ASSERT_EQ(PutNumber(queue, nullptr, 7), QM_OK);
    ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
    EXPECT_EQ(GetNumber(queue, u), 7);
    ASSERT_EQ(qm_unit_commit(u), QM_OK);
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.depth + info.inFlight, 0u);
}

// Units that hold thousands of the file's messages: each get starts past what the last one
// passed, which must not hide a message given back below it (an abort of another unit) nor count
// anything twice.
TEST_F(Store, UnitsHoldingThousandsOfFileGetsKeepTheOrderAndTheCounts) {
    constexpr uint32_t kMessages = 3000, kHeldByA = 2000;
    for (uint32_t n = 1; n <= kMessages; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n, 1), QM_OK);
    qm_unit *a = nullptr, *b = nullptr;
    ASSERT_EQ(qm_unit_begin(store, &a), QM_OK);
    ASSERT_EQ(qm_unit_begin(store, &b), QM_OK);
    for (uint32_t n = 1; n <= kHeldByA; ++n) ASSERT_EQ(GetNumber(queue, a), n);
    qm_queue_info info{};
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.depth, kMessages - kHeldByA);
    EXPECT_EQ(info.inFlight, kHeldByA);
    EXPECT_EQ(GetNumber(queue, b), 2001);
    EXPECT_EQ(GetNumber(queue, b), 2002);
    EXPECT_EQ(GetNumber(queue, nullptr), 2003);
    ASSERT_EQ(qm_unit_abort(a), QM_OK);
    EXPECT_EQ(GetNumber(queue, b), 1);  // back in line below where b's gets had got to
    EXPECT_EQ(GetNumber(queue, b), 2);
    ASSERT_EQ(PutNumber(queue, nullptr, kMessages + 1, 1), QM_OK);
    ASSERT_EQ(qm_unit_commit(b), QM_OK);
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.depth, kMessages + 1 - 5);
    EXPECT_EQ(info.inFlight, 0u);
    std::vector<int64_t> expected;
    for (int64_t n = 3; n <= kMessages + 1; ++n)
        if (n < 2001 || n > 2003) expected.push_back(n);
    EXPECT_EQ(Drain(queue), expected);
}

// A unit renewed at its end, as a server's unit per receive is: each round settles only its
// own gets and puts, in the express ring and in the file alike, and nothing of a round before
// comes back with a later abort.
TEST_F(Store, ARenewedUnitSettlesEachRoundOnItsOwn) {
    for (uint32_t n = 1; n <= 4; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n, n > 2), QM_OK);  // 3, 4 on disk
    qm_unit *u = nullptr;
    ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
    EXPECT_EQ(GetNumber(queue, u), 1);
    ASSERT_EQ(qm_unit_commit_and_renew(u), QM_OK);
    EXPECT_EQ(GetNumber(queue, u), 2);
    ASSERT_EQ(qm_unit_abort_and_renew(u), QM_OK);
    EXPECT_EQ(GetNumber(queue, u), 2);  // given back, and taken again by the renewed unit
    EXPECT_EQ(GetNumber(queue, u), 3);
    ASSERT_EQ(PutNumber(queue, u, 9), QM_OK);
    ASSERT_EQ(qm_unit_commit_and_renew(u), QM_OK);
    EXPECT_EQ(GetNumber(queue, u), 4);
    qm_queue_info info{};
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.depth, 1u);  // 9
    EXPECT_EQ(info.inFlight, 1u);  // 4
    ASSERT_EQ(qm_unit_abort(u), QM_OK);  // the last round given back, the unit freed
    EXPECT_EQ(Drain(queue), (std::vector<int64_t>{4, 9}));
}

// qm_info while another thread's units take and give back: every message is counted once,
// either available or in flight, because both counts of the ring are read under its lock.
// (Under ThreadSanitizer a count read outside the lock is reported at once.)
TEST_F(Store, InfoCountsEachMessageOnceWhileUnitsTakeAndGiveBack) {
    constexpr uint32_t kMessages = 4, kRounds = 400;
    for (uint32_t n = 1; n <= kMessages; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n), QM_OK);
    std::atomic<bool> done{false};
    std::thread taker([&] {
        for (uint32_t i = 0; i < kRounds; ++i) {
            qm_unit *u = nullptr;
            if (qm_unit_begin(store, &u) != QM_OK) break;
            GetNumber(queue, u);
            qm_unit_abort(u);
        }
        done = true;
    });
    uint64_t looks = 0;
    while (!done) {
        qm_queue_info info{};
        ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
        ASSERT_EQ(info.depth + info.inFlight, kMessages) << "after " << looks << " looks";
        ++looks;
    }
    taker.join();
    EXPECT_EQ(Depth(), kMessages);
}

// qm_info while another thread puts past a ring at its limit, whose spills move its oldest
// messages into the overflow: nothing takes, so the depth never falls below the puts that had
// returned before the look. It counts ring, overflow and file as of one instant; read one after
// the other, a spill between the look at the overflow and the one at the ring hid its messages.
TEST_F(Store, InfoMissesNoMessageThatASpillMoves) {
    qm_queue_options options;
    options.ringBytes = options.ringLimitBytes = 256 << 10;  // each spill moves hundreds
    ASSERT_EQ(qm_create_with(store, "host\\spills", &options), QM_OK);
    qm_queue *spills = nullptr;
    ASSERT_EQ(qm_open(store, "host\\spills", &spills), QM_OK);
    constexpr uint32_t kPuts = 30000, kPutsPerLook = 100;  // the sender keeps no further ahead
    std::atomic<uint32_t> returned{0}, looks{0};
    std::atomic<bool> done{false}, stopped{false};
    std::thread sender([&] {
        for (uint32_t n = 0; n < kPuts && PutSized(spills, n, 100, 0) == QM_OK; ++n) {
            returned.fetch_add(1);
            while (looks.load() < n / kPutsPerLook && !stopped.load()) std::this_thread::yield();
        }
        done = true;
    });
    qm_status st = QM_OK;
    qm_queue_info info{};
    uint32_t before = 0;
    for (; !done && st == QM_OK && info.depth >= before; looks.fetch_add(1)) {
        before = returned.load();
        st = qm_info(store, "host\\spills", &info);
    }
    stopped = true;
    sender.join();
    EXPECT_EQ(st, QM_OK);
    EXPECT_GE(info.depth, before) << "look " << looks.load();
    EXPECT_EQ(Depth("host\\spills"), kPuts);
    qm_close(spills);
}

// Express gets of a unit stay in place in the ring, marked as held. A purge must leave them,
// and while one unit holds the oldest message for long, units of other threads commit and
// abort behind it, far enough for the ring to wrap over the space they free: no message may
// be lost or come twice, and the held one must come back first.
TEST_F(Store, RingHeldGetsSurvivePurgeAndLongHoldsWhileOthersWrapTheRing) {
    ASSERT_EQ(PutNumber(queue, nullptr, 1), QM_OK);
    ASSERT_EQ(PutNumber(queue, nullptr, 2), QM_OK);
    qm_unit *longHold = nullptr;
    ASSERT_EQ(qm_unit_begin(store, &longHold), QM_OK);
    EXPECT_EQ(GetNumber(queue, longHold), 1);
    uint64_t removed = 0;
    ASSERT_EQ(qm_purge(store, "host\\q", &removed), QM_OK);
    EXPECT_EQ(removed, 1u);

    // Bodies of 64 KiB: 3 threads x 200 of them pass more bytes through than the ring holds.
    constexpr uint32_t kThreads = 3, kEach = 200, kBody = 64 * 1024;
    std::vector<std::thread> workers;
    std::vector<std::vector<uint32_t>> committed(kThreads);
    for (uint32_t t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<uint8_t> body(kBody);
            for (uint32_t i = 0; i < kEach; ++i) {
                uint32_t n = 1000 + t * kEach + i;
                std::memcpy(body.data(), &n, sizeof n);
                qm_message m;
                m.body = body.data();
                m.bodyLength = kBody;
                if (qm_put(queue, nullptr, &m) != QM_OK) return;
                qm_unit *u = nullptr;
                if (qm_unit_begin(store, &u) != QM_OK) return;
                Taken got;
                if (qm_get(queue, u, 5000, CopyOut, &got) != QM_OK || got.body.size() != kBody) {
                    qm_unit_abort(u);
                    return;
                }
                uint32_t taken;
                std::memcpy(&taken, got.body.data(), sizeof taken);
                if (i % 3 == 0) {  // given back: someone takes it again later
                    qm_unit_abort(u);
                } else if (qm_unit_commit(u) == QM_OK) {
                    committed[t].push_back(taken);
                }
            }
        });
    }
    for (auto &w : workers) w.join();
    qm_queue_info info{};
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.inFlight, 1u);
    ASSERT_EQ(qm_unit_abort(longHold), QM_OK);

    std::vector<uint32_t> all;
    for (auto &c : committed) all.insert(all.end(), c.begin(), c.end());
    Taken rest;
    bool first = true;
    while (qm_get(queue, nullptr, 0, CopyOut, &rest) == QM_OK) {
        uint32_t n;
        std::memcpy(&n, rest.body.data(), sizeof n);
        if (first) {
            EXPECT_EQ(n, 1u) << "the long-held get comes back first";
        }
        first = false;
        if (n != 1) all.push_back(n);
    }
    EXPECT_FALSE(first);
    std::sort(all.begin(), all.end());
    std::vector<uint32_t> expected;
    for (uint32_t n = 1000; n < 1000 + kThreads * kEach; ++n) expected.push_back(n);
    EXPECT_EQ(all, expected);
}

TEST_F(Store, UnitSpansQueuesAndStoreCloseAbortsOpenUnits) {
    ASSERT_EQ(qm_create(store, "host\\r"), QM_OK);
    qm_queue *r = nullptr;
    ASSERT_EQ(qm_open(store, "host\\r", &r), QM_OK);
    ASSERT_EQ(PutNumber(queue, nullptr, 1), QM_OK);
    qm_unit *u = nullptr;
    ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
    EXPECT_EQ(GetNumber(queue, u), 1);  // move a message from q to r in one unit
    ASSERT_EQ(PutNumber(r, u, 1), QM_OK);
    ASSERT_EQ(qm_unit_commit(u), QM_OK);
    EXPECT_EQ(Depth(), 0u);
    EXPECT_EQ(Depth("host\\r"), 1u);

    ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
    EXPECT_EQ(GetNumber(r, u), 1);
    qm_close(r);
    qm_close(queue);
    queue = nullptr;
    qm_store_close(store);  // aborts u
    ASSERT_EQ(qm_store_open(dir.path().c_str(), &store), QM_OK);
    EXPECT_EQ(Depth("host\\r"), 1u);
}

// Recoverable puts of several threads are written in shared transactions; each thread's
// messages must all be there, once, in its order.
TEST_F(Store, RecoverablePutsOfManyThreadsAreAllKeptInOrder) {
    constexpr uint32_t kThreads = 8, kEach = 150;
    std::vector<std::thread> putters;
    std::atomic<int> failures{0};
    for (uint32_t t = 0; t < kThreads; ++t)
        putters.emplace_back([&, t] {
            for (uint32_t i = 0; i < kEach; ++i)
                if (PutNumber(queue, nullptr, t << 16 | i, 1) != QM_OK) ++failures;
        });
    for (auto &p : putters) p.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<uint32_t> next(kThreads, 0);
    for (int64_t n : Drain(queue)) {
        uint32_t t = uint32_t(n) >> 16, i = uint32_t(n) & 0xFFFF;
        ASSERT_LT(t, kThreads);
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
    for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach) << "thread " << t;
}

// Recoverable messages moved from one queue to another by units of several threads at once,
// a third of the units aborted (their get returns, their put goes): each message arrives
// once, and nothing stays behind or in flight.
TEST_F(Store, RecoverableUnitsOfSeveralThreadsMoveEveryMessageOnce) {
    constexpr uint32_t kThreads = 4, kMessages = 120;
    ASSERT_EQ(qm_create(store, "host\\r"), QM_OK);
    qm_queue *r = nullptr;
    ASSERT_EQ(qm_open(store, "host\\r", &r), QM_OK);
    for (uint32_t n = 0; n < kMessages; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n, 1), QM_OK);
    std::atomic<uint32_t> moved{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> movers;
    for (uint32_t t = 0; t < kThreads; ++t)
        movers.emplace_back([&, t] {
            // An empty queue while others hold the rest is brief; a long run of them means
            // messages were lost, and ends the thread rather than the test's time.
            for (uint32_t round = t, empties = 0; moved < kMessages && failures == 0 && empties < 25; ++round) {
                qm_unit *u = nullptr;
                if (qm_unit_begin(store, &u) != QM_OK) break;
                int64_t n = GetNumber(queue, u, 20);
                empties = n == -1 ? empties + 1 : 0;
                bool put = n >= 0 && PutNumber(r, u, uint32_t(n), 1) == QM_OK;
                bool commit = put && round % 3 != 0;
                if ((commit ? qm_unit_commit(u) : qm_unit_abort(u)) != QM_OK || (n != -1 && !put)) ++failures;
                if (commit) ++moved;
            }
        });
    for (std::thread &m : movers) m.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<int64_t> arrived = Drain(r);
    std::sort(arrived.begin(), arrived.end());
    std::vector<int64_t> expected(kMessages);
    for (uint32_t n = 0; n < kMessages; ++n) expected[n] = n;
    EXPECT_EQ(arrived, expected);
    qm_queue_info info{};
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.depth + info.inFlight, 0u);
    qm_close(r);
}

TEST_F(Store, CancelEndsAWaitNowOrTheNextOne) {
    std::thread canceller([this] {
        EXPECT_TRUE(WaitForWaiters(store, "host\\q", 1));
        qm_cancel_waits(queue);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qm_get(queue, nullptr, QM_INFINITE, nullptr, nullptr), QM_CANCELLED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    canceller.join();
    qm_cancel_waits(queue);
    EXPECT_EQ(qm_get(queue, nullptr, 1000, nullptr, nullptr), QM_CANCELLED);
    EXPECT_EQ(qm_get(queue, nullptr, 0, nullptr, nullptr), QM_TIMEOUT);  // used up
}

TEST_F(Store, WaitingGetInAnotherThreadWakesOnPut) {
    std::thread putter([this] {
        EXPECT_TRUE(WaitForWaiters(store, "host\\q", 1));
        PutNumber(queue, nullptr, 42);
    });
    EXPECT_EQ(GetNumber(queue, nullptr, 5000), 42);
    putter.join();
}

// Tests wait on this count instead of sleeping: a get counts while it sleeps, every sleeping
// get counts, and one that was woken or timed out counts no more.
TEST_F(Store, SleepingGetsCountAsWaitersUntilTheyWake) {
    qm_queue_info info{};
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.waiters, 0u);
    int64_t got[2] = {0, 0};
    std::thread first([this, &got] { got[0] = GetNumber(queue, nullptr, QM_INFINITE); });
    EXPECT_TRUE(WaitForWaiters(store, "host\\q", 1));
    std::thread second([this, &got] { got[1] = GetNumber(queue, nullptr, QM_INFINITE); });
    EXPECT_TRUE(WaitForWaiters(store, "host\\q", 2));
    ASSERT_EQ(PutNumber(queue, nullptr, 1), QM_OK);
    ASSERT_EQ(PutNumber(queue, nullptr, 2), QM_OK);
    first.join();
    second.join();
    EXPECT_EQ(got[0] + got[1], 3);
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.waiters, 0u);
    EXPECT_EQ(qm_get(queue, nullptr, 30, nullptr, nullptr), QM_TIMEOUT);
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.waiters, 0u);
}

TEST_F(Store, PurgeListAndDelete) {
    ASSERT_EQ(qm_create(store, "host\\a"), QM_OK);
    for (uint32_t n = 0; n < 4; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n), QM_OK);
    std::vector<std::pair<std::string, uint64_t>> seen;
    auto each = [](void *c, const qm_queue_info *info) {
        static_cast<std::vector<std::pair<std::string, uint64_t>> *>(c)->emplace_back(info->name, info->depth);
        return 0;
    };
    ASSERT_EQ(qm_list(store, each, &seen), QM_OK);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{{"host\\a", 0}, {"host\\q", 4}}));
    uint64_t removed = 0;
    ASSERT_EQ(qm_purge(store, "host\\q", &removed), QM_OK);
    EXPECT_EQ(removed, 4u);
    EXPECT_EQ(Depth(), 0u);
    EXPECT_EQ(qm_purge(store, "host\\none", &removed), QM_NOT_FOUND);

    ASSERT_EQ(PutNumber(queue, nullptr, 1), QM_OK);
    qm_close(queue);
    queue = nullptr;
    ASSERT_EQ(qm_delete(store, "HOST\\Q"), QM_OK);
    EXPECT_EQ(qm_open(store, "host\\q", &queue), QM_NOT_FOUND);
    ASSERT_EQ(qm_create(store, "host\\q"), QM_OK);  // a new queue, empty
    EXPECT_EQ(Depth(), 0u);
    ASSERT_EQ(qm_open(store, "host\\q", &queue), QM_OK);
}

// A get asleep on a queue that is deleted ends with QM_DELETED; the handle fails every later
// use, also after a queue of the same name is made again, which only new handles reach. A
// unit with a put on the deleted queue commits nothing.
TEST_F(Store, DeletedQueueEndsTheWaitAndFailsItsHandles) {
    ASSERT_EQ(qm_create(store, "host\\other"), QM_OK);
    qm_queue *other = nullptr;
    ASSERT_EQ(qm_open(store, "host\\other", &other), QM_OK);
    qm_unit *u = nullptr;
    ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
    ASSERT_EQ(PutNumber(other, u, 1), QM_OK);
    ASSERT_EQ(PutNumber(queue, u, 2), QM_OK);

    std::chrono::steady_clock::time_point deleting;
    std::thread deleter([&] {
        ASSERT_TRUE(WaitForWaiters(store, "host\\q", 1));
        deleting = std::chrono::steady_clock::now();
        ASSERT_EQ(qm_delete(store, "host\\q"), QM_OK);
    });
    qm_status waited = qm_get(queue, nullptr, 10000, nullptr, nullptr);
    auto ended = std::chrono::steady_clock::now();
    deleter.join();
    EXPECT_EQ(waited, QM_DELETED);
    EXPECT_LT(std::chrono::duration<double>(ended - deleting).count(), 1.0);

    ASSERT_EQ(qm_create(store, "host\\q"), QM_OK);
    EXPECT_EQ(qm_get(queue, nullptr, 0, nullptr, nullptr), QM_DELETED);
    EXPECT_EQ(PutNumber(queue, nullptr, 3), QM_DELETED);
    EXPECT_EQ(qm_unit_commit(u), QM_DELETED);
    EXPECT_EQ(GetNumber(other, nullptr), -1);  // the unit's other put went with it
    qm_close(queue);
    ASSERT_EQ(qm_open(store, "host\\q", &queue), QM_OK);
    ASSERT_EQ(PutNumber(queue, nullptr, 4), QM_OK);
    EXPECT_EQ(Drain(queue), (std::vector<int64_t>{4}));
    qm_close(other);
}

TEST(StoreOpen, DefaultDirectoryAndMode) {
    testsupport::TempDir dir;
    std::string where = dir.path() + "/state/deeper";
    setenv("WENDMARK_QM_DIR", where.c_str(), 1);
    qm_store *s = nullptr;
    ASSERT_EQ(qm_store_open(nullptr, &s), QM_OK);
    EXPECT_EQ(std::string(qm_store_dir(s)), where);
    struct stat st;
    ASSERT_EQ(stat(where.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    qm_store *again = nullptr;  // a second open in one process shares the first
    ASSERT_EQ(qm_store_open(where.c_str(), &again), QM_OK);
    EXPECT_EQ(qm_create(again, "m\\q"), QM_OK);
    qm_store_close(again);
    EXPECT_EQ(qm_create(s, "m\\q"), QM_EXISTS);
    qm_store_close(s);
    unsetenv("WENDMARK_QM_DIR");

    std::string file = dir.path() + "/plainfile";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(qm_store_open(file.c_str(), &s), QM_IO_ERROR);
    EXPECT_EQ(qm_errno(), ENOTDIR);
}

}  // namespace

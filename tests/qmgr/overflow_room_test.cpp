// The express overflow's room on a small file system, given back once purged or drained, and
// allocated ahead of its writes where the file system has room to spare.
//
// The next puts (recoverable ones into the queue's file among them) find room then; the overflow
// still carries every message whole afterwards, also while other processes use it, and a reader's
// snapshot keeps its pages.
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <lmdb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qmgr/qmgr.h"
#include "tests/qmgr/qm_fixture.h"
#include "tests/qmgr/small_file_system.h"
#include "tests/support/forked_child.h"
#include "tests/support/process.h"

namespace {

using testsupport::BinPath;
using testsupport::ProcessResult;

constexpr char kQueue[] = "host\\q";
constexpr char kOther[] = "host\\other";
constexpr uint64_t kMiB = uint64_t(1) << 20;

// A body of size bytes that carries n: n in its first four bytes, then bytes that depend on n
// and on where they are, so that a page of another message, or zeros, do not pass for it.
std::vector<char> Body(uint32_t n, uint32_t size) {
    std::vector<char> body(size);
    for (uint32_t i = 0; i < size; ++i) body[i] = char((n * 131 + i * 7) & 0xFF);
    std::memcpy(body.data(), &n, sizeof n);
    return body;
}

qm_status Put(qm_queue *q, uint32_t n, uint32_t size, uint8_t recoverable) {
    std::vector<char> body = Body(n, size);
    qm_message m;
    m.body = body.data();
    m.bodyLength = size;
    m.recoverable = recoverable;
    return qm_put(q, nullptr, &m);
}

using Child = testsupport::ForkedChild;

// In a child: opens the store in dir and kQueue, and runs body on them.
template <typename Body>
int OnTheQueue(const std::string &dir, Body body) {
    qm_store *s = nullptr;
    qm_queue *q = nullptr;
    if (qm_store_open(dir.c_str(), &s) != QM_OK || qm_open(s, kQueue, &q) != QM_OK) return 90;
    int rc = body(s, q);
    qm_close(q);
    qm_store_close(s);
    return rc;
}

constexpr uint32_t kEnd = UINT32_MAX;
uint32_t SizeOf(uint32_t n) { return n % 7 == 0 ? 6000 : 200; }

// Takes messages until an end mark, each whole and in the order put; their numbers go to
// *taken. 0, or what went wrong: 1 a failed get, 2 a damaged body, 3 out of order.
int TakeUntilTheEnd(qm_queue *q, std::vector<uint32_t> *taken) {
    for (;;) {
        qmtest::Taken t;
        if (qm_get(q, nullptr, 20000, qmtest::CopyOut, &t) != QM_OK || t.body.size() < sizeof(uint32_t)) return 1;
        uint32_t n;
        std::memcpy(&n, t.body.data(), sizeof n);
        if (n == kEnd) return 0;
        std::vector<char> body = Body(n, SizeOf(n));
        if (t.body.size() != body.size() || std::memcmp(t.body.data(), body.data(), body.size()) != 0) return 2;
        if (!taken->empty() && n <= taken->back()) return 3;
        taken->push_back(n);
    }
}

class OverflowRoom : public ::testing::Test {
protected:
    /// A store on a tmpfs of fsSize whose queue kQueue has a ring of ringBytes that stays at
    /// that size, and a second queue kOther.
    void Open(const std::string &fsSize, uint64_t ringBytes) {
        fs_.reset(new qmtest::SmallFileSystem(fsSize));
        if (!fs_->mounted()) GTEST_SKIP() << fs_->why();
        dir_ = fs_->path() + "/store";
        ASSERT_EQ(qm_store_open(dir_.c_str(), &store_), QM_OK);
        qm_queue_options options;
        options.ringBytes = options.ringLimitBytes = ringBytes;
        ASSERT_EQ(qm_create_with(store_, kQueue, &options), QM_OK);
        ASSERT_EQ(qm_create(store_, kOther), QM_OK);
        ASSERT_EQ(qm_open(store_, kQueue, &queue_), QM_OK);
    }
    void TearDown() override {
        if (queue_ != nullptr) qm_close(queue_);
        if (store_ != nullptr) qm_store_close(store_);
    }
    /// Express puts of size bytes, numbered from `from`, until one finds the store full; the
    /// number of the first one that did not go in.
    uint32_t FillWithExpress(uint32_t from, uint32_t size) {
        uint32_t n = from;
        qm_status st;
        while ((st = Put(queue_, n, size, 0)) == QM_OK && n < from + 100000) ++n;
        EXPECT_EQ(st, QM_FULL) << qm_strerror(st) << " after " << n - from;
        return n;
    }
    /// Takes message n, of size bytes, and finds it whole: outside a unit, or in a unit of its
    /// own when inUnits_.
    void ExpectTaken(uint32_t n, uint32_t size) {
        qmtest::Taken t;
        qm_unit *unit = nullptr;
        if (inUnits_) {
            ASSERT_EQ(qm_unit_begin(store_, &unit), QM_OK);
        }
        ASSERT_EQ(qm_get(queue_, unit, 0, qmtest::CopyOut, &t), QM_OK) << n;
        if (inUnits_) {
            ASSERT_EQ(qm_unit_commit(unit), QM_OK) << n;
        }
        std::vector<char> body = Body(n, size);
        ASSERT_EQ(t.body.size(), body.size()) << n;
        ASSERT_EQ(std::memcmp(t.body.data(), body.data(), body.size()), 0) << "message " << n << " whole";
    }
    /// Takes from..to-1 in order, and finds the queue empty then.
    void ExpectDrained(uint32_t from, uint32_t to, uint32_t size) {
        for (uint32_t n = from; n < to && !HasFatalFailure(); ++n) ExpectTaken(n, size);
        EXPECT_EQ(qm_get(queue_, nullptr, 0, nullptr, nullptr), QM_TIMEOUT);
    }
    uint64_t FreeBytes() const {
        struct statvfs st;
        return statvfs(fs_->path().c_str(), &st) == 0 ? uint64_t(st.f_bavail) * st.f_frsize : 0;
    }

    std::unique_ptr<qmtest::SmallFileSystem> fs_;
    std::string dir_;
    qm_store *store_ = nullptr;
    qm_queue *queue_ = nullptr;
    bool inUnits_ = false;
};

// Express messages past the ring fill the disk; the purge (by another process, while this one
// has the queue open) empties the overflow, whose blocks must then take the next puts: large
// and small, express and recoverable, in-process and through the benchmark program.
TEST_F(OverflowRoom, PurgeOfAFullOverflowMakesRoomForAnyNextPut) {
    Open("24m", 4 * kMiB);
    constexpr uint32_t kLarge = 64 * 1024;
    uint32_t n = FillWithExpress(0, kLarge);
    ASSERT_GT(n, 200u) << "past the ring, into the overflow";
    ProcessResult r = testsupport::Run({BinPath("wendmark-queues"), "purge", kQueue}, {{"WENDMARK_QM_DIR", dir_}}, 60);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "purged " + std::string(kQueue) + ": " + std::to_string(n) + " messages\n");
    EXPECT_GT(FreeBytes(), 8 * kMiB) << "the overflow's blocks are the file system's again";

    EXPECT_EQ(Put(queue_, 0, kLarge, 0), QM_OK) << "a large express put";
    EXPECT_EQ(Put(queue_, 1, 100, 1), QM_OK) << "a small recoverable put";
    EXPECT_EQ(Put(queue_, 2, kLarge, 1), QM_OK) << "a large recoverable put";
    r = testsupport::Run({BinPath("WendmarkNative"), "-sr", "10", std::to_string(kLarge), "-q", kOther},
                         {{"WENDMARK_QM_DIR", dir_}}, 60);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ExpectTaken(0, kLarge);
    ExpectTaken(1, 100);
    ExpectDrained(2, 3, kLarge);

    // The overflow takes the disk again, through the holes, and gives back every message whole.
    n = FillWithExpress(3, kLarge);
    EXPECT_GT(n, 100u);
    ExpectDrained(3, n, kLarge);
}

// Gets that drain a full overflow give its room back without a purge, outside units (whose
// takes are deleted in batches) and in units (each commit deletes its own); filled again to the
// last byte through the holes and drained, twice, it carries every message whole, and the room
// comes back each time. Another queue keeps a megabyte of what the overflow gave back, so when
// the disk is full again the overflow's oldest free pages, which LMDB hands out first, are holes
// still: its takes, which need pages too, must go on with the blocks of the pages they free.
class DrainedOverflow : public OverflowRoom, public ::testing::WithParamInterface<bool> {};

TEST_P(DrainedOverflow, GivesItsRoomBackAndFillsAgain) {
    inUnits_ = GetParam();
    Open("16m", 256 * 1024);
    constexpr uint32_t kSize = 4096;  // through the ring, which spills into the overflow
    uint32_t from = 0;
    for (int round = 0; round < 3; ++round) {
        uint32_t to = FillWithExpress(from, kSize);
        ASSERT_GT(to - from, 1000u) << "round " << round;
        ExpectDrained(from, to, kSize);
        EXPECT_GT(FreeBytes(), 8 * kMiB) << "round " << round;
        qm_queue *other = nullptr;
        ASSERT_EQ(qm_open(store_, kOther, &other), QM_OK);
        EXPECT_EQ(qmtest::PutSized(other, 0, 1024 * 1024, 1), QM_OK) << "a recoverable megabyte into another queue";
        EXPECT_EQ(qmtest::GetNumber(other, nullptr, 0, true), 0);
        qm_close(other);
        from = to;
    }
}

// While one process puts through a small ring into the overflow and two others take, each
// drained overflow gives its room back (the file system is short of room) in the process that
// drained it, while the others read and write the same file: every message arrives once,
// whole, and in order for each taker.
TEST_F(OverflowRoom, GivingBackWhileOtherProcessesPutAndTakeLosesNothing) {
    Open("48m", 64 * 1024);
    constexpr uint32_t kCount = 50000, kBurst = 2000;
    testsupport::TempDir notes;
    const std::string theirs = notes.path() + "/taken";
    // In bursts of a few megabytes, far past the ring; the next begins once the takers are
    // nearly through the last, so that they drain the overflow while the sender spills anew.
    Child sender([this] {
        return OnTheQueue(dir_, [](qm_store *s, qm_queue *q) {
            for (uint32_t n = 1; n <= kCount; ++n) {
                if (Put(q, n, SizeOf(n), 0) != QM_OK) return 1;
                if (n % kBurst != 0) continue;
                qm_queue_info info{};
                for (int waits = 0; qm_info(s, kQueue, &info) == QM_OK && info.depth > kBurst / 8; ++waits) {
                    if (waits == 60000) return 2;
                    usleep(1000);
                }
            }
            for (int i = 0; i < 2; ++i)
                if (Put(q, kEnd, 4, 0) != QM_OK) return 1;
            return 0;
        });
    });
    Child taker([this, &theirs] {
        return OnTheQueue(dir_, [&theirs](qm_store *, qm_queue *q) {
            std::vector<uint32_t> taken;
            int rc = TakeUntilTheEnd(q, &taken);
            std::ofstream out(theirs);
            for (uint32_t n : taken) out << n << "\n";
            return rc;
        });
    });
    std::vector<uint32_t> ours;
    EXPECT_EQ(TakeUntilTheEnd(queue_, &ours), 0);
    EXPECT_EQ(sender.Wait(), 0);
    EXPECT_EQ(taker.Wait(), 0);
    std::vector<uint32_t> all = ours;
    std::ifstream in(theirs);
    for (uint32_t n; in >> n;) all.push_back(n);
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), kCount);
    for (uint32_t n = 1; n <= kCount; ++n) ASSERT_EQ(all[n - 1], n);
}

// A reader's snapshot keeps the pages it sees, also once a purge has freed them: a process
// reads the overflow's messages in one read transaction of its own, the purge gives back what
// it can meanwhile, and the reader reads them again, unchanged. Once the reader is gone, the
// next purge gives their room back.
TEST_F(OverflowRoom, AReadersSnapshotKeepsItsPagesThroughAPurge) {
    Open("24m", 64 * 1024);
    constexpr uint32_t kSize = 16 * 1024, kCount = 300;  // too big for the ring: the overflow by itself
    for (uint32_t n = 0; n < kCount; ++n) ASSERT_EQ(Put(queue_, n, kSize, 0), QM_OK);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const std::string overflow = dir_ + "/q1/overflow";
    Child reader([&] {
        MDB_env *env = nullptr;
        MDB_txn *txn = nullptr;
        MDB_dbi msgs;
        if (mdb_env_create(&env) != 0 || mdb_env_set_maxdbs(env, 4) != 0 ||
            mdb_env_set_mapsize(env, size_t(1) << 30) != 0 || mdb_env_open(env, overflow.c_str(), MDB_RDONLY, 0600) != 0 ||
            mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0 || mdb_dbi_open(txn, "msgs", MDB_INTEGERKEY, &msgs) != 0)
            return 90;
        auto readAll = [txn, msgs] {
            std::vector<std::string> records;
            MDB_cursor *c = nullptr;
            MDB_val k, v;
            if (mdb_cursor_open(txn, msgs, &c) != 0) return records;
            for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT))
                records.emplace_back(static_cast<const char *>(v.mv_data), v.mv_size);
            mdb_cursor_close(c);
            return records;
        };
        std::vector<std::string> before = readAll();
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) return 91;
        return before.size() != kCount ? 92 : readAll() != before ? 93 : 0;
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    uint64_t removed = 0;
    ASSERT_EQ(qm_purge(store_, kQueue, &removed), QM_OK);
    EXPECT_EQ(removed, kCount);
    uint64_t whileRead = FreeBytes();
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    EXPECT_EQ(reader.Wait(), 0) << "the reader's status: 93 when its records changed";
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);

    ASSERT_EQ(Put(queue_, 0, kSize, 0), QM_OK);
    ASSERT_EQ(qm_purge(store_, kQueue, &removed), QM_OK);
    EXPECT_GT(FreeBytes(), whileRead + kCount * kSize / 2) << "given back once nobody reads them";
}

// On a file system with room to spare the overflow allocates its blocks ahead of its writes;
// a purge gives those back with the rest, and the overflow, filled again through the holes
// (which are allocated ahead anew, over the file's start where its messages lie), carries
// every message whole.
TEST_F(OverflowRoom, BlocksAllocatedAheadGoBackWithAPurgeAndKeepTheMessages) {
    Open("160m", 64 * 1024);
    constexpr uint32_t kSize = 64 * 1024, kCount = 200;  // too big for the ring: the overflow by itself
    const uint64_t before = FreeBytes();
    for (uint32_t n = 0; n < kCount; ++n) ASSERT_EQ(Put(queue_, n, kSize, 0), QM_OK);
    const uint64_t put = uint64_t(kCount) * kSize;
    EXPECT_GT(before - FreeBytes(), put + 2 * kMiB) << "blocks allocated ahead of the writes";
    uint64_t removed = 0;
    ASSERT_EQ(qm_purge(store_, kQueue, &removed), QM_OK);
    EXPECT_EQ(removed, kCount);
    EXPECT_LT(before - FreeBytes(), 2 * kMiB) << "the purge gave back what was allocated ahead too";

    for (uint32_t n = 0; n < 2 * kCount; ++n) ASSERT_EQ(Put(queue_, n, kSize, 0), QM_OK);
    for (uint32_t n = 0; n < 2 * kCount && !HasFatalFailure(); ++n) ExpectTaken(n, kSize);
}

INSTANTIATE_TEST_SUITE_P(Gets, DrainedOverflow, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &info) {
    return info.param ? "InUnits" : "OutsideUnits";
});

}  // namespace

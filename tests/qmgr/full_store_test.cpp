// A store filled to the last byte: puts find it full with the store's own status, and taking
// (in units and outside, in-process and through the programs and the gateway), purging and
// deleting still work, losing nothing committed. The store is filled two ways: a queue's map
// limit (WENDMARK_QM_MAP_BYTES), which always runs, and a small tmpfs, which needs root.
#include <errno.h>
#include <lmdb.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qmgr/qmgr.h"
#include "qmgr/queue_env.h"
#include "tests/gateway/gateway_fixture.h"
#include "tests/qmgr/qm_fixture.h"
#include "tests/qmgr/small_file_system.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"

namespace {

using testsupport::BinPath;
using testsupport::ProcessResult;

constexpr uint32_t kBody = 256 * 1024;  // far past what the ring takes: every one goes to the file
constexpr char kQueue[] = "host\\q";
constexpr char kOther[] = "host\\other";
const std::string kSize = std::to_string(kBody);

enum class Fill { kMapLimit, kSmallFileSystem };

std::string Output(const ProcessResult &r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

int CopyNumber(void *context, const qm_message *m) {
    if (m->bodyLength >= sizeof(uint32_t)) std::memcpy(context, m->body, sizeof(uint32_t));
    return 1;
}

class FullStore : public ::testing::TestWithParam<Fill> {
protected:
    void SetUp() override {
        if (GetParam() == Fill::kSmallFileSystem) {
            fs_.reset(new qmtest::SmallFileSystem("8m"));
            if (!fs_->mounted()) GTEST_SKIP() << fs_->why();
            dir_ = fs_->path() + "/store";
        } else {
            dir_ = tmp_.path() + "/store";
            setenv("WENDMARK_QM_MAP_BYTES", "4M", 1);  // read by this process and its children
        }
        setenv("WENDMARK_QM_DIR", dir_.c_str(), 1);
        ASSERT_EQ(qm_store_open(dir_.c_str(), &store_), QM_OK);
        ASSERT_EQ(qm_create(store_, kQueue), QM_OK);
        ASSERT_EQ(qm_create(store_, kOther), QM_OK);
        ASSERT_EQ(qm_open(store_, kQueue, &queue_), QM_OK);
    }
    void TearDown() override {
        if (queue_ != nullptr) qm_close(queue_);
        if (store_ != nullptr) qm_store_close(store_);
        unsetenv("WENDMARK_QM_MAP_BYTES");
        unsetenv("WENDMARK_QM_DIR");
    }

    qm_status PutBig(qm_queue *q, uint32_t n, uint8_t recoverable, uint32_t size = kBody) {
        return qmtest::PutSized(q, n, size, recoverable);
    }
    /// Puts numbered messages until a put finds the store full, then smaller ones until they
    /// do too, so that no room is left: large ones, every other one recoverable, then
    /// recoverable ones of 4 KiB and 64 bytes (which go to the file, not to the ring). Returns
    /// how many went in.
    uint32_t FillUp(qm_queue *q) {
        uint32_t n = 0;
        for (uint32_t size : {kBody, 4096u, 64u}) {
            qm_status st = QM_OK;
            for (; n < 100000 && (st = PutBig(q, n, size == kBody ? uint8_t(n % 2) : 1, size)) == QM_OK; ++n) {
            }
            EXPECT_EQ(st, QM_FULL) << qm_strerror(st) << " after " << n;
            EXPECT_EQ(qm_errno(), ENOSPC);
        }
        return n;
    }
    /// The number of the message a get takes, -1 for none, -2 for a failure.
    int64_t Take(qm_unit *unit) {
        uint32_t n = UINT32_MAX;
        qm_status st = qm_get(queue_, unit, 0, CopyNumber, &n);
        if (st == QM_TIMEOUT) return -1;
        EXPECT_EQ(st, QM_OK) << qm_strerror(st) << " errno " << qm_errno();
        return st == QM_OK ? int64_t(n) : -2;
    }
    /// Fills the store, then takes its first message in a new unit; returns how many it holds.
    uint32_t FillAndTakeFirstInAUnit(qm_unit **unit) {
        uint32_t n = FillUp(queue_);
        EXPECT_GT(n, 4u);
        EXPECT_EQ(qm_unit_begin(store_, unit), QM_OK);
        EXPECT_EQ(Take(*unit), 0);
        return n;
    }
    /// Takes messages from..n-1 outside units, in order, and finds the queue empty then.
    void ExpectDrainedInOrder(uint32_t from, uint32_t n) {
        for (uint32_t want = from; want < n; ++want) ASSERT_EQ(Take(nullptr), int64_t(want));
        EXPECT_EQ(Take(nullptr), -1);
        EXPECT_EQ(Depth(kQueue), 0u);
    }
    uint64_t Depth(const char *name) {
        qm_queue_info info{};
        EXPECT_EQ(qm_info(store_, name, &info), QM_OK);
        return info.depth + info.inFlight;
    }
    ProcessResult Run(std::vector<std::string> args) {
        args[0] = BinPath(args[0]);
        return testsupport::Run(args, {}, 60);
    }

    testsupport::TempDir tmp_;
    std::unique_ptr<qmtest::SmallFileSystem> fs_;
    std::string dir_;
    qm_store *store_ = nullptr;
    qm_queue *queue_ = nullptr;
};

TEST_P(FullStore, TakesInAndOutsideUnitsDrainItInOrder) {
    qm_unit *unit = nullptr;
    uint32_t n = FillAndTakeFirstInAUnit(&unit);
    EXPECT_EQ(Take(unit), 1);
    ASSERT_EQ(qm_unit_abort(unit), QM_OK);
    ASSERT_EQ(qm_unit_begin(store_, &unit), QM_OK);
    EXPECT_EQ(Take(unit), 0) << "given back first";
    ASSERT_EQ(qm_unit_commit(unit), QM_OK);
    ExpectDrainedInOrder(1, n);
}

// A unit that takes and puts on a full store: its commit is refused as a put is, and what it
// took goes back to the head, so nothing committed is lost.
TEST_P(FullStore, CommitWithPutsIsRefusedAndGivesItsGetsBack) {
    qm_unit *unit = nullptr;
    uint32_t n = FillAndTakeFirstInAUnit(&unit);
    qm_message m;
    std::vector<char> body(kBody, 'u');
    m.body = body.data();
    m.bodyLength = kBody;
    m.recoverable = 1;
    ASSERT_EQ(qm_put(queue_, unit, &m), QM_OK) << "kept in the process until the commit";
    EXPECT_EQ(qm_unit_commit(unit), QM_FULL);
    EXPECT_EQ(qm_errno(), ENOSPC);
    ExpectDrainedInOrder(0, n);
}

TEST_P(FullStore, PurgeAndDeleteSucceedAndMakeRoomAtOnce) {
    uint32_t n = FillUp(queue_);
    ASSERT_GT(n, 0u);
    ProcessResult r = Run({"wendmark-queues", "purge", kQueue});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    EXPECT_EQ(r.out, "purged " + std::string(kQueue) + ": " + std::to_string(n) + " messages\n");
    EXPECT_EQ(PutBig(queue_, 0, 1), QM_OK) << "a recoverable put right after the purge";

    EXPECT_GT(FillUp(queue_), 0u);
    qm_close(queue_);
    queue_ = nullptr;
    r = Run({"wendmark-queues", "delete", kQueue});
    ASSERT_EQ(r.exitCode, 0) << Output(r);
    qm_queue *other = nullptr;
    ASSERT_EQ(qm_open(store_, kOther, &other), QM_OK);
    EXPECT_EQ(PutBig(other, 0, 1), QM_OK) << "the deleted queue's room is free again";
    qm_close(other);
}

// The entries of the held table of the queue's file: gets of open units and the puts that
// units wrote ahead of their decision. A pending put counts nowhere in qm_info.
size_t HeldInFile(qm_queue *q) {
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(q->q->env, nullptr, MDB_RDONLY, &txn) != 0) return SIZE_MAX;
    MDB_stat st{};
    int rc = mdb_stat(txn, q->q->held, &st);
    mdb_txn_abort(txn);
    return rc == 0 ? st.ms_entries : SIZE_MAX;
}

// A unit over two queues: it takes two messages from host\q and puts one of putBytes on each of
// host\q (numbered 1000 + its first get's number) and host\other (2000 + that number), both
// recoverable. Committing it takes two steps before its decision (a queue's puts written aside
// each), which a full store may stop at either.
qm_status RunUnitOverTwoQueues(qm_store *s, qm_queue *q, qm_queue *other, const uint32_t putBytes[2], int64_t *first) {
    qm_unit *u = nullptr;
    if (qm_unit_begin(s, &u) != QM_OK) return QM_NO_MEMORY;
    *first = qmtest::GetNumber(q, u, 0, true);
    int64_t second = qmtest::GetNumber(q, u, 0, true);
    if (*first < 0 || second < 0) {
        qm_unit_abort(u);
        return QM_INVALID;
    }
    qm_queue *targets[2] = {q, other};
    for (int i = 0; i < 2; ++i) {
        std::vector<char> body(putBytes[i], 'p');
        uint32_t n = uint32_t(1000 * (i + 1) + *first);
        std::memcpy(body.data(), &n, sizeof n);
        qm_message m;
        m.body = body.data();
        m.bodyLength = putBytes[i];
        m.recoverable = 1;
        qm_status st = qm_put(targets[i], u, &m);
        if (st != QM_OK) {
            qm_unit_abort(u);
            return st;
        }
    }
    return qm_unit_commit(u);
}

// The unit above in a child process whose commit is killed at its step `step`: its exit status,
// 128 + SIGKILL when killed, else 0 for a commit and 10 + the status for another end.
int UnitOverTwoQueuesKilledAtStep(const std::string &dir, uint32_t step, const uint32_t putBytes[2]) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("WENDMARK_QM_FAULT", ("commit:" + std::to_string(step)).c_str(), 1);
        qm_store *s = nullptr;
        qm_queue *q = nullptr, *other = nullptr;
        if (qm_store_open(dir.c_str(), &s) != QM_OK || qm_open(s, kQueue, &q) != QM_OK) _exit(3);
        if (qm_open(s, kOther, &other) != QM_OK) _exit(3);
        int64_t first = -1;
        qm_status st = RunUnitOverTwoQueues(s, q, other, putBytes, &first);
        _exit(st == QM_OK ? 0 : 10 + int(st));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class FullStoreUnits : public FullStore {
protected:
    void SetUp() override {
        FullStore::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(qm_open(store_, kOther, &other_), QM_OK);
        // Ballast, whose delete later makes room on the file system; with a map limit per
        // queue, draining host\other makes it.
        ASSERT_EQ(qm_create(store_, kBallast), QM_OK);
        qm_queue *ballast = nullptr;
        ASSERT_EQ(qm_open(store_, kBallast, &ballast), QM_OK);
        for (uint32_t n = 0; n < 4; ++n) ASSERT_EQ(PutBig(ballast, n, 1), QM_OK);
        qm_close(ballast);
        held_ = FillUp(queue_);
        ASSERT_GE(held_, 30u);
        otherHeld_ = FillUp(other_);  // on the small file system it finds no room at once
    }
    void TearDown() override {
        if (other_ != nullptr) qm_close(other_);
        FullStore::TearDown();
    }
    /// Room in host\q's file alone: a unit of gets takes its first four messages for good.
    void TakeFirstFour() {
        qm_unit *u = nullptr;
        ASSERT_EQ(qm_unit_begin(store_, &u), QM_OK);
        for (int64_t n = 0; n < 4; ++n) ASSERT_EQ(qmtest::GetNumber(queue_, u, 0, true), n);
        ASSERT_EQ(qm_unit_commit(u), QM_OK);
    }
    /// Room for a few large puts on every queue: the ballast deleted, host\other drained.
    void MakeRoom() {
        ASSERT_EQ(qm_delete(store_, kBallast), QM_OK);
        ASSERT_EQ(DrainAny(other_).size(), otherHeld_);
        otherHeld_ = 0;
    }
    /// The numbers of every message of the queue, taken outside units, whatever their sizes.
    static std::vector<int64_t> DrainAny(qm_queue *q) {
        std::vector<int64_t> out;
        for (int64_t n; (n = qmtest::GetNumber(q, nullptr, 0, true)) >= 0;) out.push_back(n);
        return out;
    }
    /// The number at the head of host\q, left there (taken in a unit that is aborted).
    int64_t Head() {
        qm_unit *u = nullptr;
        EXPECT_EQ(qm_unit_begin(store_, &u), QM_OK);
        int64_t n = qmtest::GetNumber(queue_, u, 0, true);
        EXPECT_EQ(qm_unit_abort(u), QM_OK);
        return n;
    }
    /// Nothing of a unit that did not commit: host\q holds from..held_-1 (their count, the first
    /// at the head), host\other what it held, and no file a pending put or a hold.
    void ExpectNothingOfTheUnit(uint32_t from) {
        EXPECT_EQ(Head(), int64_t(from)) << "its gets back at the head";
        EXPECT_EQ(Depth(kQueue), held_ - from) << "no put of it on host\\q";
        EXPECT_EQ(Depth(kOther), otherHeld_) << "no put of it on host\\other";
        EXPECT_EQ(HeldInFile(queue_), 0u);
        EXPECT_EQ(HeldInFile(other_), 0u);
    }

    static constexpr char kBallast[] = "host\\ballast";
    static constexpr uint32_t kBothLarge[2] = {kBody, kBody};
    static constexpr uint32_t kSmallThenLarge[2] = {64, kBody};  // the first queue's part fits
    qm_queue *other_ = nullptr;
    uint32_t held_ = 0, otherHeld_ = 0;
};

// A unit over two queues that finds no room at its commit is refused whole (QM_FULL): no put of
// it on either queue, its gets back at the head in order; so too when its first queue's puts
// were written aside before the second's found no room, and when the committer is killed at any
// step of such a commit. Once there is room the same unit commits.
TEST_P(FullStoreUnits, UnitOverTwoQueuesFindsNoRoomAndLeavesNothingOfItself) {
    int64_t first = -1;
    EXPECT_EQ(RunUnitOverTwoQueues(store_, queue_, other_, kBothLarge, &first), QM_FULL);
    EXPECT_EQ(qm_errno(), ENOSPC);
    ExpectNothingOfTheUnit(0);
    TakeFirstFour();
    EXPECT_EQ(RunUnitOverTwoQueues(store_, queue_, other_, kSmallThenLarge, &first), QM_FULL);
    ExpectNothingOfTheUnit(4);
    for (uint32_t step = 1;; ++step) {
        SCOPED_TRACE(step);
        ASSERT_LT(step, 20u);
        int status = UnitOverTwoQueuesKilledAtStep(dir_, step, kSmallThenLarge);
        ASSERT_TRUE(status == 128 + SIGKILL || status == 10 + QM_FULL) << status;
        ExpectNothingOfTheUnit(4);
        if (status != 128 + SIGKILL) break;
    }
    MakeRoom();
    ASSERT_EQ(RunUnitOverTwoQueues(store_, queue_, other_, kSmallThenLarge, &first), QM_OK);
    EXPECT_EQ(first, 4);
    EXPECT_EQ(DrainAny(other_), (std::vector<int64_t>{2004}));
    EXPECT_EQ(Head(), 6);
    EXPECT_EQ(Depth(kQueue), held_ - 6 + 1);
}

// A SIGKILL at any step of a unit's commit over two queues on a store with just the room for it
// leaves all of the unit or none of it, in both queues: the record of a whole unit finishes its
// parts, and a death before the decision leaves its gets at the head.
TEST_P(FullStoreUnits, AKillAtAnyStepOfACommitOverTwoQueuesLeavesItWholeOrAbsent) {
    TakeFirstFour();
    MakeRoom();
    uint32_t from = 4;
    std::vector<int64_t> putsOnQueue;
    int wholes = 0, nones = 0;
    for (uint32_t step = 1;; ++step) {
        SCOPED_TRACE(step);
        ASSERT_LT(step, 30u) << "the commit never ran out of steps";
        int status = UnitOverTwoQueuesKilledAtStep(dir_, step, kSmallThenLarge);
        ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
        std::vector<int64_t> onOther = DrainAny(other_);
        bool whole = onOther == std::vector<int64_t>{2000 + from};
        EXPECT_TRUE(whole || onOther.empty()) << ::testing::PrintToString(onOther);
        if (whole) {
            putsOnQueue.push_back(1000 + from);
            from += 2;
        }
        wholes += whole;
        nones += !whole;
        EXPECT_EQ(Head(), int64_t(from)) << (whole ? "its gets gone" : "its gets back at the head");
        EXPECT_EQ(Depth(kQueue), held_ - from + putsOnQueue.size()) << "its put on host\\q with the rest";
        EXPECT_EQ(HeldInFile(queue_), 0u);
        EXPECT_EQ(HeldInFile(other_), 0u);
        if (status == 0) {
            EXPECT_TRUE(whole);
            break;
        }
    }
    EXPECT_GT(wholes, 1);
    EXPECT_GT(nones, 1);
    // Every message once, in order: what the units left, then their puts.
    std::vector<int64_t> want;
    for (uint32_t n = from; n < held_; ++n) want.push_back(n);
    want.insert(want.end(), putsOnQueue.begin(), putsOnQueue.end());
    EXPECT_EQ(DrainAny(queue_), want);
}

// The programs' sends, also WendmarkRemote's through the gateway, find the store full with the
// product's own status; their receives, in units and outside, and WendmarkRemote's through the
// gateway (which takes in a unit of its own) drain it between them.
TEST_P(FullStore, ProgramsAndTheGatewayReceiveWhatItHolds) {
    uint32_t n = FillUp(queue_);
    ASSERT_GE(n, 10u);
    const std::string accounts = tmp_.path() + "/accounts";
    {
        std::ofstream file(accounts);
        file << "ORBE\\CMQ_OPER:" << gwtest::Hash("") << "\n";
    }
    testsupport::GatewayProcess gateway({"--accounts", accounts});
    ASSERT_TRUE(gateway.ready()) << gateway.Log();
    const std::map<std::string, std::string> remote = {{"RV_DEFAULT_GW", "127.0.0.1"},
                                                       {"RV_DEFAULT_PORT", std::to_string(gateway.port())}};
    ProcessResult r = Run({"WendmarkNative", "-sr", "1", kSize, "-q", kQueue});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("(0xc00e0027)"), std::string::npos) << "MQ_ERROR_INSUFFICIENT_RESOURCES\n" << Output(r);
    r = Run({"WendmarkMqi", "-sr", "1", kSize, "-q", "QM\\host\\q"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("2056"), std::string::npos) << "MQRC_Q_SPACE_NOT_AVAILABLE\n" << Output(r);
    r = testsupport::Run({BinPath("WendmarkRemote"), "-sr", "1", kSize, "-q", kQueue}, remote, 60);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("(0xc00e0027)"), std::string::npos) << "through the gateway\n" << Output(r);

    const std::string each = std::to_string(n / 5);
    const std::vector<std::vector<std::string>> receivers = {
        {"WendmarkNative", "-r", each, kSize, "-q", kQueue, "-xi", "1"},
        {"WendmarkNative", "-r", each, kSize, "-q", kQueue},
        {"WendmarkMqi", "-r", each, kSize, "-q", "QM\\host\\q", "-xi", "1"},
        {"WendmarkMqi", "-r", each, kSize, "-q", "QM\\host\\q"},
    };
    for (const auto &receiver : receivers) {
        r = Run(receiver);
        ASSERT_EQ(r.exitCode, 0) << receiver[0] << " " << receiver.back() << "\n" << Output(r);
        EXPECT_NE(r.out.find("Total messages:\t" + each + " Received\n"), std::string::npos) << r.out;
    }

    const std::string rest = std::to_string(n - 4 * (n / 5));
    r = testsupport::Run({BinPath("WendmarkRemote"), "-r", rest, kSize, "-q", kQueue}, remote, 60);
    ASSERT_EQ(r.exitCode, 0) << Output(r) << gateway.Log();
    EXPECT_NE(r.out.find("Total messages:\t" + rest + " Received\n"), std::string::npos) << r.out;
    // The gateway settles the last take once the client's end of the connection is seen.
    EXPECT_TRUE(gateway.WaitForLogCount(": closed (", 2, 10)) << gateway.Log();
    EXPECT_EQ(Depth(kQueue), 0u) << gateway.Log();
}

std::string FillName(const ::testing::TestParamInfo<Fill> &info) {
    return info.param == Fill::kMapLimit ? "MapLimit" : "SmallFileSystem";
}
INSTANTIATE_TEST_SUITE_P(Fills, FullStore, ::testing::Values(Fill::kMapLimit, Fill::kSmallFileSystem), FillName);
INSTANTIATE_TEST_SUITE_P(Fills, FullStoreUnits, ::testing::Values(Fill::kMapLimit, Fill::kSmallFileSystem), FillName);

}  // namespace

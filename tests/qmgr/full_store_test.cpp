// A store filled to the last byte: puts find it full with the store's own status, and taking
// (in units and outside, in-process and through the programs and the gateway), purging and
// deleting still work, losing nothing committed. The store is filled two ways: a queue's map
// limit (WENDMARK_QM_MAP_BYTES), which always runs, and a small tmpfs, which needs root.
#include <errno.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qmgr/qmgr.h"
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

INSTANTIATE_TEST_SUITE_P(Fills, FullStore, ::testing::Values(Fill::kMapLimit, Fill::kSmallFileSystem),
                         [](const ::testing::TestParamInfo<Fill> &info) {
                             return info.param == Fill::kMapLimit ? "MapLimit" : "SmallFileSystem";
                         });

}  // namespace

// A process stopped while it holds a queue's lock, across real processes: the gets, puts and
// looks of the others end by their time-outs and bounds, and once it is continued everything
// carries on, every message accounted for.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "tests/qmgr/qm_fixture.h"
#include "tests/support/process.h"

using namespace qmtest;

namespace {

// The bound of a put's wait for the lock in these tests (WENDMARK_QM_LOCK_WAIT_MS), short to
// keep them quick; what the waits may take beyond their time-outs is generous, for a loaded
// machine.
constexpr double kLockWaitSeconds = 1.5;
constexpr double kSlackSeconds = 4;

// How the child comes to be stopped with the queue's lock held.
enum class StopAt {
    kAcceptCallback,  // inside a get's accept callback, which runs with the queue locked
    kRingCommit,      // in the middle of a unit's commit in the ring (WENDMARK_QM_FAULT=stop:1)
    kFileUnitGet,     // inside the accept callback of a unit's get from the queue's file, whose
                      // write transaction (and so the file's writer) it holds as well
};

// A forked child that opens the store anew and stops itself holding the lock of host\q. Its
// exit status, once continued: the number the get took (kAcceptCallback), or 0 once the unit of
// messages 1 and 2 committed (kRingCommit); 100 and up for a failure.
//
// The holder leads a process group of its own. A stopped process in a group that becomes
// orphaned (the shell that started the tests exits, say) is sent SIGHUP and SIGCONT by the
// kernel, which would let it go on in the middle of the test; its own group stays joined to
// the test's process for as long as the test runs. Both sides set it, so that neither waits
// for the other.
pid_t ForkStoppedHolder(const std::string &dir, StopAt at) {
    pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0) setpgid(pid, pid);
        return pid;
    }
    setpgid(0, 0);
    if (at == StopAt::kRingCommit) setenv("WENDMARK_QM_FAULT", "stop:1", 1);
    qm_store *s = nullptr;
    qm_queue *q = nullptr;
    if (qm_store_open(dir.c_str(), &s) != QM_OK || qm_open(s, "host\\q", &q) != QM_OK) _exit(100);
    int code = 101;
    auto stopInside = [](void *context, const qm_message *m) {
        raise(SIGSTOP);
        std::memcpy(context, m->body, sizeof(uint32_t));
        return 1;
    };
    if (at == StopAt::kAcceptCallback) {
        uint32_t n = 0;
        if (qm_get(q, nullptr, 0, stopInside, &n) == QM_OK) code = int(n);
    } else if (at == StopAt::kFileUnitGet) {
        qm_unit *u = nullptr;
        uint32_t n = 0;
        if (qm_unit_begin(s, &u) == QM_OK && qm_get(q, u, 0, stopInside, &n) == QM_OK && qm_unit_commit(u) == QM_OK)
            code = int(n);
    } else {
        qm_unit *u = nullptr;
        bool held = qm_unit_begin(s, &u) == QM_OK && GetNumber(q, u) == 1 && GetNumber(q, u) == 2;
        if (held && qm_unit_commit(u) == QM_OK) code = 0;
    }
    qm_close(q);
    qm_store_close(s);
    _exit(code);
}

// What one call did while the holder was stopped: its status, qm_errno on its thread, how long
// it took, and whether it ended before the limit.
struct Outcome {
    qm_status status = QM_OK;
    int err = 0;
    double seconds = 0;
    bool inTime = false;
};

// Runs call on a thread of its own. A call still running after limitSeconds waits for the
// stopped holder: it is continued so that the call ends, and the outcome says so.
template <typename Call>
Outcome Timed(pid_t holder, double limitSeconds, Call call) {
    Outcome o;
    auto start = std::chrono::steady_clock::now();
    std::future<void> done = std::async(std::launch::async, [&] {
        o.status = call();
        o.err = qm_errno();
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    o.inTime = done.wait_for(std::chrono::duration<double>(limitSeconds)) == std::future_status::ready;
    if (!o.inTime) kill(holder, SIGCONT);
    done.wait();
    return o;
}

class StoppedHolder : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("WENDMARK_QM_LOCK_WAIT_MS", std::to_string(int(kLockWaitSeconds * 1000)).c_str(), 1);
        ASSERT_EQ(qm_store_open(dir.path().c_str(), &store), QM_OK);
        ASSERT_EQ(qm_create(store, "host\\q"), QM_OK);
        ASSERT_EQ(qm_open(store, "host\\q", &queue), QM_OK);
    }
    void TearDown() override {
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        qm_close(queue);
        qm_store_close(store);
        unsetenv("WENDMARK_QM_LOCK_WAIT_MS");
    }
    /// Starts the holder and returns once it is stopped (the kernel tells its parent so).
    bool StartStoppedHolder(StopAt at) {
        holder = ForkStoppedHolder(dir.path(), at);
        int status = 0;
        return holder > 0 && waitpid(holder, &status, WUNTRACED) == holder && WIFSTOPPED(status);
    }
    /// Continues the holder and returns its exit status (-1 when it did not exit).
    int ContinueHolder() {
        kill(holder, SIGCONT);
        int status = 0;
        pid_t reaped = waitpid(holder, &status, 0);
        holder = 0;
        return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    testsupport::ProcessResult Queues(const char *command) {
        return testsupport::Run({testsupport::BinPath("wendmark-queues"), "--dir", dir.path(), command, "host\\q"}, {},
                                30);
    }
    testsupport::ProcessResult Show() { return Queues("show"); }

    testsupport::TempDir dir;
    qm_store *store = nullptr;
    qm_queue *queue = nullptr;
    pid_t holder = 0;
};

TEST_F(StoppedHolder, OthersEndByTheirTimeOutsAndAllGoesOnOnceItIsContinued) {
    struct Case {
        const char *what;
        StopAt at;
        int exitStatus;             // the holder's, once continued
        std::vector<int64_t> left;  // what the queue holds in the end, in order
    } cases[] = {
        {"stopped inside a get's accept callback", StopAt::kAcceptCallback, 1, {2, 3, 4, 5, 6, 7}},
        {"stopped in the middle of a unit's commit", StopAt::kRingCommit, 0, {3, 4, 5, 6, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t n = 1; n <= 5; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n), QM_OK);
        ASSERT_TRUE(StartStoppedHolder(c.at));

        // Gets end by their time-outs, with the status of a get that found no message.
        struct Get {
            uint32_t timeoutMs;
            bool inUnit;
        };
        for (Get g : {Get{0, false}, Get{2000, true}}) {
            SCOPED_TRACE(g.timeoutMs);
            double timeout = g.timeoutMs / 1000.0;
            qm_unit *u = nullptr;
            if (g.inUnit) {
                ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
            }
            Outcome got =
                Timed(holder, timeout + kSlackSeconds, [&] { return qm_get(queue, u, g.timeoutMs, nullptr, nullptr); });
            if (u != nullptr) {
                EXPECT_EQ(qm_unit_abort(u), QM_OK);
            }
            ASSERT_TRUE(got.inTime) << "the get waited for the stopped holder";
            EXPECT_EQ(got.status, QM_TIMEOUT);
            EXPECT_GE(got.seconds, timeout);
        }

        // A put ends by its bound, with a failure the platform layers report as the store's.
        Outcome put = Timed(holder, kLockWaitSeconds + kSlackSeconds, [&] { return PutNumber(queue, nullptr, 99); });
        ASSERT_TRUE(put.inTime) << "the put waited for the stopped holder";
        EXPECT_EQ(put.status, QM_IO_ERROR);
        EXPECT_EQ(put.err, EBUSY);
        EXPECT_GE(put.seconds, kLockWaitSeconds);
        // A recoverable put goes into the queue's file, which the stopped holder does not hold:
        // what it would do under the ring's lock on the way is left for later.
        Outcome recoverable = Timed(holder, kSlackSeconds, [&] { return PutNumber(queue, nullptr, 6, 1); });
        ASSERT_TRUE(recoverable.inTime) << "the recoverable put waited for the stopped holder";
        EXPECT_EQ(recoverable.status, QM_OK);

        // A look at the queue names the holder and says it is stopped, in the store and in
        // the administration tool.
        qm_queue_info info{};
        Outcome looked = Timed(holder, kSlackSeconds, [&] { return qm_info(store, "host\\q", &info); });
        ASSERT_TRUE(looked.inTime) << "qm_info waited for the stopped holder";
        EXPECT_EQ(looked.status, QM_TIMEOUT);
        EXPECT_EQ(info.lockHolder, holder);
        EXPECT_EQ(info.lockHolderStopped, 1);
        testsupport::ProcessResult shown = Show();
        ASSERT_FALSE(shown.timedOut) << "show waited for the stopped holder";
        EXPECT_EQ(shown.exitCode, 1);
        EXPECT_EQ(shown.out, "");
        std::string pid = std::to_string(holder);
        EXPECT_EQ(shown.err, "wendmark-queues: show host\\q: the queue's lock is held by process " + pid +
                                 ", which is stopped (kill -CONT " + pid + " lets it go on)\n");
        // A purge gives up as well, before it removed anything, and says why.
        testsupport::ProcessResult purged = Queues("purge");
        ASSERT_FALSE(purged.timedOut) << "purge waited for the stopped holder";
        EXPECT_EQ(purged.exitCode, 1);
        EXPECT_EQ(purged.out, "");
        EXPECT_EQ(purged.err, "wendmark-queues: purge host\\q: the queue's lock is held by process " + pid +
                                  ", which is stopped (kill -CONT " + pid + " lets it go on)\n");

        // Continued, the holder finishes what it was doing, and the queue carries on whole:
        // nothing of the failed put, nothing lost, doubled or out of order.
        EXPECT_EQ(ContinueHolder(), c.exitStatus);
        ASSERT_EQ(PutNumber(queue, nullptr, 7), QM_OK);
        info = qm_queue_info{};
        ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
        EXPECT_EQ(info.depth, c.left.size());
        EXPECT_EQ(info.inFlight, 0u);
        shown = Show();
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        std::string depth = std::to_string(c.left.size()), bytes = std::to_string(4 * c.left.size());
        std::string ring = std::to_string(info.ringBytes);
        EXPECT_EQ(shown.out, "name:      host\\q\ndepth:     " + depth + "\nbytes:     " + bytes +
                                 "\nin flight: 0\nring:      " + ring + " bytes\nstore:     " + dir.path() + "\n");
        EXPECT_EQ(Drain(queue), c.left);
    }
}

// A holder stopped inside a write of the queue's file: the others' opens of the queue do not
// wait for the file's writer (nor for the holder's lock of the ring), so a look at the queue
// from another process answers and names the holder.
TEST_F(StoppedHolder, AnOpenOfTheQueueDoesNotWaitForAWriterOfItsFile) {
    ASSERT_EQ(PutNumber(queue, nullptr, 1, 1), QM_OK);  // recoverable: in the queue's file
    ASSERT_TRUE(StartStoppedHolder(StopAt::kFileUnitGet));
    testsupport::ProcessResult shown = Show();
    ASSERT_FALSE(shown.timedOut) << "show waited for the stopped writer of the queue's file";
    EXPECT_EQ(shown.exitCode, 1) << shown.err;
    std::string pid = std::to_string(holder);
    EXPECT_EQ(shown.err, "wendmark-queues: show host\\q: the queue's lock is held by process " + pid +
                             ", which is stopped (kill -CONT " + pid + " lets it go on)\n");
    EXPECT_EQ(ContinueHolder(), 1);
    EXPECT_EQ(Drain(queue), std::vector<int64_t>{});
}

}  // namespace

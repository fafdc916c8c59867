// Queue manager tests across real processes: forked children open the same store directory,
// put, take, and are killed in the middle of their work.
#include <lmdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "qmgr/queue_env.h"
#include "qmgr/store_parts.h"
#include "tests/qmgr/qm_fixture.h"
#include "tests/support/forked_child.h"

using namespace qmtest;

namespace {

// A forked child: opens the store anew (handles do not cross fork), runs body, and reports
// progress through a pipe.
class Child {
public:
    template <typename Body>
    Child(const std::string &dir, Body body) {
        int fds[2];
        if (pipe(fds) != 0) return;
        process_ = std::make_unique<testsupport::ForkedChild>([&] {
            close(fds[0]);
            qm_store *s = nullptr;
            qm_queue *q = nullptr;
            if (qm_store_open(dir.c_str(), &s) != QM_OK || qm_open(s, "host\\q", &q) != QM_OK) return 3;
            int rc = body(s, q, fds[1]);
            qm_close(q);
            qm_store_close(s);
            return rc;
        });
        close(fds[1]);
        progress_ = fds[0];
    }
    ~Child() {
        process_.reset();
        if (progress_ >= 0) close(progress_);
    }
    /// Reads one progress number the child wrote; -1 when the child closed the pipe (or wrote
    /// nothing for timeoutMs, when not -1).
    int64_t Next(int timeoutMs = -1) {
        uint32_t n;
        size_t got = 0;
        while (got < sizeof n) {
            pollfd p{progress_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return -1;
            ssize_t r = read(progress_, reinterpret_cast<char *>(&n) + got, sizeof n - got);
            if (r <= 0) return -1;
            got += size_t(r);
        }
        return n;
    }
    void Kill() { process_->Kill(); }
    pid_t Pid() const { return process_->Pid(); }
    int Wait() { return process_->Wait(); }

private:
    std::unique_ptr<testsupport::ForkedChild> process_;
    int progress_ = -1;
};

void Report(int fd, uint32_t n) {
    if (write(fd, &n, sizeof n) != ssize_t(sizeof n)) _exit(4);
}

class Processes : public StoreTest {};

TEST_F(Processes, GetThatWaitsWakesWhenAnotherProcessPuts) {
    Child putter(dir.path(), [](qm_store *s, qm_queue *q, int fd) {
        Report(fd, 0);
        if (!WaitForWaiters(s, "host\\q", 1)) return 2;
        usleep(150 * 1000);  // the get sleeps on for a while before the put wakes it
        return PutNumber(q, nullptr, 77) == QM_OK ? 0 : 1;
    });
    ASSERT_EQ(putter.Next(), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetNumber(queue, nullptr, 10000), 77);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_EQ(putter.Wait(), 0);
}

TEST_F(Processes, UnitPutsOfAnotherProcessAppearAtItsCommit) {
    Child sender(dir.path(), [](qm_store *s, qm_queue *q, int fd) {
        qm_unit *u = nullptr;
        if (qm_unit_begin(s, &u) != QM_OK) return 1;
        for (uint32_t n = 1; n <= 3; ++n)
            if (PutNumber(q, u, n, 1) != QM_OK) return 1;
        Report(fd, 1);  // puts made, not committed
        if (!WaitForWaiters(s, "host\\q", 1)) return 2;  // the second get, not the first
        return qm_unit_commit(u) == QM_OK ? 0 : 1;
    });
    ASSERT_EQ(sender.Next(), 1);
    EXPECT_EQ(GetNumber(queue, nullptr), -1);
    EXPECT_EQ(GetNumber(queue, nullptr, 10000), 1);  // waits for the commit
    EXPECT_EQ(Drain(queue), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(sender.Wait(), 0);
}

TEST_F(Processes, KilledProcessGivesItsUnitsGetsBackToTheNextReader) {
    for (uint32_t n = 1; n <= 4; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n, n % 2), QM_OK);
    Child taker(dir.path(), [](qm_store *s, qm_queue *q, int fd) {
        qm_unit *u = nullptr;
        if (qm_unit_begin(s, &u) != QM_OK) return 1;
        Report(fd, uint32_t(GetNumber(q, u)));
        Report(fd, uint32_t(GetNumber(q, u)));
        pause();  // killed here, the unit still open
        return 0;
    });
    ASSERT_EQ(taker.Next(), 1);
    ASSERT_EQ(taker.Next(), 2);
    EXPECT_EQ(GetNumber(queue, nullptr), 3);  // hidden while the taker lives
    taker.Kill();
    EXPECT_EQ(taker.Wait(), 128 + SIGKILL);
    EXPECT_EQ(Drain(queue), (std::vector<int64_t>{1, 2, 4}));
}

// A process killed with thousands of the file's messages held in its unit: they come back, in
// their places, to a reader whose own unit's gets had already walked past them.
TEST_F(Processes, AKilledUnitsThousandsOfFileGetsComeBackAheadOfAReadersUnit) {
    constexpr uint32_t kMessages = 3000, kHeld = 2000;
    for (uint32_t n = 1; n <= kMessages; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n, 1), QM_OK);
    Child taker(dir.path(), [](qm_store *s, qm_queue *q, int fd) {
        qm_unit *u = nullptr;
        if (qm_unit_begin(s, &u) != QM_OK) return 1;
        for (uint32_t n = 1; n <= kHeld; ++n)
            if (GetNumber(q, u) != n) return 2;
        Report(fd, kHeld);
        pause();  // killed here, the unit still open
        return 0;
    });
    ASSERT_EQ(taker.Next(), kHeld);
    qm_unit *u = nullptr;
    ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
    EXPECT_EQ(GetNumber(queue, u), 2001);
    EXPECT_EQ(GetNumber(queue, u), 2002);
    qm_queue_info info{};
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.inFlight, kHeld + 2);
    taker.Kill();
    EXPECT_EQ(taker.Wait(), 128 + SIGKILL);
    EXPECT_EQ(GetNumber(queue, u), 1);
    ASSERT_EQ(qm_unit_commit(u), QM_OK);
    std::vector<int64_t> expected;
    for (int64_t n = 2; n <= kMessages; ++n)
        if (n != 2001 && n != 2002) expected.push_back(n);
    EXPECT_EQ(Drain(queue), expected);
}

// What qm_info and qm_list (and so wendmark-queues show and list) report of a killed holder's
// gets, held in the ring and in the file: available again at once, not in flight until the
// next get takes them back.
TEST_F(Processes, InfoCountsAKilledHoldersGetsAsAvailable) {
    for (uint32_t n = 1; n <= 4; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n, n % 2 == 0), QM_OK);
    Child taker(dir.path(), [](qm_store *s, qm_queue *q, int fd) {
        qm_unit *u = nullptr;
        if (qm_unit_begin(s, &u) != QM_OK) return 1;
        for (int i = 0; i < 3; ++i) Report(fd, uint32_t(GetNumber(q, u)));
        pause();
        return 0;
    });
    for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(taker.Next(), n);
    qm_queue_info info{};
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.depth, 1u);
    EXPECT_EQ(info.inFlight, 3u);
    taker.Kill();
    taker.Wait();
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.depth, 4u);
    EXPECT_EQ(info.bytes, 16u);
    EXPECT_EQ(info.inFlight, 0u);
    std::vector<std::pair<uint64_t, uint64_t>> listed;
    auto each = [](void *context, const qm_queue_info *row) {
        static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(context)->emplace_back(row->depth, row->inFlight);
        return 0;
    };
    ASSERT_EQ(qm_list(store, each, &listed), QM_OK);
    EXPECT_EQ(listed, (std::vector<std::pair<uint64_t, uint64_t>>{{4, 0}}));
    EXPECT_EQ(Drain(queue), (std::vector<int64_t>{1, 2, 3, 4}));
}

// Express gets of a unit stay in the ring, marked with their holder. When the holder dies
// after other readers have taken and freed many messages behind them, the next get must still
// find them, ahead of the rest; while it lives the parent's own unit gets pass them by.
TEST_F(Processes, KilledHoldersRingGetsComeBackAheadOfLaterTraffic) {
    for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n), QM_OK);
    Child taker(dir.path(), [](qm_store *s, qm_queue *q, int fd) {
        qm_unit *u = nullptr;
        if (qm_unit_begin(s, &u) != QM_OK) return 1;
        Report(fd, uint32_t(GetNumber(q, u)));
        Report(fd, uint32_t(GetNumber(q, u)));
        pause();
        return 0;
    });
    ASSERT_EQ(taker.Next(), 1);
    ASSERT_EQ(taker.Next(), 2);
    for (uint32_t n = 4; n <= 500; ++n) {
        ASSERT_EQ(PutNumber(queue, nullptr, n), QM_OK);
        qm_unit *u = nullptr;
        ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
        ASSERT_EQ(GetNumber(queue, u), n - 1);
        ASSERT_EQ(qm_unit_commit(u), QM_OK);
    }
    taker.Kill();
    EXPECT_EQ(taker.Wait(), 128 + SIGKILL);
    EXPECT_EQ(Drain(queue), (std::vector<int64_t>{1, 2, 500}));
}

TEST_F(Processes, ReaderWaitingOnAQueueSeesGetsOfAKilledProcess) {
    ASSERT_EQ(PutNumber(queue, nullptr, 5), QM_OK);
    Child taker(dir.path(), [](qm_store *s, qm_queue *q, int fd) {
        qm_unit *u = nullptr;
        if (qm_unit_begin(s, &u) != QM_OK) return 1;
        Report(fd, uint32_t(GetNumber(q, u)));
        pause();
        return 0;
    });
    ASSERT_EQ(taker.Next(), 5);
    std::thread killer([this, &taker] {
        EXPECT_TRUE(WaitForWaiters(store, "host\\q", 1));
        taker.Kill();
        taker.Wait();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetNumber(queue, nullptr, 5000), 5);  // asleep when the holder died
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    killer.join();
}

// The count of sleeping gets spans the store's processes, and a get killed in its sleep stops
// counting once its process is gone.
TEST_F(Processes, SleepersOfOtherProcessesCountUntilTheyAreKilled) {
    Child sleeper(dir.path(), [](qm_store *, qm_queue *q, int fd) {
        Report(fd, 0);
        return int(GetNumber(q, nullptr, QM_INFINITE));
    });
    ASSERT_EQ(sleeper.Next(), 0);
    ASSERT_TRUE(WaitForWaiters(store, "host\\q", 1));
    sleeper.Kill();
    EXPECT_EQ(sleeper.Wait(), 128 + SIGKILL);
    qm_queue_info info{};
    ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
    EXPECT_EQ(info.waiters, 0u);
}

// Whether LMDB's reader table of the queue's environment has a slot of the process.
bool HasReaderSlot(qm_queue *queue, pid_t pid) {
    struct Look {
        pid_t pid;
        bool found;
    } look{pid, false};
    mdb_reader_list(
        queue->q->env,
        [](const char *line, void *context) {
            Look *l = static_cast<Look *>(context);
            int pid = 0;
            if (std::sscanf(line, "%d", &pid) == 1 && pid == l->pid) l->found = true;
            return 0;
        },
        &look);
    return look.found;
}

// A process killed inside a read transaction leaves its slot in the reader table. A get frees
// such slots, without the queue being opened again: at once when it finds a holder of gets
// dead (in the ring or in the environment), else at most a second after it last looked.
TEST_F(Processes, ReaderSlotsOfKilledProcessesAreFreedWithoutReopeningTheQueue) {
    enum Hold { NOTHING, RING_GET, STORE_GET };
    for (Hold hold : {RING_GET, STORE_GET, NOTHING}) {
        SCOPED_TRACE(hold);
        ASSERT_EQ(GetNumber(queue, nullptr), -1);  // starts the second of the timed check
        ASSERT_EQ(PutNumber(queue, nullptr, 1, hold == STORE_GET), QM_OK);
        Child reader(dir.path(), [hold](qm_store *s, qm_queue *q, int fd) {
            qm_unit *u = nullptr;
            if (hold != NOTHING && (qm_unit_begin(s, &u) != QM_OK || GetNumber(q, u) != 1)) return 1;
            MDB_txn *txn = nullptr;
            if (mdb_txn_begin(q->q->env, nullptr, MDB_RDONLY, &txn) != 0) return 1;
            Report(fd, uint32_t(getpid()));
            pause();  // killed inside the read
            return 0;
        });
        pid_t pid = pid_t(reader.Next());
        ASSERT_TRUE(HasReaderSlot(queue, pid));
        reader.Kill();
        reader.Wait();
        ASSERT_TRUE(HasReaderSlot(queue, pid));  // nothing frees it by itself
        if (hold == NOTHING) usleep(1100 * 1000);
        EXPECT_EQ(GetNumber(queue, nullptr), 1);
        EXPECT_FALSE(HasReaderSlot(queue, pid));
    }
}

// Runs a unit in a child process whose commit is killed at its step `step` (the fault point of
// the store): opens the store with WENDMARK_QM_FAULT set, gets `gets` messages from host\q in
// one unit, puts each again on every queue of `putTo` (number n as n + 100 * (i + 1) on the
// i-th; the even ones recoverable), and commits. Returns the child's exit status: 0 once the
// commit has fewer steps than `step`, 128 + SIGKILL when it was killed, 5 when it failed.
int CommitKilledAtStep(const std::string &dir, uint32_t step, int gets, const std::vector<const char *> &putTo) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("WENDMARK_QM_FAULT", ("commit:" + std::to_string(step)).c_str(), 1);
        qm_store *s = nullptr;
        qm_queue *q = nullptr;
        std::vector<qm_queue *> targets(putTo.size());
        qm_unit *u = nullptr;
        if (qm_store_open(dir.c_str(), &s) != QM_OK || qm_open(s, "host\\q", &q) != QM_OK) _exit(3);
        for (size_t i = 0; i < putTo.size(); ++i)
            if (qm_open(s, putTo[i], &targets[i]) != QM_OK) _exit(3);
        if (qm_unit_begin(s, &u) != QM_OK) _exit(3);
        for (int i = 0; i < gets; ++i) {
            int64_t n = GetNumber(q, u);
            if (n < 0) _exit(4);
            for (size_t t = 0; t < targets.size(); ++t) {
                uint32_t put = uint32_t(n + 100 * int64_t(t + 1));
                if (PutNumber(targets[t], u, put, uint8_t(n % 2 == 0)) != QM_OK) _exit(4);
            }
        }
        _exit(qm_unit_commit(u) == QM_OK ? 0 : 5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The records of the store's unit log, read through the store's own environment.
size_t UnitRecords(qm_store *s) {
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(s->unitLog, nullptr, MDB_RDONLY, &txn) != 0) return SIZE_MAX;
    MDB_stat st{};
    int rc = mdb_stat(txn, s->unitRecords, &st);
    mdb_txn_abort(txn);
    return rc == 0 ? st.ms_entries : SIZE_MAX;
}

// Opens the store in a new process and closes it again; its exit status.
int OpenStoreInAChild(const std::string &dir) {
    pid_t pid = fork();
    if (pid == 0) {
        qm_store *s = nullptr;
        if (qm_store_open(dir.c_str(), &s) != QM_OK) _exit(3);
        qm_store_close(s);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A SIGKILL at any step of a commit leaves the unit whole or absent: a unit of express gets
// (held in the ring), of gets from the ring and the file together, one that moves messages
// from one queue to another, and one that puts each message again on two queues, its own and
// another (the puts half recoverable). The messages are 1, 2, 3, ... on host\q, odd ones
// express, even ones recoverable; the unit takes them all. A killed committer that had decided
// leaves its record in the unit log: the unit completes, and the record goes at an open of
// the store once nothing needs it: at the first open after gets settled the parts (drained
// first); an open that finds parts in a queue's file still to settle leaves them to the gets
// and the record to the open after them.
TEST_F(Processes, AKillAtAnyStepOfACommitLeavesTheUnitWholeOrAbsent) {
    ASSERT_EQ(qm_create(store, "host\\r"), QM_OK);
    qm_queue *r = nullptr;
    ASSERT_EQ(qm_open(store, "host\\r", &r), QM_OK);
    struct Case {
        const char *what;
        int messages;
        bool allExpress;
        std::vector<const char *> putTo;
        bool drainedFirst;
    } cases[] = {
        {"ring gets", 3, true, {}, true},
        {"ring and store gets", 4, false, {}, true},
        {"a move over two queues", 3, false, {"host\\r"}, true},
        {"puts to two queues, drained before the next open", 3, false, {"host\\q", "host\\r"}, true},
        {"puts to two queues, opened before the drain", 3, false, {"host\\q", "host\\r"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int64_t> all, wholeLeft, wholeMoved;
        for (int n = 1; n <= c.messages; ++n) {
            all.push_back(n);
            for (size_t t = 0; t < c.putTo.size(); ++t)
                (std::string(c.putTo[t]) == "host\\q" ? wholeLeft : wholeMoved).push_back(n + 100 * int64_t(t + 1));
        }
        int kills = 0, absent = 0, decided = 0;
        for (uint32_t step = 1;; ++step) {
            SCOPED_TRACE(step);
            ASSERT_LT(step, 50u) << "the commit never ran out of steps";
            for (int64_t n : all) ASSERT_EQ(PutNumber(queue, nullptr, uint32_t(n), uint8_t(!c.allExpress && n % 2 == 0)), QM_OK);
            size_t records = UnitRecords(store);
            int status = CommitKilledAtStep(dir.path(), step, c.messages, c.putTo);
            ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
            bool record = UnitRecords(store) > records;
            if (!c.drainedFirst) {
                ASSERT_EQ(OpenStoreInAChild(dir.path()), 0);
            }
            std::vector<int64_t> left = Drain(queue), moved = Drain(r);
            ASSERT_EQ(OpenStoreInAChild(dir.path()), 0);
            EXPECT_EQ(UnitRecords(store), 0u) << "a record that nothing needs stayed";
            bool whole = left == wholeLeft && moved == wholeMoved;
            bool none = left == all && moved.empty();
            EXPECT_TRUE(whole || none) << "left " << ::testing::PrintToString(left) << " moved "
                                       << ::testing::PrintToString(moved);
            if (record) {
                EXPECT_TRUE(whole) << "the unit had decided";
            }
            if (!whole && !none) break;  // on to the next case
            qm_queue_info info{};
            ASSERT_EQ(qm_info(store, "host\\q", &info), QM_OK);
            EXPECT_EQ(info.inFlight, 0u);
            if (status == 0) {
                EXPECT_TRUE(whole);
                break;
            }
            ++kills;
            absent += none;
            decided += record;
        }
        EXPECT_GT(kills, 0);  // the fault point was met
        if (!c.putTo.empty()) {
            EXPECT_GT(absent, 0);  // a death before the decision undoes the move
            EXPECT_GT(decided, 0);  // and one after it leaves the record to complete it by
        }
    }
    qm_close(r);
}

// A child's body: a get whose callback reports 1 and stalls there, with the queue locked.
int StallInsideAGet(qm_store *, qm_queue *q, int fd) {
    auto stall = [](void *context, const qm_message *) {
        Report(*static_cast<int *>(context), 1);
        pause();
        return 1;
    };
    return int(qm_get(q, nullptr, 0, stall, &fd));
}

// A get's callback runs while the queue is locked for the get; a process killed right there
// must leave the lock to the next one and the message at the head.
TEST_F(Processes, ProcessKilledInsideAGetLeavesTheQueueWhole) {
    for (uint8_t recoverable : {0, 1}) {
        SCOPED_TRACE(int(recoverable));
        for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n, recoverable), QM_OK);
        Child taker(dir.path(), StallInsideAGet);
        ASSERT_EQ(taker.Next(), 1);
        taker.Kill();
        taker.Wait();
        EXPECT_EQ(Drain(queue), (std::vector<int64_t>{1, 2, 3}));
        ASSERT_EQ(PutNumber(queue, nullptr, 4, recoverable), QM_OK);
        EXPECT_EQ(Drain(queue), (std::vector<int64_t>{4}));
    }
}

TEST_F(Processes, RecoverableMessagesAKilledSenderWasToldOfAreAllThere) {
    Child sender(dir.path(), [](qm_store *, qm_queue *q, int fd) {
        for (uint32_t n = 0;; ++n) {
            if (PutNumber(q, nullptr, n, 1) != QM_OK) return 1;
            Report(fd, n);
        }
    });
    int64_t last = -1;
    for (int i = 0; i < 300; ++i) last = sender.Next();
    sender.Kill();
    sender.Wait();
    for (int64_t n; (n = sender.Next()) >= 0;) last = n;  // reported before the kill
    ASSERT_GE(last, 299);
    std::vector<int64_t> got = Drain(queue);
    ASSERT_GE(int64_t(got.size()), last + 1);
    ASSERT_LE(int64_t(got.size()), last + 2);  // at most the one whose report was cut off
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int64_t(i));
}

// Resumes a child that stopped itself under PTRACE_TRACEME and runs it until it returns from
// its first write of a meta page of an LMDB data file (a pwrite into the file's first two
// pages); leaves it stopped there. False when it ends or fails before.
bool RunToMetaPageWritten(pid_t pid) {
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) return false;
    const uint64_t metaPagesEnd = 2 * uint64_t(sysconf(_SC_PAGESIZE));
    bool inMetaWrite = false;
    long passOn = 0;  // a signal the child got on the way is delivered
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, passOn) != 0) return false;
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;
        passOn = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
        if (passOn != 0) continue;
        __ptrace_syscall_info info;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return false;
        if (info.op == PTRACE_SYSCALL_INFO_EXIT && inMetaWrite) return info.exit.rval > 0;
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        inMetaWrite = false;
        if (info.entry.nr != SYS_pwrite64 || info.entry.args[3] >= metaPagesEnd) continue;
        std::error_code gone;
        auto file = std::filesystem::read_symlink(
            "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(info.entry.args[0]), gone);
        inMetaWrite = file.filename() == "data.mdb";
    }
}

// A commit's meta page is on the disk before new snapshots see it; a sender killed between the
// two leaves the store so until the next writer. A get must not take that for a commit that
// keeps happening and look again for ever: it waits the commit out (the writer lock mends it)
// and finds the message. The receiver opened the queue before: an open writes, which would
// mend it first.
TEST_F(Processes, AGetGetsPastASenderKilledBetweenItsMetaPageAndTheReaders) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    Child receiver(dir.path(), [&go](qm_store *, qm_queue *q, int fd) {
        Report(fd, 0);
        char c;
        if (read(go[0], &c, 1) != 1) return 1;
        for (int64_t n : Drain(q)) Report(fd, uint32_t(n));
        Report(fd, 1000);
        return 0;
    });
    ASSERT_EQ(receiver.Next(), 0);
    Child sender(dir.path(), [](qm_store *, qm_queue *q, int) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 5;
        raise(SIGSTOP);
        return PutNumber(q, nullptr, 1, 1) == QM_OK ? 0 : 1;
    });
    bool stopped = RunToMetaPageWritten(sender.Pid());
    sender.Kill();
    int senderEnd = sender.Wait();
    if (senderEnd == 5) GTEST_SKIP() << "this machine does not let a process trace its child";
    ASSERT_TRUE(stopped) << "the sender ended with " << senderEnd << " before it wrote a meta page";
    ASSERT_EQ(write(go[1], "g", 1), 1);
    std::vector<int64_t> got;
    for (int64_t n; (n = receiver.Next(20000)) != 1000;) {
        ASSERT_GE(n, 0) << "the receiver's get did not return";
        got.push_back(n);
    }
    EXPECT_EQ(got, (std::vector<int64_t>{1}));
    EXPECT_EQ(receiver.Wait(), 0);
    close(go[0]);
    close(go[1]);
    ASSERT_EQ(PutNumber(queue, nullptr, 2, 1), QM_OK);
    EXPECT_EQ(Drain(queue), (std::vector<int64_t>{2}));
}

// The benchmark's case: a sender process and a receiver process on one queue, express and
// recoverable, with and without units; nothing lost, nothing twice, in order.
TEST_F(Processes, SenderAndReceiverProcessesNeitherLoseNorDuplicate) {
    struct Case {
        uint8_t recoverable;
        bool units;
        uint32_t count;
        uint32_t size;
    };
    // 64 KiB bodies go round the express ring several times.
    for (Case c : {Case{0, false, 20000, 4}, Case{0, false, 1500, 64 << 10}, Case{0, true, 5000, 4},
                   Case{1, false, 1000, 4}}) {
        SCOPED_TRACE(testing::Message() << "recoverable " << int(c.recoverable) << " units " << c.units << " size "
                                        << c.size);
        Child sender(dir.path(), [c](qm_store *s, qm_queue *q, int) {
            qm_unit *u = nullptr;
            std::vector<uint8_t> body(c.size);
            for (uint32_t n = 0; n < c.count; ++n) {
                if (c.units && u == nullptr && qm_unit_begin(s, &u) != QM_OK) return 1;
                std::memcpy(body.data(), &n, sizeof n);
                if (c.size > sizeof n) body.back() = uint8_t(n);
                qm_message m;
                m.body = body.data();
                m.bodyLength = c.size;
                m.recoverable = c.recoverable;
                if (qm_put(q, u, &m) != QM_OK) return 1;
                if (u != nullptr && n % 10 == 9) {
                    if (qm_unit_commit(u) != QM_OK) return 1;
                    u = nullptr;
                }
            }
            return u == nullptr || qm_unit_commit(u) == QM_OK ? 0 : 1;
        });
        qm_unit *u = nullptr;
        for (uint32_t n = 0; n < c.count; ++n) {
            if (c.units && u == nullptr) {
                ASSERT_EQ(qm_unit_begin(store, &u), QM_OK);
            }
            Taken t;
            ASSERT_EQ(qm_get(queue, u, 10000, CopyOut, &t), QM_OK) << n;
            ASSERT_EQ(t.body.size(), c.size);
            uint32_t got;
            std::memcpy(&got, t.body.data(), sizeof got);
            ASSERT_EQ(got, n);
            if (c.size > sizeof got) {
                ASSERT_EQ(t.body.back(), uint8_t(n));
            }
            if (u != nullptr && n % 7 == 6) {
                ASSERT_EQ(qm_unit_commit(u), QM_OK);
                u = nullptr;
            }
        }
        if (u != nullptr) {
            ASSERT_EQ(qm_unit_commit(u), QM_OK);
        }
        EXPECT_EQ(sender.Wait(), 0);
        EXPECT_EQ(GetNumber(queue, nullptr), -1);
    }
}

// Threads of one process that put express messages past the ring's size, while another
// process takes them: those that find the ring full go to the file in groups, and still
// every message arrives once, each thread's in the order it put them.
TEST_F(Processes, ExpressPutsOfManyThreadsPastTheRingArriveOnceInOrder) {
    constexpr uint32_t kThreads = 4, kEach = 1000, kSize = 16 << 10;  // 64 MiB, twice the ring
    Child sender(dir.path(), [](qm_store *, qm_queue *q, int progress) {
        std::atomic<uint32_t> put{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> putters;
        for (uint32_t t = 0; t < kThreads; ++t)
            putters.emplace_back([&, t] {
                std::vector<uint8_t> body(kSize);
                for (uint32_t i = 0; i < kEach; ++i) {
                    uint32_t n = t << 16 | i;
                    std::memcpy(body.data(), &n, sizeof n);
                    body.back() = uint8_t(n);
                    qm_message m;
                    m.body = body.data();
                    m.bodyLength = kSize;
                    if (qm_put(q, nullptr, &m) != QM_OK) ++failures;
                    // The reader starts once more than the ring holds was put.
                    if (put.fetch_add(1) + 1 == kThreads * kEach * 5 / 8) Report(progress, 1);
                }
            });
        for (auto &p : putters) p.join();
        return failures.load() == 0 ? 0 : 1;
    });
    ASSERT_EQ(sender.Next(), 1);
    std::vector<uint32_t> next(kThreads, 0);
    for (uint32_t k = 0; k < kThreads * kEach; ++k) {
        Taken t;
        ASSERT_EQ(qm_get(queue, nullptr, 10000, CopyOut, &t), QM_OK) << k;
        ASSERT_EQ(t.body.size(), kSize);
        uint32_t n;
        std::memcpy(&n, t.body.data(), sizeof n);
        uint32_t thread = n >> 16, i = n & 0xFFFF;
        ASSERT_LT(thread, kThreads);
        ASSERT_EQ(i, next[thread]) << "thread " << thread;
        ASSERT_EQ(t.body.back(), uint8_t(n));
        ++next[thread];
    }
    EXPECT_EQ(sender.Wait(), 0);
    EXPECT_EQ(GetNumber(queue, nullptr), -1);
}

std::vector<int64_t> Numbers(int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t n = from; n <= to; ++n) out.push_back(n);
    return out;
}

// The gets of a killed unit holder come back in their places from each of the queue's places:
// the overflow (the head of a queue whose ring spilled), and the file.
TEST_F(Processes, KilledHoldersGetsFromTheOverflowAndTheFileComeBackInPlace) {
    qm_queue *small = SmallRingQueue(store, true);
    ASSERT_NE(small, nullptr);
    for (uint8_t recoverable : {0, 1}) {
        SCOPED_TRACE(int(recoverable));
        for (uint32_t n = 1; n <= 300; ++n) ASSERT_EQ(PutNumber(small, nullptr, n, recoverable), QM_OK);
        Child taker(dir.path(), [](qm_store *s, qm_queue *, int fd) {
            qm_queue *q = SmallRingQueue(s, false);
            qm_unit *u = nullptr;
            if (q == nullptr || qm_unit_begin(s, &u) != QM_OK) return 1;
            for (int i = 0; i < 3; ++i) Report(fd, uint32_t(GetNumber(q, u)));
            pause();  // killed here, the unit still open
            return 0;
        });
        for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(taker.Next(), n);
        EXPECT_EQ(GetNumber(small, nullptr), 4);  // hidden while the taker lives
        taker.Kill();
        EXPECT_EQ(taker.Wait(), 128 + SIGKILL);
        std::vector<int64_t> want = Numbers(1, 300);
        want.erase(want.begin() + 3);
        EXPECT_EQ(Drain(small), want);
    }
    qm_close(small);
}

// A sender killed right after a spill got into the overflow, before the ring let the spilled
// messages go (the fault point spill:N): the next process to lock the ring removes them there,
// so every put the sender was told of arrives once, in order.
TEST_F(Processes, ASpillCutShortByAKillLosesNothingAndDuplicatesNothing) {
    qm_queue *small = SmallRingQueue(store, true);
    ASSERT_NE(small, nullptr);
    for (uint32_t spill : {1, 3}) {
        SCOPED_TRACE(spill);
        pid_t pid = fork();
        if (pid == 0) {
            setenv("WENDMARK_QM_FAULT", ("spill:" + std::to_string(spill)).c_str(), 1);
            qm_store *s = nullptr;
            if (qm_store_open(dir.path().c_str(), &s) != QM_OK) _exit(3);
            qm_queue *q = SmallRingQueue(s, false);
            for (uint32_t n = 1; q != nullptr && n <= 2000; ++n)
                if (PutNumber(q, nullptr, n, 0) != QM_OK) _exit(4);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        std::vector<int64_t> got = Drain(small);
        ASSERT_GT(got.size(), 100u);  // the ring was full when it spilled
        EXPECT_EQ(got, Numbers(1, int64_t(got.size())));  // the put that spilled was never told
    }
    qm_close(small);
}

// The ring's last 16 bytes before a wrap can be too few for an entry's header: they become a pad
// of 16 bytes. A repair after a death inside the lock must walk over it, not take it for damage
// and cut the ring there. Entries of the small ring are 2,000 bytes (a body of 1,856) and one of
// 368 (a body of 224), so that after eight and one the tail stands 16 bytes before the end.
TEST_F(Processes, ARepairWalksOverTheShortPadBeforeAWrap) {
    constexpr uint32_t kEntryBody = 1856, kFillerBody = 224;
    qm_queue *small = SmallRingQueue(store, true);
    ASSERT_NE(small, nullptr);
    for (uint32_t n = 1; n <= 8; ++n) ASSERT_EQ(PutSized(small, n, kEntryBody, 0), QM_OK);
    ASSERT_EQ(PutSized(small, 9, kFillerBody, 0), QM_OK);
    ASSERT_EQ(GetNumber(small, nullptr, 0, true), 1);  // room at the start for the wrap
    ASSERT_EQ(PutSized(small, 10, kEntryBody, 0), QM_OK);  // the pad of 16, then 10 at the start
    pid_t pid = fork();
    if (pid == 0) {  // a put that finds the ring full spills its oldest and dies in the lock
        setenv("WENDMARK_QM_FAULT", "spill:1", 1);
        qm_store *s = nullptr;
        if (qm_store_open(dir.path().c_str(), &s) != QM_OK) _exit(3);
        qm_queue *q = SmallRingQueue(s, false);
        if (q == nullptr || PutSized(q, 11, kEntryBody, 0) != QM_OK) _exit(4);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<int64_t> got;
    for (int64_t n; (n = GetNumber(small, nullptr, 0, true)) >= 0;) got.push_back(n);
    EXPECT_EQ(got, Numbers(2, 10));
    qm_close(small);
}

// A get outside a unit notes its take from the queue's file or its overflow, to be deleted
// there later with others: a receiver killed before they are deleted (paused with its notes,
// or at the fault point taken:1, after its first batch was deleted and before its notes went)
// has still taken its messages for good, and the next process deletes what is left of them.
TEST_F(Processes, TakesOfAKilledReceiverAreNotHandedOutAgain) {
    qm_queue *small = SmallRingQueue(store, true);
    ASSERT_NE(small, nullptr);
    struct Case {
        const char *name;
        uint8_t recoverable;  // the file; express messages past the small ring spill to the overflow
        uint32_t count;
        const char *fault;  // null: the receiver pauses after five gets and is killed
    };
    for (Case c : {Case{"host\\q", 1, 20, nullptr}, Case{"host\\small", 0, 2000, nullptr},
                   Case{"host\\q", 1, 20, "taken:1"}, Case{"host\\small", 0, 2000, "taken:1"}}) {
        SCOPED_TRACE(testing::Message() << c.name << " " << (c.fault != nullptr ? c.fault : "paused"));
        qm_queue *q = std::string(c.name) == "host\\q" ? queue : small;
        for (uint32_t n = 1; n <= c.count; ++n) ASSERT_EQ(PutNumber(q, nullptr, n, c.recoverable), QM_OK);
        if (c.fault != nullptr) setenv("WENDMARK_QM_FAULT", c.fault, 1);
        Child receiver(dir.path(), [c](qm_store *s, qm_queue *, int fd) {
            qm_queue *mine = nullptr;
            if (qm_open(s, c.name, &mine) != QM_OK) return 1;
            for (uint32_t i = 0; c.fault != nullptr || i < 5; ++i) {
                int64_t n = GetNumber(mine, nullptr);
                if (n < 0) return 2;  // the fault point ends the process before the queue is empty
                Report(fd, uint32_t(n));
            }
            pause();  // killed here, before anything closes the queue
            return 0;
        });
        unsetenv("WENDMARK_QM_FAULT");
        int64_t last = 0;
        for (int64_t n; (c.fault != nullptr || last < 5) && (n = receiver.Next()) >= 0; last = n)
            ASSERT_EQ(n, last + 1);
        if (c.fault == nullptr) receiver.Kill();
        EXPECT_EQ(receiver.Wait(), 128 + SIGKILL);
        // The get that met the fault point took its message, but was not told.
        std::vector<int64_t> rest = Drain(q);
        int64_t first = rest.empty() ? int64_t(c.count) + 1 : rest.front();
        if (c.fault != nullptr) EXPECT_TRUE(first == last + 1 || first == last + 2) << first << " after " << last;
        else EXPECT_EQ(first, last + 1);
        EXPECT_EQ(rest, Numbers(first, c.count));
        EXPECT_EQ(Depth(c.name), 0u);
        ASSERT_EQ(PutNumber(q, nullptr, 7777, c.recoverable), QM_OK);
        EXPECT_EQ(Drain(q), Numbers(7777, 7777));
    }
    qm_close(small);
}

// A sender that outruns its receiver, through a small ring: most puts spill into the overflow
// while the receiver, in another process, drains it; every tenth is recoverable (the file), every
// thirty-seventh too big for the ring (into the overflow by itself). One sender's puts arrive
// once each, in the order put.
TEST_F(Processes, OrderHoldsAcrossSpillsWhileAReceiverDrainsTheOverflow) {
    qm_queue *small = SmallRingQueue(store, true);
    ASSERT_NE(small, nullptr);
    constexpr uint32_t kCount = 20000;
    Child sender(dir.path(), [](qm_store *s, qm_queue *, int) {
        qm_queue *q = SmallRingQueue(s, false);
        for (uint32_t n = 1; q != nullptr && n <= kCount; ++n) {
            qm_status st = n % 37 == 0 ? PutSized(q, n, 4096, 0) : PutNumber(q, nullptr, n, uint8_t(n % 10 == 0));
            if (st != QM_OK) return 1;
        }
        return q != nullptr ? 0 : 2;
    });
    uint32_t n = 1;
    for (; n <= kCount; ++n) {
        int64_t got = GetNumber(small, nullptr, 10000, true);
        ASSERT_EQ(got, n);
    }
    EXPECT_EQ(sender.Wait(), 0);
    EXPECT_EQ(GetNumber(small, nullptr), -1);
    qm_close(small);
}

// Compacting a queue gives a ring that grew its first size again only when nothing needs it:
// the notes of takes from the overflow that a killed receiver left must outlive the compact.
TEST_F(Processes, NotesOfAKilledReceiverOutliveACompact) {
    qm_queue_options options;
    options.ringBytes = QM_MIN_RING_BYTES;
    options.ringLimitBytes = QM_MIN_RING_BYTES * 4;
    ASSERT_EQ(qm_create_with(store, "host\\grow", &options), QM_OK);
    qm_queue *grow = nullptr;
    ASSERT_EQ(qm_open(store, "host\\grow", &grow), QM_OK);
    for (uint32_t n = 1; n <= 400; ++n) ASSERT_EQ(PutNumber(grow, nullptr, n, 0), QM_OK);  // the ring grows
    ASSERT_EQ(Drain(grow), Numbers(1, 400));
    for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(PutSized(grow, n, 16 << 10, 0), QM_OK);  // too big: the overflow
    qm_close(grow);
    Child receiver(dir.path(), [](qm_store *s, qm_queue *, int fd) {
        qm_queue *q = nullptr;
        if (qm_open(s, "host\\grow", &q) != QM_OK) return 1;
        for (int i = 0; i < 2; ++i) Report(fd, uint32_t(GetNumber(q, nullptr, 0, true)));
        pause();
        return 0;
    });
    ASSERT_EQ(receiver.Next(), 1);
    ASSERT_EQ(receiver.Next(), 2);
    receiver.Kill();
    EXPECT_EQ(receiver.Wait(), 128 + SIGKILL);
    uint64_t before = 0, after = 0;
    ASSERT_EQ(qm_compact(store, "host\\grow", &before, &after), QM_OK);
    ASSERT_EQ(qm_open(store, "host\\grow", &grow), QM_OK);
    EXPECT_EQ(Depth("host\\grow"), 1u);
    EXPECT_EQ(GetNumber(grow, nullptr, 0, true), 3);
    EXPECT_EQ(GetNumber(grow, nullptr), -1);
    qm_close(grow);
}

// Whether the process is, within a few seconds, in a futex wait (its /proc syscall line).
bool SleepsOnAFutex(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        if (in >> number && number == SYS_futex) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A holder killed inside the ring's lock while takers of other processes already sleep on it
// (no release will ever wake them): they find it dead, one takes the lock over, the others
// take it after, and between them they get the head messages once each.
TEST_F(Processes, TakersAsleepOnTheRingLockGetPastAHolderKilledInsideIt) {
    for (uint32_t n = 1; n <= 4; ++n) ASSERT_EQ(PutNumber(queue, nullptr, n), QM_OK);
    Child holder(dir.path(), StallInsideAGet);
    ASSERT_EQ(holder.Next(), 1);
    std::vector<std::unique_ptr<Child>> takers;
    for (int i = 0; i < 3; ++i) {
        takers.push_back(std::make_unique<Child>(dir.path(), [](qm_store *, qm_queue *q, int fd) {
            Report(fd, 0);
            Report(fd, uint32_t(GetNumber(q, nullptr)));
            return 0;
        }));
        ASSERT_EQ(takers.back()->Next(), 0);
    }
    for (auto &t : takers) EXPECT_TRUE(SleepsOnAFutex(t->Pid()));
    holder.Kill();
    holder.Wait();
    std::vector<int64_t> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto &t : takers) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        got.push_back(t->Next(int(std::max<int64_t>(left.count(), 0))));
    }
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, Numbers(1, 3));  // else the takers are stuck: their destructors end them
    for (auto &t : takers) EXPECT_EQ(t->Wait(), 0);
    EXPECT_EQ(Drain(queue), Numbers(4, 4));
}

// A child that takes `count` messages in one unit and is left to be killed with the unit open;
// it reports each number taken.
std::unique_ptr<Child> HolderOf(const std::string &dir, bool small, int count) {
    return std::make_unique<Child>(dir, [small, count](qm_store *s, qm_queue *q, int fd) {
        qm_queue *mine = small ? SmallRingQueue(s, false) : q;
        qm_unit *u = nullptr;
        if (mine == nullptr || qm_unit_begin(s, &u) != QM_OK) return 1;
        for (int i = 0; i < count; ++i) Report(fd, uint32_t(GetNumber(mine, u)));
        pause();
        return 0;
    });
}

// The gets of a killed holder are messages again, from the ring, the file and the overflow: a
// purge removes them with the rest and counts them, also when no get or qm_info settled them
// before; the gets of a holder that lives stay where they are, and come back when it dies.
TEST_F(Processes, PurgeRemovesAndCountsTheGetsOfAKilledHolder) {
    qm_queue *small = SmallRingQueue(store, true);
    ASSERT_NE(small, nullptr);
    struct Case {
        const char *what;
        bool small;     // host\small: past its ring the express messages spill into the overflow
        int messages;   // 1, 2, ...; the odd ones express, the even ones recoverable unless small
        bool infoFirst;  // qm_info looks at the queue between the kill and the purge
    } cases[] = {
        {"ring and file", false, 40, false},
        {"ring and file, info first", false, 40, true},
        {"ring and overflow", true, 600, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *name = c.small ? "host\\small" : "host\\q";
        qm_queue *q = c.small ? small : queue;
        for (int n = 1; n <= c.messages; ++n)
            ASSERT_EQ(PutNumber(q, nullptr, uint32_t(n), uint8_t(!c.small && n % 2 == 0)), QM_OK);
        std::unique_ptr<Child> living = HolderOf(dir.path(), c.small, 2);
        for (int64_t n = 1; n <= 2; ++n) ASSERT_EQ(living->Next(), n);
        std::unique_ptr<Child> killed = HolderOf(dir.path(), c.small, c.messages - 2);
        for (int64_t n = 3; n <= c.messages; ++n) ASSERT_EQ(killed->Next(), n);
        killed->Kill();
        ASSERT_EQ(killed->Wait(), 128 + SIGKILL);
        qm_queue_info info{};
        if (c.infoFirst) {
            ASSERT_EQ(qm_info(store, name, &info), QM_OK);
            EXPECT_EQ(info.depth, uint64_t(c.messages - 2));
        }
        uint64_t removed = 0;
        ASSERT_EQ(qm_purge(store, name, &removed), QM_OK);
        EXPECT_EQ(removed, uint64_t(c.messages - 2));
        ASSERT_EQ(qm_info(store, name, &info), QM_OK);
        EXPECT_EQ(info.depth, 0u);
        EXPECT_EQ(info.inFlight, 2u);
        EXPECT_EQ(GetNumber(q, nullptr), -1);
        living->Kill();
        living->Wait();
        EXPECT_EQ(Drain(q), Numbers(1, 2));
    }
    qm_close(small);
}

// A child that takes `gets` messages of host\small in one unit, reports the last number, and
// commits with the store's fault point at commit:step (0: none), then reports 0; it waits to be
// killed after the gets (commit false) or after the commit.
std::unique_ptr<Child> OverflowHolderOf(const std::string &dir, int gets, bool commit, uint32_t step) {
    if (step != 0) setenv("WENDMARK_QM_FAULT", ("commit:" + std::to_string(step)).c_str(), 1);
    auto child = std::make_unique<Child>(dir, [gets, commit](qm_store *s, qm_queue *, int fd) {
        qm_queue *q = SmallRingQueue(s, false);
        qm_unit *u = nullptr;
        if (q == nullptr || qm_unit_begin(s, &u) != QM_OK) return 1;
        int64_t last = 0;
        for (int i = 0; i < gets; ++i) last = GetNumber(q, u);
        Report(fd, uint32_t(last));
        if (commit && qm_unit_commit(u) == QM_OK) Report(fd, 0);
        pause();
        return 0;
    });
    unsetenv("WENDMARK_QM_FAULT");
    return child;
}

// A unit's gets past the ring are rows of the overflow's hold table, which outlive their holder.
// Its holder killed after its gets, at a step of its commit, or after the commit (its takes
// noted, not yet deleted) leaves the unit whole or absent: every message back in line once and
// in order, or gone once; none is handed out while the holder lives or counted twice.
TEST_F(Processes, AKilledHolderOfOverflowGetsLeavesTheUnitWholeOrAbsent) {
    qm_queue *small = SmallRingQueue(store, true);
    ASSERT_NE(small, nullptr);
    constexpr int kMessages = 600;  // the first few hundred spill into the overflow
    struct Case {
        const char *what;
        int gets;
    } cases[] = {
        {"a few, noted taken at the commit", 3},
        {"more than the notes hold, deleted at the commit", 300},
        {"from the overflow and the ring, by the unit log", kMessages},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int absent = 0, whole = 0;
        bool committed = false;
        // Step 0 kills after the gets; then the steps of the commit, sparser past the first few.
        for (uint32_t step = 0; !committed; step += step < 4 ? 1 : 41) {
            SCOPED_TRACE(step);
            ASSERT_LT(step, 2000u) << "the commit never ran out of steps";
            for (int n = 1; n <= kMessages; ++n) ASSERT_EQ(PutNumber(small, nullptr, uint32_t(n)), QM_OK);
            std::unique_ptr<Child> holder = OverflowHolderOf(dir.path(), c.gets, step != 0, step);
            ASSERT_EQ(holder->Next(), c.gets);
            if (step == 0) {  // the holder waits: no commit runs meanwhile
                EXPECT_GT(small->q->holds.Count(), 0u) << "no get held in the table";
                qm_queue_info info{};
                ASSERT_EQ(qm_info(store, "host\\small", &info), QM_OK);
                EXPECT_EQ(info.inFlight, uint64_t(c.gets));
                EXPECT_EQ(info.depth, uint64_t(kMessages - c.gets));
            }
            committed = step != 0 && holder->Next() == 0;
            holder->Kill();
            holder->Wait();
            ASSERT_EQ(OpenStoreInAChild(dir.path()), 0);  // its sweep of the unit log comes first
            qm_queue_info info{};
            ASSERT_EQ(qm_info(store, "host\\small", &info), QM_OK);
            EXPECT_EQ(info.inFlight, 0u);
            std::vector<int64_t> left = Drain(small);
            bool none = left == Numbers(1, kMessages), all = left == Numbers(c.gets + 1, kMessages);
            ASSERT_TRUE(none || all) << ::testing::PrintToString(left);
            EXPECT_EQ(info.depth, left.size());
            if (step == 0) {
                EXPECT_TRUE(none) << "a unit that never committed took messages";
            }
            if (committed) {
                EXPECT_TRUE(all) << "a committed unit's gets came back";
            }
            absent += none;
            whole += all;
            EXPECT_EQ(small->q->holds.Count(), 0u);
        }
        EXPECT_GT(absent, 0);
        EXPECT_GT(whole, 1);  // killed inside the commit, not only after it
    }
    qm_close(small);
}

// A unit that moves messages from host\q to host\r, killed in its commit after its puts were
// written ahead of the decision (step 1: the unit did not commit, its gets are messages again
// and its puts nothing) or right after the decision (step 2: its gets are gone, its puts are
// messages). A purge of each queue removes and counts what is a message by the unit's decision.
TEST_F(Processes, PurgeSettlesAUnitKilledInItsCommitByItsDecision) {
    ASSERT_EQ(qm_create(store, "host\\r"), QM_OK);
    qm_queue *r = nullptr;
    ASSERT_EQ(qm_open(store, "host\\r", &r), QM_OK);
    constexpr int kMessages = 4;
    for (uint32_t step : {1, 2}) {
        SCOPED_TRACE(step);
        for (int n = 1; n <= kMessages; ++n)
            ASSERT_EQ(PutNumber(queue, nullptr, uint32_t(n), uint8_t(n % 2 == 0)), QM_OK);
        ASSERT_EQ(CommitKilledAtStep(dir.path(), step, kMessages, {"host\\r"}), 128 + SIGKILL);
        bool committed = step == 2;
        uint64_t fromQ = 0, fromR = 0;
        ASSERT_EQ(qm_purge(store, "host\\q", &fromQ), QM_OK);
        ASSERT_EQ(qm_purge(store, "host\\r", &fromR), QM_OK);
        EXPECT_EQ(fromQ, committed ? 0u : uint64_t(kMessages));
        EXPECT_EQ(fromR, committed ? uint64_t(kMessages) : 0u);
        EXPECT_EQ(Depth("host\\q"), 0u);
        EXPECT_EQ(Depth("host\\r"), 0u);
        EXPECT_EQ(Drain(queue), std::vector<int64_t>{});
        EXPECT_EQ(Drain(r), std::vector<int64_t>{});
    }
    qm_close(r);
}

// What the test of purges amid senders shares with its sender processes.
struct SenderBoard {
    std::atomic<uint32_t> stop{0};
    std::atomic<uint64_t> puts{0};         // small puts made, of every sender
    std::atomic<uint32_t> largeAsked{0};   // large puts the parent asked for
    std::atomic<uint32_t> largeBegun{0};   // large puts begun
    std::atomic<uint32_t> purges{0};       // purges done
};

// Sender 0 of the purge test: express messages too big for the small ring, so they go into the
// overflow by themselves, in pairs: one of 3 KiB, then, at once before a purge, one of kLarge
// bytes, whose write keeps the overflow's writer busy while the purge begins.
constexpr uint32_t kLarge = 2 << 20;
void PutLargeUntilStopped(qm_queue *q, SenderBoard *board, uint32_t *put, std::atomic<int> *failures) {
    std::vector<char> body(kLarge);
    uint32_t n = 0;
    for (; board->stop.load() == 0; n += 2) {
        uint32_t purges = board->purges.load();
        if (PutSized(q, n, 3 << 10, 0) != QM_OK) break;
        uint32_t number = n + 1;
        std::memcpy(body.data(), &number, sizeof number);
        qm_message m;
        m.body = body.data();
        m.bodyLength = kLarge;
        while (board->largeAsked.load() == purges && board->stop.load() == 0) usleep(50);
        board->largeBegun.fetch_add(1);
        if (qm_put(q, nullptr, &m) != QM_OK) break;
        while (board->purges.load() == purges && board->stop.load() == 0) usleep(100);
    }
    if (board->stop.load() == 0) ++*failures;
    *put = n;
}

// What a receiver saw of each numbered sender between purges: every purge may remove a run of
// a sender's messages, but between two purges the receiver must see each sender's numbers one
// after another, and never one twice.
class SenderTally {
public:
    explicit SenderTally(size_t senders) : last_(senders, -1), fresh_(senders, true) {}
    /// A purge happened: the next number of each sender may jump ahead.
    void Purged() { std::fill(fresh_.begin(), fresh_.end(), true); }
    void Received(int64_t number) {
        size_t sender = size_t(number >> 24);
        int64_t n = number & 0xFFFFFF;
        ++received_;
        if (sender >= last_.size()) return Fault("a message of no sender: " + std::to_string(number));
        bool inLine = fresh_[sender] ? n > last_[sender] : n == last_[sender] + 1;
        if (!inLine)
            Fault("sender " + std::to_string(sender) + ": " + std::to_string(n) + " after " +
                  std::to_string(last_[sender]) + (fresh_[sender] ? " (after a purge)" : " (no purge between)"));
        last_[sender] = n;
        fresh_[sender] = false;
    }
    int64_t Last(size_t sender) const { return last_[sender]; }
    uint64_t ReceivedCount() const { return received_; }
    /// The first fault seen, and how many there were; empty when none.
    std::string Faults() const { return faults_ == 0 ? "" : fault_ + ", " + std::to_string(faults_) + " in all"; }

private:
    void Fault(const std::string &what) {
        if (faults_++ == 0) fault_ = what;
    }
    std::vector<int64_t> last_;
    std::vector<bool> fresh_;
    uint64_t received_ = 0;
    uint64_t faults_ = 0;
    std::string fault_;
};

// Takes every message there is now into the tally; false when a get failed.
bool ReceiveAll(qm_queue *q, SenderTally *tally) {
    int64_t n;
    while ((n = GetNumber(q, nullptr, 0, true)) >= 0) tally->Received(n);
    return n == -1;
}

// Senders that number their messages while host\small is purged again and again, in several
// processes of several threads: sender 0 puts large express messages into the overflow (see
// PutLargeUntilStopped), the others small express and recoverable ones in turn (the ring and
// the file), so that each purge finds messages in all three places and senders that go on
// putting while it runs. Between purges the test takes what there is. A purge removes what was
// put before it began and nothing after, so between two purges each sender's messages come one
// after another; and the purges' counts and what was taken add up to what was put.
TEST_F(Processes, PurgesAmidSendersLeaveEachSenderTheEndOfWhatItPut) {
    constexpr uint32_t kProcesses = 2, kThreads = 3, kPurges = 120, kPutsBetween = 16;
    qm_queue *small = SmallRingQueue(store, true);
    ASSERT_NE(small, nullptr);
    void *shared = mmap(nullptr, sizeof(SenderBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    SenderBoard *board = new (shared) SenderBoard;
    std::vector<std::unique_ptr<Child>> senders;
    for (uint32_t p = 0; p < kProcesses; ++p) {
        senders.push_back(std::make_unique<Child>(dir.path(), [p, board](qm_store *s, qm_queue *, int fd) {
            qm_queue *q = SmallRingQueue(s, false);
            if (q == nullptr) return 2;
            std::vector<uint32_t> put(kThreads, 0);
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (uint32_t t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    uint32_t sender = p * kThreads + t, n = 0;
                    if (sender == 0) return PutLargeUntilStopped(q, board, &put[t], &failures);
                    for (; board->stop.load() == 0; ++n, board->puts.fetch_add(1)) {
                        if (PutNumber(q, nullptr, sender << 24 | n, uint8_t(n % 2)) != QM_OK) {
                            ++failures;
                            break;
                        }
                    }
                    put[t] = n;
                });
            for (auto &t : threads) t.join();
            for (uint32_t n : put) Report(fd, n);
            qm_close(q);
            return failures.load() == 0 ? 0 : 1;
        }));
    }
    SenderTally tally(kProcesses * kThreads);
    uint64_t purged = 0;
    for (uint32_t i = 0; i < kPurges; ++i) {
        // Each purge begins as a large put does, and while the others put: a few after the last.
        uint64_t until = board->puts.load() + kPutsBetween;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (board->puts.load() < until) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the senders stopped putting";
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        board->largeAsked.store(i + 1);
        while (board->largeBegun.load() <= i) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the large sender stopped putting";
            std::this_thread::yield();
        }
        uint64_t removed = 0;
        ASSERT_EQ(qm_purge(store, "host\\small", &removed), QM_OK);
        purged += removed;
        tally.Purged();
        board->purges.fetch_add(1);
        ASSERT_TRUE(ReceiveAll(small, &tally));
    }
    board->stop.store(1);
    std::vector<int64_t> put;
    for (auto &s : senders) {
        for (uint32_t t = 0; t < kThreads; ++t) put.push_back(s->Next());
        EXPECT_EQ(s->Wait(), 0);
    }
    munmap(shared, sizeof(SenderBoard));
    ASSERT_TRUE(ReceiveAll(small, &tally));
    qm_close(small);
    EXPECT_EQ(tally.Faults(), "");
    uint64_t total = 0;
    for (size_t sender = 0; sender < put.size(); ++sender) {
        ASSERT_GT(put[sender], 0) << sender;
        EXPECT_LE(tally.Last(sender), put[sender] - 1) << sender;
        total += uint64_t(put[sender]);
    }
    EXPECT_EQ(purged + tally.ReceivedCount(), total);
}

}  // namespace

// Benchmark of the local queue manager: put and stream rates, recoverable puts with the shared
// flush and recoverable gets, units of gets small and large, wake-up latency, and POSIX message
// queues and a bare futex as the yardsticks.
#include <fcntl.h>
#include <linux/futex.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qmgr/qmgr.h"

namespace {

// Reads the monotonic clock, so a change of the system time during a run can't stretch or shrink
// an interval. The result is in seconds from an arbitrary start, so just differences between two
// calls mean anything.
double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Also used in forked children: the exit status 1 is what Reap later sees in the parent, so a
// failing child stops the whole benchmark.
[[noreturn]] void Fail(const char *what, qm_status st) {
    std::fprintf(stderr, "qmgr_bench: %s: %s (errno %d)\n", what, qm_strerror(st), qm_errno());
    std::exit(1);
}

// The directory is kept beside the open store because children open the same store for themselves
// by path.
struct Bench {
    std::string dir;
    qm_store *store = nullptr;
    int queueNumber = 0;

    // Creates a queue and returns its name, not a handle, so that another process can open it too.
    // The counter keeps names distinct within a run; OverflowGets draws on the same counter.
    std::string NewQueue(uint64_t ringBytes = uint64_t(32) << 20) {
        std::string name = "bench\\q" + std::to_string(++queueNumber);
        qm_queue_options options;
        options.ringBytes = ringBytes;
        // A limit equal to the starting size keeps the ring from growing, so a test runs with the
        // ring size it asked for.
        options.ringLimitBytes = ringBytes;
        qm_status st = qm_create_with(store, name.c_str(), &options);
        if (st != QM_OK) Fail("create", st);
        return name;
    }
};

qm_queue *Open(qm_store *s, const std::string &name) {
    qm_queue *q = nullptr;
    qm_status st = qm_open(s, name.c_str(), &q);
    if (st != QM_OK) Fail("open", st);
    return q;
}

// Puts outside any unit and stops the program at the first failure, so a returned call means that
// all count messages were accepted. The body is only read, which lets several threads share one
// vector.
void PutMany(qm_queue *q, const std::vector<char> &body, uint32_t count, uint8_t recoverable) {
    for (uint32_t i = 0; i < count; ++i) {
        qm_message m;
        m.body = body.data();
        m.bodyLength = uint32_t(body.size());
        m.recoverable = recoverable;
        qm_status st = qm_put(q, nullptr, &m);
        if (st != QM_OK) Fail("put", st);
    }
}

void GetMany(qm_queue *q, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // The wait lets a receiver start before its sender has put anything, as in Streaming and
        // QueuePingPong. A get that ends without a message stops the program, so a missing message
        // can't hang the run.
        qm_status st = qm_get(q, nullptr, 30000, nullptr, nullptr);
        if (st != QM_OK) Fail("get", st);
    }
}

// Megabytes are 1e6 bytes and count bodies alone: 300000 messages of 100 bytes in 0.5 s print as
// 600000 msgs/s and 60.0 MB/s.
void Line(const char *what, size_t size, uint32_t count, double seconds) {
    std::printf("%-44s %8zu B %9u msgs %10.0f msgs/s %9.1f MB/s\n", what, size, count, count / seconds,
                double(count) * double(size) / seconds / 1e6);
}

double OneProcessPuts(Bench &b, size_t size, uint32_t count) {
    std::string name = b.NewQueue();
    qm_queue *q = Open(b.store, name);
    std::vector<char> body(size, 'x');
    double start = Now();
    PutMany(q, body, count, 0);
    // The clock stops before the close and the purge, so neither counts towards the put rate.
    double seconds = Now() - start;
    qm_close(q);
    qm_purge(b.store, name.c_str(), nullptr);
    Line("express puts, one process", size, count, seconds);
    return count / seconds;
}

// A child process that opens the store anew and runs work; returns its pid.
template <typename Work>
pid_t Spawn(const std::string &dir, Work work) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child opens its own store instead of using the parent's handle, which fork copied
        // into its memory.
        qm_store *s = nullptr;
        qm_status st = qm_store_open(dir.c_str(), &s);
        if (st != QM_OK) Fail("child store", st);
        work(s);
        qm_store_close(s);
        // _exit skips the stdio flush, so text still buffered from the parent at the fork isn't
        // printed a second time by the child.
        _exit(0);
    }
    return pid;
}

void Reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status, so WIFEXITED is tested first; either kind of
    // failure ends the benchmark.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "qmgr_bench: child failed\n");
        std::exit(1);
    }
}

double Streaming(Bench &b, size_t size, uint32_t count) {
    std::string name = b.NewQueue();
    std::vector<char> body(size, 'y');
    // The clock starts before the fork, so the child's start-up and its opening of the store and
    // queue are part of the streaming time. It stops at the last get, before the child is reaped.
    double start = Now();
    pid_t sender = Spawn(b.dir, [&](qm_store *s) {
        qm_queue *q = Open(s, name);
        PutMany(q, body, count, 0);
        qm_close(q);
    });
    qm_queue *q = Open(b.store, name);
    GetMany(q, count);
    double seconds = Now() - start;
    qm_close(q);
    Reap(sender);
    Line("express, one process puts, another gets", size, count, seconds);
    return count / seconds;
}

// Express gets from the overflow: a queue whose ring stays at its smallest spills nearly every
// message there, and the gets take them back, noted taken and deleted in batches.
double OverflowGets(Bench &b, size_t size, uint32_t count) {
    std::string name = "bench\\overflow" + std::to_string(++b.queueNumber);
    qm_queue_options options;
    options.ringBytes = options.ringLimitBytes = QM_MIN_RING_BYTES;
    qm_status st = qm_create_with(b.store, name.c_str(), &options);
    if (st != QM_OK) Fail("create", st);
    qm_queue *q = Open(b.store, name);
    std::vector<char> body(size, 'o');
    PutMany(q, body, count, 0);
    // The puts are finished by now, so the time covers gets alone. With 1000000 messages of 100
    // bytes, about 100 MB of bodies have gone through a ring of the smallest size.
    double start = Now();
    GetMany(q, count);
    double seconds = Now() - start;
    qm_close(q);
    Line("express gets from the overflow", size, count, seconds);
    return count / seconds;
}

double RecoverablePuts(Bench &b, size_t size, int threads, uint32_t perThread) {
    std::string name = b.NewQueue();
    qm_queue *q = Open(b.store, name);
    std::vector<char> body(size, 'r');
    double start = Now();
    std::vector<std::thread> workers;
    // All threads put through the one shared handle, and each puts the full perThread: 8 threads
    // with 500 each make 4000 messages, the total that the rate is worked out from.
    for (int t = 0; t < threads; ++t) workers.emplace_back([&] { PutMany(q, body, perThread, 1); });
    for (auto &w : workers) w.join();
    double seconds = Now() - start;
    qm_close(q);
    qm_purge(b.store, name.c_str(), nullptr);
    std::string what = "recoverable puts, " + std::to_string(threads) + " thread" + (threads > 1 ? "s" : "");
    Line(what.c_str(), size, perThread * uint32_t(threads), seconds);
    return perThread * threads / seconds;
}

// Units of ten gets from one queue, alone (a one-step commit: the ring, or the file) or each put
// again on a second queue (a commit of several parts, decided by the unit log).
double UnitCommits(Bench &b, uint8_t recoverable, bool move, uint32_t units) {
    constexpr uint32_t kPerUnit = 10;
    std::string from = b.NewQueue(), to = b.NewQueue();
    qm_queue *q = Open(b.store, from), *r = Open(b.store, to);
    std::vector<char> body(100, 'u');
    // The source queue is filled before the clock starts with exactly what the units will take:
    // 20000 units need 200000 messages.
    PutMany(q, body, units * kPerUnit, recoverable);
    double start = Now();
    for (uint32_t i = 0; i < units; ++i) {
        qm_unit *u = nullptr;
        qm_status st = qm_unit_begin(b.store, &u);
        for (uint32_t k = 0; k < kPerUnit && st == QM_OK; ++k) {
            // A zero wait is enough because the messages are already there; should the queue be
            // empty, the get fails at once. The status then skips the remaining steps and the
            // commit, and leads to Fail.
            st = qm_get(q, u, 0, nullptr, nullptr);
            qm_message m;
            m.body = body.data();
            m.bodyLength = uint32_t(body.size());
            m.recoverable = recoverable;
            // The put belongs to the same unit as the get, so one commit covers both queues. It
            // sends a fresh message with the same bytes, not the one just taken.
            if (st == QM_OK && move) st = qm_put(r, u, &m);
        }
        if (st == QM_OK) st = qm_unit_commit(u);
        if (st != QM_OK) Fail("unit", st);
    }
    double seconds = Now() - start;
    qm_close(q);
    qm_close(r);
    qm_purge(b.store, to.c_str(), nullptr);
    std::string what = std::string("units of 10 ") + (recoverable ? "recoverable" : "express") +
                       (move ? ", moved to a 2nd queue" : " gets");
    Line(what.c_str(), body.size(), units * kPerUnit, seconds);
    // The rate counts messages taken; in the moving case the matching puts add to the time but not
    // to the count.
    return units * kPerUnit / seconds;
}

// Gets in units of perUnit from a queue of count express messages: from its ring, or (a ring
// of 64 KiB that does not grow) mostly from its overflow, past the ring.
double UnitGets(Bench &b, uint32_t count, uint32_t perUnit, bool pastRing) {
    // The 16000 bodies of 100 bytes that LargeUnit asks for come to 1.6 MB. That is well under 32
    // MiB, while 64 KiB has room for at most 655 such bodies.
    std::string name = b.NewQueue(pastRing ? uint64_t(64) << 10 : uint64_t(32) << 20);
    qm_queue *q = Open(b.store, name);
    std::vector<char> body(100, 'l');
    PutMany(q, body, count, 0);
    double start = Now();
    // The inner loop advances done, so count must be a multiple of perUnit: otherwise the last
    // unit would ask an empty queue for a message and fail. Both calls fit, with 160 units of 100
    // and one of 16000.
    for (uint32_t done = 0; done < count;) {
        qm_unit *u = nullptr;
        qm_status st = qm_unit_begin(b.store, &u);
        for (uint32_t k = 0; k < perUnit && st == QM_OK; ++k, ++done) st = qm_get(q, u, 0, nullptr, nullptr);
        if (st == QM_OK) st = qm_unit_commit(u);
        if (st != QM_OK) Fail("unit of gets", st);
    }
    double seconds = Now() - start;
    qm_close(q);
    std::string what = "express gets, units of " + std::to_string(perUnit) + (pastRing ? ", past the ring" : "");
    Line(what.c_str(), body.size(), count, seconds);
    return count / seconds;
}

// A unit's gets cost the same however many it holds already: one unit of 16,000 against 160 of 100.
void LargeUnit(Bench &b, bool pastRing) {
    // Both runs take the same number of messages, so the ratio of their rates compares cost per
    // message: 1.00 means the size of the unit made no difference, and less means the large unit
    // was slower.
    double small = UnitGets(b, 16000, 100, pastRing), large = UnitGets(b, 16000, 16000, pastRing);
    std::printf("one unit of 16000 gets / 160 units of 100%s: %.2f (target 0.70)\n", pastRing ? ", past the ring" : "",
                small > 0 ? large / small : 0);
}

// Takes of recoverable messages: each is a write transaction of the queue's file.
double RecoverableGets(Bench &b, size_t size, int threads, uint32_t perThread) {
    std::string name = b.NewQueue();
    qm_queue *q = Open(b.store, name);
    std::vector<char> body(size, 'g');
    std::vector<std::thread> workers;
    // Filling is untimed and uses eight threads whatever count is being measured. perThread *
    // threads must divide by 8, or the getters would wait for messages that were never put: 2000 *
    // 1 / 8 gives 250 each, 500 * 8 / 8 gives 500.
    for (int t = 0; t < 8; ++t) workers.emplace_back([&] { PutMany(q, body, perThread * threads / 8, 1); });
    for (auto &w : workers) w.join();
    // The joined threads must leave the vector before it is used again, because joining them a
    // second time would throw.
    workers.clear();
    double start = Now();
    for (int t = 0; t < threads; ++t) workers.emplace_back([&] { GetMany(q, perThread); });
    for (auto &w : workers) w.join();
    double seconds = Now() - start;
    qm_close(q);
    std::string what = "recoverable gets, " + std::to_string(threads) + " thread" + (threads > 1 ? "s" : "");
    Line(what.c_str(), size, perThread * uint32_t(threads), seconds);
    return perThread * threads / seconds;
}

double PosixQueueStreaming(size_t size, uint32_t count) {
    std::string name = "/wendmark-bench-" + std::to_string(getpid());
    mq_attr attr{};
    // With room for ten messages, the sender blocks whenever the receiver falls that far behind.
    attr.mq_maxmsg = 10;  // the default limit for users
    attr.mq_msgsize = long(size);
    mqd_t mq = mq_open(name.c_str(), O_CREAT | O_RDWR, 0600, &attr);
    if (mq == mqd_t(-1)) {
        std::perror("mq_open");
        // Zero tells main that there is no yardstick, and it then prints a ratio of 0 instead of
        // dividing.
        return 0;
    }
    std::vector<char> body(size, 'p');
    double start = Now();
    // A plain fork is enough here: the child needs no store, and the inherited descriptor refers
    // to the same message queue.
    pid_t sender = fork();
    if (sender == 0) {
        for (uint32_t i = 0; i < count; ++i)
            if (mq_send(mq, body.data(), size, 0) != 0) _exit(1);
        _exit(0);
    }
    // mq_receive refuses a buffer smaller than the queue's message size, so this one has exactly
    // that size.
    std::vector<char> in(size);
    for (uint32_t i = 0; i < count; ++i)
        if (mq_receive(mq, in.data(), size, nullptr) < 0) std::perror("mq_receive");
    double seconds = Now() - start;
    Reap(sender);
    mq_close(mq);
    // The name would outlive both processes, so it is removed explicitly.
    mq_unlink(name.c_str());
    Line("POSIX message queue, one process to another", size, count, seconds);
    return count / seconds;
}

struct Percentiles {
    double p50, p99;
};

// Sorts the caller's samples in place, which must not be empty, and turns seconds into
// microseconds. Of 20000 samples it picks indexes 10000 and 19800.
Percentiles Summarise(std::vector<double> &oneWay) {
    std::sort(oneWay.begin(), oneWay.end());
    return {oneWay[oneWay.size() / 2] * 1e6, oneWay[oneWay.size() * 99 / 100] * 1e6};
}

// For a wait, v is the value the word must still hold, or the kernel returns at once; for a wake,
// it is the number of waiters to rouse. The operations are not the process-private kind, since the
// word is shared between processes.
long Futex(std::atomic<uint32_t> *w, int op, uint32_t v) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), op, v, nullptr, nullptr, 0);
}

// Two processes hand a turn to and fro through one shared word, sleeping in the kernel.
Percentiles FutexPingPong(uint32_t rounds) {
    // The mapping must be shared: with a private one, each process would see only its own stores
    // after the fork and neither would ever get its turn.
    auto *word = static_cast<std::atomic<uint32_t> *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    word->store(0);
    pid_t child = fork();
    if (child == 0) {
        // The word counts turns: in round i the parent stores 2i + 1 and the child answers 2i + 2,
        // so it runs 0, 1, 2 in the first round and 2, 3, 4 in the second. Waiting on the previous
        // value closes the gap between check and sleep, and the loop covers early returns.
        for (uint32_t i = 0; i < rounds; ++i) {
            while (word->load() != 2 * i + 1) Futex(word, FUTEX_WAIT, 2 * i);
            word->store(2 * i + 2);
            Futex(word, FUTEX_WAKE, 1);
        }
        _exit(0);
    }
    std::vector<double> oneWay;
    for (uint32_t i = 0; i < rounds; ++i) {
        double t0 = Now();
        // The store comes before the wake, so a woken child finds its turn already there; one not
        // yet asleep sees the new value and doesn't sleep.
        word->store(2 * i + 1);
        Futex(word, FUTEX_WAKE, 1);
        while (word->load() != 2 * i + 2) Futex(word, FUTEX_WAIT, 2 * i + 1);
        // A sample is half a round trip, which takes the two directions as equally long.
        oneWay.push_back((Now() - t0) / 2);
    }
    Reap(child);
    munmap(word, 4096);
    return Summarise(oneWay);
}

// The same hand-over through two queues: each side sleeps in qm_get until the other puts.
Percentiles QueuePingPong(Bench &b, uint32_t rounds) {
    // One queue for each direction keeps a process from taking back the message it has just put.
    std::string there = b.NewQueue(), back = b.NewQueue();
    pid_t child = Spawn(b.dir, [&](qm_store *s) {
        qm_queue *in = Open(s, there), *out = Open(s, back);
        std::vector<char> body(100, 'b');
        for (uint32_t i = 0; i < rounds; ++i) {
            GetMany(in, 1);
            PutMany(out, body, 1, 0);
        }
        qm_close(in);
        qm_close(out);
    });
    qm_queue *out = Open(b.store, there), *in = Open(b.store, back);
    std::vector<char> body(100, 'a');
    std::vector<double> oneWay;
    for (uint32_t i = 0; i < rounds; ++i) {
        // The child may still be opening its store in the first round, so that sample can be long;
        // a single outlier among 20000 doesn't reach the p99.
        double t0 = Now();
        PutMany(out, body, 1, 0);
        GetMany(in, 1);
        oneWay.push_back((Now() - t0) / 2);
    }
    Reap(child);
    qm_close(out);
    qm_close(in);
    return Summarise(oneWay);
}

const char kUsage[] =
    "Usage: qmgr_bench [--help] [STORE_DIR]\n"
    "Measures the local queue manager: put and stream rates, recoverable puts, wake-up latency.\n"
    "STORE_DIR is the store directory to work in; without it a fresh one under /tmp is used\n"
    "and removed afterwards.\n";

// Returns the exit status for a command line that is not a run, or -1 to run.
int CheckArguments(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Any other argument with a leading dash is refused and not taken for a directory; such a
    // directory can still be given as ./-name.
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    int refused = CheckArguments(argc, argv);
    if (refused >= 0) return refused;
    Bench b;
    char pattern[] = "/tmp/qmgr-bench-XXXXXX";
    // mkdtemp writes the chosen name into the array it is given, so the pattern has to be a
    // writable array and not a literal.
    b.dir = argc > 1 ? argv[1] : mkdtemp(pattern);
    qm_status st = qm_store_open(b.dir.c_str(), &b.store);
    if (st != QM_OK) Fail("store", st);
    std::printf("store: %s\n", b.dir.c_str());

    OneProcessPuts(b, 100, 300000);
    OneProcessPuts(b, 1 << 20, 1000);
    double stream = Streaming(b, 100, 300000);
    Streaming(b, 1 << 20, 1000);
    OverflowGets(b, 100, 1000000);
    // Size and count match the first Streaming call, whose rate is divided by this one.
    double posix = PosixQueueStreaming(100, 300000);
    std::printf("express streaming / POSIX message queue: %.2f (target 0.30)\n", posix > 0 ? stream / posix : 0);

    // The flush time of this kind of disk drifts from run to run: alternate the two and
    // compare the medians.
    std::vector<double> ones, eights;
    for (int round = 0; round < 3; ++round) {
        ones.push_back(RecoverablePuts(b, 100, 1, 500));
        eights.push_back(RecoverablePuts(b, 100, 8, 500));
    }
    std::sort(ones.begin(), ones.end());
    std::sort(eights.begin(), eights.end());
    // Index 1 of three sorted rates is the median, so these lines depend on the three rounds
    // above.
    double one = ones[1], eight = eights[1];
    RecoverablePuts(b, 1 << 20, 1, 100);
    RecoverablePuts(b, 1 << 20, 8, 50);
    RecoverableGets(b, 100, 1, 2000);
    RecoverableGets(b, 100, 8, 500);
    std::printf("recoverable 8 threads / 1 thread (100 B, medians of 3): %.2f (target 4.00)\n", eight / one);

    UnitCommits(b, 0, false, 20000);
    UnitCommits(b, 1, false, 20000);
    UnitCommits(b, 0, true, 20000);
    UnitCommits(b, 1, true, 300);
    LargeUnit(b, false);
    LargeUnit(b, true);

    Percentiles futex = FutexPingPong(20000);
    Percentiles queue = QueuePingPong(b, 20000);
    std::printf("bare futex hand-over between processes: p50 %.1f us, p99 %.1f us\n", futex.p50, futex.p99);
    std::printf("queue put to waiting get between processes: p50 %.1f us, p99 %.1f us\n", queue.p50, queue.p99);
    std::printf("wake-up p50 / bare futex p50: %.2f (target 2.00 or less)\n", queue.p50 / futex.p50);

    // The store is closed before its directory is deleted. A directory named on the command line
    // is left in place, with the queues made in it.
    qm_store_close(b.store);
    if (argc <= 1) {
        std::string rm = "rm -rf '" + b.dir + "'";
        if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "qmgr_bench: could not remove %s\n", b.dir.c_str());
    }
    return 0;
}

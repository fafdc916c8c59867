// WendmarkNative's rates beside the local queue manager's own for the same pattern: what the
// program (core and driver) and the MSMQ-style runtime add on top of the store.
//
//   native_bench [scale]     scale multiplies the message counts (default 1)
//
// For each pattern (express and recoverable, 100 bytes and 1 MiB, 1 and 4 threads) the
// messages are sent, then received, three ways on one store:
//   qmgr     threads calling the store directly (a receiver copies each body out);
//   runtime  threads calling MQSendMessage / MQReceiveMessage with the benchmark's property set;
//   native   a WendmarkNative sender run, then a receiver run (the rate it reports).
// Each is timed as the benchmark core times its workers: from all queues open to the end of
// the last loop. Best of three rounds each, rounds alternating. Printed: the three rates and
// the extra time per message of WendmarkNative over the store and over the runtime, as
// shares of theirs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/msmq/msmq.h"
#include "qmgr/qmgr.h"
#include "tests/support/process.h"

namespace {

const char *const kQueue = "WM\\nbench";
const WCHAR *const kQueueWide = L"WM\\nbench";
const int kRounds = 3;

struct Pattern {
    bool recoverable;
    uint32_t size;
    uint32_t threads;
    uint32_t count;  // messages in all, over every thread
};

[[noreturn]] void Fail(const char *what, const char *why) {
    std::fprintf(stderr, "native_bench: %s: %s\n", what, why);
    std::exit(1);
}

void Check(qm_status status, const char *what) {
    if (status != QM_OK) Fail(what, qm_strerror(status));
}

void Check(HRESULT status, const char *what) {
    if (status < 0) {
        char text[32];
        std::snprintf(text, sizeof text, "status 0x%08x", static_cast<unsigned>(status));
        Fail(what, text);
    }
}

// Times the loops of p.threads threads the way the benchmark core does: every thread opens
// its queue first, the clock starts when all are open, and stops when the last loop ends,
// before any queue is closed. `open` returns a worker's state, `loop(state, n)` runs its
// messages, `close(state)` ends it. Returns messages per second.
template <typename State, typename Open, typename Loop, typename Close>
double TimedThreads(const Pattern &p, Open open, Loop loop, Close close) {
    uint32_t each = p.count / p.threads;
    std::atomic<uint32_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::chrono::steady_clock::time_point> ends(p.threads);
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < p.threads; ++t) {
        workers.emplace_back([&, t] {
            State state = open();
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            loop(state, each);
            ends[t] = std::chrono::steady_clock::now();
            close(state);
        });
    }
    while (ready.load() < p.threads) std::this_thread::yield();
    auto started = std::chrono::steady_clock::now();
    go.store(true);
    for (std::thread &w : workers) w.join();
    auto last = *std::max_element(ends.begin(), ends.end());
    return each * p.threads / std::chrono::duration<double>(last - started).count();
}

struct Sink {
    std::vector<uint8_t> buffer;
};
int TakeBody(void *context, const qm_message *m) {
    Sink *sink = static_cast<Sink *>(context);
    if (m->bodyLength <= sink->buffer.size()) std::memcpy(sink->buffer.data(), m->body, m->bodyLength);
    return 1;
}

double StoreRate(qm_store *store, const Pattern &p, bool put) {
    std::vector<uint8_t> body(p.size, 0x61);
    struct Worker {
        qm_queue *queue;
        Sink sink;
    };
    return TimedThreads<Worker>(
        p,
        [&] {
            Worker w{nullptr, Sink{std::vector<uint8_t>(p.size)}};
            Check(qm_open(store, kQueue, &w.queue), "qm_open");
            return w;
        },
        [&](Worker &w, uint32_t each) {
            for (uint32_t i = 0; i < each; ++i) {
                if (put) {
                    qm_message m;
                    m.body = body.data();
                    m.bodyLength = p.size;
                    m.recoverable = p.recoverable;
                    Check(qm_put(w.queue, nullptr, &m), "qm_put");
                } else {
                    Check(qm_get(w.queue, nullptr, QM_INFINITE, TakeBody, &w.sink), "qm_get");
                }
            }
        },
        [](Worker &w) { qm_close(w.queue); });
}

// The runtime with the benchmark message's four properties, one set and body per thread.
double RuntimeRate(const Pattern &p, bool send) {
    struct Worker {
        std::vector<uint8_t> body;
        PROPID ids[4];
        MQPROPVARIANT values[4];
        MQMSGPROPS props;
        QUEUEHANDLE queue;
    };
    return TimedThreads<std::unique_ptr<Worker>>(
        p,
        [&] {
            std::unique_ptr<Worker> w(new Worker{std::vector<uint8_t>(p.size, 0x61), {}, {}, {}, nullptr});
            PROPID ids[4] = {PROPID_M_BODY, PROPID_M_BODY_SIZE, PROPID_M_DELIVERY, PROPID_M_JOURNAL};
            std::memcpy(w->ids, ids, sizeof ids);
            w->values[0].vt = VT_UI1 | VT_VECTOR;
            w->values[0].caub = {p.size, w->body.data()};
            w->values[1].vt = VT_UI4;
            w->values[1].ulVal = p.size;
            w->values[2].vt = VT_UI1;
            w->values[2].bVal = p.recoverable ? MQMSG_DELIVERY_RECOVERABLE : MQMSG_DELIVERY_EXPRESS;
            w->values[3].vt = VT_UI1;
            w->values[3].bVal = MQMSG_DEADLETTER;
            w->props = {4, w->ids, w->values, nullptr};
            WCHAR format[260];
            DWORD length = 260;
            Check(MQPathNameToFormatName(kQueueWide, format, &length), "MQPathNameToFormatName");
            Check(MQOpenQueue(format, send ? MQ_SEND_ACCESS : MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &w->queue), "MQOpenQueue");
            return w;
        },
        [&](std::unique_ptr<Worker> &w, uint32_t each) {
            for (uint32_t i = 0; i < each; ++i) {
                if (send) {
                    Check(MQSendMessage(w->queue, &w->props, nullptr), "MQSendMessage");
                } else {
                    Check(MQReceiveMessage(w->queue, INFINITE, MQ_ACTION_RECEIVE, &w->props, nullptr, nullptr, nullptr,
                                           nullptr),
                          "MQReceiveMessage");
                }
            }
        },
        [](std::unique_ptr<Worker> &w) { MQCloseQueue(w->queue); });
}

// The rate WendmarkNative itself reports for one run.
double NativeRate(const std::string &dir, const Pattern &p, bool send) {
    std::string count = std::to_string(p.count / p.threads);
    std::string size = std::to_string(p.size);
    std::vector<std::string> args = {testsupport::BinPath("WendmarkNative")};
    if (send) {
        args.insert(args.end(), {p.recoverable ? "-sr" : "-se", count, size});
    } else {
        args.insert(args.end(), {"-r", count, size});
    }
    args.insert(args.end(), {"-t", std::to_string(p.threads), "-q", kQueue});
    double rate = testsupport::RunAndReadRate(args, {{"WENDMARK_QM_DIR", dir}}, 600);
    if (rate < 0) std::exit(1);
    return rate;
}

// Per message the program takes 1/native seconds and the layer below 1/below: the
// difference, as a share of the layer's own time.
double Overhead(double below, double native) { return (below / native - 1.0) * 100.0; }

void PrintRow(const char *direction, const Pattern &p, double store, double runtime, double native) {
    char label[64];
    std::snprintf(label, sizeof label, "%s %s %s, %u thr", direction, p.recoverable ? "recoverable" : "express",
                  p.size == 100 ? "100 B" : "1 MiB", p.threads);
    std::printf("%-32s %11.0f %11.0f %11.0f %7.2f %9.1f%% %9.1f%%\n", label, store, runtime, native, native / store,
                Overhead(store, native), Overhead(runtime, native));
}

}  // namespace

int main(int argc, char **argv) {
    double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (scale <= 0) scale = 1.0;
    testsupport::TempDir dir;
    setenv("WENDMARK_QM_DIR", dir.path().c_str(), 1);  // before the runtime's first call
    setenv("WENDMARK_QM_RING_BYTES", "32M", 0);  // a benchmark queue's ring, unless one is given
    qm_store *store = nullptr;
    Check(qm_store_open(dir.path().c_str(), &store), "qm_store_open");
    Check(qm_create(store, kQueue), "qm_create");

    auto scaled = [&](uint32_t n) { return std::max<uint32_t>(4, static_cast<uint32_t>(n * scale) / 4 * 4); };
    std::vector<Pattern> patterns;
    for (bool recoverable : {false, true}) {
        for (uint32_t size : {100u, 1u << 20}) {
            for (uint32_t threads : {1u, 4u}) {
                uint32_t count = size == 100 ? (recoverable ? 1000 : 100000) : (recoverable ? 100 : 300);
                patterns.push_back({recoverable, size, threads, scaled(count)});
            }
        }
    }

    std::printf("%-32s %11s %11s %11s %7s %10s %10s\n", "pattern (msg/s)", "qmgr", "runtime", "native",
                "n/qmgr", "over qmgr", "over rt");
    for (const Pattern &p : patterns) {
        double raw[2] = {0, 0}, runtime[2] = {0, 0}, native[2] = {0, 0};  // [0] send, [1] receive
        for (int round = 0; round < kRounds; ++round) {
            raw[0] = std::max(raw[0], StoreRate(store, p, true));
            raw[1] = std::max(raw[1], StoreRate(store, p, false));
            runtime[0] = std::max(runtime[0], RuntimeRate(p, true));
            runtime[1] = std::max(runtime[1], RuntimeRate(p, false));
            native[0] = std::max(native[0], NativeRate(dir.path(), p, true));
            native[1] = std::max(native[1], NativeRate(dir.path(), p, false));
        }
        PrintRow("send", p, raw[0], runtime[0], native[0]);
        PrintRow("receive", p, raw[1], runtime[1], native[1]);
        std::fflush(stdout);
    }
    qm_store_close(store);
    return 0;
}

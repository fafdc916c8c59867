// Throughput of the platform calls on a real store: express messages of 100 bytes sent and
// received by N threads, each on its own handles, through the MSMQ-style API and the MQI.
// Usage: platform_bench [threads] [messages per thread]. Uses a fresh temporary store.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/mqi/mqi.h"
#include "platform/msmq/msmq.h"
#include "qmgr/qmgr.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The queue of the MSMQ-style run, and the queue manager and queue of the MQI run, which the
// MQI finds in the store as BENCH\mqi.
const char kMsmqQueue[] = "BENCH\\msmq";
const char kQueueManager[] = "BENCH";
const char kMqiQueue[] = "mqi";

// The process ends here whichever thread calls it, so callers need no error path and can use their
// handles straight away.
[[noreturn]] void Fail(const char *what, const std::string &why) {
    std::fprintf(stderr, "platform_bench: %s: %s\n", what, why.c_str());
    std::exit(1);
}

// Opens a handle through the path-name route the drivers use.
QUEUEHANDLE OpenMsmq(const std::string &path, DWORD access) {
    // Each char is widened on its own, which is enough for plain ASCII names such as BENCH\msmq; a
    // multi-byte name would not survive it.
    std::wstring wide(path.begin(), path.end());
    WCHAR format[260];
    // Holds the buffer's capacity in characters on the way in, so it must match the size of
    // format.
    DWORD count = 260;
    QUEUEHANDLE handle = nullptr;
    if (MQPathNameToFormatName(wide.c_str(), format, &count) != MQ_OK ||
        MQOpenQueue(format, access, MQ_DENY_NONE, &handle) != MQ_OK)
        Fail("MQOpenQueue", path);
    return handle;
}

// Returns elapsed seconds, which include starting the threads and opening and closing their
// handles. Each thread sends one message and then takes one, so at most one message per thread is
// waiting, four with the default arguments. The queue is shared, so a thread may well receive a
// message another thread sent.
double MsmqRun(const std::string &name, int threads, int each) {
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            QUEUEHANDLE send = OpenMsmq(name, MQ_SEND_ACCESS);
            QUEUEHANDLE receive = OpenMsmq(name, MQ_RECEIVE_ACCESS);
            char body[100] = {};
            PROPID ids[2] = {PROPID_M_BODY, PROPID_M_DELIVERY};
            MQPROPVARIANT vars[2] = {};
            vars[0].vt = VT_VECTOR | VT_UI1;
            // Serves as the body length when sending and as the buffer size when receiving, so
            // both directions use the same 100 bytes.
            vars[0].caub.cElems = sizeof body;
            vars[0].caub.pElems = reinterpret_cast<uint8_t *>(body);
            vars[1].vt = VT_UI1;
            vars[1].bVal = MQMSG_DELIVERY_EXPRESS;
            // One property set serves both calls: the receive writes into the buffer the next send
            // reads. This works because all messages have the same size and content.
            MQMSGPROPS props{2, ids, vars, nullptr};
            for (int i = 0; i < each; ++i) {
                if (MQSendMessage(send, &props, MQ_NO_TRANSACTION) != MQ_OK) abort();
                if (MQReceiveMessage(receive, 5000, MQ_ACTION_RECEIVE, &props, nullptr, nullptr, nullptr,
                                     MQ_NO_TRANSACTION) != MQ_OK)
                    abort();
            }
            MQCloseQueue(send);
            MQCloseQueue(receive);
        });
    }
    for (auto &w : workers) w.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double MqiRun(const std::string &queue, int threads, int each) {
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The lambda captures the parameters by reference, so the threads must be joined before
        // this function returns.
        workers.emplace_back([&] {
            MQHCONN hConn;
            MQHOBJ hObj;
            MQLONG cc, rc;
            char qmgr[sizeof kQueueManager];
            // MQCONN takes a non-const name, hence the local copy; sizeof counts the terminator,
            // so six bytes are copied for BENCH.
            std::memcpy(qmgr, kQueueManager, sizeof qmgr);
            MQCONN(qmgr, &hConn, &cc, &rc);
            MQOD od = MQOD_DEFAULT;
            std::memcpy(od.ObjectName, queue.data(), queue.size());  // zeros after it: no terminator needed
            MQOPEN(hConn, &od, MQOO_INPUT_SHARED | MQOO_OUTPUT, &hObj, &cc, &rc);
            if (cc != MQCC_OK) abort();
            char body[100] = {};
            for (int i = 0; i < each; ++i) {
                // Both descriptors start from the defaults in each round because the calls write
                // to them. A message id left over from an earlier get would make the next MQGET
                // ask for that one message instead of taking any.
                MQMD md = MQMD_DEFAULT;
                md.Persistence = MQPER_NOT_PERSISTENT;
                MQPMO pmo = MQPMO_DEFAULT;
                // Outside a unit of work the message can be got at once, which the MQGET below
                // relies on.
                pmo.Options = MQPMO_NO_SYNCPOINT;
                MQPUT(hConn, hObj, &md, &pmo, sizeof body, body, &cc, &rc);
                if (cc != MQCC_OK) abort();
                MQMD got = MQMD_DEFAULT;
                MQGMO gmo = MQGMO_DEFAULT;
                gmo.Options = MQGMO_WAIT | MQGMO_NO_SYNCPOINT;
                gmo.WaitInterval = 5000;
                MQLONG length;
                MQGET(hConn, hObj, &got, &gmo, sizeof body, body, &length, &cc, &rc);
                if (cc != MQCC_OK) abort();
            }
            // Disconnecting also closes hObj, so there is no separate MQCLOSE.
            MQDISC(&hConn, &cc, &rc);
        });
    }
    for (auto &w : workers) w.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
    int threads = argc > 1 ? atoi(argv[1]) : 4;
    int each = argc > 2 ? atoi(argv[2]) : 20000;
    testsupport::TempDir dir;
    // Replaces an inherited value, so the platform calls use the same temporary store that is
    // opened directly below; the ring size after it keeps a value the user has set.
    setenv("WENDMARK_QM_DIR", dir.path().c_str(), 1);  // before the platform's first call
    setenv("WENDMARK_QM_RING_BYTES", "32M", 0);  // a benchmark queue's ring, unless one is given
    qm_store *store = nullptr;
    qm_status status = qm_store_open(dir.path().c_str(), &store);
    if (status != QM_OK) Fail("qm_store_open", qm_strerror(status));
    const std::string mqiStoreName = std::string(kQueueManager) + "\\" + kMqiQueue;
    for (const char *name : {kMsmqQueue, mqiStoreName.c_str()}) {
        status = qm_create(store, name);
        if (status != QM_OK) Fail("qm_create", qm_strerror(status));
    }
    // Converted before multiplying, so large arguments do not overflow int; the defaults give 4 *
    // 20000 = 80000 pairs.
    double total = double(threads) * each;
    double seconds = MsmqRun(kMsmqQueue, threads, each);
    printf("msmq: %d threads, %.0f send+receive pairs in %.3f s: %.0f pairs/s\n", threads, total, seconds,
           total / seconds);
    seconds = MqiRun(kMqiQueue, threads, each);
    printf("mqi:  %d threads, %.0f put+get pairs in %.3f s: %.0f pairs/s\n", threads, total, seconds,
           total / seconds);
    qm_store_close(store);
    return 0;
}

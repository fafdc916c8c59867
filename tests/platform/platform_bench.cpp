// Throughput of the platform calls on a real store: express messages of 100 bytes sent and
// received by N threads, each on its own handles, through the MSMQ-style API and the MQI.
// Usage: platform_bench [threads] [messages per thread]. Uses a fresh temporary store.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/platform/store_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times the MSMQ-style calls: each worker opens its own send and receive handles, then sends one
// message and receives one, in turn. The threads share one queue, so a worker may take another's
// message. The seconds returned also cover starting the threads and opening and closing the
// handles.
double MsmqRun(const std::string &name, int threads, int each) {
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            QUEUEHANDLE send = platformtest::OpenMsmq(name, MQ_SEND_ACCESS);
            QUEUEHANDLE receive = platformtest::OpenMsmq(name, MQ_RECEIVE_ACCESS);
            char body[100] = {};
            PROPID ids[2] = {PROPID_M_BODY, PROPID_M_DELIVERY};
            MQPROPVARIANT vars[2] = {};
            vars[0].vt = VT_VECTOR | VT_UI1;
            vars[0].caub.cElems = sizeof body;
            vars[0].caub.pElems = reinterpret_cast<uint8_t *>(body);
            vars[1].vt = VT_UI1;
            vars[1].bVal = MQMSG_DELIVERY_EXPRESS;
            // One property set serves both calls. On a send, the vector describes the 100 bytes to
            // put; on a receive, the same buffer is the room for the incoming body.
            MQMSGPROPS props{2, ids, vars, nullptr};
            for (int i = 0; i < each; ++i) {
                if (MQSendMessage(send, &props, MQ_NO_TRANSACTION) != MQ_OK) abort();
                // A thread gets here after its own send, so the queue holds at least one message
                // for each thread now receiving. With 4 threads waiting, 4 sends are still
                // unmatched, and the 5000 ms limit is not part of the normal path.
                if (MQReceiveMessage(receive, 5000, MQ_ACTION_RECEIVE, &props, nullptr, nullptr, nullptr,
                                     MQ_NO_TRANSACTION) != MQ_OK)
                    abort();
            }
            MQCloseQueue(send);
            MQCloseQueue(receive);
        });
    }
    // Joining must come before the clock is read and before the return, because the workers hold
    // references to this function's parameters.
    for (auto &w : workers) w.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Does the same work through the MQI, but with one connection and one object handle per thread,
// opened for both input and output.
double MqiRun(const std::string &queue, int threads, int each) {
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            MQHCONN hConn;
            MQHOBJ hObj;
            MQLONG cc, rc;
            char qmgr[] = "BENCH";
            MQCONN(qmgr, &hConn, &cc, &rc);
            MQOD od = MQOD_DEFAULT;
            platformtest::SetName(od.ObjectName, queue);
            MQOPEN(hConn, &od, MQOO_INPUT_SHARED | MQOO_OUTPUT, &hObj, &cc, &rc);
            if (cc != MQCC_OK) abort();
            char body[100] = {};
            for (int i = 0; i < each; ++i) {
                // Both descriptors start from the defaults in each round. MQPUT writes the new
                // message id back into md, and an id left in the descriptor of an MQGET would
                // select that one message instead of the next.
                MQMD md = MQMD_DEFAULT;
                md.Persistence = MQPER_NOT_PERSISTENT;
                MQPMO pmo = MQPMO_DEFAULT;
                // Outside a unit of work the message can be got at once; under syncpoint it would
                // stay hidden until a commit.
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
    // Must precede NewQueue, whose first call opens the process's store.
    setenv("WENDMARK_QM_DIR", dir.path().c_str(), 1);
    std::string msmqQueue = platformtest::NewQueue("BENCH", "msmq");
    std::string mqiQueue = platformtest::NewQueue("BENCH", "mqi");
    double total = double(threads) * each;
    double seconds = MsmqRun(msmqQueue, threads, each);
    printf("msmq: %d threads, %.0f send+receive pairs in %.3f s: %.0f pairs/s\n", threads, total, seconds,
           total / seconds);
    // Drops the six characters of "BENCH\", so "BENCH\mqi2" becomes "mqi2"; MqiRun names the queue
    // manager separately when it connects.
    seconds = MqiRun(mqiQueue.substr(6), threads, each);
    printf("mqi:  %d threads, %.0f put+get pairs in %.3f s: %.0f pairs/s\n", threads, total, seconds,
           total / seconds);
    return 0;
}

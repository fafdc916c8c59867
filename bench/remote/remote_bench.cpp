// WendmarkRemote's rates through wendmark-gateway beside WendmarkNative's on the same store:
// each program sends and then receives the same messages with the same threads, and the
// rates they report are printed side by side. The gateway runs on a loopback port it picks
// itself, over a fresh store; the client's receive time-out is set far above the length of a
// run.
//
//   remote_bench [messages-per-thread-of-100-bytes [messages-per-thread-of-64KiB]]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/gateway/gateway_fixture.h"
#include "tests/support/process.h"

int main(int argc, char **argv) {
    const std::string smallCount = argc > 1 ? argv[1] : "20000";
    const std::string largeCount = argc > 2 ? argv[2] : "1000";
    struct Size {
        unsigned bytes;
        std::string count;
    };
    const Size sizes[] = {{100, smallCount}, {65536, largeCount}};
    const unsigned threads[] = {1, 8};
    const char queue[] = "WM\\bench";

    gwtest::Gateway gateway;
    if (!gateway.ready()) {
        std::fprintf(stderr, "the gateway did not start:\n%s\n", gateway.Log().c_str());
        return 1;
    }
    if (!gateway.CreateQueues({queue})) {
        std::fprintf(stderr, "cannot create the benchmark queue\n");
        return 1;
    }
    const auto env = gateway.ClientEnv({{"RV_TIMEOUT", "3600"}});

    std::printf("express messages, no transactions; messages per second as each program reports them\n");
    std::printf("(count per thread: %s of 100 bytes, %s of 64 KiB)\n\n", smallCount.c_str(), largeCount.c_str());
    std::printf("%8s %8s | %14s %14s | %14s %14s\n", "size", "threads", "Remote send", "Native send",
                "Remote receive", "Native receive");
    for (const Size &size : sizes) {
        for (unsigned t : threads) {
            double rates[2][2];  // [send, receive][remote, native]
            const char *programs[2] = {"WendmarkRemote", "WendmarkNative"};
            for (int p = 0; p < 2; ++p) {
                std::string bin = testsupport::BinPath(programs[p]);
                std::string bytes = std::to_string(size.bytes), threadCount = std::to_string(t);
                rates[0][p] = testsupport::RunAndReadRate({bin, "-se", size.count, bytes, "-q", queue, "-t", threadCount}, env, 900);
                rates[1][p] = testsupport::RunAndReadRate({bin, "-r", size.count, bytes, "-q", queue, "-t", threadCount}, env, 900);
            }
            std::printf("%8u %8u | %14.0f %14.0f | %14.0f %14.0f\n", size.bytes, t, rates[0][0], rates[0][1],
                        rates[1][0], rates[1][1]);
            std::fflush(stdout);
        }
    }
    long left = gateway.Depth(queue);
    if (left != 0) std::printf("\n%ld messages left on the queue\n", left);
    return left == 0 ? 0 : 1;
}

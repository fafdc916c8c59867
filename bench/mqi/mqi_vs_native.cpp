// WendmarkMqi's rates beside WendmarkNative's: both programs send and then receive the same
// number of messages of the same sizes with the same threads, on one fresh store, and the
// rates they report are printed side by side.
//
//   mqi_vs_native [messages-per-thread [express|recoverable]]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qmgr/qmgr.h"
#include "tests/support/process.h"

namespace {

struct Product {
    const char *program;
    const char *queue;  // the same store queue, named the product's way
};
const Product kProducts[] = {{"WendmarkNative", "WM\\bench"}, {"WendmarkMqi", "QM\\WM\\bench"}};

}  // namespace

int main(int argc, char **argv) {
    const std::string count = argc > 1 ? argv[1] : "20000";
    const bool recoverable = argc > 2 && std::string(argv[2]) == "recoverable";
    const unsigned sizes[] = {16, 1024, 16384};
    const unsigned threads[] = {1, 4};

    testsupport::TempDir dir;
    setenv("WENDMARK_QM_RING_BYTES", "32M", 0);  // a benchmark queue's ring, unless one is given
    qm_store *store = nullptr;
    if (qm_store_open(dir.path().c_str(), &store) != QM_OK || qm_create(store, "WM\\bench") != QM_OK) {
        std::fprintf(stderr, "cannot create the benchmark queue in %s\n", dir.path().c_str());
        return 1;
    }
    const std::map<std::string, std::string> env = {{"WENDMARK_QM_DIR", dir.path()}};

    std::printf("%s messages per thread, %s; messages per second as each program reports them\n\n",
                count.c_str(), recoverable ? "RECOVERABLE" : "EXPRESS");
    std::printf("%8s %7s | %14s %14s | %14s %14s\n", "size", "threads", "Native send", "Native receive",
                "Mqi send", "Mqi receive");
    for (unsigned size : sizes) {
        for (unsigned t : threads) {
            double rates[2][2];
            for (int p = 0; p < 2; ++p) {
                const Product &product = kProducts[p];
                const std::string bin = testsupport::BinPath(product.program);
                const std::string sizeText = std::to_string(size), threadText = std::to_string(t);
                rates[p][0] = testsupport::RunAndReadRate(
                    {bin, recoverable ? "-sr" : "-se", count, sizeText, "-t", threadText, "-q", product.queue}, env, 600);
                rates[p][1] = testsupport::RunAndReadRate({bin, "-r", count, sizeText, "-t", threadText, "-q", product.queue}, env, 600);
            }
            std::printf("%8u %7u | %14.0f %14.0f | %14.0f %14.0f\n", size, t, rates[0][0], rates[0][1], rates[1][0],
                        rates[1][1]);
            std::fflush(stdout);
        }
    }
    qm_store_close(store);
    return 0;
}

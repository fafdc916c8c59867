// wendmark-sweep: runs the benchmark programs over lists of sizes, threads and transaction
// types and writes tables and plots of their figures (sweep/sweep.h).
#include <cstdio>

#include "sweep/run_sweep.h"
#include "version/wendmark_version.h"

int main(int argc, char **argv) {
    sweep::SweepOptions options;
    std::string error;
    bool help = false, version = false;
    if (!sweep::ParseSweepOptions(argc, argv, &options, &error, &help, &version)) {
        std::fprintf(stderr, "wendmark-sweep: %s\nTry 'wendmark-sweep --help'.\n", error.c_str());
        return 2;
    }
    if (help) {
        std::fputs(sweep::SweepUsage().c_str(), stdout);
        return 0;
    }
    if (version) {
        std::printf("%s\n", WendmarkVersionLine("wendmark-sweep").c_str());
        return 0;
    }
    return sweep::RunSweep(options);
}

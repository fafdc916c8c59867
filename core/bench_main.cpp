// The program entry shared by the three programs.
#include <cstdio>

#include "core/bench_core.h"
#include "platform/win/win.h"

int BenchMain(int argc, char **argv, const ProgramTraits &program, BenchConfig &config,
              QueueDriver &driver) {
    SetRunningProgram(program);
    ParseOutcome outcome = ParseCommandLine(argc, argv, program, config, driver);
    if (!outcome.run) {
        std::fputs(outcome.message.c_str(), stdout);
        ShowUsage();
    }
    if (outcome.printScenario) {
        PrintScenario(program, config, driver);
        std::fflush(stdout);
    }
    ExitProcess(static_cast<unsigned int>(RunBenchmark(config, driver)));
}

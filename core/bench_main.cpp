// The program entry shared by the three programs.
#include <cstdio>

#include "core/bench_core.h"
#include "core/run_figures.h"
#include "platform/win/win.h"

// Turns a command line into a finished run: parsing comes first, then the optional scenario
// printout, then the benchmark with its figures, whose status becomes the exit status. ShowUsage
// ends the process, so a refused command line gets no further.
void PrepareRun(int argc, char **argv, const ProgramTraits &program, BenchConfig &config, QueueDriver &driver) {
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
}

namespace {

// A character device counts as a terminal; with standard error redirected to a file or pipe this
// is false.
bool StandardErrorIsTerminal() { return GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR; }

}  // namespace

int BenchMain(int argc, char **argv, const ProgramTraits &program, BenchConfig &config,
              QueueDriver &driver) {
    PrepareRun(argc, argv, program, config, driver);
    // Never destroyed: the process ends through ExitProcess.
    RunFigures *figures = new RunFigures(ReadFiguresSettings(StandardErrorIsTerminal()), program, config, argc, argv);
    ExitProcess(static_cast<unsigned int>(RunBenchmark(config, driver, figures)));
}

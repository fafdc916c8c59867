// The benchmark core: the program entry, the per-program description, the command line,
// the run with its workers and barriers, the sync hand-shakes and the results report.
//
// A program is the core linked with one QueueDriver. Its main is three lines:
//
//     int main(int argc, char **argv) {
//         BenchConfig config;
//         NativeDriver driver(config);   // the driver keeps a reference to config
//         return BenchMain(argc, argv, kNativeProgram, config, driver);
//     }
//
// BenchMain parses the command line (printing the scenario with -p), calls DriverInit,
// runs the workers, calls DriverRelease, prints the report and ends the process with exit
// status 0. A refused command line prints its message and the usage text and ends with 255
// (-1). It never returns: the process ends through ExitProcess, because a worker may still
// be in its CloseQueue when the report is printed, so neither the driver nor any static
// object may be destroyed behind it.
//
// The pieces BenchMain is made of are public too, so that tests drive them in-process:
// ParseCommandLine returns its outcome instead of printing it, RunWorkers returns the timed
// interval, and only BenchMain, ReportFatal and ShowUsage end the process.
//
// Threads: everything here runs on the main thread, except what RunWorkers starts. Output
// goes to standard output (narrow), through stdio.
#pragma once

#include <cstdint>
#include <string>

#include "core/bench_config.h"
#include "core/queue_driver.h"
#include "platform/win/win.h"

/// Which -x switch a program has.
enum TransactionSwitch : int {
    TRANSACTION_LETTERS = 0,  // -xi count, -xc count, -xs: the letters in transactionLetters
    SYNCPOINT_COUNT = 1,      // -x count: SYNCPOINT with count messages per unit
};

/// What differs between the three programs; everything else in the core is shared.
struct ProgramTraits {
    const char *name;                   // program name in the usage text
    TransactionSwitch transactionSwitch;
    const char *transactionLetters;     // TRANSACTION_LETTERS: accepted second letters
    const char *transactionUsage;       // "[-x[i|c|s] count]" in usage line 2
    const char *threadsUsage;           // "[-t count] " in usage line 2
    bool threadsAlwaysListed;           // the usage text shows -t even without threadsEnabled
    const char *transactionHelp;        // the "-x\t..." usage line
    const char *queueHelp;              // the "-q\t..." usage line
    const char *syncNamesHelp;          // extra line after the -z lines, or null
    const char *const *transactionNames;  // printed names of transactionType 0, 1, ...
    int transactionNameCount;
    bool threadsEnabled;                // -t accepted; off: -t acts like -?
};

/// The three programs, with threadsEnabled from the build (WENDMARK_THREADS).
extern const ProgramTraits kNativeProgram;
extern const ProgramTraits kMqiProgram;
extern const ProgramTraits kRemoteProgram;

/// The program entry. Sets the running program (for ShowUsage), then runs as described at
/// the top. Never returns; the int result only lets main write `return BenchMain(...)`.
[[noreturn]] int BenchMain(int argc, char **argv, const ProgramTraits &program,
                           BenchConfig &config, QueueDriver &driver);

/// BenchMain's steps before the run: sets the running program, parses the command line (a
/// refusal prints its message and the usage text and ends the process with -1) and prints
/// the scenario with -p. BenchMain then reads the figures' settings and runs.
void PrepareRun(int argc, char **argv, const ProgramTraits &program, BenchConfig &config, QueueDriver &driver);

// ---- Command line ---------------------------------------------------------------------

/// What ParseCommandLine decided.
struct ParseOutcome {
    bool run = false;            // true: the command line is complete and valid
    bool printScenario = false;  // -p given (only meaningful when run)
    bool usageFollows = false;   // not run: the usage text follows the message
    std::string message;         // not run: printed before the usage text; may be empty
};

/// Resets config to its defaults, then reads argv[1..argc-1]. Queue names go to the driver
/// through StoreQueueName; HasQueueName is asked once at the end. The first failing check
/// wins and nothing after it is examined. Prints nothing and ends nothing.
/// A driver may refuse a name (QueueDriver::RefuseQueueName): parsing then stops with the
/// driver's message and the usage text.
ParseOutcome ParseCommandLine(int argc, char **argv, const ProgramTraits &program,
                              BenchConfig &config, QueueDriver &driver);

/// The program's usage text, every line with its newline.
std::string UsageText(const ProgramTraits &program);

/// The -p printout, to standard output; the driver prints the queue-name lines.
void PrintScenario(const ProgramTraits &program, const BenchConfig &config, QueueDriver &driver);

/// Printed value names ("SEND", "EXPRESS", "NO_SYNC", "INTERNAL", ...; "UNKNOWN_..." for
/// values outside the table).
const char *OperationName(int32_t operation);
const char *MessageTypeName(int32_t messageType);
const char *SyncModeName(int32_t syncMode);
const char *TransactionTypeName(const ProgramTraits &program, int32_t transactionType);

/// Makes ShowUsage print this program's text. BenchMain does it first thing.
void SetRunningProgram(const ProgramTraits &program);

// ---- Run -------------------------------------------------------------------------------

/// The timed interval, system time in 100-nanosecond units.
struct RunTimes {
    int64_t startTime = 0;
    int64_t endTime = 0;
};

class RunFigures;

/// Creates the five events, starts config.threadCount workers one at a time, waits for
/// them (and for the end hand-shake with a sync mode), closes the events and returns the
/// interval. DriverInit must have run. Failures end the process ("CreateEvent failed",
/// "Create Thread failed", or the driver's own). On return every worker has finished its
/// loops, but a worker may still be inside its CloseQueue. With `figures` (core/run_figures.h)
/// the workers keep the figures it asks for, in the loops it chooses.
RunTimes RunWorkers(const BenchConfig &config, QueueDriver &driver, RunFigures *figures = nullptr);

/// The four report lines, to standard output. A zero interval has no finite rate: the two
/// rate lines then say "not measurable" instead of a number.
void PrintReport(const BenchConfig &config, const RunTimes &times);

/// Steps after parsing, up to the report: DriverInit, RunWorkers, DriverRelease,
/// PrintReport, and with `figures` their lines on standard error and the results file after
/// the report. Returns the exit status (0); does not end the process.
int RunBenchmark(const BenchConfig &config, QueueDriver &driver, RunFigures *figures = nullptr);

// ---- Sync hand-shakes ----------------------------------------------------------------

/// The sender's pause before its clock starts in SYNC_RECEIVE_WHILE_SENDING.
constexpr DWORD kReceiveWhileSendingPause = 5000;

/// Begin hand-shake of the coordinating worker: zeroes pair, opens the sync queues into it
/// and exchanges the begin messages of the process's role (operation SEND: sender). The
/// pause is a parameter only so that tests can shorten it.
void BeginSync(const BenchConfig &config, QueueDriver &driver, QueueRef queue,
               SyncQueuePair &pair, DWORD senderPause = kReceiveWhileSendingPause);

/// End hand-shake: exchanges the end messages of the role, then closes the sync queues.
void EndSync(const BenchConfig &config, QueueDriver &driver, QueueRef queue, SyncQueuePair &pair);

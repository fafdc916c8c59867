// Test support: run the real programs as child processes, capture what they print, and give
// each test a fresh temporary directory.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exitCode = -1;      // exit status 0-255, or 128 + signal
    bool timedOut = false;  // killed by the runner after its time limit
    std::string out;        // standard output
    std::string err;        // standard error
    double seconds = 0;     // wall time from start to end
};

/// A child process started with its own environment additions; output is collected while
/// it runs so a chatty child never blocks on a full pipe.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {});
    ~Process();  // kills the child if it still runs
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    /// Waits up to timeoutSeconds, then kills the child (SIGKILL) and reports timedOut.
    ProcessResult Wait(double timeoutSeconds);
    void Signal(int signal);
    pid_t pid() const { return pid_; }
    /// Output seen so far (for waiting on a line a server prints when ready).
    std::string OutputSoFar();
    std::string ErrorSoFar();
    /// Waits until seen(standard output, standard error) holds, woken by each piece of
    /// output; false when the time is up or the child has closed both without it holding.
    bool WaitUntil(const std::function<bool(const std::string &out, const std::string &err)> &seen,
                   double timeoutSeconds);

private:
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    std::thread reader_;
    bool done_ = false;
    double started_ = 0;
    struct Shared;
    Shared *shared_;
};

/// Runs a program to its end (or kills it after timeoutSeconds).
ProcessResult Run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {},
                  double timeoutSeconds = 60);

/// Runs a benchmark program and returns the messages per second of its report, or -1 (after
/// printing the program's output on stderr) when it failed or printed no rate.
double RunAndReadRate(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                      double timeoutSeconds);

/// Path of a program built by this tree (set by CMake as WENDMARK_BIN_DIR).
std::string BinPath(const std::string &name);

/// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace testsupport

// Runs a piece of a native driver test in a child process, so that a path that ends the
// process can be checked from outside: its standard output, its error lines, its exit status.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>

namespace childrun {

struct ChildResult {
    int exitCode = -1;
    std::string out, err;
    double seconds = 0;
};

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline ChildResult RunInChild(const std::function<void()> &body) {
    char outPath[] = "/tmp/native-test-out-XXXXXX";
    char errPath[] = "/tmp/native-test-err-XXXXXX";
    int outFd = mkstemp(outPath), errFd = mkstemp(errPath);
    std::fflush(nullptr);
    auto started = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ChildResult result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    close(outFd);
    close(errFd);
    unlink(outPath);
    unlink(errPath);
    return result;
}

/// The lines of `text` that start with one of `prefixes`, each with its newline: the calls
/// that the recording stand-ins logged, in their order.
inline std::string LinesStartingWith(const std::string &text, std::initializer_list<const char *> prefixes) {
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        for (const char *prefix : prefixes) {
            if (line.rfind(prefix, 0) == 0) {
                kept += line + "\n";
                break;
            }
        }
    }
    return kept;
}

}  // namespace childrun

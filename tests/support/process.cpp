// Test support: child processes with captured output, temporary directories.
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

// Starts a child with posix_spawn, its standard output and error on two pipes, and a reader thread
// in each Process drains both into strings under a shared lock until the pipes end. Callers may
// look at or wait on the growing text while the child runs; Wait reaps the child, joins the reader
// and only then hands over the text. Run and RunAndReadRate wrap that sequence for programs that
// run to their end, and TempDir ties a directory's life to an object.
extern char **environ;

namespace testsupport {

namespace {
double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}
}  // namespace

struct Process::Shared {
    std::mutex lock;
    std::condition_variable grew;  // more output, or both streams closed
    bool closed = false;
};

Process::Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env)
    : shared_(new Shared) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these ends out of other children. A stray copy of a write end would hold
    // off end of file and keep the reader thread from ending.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::map<std::string, std::string> merged;
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq != nullptr) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto &kv : env) {
        // This marker removes an inherited variable; an empty value would still leave it set.
        if (kv.second == "\x01unset") {
            merged.erase(kv.first);
        } else {
            merged[kv.first] = kv.second;
        }
    }
    std::vector<std::string> envStrings;
    for (const auto &kv : merged) envStrings.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp, args;
    // The pointers go into the strings' own buffers, so envStrings must be complete before the
    // first is taken and must live until the spawn.
    for (auto &s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto &s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    started_ = Now();
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write ends closed, read can return 0 once the child's side is gone.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
    }
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    reader_ = std::thread([this] {
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        int open = 2;
        char buf[65536];
        while (open > 0) {
            if (poll(fds, 2, -1) < 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    // poll skips negative descriptors, so a finished stream no longer wakes it.
                    // The real descriptor stays in outFd_ or errFd_ for the destructor to close.
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard<std::mutex> g(shared_->lock);
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
                shared_->grew.notify_all();
            }
        }
        std::lock_guard<std::mutex> g(shared_->lock);
        shared_->closed = true;
        shared_->grew.notify_all();
    });
}

Process::~Process() {
    // The kill comes before the join because the reader ends only when both pipes have.
    if (!done_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
    delete shared_;
}

void Process::Signal(int signal) {
    if (!done_ && pid_ > 0) kill(pid_, signal);
}

std::string Process::OutputSoFar() {
    std::lock_guard<std::mutex> g(shared_->lock);
    return out_;
}

std::string Process::ErrorSoFar() {
    std::lock_guard<std::mutex> g(shared_->lock);
    return err_;
}

bool Process::WaitUntil(const std::function<bool(const std::string &, const std::string &)> &seen,
                        double timeoutSeconds) {
    std::unique_lock<std::mutex> g(shared_->lock);
    shared_->grew.wait_for(g, std::chrono::duration<double>(timeoutSeconds),
                           [&] { return seen(out_, err_) || shared_->closed; });
    // Asked again after the wait, so the answer is right whether a match, the closing of both
    // streams or the time limit ended it.
    return seen(out_, err_);
}

ProcessResult Process::Wait(double timeoutSeconds) {
    ProcessResult result;
    int status = 0;
    double deadline = Now() + timeoutSeconds;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (Now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            result.timedOut = true;
            break;
        }
        usleep(2000);  // the runner's own wait; the child is not polled for its work
    }
    // From here Signal and the destructor leave the pid alone, as the system may give a reaped pid
    // to another process.
    done_ = true;
    result.seconds = Now() - started_;
    if (reader_.joinable()) reader_.join();
    // A child ended by SIGKILL, signal 9, is reported as 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // No lock is needed, since the reader thread has been joined.
    result.out = out_;
    result.err = err_;
    return result;
}

ProcessResult Run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                  double timeoutSeconds) {
    Process p(argv, env);
    return p.Wait(timeoutSeconds);
}

double RunAndReadRate(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                      double timeoutSeconds) {
    ProcessResult r = Run(argv, env, timeoutSeconds);
    const char key[] = "Benchmark:\t";
    size_t at = r.out.find(key);
    double rate = 0;
    if (r.exitCode != 0 || at == std::string::npos || std::sscanf(r.out.c_str() + at, "Benchmark:\t%lf", &rate) != 1) {
        std::fprintf(stderr, "%s failed (exit %d):\n%s%s\n", argv[0].c_str(), r.exitCode, r.out.c_str(), r.err.c_str());
        return -1;
    }
    return rate;
}

std::string BinPath(const std::string &name) {
#ifdef WENDMARK_BIN_DIR
    return std::string(WENDMARK_BIN_DIR) + "/" + name;
#else
    return name;
#endif
}

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/wendmark-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so templ then holds the real
    // path.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw for file system errors, which a destructor
    // must not let out.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport

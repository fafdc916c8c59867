// The sweep's child processes over posix_spawn, and the interrupt flag its waits watch.
#include "sweep/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Builds a child's environment, spawns the child with its three standard streams redirected, and
// waits for it by checking every 5 ms against a deadline and the interrupt flag. Start sets pid_,
// and Signal, Wait and the destructor reach the child through it. Wait puts it back to -1 once it
// is done, so a successful Start is followed either by one Wait or by the destructor, which kills
// and reaps a child nobody waited for.
extern char **environ;

namespace sweep {

namespace {

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

double NowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

bool Interrupted() { return interrupted != 0; }

// No SA_RESTART is set, so a signal also cuts short the sleep in Wait, and the loop sees the flag
// on its next turn.
void CatchInterrupts() {
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

Environment EnvironmentWith(const Environment &changes) {
    Environment env;
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq != nullptr) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto &kv : changes) {
        if (kv.second.empty()) {
            env.erase(kv.first);
        } else {
            env[kv.first] = kv.second;
        }
    }
    return env;
}

bool Child::Start(const std::vector<std::string> &argv, const Environment &env, const std::string &outPath,
                  const std::string &errPath, std::string *error, const std::string &inPath) {
    std::vector<std::string> envText;
    for (const auto &kv : env) envText.push_back(kv.first + "=" + kv.second);
    // These arrays point into the strings of envText and argCopy, so neither vector may grow or
    // change once its pointers are taken; both outlive the spawn call.
    std::vector<char *> envp, args;
    for (std::string &e : envText) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (std::string &a : argCopy) args.push_back(&a[0]);
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.empty() ? "/dev/null" : inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // There is no PATH search here, so argv[0] must be a usable path. The error comes back as the
    // return value, not in errno.
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    return true;
}

int Child::Wait(double seconds, bool *timedOut) {
    *timedOut = false;
    int status = 0;
    const double deadline = NowSeconds() + seconds;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        // An interrupt kills the child just as the deadline does, but leaves *timedOut false. A
        // child killed here gives 128 + 9 = 137.
        if (NowSeconds() > deadline || Interrupted()) {
            *timedOut = !Interrupted();
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(5000);  // the sweep's own wait between checks; the child is not polled
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string CommandText(const std::vector<std::string> &argv) {
    std::string text;
    for (const std::string &a : argv) {
        if (!text.empty()) text += ' ';
        text += '\'';
        // Single quotes know no escape in a shell, so a quote closes the string, adds an escaped
        // quote and reopens it: it's becomes 'it'\''s'.
        for (char c : a) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    }
    return text;
}

}  // namespace sweep

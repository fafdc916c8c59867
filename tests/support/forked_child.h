// Test support: a forked process of the test itself that runs a function and ends with its status.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

/// A child forked from the test that runs body and ends with _exit(body()), so that no
/// GoogleTest state runs twice. A child not waited for is killed and reaped at the end, so a
/// failed assertion leaves no process behind.
class ForkedChild {
public:
    template <typename Body>
    explicit ForkedChild(Body body) {
        pid_ = fork();
        if (pid_ == 0) _exit(body());
    }
    ~ForkedChild() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }
    ForkedChild(const ForkedChild &) = delete;
    ForkedChild &operator=(const ForkedChild &) = delete;

    /// Waits for the child's end: its exit status 0-255, or 128 + the signal that ended it.
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Kill() { kill(pid_, SIGKILL); }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace testsupport

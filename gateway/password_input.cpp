// Password input for --hash-password: a terminal without echo, or the first line of a pipe.
#include "gateway/password_input.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gateway {

namespace {

// The terminal's settings while its echo is off, for the signal handler to put back.
int quietFd = -1;
termios savedTerminal;
const int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction savedActions[sizeof kRestoringSignals / sizeof kRestoringSignals[0]];

void RestoreAndRaise(int signal) {
    tcsetattr(quietFd, TCSANOW, &savedTerminal);  // async-signal-safe
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Reads up to the line end, a byte at a time so that nothing after the line is taken. False
// at the end of the input before any byte.
bool ReadLine(int fd, std::string &line) {
    line.clear();
    bool any = false;
    char c;
    for (;;) {
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return any;
        any = true;
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// Prompts go to the terminal itself, so that they show when standard error is redirected.
void Prompt(const char *text) {
    int tty = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
    int out = tty >= 0 ? tty : 2;
    ssize_t written = ::write(out, text, std::strlen(text));
    (void)written;
    if (tty >= 0) ::close(tty);
}

class EchoOff {
public:
    explicit EchoOff(int fd) {
        if (tcgetattr(fd, &savedTerminal) != 0) return;
        quietFd = fd;
        struct sigaction restore = {};
        restore.sa_handler = RestoreAndRaise;
        sigemptyset(&restore.sa_mask);
        for (size_t i = 0; i < sizeof kRestoringSignals / sizeof kRestoringSignals[0]; ++i)
            sigaction(kRestoringSignals[i], &restore, &savedActions[i]);
        termios quiet = savedTerminal;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;  // the typed line end still shows, so the next line starts below
        ok_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (quietFd < 0) return;
        tcsetattr(quietFd, TCSAFLUSH, &savedTerminal);
        for (size_t i = 0; i < sizeof kRestoringSignals / sizeof kRestoringSignals[0]; ++i)
            sigaction(kRestoringSignals[i], &savedActions[i], nullptr);
        quietFd = -1;
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

bool ReadFromTerminal(int fd, std::string &password, std::string &error) {
    EchoOff quiet(fd);
    if (!quiet.ok()) {
        error = std::string("cannot turn the terminal's echo off: ") + std::strerror(errno);
        return false;
    }
    std::string again;
    Prompt("Password: ");
    bool read = ReadLine(fd, password);
    if (read) Prompt("Password again: ");
    if (!read || !ReadLine(fd, again)) {
        error = "no password was typed";
        return false;
    }
    if (password != again) {
        error = "the two passwords differ";
        return false;
    }
    return true;
}

}  // namespace

bool ReadPassword(int fd, std::string &password, std::string &error) {
    if (isatty(fd)) {
        if (!ReadFromTerminal(fd, password, error)) return false;
    } else if (!ReadLine(fd, password)) {
        error = "no password on standard input (an empty line is an empty password)";
        return false;
    }
    if (password.find('\0') != std::string::npos) {
        error = "a password cannot hold a zero byte";
        return false;
    }
    return true;
}

}  // namespace gateway

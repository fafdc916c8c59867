// What the comparison anchors share: the clock, their numeric options, loopback TCP set-up and
// the one result line that bench/compare/compare.sh reads.
#pragma once

#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace anchor {

inline double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Ends the program with a line naming the operation and the cause.
[[noreturn]] inline void Fail(const char *operation) {
    std::fprintf(stderr, "%s: %s\n", operation, std::strerror(errno));
    std::exit(1);
}

/// The number after "--name" on the command line, or `fallback` when the option is absent.
/// A value that is no positive number ends the program: an anchor run with a wrong count
/// would print a rate of something else.
inline long Option(int argc, char **argv, const char *name, long fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) != 0) continue;
        char *end = nullptr;
        const long value = std::strtol(argv[i + 1], &end, 10);
        if (end == argv[i + 1] || *end != '\0' || value <= 0) {
            std::fprintf(stderr, "%s wants a positive number, not '%s'\n", name, argv[i + 1]);
            std::exit(2);
        }
        return value;
    }
    return fallback;
}

inline const char *TextOption(int argc, char **argv, const char *name, const char *fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

inline bool Flag(int argc, char **argv, const char *name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

/// Moves the calling thread (and what it starts later) onto the processors of `list`, written
/// as taskset -c takes them ("4-7,10"); a null list leaves it where it is. A list that names no
/// processor this machine has ends the program: a placement study must not run elsewhere.
inline void PinTo(const char *list) {
    if (list == nullptr) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const char *p = list; *p != '\0';) {
        char *end = nullptr;
        const long first = std::strtol(p, &end, 10);
        long last = first;
        if (end != p && *end == '-') {
            p = end + 1;
            last = std::strtol(p, &end, 10);
        }
        if (end == p || first < 0 || last < first || last >= CPU_SETSIZE || (*end != ',' && *end != '\0')) {
            std::fprintf(stderr, "a processor list like 4-7,10, not '%s'\n", list);
            std::exit(2);
        }
        for (long cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
        p = *end == ',' ? end + 1 : end;
    }
    if (::sched_setaffinity(0, sizeof set, &set) != 0) Fail("sched_setaffinity");
}

/// The result line: messages (or writes, or puts) per second, and what it was made of.
inline void PrintRate(long messages, double seconds) {
    std::printf("rate %.0f messages %ld seconds %.6f\n", messages / seconds, messages, seconds);
}

/// The end of an anchor run: waits for its helper process, then prints the rate, or a line
/// saying that `what` broke off. Returns the exit status for main.
inline int Finish(pid_t helper, bool ok, long messages, double seconds, const char *what) {
    int status = 0;
    ::waitpid(helper, &status, 0);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s broke off (helper process status %d)\n", what, status);
        return 1;
    }
    PrintRate(messages, seconds);
    return 0;
}

/// A listening socket on 127.0.0.1 at a port the kernel picks; the port goes to *port.
inline int ListenOnLoopback(int *port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) Fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) Fail("bind");
    if (::listen(fd, 64) != 0) Fail("listen");
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) Fail("getsockname");
    *port = ntohs(address.sin_port);
    return fd;
}

/// Small writes go out at once, as a request/reply peer wants them.
inline void NoDelay(int fd) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) Fail("setsockopt TCP_NODELAY");
}

inline int ConnectToLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) Fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) Fail("connect");
    return fd;
}

/// True when all `length` bytes went out.
inline bool WriteAll(int fd, const char *data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

/// True when `length` bytes came in; false at the peer's end or an error.
inline bool ReadExactly(int fd, char *into, size_t length) {
    while (length > 0) {
        const ssize_t n = ::recv(fd, into, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace anchor

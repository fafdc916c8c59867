// Anchor: one loopback TCP stream. The writer sends M writes of W bytes; a forked reader takes
// them all and answers one byte once it has the last, so the time covers the delivery. Prints
// the writes per second.
//
//   compare_stream --writes M --bytes W
#include <algorithm>
#include <vector>

#include "bench/compare/anchor.h"

namespace {

// The reader process: takes total bytes, then answers one byte.
[[noreturn]] void Read(int listener, size_t total) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) anchor::Fail("accept");
    std::vector<char> buffer(1 << 20);
    while (total > 0) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), total), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(1);
        total -= static_cast<size_t>(n);
    }
    const char done = 'd';
    ::_exit(anchor::WriteAll(fd, &done, 1) ? 0 : 1);
}

}  // namespace

int main(int argc, char **argv) {
    const long writes = anchor::Option(argc, argv, "--writes", 1000);
    const size_t bytes = static_cast<size_t>(anchor::Option(argc, argv, "--bytes", 65536));
    int port = 0;
    const int listener = anchor::ListenOnLoopback(&port);
    const pid_t reader = ::fork();
    if (reader < 0) anchor::Fail("fork");
    if (reader == 0) Read(listener, bytes * static_cast<size_t>(writes));
    ::close(listener);

    const int fd = anchor::ConnectToLoopback(port);
    std::vector<char> data(bytes, 'w');
    bool sent = true;
    const double start = anchor::Now();
    for (long i = 0; i < writes && sent; ++i) sent = anchor::WriteAll(fd, data.data(), data.size());
    char done = 0;
    const bool delivered = sent && anchor::ReadExactly(fd, &done, 1);
    const double seconds = anchor::Now() - start;
    ::close(fd);
    return anchor::Finish(reader, delivered, writes, seconds, "the stream");
}

// Anchor: TCP request/reply on loopback. A forked server answers every request of R bytes with
// a reply of P bytes, one thread per connection; N client connections each make M exchanges,
// one at a time, all connections at once. Prints the exchanges per second of all of them.
//
//   compare_reqreply --connections N --exchanges M --request R --reply P
#include <atomic>
#include <thread>
#include <vector>

#include "bench/compare/anchor.h"

namespace {

struct Sizes {
    size_t request, reply;
};

void AnswerConnection(int fd, Sizes sizes) {
    std::vector<char> request(sizes.request), reply(sizes.reply, 'r');
    while (anchor::ReadExactly(fd, request.data(), request.size()))
        if (!anchor::WriteAll(fd, reply.data(), reply.size())) break;
    ::close(fd);
}

// The server process: takes `connections` connections and answers each until it closes.
[[noreturn]] void Serve(int listener, long connections, Sizes sizes) {
    std::vector<std::thread> threads;
    for (long i = 0; i < connections; ++i) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) anchor::Fail("accept");
        anchor::NoDelay(fd);
        threads.emplace_back(AnswerConnection, fd, sizes);
    }
    for (std::thread &thread : threads) thread.join();
    ::_exit(0);
}

bool Exchange(int fd, long exchanges, Sizes sizes) {
    std::vector<char> request(sizes.request, 'q'), reply(sizes.reply);
    for (long i = 0; i < exchanges; ++i) {
        if (!anchor::WriteAll(fd, request.data(), request.size())) return false;
        if (!anchor::ReadExactly(fd, reply.data(), reply.size())) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const long connections = anchor::Option(argc, argv, "--connections", 1);
    const long exchanges = anchor::Option(argc, argv, "--exchanges", 10000);
    const Sizes sizes{static_cast<size_t>(anchor::Option(argc, argv, "--request", 288)),
                      static_cast<size_t>(anchor::Option(argc, argv, "--reply", 40))};
    int port = 0;
    const int listener = anchor::ListenOnLoopback(&port);
    const pid_t server = ::fork();
    if (server < 0) anchor::Fail("fork");
    if (server == 0) Serve(listener, connections, sizes);
    ::close(listener);

    std::vector<int> fds;
    for (long i = 0; i < connections; ++i) {
        fds.push_back(anchor::ConnectToLoopback(port));
        anchor::NoDelay(fds.back());
    }
    std::atomic<long> ready{0};
    std::atomic<bool> go{false}, failed{false};
    std::vector<std::thread> clients;
    for (int fd : fds) {
        clients.emplace_back([&, fd] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            if (!Exchange(fd, exchanges, sizes)) failed.store(true);
        });
    }
    while (ready.load() < connections) std::this_thread::yield();
    const double start = anchor::Now();
    go.store(true);
    for (std::thread &client : clients) client.join();
    const double seconds = anchor::Now() - start;
    for (int fd : fds) ::close(fd);
    return anchor::Finish(server, !failed.load(), connections * exchanges, seconds, "an exchange");
}

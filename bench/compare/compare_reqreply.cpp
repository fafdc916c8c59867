// Anchor: TCP request/reply on loopback. A forked server answers every request of R bytes with
// a reply of P bytes, one thread per connection; N client connections each make M exchanges,
// one at a time, all connections at once. Prints the exchanges per second of all of them.
//
//   compare_reqreply --connections N --exchanges M --request R --reply P
//                    [--server-cpus LIST] [--client-cpus LIST] [--processes] [--spin]
//
// The placement options are for studying what makes the anchor fast: --server-cpus and
// --client-cpus pin the server's and the clients' side (as taskset -c takes a list);
// --processes gives every connection a server process and a client process of its own in place
// of a thread in each of two processes; --spin has both ends poll their sockets without
// sleeping, so that no exchange waits for a sleeping thread to be woken.
#include <sys/wait.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench/compare/anchor.h"

namespace {

struct Shape {
    size_t request, reply;
    bool spin;
};

// Spinning, a read never sleeps: it asks again until bytes are there.
bool Receive(int fd, char *into, size_t length, bool spin) {
    if (!spin) return anchor::ReadExactly(fd, into, length);
    while (length > 0) {
        const ssize_t n = ::recv(fd, into, length, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        into += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void AnswerConnection(int fd, Shape shape) {
    std::vector<char> request(shape.request), reply(shape.reply, 'r');
    while (Receive(fd, request.data(), request.size(), shape.spin))
        if (!anchor::WriteAll(fd, reply.data(), reply.size())) break;
    ::close(fd);
}

int AcceptOne(int listener) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) anchor::Fail("accept");
    anchor::NoDelay(fd);
    return fd;
}

// The server process: takes `connections` connections and answers each until it closes.
[[noreturn]] void Serve(int listener, long connections, Shape shape) {
    std::vector<std::thread> threads;
    for (long i = 0; i < connections; ++i) threads.emplace_back(AnswerConnection, AcceptOne(listener), shape);
    for (std::thread &thread : threads) thread.join();
    ::_exit(0);
}

bool Exchange(int fd, long exchanges, Shape shape) {
    std::vector<char> request(shape.request, 'q'), reply(shape.reply);
    for (long i = 0; i < exchanges; ++i) {
        if (!anchor::WriteAll(fd, request.data(), request.size())) return false;
        if (!Receive(fd, reply.data(), reply.size(), shape.spin)) return false;
    }
    return true;
}

// Threads of two processes: a server process with a thread per connection, and this one.
int RunThreads(long connections, long exchanges, Shape shape, const char *serverCpus, const char *clientCpus) {
    int port = 0;
    const int listener = anchor::ListenOnLoopback(&port);
    const pid_t server = ::fork();
    if (server < 0) anchor::Fail("fork");
    if (server == 0) {
        anchor::PinTo(serverCpus);
        Serve(listener, connections, shape);
    }
    ::close(listener);
    anchor::PinTo(clientCpus);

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
            if (!Exchange(fd, exchanges, shape)) failed.store(true);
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

// The gate of a run of process pairs: each client process tells it is connected by a byte on
// ready, then waits for go's end of file, so the clock covers exchanges only. The parent's
// ends are closed in every child: a child that kept go's writing end would wait for ever.
struct Gate {
    int ready[2], go[2];
    void CloseParentEnds() const {
        ::close(ready[0]);
        ::close(go[1]);
    }
};

pid_t StartPair(int listener, int port, long exchanges, Shape shape, const char *serverCpus, const char *clientCpus,
                const Gate &gate, std::vector<pid_t> &servers) {
    const pid_t server = ::fork();
    if (server < 0) anchor::Fail("fork");
    if (server == 0) {
        gate.CloseParentEnds();
        anchor::PinTo(serverCpus);
        AnswerConnection(AcceptOne(listener), shape);
        ::_exit(0);
    }
    servers.push_back(server);
    const pid_t client = ::fork();
    if (client < 0) anchor::Fail("fork");
    if (client == 0) {
        gate.CloseParentEnds();
        ::close(listener);
        anchor::PinTo(clientCpus);
        const int fd = anchor::ConnectToLoopback(port);
        anchor::NoDelay(fd);
        char byte = 'r';
        if (::write(gate.ready[1], &byte, 1) != 1 || ::read(gate.go[0], &byte, 1) != 0) ::_exit(1);
        ::_exit(Exchange(fd, exchanges, shape) ? 0 : 1);
    }
    return client;
}

bool Succeeded(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int RunProcessPairs(long connections, long exchanges, Shape shape, const char *serverCpus, const char *clientCpus) {
    int port = 0;
    const int listener = anchor::ListenOnLoopback(&port);
    Gate gate;
    if (::pipe(gate.ready) != 0 || ::pipe(gate.go) != 0) anchor::Fail("pipe");
    std::vector<pid_t> servers, clients;
    for (long i = 0; i < connections; ++i)
        clients.push_back(StartPair(listener, port, exchanges, shape, serverCpus, clientCpus, gate, servers));
    ::close(listener);
    ::close(gate.ready[1]);
    ::close(gate.go[0]);
    char byte;
    for (long i = 0; i < connections; ++i)
        if (::read(gate.ready[0], &byte, 1) != 1) anchor::Fail("a client's start");
    const double start = anchor::Now();
    ::close(gate.go[1]);
    bool ok = true;
    for (pid_t client : clients) ok = Succeeded(client) && ok;
    const double seconds = anchor::Now() - start;
    for (pid_t server : servers) ok = Succeeded(server) && ok;
    if (!ok) {
        std::fprintf(stderr, "an exchange broke off\n");
        return 1;
    }
    anchor::PrintRate(connections * exchanges, seconds);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const long connections = anchor::Option(argc, argv, "--connections", 1);
    const long exchanges = anchor::Option(argc, argv, "--exchanges", 10000);
    const Shape shape{static_cast<size_t>(anchor::Option(argc, argv, "--request", 288)),
                      static_cast<size_t>(anchor::Option(argc, argv, "--reply", 40)),
                      anchor::Flag(argc, argv, "--spin")};
    const char *serverCpus = anchor::TextOption(argc, argv, "--server-cpus", nullptr);
    const char *clientCpus = anchor::TextOption(argc, argv, "--client-cpus", nullptr);
    if (anchor::Flag(argc, argv, "--processes"))
        return RunProcessPairs(connections, exchanges, shape, serverCpus, clientCpus);
    return RunThreads(connections, exchanges, shape, serverCpus, clientCpus);
}

// Anchor: a POSIX message queue between two processes. The writer sends M messages of V bytes;
// a forked reader receives them and says so through a pipe. The time runs from the first send
// until the reader has the last. The queue holds as many messages as the system lets a user
// give it (/proc/sys/fs/mqueue/msg_max). Prints the messages per second.
//
//   compare_mq --messages M --bytes V
#include <fcntl.h>
#include <mqueue.h>

#include <string>
#include <vector>

#include "bench/compare/anchor.h"

namespace {

long SystemQueueDepth() {
    long depth = 10;  // the kernel's default
    if (FILE *file = std::fopen("/proc/sys/fs/mqueue/msg_max", "r")) {
        if (std::fscanf(file, "%ld", &depth) != 1) depth = 10;
        std::fclose(file);
    }
    return depth;
}

// The reader process: one byte on `told` when it waits, one more when it has them all.
[[noreturn]] void Receive(const std::string &name, long messages, size_t bytes, int told) {
    const mqd_t queue = mq_open(name.c_str(), O_RDONLY);
    if (queue == static_cast<mqd_t>(-1)) anchor::Fail("mq_open reader");
    std::vector<char> buffer(bytes);
    char byte = 'r';
    if (::write(told, &byte, 1) != 1) anchor::Fail("write ready");
    for (long i = 0; i < messages; ++i) {
        if (mq_receive(queue, buffer.data(), buffer.size(), nullptr) < 0) {
            if (errno == EINTR) {
                --i;
                continue;
            }
            anchor::Fail("mq_receive");
        }
    }
    byte = 'd';
    ::_exit(::write(told, &byte, 1) == 1 ? 0 : 1);
}

}  // namespace

int main(int argc, char **argv) {
    const long messages = anchor::Option(argc, argv, "--messages", 100000);
    const size_t bytes = static_cast<size_t>(anchor::Option(argc, argv, "--bytes", 100));
    const std::string name = "/wendmark-compare-" + std::to_string(::getpid());
    mq_attr attributes{};
    attributes.mq_maxmsg = SystemQueueDepth();
    attributes.mq_msgsize = static_cast<long>(bytes);
    const mqd_t queue = mq_open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, &attributes);
    if (queue == static_cast<mqd_t>(-1)) anchor::Fail("mq_open writer");
    int pipe[2];
    if (::pipe(pipe) != 0) anchor::Fail("pipe");
    const pid_t reader = ::fork();
    if (reader < 0) anchor::Fail("fork");
    if (reader == 0) Receive(name, messages, bytes, pipe[1]);
    ::close(pipe[1]);

    char byte = 0;
    bool ok = ::read(pipe[0], &byte, 1) == 1;
    std::vector<char> body(bytes, 'm');
    const double start = anchor::Now();
    for (long i = 0; i < messages && ok; ++i) ok = mq_send(queue, body.data(), body.size(), 0) == 0;
    ok = ok && ::read(pipe[0], &byte, 1) == 1;
    const double seconds = anchor::Now() - start;
    mq_close(queue);
    mq_unlink(name.c_str());
    return anchor::Finish(reader, ok, messages, seconds, "the queue run");
}

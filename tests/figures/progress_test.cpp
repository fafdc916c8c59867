// The progress line: on a terminal by itself, rewritten in place and cleared before the
// report; into a pipe only when asked, ending with a newline; never on standard output.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/figures/figures_fixture.h"

extern char **environ;

namespace figures {
namespace {

class Progress : public FiguresTest {
protected:
    // Runs with standard error on a pseudo-terminal and standard output into a file; returns
    // what the terminal received.
    std::string RunOnTerminal(const std::vector<std::string> &command, const Env &extra, std::string *out) {
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
        std::vector<std::string> envText;
        for (const auto &kv : With(extra)) {
            if (kv.second != "\x01unset") envText.push_back(kv.first + "=" + kv.second);
        }
        std::vector<char *> envp, argv;
        for (std::string &e : envText) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::vector<std::string> args = command;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const std::string outPath = path("terminal.out");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, slave, 2);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addclose(&actions, master);
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(slave);
        std::string terminal;
        if (spawned == 0) {
            char buffer[4096];
            for (;;) {
                ssize_t n = read(master, buffer, sizeof buffer);
                if (n <= 0) break;  // EIO once the child's end is closed
                terminal.append(buffer, static_cast<size_t>(n));
            }
            waitpid(pid, nullptr, 0);
        }
        close(master);
        std::ifstream in(outPath);
        std::stringstream text;
        text << in.rdbuf();
        *out = text.str();
        return terminal;
    }
};

TEST_F(Progress, OnATerminalTheLineIsRewrittenThenCleared) {
    std::string out;
    // A second and a half, paced, so the line is drawn several times.
    std::string terminal =
        RunOnTerminal(Command(kNative, {"-se", "1500", "10"}), {{"WENDMARK_RATE", "1000"}, {"WENDMARK_NOTES", "0"}}, &out);
    EXPECT_NE(terminal.find(" of 1500 messages, "), std::string::npos) << terminal;
    EXPECT_NE(terminal.find(" left\033[K"), std::string::npos) << terminal;
    // The line is cleared before the report and the latency line that follows it.
    const std::string clear = "\r\033[K";
    size_t latency = terminal.find("WendmarkNative: latency");
    ASSERT_NE(latency, std::string::npos) << terminal;
    ASSERT_GE(latency, clear.size());
    EXPECT_EQ(terminal.substr(latency - clear.size(), clear.size()), clear) << terminal;
    EXPECT_EQ(out.rfind("\nTotal messages:\t1500 Sent\n", 0), 0u) << out;

    std::string quiet = RunOnTerminal(Command(kNative, {"-se", "1500", "10"}),
                                      {{"WENDMARK_RATE", "1000"}, {"WENDMARK_NOTES", "0"}, {"WENDMARK_PROGRESS", "0"}},
                                      &out);
    EXPECT_EQ(quiet.find(" of 1500 messages, "), std::string::npos) << quiet;
}

TEST_F(Progress, IntoAPipeOnlyWhenAskedAndCountingUp) {
    ProcessResult r = Run(Command(kNative, {"-se", "600", "10", "-t", "2"}),
                          {{"WENDMARK_RATE", "1000"}, {"WENDMARK_PROGRESS", "1"}, {"WENDMARK_NOTES", "0"}});
    ASSERT_EQ(r.exitCode, 0) << Both(r);
    EXPECT_EQ(r.out.find(" of 1200 messages, "), std::string::npos);
    // The progress ends with a newline of its own, before the latency line of the paced run.
    const std::string progress = r.err.substr(0, r.err.find("WendmarkNative: latency"));
    ASSERT_FALSE(progress.empty()) << r.err;
    EXPECT_EQ(progress.back(), '\n');
    EXPECT_EQ(progress.find('\033'), std::string::npos) << progress;
    // Every redraw starts with a carriage return; the counts never go down.
    std::istringstream draws(progress);
    uint64_t last = 0;
    int seen = 0;
    for (std::string draw; std::getline(draws, draw, '\r');) {
        if (draw.empty()) continue;
        unsigned long long done = 0, total = 0;
        ASSERT_EQ(std::sscanf(draw.c_str(), "%llu of %llu messages", &done, &total), 2) << draw;
        EXPECT_EQ(total, 1200u);
        EXPECT_GE(done, last);
        last = done;
        ++seen;
    }
    EXPECT_GE(seen, 3) << r.err;
}

}  // namespace
}  // namespace figures

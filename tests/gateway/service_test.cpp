// wendmark-gateway as a service: SIGHUP reads the accounts file again (a bad file keeps the
// old accounts), log lines carry UTC time stamps, and --hash-password asks on a terminal
// without echo or reads a line from a pipe.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/gateway/gateway_fixture.h"
#include "tests/gateway/raw_client.h"
#include "tests/support/process.h"

namespace {

using gwtest::RawClient;

// Drives the gateway as a separate process and judges it by its log, its port, a terminal and a
// pipe. The Reload fixture swaps the accounts file, sends SIGHUP and waits for the matching log
// line before logons on new connections show which accounts count. The log test parses each time
// stamp and compares it with the clock. TerminalChild owns a child on a pseudo-terminal and
// gathers its output in one buffer; the prompt tests wait for a prompt before they type, and call
// Wait before they judge the exit status and final screen.
const char kQueue[] = "WM\\reload";
constexpr uint32_t kSend = 2;  // MQ_SEND_ACCESS

// The stored hash doubles as the setting argument, since it carries the method and salt; hashing
// the right password with it gives the same string again. A null result, crypt_rn's failure,
// counts as no match.
bool Verifies(const std::string &password, const std::string &hash) {
    crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char *again = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
    return again != nullptr && hash == again;
}

class Reload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gateway_.ready()) << gateway_.Log();
        ASSERT_TRUE(gateway_.CreateQueues({kQueue}));
    }

    // Writes the file as an editor does (a new file renamed over the old), then SIGHUP and
    // the gateway's line about it.
    void ReplaceAndReload(const std::string &text, const std::string &expectedLine) {
        // The line must not be in the log yet, or the wait below could be satisfied by an earlier
        // reload.
        ASSERT_EQ(gateway_.CountInLog(expectedLine), 0u);
        std::string fresh = gateway_.accountsPath() + ".new";
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the rename puts the file in place.
        std::ofstream(fresh) << text;
        ASSERT_EQ(std::rename(fresh.c_str(), gateway_.accountsPath().c_str()), 0);
        gateway_.Signal(SIGHUP);
        // The added newline makes the match run to the end of the log line, so the message may
        // carry nothing after the expected text.
        ASSERT_TRUE(gateway_.WaitForLog(expectedLine + "\n", 10)) << gateway_.Log();
    }

    // Opens a new connection for each attempt, so the answer reflects the accounts in force now; 0
    // means logged on.
    uint32_t LogonStatus(const char *domain, const char *user, const char *password) {
        RawClient client(gateway_.port());
        return client.Logon(domain, user, password);
    }

    // Two accounts, which is the 2 that the bad-file test expects in "the 2 loaded before stay".
    gwtest::Gateway gateway_{{{"LAB\\alice", "alice-pw"}, {"LAB\\carol", "carol-pw"}}};
};

TEST_F(Reload, NewAccountsLogOnRemovedOnesNoLongerAndLoggedOnConnectionsStay) {
    RawClient alice(gateway_.port());
    ASSERT_EQ(alice.Logon("LAB", "alice", "alice-pw"), 0u);

    std::ostringstream accounts;
    // Three lines but two accounts: the expected log line shows that the comment is not counted.
    accounts << "# alice is gone, bob is new, carol has a new password\n"
             << "LAB\\bob:" << gwtest::Hash("bob-pw") << "\nLAB\\carol:" << gwtest::Hash("carol-new") << "\n";
    ReplaceAndReload(accounts.str(), "accounts reloaded from " + gateway_.accountsPath() + ": 2 accounts");

    EXPECT_EQ(LogonStatus("LAB", "bob", "bob-pw"), 0u);
    EXPECT_EQ(LogonStatus("LAB", "alice", "alice-pw"), gwtest::kAccessDenied);
    EXPECT_EQ(LogonStatus("LAB", "carol", "carol-pw"), gwtest::kAccessDenied);
    EXPECT_EQ(LogonStatus("LAB", "carol", "carol-new"), 0u);
    // Alice's connection logged on before the reload and is still served.
    EXPECT_NE(alice.Open(kQueue, kSend), 0u) << gateway_.Log();
}

TEST_F(Reload, ABadFileKeepsTheOldAccountsAndTheLogSaysWhyWithoutAHash) {
    const std::string hash = gwtest::Hash("dave-pw");
    ReplaceAndReload("LAB\\dave:" + hash + "\nthis line has no separator " + hash + "\n",
                     "accounts not reloaded, the 2 loaded before stay: " + gateway_.accountsPath() +
                         ":2: expected DOMAIN\\USER:HASH");
    EXPECT_EQ(LogonStatus("LAB", "alice", "alice-pw"), 0u);
    EXPECT_EQ(LogonStatus("LAB", "dave", "dave-pw"), gwtest::kAccessDenied);

    // Second way to fail, with no file at all; the accounts from the start must survive this one
    // too.
    ASSERT_EQ(std::remove(gateway_.accountsPath().c_str()), 0);
    gateway_.Signal(SIGHUP);
    ASSERT_TRUE(gateway_.WaitForLog("cannot read accounts file " + gateway_.accountsPath(), 10)) << gateway_.Log();
    EXPECT_EQ(LogonStatus("LAB", "carol", "carol-pw"), 0u);

    const std::string log = gateway_.Log();
    // Searches from the last '$' on, so that a partly printed hash is found as well: of
    // "$id$salt$digest" it looks for "$digest".
    EXPECT_EQ(log.find(hash.substr(hash.rfind('$'))), std::string::npos) << log;
    // Both starting passwords and Dave's end in "-pw", so one search covers them all.
    EXPECT_EQ(log.find("-pw"), std::string::npos) << log;
}

TEST(GatewayLog, EveryLineStartsWithItsTimeInUtc) {
    // A zone 5:30 east of UTC (POSIX form, no zone files needed): local time would be off.
    testsupport::TempDir dir;
    std::string accounts = gwtest::Gateway::WriteAccounts(dir.path() + "/accounts", {{"LAB\\x", "y"}});
    // In a POSIX zone the minus sign means east. Local stamps would be 19800 seconds off, far
    // outside the 60 allowed below.
    testsupport::GatewayProcess gateway({"--accounts", accounts},
                                        {{"TZ", "WMT-5:30"}, {"WENDMARK_QM_DIR", dir.path() + "/store"}});
    ASSERT_TRUE(gateway.ready()) << gateway.Log();
    { RawClient client(gateway.port()); client.Logon("LAB", "x", "wrong"); }
    ASSERT_TRUE(gateway.WaitForLog(") refused", 10)) << gateway.Log();
    const std::time_t now = std::time(nullptr);
    // Stopping before the log is read brings the shutdown lines into the check; they are stamped
    // after `now`, which is why the difference is taken as an absolute value.
    gateway.Stop();

    const std::regex stamped(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z wendmark-gateway: .+)");
    std::istringstream lines(gateway.Log());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
        std::tm utc = {};
        // tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
        utc.tm_year = std::stoi(m[1]) - 1900;
        utc.tm_mon = std::stoi(m[2]) - 1;
        utc.tm_mday = std::stoi(m[3]);
        utc.tm_hour = std::stoi(m[4]);
        utc.tm_min = std::stoi(m[5]);
        utc.tm_sec = std::stoi(m[6]);
        // timegm reads the fields as UTC whatever zone the test itself runs in; mktime would apply
        // the local one.
        EXPECT_LE(std::abs(std::difftime(timegm(&utc), now)), 60.0) << line;
    }
    // Without a minimum, an empty log would pass, as the loop would check nothing.
    EXPECT_GE(count, 5);  // listening, connection, refused, stopping, stopped
}

// wendmark-gateway --hash-password on a pseudo-terminal: what a person at a terminal sees.
class TerminalChild {
public:
    TerminalChild() {
        // The child gets the terminal as its standard input, output and error, while the parent
        // keeps the master end. If forkpty fails, pid_ is -1 and started() is false.
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            std::string program = testsupport::BinPath("wendmark-gateway");
            execl(program.c_str(), program.c_str(), "--hash-password", static_cast<char *>(nullptr));
            // Reached only if execl fails. _exit keeps the forked copy of the test program from
            // running its exit handlers or flushing inherited buffers.
            _exit(127);
        }
    }
    ~TerminalChild() {
        // Both checks matter: kill with -1 would signal every process it may reach, and a pid
        // already reaped by Wait may belong to another process.
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    bool started() const { return pid_ > 0; }

    /// Reads what the terminal shows until `text` is there; false after the time.
    bool ShowsWithin(const std::string &text, double seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (screen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || !ReadSome(100)) return screen_.find(text) != std::string::npos;
        }
        return true;
    }
    void Type(const std::string &keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
    // Asks through the master end, which shares its settings with the child's side, so the tests
    // can also ask after the child has ended.
    bool EchoIsOn() const {
        termios now;
        return tcgetattr(master_, &now) == 0 && (now.c_lflag & ECHO) != 0;
    }
    void Signal(int signal) { kill(pid_, signal); }
    /// The exit status (128 + signal for a signal) once the child has ended and its output is read.
    int Wait() {
        // Drains the output before waitpid, because a child blocked on a full terminal buffer
        // would never exit.
        while (ReadSome(5000)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        // A child killed by SIGINT (2) gives 130, as a shell would report it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string &screen() const { return screen_; }

private:
    // False means nothing came in time, or the terminal is closed or failed; true means that
    // screen_ has grown by up to 256 bytes.
    bool ReadSome(int milliseconds) {
        pollfd wait = {master_, POLLIN, 0};
        if (poll(&wait, 1, milliseconds) <= 0) return false;
        char buffer[256];
        ssize_t got = read(master_, buffer, sizeof buffer);  // EIO once the child has closed the terminal
        if (got <= 0) return false;
        screen_.append(buffer, size_t(got));
        return true;
    }
    pid_t pid_ = -1;
    int master_ = -1;
    bool waited_ = false;
    // Only ever appended to, so searches cover the whole session, including anything the terminal
    // echoed.
    std::string screen_;
};

TEST(HashPassword, OnATerminalAsksTwiceWithoutEchoAndPrintsAHashOfIt) {
    TerminalChild child;
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.ShowsWithin("Password: ", 10)) << child.screen();
    // Checked as soon as the prompt shows: echo has to be off before the prompt is printed, or
    // quick typing would appear.
    EXPECT_FALSE(child.EchoIsOn());
    child.Type("s3cret words\n");
    ASSERT_TRUE(child.ShowsWithin("Password again: ", 10)) << child.screen();
    child.Type("s3cret words\n");
    EXPECT_EQ(child.Wait(), 0) << child.screen();
    EXPECT_TRUE(child.EchoIsOn());
    EXPECT_EQ(child.screen().find("s3cret"), std::string::npos) << child.screen();
    std::smatch m;
    // The terminal turns the program's "\n" into "\r\n", and the hash must be the last thing
    // shown. The match points into screen_, so it holds only while nothing more is read.
    ASSERT_TRUE(std::regex_search(child.screen(), m, std::regex(R"((\$[^\r\n]+)\r\n$)"))) << child.screen();
    EXPECT_TRUE(Verifies("s3cret words", m[1].str())) << m[1].str();
}

TEST(HashPassword, OnATerminalTwoDifferentPasswordsGiveNoHash) {
    TerminalChild child;
    ASSERT_TRUE(child.ShowsWithin("Password: ", 10)) << child.screen();
    child.Type("first\n");
    ASSERT_TRUE(child.ShowsWithin("Password again: ", 10));
    child.Type("second\n");
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_NE(child.screen().find("wendmark-gateway: the two passwords differ"), std::string::npos) << child.screen();
    // A printed hash starts with '$', as the test above requires, so none on the screen means that
    // no hash came out.
    EXPECT_EQ(child.screen().find('$'), std::string::npos) << child.screen();
    EXPECT_TRUE(child.EchoIsOn());
}

TEST(HashPassword, AnInterruptAtThePromptTurnsTheEchoBackOn) {
    TerminalChild child;
    ASSERT_TRUE(child.ShowsWithin("Password: ", 10)) << child.screen();
    // Has to hold first, or finding the echo on at the end would prove nothing.
    ASSERT_FALSE(child.EchoIsOn());
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(), 128 + SIGINT);
    EXPECT_TRUE(child.EchoIsOn());
}

TEST(HashPassword, FromAPipeTheFirstLineIsThePassword) {
    // The line ending, "\n" or "\r\n", is dropped and may be missing; spaces stay, and an empty
    // line is an empty password.
    const struct {
        const char *input;  // printf format, so '\n' and '\r' are written as such
        const char *password;
    } cases[] = {{"pipe-pw\\n", "pipe-pw"},   {"pipe-pw", "pipe-pw"}, {"pipe-pw\\r\\n", "pipe-pw"},
                 {"first\\nsecond\\n", "first"}, {"\\n", ""},         {" spaced out \\n", " spaced out "}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        // The shell takes the program's path as $0, and the pipeline's exit status is that of its
        // last command, the gateway. Inputs stand inside single quotes as a printf format, so a
        // quote or a percent sign would need escaping.
        testsupport::ProcessResult r = testsupport::Run(
            {"/bin/sh", "-c", "printf '" + std::string(c.input) + "' | \"$0\" --hash-password",
             testsupport::BinPath("wendmark-gateway")},
            {}, 30);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");  // no prompt on a pipe
        ASSERT_FALSE(r.out.empty());
        ASSERT_EQ(r.out.back(), '\n');
        EXPECT_TRUE(Verifies(c.password, r.out.substr(0, r.out.size() - 1))) << r.out;
    }
    // End of file with no line at all is an error, unlike the lone "\n" above.
    testsupport::ProcessResult r = testsupport::Run(
        {"/bin/sh", "-c", "\"$0\" --hash-password </dev/null", testsupport::BinPath("wendmark-gateway")}, {}, 30);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no password on standard input"), std::string::npos) << r.err;
}

}  // namespace

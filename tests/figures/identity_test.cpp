// With none of the figures' settings and standard error a pipe, each program prints what it
// printed before the figures existed (its plain twin, tests/figures/plain_program.cpp): the
// same standard output with the clock's figures masked, the same exit status, the same
// standard error apart from the notes' lines, and exactly the same with WENDMARK_NOTES=0.
#include <sstream>

#include "tests/figures/figures_fixture.h"
#include "tests/support/program_pair.h"

namespace figures {
namespace {

// The three timed lines carry the clock's figures: each of their numbers becomes one '#'.
std::string MaskTimedFigures(const std::string &text) {
    std::istringstream lines(text);
    std::string masked;
    for (std::string line; std::getline(lines, line);) {
        bool timed = line.rfind("Test time:\t", 0) == 0 || line.rfind("Benchmark:\t", 0) == 0 ||
                     line.rfind("Throughput:\t", 0) == 0;
        std::string kept;
        for (char c : line) {
            bool digit = c >= '0' && c <= '9';
            if (!timed || !digit) {
                kept += c;
            } else if (kept.empty() || kept.back() != '#') {
                kept += '#';  // a number of any length
            }
        }
        masked += kept + "\n";
    }
    return masked;
}

std::string WithoutNotes(const std::string &text, int *notes) {
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Note: ", 0) == 0) {
            ++*notes;
        } else {
            kept += line + "\n";
        }
    }
    return kept;
}

struct Pair {
    ProcessResult sender, receiver;
};

class Identity : public FiguresTest {
protected:
    // A synchronised pair: the receiver first (it announces itself), then the sender.
    Pair RunPair(const Program &p, const char *twin, const Env &extra) {
        std::vector<std::string> receiver = SyncedCommand(p, {"-r", "1500", "100", "-t", "2", "-p", "-c"}, "-zs");
        std::vector<std::string> sender = SyncedCommand(p, {"-se", "1000", "100", "-t", "3", "-p"}, "-zs");
        if (twin != nullptr) receiver[0] = sender[0] = BinPath(twin);
        testsupport::PairResult run = testsupport::RunReceiverThenSender(receiver, sender, With(extra), 60);
        return {run.sent, run.received};
    }

    void ExpectSame(const ProcessResult &plain, const ProcessResult &now, bool notesOff, const std::string &what) {
        EXPECT_EQ(now.exitCode, plain.exitCode) << what << Both(now);
        EXPECT_EQ(MaskTimedFigures(now.out), MaskTimedFigures(plain.out)) << what;
        int notes = 0;
        EXPECT_EQ(WithoutNotes(now.err, &notes), plain.err) << what;
        if (notesOff) {
            EXPECT_EQ(now.err, plain.err) << what;
        }
    }
};

TEST_F(Identity, EveryProgramSenderAndReceiverPrintsWhatItDidBefore) {
    StartGateway();
    struct Case {
        Program program;
        const char *twin;
    };
    const Case cases[] = {{kNative, "plain_native"}, {kMqi, "plain_mqi"}, {kRemote, "plain_remote"}};
    for (const Case &c : cases) {
        Pair plain = RunPair(c.program, c.twin, {});
        ASSERT_EQ(plain.sender.exitCode, 0) << Both(plain.sender);
        ASSERT_EQ(plain.receiver.exitCode, 0) << Both(plain.receiver);
        Pair now = RunPair(c.program, nullptr, {});
        ExpectSame(plain.sender, now.sender, false, std::string(c.program.name) + " sender");
        ExpectSame(plain.receiver, now.receiver, false, std::string(c.program.name) + " receiver");
        // These runs are short: the notes say so, on stderr only.
        EXPECT_NE(now.receiver.err.find("Note: the test time"), std::string::npos) << now.receiver.err;
        Pair quiet = RunPair(c.program, nullptr, {{"WENDMARK_NOTES", "0"}});
        ExpectSame(plain.sender, quiet.sender, true, std::string(c.program.name) + " sender, no notes");
        ExpectSame(plain.receiver, quiet.receiver, true, std::string(c.program.name) + " receiver, no notes");
    }
}

TEST_F(Identity, FailuresPrintAndEndAsBefore) {
    StartGateway();
    struct Case {
        Program program;
        const char *twin;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {kNative, "plain_native", {"-r", "10", "100", "-q", "WM\\missing"}},
        {kMqi, "plain_mqi", {"-se", "10", "100", "-q", "QM\\WM\\missing"}},
        {kRemote, "plain_remote", {"-se", "10", "100", "-q", "WM\\missing"}},
        {kNative, "plain_native", {"-se", "10"}},
        {kRemote, "plain_remote", {"-r", "10", "10", "-x", "-q", "WM\\q"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> now = c.args, plain = c.args;
        now.insert(now.begin(), BinPath(c.program.name));
        plain.insert(plain.begin(), BinPath(c.twin));
        ProcessResult before = Run(plain), after = Run(now);
        EXPECT_EQ(before.exitCode, 255) << Both(before);
        EXPECT_EQ(after.exitCode, before.exitCode) << c.program.name;
        EXPECT_EQ(after.out, before.out) << c.program.name;
        EXPECT_EQ(after.err, before.err) << c.program.name;
    }
}

}  // namespace
}  // namespace figures

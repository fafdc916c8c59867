// The command line of the three programs: every check and message in its order, the
// accepted forms, the usage texts and the -p printout, through the real names classes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/bench_core.h"
#include "tests/core/names_only_driver.h"
#include "tests/support/stdout_capture.h"

namespace {

// Feeds argument lists to ParseCommandLine and compares the verdict, the message and the resulting
// settings with expected texts. Each run starts from a BenchConfig, a names driver made from it
// and an Args holding the argument vector; the parser fills in the config, and the driver answers
// for the queue names. The outcome is then read back through Describe or PrintScenario. A table
// holds the chosen command lines, a random test mixes switches and values freely, and the usage
// texts and scenario printouts are compared whole, so a changed character in them needs the same
// change here.
ProgramTraits WithThreads(ProgramTraits traits) {
    traits.threadsEnabled = true;
    return traits;
}

// One bit for each program, so a case can name several: NATIVE | REMOTE is 5, and ALL is the three
// together. The helpers below take a single bit, not a mix.
enum Programs : unsigned { NATIVE = 1, MQI = 2, REMOTE = 4, ALL = 7 };

// The programs as built with threadsEnabled, whatever this build's setting.
const ProgramTraits &Traits(unsigned program) {
    // Made once and kept for the whole run, so the returned reference stays valid. A test that
    // wants other traits has to copy them first.
    static const ProgramTraits native = WithThreads(kNativeProgram), mqi = WithThreads(kMqiProgram),
                               remote = WithThreads(kRemoteProgram);
    return program == NATIVE ? native : program == MQI ? mqi : remote;
}

const char *ProgramName(unsigned program) {
    // Whatever is neither NATIVE nor MQI counts as remote, here as in Traits and NamesDriver; a
    // mask such as ALL would therefore silently pick the remote program.
    return program == NATIVE ? "native" : program == MQI ? "mqi" : "remote";
}

// Callers hand the parser the same config that the driver was made from, and declare the config
// first so that it outlives the driver.
std::unique_ptr<QueueDriver> NamesDriver(unsigned program, const BenchConfig &config) {
    if (program == NATIVE) return std::make_unique<NativeNamesDriver>(config);
    if (program == MQI) return std::make_unique<MqiNamesDriver>(config);
    return std::make_unique<RemoteNamesDriver>(config);
}

// argv with the program name in front, as main receives it.
struct Args {
    // The pointers lead into the strings of text, so text must have its final size before they are
    // gathered: a later insertion could move the strings and leave the pointers dangling. For the
    // same reason an Args should not be copied, as the copy's pointers would still lead to the
    // strings of the first one.
    explicit Args(const std::vector<std::string> &args) : text(args) {
        text.insert(text.begin(), "Wendmark");
        for (std::string &a : text) pointers.push_back(&a[0]);
        // The null that ends argv, as main gets it. It is not part of argc, which counts text: for
        // -r 5 6 argc is 4 while pointers has 5 entries.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    char **argv() { return pointers.data(); }
    std::vector<std::string> text;
    std::vector<char *> pointers;
};

// Every BenchConfig field in one line, so that a case states the whole outcome.
std::string Describe(const BenchConfig &c, bool printScenario) {
    // Wide enough for the extremes: about 51 characters of labels and blanks plus eleven numbers
    // of at most 11 characters each make 172.
    char line[256];
    std::snprintf(line, sizeof line, "op=%d type=%d count=%u size=%u tx=%d/%u threads=%u sync=%d c=%d w=%d p=%d",
                  c.operation, c.messageType, c.messageCount, c.messageSize, c.transactionType,
                  c.transactionCount, c.threadCount, c.syncMode, c.clearQueue, c.waitForFirstMessage,
                  printScenario);
    return line;
}

// The args leave out the program name, which Args puts in front. A queue name written as plain Q
// works for every program, because the MQI runs replace it.
struct ParseCase {
    unsigned programs;
    std::vector<std::string> args;
    bool run;
    std::string expected;  // refused: the message; accepted: Describe()
};

// The outcome of -se 10 10 with a queue and no other option, so it fits only cases that ask for 10
// messages of 10 bytes.
const char *const kDefaultsSendExpress = "op=0 type=0 count=10 size=10 tx=0/1 threads=1 sync=0 c=0 w=0 p=0";

// Numbers are read from the front and the rest is dropped: 10x is 10 and 4k is 4. The limit is
// 4294967295; one more is refused, while " -1" with a leading blank wraps round to exactly that
// limit. Without the blank, -5 starts like a switch, so the size counts as missing. A repeated
// option overrides the earlier one (-t 2 -t 3 gives 3), yet -xi 5 -xs changes just the type and
// keeps the count, giving tx=3/5.
const ParseCase kParseCases[] = {
    // Too few arguments, and -?: the usage text alone.
    {ALL, {}, false, ""},
    {ALL, {"-se", "10", "10", "-q"}, false, ""},
    {ALL, {"-se", "10", "10", "-q", "Q", "-?"}, false, ""},
    // Operation switches.
    {ALL, {"-s", "100", "512", "-q", "Q"}, false, "Invalid message type.\n"},
    {ALL, {"-sx", "100", "512", "-q", "Q"}, false, "Invalid message type.\n"},
    {ALL, {"-r", "10", "10", "-se", "10", "10", "-q", "Q"}, false,
     "Invalid operation. Valid value is either SEND or RECEIVE.\n"},
    {ALL, {"-se", "10", "10", "-r", "10", "10", "-q", "Q"}, false,
     "Invalid operation. Valid value is either SEND or RECEIVE.\n"},
    {ALL, {"-q", "Q", "-c", "-w", "-se"}, false, "Missing number of messages.\n"},
    {ALL, {"-q", "Q", "-c", "-w", "-se", "10"}, false, "Missing size of message body.\n"},
    {ALL, {"-se", "100", "-5", "-q", "Q"}, false, "Missing size of message body.\n"},
    {ALL, {"-se", "abc", "10", "-q", "Q"}, false, "Invalid number of messages.\n"},
    {ALL, {"-se", "10", "abc", "-q", "Q"}, false, "Invalid size of message body.\n"},
    {ALL, {"-r", "0", "10", "-q", "Q"}, false, "Invalid number of messages.\n"},
    {ALL, {"-se", "4294967296", "10", "-q", "Q"}, false, "Invalid number of messages.\n"},
    {ALL, {"-se", "10x", "4k", "-q", "Q"}, true,
     "op=0 type=0 count=10 size=4 tx=0/1 threads=1 sync=0 c=0 w=0 p=0"},
    {ALL, {"-se", " +7", " -1", "-q", "Q"}, true,
     "op=0 type=0 count=7 size=4294967295 tx=0/1 threads=1 sync=0 c=0 w=0 p=0"},
    {ALL, {"-se", "4294967295", "1", "-q", "Q"}, true,
     "op=0 type=0 count=4294967295 size=1 tx=0/1 threads=1 sync=0 c=0 w=0 p=0"},
    {ALL, {"-SR", "10", "10", "-Q", "Q", "-P"}, true,
     "op=0 type=1 count=10 size=10 tx=0/1 threads=1 sync=0 c=0 w=0 p=1"},
    {ALL, {"-rx", "3", "20", "-q", "Q", "-cx", "-wide"}, true,
     "op=1 type=0 count=3 size=20 tx=0/1 threads=1 sync=0 c=1 w=1 p=0"},
    // Unknown switches and stray arguments.
    {ALL, {"-se", "10", "10", "-q", "Q", "-k"}, false, "Unknown switch k\n"},
    {ALL, {"-se", "10", "10", "-q", "Q", "-"}, false, "Unknown switch \n"},
    {ALL, {"-kq", "-se", "10", "10", "-q", "Q"}, false, "Unknown switch kq\n"},
    {ALL, {"-se", "10", "10", "Q", "-q", "Q"}, false, "Invalid parameters\n"},
    // Queue names and the final checks.
    {ALL, {"-se", "10", "10", "-c", "-q"}, false, "Missing queue path name.\n"},
    {ALL, {"-q", "A\\B\\C", "-c", "-w", "-p"}, false, "Send or Receive operation not speciifed\n"},
    {ALL, {"-se", "10", "10", "-c", "-w"}, false, "Queue path name not specified\n"},
    {NATIVE | REMOTE, {"-se", "10", "10", "-zs", "A", "B"}, false, "Queue path name not specified\n"},
    {NATIVE | REMOTE, {"-se", "10", "10", "-q", "", "-c"}, false, "Queue path name not specified\n"},
    {NATIVE | REMOTE, {"-se", "10", "10", "-q", "A", "-q", "B"}, true, kDefaultsSendExpress},
    // Threads.
    {ALL, {"-se", "10", "10", "-q", "Q", "-t", "0"}, false, "Invalid number of threads.\n"},
    {ALL, {"-se", "10", "10", "-q", "Q", "-t"}, false, "Missing number of threads.\n"},
    {ALL, {"-se", "10", "10", "-t", "-q", "Q"}, false, "Missing number of threads.\n"},
    {ALL, {"-se", "10", "10", "-q", "Q", "-t", "2", "-t", "3"}, true,
     "op=0 type=0 count=10 size=10 tx=0/1 threads=3 sync=0 c=0 w=0 p=0"},
    // Sync.
    {ALL, {"-se", "10", "10", "-q", "Q", "-z", "s", "A", "B"}, false, "Invalid sync type.\n"},
    {ALL, {"-se", "10", "10", "-q", "Q", "-zx", "A", "B"}, false, "Invalid sync type.\n"},
    {ALL, {"-se", "10", "10", "-q", "Q", "-zs"}, false, "Missing senderQ.\n"},
    {ALL, {"-se", "10", "10", "-q", "Q", "-zs", "A\\S"}, false, "Missing receiverQ.\n"},
    {ALL, {"-se", "10", "10", "-q", "Q", "-zr", "A\\S", "-c"}, false, "Missing receiverQ.\n"},
    {NATIVE | REMOTE, {"-r", "10", "10", "-q", "Q", "-ZR", "S", "R"}, true,
     "op=1 type=0 count=10 size=10 tx=0/1 threads=1 sync=2 c=0 w=0 p=0"},
    // -x of WendmarkNative and WendmarkRemote.
    {NATIVE | REMOTE, {"-se", "10", "10", "-q", "Q", "-x", "5"}, false, "Invalid transaction type.\n"},
    {NATIVE | REMOTE, {"-se", "10", "10", "-q", "Q", "-xq", "5"}, false, "Invalid transaction type.\n"},
    {REMOTE, {"-se", "10", "10", "-q", "Q", "-xc", "5"}, false, "Invalid transaction type.\n"},
    {NATIVE, {"-se", "10", "10", "-q", "Q", "-XC", "5"}, true,
     "op=0 type=0 count=10 size=10 tx=2/5 threads=1 sync=0 c=0 w=0 p=0"},
    {NATIVE | REMOTE, {"-se", "10", "10", "-q", "Q", "-xi"}, false, "Missing number of transactions\n"},
    {NATIVE | REMOTE, {"-se", "10", "10", "-q", "Q", "-xi", "0"}, false, "Invalid number of transaction.\n"},
    {NATIVE | REMOTE, {"-se", "10", "10", "-q", "Q", "-xi", "5", "-xs"}, true,
     "op=0 type=0 count=10 size=10 tx=3/5 threads=1 sync=0 c=0 w=0 p=0"},
    {NATIVE | REMOTE, {"-se", "10", "10", "-xs", "-q", "Q"}, true,
     "op=0 type=0 count=10 size=10 tx=3/1 threads=1 sync=0 c=0 w=0 p=0"},
    // -x of WendmarkMqi.
    {MQI, {"-se", "10", "10", "-q", "A\\B\\C", "-x", "5"}, true,
     "op=0 type=0 count=10 size=10 tx=1/5 threads=1 sync=0 c=0 w=0 p=0"},
    {MQI, {"-se", "10", "10", "-q", "A\\B\\C", "-xs", "4"}, true,
     "op=0 type=0 count=10 size=10 tx=1/4 threads=1 sync=0 c=0 w=0 p=0"},
    {MQI, {"-se", "10", "10", "-q", "A\\B\\C", "-x"}, false, "Missing number of messages in sync point.\n"},
    {MQI, {"-se", "10", "10", "-q", "A\\B\\C", "-x", "0"}, false, "Invalid number of transaction.\n"},
    // MQI names: parts, missing parts, sync names, too-long parts.
    {MQI, {"-se", "10", "10", "-q", "QM1\\Q1"}, false, "Queue path name not specified\n"},
    {MQI, {"-se", "10", "10", "-q", "A\\B\\C", "-q", "QM1\\Q1"}, true, kDefaultsSendExpress},
    {MQI, {"-se", "10", "10", "-q", "A\\B\\C", "-zs", "QM2", "QM2\\R"}, false,
     "Queue path name not specified\n"},
    {MQI, {"-se", "10", "10", "-q", "A\\B\\C", "-zs", "QM2\\S", "QM2\\R"}, true,
     "op=0 type=0 count=10 size=10 tx=0/1 threads=1 sync=1 c=0 w=0 p=0"},
    {MQI, {"-se", "10", "10", "-q", "A\\" + std::string(49, 'B') + "\\C"}, false,
     "Queue name part longer than 48 characters: " + std::string(49, 'B') + "\n"},
    {MQI, {"-se", "10", "10", "-q", "A\\B\\C", "-zs", "QM2\\S", "QM2\\" + std::string(60, 'R')}, false,
     "Queue name part longer than 48 characters: " + std::string(60, 'R') + "\n"},
    // The first failing check wins.
    {ALL, {"-t", "0", "-k", "-se", "10", "10"}, false, "Invalid number of threads.\n"},
    {ALL, {"-se", "0", "0", "-zq", "-q"}, false, "Invalid number of messages.\n"},
};

TEST(CommandLine, EachCaseOfEachProgram) {
    for (const ParseCase &c : kParseCases) {
        for (unsigned program : {NATIVE, MQI, REMOTE}) {
            // A case for NATIVE | REMOTE has mask 5, and 5 & 2 is 0, so the MQI round is skipped.
            if ((c.programs & program) == 0) continue;
            std::string shown = std::string(ProgramName(program)) + ":";
            // The brackets make empty arguments and leading blanks visible in a failure, as in [
            // +7] or [].
            for (const std::string &a : c.args) shown += " [" + a + "]";
            SCOPED_TRACE(shown);
            // The MQI program needs its benchmark queue in three parts.
            std::vector<std::string> args = c.args;
            if (program == MQI) {
                // Replaces an argument that is exactly Q and leaves longer names alone, so cases
                // about incomplete MQI names such as QM1\Q1 still reach the parser unchanged.
                for (std::string &a : args) a = a == "Q" ? "A\\B\\C" : a;
            }
            // A new config and driver for each run, so that no setting or queue name carries over
            // from the case before.
            BenchConfig config;
            std::unique_ptr<QueueDriver> driver = NamesDriver(program, config);
            Args argv(args);
            ParseOutcome outcome = ParseCommandLine(argv.argc(), argv.argv(), Traits(program), config, *driver);
            EXPECT_EQ(outcome.run, c.run);
            if (c.run) {
                // The settings are compared for accepted lines alone; for a refused line the
                // message is what counts, and the config may be filled in part.
                EXPECT_EQ(Describe(config, outcome.printScenario), c.expected);
            } else {
                // Holds for every refusal, also for those with an empty message, such as -? or too
                // few arguments, where the usage is all the user sees.
                EXPECT_TRUE(outcome.usageFollows);
                EXPECT_EQ(outcome.message, c.expected);
            }
        }
    }
}

// The same -t 0 with threads enabled gives "Invalid number of threads."; the empty message here
// shows that the value was not even looked at.
TEST(CommandLine, WithoutThreadsTheTSwitchShowsTheUsage) {
    for (unsigned program : {NATIVE, MQI, REMOTE}) {
        // A copy, because Traits returns a reference to the shared constants; switching threads
        // off affects this round alone.
        ProgramTraits traits = Traits(program);
        traits.threadsEnabled = false;
        BenchConfig config;
        std::unique_ptr<QueueDriver> driver = NamesDriver(program, config);
        // A name in three parts is accepted by all three programs, so this line needs no replacing
        // for MQI.
        Args argv({"-se", "10", "10", "-q", "A\\B\\C", "-t", "0"});
        ParseOutcome outcome = ParseCommandLine(argv.argc(), argv.argv(), traits, config, *driver);
        EXPECT_FALSE(outcome.run) << ProgramName(program);
        EXPECT_EQ(outcome.message, "") << ProgramName(program);
    }
}

TEST(CommandLine, ParsingResetsTheDefaults) {
    BenchConfig config;
    // Three settings are moved off their defaults and none of them is named on the command line
    // below. That threads=1, c=0 and tx=0/1 come out shows that the parser sets them anew instead
    // of trusting what it was given.
    config.threadCount = 9;
    config.clearQueue = true;
    config.transactionType = SINGLE;
    NativeNamesDriver driver(config);
    Args argv({"-r", "5", "6", "-q", "Q"});
    ASSERT_TRUE(ParseCommandLine(argv.argc(), argv.argv(), kNativeProgram, config, driver).run);
    // The -p flag is part of the outcome, not of the config, so the false given here merely
    // completes the line.
    EXPECT_EQ(Describe(config, false), "op=1 type=0 count=5 size=6 tx=0/1 threads=1 sync=0 c=0 w=0 p=0");
}

// Random command lines from the parser's own vocabulary: whatever comes, the parser ends
// with a verdict, and an accepted line is complete.
TEST(CommandLine, RandomCommandLinesGiveAVerdict) {
    // Good and bad values side by side: names with one, two and three parts, an empty argument, a
    // number with a leading blank, a negative one that reads as a switch, and one just past the
    // 32-bit range.
    const char *const tokens[] = {"-s", "-se", "-SR", "-r", "-q", "-c", "-w", "-p", "-t", "-z", "-zs",
                                  "-zr", "-x", "-xi", "-xc", "-xs", "-?", "-", "-k", "Q", "A\\B\\C",
                                  "A\\B", "\\\\", "0", "1", "10", "-5", " 7", "abc", "", "4294967296"};
    // The fixed seed and the plain remainders below give the same command lines on each run and
    // with any standard library, since the standard fixes the output of mt19937 but not that of
    // its distributions. A failing round can thus be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::string> args;
        // From 0 to 11 arguments; with 0 the parser gets the bare program name.
        size_t count = random() % 12;
        for (size_t i = 0; i < count; ++i) args.push_back(tokens[random() % (sizeof tokens / sizeof *tokens)]);
        // Shifting by 0, 1 or 2 gives 1, 2 or 4, which are NATIVE, MQI and REMOTE. This relies on
        // the enum keeping consecutive bits.
        unsigned program = 1u << (random() % 3);
        BenchConfig config;
        std::unique_ptr<QueueDriver> driver = NamesDriver(program, config);
        Args argv(args);
        ParseOutcome outcome = ParseCommandLine(argv.argc(), argv.argv(), Traits(program), config, *driver);
        if (outcome.run) {
            // Assertions that end the test at the first bad round, rather than repeating one
            // failure through 20000 of them. The zero checks matter because every count is at
            // least 1 in an accepted line, whether given or left at its default.
            ASSERT_TRUE(config.operationGiven);
            ASSERT_NE(config.messageCount, 0u);
            ASSERT_NE(config.messageSize, 0u);
            ASSERT_NE(config.threadCount, 0u);
            ASSERT_NE(config.transactionCount, 0u);
            // Asked of the driver, as what makes a complete name differs by program: A\B alone
            // does not do for MQI.
            ASSERT_TRUE(driver->HasQueueName());
        } else {
            // The message is left unchecked, since a refusal may have an empty one.
            ASSERT_TRUE(outcome.usageFollows);
        }
    }
}

// One constant serves both thread settings, unlike the two functions below. The comparison is
// exact, with the tabs, blanks and spelling as they stand.
const char kNativeUsage[] =
    "usage: WendmarkNative [-s[e|r] count size] [-r count size] [-q queue] [-c]\n"
    "                 [-x[i|c|s] count] [-t count] [-w] [-p]\n"
    "                 [-z[s|r] senderQ receiverQ] [-?]\n"
    "-s\tsend 'count' express or recoverable messages. size is in bytes\n"
    "-r\treceive 'count' messages. size is in bytes\n"
    "-x\tuse internal, coordianted or single transaction\n"
    "-t\tuse threads\n"
    "-q\tqueue path name\n"
    "-c\treceiver clears the queue prior to running\n"
    "-w\twait for first message before measurement\n"
    "-p\tprints test scenario information prior to running test\n"
    "-z\tsyncs the sender and receiver. if (s)ender is used, the\n"
    "  \treceiver starts after sender has finished. if (r)eceiver is used,\n"
    "  \tthe receiver is running before the sender starts running\n"
    "-?\tprint this help\n";

// The thread setting shows in two places, the -t in the synopsis and its own line further down,
// and both must come and go together. Without threads the second line reads [-x count] [-w] [-p]
// with no double blank, because the optional piece brings its own trailing one.
std::string MqiUsage(bool threads) {
    return std::string("usage: WendmarkMqi [-s[e|r] count size] [-r count size] [-q queue] [-c]\n") +
           "                 [-x count] " + (threads ? "[-t count ] " : "") + "[-w] [-p]\n" +
           "                 [-z[s|r] senderQ receiverQ] [-?]\n"
           "-s\tsend 'count' express or recoverable messages. size is in bytes\n"
           "-r\treceive 'count' messages. size is in bytes\n"
           "-x\tuse 'count' messages for each sync point\n" +
           (threads ? "-t\tuse threads\n" : "") +
           "-q\tqueue name (format QMGR\\DEST-QMGR\\QNAME)\n"
           "-c\treceiver clears the queue prior to running\n"
           "-w\twait for first message before measurement\n"
           "-p\tprints test scenario information prior to running test\n"
           "-z\tsyncs the sender and receiver. if (s)ender is used, the\n"
           "  \treceiver starts after sender has finished. if (r)eceiver is used,\n"
           "  \tthe receiver is running before the sender starts running\n"
           "  \tsync queue names are of the format DEST-QMGR\\QNAME\n"
           "-?\tprint this help\n";
}

// Varies with the thread setting in the same two places as the MQI text. The synopsis offers -x
// with i or s but not c, in step with the table above, where this program refuses -xc.
std::string RemoteUsage(bool threads) {
    return std::string("usage: WendmarkRemote [-s[e|r] count size] [-r count size] [-q queue] [-c]\n") +
           "                 [-x[i|s] count] " + (threads ? "[-t count ] " : "") + "[-w] [-p]\n" +
           "                 [-z[s|r] senderQ receiverQ] [-?]\n"
           "-s\tsend 'count' express or recoverable messages. size is in bytes\n"
           "-r\treceive 'count' messages. size is in bytes\n"
           "-x\tuse internal or single transaction\n" +
           (threads ? "-t\tuse threads\n" : "") +
           "-q\tqueue path name\n"
           "-c\treceiver clears the queue prior to running\n"
           "-w\twait for first message before measurement\n"
           "-p\tprints test scenario information prior to running test\n"
           "-z\tsyncs the sender and receiver. if (s)ender is used, the\n"
           "  \treceiver starts after sender has finished. if (r)eceiver is used,\n"
           "  \tthe receiver is running before the sender starts running\n"
           "-?\tprint this help\n";
}

TEST(UsageText, EachProgramWithAndWithoutThreads) {
    for (bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "threadsEnabled" : "threads off");
        // Local copies, so the programs' own constants keep the setting they were built with.
        ProgramTraits native = kNativeProgram, mqi = kMqiProgram, remote = kRemoteProgram;
        native.threadsEnabled = mqi.threadsEnabled = remote.threadsEnabled = threads;
        EXPECT_EQ(UsageText(native), kNativeUsage);  // always lists -t
        EXPECT_EQ(UsageText(mqi), MqiUsage(threads));
        EXPECT_EQ(UsageText(remote), RemoteUsage(threads));
    }
}

std::string ParseAndPrint(unsigned program, const std::vector<std::string> &args) {
    BenchConfig config;
    std::unique_ptr<QueueDriver> driver = NamesDriver(program, config);
    Args argv(args);
    ParseOutcome outcome = ParseCommandLine(argv.argc(), argv.argv(), Traits(program), config, *driver);
    // A function that returns a value cannot use the ASSERT macros, so a refused line is reported
    // here and the printout is still made and compared by the caller.
    EXPECT_TRUE(outcome.run) << outcome.message;
    EXPECT_TRUE(outcome.printScenario);
    // The capture begins after parsing, so the returned text holds what PrintScenario writes and
    // nothing from before.
    StdoutCapture capture;
    PrintScenario(Traits(program), config, *driver);
    return capture.Finish();
}

// Every optional line appears: the message type because this is a send, the two sync queue names
// because -zs sets a sync mode. ClearQueue follows -c even for a sender.
TEST(Scenario, SenderWithSyncNamesEveryLine) {
    EXPECT_EQ(ParseAndPrint(NATIVE, {"-sr", "100", "512", "-q", ".\\bench", "-xc", "7", "-t", "3",
                                     "-zs", ".\\ssync", ".\\rsync", "-c", "-p"}),
              "Operation:              SEND\n"
              "Message type:           RECOVERABLE\n"
              "Number of messages:     100\n"
              "Size of messages:       512\n"
              "Queue Name:             .\\bench\n"
              "Transaction type:       COORDINATED\n"
              "Number of transactions: 7\n"
              "Number of threads:      3\n"
              "Sync Mode:              SYNC_SEND_THEN_RECEIVE\n"
              "Send Sync Queue Name:   .\\ssync\n"
              "Recv Sync Queue Name:   .\\rsync\n"
              "ClearQueue:             TRUE\n");
}

// The largest 32-bit count has to come out unsigned; printed as a signed number it would read -1.
// The -xs without a count leaves the number of transactions at 1.
TEST(Scenario, ReceiverLeavesOutMessageTypeAndSyncNames) {
    EXPECT_EQ(ParseAndPrint(REMOTE, {"-r", "4294967295", "1", "-q", "srv\\q", "-xs", "-p"}),
              "Operation:              RECEIVE\n"
              "Number of messages:     4294967295\n"
              "Size of messages:       1\n"
              "Queue Name:             srv\\q\n"
              "Transaction type:       SINGLE\n"
              "Number of transactions: 1\n"
              "Number of threads:      1\n"
              "Sync Mode:              NO_SYNC\n"
              "ClearQueue:             FALSE\n");
}

// The first part of QM1\QM2\Q1 is the queue manager to connect to, and QM2\Q1 is the queue itself.
// Sync names have just two parts and share that connection, which is why both end in "connected to
// QM1".
TEST(Scenario, MqiNamesAndSyncpoint) {
    EXPECT_EQ(ParseAndPrint(MQI, {"-se", "1", "2", "-q", "QM1\\QM2\\Q1", "-x", "4294967295", "-zr",
                                  "QM3\\S", "QM4\\R", "-p"}),
              "Operation:              SEND\n"
              "Message type:           EXPRESS\n"
              "Number of messages:     1\n"
              "Size of messages:       2\n"
              "Queue Name:             QM2\\Q1 connected to QM1\n"
              "Transaction type:       SYNCPOINT\n"
              "Number of transactions: 4294967295\n"
              "Number of threads:      1\n"
              "Sync Mode:              SYNC_RECEIVE_WHILE_SENDING\n"
              "Send Sync Queue Name:   QM3\\S connected to QM1\n"
              "Recv Sync Queue Name:   QM4\\R connected to QM1\n"
              "ClearQueue:             FALSE\n");
}

TEST(Scenario, ValueNamesOutsideTheTables) {
    EXPECT_STREQ(OperationName(7), "UNKNOWN_OPERATION");
    EXPECT_STREQ(MessageTypeName(2), "UNKNOWN_MSGTYPE");
    // SINGLE is 3, as tx=3 in the table shows, so 4 is the first value past the end.
    EXPECT_STREQ(TransactionTypeName(kNativeProgram, 4), "UNKNOWN_XACTTYPE");
    // The name exists for the remote program too, although its command line refuses -xc.
    EXPECT_STREQ(TransactionTypeName(kRemoteProgram, COORDINATED), "COORDINATED");
    EXPECT_STREQ(TransactionTypeName(kMqiProgram, NO_SYNCPOINT), "NO_SYNCPOINT");
    // The MQI program has a name table of its own: 2 is COORDINATED for the native program but
    // unknown here, where just 0 and 1 have names.
    EXPECT_STREQ(TransactionTypeName(kMqiProgram, 2), "UNKNOWN_XACTTYPE");
    // A negative value needs its own check, since a test against the upper end alone would let -1
    // through to an entry before the table.
    EXPECT_STREQ(TransactionTypeName(kMqiProgram, -1), "UNKNOWN_XACTTYPE");
}

}  // namespace

// wendmark-sweep's command line: what it accepts, what it refuses with which message, the
// switches each program gets for a transaction type, and a point's median and spread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sweep/sweep.h"

namespace {

using namespace sweep;

struct Parsed {
    bool ok;
    std::string error;
    SweepOptions options;
};

// Takes args by value because the parser wants writable char pointers. They point into these
// strings, so the program name is inserted before any pointer is taken and the vector stays
// unchanged afterwards. The help and version flags are not passed on.
Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "wendmark-sweep");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    Parsed p;
    bool help = false, version = false;
    p.ok = ParseSweepOptions(static_cast<int>(argv.size()), argv.data(), &p.options, &p.error, &help, &version);
    return p;
}

TEST(SweepOptions, ListsAndPairings) {
    Parsed p = Parse({"--pairs", "native,remote,WendmarkNative:mqi", "--sizes", "10,2000", "--threads", "1,4",
                      "--transactions", "none,internal", "--sync", "zr", "--type", "recoverable", "--duration", "1.5"});
    // Stops the test here on a refusal, since the checks below index into the parsed lists.
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.options.pairings.size(), 3u);
    EXPECT_EQ(p.options.pairings[0].Label(), "native");
    // The long program name given in the argument comes back as the short one in the label.
    EXPECT_EQ(p.options.pairings[2].Label(), "native:mqi");
    EXPECT_EQ(p.options.sizes, (std::vector<uint32_t>{10, 2000}));
    EXPECT_EQ(p.options.sync, Sync::RECEIVE_WHILE_SENDING);
    EXPECT_TRUE(p.options.recoverable);
    EXPECT_EQ(p.options.duration, 1.5);
    // Points: every pairing, transaction type, thread count and size, sizes innermost.
    std::vector<Point> points = PointsOf(p.options);
    ASSERT_EQ(points.size(), 3u * 2 * 2 * 2);
    // Sizes vary fastest, then threads: points 0 and 1 have 1 thread with sizes 10 and 2000, and
    // point 2 starts again at size 10 with 4 threads.
    EXPECT_EQ(points[1].size, 2000u);
    EXPECT_EQ(points[2].threads, 4u);

    Parsed defaults = Parse({});
    ASSERT_TRUE(defaults.ok);
    EXPECT_EQ(defaults.options.pairings[0].Label(), "native");
    EXPECT_EQ(defaults.options.repeat, 3u);
}

TEST(SweepOptions, RefusalsSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Messages are compared whole, so a change of wording in the parser must be made here too. One
    // bad item refuses the entire list and the message quotes all of it, as with '100,x'. In a
    // pairing both programs must offer the transaction type: native has coordinated ones, yet
    // native:remote is refused because of the receiver.
    const Case cases[] = {
        {{"--sizes", "100,x"}, "--sizes: cannot use '100,x'"},
        {{"--threads", "0"}, "--threads: cannot use '0'"},
        {{"--count", "-5"}, "--count: cannot use '-5'"},
        {{"--duration", "0"}, "--duration: cannot use '0'"},
        {{"--sync", "zz"}, "--sync: cannot use 'zz'"},
        {{"--pairs", "native:msmq"}, "--pairs: unknown program in 'native:msmq' (native, mqi or remote)"},
        {{"--pairs", "a:b:c"}, "--pairs: 'a:b:c' is not PROGRAM or SENDER:RECEIVER"},
        {{"--pairs", "mqi", "--transactions", "single"}, "--transactions: WendmarkMqi has no single transactions"},
        {{"--pairs", "native:remote", "--transactions", "coordinated"},
         "--transactions: WendmarkRemote has no coordinated transactions"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--sizes"}, "--sizes needs a value"},
    };
    for (const Case &c : cases) {
        Parsed p = Parse(c.args);
        EXPECT_FALSE(p.ok) << c.error;
        EXPECT_EQ(p.error, c.error);
    }
}

TEST(SweepOptions, EachProgramGetsItsOwnTransactionSwitches) {
    struct Case {
        const char *program;
        Transaction transaction;
        bool available;
        std::vector<std::string> args;  // the count, then the switches, for 100 per thread in units of 10
    };
    // With transactions of several messages the count is in transactions: 100 messages in units of
    // 10 give a count of 10 and a switch with 10. Without transactions, or with single ones, it
    // stays at 100 messages. The switch differs by program, -xi for native and -x for mqi.
    const Case cases[] = {
        {"native", Transaction::NONE, true, {"100"}},
        {"native", Transaction::INTERNAL, true, {"10", "-xi", "10"}},
        {"native", Transaction::COORDINATED, true, {"10", "-xc", "10"}},
        {"native", Transaction::SINGLE, true, {"100", "-xs"}},
        {"mqi", Transaction::INTERNAL, true, {"10", "-x", "10"}},
        {"mqi", Transaction::SINGLE, false, {"100", "-xs"}},
        {"remote", Transaction::INTERNAL, true, {"10", "-xi", "10"}},
        {"remote", Transaction::COORDINATED, false, {"10", "-xc", "10"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args;
        EXPECT_EQ(TransactionSwitches(*FindProgram(c.program), c.transaction, 10, 100, &args), c.available)
            << c.program << " " << TransactionName(c.transaction);
        // Checked for unavailable types as well: the arguments are filled in even when the
        // function returns false.
        EXPECT_EQ(args, c.args) << c.program << " " << TransactionName(c.transaction);
    }
}

TEST(SweepSummary, MedianAndRangeOfTheRuns) {
    // Derives the other figures from the rate, so a rate of 200 gives a throughput of 20000 and 5
    // seconds. Latency is left unset, which is why hasLatency is expected to be false.
    auto side = [](double rate) {
        SideFigures f;
        f.rate = rate;
        f.throughput = rate * 100;
        f.seconds = 1000 / rate;
        return f;
    };
    // The runs are deliberately out of order: the median 200 is the last one given, so taking the
    // middle element without sorting would yield 100.
    SideSummary odd = Summarize({side(300), side(100), side(200)});
    EXPECT_EQ(odd.rateMedian, 200);
    EXPECT_EQ(odd.rateMin, 100);
    EXPECT_EQ(odd.rateMax, 300);
    EXPECT_EQ(odd.throughputMedian, 20000);
    EXPECT_FALSE(odd.hasLatency);
    // With an even number of runs the median is the mean of the two middle ones: sorted 100, 200,
    // 400, 1000, so (200 + 400) / 2 = 300. The plain average would be 425.
    SideSummary even = Summarize({side(400), side(100), side(200), side(1000)});
    EXPECT_EQ(even.rateMedian, 300);
}

}  // namespace

// The run over a driver that records its calls: workers opened one after another, the
// coordinating worker's clearing and hand-shakes, units of messages, the timed interval,
// the end barrier and the report after DriverRelease.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/bench_core.h"
#include "tests/core/recording_driver.h"
#include "tests/core/report_lines.h"
#include "tests/support/stdout_capture.h"

namespace {

// Runs the core's parser, workers and report in this process over a RecordingDriver and then
// examines the recorded calls. Parse fills the config from a command line, as a user would give
// it; the run follows under a StdoutCapture. Tests wait for the workers' closes before taking the
// call list, then check it by position, by thread and by time stamp. The Report test at the end
// skips the run and feeds PrintReport made-up times.
void Parse(const std::vector<std::string> &args, BenchConfig &config, QueueDriver &driver) {
    std::vector<std::string> text = args;
    // Element 0 is the program name. It goes in before the pointers are taken, because an
    // insertion would invalidate them.
    text.insert(text.begin(), "WendmarkRemote");
    std::vector<char *> argv;
    for (std::string &a : text) argv.push_back(&a[0]);
    // Ends the array with a null pointer as argv does in main; it is not part of the count passed
    // on.
    argv.push_back(nullptr);
    ParseOutcome outcome =
        ParseCommandLine(static_cast<int>(text.size()), argv.data(), kRemoteProgram, config, driver);
    // ASSERT macros return without a value, so this helper has to be void.
    ASSERT_TRUE(outcome.run) << outcome.message;
}

size_t FirstIndex(const std::vector<Call> &calls, Op op) {
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == op) return i;
    }
    // The size stands for "not found", so a caller must know the operation occurred before using
    // the result as an index.
    return calls.size();
}

size_t LastIndex(const std::vector<Call> &calls, Op op) {
    // Starts at the same "not found" value as FirstIndex.
    size_t last = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == op) last = i;
    }
    return last;
}

size_t Count(const std::vector<Call> &calls, Op op) {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const Call &c) { return c.op == op; }));
}

std::map<DWORD, std::vector<Call>> ByThread(const std::vector<Call> &calls) {
    std::map<DWORD, std::vector<Call>> threads;
    for (const Call &c : calls) {
        // These two belong to the run and not to a worker; kept in, they could add the calling
        // thread to the map and spoil the worker count. The order of each worker's calls is
        // preserved.
        if (c.op != Op::DriverInit && c.op != Op::DriverRelease) threads[c.thread].push_back(c);
    }
    return threads;
}

// One worker's own calls, without the hand-shake and clearing: open, units, close.
void ExpectWorkerUnits(const std::vector<Call> &calls, Op messageOp, uint32_t units, uint32_t messages) {
    std::vector<Call> own;
    for (const Call &c : calls) {
        if (c.op == Op::Open || c.op == Op::BeginUnit || c.op == messageOp || c.op == Op::Commit ||
            c.op == Op::Close) {
            own.push_back(c);
        }
    }
    // Open and close make 2, and each unit adds its begin, its messages and its commit. For 5
    // units of 100 messages that is 2 + 5 x 102 = 512. The check also keeps the indexing below in
    // range.
    ASSERT_EQ(own.size(), 2 + units * (messages + 2));
    ASSERT_EQ(own.front().op, Op::Open);
    // The handle from this worker's open has to turn up in all its messages, commits and its
    // close, which shows that workers do not mix queues.
    QueueRef queue = own.front().queue;
    size_t i = 1;
    for (uint32_t u = 0; u < units; ++u) {
        ASSERT_EQ(own[i].op, Op::BeginUnit);
        UnitRef unit = own[i++].unit;
        for (uint32_t m = 0; m < messages; ++m, ++i) {
            ASSERT_EQ(own[i].op, messageOp);
            ASSERT_EQ(own[i].unit, unit);
            ASSERT_EQ(own[i].queue, queue);
        }
        ASSERT_EQ(own[i].op, Op::Commit);
        ASSERT_EQ(own[i].unit, unit);
        ASSERT_EQ(own[i++].queue, queue);
    }
    // After the loops i is 1 + units x (messages + 2), the last element: 511 in the example of 512
    // calls.
    EXPECT_EQ(own[i].op, Op::Close);
    EXPECT_EQ(own[i].queue, queue);
}

TEST(Run, FourSendersInUnitsWithTheReportAfterRelease) {
    BenchConfig config;
    RecordingDriver driver(config);
    Parse({"-t", "4", "-se", "100", "10", "-xi", "5", "-q", "Q"}, config, driver);
    StdoutCapture capture;
    int status = RunBenchmark(config, driver);
    std::string out = capture.Finish();
    // Workers may still be closing when RunBenchmark returns; without this wait the list could
    // lack some Close calls.
    ASSERT_TRUE(driver.WaitForCloses(4));
    EXPECT_EQ(status, 0);

    std::vector<Call> calls = driver.Calls();
    EXPECT_EQ(calls.front().op, Op::DriverInit);
    EXPECT_EQ(Count(calls, Op::Open), 4u);
    EXPECT_FALSE(driver.overlappingOpens);
    // The last open precedes the first unit, so no worker starts sending while another is still
    // opening.
    EXPECT_LT(LastIndex(calls, Op::Open), FirstIndex(calls, Op::BeginUnit));
    // Neither -c nor a sync switch was given, so clearing and hand-shake operations must be
    // absent.
    EXPECT_EQ(Count(calls, Op::Clear), 0u);
    EXPECT_EQ(Count(calls, Op::OpenSync) + Count(calls, Op::SendSync) + Count(calls, Op::ReceiveSync) +
                  Count(calls, Op::CloseSync),
              0u);
    // 4 threads x 5 units x 100 messages.
    EXPECT_EQ(Count(calls, Op::Send), 2000u);
    EXPECT_GT(FirstIndex(calls, Op::DriverRelease), LastIndex(calls, Op::Commit));

    std::map<DWORD, std::vector<Call>> threads = ByThread(calls);
    // One map entry per thread id, so this shows that the four opens came from four different
    // workers.
    ASSERT_EQ(threads.size(), 4u);
    for (const auto &thread : threads) ExpectWorkerUnits(thread.second, Op::Send, 5, 100);

    // The driver prints the first line itself on release; finding it ahead of the totals proves
    // the order.
    const std::string head = "[DriverRelease]\n\nTotal messages:\t2000 Sent\n";
    ASSERT_EQ(out.substr(0, head.size()), head);
    EXPECT_TRUE(IsTimedReportTail(out.substr(head.size()))) << out;
}

// One command line with the hand-shake it must produce. cleared is what the driver reports as
// removed, note is the complete expected output, and the two step lists hold SyncText strings in
// call order, before and after the units.
struct CoordinationCase {
    const char *name;
    std::vector<std::string> args;
    int32_t cleared;
    const char *note;
    std::vector<std::string> beginSteps;
    std::vector<std::string> endSteps;
};

// A receiver opens with a BEGINSYNC send and a sender with a BEGINSYNC wait. The receiver with -zs
// has one more wait on beginId than the one with -zr. The sender case does clear, but a result of
// 0 prints no note; the last case has no -c and so no clearing at all.
const CoordinationCase kCoordinationCases[] = {
    {"receiver_zs_clears_three",
     {"-t", "3", "-r", "20", "10", "-q", "Q", "-c", "-zs", "S", "R"},
     3,
     "Note: 3 messages were cleared from the benchmark queue.\n",
     {"SEND BEGINSYNC out=beginId corr=-", "WAIT NORMALSYNC out=replyId match=beginId",
      "SEND NORMALSYNC out=- corr=replyId", "WAIT NORMALSYNC out=- match=beginId"},
     {"SEND NORMALSYNC out=- corr=replyId"}},
    {"sender_zs_clears_nothing",
     {"-t", "2", "-se", "20", "10", "-q", "Q", "-c", "-zs", "S", "R"},
     0,
     "",
     {"WAIT BEGINSYNC out=beginId match=-", "SEND NORMALSYNC out=replyId corr=beginId",
      "WAIT NORMALSYNC out=- match=replyId"},
     {"SEND NORMALSYNC out=- corr=beginId", "WAIT NORMALSYNC out=- match=replyId"}},
    {"receiver_zr_one_worker",
     {"-r", "20", "10", "-q", "Q", "-zr", "S", "R"},
     0,
     "",
     {"SEND BEGINSYNC out=beginId corr=-", "WAIT NORMALSYNC out=replyId match=beginId",
      "SEND NORMALSYNC out=- corr=replyId"},
     {"SEND NORMALSYNC out=- corr=replyId"}},
};

// gtest finds this overload by argument type and shows the case name in messages in place of the
// raw bytes of the struct.
void PrintTo(const CoordinationCase &c, std::ostream *os) { *os << c.name; }

class Coordination : public testing::TestWithParam<CoordinationCase> {};

// Clearing and the begin hand-shake run on one worker, after every worker has opened and
// before any unit; the end hand-shake on the same worker after the last unit; the clock
// covers exactly the units.
TEST_P(Coordination, OneWorkerClearsAndSyncsOutsideTheTimedUnits) {
    const CoordinationCase &c = GetParam();
    BenchConfig config;
    RecordingDriver driver(config);
    // Has to be set before the run, since ClearBenchQueue returns it from a worker thread.
    driver.clearResult = c.cleared;
    Parse(c.args, config, driver);
    StdoutCapture capture;
    // Calls RunWorkers directly to get the times; the report is not printed, so the output can be
    // compared with the note alone.
    RunTimes times = RunWorkers(config, driver);
    std::string out = capture.Finish();
    ASSERT_TRUE(driver.WaitForCloses(static_cast<int>(config.threadCount)));
    EXPECT_EQ(out, c.note);

    std::vector<Call> calls = driver.Calls();
    size_t firstUnit = FirstIndex(calls, Op::BeginUnit);
    size_t lastCommit = LastIndex(calls, Op::Commit);
    // The worker that opens the sync queues is taken as the coordinator, and the loop below holds
    // the other coordinating calls to the same thread.
    DWORD coordinator = calls[FirstIndex(calls, Op::OpenSync)].thread;
    std::vector<std::string> begin, end;
    size_t lastBegin = 0, firstEnd = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call &call = calls[i];
        bool coordinating = call.op == Op::Clear || call.op == Op::OpenSync || call.op == Op::SendSync ||
                            call.op == Op::ReceiveSync || call.op == Op::CloseSync;
        if (!coordinating) continue;
        EXPECT_EQ(call.thread, coordinator);
        // Position in the list decides the phase: ahead of the first unit is the begin hand-shake,
        // anything later must come after the last commit.
        if (i < firstUnit) {
            lastBegin = i;
            // Clear, OpenSync and CloseSync carry no sync text. They move the phase limits but are
            // not steps.
            if (!call.sync.empty()) begin.push_back(call.sync);
        } else {
            EXPECT_GT(i, lastCommit);
            // Finds the earliest call after the units, the upper limit for endTime below.
            firstEnd = std::min(firstEnd, i);
            if (!call.sync.empty()) end.push_back(call.sync);
        }
    }
    bool clears = std::find(c.args.begin(), c.args.end(), "-c") != c.args.end();
    EXPECT_EQ(Count(calls, Op::Clear), clears ? 1u : 0u);
    if (clears) {
        // Clearing waits until every worker has opened, and is finished before the sync queues are
        // opened.
        EXPECT_GT(FirstIndex(calls, Op::Clear), LastIndex(calls, Op::Open));
        EXPECT_LT(FirstIndex(calls, Op::Clear), FirstIndex(calls, Op::OpenSync));
    }
    EXPECT_EQ(begin, c.beginSteps);
    EXPECT_EQ(end, c.endSteps);
    EXPECT_EQ(calls[LastIndex(calls, Op::CloseSync)].thread, coordinator);
    // Strictly greater, so at least one end step comes before the sync queues are closed.
    EXPECT_GT(LastIndex(calls, Op::CloseSync), firstEnd);

    // The start must lie between the last begin call and the first BeginUnit, and the end between
    // the last commit and the first end call. This keeps both hand-shakes out of the measured
    // time.
    EXPECT_GE(times.startTime, calls[lastBegin].time);
    EXPECT_LE(times.startTime, calls[firstUnit].time);
    EXPECT_GE(times.endTime, calls[lastCommit].time);
    EXPECT_LE(times.endTime, calls[firstEnd].time);
}

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Coordination, testing::ValuesIn(kCoordinationCases),
                         [](const testing::TestParamInfo<CoordinationCase> &info) { return info.param.name; });

TEST(Run, ReceiverWithWaitTimesFromTheFirstMessage) {
    BenchConfig config;
    RecordingDriver driver(config);
    Parse({"-t", "2", "-r", "25", "10", "-xi", "2", "-q", "Q", "-w"}, config, driver);
    // No message arrives for the first 100 ms; that wait must not be measured.
    driver.receiveGate = GetSystemTime100ns() + 1000000;
    StdoutCapture capture;
    RunTimes times = RunWorkers(config, driver);
    PrintReport(config, times);
    std::string out = capture.Finish();
    ASSERT_TRUE(driver.WaitForCloses(2));

    std::vector<Call> calls = driver.Calls();
    // Starts at the largest value so that the first receive found replaces it.
    int64_t firstReceiveEnd = INT64_MAX;
    for (const Call &call : calls) {
        if (call.op == Op::Receive) firstReceiveEnd = std::min(firstReceiveEnd, call.time);
    }
    // 2 threads x 2 units x 25 messages.
    EXPECT_EQ(Count(calls, Op::Receive), 100u);
    EXPECT_GE(times.startTime, driver.receiveGate);
    // 10000 units of 100 nanoseconds are 1 ms, the longest allowed gap between the first receive
    // and the start of the clock.
    EXPECT_LE(times.startTime - firstReceiveEnd, 10000) << "clock restarted long after the first message";
    // Shows that a unit had begun while the gate was still closed, so the start time checked above
    // was not simply taken before the first unit.
    EXPECT_LT(calls[FirstIndex(calls, Op::BeginUnit)].time, driver.receiveGate);
    // rfind with position 0 tests for a prefix; the timed lines that follow are not compared.
    EXPECT_EQ(out.rfind("--Ready to begin timing--\n\nTotal messages:\t100 Received\n", 0), 0u) << out;
}

TEST(Run, SenderWithWaitOnlyPrintsTheLine) {
    BenchConfig config;
    RecordingDriver driver(config);
    Parse({"-se", "5", "10", "-q", "Q", "-w"}, config, driver);
    StdoutCapture capture;
    RunTimes times = RunWorkers(config, driver);
    std::string out = capture.Finish();
    ASSERT_TRUE(driver.WaitForCloses(1));
    std::vector<Call> calls = driver.Calls();
    EXPECT_EQ(out, "--Ready to begin timing--\n");
    // For a sender the clock starts between the open and the first unit; -w does not move it to
    // the first message.
    EXPECT_LE(times.startTime, calls[FirstIndex(calls, Op::BeginUnit)].time);
    EXPECT_GE(times.startTime, calls[FirstIndex(calls, Op::Open)].time);
}

// Input for PrintReport and its exact output. The total is threads x units x messages, and the
// byte rate also multiplies by size.
struct ReportCase {
    int32_t operation;
    uint32_t threads, units, messages, size;
    int64_t elapsed;  // 100-nanosecond units
    const char *expected;
};

TEST(Report, LinesAndRates) {
    // The second case gives 3 messages in 0.25 seconds, so 12 per second, and 12 x 4096 = 49152
    // bytes. In the third, 4000 units are 0.4 ms, which gives 2500 per second. The last has 4 x
    // 65536 x 65536 = 17179869184 messages, which would not fit in 32 bits.
    const ReportCase cases[] = {
        {SEND, 4, 5, 100, 10, 10000000,
         "\nTotal messages:\t2000 Sent\nTest time:\t1.000 seconds\n"
         "Benchmark:\t2000 messages per second\nThroughput:\t20000 bytes per second\n"},
        {RECEIVE, 1, 1, 3, 4096, 2500000,
         "\nTotal messages:\t3 Received\nTest time:\t0.250 seconds\n"
         "Benchmark:\t12 messages per second\nThroughput:\t49152 bytes per second\n"},
        // Below a millisecond the time shows as 0.000 while the rates stay finite.
        {SEND, 1, 1, 1, 1, 4000,
         "\nTotal messages:\t1 Sent\nTest time:\t0.000 seconds\n"
         "Benchmark:\t2500 messages per second\nThroughput:\t2500 bytes per second\n"},
        // A zero interval has no rate.
        {RECEIVE, 2, 1, 1, 8, 0,
         "\nTotal messages:\t2 Received\nTest time:\t0.000 seconds\n"
         "Benchmark:\tnot measurable, the test time was zero\n"
         "Throughput:\tnot measurable, the test time was zero\n"},
        // Past 32 bits the total is still counted, and bytes past 32 bits too.
        {SEND, 4, 65536, 65536, 1000, 10000000,
         "\nTotal messages:\t17179869184 Sent\nTest time:\t1.000 seconds\n"
         "Benchmark:\t17179869184 messages per second\nThroughput:\t17179869184000 bytes per second\n"},
    };
    for (const ReportCase &c : cases) {
        BenchConfig config;
        config.operation = c.operation;
        config.threadCount = c.threads;
        config.transactionCount = c.units;
        config.messageCount = c.messages;
        config.messageSize = c.size;
        RunTimes times;
        // A start other than zero shows that the report uses the difference of the two times and
        // not endTime alone.
        times.startTime = 123456789;
        times.endTime = times.startTime + c.elapsed;
        StdoutCapture capture;
        PrintReport(config, times);
        EXPECT_EQ(capture.Finish(), c.expected);
    }
}

}  // namespace

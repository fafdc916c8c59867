// The timed run: workers started one at a time, the start barrier where the coordinating
// worker clears the queue and runs the begin hand-shake, the timed loops, the end barrier,
// the end hand-shake and the report.
#include <cmath>
#include <cstdio>

#include "core/bench_core.h"
#include "core/run_figures.h"
#include "platform/win/win.h"

namespace {

// Shared by the main thread and the workers for one run. It lives in RunWorkers' frame,
// so a worker reads it only until its last signal to the main thread; after that it uses
// copies (the driver and config themselves outlive the run).
struct RunState {
    const BenchConfig *config;
    QueueDriver *driver;
    RunFigures *figures;  // null: no figures beyond the report
    HANDLE workerReadyEvent;
    HANDLE startEvent;
    HANDLE doneEvent;
    HANDLE endSyncGoEvent;
    HANDLE endSyncDoneEvent;
    volatile LONG pendingWorkers;
    volatile LONG firstMessageSeen;
    int64_t startTime;
    int64_t endTime;
};

HANDLE CreateRunEvent() {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) ReportFatal("CreateEvent failed", GetLastError());
    return event;
}

void CreateRunEvents(RunState &run) {
    run.workerReadyEvent = CreateRunEvent();
    run.startEvent = CreateRunEvent();
    run.doneEvent = CreateRunEvent();
    run.endSyncGoEvent = CreateRunEvent();
    run.endSyncDoneEvent = CreateRunEvent();
}

void CloseRunEvents(RunState &run) {
    CloseHandle(run.workerReadyEvent);
    CloseHandle(run.startEvent);
    CloseHandle(run.doneEvent);
    CloseHandle(run.endSyncGoEvent);
    CloseHandle(run.endSyncDoneEvent);
}

// The coordinating worker's part of the start barrier, while every other worker waits on
// startEvent. Returns whether this worker now holds the sync.
bool CoordinateStart(RunState &run, QueueRef queue, SyncQueuePair &pair) {
    const BenchConfig &config = *run.config;
    if (config.clearQueue) {
        int32_t cleared = run.driver->ClearBenchQueue(queue);
        if (cleared != 0) {
            std::printf("Note: %d messages were cleared from the benchmark queue.\n", cleared);
        }
    }
    bool holdsSync = config.syncMode != NO_SYNC;
    if (holdsSync) BeginSync(config, *run.driver, queue, pair);
    // The line and its flush come before the clock so that only the loops are timed.
    if (config.waitForFirstMessage) std::printf("--Ready to begin timing--\n");
    std::fflush(stdout);
    run.startTime = GetSystemTime100ns();
    if (run.figures != nullptr) run.figures->MarkStart();
    run.pendingWorkers = static_cast<LONG>(config.threadCount);
    SetEvent(run.startEvent);
    return holdsSync;
}

// The timed loops. Nothing but the driver calls runs per message.
void SendUnits(QueueDriver &driver, QueueRef queue, uint32_t units, uint32_t messages) {
    for (uint32_t u = 0; u < units; ++u) {
        UnitRef unit = driver.BeginUnit();
        for (uint32_t m = 0; m < messages; ++m) driver.SendBenchMessage(unit, queue);
        driver.CommitUnit(unit, queue);
    }
}

void ReceiveUnits(QueueDriver &driver, QueueRef queue, uint32_t units, uint32_t messages) {
    for (uint32_t u = 0; u < units; ++u) {
        UnitRef unit = driver.BeginUnit();
        for (uint32_t m = 0; m < messages; ++m) driver.ReceiveBenchMessage(unit, queue);
        driver.CommitUnit(unit, queue);
    }
}

// -w on a receiver: the first message of the whole run restarts the clock. After that the
// flag reads 1 and costs one load per message.
void ReceiveUnitsRestartingClock(RunState &run, QueueRef queue, uint32_t units, uint32_t messages) {
    QueueDriver &driver = *run.driver;
    for (uint32_t u = 0; u < units; ++u) {
        UnitRef unit = driver.BeginUnit();
        for (uint32_t m = 0; m < messages; ++m) {
            driver.ReceiveBenchMessage(unit, queue);
            if (__atomic_load_n(&run.firstMessageSeen, __ATOMIC_RELAXED) == 0 &&
                InterlockedExchange(&run.firstMessageSeen, 1) == 0) {
                run.startTime = GetSystemTime100ns();
            }
        }
        driver.CommitUnit(unit, queue);
    }
}

// The loops are chosen once, here: the instrumented ones only when the figures ask for them.
void RunUnits(RunState &run, QueueRef queue, WorkerFigures *figures) {
    const BenchConfig &config = *run.config;
    if (figures != nullptr && run.figures->InstrumentsLoops()) {
        ClockRestart restart = {&run.firstMessageSeen, &run.startTime};
        bool restarts = config.operation == RECEIVE && config.waitForFirstMessage;
        run.figures->RunUnits(*figures, *run.driver, queue, restarts ? &restart : nullptr);
    } else if (config.operation == SEND) {
        SendUnits(*run.driver, queue, config.transactionCount, config.messageCount);
    } else if (config.waitForFirstMessage) {
        ReceiveUnitsRestartingClock(run, queue, config.transactionCount, config.messageCount);
    } else {
        ReceiveUnits(*run.driver, queue, config.transactionCount, config.messageCount);
    }
}

DWORD Worker(LPVOID argument) {
    RunState &run = *static_cast<RunState *>(argument);
    QueueDriver &driver = *run.driver;
    const BenchConfig &config = *run.config;

    QueueRef queue = driver.OpenBenchQueue();
    WorkerFigures *figures = run.figures != nullptr ? &run.figures->ClaimWorker() : nullptr;
    SetEvent(run.workerReadyEvent);

    SyncQueuePair pair;
    bool holdsSync = false;
    if (InterlockedDecrement(&run.pendingWorkers) == 0) holdsSync = CoordinateStart(run, queue, pair);
    WaitForSingleObject(run.startEvent, INFINITE);

    RunUnits(run, queue, figures);
    if (figures != nullptr) run.figures->AfterLoops(*figures, driver, queue);

    // The main thread may leave RunWorkers once doneEvent (and, with a sync mode,
    // endSyncDoneEvent) is set: take what is still needed before the last decrement.
    HANDLE endSyncGoEvent = run.endSyncGoEvent;
    HANDLE endSyncDoneEvent = run.endSyncDoneEvent;
    if (InterlockedDecrement(&run.pendingWorkers) == 0) {
        run.endTime = GetSystemTime100ns();
        SetEvent(run.doneEvent);
    }
    if (holdsSync) {
        WaitForSingleObject(endSyncGoEvent, INFINITE);
        EndSync(config, driver, queue, pair);
        SetEvent(endSyncDoneEvent);
    }
    driver.CloseQueue(&queue);
    return 0;
}

void StartWorkers(RunState &run) {
    for (uint32_t index = 0; index < run.config->threadCount; ++index) {
        HANDLE thread = CreateThread(nullptr, 0, Worker, &run, 0, nullptr);
        if (thread == nullptr) ReportFatal("Create Thread failed", GetLastError());
        WaitForSingleObject(run.workerReadyEvent, INFINITE);
        ResetEvent(run.workerReadyEvent);
        CloseHandle(thread);
    }
}

// Prints one rate line; a rate that is not a finite number (zero test time) says so in
// words instead of printing "inf".
void PrintRate(const char *label, double rate, const char *unit) {
    if (std::isfinite(rate)) {
        std::printf("%s:\t%.0lf %s per second\n", label, rate, unit);
    } else {
        std::printf("%s:\tnot measurable, the test time was zero\n", label);
    }
}

}  // namespace

RunTimes RunWorkers(const BenchConfig &config, QueueDriver &driver, RunFigures *figures) {
    RunState run = {};
    run.config = &config;
    run.driver = &driver;
    run.figures = figures;
    CreateRunEvents(run);
    run.pendingWorkers = static_cast<LONG>(config.threadCount);
    StartWorkers(run);
    WaitForSingleObject(run.doneEvent, INFINITE);
    if (config.syncMode != NO_SYNC) {
        SetEvent(run.endSyncGoEvent);
        WaitForSingleObject(run.endSyncDoneEvent, INFINITE);
    }
    RunTimes times;
    times.startTime = run.startTime;
    times.endTime = run.endTime;
    CloseRunEvents(run);
    return times;
}

void PrintReport(const BenchConfig &config, const RunTimes &times) {
    // The total is kept in 64 bits so that a run past 2^32 messages still reports its count.
    uint64_t total = static_cast<uint64_t>(config.threadCount) * config.transactionCount *
                     config.messageCount;
    uint64_t bytes = total * config.messageSize;
    double seconds = static_cast<double>(times.endTime - times.startTime) * 0.0000001;
    std::printf("\nTotal messages:\t%llu %s\n", static_cast<unsigned long long>(total),
                config.operation == SEND ? "Sent" : "Received");
    std::printf("Test time:\t%.3lf seconds\n", seconds);
    PrintRate("Benchmark", static_cast<double>(total) / seconds, "messages");
    PrintRate("Throughput", static_cast<double>(bytes) / seconds, "bytes");
}

int RunBenchmark(const BenchConfig &config, QueueDriver &driver, RunFigures *figures) {
    driver.DriverInit();
    if (figures != nullptr) figures->BeforeRun();
    RunTimes times = RunWorkers(config, driver, figures);
    driver.DriverRelease();
    if (figures != nullptr) figures->StopProgress();
    PrintReport(config, times);
    if (figures != nullptr) figures->AfterReport(times);
    return 0;
}

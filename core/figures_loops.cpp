// The instrumented timed loops: counted (the progress count, received lengths) and measured
// (pacing, call latency, end-to-end stamps), chosen once per worker before its loops.
#include "core/figures_clock.h"
#include "core/run_figures.h"
#include "platform/win/win.h"

namespace {

// A sleep wakes late (by a millisecond or more, on some systems many), and a late start would
// count as latency of the message: sleep whole milliseconds while the slot is far, then yield
// until it comes.
void WaitUntil(int64_t targetNs) {
    constexpr int64_t kYieldStretchNs = 2000000;
    for (;;) {
        int64_t left = targetNs - MonotonicNs();
        if (left <= 0) return;
        if (left > kYieldStretchNs) {
            Sleep(static_cast<DWORD>((left - kYieldStretchNs) / 1000000) + 1);
        } else {
            SwitchToThread();
        }
    }
}

// -w: the first message of the whole run restarts the clock, as in the plain loop. True for
// the one worker that restarted it.
bool RestartClockOnFirst(const ClockRestart *restart) {
    if (restart == nullptr || __atomic_load_n(restart->firstMessageSeen, __ATOMIC_RELAXED) != 0) return false;
    if (InterlockedExchange(restart->firstMessageSeen, 1) != 0) return false;
    *restart->startTime = GetSystemTime100ns();
    return true;
}

}  // namespace

void RunFigures::TakeReceived(WorkerFigures &slot, QueueDriver &driver, QueueRef queue) {
    uint32_t length = 0;
    const unsigned char *body = driver.LastReceivedBody(queue, &length);
    if (body == nullptr) return;
    ++slot.knownLengths;
    slot.receivedBytes += length;
    if (length != config_.messageSize) ++slot.otherSize;
    if (!readsStamps_) return;
    int64_t stamp = 0;
    if (length < kStampSize || !ReadStamp(body, &stamp)) {
        ++slot.unstamped;
        return;
    }
    int64_t delay = WallClockNs() - stamp;
    if (delay < 0) ++slot.early;
    slot.histogram->Record(delay);
}

template <bool kSending, bool kMeasured>
void RunFigures::Units(WorkerFigures &slot, QueueDriver &driver, QueueRef queue, const ClockRestart *restart) {
    const bool paced = kMeasured && settings_.rate > 0;
    const bool timesCalls = kMeasured && timesCalls_;
    unsigned char *stampBody = nullptr;
    if (kSending && kMeasured && stamps_ && config_.messageSize >= kStampSize) stampBody = driver.OwnSendBody(queue);
    // Intended starts are monotonic readings; a stamp carries them on the wall clock.
    const int64_t wallOffset = WallClockNs() - MonotonicNs();
    LatencyHistogram *histogram = slot.histogram.get();
    const uint64_t threads = config_.threadCount;
    uint64_t done = 0;
    for (uint32_t u = 0; u < config_.transactionCount; ++u) {
        UnitRef unit = driver.BeginUnit();
        for (uint32_t m = 0; m < config_.messageCount; ++m) {
            int64_t began = 0;
            if (paced) {
                // The whole run's n-th slot is origin + n * interval; workers take turns.
                double place = static_cast<double>(slot.index + done * threads);
                began = originNs_.load(std::memory_order_relaxed) + static_cast<int64_t>(place * intervalNs_);
                WaitUntil(began);
            } else if (timesCalls || stampBody != nullptr) {
                began = MonotonicNs();
            }
            if (kSending) {
                if (stampBody != nullptr) {
                    WriteStamp(stampBody, began + wallOffset);
                    ++slot.stamped;
                }
                driver.SendBenchMessage(unit, queue);
            } else {
                driver.ReceiveBenchMessage(unit, queue);
                // A paced -w receiver's schedule starts again with the first message.
                if (RestartClockOnFirst(restart) && paced) originNs_.store(began = MonotonicNs());
            }
            if (timesCalls) histogram->Record(MonotonicNs() - began);
            if (!kSending) TakeReceived(slot, driver, queue);
            slot.done.store(++done, std::memory_order_relaxed);
        }
        driver.CommitUnit(unit, queue);
    }
}

void RunFigures::RunUnits(WorkerFigures &slot, QueueDriver &driver, QueueRef queue, const ClockRestart *restart) {
    if (config_.operation == SEND) {
        if (measured_) {
            Units<true, true>(slot, driver, queue, restart);
        } else {
            Units<true, false>(slot, driver, queue, restart);
        }
    } else if (measured_) {
        Units<false, true>(slot, driver, queue, restart);
    } else {
        Units<false, false>(slot, driver, queue, restart);
    }
}

// A driver that records every call the core makes (operation, thread, time, queue, unit,
// sync buffers), so a test can check the order of a whole run. Its sync operations answer
// at once, as if a peer were there. Names are those of WendmarkRemote (narrow).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/queue_driver.h"
#include "drivers/remote/names/remote_names.h"
#include "platform/win/win.h"

// Stands in for a queue and logs each driver operation as a Call, so a test can check order,
// threads and times afterwards. Operations build fake handles or fill buffers, then pass through
// Record, which appends to one list under mutex_. Worker threads share that list, the counters and
// the slots. A test sets clearResult and receiveGate before the run, calls WaitForCloses after it,
// and then reads a copy through Calls.
enum class Op {
    DriverInit, Open, Clear, OpenSync, SendSync, ReceiveSync, BeginUnit, Send, Receive, Commit,
    CloseSync, Close, DriverRelease
};

struct Call {
    Op op;
    DWORD thread;
    int64_t time;  // when the call returned
    // Null for operations that have no queue, such as BeginUnit and DriverInit.
    QueueRef queue;
    UnitRef unit;
    std::string sync;  // sync calls: "SEND BEGINSYNC out=beginId corr=-" and the like
};

class RecordingDriver : public QueueDriver {
public:
    explicit RecordingDriver(const BenchConfig &config) : QueueDriver(config) {}

    // Settings for a test.
    int32_t clearResult = 0;
    // In the 100-nanosecond units of GetSystemTime100ns; 0 means no waiting.
    int64_t receiveGate = 0;  // receives return no earlier than this time (the first message)

    void StoreQueueName(const char *text, int role) override { names_.StoreQueueName(text, role); }
    bool HasQueueName() override { return names_.HasQueueName(); }
    void PrintQueueName(int role) override { names_.PrintQueueName(role); }

    void DriverInit() override { Record(Op::DriverInit, nullptr, nullptr); }

    QueueRef OpenBenchQueue() override {
        // The atomic add returns the new count, so a value above 1 means another thread is still
        // between this line and the matching decrement.
        int inFlight = __atomic_add_fetch(&opensInFlight_, 1, __ATOMIC_SEQ_CST);
        if (inFlight > 1) overlappingOpens = true;
        Sleep(2);  // widens the window in which a second open would overlap
        QueueRef queue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The slot's address is the handle. The first 64 opens get distinct ones; after that
            // the slots are reused.
            queue = &queueSlots_[openCount_++ % kSlots];
        }
        __atomic_sub_fetch(&opensInFlight_, 1, __ATOMIC_SEQ_CST);
        // Record locks mutex_ itself, so it must be called after the block above has released it;
        // std::mutex cannot be locked twice by one thread.
        Record(Op::Open, queue, nullptr);
        return queue;
    }
    int32_t ClearBenchQueue(QueueRef queue) override {
        Record(Op::Clear, queue, nullptr);
        return clearResult;
    }
    void OpenSyncQueues(QueueRef queue, SyncQueuePair &pair) override {
        pair.senderQ = &syncQueues_[0];
        pair.receiverQ = &syncQueues_[1];
        Record(Op::OpenSync, queue, nullptr);
    }
    void SendSyncMessage(QueueRef queue, SyncQueuePair &pair, unsigned char *outId,
                         const unsigned char *correlation, SyncKind kind) override {
        // Writes 20 bytes, so a non-null outId must have room for them. Receives use another fill
        // value.
        if (outId != nullptr) std::memset(outId, 0x5A, 20);
        Record(Op::SendSync, queue, nullptr, SyncText("SEND", pair, outId, "corr", correlation, kind));
    }
    void ReceiveSyncMessage(QueueRef queue, SyncQueuePair &pair, unsigned char *outId,
                            const unsigned char *match, SyncKind kind) override {
        if (outId != nullptr) std::memset(outId, 0xA5, 20);
        Record(Op::ReceiveSync, queue, nullptr, SyncText("WAIT", pair, outId, "match", match, kind));
    }
    UnitRef BeginUnit() override {
        // Makes a unique fake handle without a lock: the first unit is 0x1001, the next 0x1002. It
        // is never dereferenced.
        UnitRef unit = reinterpret_cast<UnitRef>(static_cast<uintptr_t>(
            0x1000 + __atomic_add_fetch(&units_, 1, __ATOMIC_SEQ_CST)));
        Record(Op::BeginUnit, nullptr, unit);
        return unit;
    }
    void SendBenchMessage(UnitRef unit, QueueRef queue) override { Record(Op::Send, queue, unit); }
    void ReceiveBenchMessage(UnitRef unit, QueueRef queue) override {
        while (GetSystemTime100ns() < receiveGate) Sleep(1);
        // Recorded after the gate has opened, so the time of a receive is not earlier than
        // receiveGate.
        Record(Op::Receive, queue, unit);
    }
    void CommitUnit(UnitRef unit, QueueRef queue) override { Record(Op::Commit, queue, unit); }
    void CloseSyncQueues(QueueRef queue, SyncQueuePair &pair) override {
        pair.senderQ = pair.receiverQ = nullptr;
        Record(Op::CloseSync, queue, nullptr);
    }
    void CloseQueue(QueueRef *place) override {
        // Recorded before the handle is cleared, so the log keeps its value, and before
        // closeCount_ grows, so a test that has seen the count also finds these Close calls in the
        // list.
        Record(Op::Close, *place, nullptr);
        *place = nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        ++closeCount_;
        closed_.notify_all();
    }
    void DriverRelease() override {
        Record(Op::DriverRelease, nullptr, nullptr);
        // Leaves a mark in standard output, which lets a test see that the report is printed after
        // the release.
        std::printf("[DriverRelease]\n");
    }

    /// Waits until count workers have closed their queue (they may still be closing when
    /// the run returns); false after a few seconds.
    bool WaitForCloses(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before waiting too, so closes that happened earlier count and
        // spurious wake-ups do no harm.
        return closed_.wait_for(lock, std::chrono::seconds(10), [&] { return closeCount_ >= count; });
    }

    std::vector<Call> Calls() {
        // Copies under the lock, so the test can walk the result while a worker may still be
        // recording.
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    bool overlappingOpens = false;

private:
    static constexpr int kSlots = 64;

    // Names a buffer by comparing addresses with the pair's own fields; the bytes in it play no
    // part.
    static const char *Buffer(const SyncQueuePair &pair, const unsigned char *p) {
        if (p == nullptr) return "-";
        if (p == pair.beginId) return "beginId";
        if (p == pair.replyId) return "replyId";
        return "other";
    }
    // A send that passes no outId and correlates on the reply gives "SEND NORMALSYNC out=-
    // corr=replyId". Tests compare these strings exactly.
    static std::string SyncText(const char *what, const SyncQueuePair &pair, const unsigned char *out,
                                const char *second, const unsigned char *p, SyncKind kind) {
        return std::string(what) + " " + (kind == BEGINSYNC ? "BEGINSYNC" : "NORMALSYNC") + " out=" +
               Buffer(pair, out) + " " + second + "=" + Buffer(pair, p);
    }
    void Record(Op op, QueueRef queue, UnitRef unit, std::string sync = std::string()) {
        // Thread and time are taken before the lock, so waiting for mutex_ does not delay the time
        // stamp. List order is the order in which threads got the lock.
        Call call{op, GetCurrentThreadId(), GetSystemTime100ns(), queue, unit, std::move(sync)};
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }

    RemoteNames names_;
    std::mutex mutex_;
    std::condition_variable closed_;
    std::vector<Call> calls_;
    int queueSlots_[kSlots] = {};
    int syncQueues_[2] = {};
    int openCount_ = 0;
    int closeCount_ = 0;
    int opensInFlight_ = 0;
    uint32_t units_ = 0;
};

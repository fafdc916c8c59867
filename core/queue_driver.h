// The contract between the benchmark core and a queue back end: the sixteen operations
// every driver offers, and the values the core stores for it without looking inside.
//
// A driver never returns a failure: it prints its line (normally through ReportFatal),
// closes the queues involved and ends the process. Operations run on the threads named
// at each one; state built by DriverInit is only read during the run. Two optional hooks
// beyond the sixteen let the figures reach the bodies (own send body, last received body).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bench_config.h"

/// An open queue, made and freed by the driver; null when closed.
typedef void *QueueRef;
/// The current unit of work, made by BeginUnit; its meaning is the driver's.
typedef void *UnitRef;

enum QueueRole : int { BENCH_QUEUE = 0, SEND_SYNC_QUEUE = 1, RECEIVE_SYNC_QUEUE = 2 };

enum SyncKind : int { BEGINSYNC = 0, NORMALSYNC = 1 };

/// Length of a sync kind's text with its terminating zero.
constexpr size_t kSyncTextSize = 11;
/// "BEGINSYNC " (one trailing blank) and "NORMALSYNC", eleven bytes each with the zero.
extern const char kSyncText[2][kSyncTextSize];

/// Size of each identifier buffer of a SyncQueuePair.
constexpr size_t kSyncIdSize = 260;

/// The coordinating worker's sync state. An identifier fills the leading 20 (MSMQ-style)
/// or 24 (MQI) bytes of its buffer; both buffers are zeroed before the begin hand-shake.
struct SyncQueuePair {
    QueueRef senderQ = nullptr;    // send-sync queue: the sender waits, the receiver writes
    QueueRef receiverQ = nullptr;  // receive-sync queue: the receiver waits, the sender writes
    unsigned char replyId[kSyncIdSize] = {};  // the sender's first NORMALSYNC
    unsigned char beginId[kSyncIdSize] = {};  // the receiver's BEGINSYNC
};

class QueueDriver {
public:
    /// The driver reads the process's configuration (operation, message type and size,
    /// transaction type, sync mode) from the record the parser fills.
    explicit QueueDriver(const BenchConfig &config) : config_(config) {}
    virtual ~QueueDriver() = default;
    QueueDriver(const QueueDriver &) = delete;
    QueueDriver &operator=(const QueueDriver &) = delete;

    // Queue names: main thread, during parsing (Store), after it (Has), in the printout (Print).
    virtual void StoreQueueName(const char *text, int role) = 0;
    virtual bool HasQueueName() = 0;
    virtual void PrintQueueName(int role) = 0;

    /// Main thread, once, after parsing and before any event or worker exists.
    virtual void DriverInit() = 0;

    /// First act of every worker; never two at once. A fresh, independent access.
    virtual QueueRef OpenBenchQueue() = 0;
    /// Coordinating worker only, with -c: removes what is available at once; returns the count.
    virtual int32_t ClearBenchQueue(QueueRef queue) = 0;

    // Sync operations: coordinating worker only (the hand-shakes).
    virtual void OpenSyncQueues(QueueRef queue, SyncQueuePair &pair) = 0;
    virtual void SendSyncMessage(QueueRef queue, SyncQueuePair &pair, unsigned char *outId,
                                 const unsigned char *correlation, SyncKind kind) = 0;
    virtual void ReceiveSyncMessage(QueueRef queue, SyncQueuePair &pair, unsigned char *outId,
                                    const unsigned char *match, SyncKind kind) = 0;

    // Per-unit and per-message operations: all workers at once, each on its own queue.
    virtual UnitRef BeginUnit() = 0;
    virtual void SendBenchMessage(UnitRef unit, QueueRef queue) = 0;
    virtual void ReceiveBenchMessage(UnitRef unit, QueueRef queue) = 0;
    virtual void CommitUnit(UnitRef unit, QueueRef queue) = 0;

    virtual void CloseSyncQueues(QueueRef queue, SyncQueuePair &pair) = 0;
    /// Last act of every worker; sets *place to null.
    virtual void CloseQueue(QueueRef *place) = 0;

    /// Main thread, once, after the workers have finished their loops (a worker may still be
    /// in its CloseQueue, so the two share no state).
    virtual void DriverRelease() = 0;

    // Optional, for the figures of core/run_figures.h; the defaults say "not supported".

    /// A sending worker, before its timed loops, on its own queue: from now on this worker's
    /// sends carry a body of their own, which the call returns (messageSize bytes, filled as
    /// the shared body is). Only this worker writes it, between its sends. Null: the driver
    /// cannot give one, and the sends go on with the shared body.
    virtual unsigned char *OwnSendBody(QueueRef queue) {
        (void)queue;
        return nullptr;
    }
    /// A receiving worker, after a ReceiveBenchMessage on its own queue: the body it
    /// received, with its actual length in *length. Null: the driver cannot tell.
    virtual const unsigned char *LastReceivedBody(QueueRef queue, uint32_t *length) {
        (void)queue;
        (void)length;
        return nullptr;
    }

    /// Why a StoreQueueName refused its text, or null. The parser asks after every
    /// StoreQueueName and stops with this message and the usage text.
    const char *QueueNameRefusal() const { return queueNameRefusal_; }

protected:
    /// For StoreQueueName: refuse the text (for instance a name part too long for its field).
    /// The message is one or more whole lines and must outlive the parsing.
    void RefuseQueueName(const char *message) { queueNameRefusal_ = message; }

    const BenchConfig &config_;

private:
    const char *queueNameRefusal_ = nullptr;
};

/// Prints "%s, %ul(%#x)\n" with the message and the status and ends the process with
/// exit status -1 (255). Safe from any thread.
[[noreturn]] void ReportFatal(const char *message, uint32_t status);

/// A message body of size bytes, every byte 'a' (0x61) when filled: what every driver sends.
/// It has a byte more than asked for, so that a body of 0 bytes still has a block; when even
/// that cannot be had, the driver's own fatal line (failure, status) ends the process.
unsigned char *AllocateMessageBody(uint32_t size, bool filled, const char *failure, uint32_t status);

/// Prints the running program's usage text and ends the process with exit status -1.
[[noreturn]] void ShowUsage();

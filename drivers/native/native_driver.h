// The native queue driver: WendmarkNative's QueueDriver over the MSMQ-style runtime and, for
// coordinated units, the transaction coordinator.
//
// What goes in: the BenchConfig the parser fills (operation, message type and size,
// transaction type) and the queue names (MSMQ path names, "MACHINE\QUEUE").
// What comes out: nothing but the effects on the queues. Every failure prints one line
// through ReportFatal ("<what> failed, <status>l(<status in hex>)") and ends the process
// with exit status -1, after closing the queues the failing operation involved.
//
// Values handed to the core:
// - A benchmark QueueRef is a record of the worker's own: the runtime's queue handle and,
//   for a receiver, a receive property set and body buffer of its own (same ids, types and
//   sizes as the shared set), so that receiving workers never write into the same memory.
//   It is made by OpenBenchQueue on the worker and freed by CloseQueue.
// - The sync queue fields of a SyncQueuePair are the runtime's queue handles.
// - A UnitRef is the runtime's transaction argument: null (no transaction), an ITransaction
//   (INTERNAL from MQBeginTransaction, COORDINATED from the coordinator's dispenser), or
//   MQ_SINGLE_MESSAGE for SINGLE.
//
// Sync messages carry the kind's eleven bytes as the body and, in the extension, one
// MQMD_EXTENSION_TAG record (344 bytes) holding an MQMD with the correlation, so that a peer
// speaking the MQI finds its identifiers there; identifiers arrive in either form (20-byte
// MSMQ ids, 24-byte MQMD ids) and both are matched.
//
// Link: this target calls the runtime by name but does not link it; the program links
// `msmq`, so a test can link a small runtime of its own instead.
//
// Threads: as the QueueDriver contract says. The per-message operations touch only the
// worker's own record, the shared send property set (read only) and the dispenser.
#pragma once

#include <cstdint>

#include "core/queue_driver.h"
#include "drivers/native/names/native_names.h"
#include "platform/msmq/msmq.h"

/// The benchmark message's property set: body, body size, delivery and journal.
struct BenchPropertySet {
    PROPID ids[4];
    MQPROPVARIANT values[4];
    MQMSGPROPS props;
};

struct BenchQueue;  // native_queue.h

class NativeDriver : public QueueDriver {
public:
    explicit NativeDriver(const BenchConfig &config) : QueueDriver(config) {}

    void StoreQueueName(const char *text, int role) override { names_.StoreQueueName(text, role); }
    bool HasQueueName() override { return names_.HasQueueName(); }
    void PrintQueueName(int role) override { names_.PrintQueueName(role); }

    void DriverInit() override;
    QueueRef OpenBenchQueue() override;
    int32_t ClearBenchQueue(QueueRef queue) override;

    void OpenSyncQueues(QueueRef queue, SyncQueuePair &pair) override;
    void SendSyncMessage(QueueRef queue, SyncQueuePair &pair, unsigned char *outId,
                         const unsigned char *correlation, SyncKind kind) override;
    void ReceiveSyncMessage(QueueRef queue, SyncQueuePair &pair, unsigned char *outId,
                            const unsigned char *match, SyncKind kind) override;

    UnitRef BeginUnit() override;
    void SendBenchMessage(UnitRef unit, QueueRef queue) override;
    void ReceiveBenchMessage(UnitRef unit, QueueRef queue) override;
    void CommitUnit(UnitRef unit, QueueRef queue) override;

    void CloseSyncQueues(QueueRef queue, SyncQueuePair &pair) override;
    void CloseQueue(QueueRef *place) override;
    void DriverRelease() override;

    /// A sender's own set and body, as a receiver has; its length from PROPID_M_BODY_SIZE.
    unsigned char *OwnSendBody(QueueRef queue) override;
    const unsigned char *LastReceivedBody(QueueRef queue, uint32_t *length) override;

    /// Resolves a path name (retrying while the runtime answers MQ_ERROR, at most five
    /// attempts, "retrying....\n" and a pause of 250 ms before each retry) and opens it.
    QUEUEHANDLE OpenNamedQueue(const WCHAR *name, DWORD access);

    /// Size of the extension buffer of a sync message, and of the extension it carries.
    static constexpr uint32_t kSyncExtensionRoom = 1024;
    static constexpr uint32_t kSyncExtensionSize = 344;
    /// Wait for one sync message, and its time to be received (the runtime counts it in seconds).
    static constexpr DWORD kSyncWaitMs = 60000;
    static constexpr DWORD kSyncTimeToBeReceived = 60000;

private:
    void FillBenchProps(BenchPropertySet &set, uint8_t *body) const;
    void GiveOwnSet(BenchQueue *queue, bool filled);
    [[noreturn]] void FailSync(QueueRef queue, SyncQueuePair &pair, const char *message, HRESULT status);

    NativeNames names_;
    uint8_t *body_ = nullptr;
    BenchPropertySet benchProps_ = {};
    ITransactionDispenser *transactionDispenser_ = nullptr;
};

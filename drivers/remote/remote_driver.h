// The Remote driver: WendmarkRemote's QueueDriver, carrying every queue operation as a
// request to the gateway server through the Remote queue client's MSMQ-style calls
// (remote_client/rvclntcx.h).
//
// What goes in
//   The BenchConfig the parser fills and the narrow queue path names of -q and -z, kept by
//   the embedded RemoteNames. The logon settings, read when the driver is made:
//   WENDMARK_LOGON_DOMAIN (default "ORBE"), WENDMARK_LOGON_USER ("CMQ_OPER") and
//   WENDMARK_LOGON_PASSWORD (an empty password); a variable that is set, even to an empty
//   value, replaces its default. The gateway's address and the receive time-out are the
//   client's settings (RV_DEFAULT_GW, RV_DEFAULT_PORT, RV_TIMEOUT).
//
// What comes out
//   QueueRef is the gateway's 32-bit queue handle (null: none); UnitRef is null for
//   NO_TRANSACTION, the gateway's transaction handle for INTERNAL and 3 (MQ_SINGLE_MESSAGE)
//   for SINGLE. Sync identifiers are the 20-byte MSMQ-style message ids.
//
// Failures
//   A status with all the bits of 0xC00E0000 set is a failure; every other value, negative
//   ones included, is success (the clearing loop alone goes on only while the status is 0).
//   A failure ends the process through ReportFatal ("MQPathNameToFormatName failed",
//   "MQOpenQueue failed", "Can not create transaction", "MQSendMessage failed" after the line
//   "Results = %x,%x,%x,%x" of the four property statuses, "MQReceiveMessage failed",
//   "Commit failed"), after closing the queues involved. A refused connect prints
//   "CMQConnect failed" and hands back a null queue, whose first use then fails. Nothing is
//   retried.
//
// Threads
//   Each worker connects and logs on once, on its own thread, at its OpenBenchQueue, and from
//   then on every call of that thread uses its own gateway connection. Each worker sends and
//   receives with a property set of its own (own status array; a receiver also its own body
//   buffer), so workers never write to shared memory; a sender's body is built once, by
//   DriverInit, and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "core/queue_driver.h"
#include "drivers/remote/names/remote_names.h"

class RemoteDriver : public QueueDriver {
public:
    explicit RemoteDriver(const BenchConfig &config);
    ~RemoteDriver() override;

    void StoreQueueName(const char *text, int role) override;
    bool HasQueueName() override;
    void PrintQueueName(int role) override;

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

    /// A worker's own body in its property set; a receiver's length from PROPID_M_BODY_SIZE.
    unsigned char *OwnSendBody(QueueRef queue) override;
    const unsigned char *LastReceivedBody(QueueRef queue, uint32_t *length) override;

    /// The logon settings in use (for the program's tests).
    const std::string &logonDomain() const { return domain_; }
    const std::string &logonUser() const { return user_; }

    /// Connects the calling thread when it is not yet connected, resolves the path name and
    /// opens the queue (access MQ_SEND_ACCESS or MQ_RECEIVE_ACCESS).
    QueueRef OpenNamedQueue(const char *name, uint32_t access);

    /// The four properties every benchmark message travels with, and a worker's copy.
    struct BenchProps;

private:
    BenchProps &WorkerProps();
    [[noreturn]] void FailSync(QueueRef queue, SyncQueuePair &pair, const char *message, uint32_t status);

    RemoteNames names_;
    std::string domain_, user_, password_;
    unsigned char *body_ = nullptr;
};

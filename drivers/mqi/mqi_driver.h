// The MQI queue driver: WendmarkMqi's QueueDriver, carrying benchmark and sync messages
// through an MQI queue manager with MQCONN, MQOPEN, MQPUT, MQGET, MQCMIT,
// MQCLOSE and MQDISC.
//
// What goes in
//   The BenchConfig the parser fills (operation, message type and size, transaction type,
//   sync mode) and the queue names typed after -q and -z, kept by the embedded MqiNames:
//   -q QMGR\DEST-QMGR\QNAME, each sync queue DEST-QMGR\QNAME. Every queue, the sync queues
//   included, is opened through the worker's one connection to QMGR.
//
// What comes out
//   QueueRef is an MqiQueue* (see below), made by OpenBenchQueue and freed by CloseQueue.
//   UnitRef is always null: the unit of work is the connection's syncpoint, committed by
//   CommitUnit after every unit whatever the transaction type. The sync queue fields of a
//   SyncQueuePair hold MQI object handles (cast to QueueRef) on the coordinating worker's
//   connection. An out-identifier is 24 bytes: the accepted message's MsgId or, when that is
//   "ZK7B" followed by the 20-byte identifier of an MSMQ-style peer, those 20 bytes and four
//   blanks, which is the form such a peer matches its correlation identifiers against.
//
// Failures
//   Nothing is returned to the caller. A call whose completion code is not MQCC_OK ends the
//   process through ReportFatal with "MQCONN failed", "MQOPEN failed", "MQPUT failed",
//   "MQGET failed" or "MQCMIT failed" and the call's reason code, after closing the queues
//   involved (a failed put, get or commit closes the benchmark queue and disconnects; a failed
//   sync put or get closes both sync queues first). The one warning accepted is the truncated
//   message of the clearing loop (2079). Memory that cannot be had ends the run with
//   "Cannot allocate the message body" or "Cannot allocate the queue record" and
//   MQRC_STORAGE_NOT_AVAILABLE (2071); a size beyond the MQI's signed buffer length with
//   "Message size too large for the MQI" and MQRC_BUFFER_LENGTH_ERROR (2005).
//
// Threads
//   The templates and the sender's body are built by DriverInit and only read afterwards.
//   Every put and get works on its own copies of the descriptor and the options, because the
//   MQI writes output fields into them. A receiving worker gets into a body buffer of its own,
//   allocated with its MqiQueue, so concurrent receives never share memory.
#pragma once

#include <cstdint>

#include "core/queue_driver.h"
#include "drivers/mqi/names/mqi_names.h"
#include "platform/mqi/mqi.h"

/// One worker's access: its connection and its open benchmark queue, in this order.
struct MqiQueue {
    MQHCONN hConn;
    MQHOBJ hObj;
};

class MqiDriver : public QueueDriver {
public:
    explicit MqiDriver(const BenchConfig &config);
    ~MqiDriver() override;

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

    /// A sender's own body beside its record; a receiver's last MQGET data length.
    unsigned char *OwnSendBody(QueueRef queue) override;
    const unsigned char *LastReceivedBody(QueueRef queue, uint32_t *length) override;

private:
    MQHOBJ OpenMqiObject(MQHCONN hConn, const char *destQMgr, const char *qName, MQLONG options);
    [[noreturn]] void FailClosingQueue(QueueRef queue, const char *message, MQLONG reason);
    [[noreturn]] void FailClosingSync(QueueRef queue, SyncQueuePair &pair, const char *message,
                                      MQLONG reason);

    MqiNames names_;
    MQMD descriptorTemplate_;
    MQPMO putOptionsTemplate_;
    MQGMO getOptionsTemplate_;
    unsigned char *sendBody_ = nullptr;  // messageSize bytes of 'a', for a sender
};

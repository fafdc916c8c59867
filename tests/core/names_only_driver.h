// A driver with real queue names and no queue: every run operation returns at once. It
// lets the parser, the printout and the entry be checked with each program's names.
#pragma once

#include "core/queue_driver.h"
#include "drivers/mqi/names/mqi_names.h"
#include "drivers/native/names/native_names.h"
#include "drivers/remote/names/remote_names.h"

// Supplies the queue operations as stubs that return at once, so a run needs no queue and what
// remains to observe is names, parsing and printing. The three derived drivers add the name
// handling by forwarding to the names object of one program. The stubs keep no state, so worker
// threads can call them at the same time.
class NoQueueDriver : public QueueDriver {
public:
    explicit NoQueueDriver(const BenchConfig &config) : QueueDriver(config) {}
    void DriverInit() override {}
    // The driver's own address serves as a non-null handle; no stub here looks behind it.
    QueueRef OpenBenchQueue() override { return this; }
    int32_t ClearBenchQueue(QueueRef) override { return 0; }
    void OpenSyncQueues(QueueRef, SyncQueuePair &) override {}
    void SendSyncMessage(QueueRef, SyncQueuePair &, unsigned char *, const unsigned char *,
                         SyncKind) override {}
    void ReceiveSyncMessage(QueueRef, SyncQueuePair &, unsigned char *, const unsigned char *,
                            SyncKind) override {}
    UnitRef BeginUnit() override { return nullptr; }
    void SendBenchMessage(UnitRef, QueueRef) override {}
    void ReceiveBenchMessage(UnitRef, QueueRef) override {}
    void CommitUnit(UnitRef, QueueRef) override {}
    void CloseSyncQueues(QueueRef, SyncQueuePair &) override {}
    // Resets the caller's handle, the one visible effect a close has here.
    void CloseQueue(QueueRef *place) override { *place = nullptr; }
    void DriverRelease() override {}
};

class NativeNamesDriver : public NoQueueDriver {
public:
    using NoQueueDriver::NoQueueDriver;
    void StoreQueueName(const char *text, int role) override { names.StoreQueueName(text, role); }
    bool HasQueueName() override { return names.HasQueueName(); }
    void PrintQueueName(int role) override { names.PrintQueueName(role); }
    NativeNames names;
};

class RemoteNamesDriver : public NoQueueDriver {
public:
    using NoQueueDriver::NoQueueDriver;
    void StoreQueueName(const char *text, int role) override { names.StoreQueueName(text, role); }
    bool HasQueueName() override { return names.HasQueueName(); }
    void PrintQueueName(int role) override { names.PrintQueueName(role); }
    RemoteNames names;
};

class MqiNamesDriver : public NoQueueDriver {
public:
    using NoQueueDriver::NoQueueDriver;
    void StoreQueueName(const char *text, int role) override {
        // Unlike the other two, this name store can fail; its refusal text is then handed to
        // RefuseQueueName.
        if (!names.StoreQueueName(text, role)) RefuseQueueName(names.refusal());
    }
    // Whether the name suffices depends on the sync mode, read from config_ at the time of this
    // call.
    bool HasQueueName() override { return names.HasQueueName(config_.syncMode); }
    void PrintQueueName(int role) override { names.PrintQueueName(role); }
    MqiNames names;
};

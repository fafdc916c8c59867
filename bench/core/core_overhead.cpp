// The core's own cost per message: the real entry and command line over a driver whose
// operations do nothing, so the reported rate is what the core allows at most.
//   core_overhead -se 1000000 100 -q demo -p
// Test time / total messages is the core's cost per message (units, loop, driver calls).
#include "core/bench_core.h"
#include "drivers/native/names/native_names.h"

namespace {

// Every operation returns at once. Queue and unit values are non-null so that they look
// like a driver's; nothing reads them.
class NullDriver : public QueueDriver {
public:
    explicit NullDriver(const BenchConfig &config) : QueueDriver(config) {}

    void StoreQueueName(const char *text, int role) override { names_.StoreQueueName(text, role); }
    bool HasQueueName() override { return names_.HasQueueName(); }
    void PrintQueueName(int role) override { names_.PrintQueueName(role); }

    void DriverInit() override {}
    QueueRef OpenBenchQueue() override { return this; }
    int32_t ClearBenchQueue(QueueRef) override { return 0; }
    void OpenSyncQueues(QueueRef, SyncQueuePair &) override {}
    void SendSyncMessage(QueueRef, SyncQueuePair &, unsigned char *, const unsigned char *,
                         SyncKind) override {}
    void ReceiveSyncMessage(QueueRef, SyncQueuePair &, unsigned char *, const unsigned char *,
                            SyncKind) override {}
    UnitRef BeginUnit() override { return this; }
    void SendBenchMessage(UnitRef, QueueRef) override {}
    void ReceiveBenchMessage(UnitRef, QueueRef) override {}
    void CommitUnit(UnitRef, QueueRef) override {}
    void CloseSyncQueues(QueueRef, SyncQueuePair &) override {}
    void CloseQueue(QueueRef *place) override { *place = nullptr; }
    void DriverRelease() override {}

private:
    NativeNames names_;
};

}  // namespace

int main(int argc, char **argv) {
    BenchConfig config;
    NullDriver driver(config);
    return BenchMain(argc, argv, kNativeProgram, config, driver);
}

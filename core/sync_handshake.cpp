// The sender/receiver hand-shakes around the timed run, built from the driver's sync
// operations. Message numbers in the comments follow the exchange:
//   1 receiver -> sender   BEGINSYNC                 (beginId)
//   2 sender -> receiver   NORMALSYNC, corr beginId  (replyId)
//   3 receiver -> sender   NORMALSYNC, corr replyId  begin hand-shake done
//   4 sender -> receiver   NORMALSYNC, corr beginId  send-then-receive only: sending done
//   5 receiver -> sender   NORMALSYNC, corr replyId  receiving done
#include "core/bench_core.h"
#include "platform/win/win.h"

namespace {

bool IsSender(const BenchConfig &config) { return config.operation == SEND; }

}  // namespace

void BeginSync(const BenchConfig &config, QueueDriver &driver, QueueRef queue,
               SyncQueuePair &pair, DWORD senderPause) {
    // Drivers read 24 bytes of a 20-byte identifier: the rest must be zero.
    pair = SyncQueuePair();
    driver.OpenSyncQueues(queue, pair);
    if (IsSender(config)) {
        driver.ReceiveSyncMessage(queue, pair, pair.beginId, nullptr, BEGINSYNC);      // 1
        driver.SendSyncMessage(queue, pair, pair.replyId, pair.beginId, NORMALSYNC);   // 2
        driver.ReceiveSyncMessage(queue, pair, nullptr, pair.replyId, NORMALSYNC);     // 3
        // The receiver is already receiving when the first message goes out.
        if (config.syncMode == SYNC_RECEIVE_WHILE_SENDING) Sleep(senderPause);
    } else {
        driver.SendSyncMessage(queue, pair, pair.beginId, nullptr, BEGINSYNC);         // 1
        driver.ReceiveSyncMessage(queue, pair, pair.replyId, pair.beginId, NORMALSYNC);  // 2
        driver.SendSyncMessage(queue, pair, nullptr, pair.replyId, NORMALSYNC);        // 3
        // The receiver's clock starts only when everything has been sent.
        if (config.syncMode == SYNC_SEND_THEN_RECEIVE) {
            driver.ReceiveSyncMessage(queue, pair, nullptr, pair.beginId, NORMALSYNC);  // 4
        }
    }
}

void EndSync(const BenchConfig &config, QueueDriver &driver, QueueRef queue, SyncQueuePair &pair) {
    if (IsSender(config)) {
        if (config.syncMode == SYNC_SEND_THEN_RECEIVE) {
            driver.SendSyncMessage(queue, pair, nullptr, pair.beginId, NORMALSYNC);     // 4
        }
        driver.ReceiveSyncMessage(queue, pair, nullptr, pair.replyId, NORMALSYNC);      // 5
    } else {
        driver.SendSyncMessage(queue, pair, nullptr, pair.replyId, NORMALSYNC);         // 5
    }
    driver.CloseSyncQueues(queue, pair);
}

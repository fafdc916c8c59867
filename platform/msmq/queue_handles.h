// The runtime's queue handles: a queue open in this process behind a lock-free handle value.
#pragma once

#include <cstdint>

#include "platform/msmq/msmq.h"
#include "qmgr/qmgr.h"

namespace msmq_runtime {

/// A queue opened by MQOpenQueue, with the access it was opened for.
struct LocalQueue {
    qm_queue *queue;
    DWORD access;
};

/// Issues the handle of queue (the table owns it from now on). False when the table is full.
bool IssueQueueHandle(LocalQueue *queue, QUEUEHANDLE *handle);

/// Withdraws a handle and frees its queue: a receive waiting on it in another thread ends
/// with MQ_ERROR_OPERATION_CANCELLED, and the queue is freed once no call holds it. False
/// when the handle is not (or no longer) issued.
bool CloseQueueHandle(QUEUEHANDLE handle);

/// A queue handle held for one call, so that a close in another thread waits for the call
/// to end before it frees the queue.
class PinnedQueue {
public:
    explicit PinnedQueue(QUEUEHANDLE handle);
    ~PinnedQueue();
    PinnedQueue(const PinnedQueue &) = delete;
    PinnedQueue &operator=(const PinnedQueue &) = delete;
    /// The handle's queue, or null when the handle is not issued.
    LocalQueue *get() const { return queue_; }

private:
    uint32_t index_ = 0, generation_ = 0;
    LocalQueue *queue_ = nullptr;
};

}  // namespace msmq_runtime

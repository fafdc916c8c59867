// The runtime's queue handles: 64-bit values of a handle table's slot and generation.
#include "platform/msmq/queue_handles.h"

#include "platform/process/handle_codec.h"
#include "platform/process/handle_table.h"

namespace msmq_runtime {

namespace {

// Issues and closes 64-bit queue handles over one process-wide table that owns the queues behind
// them. A handle decodes to a slot and a generation, and the table refuses it once that generation
// has moved on. Calls hold their queue through PinnedQueue; a close withdraws the handle, waits
// for those pins to go and only then frees the queue.
static_assert(sizeof(void *) == 8, "queue handles carry a 64-bit slot and generation");

using QueueHandleCodec = platform::HandleCodec<uint64_t, 32, 31>;

platform::HandleTable<LocalQueue> queueHandles;

bool DecodeQueueHandle(QUEUEHANDLE handle, uint32_t *index, uint32_t *generation) {
    return QueueHandleCodec::Decode(reinterpret_cast<uintptr_t>(handle), index, generation);
}

}  // namespace

bool IssueQueueHandle(LocalQueue *queue, QUEUEHANDLE *handle) {
    uint32_t index, generation;
    if (!queueHandles.Insert(queue, QueueHandleCodec::kGenerationMask, &index, &generation)) return false;
    *handle = reinterpret_cast<QUEUEHANDLE>(static_cast<uintptr_t>(QueueHandleCodec::Encode(index, generation)));
    return true;
}

bool CloseQueueHandle(QUEUEHANDLE handle) {
    uint32_t index, generation;
    if (!DecodeQueueHandle(handle, &index, &generation)) return false;
    LocalQueue *local = queueHandles.Withdraw(index, generation);
    if (local == nullptr) return false;
    // A receive waiting in another thread holds a pin, so its wait is cancelled first; otherwise
    // WaitUnpinned could last as long as that receive.
    qm_cancel_waits(local->queue);
    queueHandles.WaitUnpinned(index);
    qm_close(local->queue);
    delete local;
    queueHandles.Release(index);
    return true;
}

PinnedQueue::PinnedQueue(QUEUEHANDLE handle) {
    if (DecodeQueueHandle(handle, &index_, &generation_)) queue_ = queueHandles.Pin(index_, generation_);
}

PinnedQueue::~PinnedQueue() {
    if (queue_ != nullptr) queueHandles.Unpin(index_);
}

}  // namespace msmq_runtime

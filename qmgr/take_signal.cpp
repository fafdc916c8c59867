// The signal file's side of taking: the gets asleep on a queue, and the mark of a deleted one.
#include <sys/mman.h>

#include <atomic>

#include "qmgr/futex.h"
#include "qmgr/queue_env.h"
#include "qmgr/store_layout.h"
#include "qmgr/store_parts.h"
#include "qmgr/take.h"

namespace qmgr {

uint32_t SleepingGets(qm_store *s, QueueEnv *q) {
    uint32_t sleeping = 0;
    for (uint32_t slot = 0; slot < kOwnerSlots; ++slot) {
        const WaiterRow &row = q->signal->rows[slot];
        uint32_t n = row.sleeping.load();
        if (n != 0 && HolderAlive(s, HeldTag{slot, row.generation.load(), 0})) sleeping += n;
    }
    return sleeping;
}

// The flag lives in the signal file, which every process that has the queue open maps: a get
// asleep in any of them wakes, sees it, and ends; the file itself goes with the queue's
// directory, but the mappings stay valid until they are closed.
void MarkDeleted(qm_store *s, uint64_t id) {
    void *mapped = MapShared(QueueDir(s, id) + "/signal", kSignalFileSize, nullptr);
    if (mapped == nullptr) return;  // never opened, so nobody waits on it
    SignalPage *signal = static_cast<SignalPage *>(mapped);
    signal->deleted.store(1);
    signal->putCount.fetch_add(1);  // a get between its look and its sleep does not sleep
    FutexWakeAll(&signal->putCount);
    munmap(mapped, kSignalFileSize);
}

}  // namespace qmgr

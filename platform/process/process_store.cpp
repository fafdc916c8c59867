// The store of this process: opened once, lazily, by whichever library needs it first.
#include "platform/process/process_store.h"

#include <atomic>
#include <mutex>

namespace platform {

namespace {
std::atomic<qm_store *> openStore{nullptr};
std::mutex openMutex;
}  // namespace

qm_store *ProcessStore(qm_status *status) {
    qm_store *store = openStore.load(std::memory_order_acquire);
    if (store != nullptr) {
        if (status != nullptr) *status = QM_OK;
        return store;
    }
    std::lock_guard<std::mutex> lock(openMutex);
    store = openStore.load(std::memory_order_relaxed);
    qm_status result = QM_OK;
    if (store == nullptr) {
        result = qm_store_open(nullptr, &store);
        if (result != QM_OK) store = nullptr;
        else openStore.store(store, std::memory_order_release);
    }
    if (status != nullptr) *status = result;
    // The store stays open until the process ends: other threads may still be inside a call
    // when static destructors would run.
    return store;
}

}  // namespace platform

// The layout of the store directory that every part of qmgr shares: its sizes, the tag of a
// unit's hold, the signal file and the catalog's entries. Internal to qmgr; the design behind
// it is docs/qmgr.md.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qmgr/qmgr.h"

namespace qmgr {

// Every queue maps this much address space; the file only grows as messages arrive.
constexpr size_t kQueueMapSize = size_t(64) << 30;
constexpr size_t kCatalogMapSize = size_t(256) << 20;
constexpr size_t kUnitLogMapSize = size_t(64) << 20;
// Owner slots: one byte-range lock and one generation per process that has the store open.
constexpr uint32_t kOwnerSlots = 4096;
constexpr off_t kOwnerHeader = 64;
constexpr size_t kOwnerFileSize = kOwnerHeader + kOwnerSlots * sizeof(uint64_t);
// The signal file: its first page, then one WaiterRow per owner slot.
constexpr size_t kSignalPage = 4096;
constexpr size_t kSignalFileSize = kSignalPage + kOwnerSlots * 8;
// A queue's express ring holds express messages up to an eighth of its capacity. It starts at
// the size the queue was created with and doubles while puts find it full, so a queue that only
// carries a few small messages (a sync queue) keeps a small one.
// The store's reserve: what a take, a unit's end, a purge step or a delete writes on a full
// disk is a few pages; a megabyte covers many of them at once.
constexpr off_t kReserveBytes = off_t(1) << 20;
// The owners file's header: the message sequence (4 bytes), then the reserve's flag.
constexpr size_t kReserveFlagOffset = 8;
constexpr uint64_t kDefaultRingBytes = uint64_t(64) << 10;

#pragma pack(push, 1)
// A get taken by a unit: who holds it, in front of the message's record. The same tag, with
// kPendingPut in unitId, marks a put that a unit wrote ahead of its decision. Without the mark
// it is also the key of the unit's record in the unit log.
struct HeldTag {
    uint32_t slot;
    uint32_t generation;
    uint64_t unitId;
};
#pragma pack(pop)
constexpr uint64_t kPendingPut = uint64_t(1) << 63;  // unit ids count up from 1 and never reach it

// The gets of one process that sleep on a queue. The generation is the process's (that of its
// owner slot), set when the process opens the queue's environment, so a row that a dead
// process left behind does not count for the next process of the slot.
struct WaiterRow {
    std::atomic<uint32_t> generation;
    std::atomic<uint32_t> sleeping;
};

// The shared signal file of a queue: a put bumps putCount and wakes the sleepers on it when
// waiters (of every process) is not zero. A process killed while its get slept leaves waiters
// one too high for good, which costs later puts a wake-up call that finds nobody; the count
// that qm_info reports adds up the rows of the living processes instead, so it drops a killed
// sleeper as soon as its process is gone (and its owner slot unlocked).
struct SignalPage {
    std::atomic<uint32_t> putCount;
    std::atomic<uint32_t> waiters;
    std::atomic<uint32_t> deleted;  // set by qm_delete before it wakes every sleeper
    uint8_t firstPageRest[kSignalPage - 3 * sizeof(uint32_t)];
    WaiterRow rows[kOwnerSlots];  // by owner slot
};
static_assert(sizeof(WaiterRow) == 8 && sizeof(SignalPage) == kSignalFileSize, "the signal file's layout");

#pragma pack(push, 1)
struct CatalogEntry {
    uint64_t id;
    char name[QM_MAX_NAME + 1];
};
#pragma pack(pop)

}  // namespace qmgr

// Units of work as one process holds them (behind a qm_unit handle): their puts and gets, and
// what a dead holder's unit decided (unit.cpp). Internal to qmgr.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qmgr/qmgr.h"
#include "qmgr/store_layout.h"

namespace qmgr {

struct QueueEnv;
struct QueueFile;

struct PendingPut {
    QueueEnv *q;
    std::string record;
    uint64_t seq = 0;  // its key once written ahead of the unit's decision
};
constexpr uint64_t kNotInRing = UINT64_MAX;
struct TakenGet {
    QueueEnv *q;
    uint64_t seq;
    uint64_t ringPosition = kNotInRing;  // a get held in place in the express ring
    QueueFile *file = nullptr;           // else the environment that holds it: q or &q->overflow
    bool inHoldTable = false;            // held in the overflow's hold table, not in LMDB
};

}  // namespace qmgr

struct qm_unit {
    qm_store *store;
    uint64_t id;
    uint32_t commitSteps = 0;  // steps of its commit done, for the fault point
    std::vector<qmgr::PendingPut> puts;
    std::vector<qmgr::TakenGet> gets;
    std::vector<qmgr::QueueEnv *> queues;  // the queues of its commit, kept for its next one
};

namespace qmgr {

/// Whether the unit of tag (its kPendingPut mark ignored) has its record in the unit log: a
/// unit of a dead holder with a record committed, one without did not.
bool UnitCommitted(qm_store *s, const HeldTag &tag);
/// What becomes of an entry of the held table whose holder died: a get of a unit that did not
/// commit, and a put of one that did, become messages again; the others go.
inline bool BecomesMessage(const HeldTag &tag, bool committed) { return ((tag.unitId & kPendingPut) != 0) == committed; }

}  // namespace qmgr

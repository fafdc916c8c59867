// The hold table of a queue's express overflow: the gets of open units from the overflow, noted
// in a shared mapping under their holders' names rather than written into LMDB (hold_table.cpp).
// Why, and the rules of its rows, are in docs/qmgr.md, "Holds in the overflow". Internal to qmgr.
#pragma once

#include <cstdint>
#include <string>

#include "qmgr/store_layout.h"

namespace qmgr {

/// The rows a table holds at most: a unit that holds more writes the rest into LMDB's held
/// table, as every hold was written before.
constexpr uint32_t kHoldRows = 32768;
/// The processes that may hold rows at once; one more holds in LMDB.
constexpr uint32_t kHoldHolders = 64;

/// What a get needs to know of the holders: whether any other process holds rows, and the
/// first holder found dead (found false: none).
struct DeadHolder {
    bool found = false;
    uint32_t slot = 0, generation = 0;
};

class HoldTable {
public:
    HoldTable() = default;
    HoldTable(const HoldTable &) = delete;
    HoldTable &operator=(const HoldTable &) = delete;
    ~HoldTable() { Close(); }
    /// Maps the table at path, making it (its blocks reserved) when missing: the caller holds
    /// the lock that keeps the overflow's opener of a new boot apart. 0 or an errno; a table that
    /// cannot be had leaves every hold to LMDB.
    int Open(const std::string &path);
    void Close();
    bool IsOpen() const { return header_ != nullptr; }

    // The calls below need the ring's lock.
    /// Whether a hold for this holder fits: a free row, and a row of the holders for its process.
    bool HasRoom(uint32_t slot, uint32_t generation) const;
    /// The same, doubling the table's rows first when they are all used (up to kHoldRows, as far
    /// as the disk has room).
    bool MakeRoom(uint32_t slot, uint32_t generation);
    /// Adds a hold (HasRoom first: false when it does not fit).
    bool Hold(uint64_t seq, const HeldTag &tag);
    /// Whether a unit holds seq; *past then receives a key past the holds that follow it one by
    /// one, so that no key between seq and *past is a message to take.
    bool SkipHeld(uint64_t seq, uint64_t *past) const;
    bool IsHeld(uint64_t seq) const;
    uint32_t Count() const;
    /// Copies the keys (and, when tags is not null, the holders) of the rows that match (slot
    /// and generation always, the unit unless anyUnit), up to max; returns how many.
    uint32_t RowsOf(const HeldTag &tag, bool anyUnit, uint64_t *seqs, HeldTag *tags, uint32_t max) const;
    /// Copies every key, up to max; returns how many.
    uint32_t AllKeys(uint64_t *out, uint32_t max) const;
    /// Drops the rows that match (as RowsOf); a unit's end or a dead holder's settlement.
    /// Counts as a release when the messages are back in line (giveBack), which the walks
    /// that start past held keys must know of.
    void Drop(const HeldTag &tag, bool anyUnit, bool giveBack);
    /// Bumped by every drop that put messages back in line.
    uint64_t Releases() const;
    /// Whether another process holds rows, and the first holder that died.
    DeadHolder LookAtHolders(uint32_t ownSlot, uint32_t ownGeneration, bool (*alive)(void *, uint32_t, uint32_t),
                             void *context, bool *othersHold) const;
    /// Brackets a commit by notes: a holder that dies in between leaves its unit committed.
    void BeginCommit(const HeldTag &tag);
    void EndCommit();
    /// Whether the commit of the unit of tag was under way when its holder died.
    bool WasCommitting(const HeldTag &tag) const;

private:
    struct Header;
    struct Row;
    Row *Rows() const;
    uint32_t FindRow(uint64_t seq) const;
    void CountHolder(uint32_t slot, uint32_t generation);

    Header *header_ = nullptr;
    size_t mapped_ = 0;
    int fd_ = -1;  // for growing
};

}  // namespace qmgr

// The held table of a queue's environment: holds of units ended, counted for qm_info, and the
// entries of dead holders settled by their units' decisions.
#include "qmgr/held.h"

#include <lmdb.h>

#include <cstring>
#include <utility>
#include <vector>

#include "qmgr/record.h"
#include "qmgr/store_parts.h"
#include "qmgr/unit.h"

namespace qmgr {

// Puts a held get back into line under its old key, so it is ahead of newer messages: its
// record stayed in msgs, so ending the hold is enough. A hold of the older layout carries the
// record after its tag, and the record goes back into msgs.
int ReturnHeld(MDB_txn *txn, QueueFile *q, MDB_val *key, const MDB_val &heldValue) {
    if (heldValue.mv_size > sizeof(HeldTag)) {
        MDB_val v{heldValue.mv_size - sizeof(HeldTag), nullptr};
        int rc = mdb_put(txn, q->msgs, key, &v, MDB_RESERVE);
        if (rc != 0) return rc;
        std::memcpy(v.mv_data, static_cast<const char *>(heldValue.mv_data) + sizeof(HeldTag), v.mv_size);
    }
    return mdb_del(txn, q->held, key, nullptr);
}

int RemoveHeld(MDB_txn *txn, QueueFile *q, MDB_val *key, const MDB_val &heldValue) {
    bool recordInMsgs = heldValue.mv_size == sizeof(HeldTag);
    int rc = mdb_del(txn, q->held, key, nullptr);
    if (rc == 0 && recordInMsgs) rc = mdb_del(txn, q->msgs, key, nullptr);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

bool IsHeld(MDB_txn *txn, QueueFile *q, MDB_val *key) {
    MDB_val v;
    return mdb_get(txn, q->held, key, &v) == 0;
}

bool DecisionCache::Committed(HeldTag tag) {
    tag.unitId &= ~kPendingPut;
    if (tag.slot != last.slot || tag.generation != last.generation || tag.unitId != last.unitId) {
        last = tag;
        committed = UnitCommitted(s, tag);
    }
    return committed;
}

bool HeldNonEmpty(MDB_txn *txn, QueueFile *q) {
    MDB_stat st;
    return mdb_stat(txn, q->held, &st) == 0 && st.ms_entries > 0;
}

int RecoverDeadHolders(qm_store *s, MDB_txn *txn, QueueFile *q, int *returned, int *settled) {
    MDB_cursor *c;
    int rc = mdb_cursor_open(txn, q->held, &c);
    if (rc != 0) return rc;
    std::vector<std::pair<uint64_t, HeldTag>> dead;
    MDB_val k, v;
    for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        HeldTag tag;
        std::memcpy(&tag, v.mv_data, sizeof tag);
        if (!HolderAlive(s, tag)) {
            uint64_t seq;
            std::memcpy(&seq, k.mv_data, sizeof seq);
            dead.emplace_back(seq, tag);
        }
    }
    mdb_cursor_close(c);
    if (rc != MDB_NOTFOUND) return rc;
    DecisionCache decisions{s};
    for (auto &entry : dead) {
        MDB_val key{sizeof entry.first, &entry.first}, value;
        bool message = BecomesMessage(entry.second, decisions.Committed(entry.second));
        rc = mdb_get(txn, q->held, &key, &value);
        if (rc == 0) rc = message ? ReturnHeld(txn, q, &key, value) : RemoveHeld(txn, q, &key, value);
        if (rc != 0) return rc;
        if (message) *returned += 1;
    }
    *settled += int(dead.size());
    return 0;
}

void CountHeld(qm_store *s, QueueFile *q, MDB_txn *txn, qm_queue_info *info, uint64_t nowMs) {
    MDB_cursor *c;
    if (mdb_cursor_open(txn, q->held, &c) != 0) return;
    DecisionCache decisions{s};
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        if (v.mv_size < sizeof(HeldTag)) continue;
        HeldTag tag;
        std::memcpy(&tag, v.mv_data, sizeof tag);
        const char *record = static_cast<const char *>(v.mv_data) + sizeof tag;
        size_t size = v.mv_size - sizeof tag;
        MDB_val inMsgs;
        if (size == 0) {  // a tag alone: the record stayed in msgs
            if (mdb_get(txn, q->msgs, &k, &inMsgs) != 0) continue;
            record = static_cast<const char *>(inMsgs.mv_data);
            size = inMsgs.mv_size;
        }
        if (HolderAlive(s, tag)) {
            if ((tag.unitId & kPendingPut) == 0) ++info->inFlight;  // a pending put is nobody's yet
            continue;
        }
        if (!BecomesMessage(tag, decisions.Committed(tag)) || !RecordValid(record, size)) continue;
        if (Expired(RecordExpiry(record), nowMs)) continue;
        ++info->depth;
        info->bytes += RecordBodyLength(record);
    }
    mdb_cursor_close(c);
}

bool AnyDeadHolder(qm_store *s, QueueFile *f) {
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(f->env, nullptr, MDB_RDONLY, &txn) != 0) return true;  // the write will tell
    MDB_cursor *c = nullptr;
    bool dead = false;
    if (mdb_cursor_open(txn, f->held, &c) == 0) {
        MDB_val k, v;
        for (int r = mdb_cursor_get(c, &k, &v, MDB_FIRST); r == 0 && !dead; r = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
            HeldTag tag;
            if (v.mv_size < sizeof tag) continue;
            std::memcpy(&tag, v.mv_data, sizeof tag);
            dead = !HolderAlive(s, tag);
        }
        mdb_cursor_close(c);
    }
    mdb_txn_abort(txn);
    return dead;
}

int SettleDeadHoldersIn(MDB_txn *txn, qm_store *s, QueueFile *f, int *returned) {
    int settled = 0;
    return HeldNonEmpty(txn, f) ? RecoverDeadHolders(s, txn, f, returned, &settled) : 0;
}

}  // namespace qmgr

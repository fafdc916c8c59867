// The unit log's sweep: the records that units of dead holders left, removed once no entry of
// their units is left to decide by them.
#include "qmgr/unit_log.h"

#include "qmgr/held.h"
#include "qmgr/overflow_holds.h"
#include "qmgr/qmgr.h"
#include "qmgr/queue_env.h"
#include "qmgr/store_layout.h"
#include "qmgr/store_parts.h"
#include "qmgr/take.h"

#include <lmdb.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

using namespace qmgr;

// A holder killed between its decision and the end of its commit leaves its record, and the
// gets that later settle its parts read it but cannot tell whether they settled the last one:
// the other parts lie in other queues, some maybe settled by the holder itself before it died.
// So the store's open, which follows the deaths that leave records, looks at the queues a dead
// holder's record names, settles their rings as their next gets would (the record decides them),
// and removes the record once none of them holds an entry of a dead holder. A holder still alive keeps its records: its commit is under
// way, or it keeps a part it could not write (see ApplyParts in unit.cpp).

namespace {

// A record of a dead holder: its key and the ids of its unit's queues. A record of an older
// version names none (its value is one byte): then every queue may hold a part.
struct DeadRecord {
    HeldTag key;
    std::vector<uint64_t> queues;
    bool everyQueue = false;
};

int ReadDeadRecords(qm_store *s, std::vector<DeadRecord> *out) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(s->unitLog, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return rc;
    MDB_cursor *c = nullptr;
    rc = mdb_cursor_open(txn, s->unitRecords, &c);
    MDB_val k, v;
    for (int r = rc == 0 ? mdb_cursor_get(c, &k, &v, MDB_FIRST) : rc; r == 0; r = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        if (k.mv_size != sizeof(HeldTag)) continue;
        DeadRecord d;
        std::memcpy(&d.key, k.mv_data, sizeof d.key);
        if (HolderAlive(s, d.key)) continue;
        d.everyQueue = v.mv_size % sizeof(uint64_t) != 0;
        if (!d.everyQueue) {
            d.queues.resize(v.mv_size / sizeof(uint64_t));
            if (!d.queues.empty()) std::memcpy(d.queues.data(), v.mv_data, v.mv_size);
        }
        out->push_back(std::move(d));
    }
    if (c != nullptr) mdb_cursor_close(c);
    mdb_txn_abort(txn);
    return rc;
}

int ReadCatalog(qm_store *s, std::vector<CatalogEntry> *out) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(s->catalog, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return rc;
    MDB_cursor *c = nullptr;
    rc = mdb_cursor_open(txn, s->queues, &c);
    MDB_val k, v;
    for (int r = rc == 0 ? mdb_cursor_get(c, &k, &v, MDB_FIRST) : rc; r == 0; r = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        if (v.mv_size != sizeof(CatalogEntry)) continue;
        CatalogEntry e;
        std::memcpy(&e, v.mv_data, sizeof e);
        e.name[QM_MAX_NAME] = '\0';
        out->push_back(e);
    }
    if (c != nullptr) mdb_cursor_close(c);
    mdb_txn_abort(txn);
    return rc;
}

// The ring's entries of dead holders are settled as its next get would settle them (the ring's
// lock is waited for only while its holder runs), and so are the rows of the overflow's hold
// table that need no write (their takes fit the notes). The file's and the overflow's are left to
// their next gets, and only read here: settling them takes a write transaction, and a process
// stopped inside its own write of the queue's file holds that environment's writer for as long
// as it stays stopped, which would make every open of the store wait. A record whose queues
// still hold such entries stays for an open after those gets.
bool SettleOpenQueue(qm_store *s, QueueEnv *q) {
    if (LockRing(q, LaterLockWait(s)) != QM_OK) return false;
    SettleDeadRingHolders(s, q);
    bool othersHold = false, deadInTable = false;
    SettleDeadTableHolders(s, q, &othersHold, false, &deadInTable);  // the overflow's hold table likewise
    q->ring.Unlock();
    return !deadInTable && !AnyDeadHolder(s, q) && !AnyDeadHolder(s, &q->overflow);
}

// Whether no entry of a dead holder is left in the queue; a queue deleted since holds none.
bool SettleQueue(qm_store *s, const CatalogEntry &entry) {
    CatalogEntry found;
    QueueEnv *q = nullptr;
    qm_status st = AcquireNamedEnv(s, entry.name, &found, &q);
    if (st == QM_NOT_FOUND) return true;
    if (st != QM_OK) return false;
    bool settled = found.id != entry.id || SettleOpenQueue(s, q);
    ReleaseEnv(s, q);
    return settled;
}

int RemoveRecords(qm_store *s, const std::vector<HeldTag> &keys) {
    return WithReserve(s, [s, &keys] { return DeleteEachIn(s->unitLog, s->unitRecords, keys.data(), sizeof(HeldTag), keys.size()); });
}

}  // namespace

namespace qmgr {

void SweepUnitLog(qm_store *s) {
    std::vector<DeadRecord> dead;
    if (ReadDeadRecords(s, &dead) != 0 || dead.empty()) return;
    std::vector<CatalogEntry> catalog;
    if (ReadCatalog(s, &catalog) != 0) return;
    std::map<uint64_t, bool> settled;  // by queue id: each queue once, however many records name it
    auto settle = [s, &settled](const CatalogEntry &e) {
        auto it = settled.find(e.id);
        if (it == settled.end()) it = settled.emplace(e.id, SettleQueue(s, e)).first;
        return it->second;
    };
    std::vector<HeldTag> unneeded;
    for (const DeadRecord &d : dead) {
        bool all = true;
        for (const CatalogEntry &e : catalog) {
            bool named = d.everyQueue || std::find(d.queues.begin(), d.queues.end(), e.id) != d.queues.end();
            if (named && !settle(e)) all = false;
        }
        if (all) unneeded.push_back(d.key);
    }
    if (!unneeded.empty()) RemoveRecords(s, unneeded);
}

}  // namespace qmgr

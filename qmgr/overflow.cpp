// A queue's express overflow: the LMDB environment that takes the express messages its ring
// has no room for, written without flushes and emptied at a new boot as the ring is; the
// spill that moves the ring's oldest messages into it in one transaction; and the batched
// deletion of messages that gets took from the queue's file or from the overflow (see
// "The overflow and batches" in docs/qmgr.md).
#include "qmgr/overflow.h"

#include "qmgr/futex.h"
#include "qmgr/overflow_room.h"
#include "qmgr/qmgr.h"
#include "qmgr/queue_env.h"
#include "qmgr/record.h"
#include "qmgr/store_parts.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace qmgr;

namespace {

constexpr size_t kBootIdBytes = 40;

int LockWhole(int fd, short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &fl) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// Under the boot file's lock: an overflow written in an earlier boot goes (its express
// messages do not outlive the machine, and an unflushed environment may not be whole after a
// crash), and the boot file names this boot. The first process of a boot to open the queue does
// it; the lock keeps the others out until the environment is there again.
int ForgetEarlierBoot(const std::string &dir, int bootFd) {
    char seen[kBootIdBytes] = {}, now[kBootIdBytes];
    ReadBootId(now);
    ssize_t n = pread(bootFd, seen, sizeof seen, 0);
    if (n == ssize_t(sizeof seen) && std::memcmp(seen, now, sizeof now) == 0) return 0;
    for (const char *f : {"/data.mdb", "/lock.mdb", "/holds"})
        if (unlink((dir + f).c_str()) != 0 && errno != ENOENT) return errno;
    if (pwrite(bootFd, now, sizeof now, 0) != ssize_t(sizeof now)) return errno;
    return 0;
}

// The highest sequence number that spills have committed into the overflow.
uint64_t SpilledUpTo(MDB_txn *txn, QueueFile *f) {
    MDB_val k{7, const_cast<char *>("spilled")}, v;
    uint64_t last = 0;
    if (mdb_get(txn, f->meta, &k, &v) == 0 && v.mv_size == sizeof last) std::memcpy(&last, v.mv_data, sizeof last);
    return last;
}

// The spill's transaction: the records keep their ring sequence numbers as keys. Keys come in
// order within a spill, and mostly after the overflow's last one (a message too big for the
// ring, or one a unit gave back, may lie beyond): those are appended.
class OverflowSink : public SpillSink {
public:
    explicit OverflowSink(QueueFile *f) : f_(f) {}
    ~OverflowSink() {
        if (txn_ != nullptr) mdb_txn_abort(txn_);
    }
    qm_status status = QM_OK;

    bool Write(const RingEntry *e) override {
        if (txn_ == nullptr && !Begin()) return false;
        const char *record = reinterpret_cast<const char *>(e + 1);
        uint64_t seq = e->seq;
        MDB_val k{sizeof seq, &seq}, v{RecordSizeOf(record), const_cast<char *>(record)};
        int rc = mdb_put(txn_, f_->msgs, &k, &v, seq > last_ ? MDB_APPEND : 0);
        if (rc != 0) return Fail(FromMdb(rc));
        last_ = std::max(last_, seq);
        return true;
    }

    bool Commit(uint64_t lastSeq) override {
        MDB_val k{7, const_cast<char *>("spilled")}, v{sizeof lastSeq, &lastSeq};
        int rc = mdb_put(txn_, f_->meta, &k, &v, 0);
        if (rc == 0) rc = mdb_txn_commit(txn_);
        else mdb_txn_abort(txn_);
        txn_ = nullptr;
        qm_store *s = f_->queue->store;
        if (rc == 0 && s->faultSpill != 0 && s->spills.fetch_add(1) + 1 == s->faultSpill) raise(SIGKILL);
        if (rc == 0) f_->queue->ring.ForgetTaken(f_->notes, taken_, takenCount_, MonoNs());
        return rc == 0 || Fail(FromMdb(rc));
    }

private:
    bool Begin() {
        int rc = mdb_txn_begin(f_->env, nullptr, 0, &txn_);
        if (rc != 0) {
            txn_ = nullptr;
            return Fail(FromMdb(rc));
        }
        qm_status st = CheckPutRoom(txn_, f_, size_t(kSpillBytes));
        if (st != QM_OK) return Fail(st);
        AllocateOverflowAhead(txn_, f_, size_t(kSpillBytes));
        // The overflow's notes ride on the spill's transaction: the spill holds the ring's lock.
        takenCount_ = TakenUnlocked(f_, taken_);
        rc = DeleteTakenIn(txn_, f_, taken_, takenCount_);
        if (rc != 0) return Fail(FromMdb(rc));
        MDB_cursor *c;
        MDB_val k, v;
        if (mdb_cursor_open(txn_, f_->msgs, &c) == 0) {
            if (mdb_cursor_get(c, &k, &v, MDB_LAST) == 0) std::memcpy(&last_, k.mv_data, sizeof last_);
            mdb_cursor_close(c);
        }
        return true;
    }
    bool Fail(qm_status st) {
        status = st;
        return false;
    }

    QueueFile *f_;
    MDB_txn *txn_ = nullptr;
    uint64_t last_ = 0;
    uint64_t taken_[kTakenMax];
    uint32_t takenCount_ = 0;
};

}  // namespace

namespace qmgr {

int ForgetOverflowOfEarlierBoot(const std::string &queueDir) {
    std::string dir = queueDir + "/overflow";
    int bootFd = open((dir + "/boot").c_str(), O_RDWR | O_CLOEXEC);
    if (bootFd < 0) return errno == ENOENT ? 0 : errno;
    int e = LockWhole(bootFd, F_WRLCK);
    if (e == 0) e = ForgetEarlierBoot(dir, bootFd);
    LockWhole(bootFd, F_UNLCK);
    close(bootFd);
    return e;
}

qm_status OpenOverflow(QueueEnv *q) {
    std::string dir = q->dir + "/overflow";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return IoError(errno);
    int bootFd = open((dir + "/boot").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (bootFd < 0) return IoError(errno);
    int e = LockWhole(bootFd, F_WRLCK);
    if (e == 0) e = ForgetEarlierBoot(dir, bootFd);
    q->overflow.notes = kOverflowNotes;
    qm_status st = e == 0 ? OpenQueueFile(q, &q->overflow, dir, MDB_NOSYNC | MDB_NOMETASYNC) : IoError(e);
    // Without its hold table (no room for it) the overflow's holds are written into LMDB.
    if (st == QM_OK && q->holds.Open(dir + "/holds") == 0) q->overflow.holds = &q->holds;
    LockWhole(bootFd, F_UNLCK);
    close(bootFd);
    return st;
}

uint64_t OverflowSpilledUpTo(void *context) {
    QueueFile *f = &static_cast<QueueEnv *>(context)->overflow;
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(f->env, nullptr, MDB_RDONLY, &txn) != 0) return 0;
    uint64_t last = SpilledUpTo(txn, f);
    mdb_txn_abort(txn);
    return last;
}

qm_status SpillRing(QueueEnv *q) {
    OverflowSink sink(&q->overflow);
    size_t bytes = size_t(std::min<uint64_t>(q->ring.Capacity() / 8 + 1, kSpillBytes));
    q->ring.Spill(bytes, &sink);
    return sink.status;
}

uint32_t TakenUnlocked(QueueFile *f, uint64_t *seqs) {
    return f->queue->ring.Taken(f->notes, seqs, kTakenLimit[f->notes]);
}

uint32_t CopyTaken(QueueFile *f, uint64_t *seqs, RingLockWait wait) {
    if (LockRing(f->queue, wait) != QM_OK) return 0;
    uint32_t n = TakenUnlocked(f, seqs);
    f->queue->ring.Unlock();
    return n;
}

// In the order of their keys, through one cursor: the notes mostly lie one after another, and
// after a deletion the cursor stands on the next record, so most cost no search of their own.
int DeleteTakenIn(MDB_txn *txn, QueueFile *f, const uint64_t *seqs, uint32_t count) {
    if (count == 0) return 0;
    uint64_t sorted[kTakenMax];
    std::copy(seqs, seqs + count, sorted);
    if (!std::is_sorted(sorted, sorted + count)) std::sort(sorted, sorted + count);
    MDB_cursor *c;
    int rc = mdb_cursor_open(txn, f->msgs, &c);
    if (rc != 0) return rc;
    bool standing = false;  // on the record after the last one deleted
    MDB_val k, v;
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        uint64_t seq = sorted[i];
        bool there = standing && mdb_cursor_get(c, &k, &v, MDB_GET_CURRENT) == 0 && k.mv_size == sizeof seq &&
                     std::memcmp(k.mv_data, &seq, sizeof seq) == 0;
        if (!there) {
            k = MDB_val{sizeof seq, &seq};
            rc = mdb_cursor_get(c, &k, &v, MDB_SET);
            there = rc == 0;
            if (rc == MDB_NOTFOUND) rc = 0;
        }
        if (there) rc = mdb_cursor_del(c, 0);
        standing = there && rc == 0;
    }
    mdb_cursor_close(c);
    return rc;
}

void ForgetTaken(QueueFile *f, const uint64_t *seqs, uint32_t count, RingLockWait wait) {
    if (count == 0 || LockRing(f->queue, wait) != QM_OK) return;
    f->queue->ring.ForgetTaken(f->notes, seqs, count, MonoNs());
    f->queue->ring.Unlock();
}

qm_status DeleteTaken(QueueFile *f, RingLockWait wait) {
    uint64_t seqs[kTakenMax];
    uint32_t n = CopyTaken(f, seqs, wait);
    if (n == 0) return QM_OK;
    // Deleted in one transaction (flushed, in the file, as its every commit is); notes added
    // meanwhile stay for the next batch.
    bool drained = false;
    int rc = WithRoomIn(f, [f, &seqs, n, &drained] {
        MDB_txn *txn = nullptr;
        int r = mdb_txn_begin(f->env, nullptr, 0, &txn);
        if (r != 0) return r;
        r = DeleteTakenIn(txn, f, seqs, n);
        if (r != 0) {
            mdb_txn_abort(txn);
            return r;
        }
        drained = OverflowEmptyIn(txn, f);
        return mdb_txn_commit(txn);
    });
    if (rc != 0) return FromMdb(rc);
    qm_store *s = f->queue->store;
    if (s->faultTaken != 0 && s->takenBatches.fetch_add(1) + 1 == s->faultTaken) raise(SIGKILL);
    ForgetTaken(f, seqs, n, wait);
    // A drained overflow's pages only wait for the next spill: on a full disk any put needs them more.
    if (drained) GiveBackDrainedOverflowRoom(f);
    return QM_OK;
}

}  // namespace qmgr

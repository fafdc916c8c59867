// The express overflow's room: gives the disk blocks of its free pages back to the file system.
//
// A purged or drained overflow keeps the blocks it grew to, and the queue's file, or any other,
// could not grow on a full disk. An LMDB file never shrinks, and other processes map it, so it is
// not truncated: its free pages are punched out as holes (the file keeps its size). The overflow
// is opened without MDB_WRITEMAP, so LMDB writes a page it takes from its free list again with
// pwrite, which allocates the blocks anew (or fails with ENOSPC, as any write on a full disk
// does) and never writes through the map into a hole. Everything happens inside a write
// transaction, so no writer of any process can take one of these pages meanwhile; a page is
// punched only when LMDB itself could hand it out: freed by a transaction older than both the
// last committed one and every live reader's snapshot (LMDB's own rule, in mdb_find_oldest), or
// past the last page the environment uses.
//
// LMDB hands out its oldest free pages first. After a give-back those are holes, and the pages
// that later transactions free wait behind them: on a disk that others filled meanwhile, every
// write of the overflow needs new blocks until the holes are used up. Puts then find the store
// full, as they should; takes, which write a few pages too, punch what they freed themselves
// once the store's reserve is spent (MakeRoomIn), so that they go on.
#include "qmgr/overflow_room.h"

#include "qmgr/queue_env.h"
#include "qmgr/store_parts.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <lmdb.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// LMDB's free database, and the words of its records: the id of the transaction that freed
// the pages as the key, then a list whose first word is the number of page numbers after it.
// Pages 0 and 1 are the meta pages, never free.
constexpr MDB_dbi kFreeDbi = 0;
using LmdbWord = size_t;
constexpr uint64_t kFirstDataPage = 2;

// One write that moves the environment's last transaction on, so that the pages that the one
// before freed (a purge's last step, the deletion that drained the overflow) are old enough to
// give back.
int CommitOneWrite(qmgr::QueueFile *f) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(f->env, nullptr, 0, &txn);
    if (rc != 0) return rc;
    MDB_val k{10, const_cast<char *>("room_given")}, v;
    uint64_t times = 0;
    if (mdb_get(txn, f->meta, &k, &v) == 0 && v.mv_size == sizeof times) std::memcpy(&times, v.mv_data, sizeof times);
    ++times;
    v = MDB_val{sizeof times, &times};
    rc = mdb_put(txn, f->meta, &k, &v, 0);
    if (rc == 0) return mdb_txn_commit(txn);
    mdb_txn_abort(txn);
    return rc;
}

// A line of mdb_reader_list: "pid thread txnid" of a reader in a transaction ("-" for none).
int NoteReader(const char *line, void *context) {
    uint64_t snapshot;
    if (sscanf(line, "%*d %*x %" SCNu64, &snapshot) == 1) {
        uint64_t *oldest = static_cast<uint64_t *>(context);
        *oldest = std::min(*oldest, snapshot);
    }
    return 0;
}

// Pages freed by a transaction below this id are seen by nobody: the oldest snapshot a reader
// holds, or the last committed transaction (the one before the writer's).
uint64_t OldestVisible(MDB_txn *writer) {
    uint64_t oldest = uint64_t(mdb_txn_id(writer)) - 1;
    mdb_reader_list(mdb_txn_env(writer), NoteReader, &oldest);
    return oldest;
}

// The transactions whose freed pages a punch looks at: from..before-1.
struct FreedBy {
    uint64_t from, before;
};

// The free pages that the transactions of `by` freed, as the free database lists them; a number
// outside the pages in use (lastPage the last of them) is passed by.
int FreePages(MDB_txn *txn, FreedBy by, uint64_t lastPage, std::vector<uint64_t> *pages) {
    MDB_cursor *c = nullptr;
    int rc = mdb_cursor_open(txn, kFreeDbi, &c);
    if (rc != 0) return rc;
    LmdbWord from = LmdbWord(by.from);
    MDB_val k{sizeof from, &from}, v;
    try {
        for (rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
            LmdbWord freedBy, count;
            if (k.mv_size != sizeof freedBy || v.mv_size < sizeof count) continue;
            std::memcpy(&freedBy, k.mv_data, sizeof freedBy);
            if (freedBy >= by.before) break;  // the keys ascend
            std::memcpy(&count, v.mv_data, sizeof count);
            if (count >= v.mv_size / sizeof(LmdbWord)) continue;  // not a whole list: leave it be
            const char *words = static_cast<const char *>(v.mv_data) + sizeof count;
            for (LmdbWord i = 0; i < count; ++i) {
                LmdbWord page;
                std::memcpy(&page, words + i * sizeof page, sizeof page);
                if (page >= kFirstDataPage && page <= lastPage) pages->push_back(page);
            }
        }
    } catch (const std::bad_alloc &) {
        rc = ENOMEM;  // without room for the list the blocks stay, and the overflow works as before
    }
    mdb_cursor_close(c);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

// Inside the writer's transaction, which keeps every other writer out until the pages are
// punched. LMDB opens a cursor on its free database only in a read-only transaction: one begun
// now sees what the writer sees (nothing is written in between), and its own snapshot is the
// last committed one, so it holds back no page.
int ListFreePages(MDB_txn *writer, FreedBy by, uint64_t lastPage, std::vector<uint64_t> *pages) {
    MDB_txn *read = nullptr;
    int rc = mdb_txn_begin(mdb_txn_env(writer), nullptr, MDB_RDONLY, &read);
    if (rc != 0) return rc;
    rc = FreePages(read, by, lastPage, pages);
    mdb_txn_abort(read);
    return rc;
}

// Punches out bytes from offset; false when the file system cannot (nothing is lost then).
bool Punch(int fd, off_t offset, off_t bytes) {
    return bytes <= 0 || fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, bytes) == 0;
}

// The free pages, as runs of neighbours, and the file past the last page in use (pages that a
// commit which failed wrote there); whether every punch went through.
bool PunchFreePages(MDB_env *env, std::vector<uint64_t> *freePages, uint64_t lastPage) {
    MDB_stat stat;
    mdb_filehandle_t fd;
    struct stat file;
    if (mdb_env_stat(env, &stat) != 0 || mdb_env_get_fd(env, &fd) != 0 || fstat(fd, &file) != 0) return false;
    const off_t pageSize = off_t(stat.ms_psize);
    std::vector<uint64_t> &pages = *freePages;
    std::sort(pages.begin(), pages.end());
    for (size_t i = 0; i < pages.size();) {
        size_t j = i + 1;
        while (j < pages.size() && pages[j] <= pages[j - 1] + 1) ++j;
        if (!Punch(fd, off_t(pages[i]) * pageSize, off_t(pages[j - 1] - pages[i] + 1) * pageSize)) return false;
        i = j;
    }
    off_t end = (off_t(lastPage) + 1) * pageSize;
    return Punch(fd, end, file.st_size - end);
}

// Below this much free room a file system counts as short of it whatever the overflow holds:
// one queue's ring, growing to its default limit, takes as much at once.
constexpr uint64_t kShortOfRoom = uint64_t(64) << 20;

// Whether the file system has less room free than kShortOfRoom, or than the overflow's blocks.
bool ShortOfRoom(MDB_env *env) {
    mdb_filehandle_t fd;
    struct stat file;
    struct statvfs fs;
    if (mdb_env_get_fd(env, &fd) != 0 || fstat(fd, &file) != 0 || fstatvfs(fd, &fs) != 0) return true;
    uint64_t held = uint64_t(file.st_blocks) * 512, free = uint64_t(fs.f_bavail) * fs.f_frsize;
    return free < std::max(held, kShortOfRoom);
}

// Punches the free pages that nobody can see any more, inside a write transaction that keeps
// every other writer out; whether the file holds fewer blocks afterwards. The pages of the
// transactions this process punched for already are holes still: LMDB keeps a list it took
// pages from under the list's old key, and writes the pages it takes anew under newer ones.
// Never with MDB_WRITEMAP, where LMDB would write into a hole through the map (SIGBUS on a
// full disk).
bool PunchOldFreePages(qmgr::QueueFile *f) {
    mdb_filehandle_t fd;
    struct stat before, after;
    unsigned flags = 0;
    if (mdb_env_get_flags(f->env, &flags) != 0 || (flags & MDB_WRITEMAP) != 0 || mdb_env_get_fd(f->env, &fd) != 0 ||
        fstat(fd, &before) != 0)
        return false;
    MDB_txn *txn = nullptr;
    if (mdb_txn_begin(f->env, nullptr, 0, &txn) != 0) return false;
    MDB_envinfo info;  // the last committed transaction's, as the writer sees it
    FreedBy by{f->punchedBelow, OldestVisible(txn)};
    std::vector<uint64_t> pages;
    if (mdb_env_info(f->env, &info) == 0 && ListFreePages(txn, by, info.me_last_pgno, &pages) == 0 &&
        PunchFreePages(f->env, &pages, info.me_last_pgno))
        f->punchedBelow = std::max(f->punchedBelow, by.before);
    f->allocatedUpTo = f->aheadLeft = 0;  // what was allocated ahead may be holes now
    mdb_txn_abort(txn);  // it wrote nothing
    return fstat(fd, &after) == 0 && after.st_blocks < before.st_blocks;
}

// How far past what a write needs the overflow's blocks are allocated: a quarter of the file,
// from 4 MiB to 32 MiB, so that a small overflow holds little room it does not use and a large
// one allocates seldom.
constexpr uint64_t kAheadLeast = uint64_t(4) << 20, kAheadMost = uint64_t(32) << 20;

// Whether the file system keeps more than kShortOfRoom free after `bytes` more are allocated.
bool RoomToSpare(int fd, uint64_t bytes) {
    struct statvfs fs;
    return fstatvfs(fd, &fs) == 0 && uint64_t(fs.f_bavail) * fs.f_frsize >= bytes + kShortOfRoom;
}

}  // namespace

namespace qmgr {

// LMDB writes the pages it takes with pwrite, and the file system allocates the block of each
// page it writes into a hole or past the end under that write (with delayed allocation, a
// reservation per page): a third of the write of a large message. Allocated ahead in steps,
// blocks cost one fallocate a step. LMDB takes the lowest free pages first, so the steps walk
// the file from its start (where a purge's punched-out pages lie) to its end and past it,
// over what is allocated already at the cost of a look at the file's extents; the file's
// length grows with them, so that a give-back punches them out with the rest.
void AllocateOverflowAhead(MDB_txn *txn, QueueFile *f, size_t bytes) {
    if (f != &f->queue->overflow) return;
    if (bytes <= f->aheadLeft) {
        f->aheadLeft -= bytes;
        return;
    }
    MDB_envinfo info;
    MDB_stat stat, freeList;
    mdb_filehandle_t fd;
    if (mdb_env_info(f->env, &info) != 0 || mdb_env_stat(f->env, &stat) != 0 || mdb_env_get_fd(f->env, &fd) != 0 ||
        mdb_stat(txn, kFreeDbi, &freeList) != 0)
        return;
    const uint64_t end = (uint64_t(info.me_last_pgno) + 1) * stat.ms_psize;
    // Without free pages every write goes past the end.
    const uint64_t from = freeList.ms_entries == 0 ? std::max(f->allocatedUpTo, end) : f->allocatedUpTo;
    const uint64_t step = std::min(std::max(end / 4, kAheadLeast), kAheadMost);
    const uint64_t to = from + bytes + step;
    if (!RoomToSpare(fd, to - from) || fallocate(fd, 0, off_t(from), off_t(to - from)) != 0) return;
    f->allocatedUpTo = to;
    f->aheadLeft = step;
}

bool OverflowEmptyIn(MDB_txn *txn, QueueFile *f) {
    MDB_stat st;
    return f == &f->queue->overflow && mdb_stat(txn, f->msgs, &st) == 0 && st.ms_entries == 0;
}

void GiveBackOverflowRoom(QueueFile *f) {
    mdb_reader_check(f->env, nullptr);  // a dead process's reader slot would hold every page
    // On a full disk the commit may find no room before the punch has made some.
    bool moved = CommitOneWrite(f) == 0;
    PunchOldFreePages(f);
    if (!moved && CommitOneWrite(f) == 0) PunchOldFreePages(f);
}

void GiveBackDrainedOverflowRoom(QueueFile *f) {
    if (ShortOfRoom(f->env)) GiveBackOverflowRoom(f);
}

bool MakeRoomIn(qm_store *s, QueueFile *f) {
    return UseReserve(s) || (f == &f->queue->overflow && PunchOldFreePages(f));
}

}  // namespace qmgr

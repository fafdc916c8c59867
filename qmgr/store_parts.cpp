// The parts of a store directory that the rest of qmgr builds on: statuses, owner slots and
// whether their holders live, shared mappings and LMDB environments, the catalog and names.
#include "qmgr/store_parts.h"

#include "qmgr/qmgr.h"
#include "qmgr/store_layout.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace qmgr;

namespace {

std::atomic<uint64_t> *Generation(qm_store *s, uint32_t slot) {
    return reinterpret_cast<std::atomic<uint64_t> *>(s->owners + kOwnerHeader) + slot;
}

std::atomic<uint32_t> *ReserveGiven(qm_store *s) {
    return reinterpret_cast<std::atomic<uint32_t> *>(s->owners + kReserveFlagOffset);
}

std::string ReservePath(qm_store *s) { return s->dir + "/reserve"; }

// Less free than the reserve: what a short write on a full disk looks like from outside.
bool DiskAllButFull(qm_store *s) {
    struct statvfs v;
    return statvfs(s->dir.c_str(), &v) == 0 && uint64_t(v.f_bavail) * v.f_frsize < uint64_t(kReserveBytes);
}

// Allocates the reserve's blocks as far as the disk has them, in steps so that a disk with
// less free than the whole reserve still gives it what it has; the flag clears once whole.
void GrowReserve(qm_store *s) {
    int fd = open(ReservePath(s).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st;
    off_t have = fstat(fd, &st) == 0 ? st.st_size : 0;
    for (off_t step : {off_t(64) << 10, off_t(4) << 10}) {
        while (have < kReserveBytes) {
            off_t n = std::min(step, kReserveBytes - have);
            if (posix_fallocate(fd, have, n) != 0) break;
            have += n;
        }
    }
    close(fd);
    if (have >= kReserveBytes) ReserveGiven(s)->store(0);
}

bool LockByte(int fd, uint32_t slot, int cmd, struct flock *fl) {
    std::memset(fl, 0, sizeof *fl);
    fl->l_type = F_WRLCK;
    fl->l_whence = SEEK_SET;
    fl->l_start = off_t(slot);
    fl->l_len = 1;
    return fcntl(fd, cmd, fl) == 0;
}

}  // namespace

namespace qmgr {

thread_local int lastErrno = 0;

qm_status IoError(int err) {
    lastErrno = err;
    return QM_IO_ERROR;
}

qm_status FromMdb(int rc) {
    if (rc == 0) return QM_OK;
    if (rc == ENOMEM) return QM_NO_MEMORY;
    if (rc == MDB_MAP_FULL) return IoError(ENOSPC);
    return IoError(rc > 0 ? rc : EIO);
}

bool OutOfRoom(qm_store *s) {
    int e = lastErrno;
    if (e == EIO && DiskAllButFull(s)) e = ENOSPC;
    if (e != ENOSPC && e != EDQUOT) return false;
    lastErrno = ENOSPC;
    return true;
}

bool NoRoom(qm_store *s, int rc) {
    if (rc == MDB_MAP_FULL || rc == ENOSPC || rc == EDQUOT) return true;
    return rc == EIO && DiskAllButFull(s);
}

bool UseReserve(qm_store *s) {
    ReserveGiven(s)->store(1);  // before the blocks go, so that puts take them back
    int fd = open(ReservePath(s).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool had = fstat(fd, &st) == 0 && st.st_size > 0 && ftruncate(fd, 0) == 0;
    close(fd);
    return had;
}

void RefillReserve(qm_store *s) {
    if (ReserveGiven(s)->load(std::memory_order_relaxed) != 0) GrowReserve(s);
}

void MakeReserve(qm_store *s) {
    struct stat st;
    if (stat(ReservePath(s).c_str(), &st) == 0 && st.st_size >= kReserveBytes) return;
    ReserveGiven(s)->store(1);
    GrowReserve(s);
}

std::atomic<uint32_t> *MessageSequence(qm_store *s) {
    return reinterpret_cast<std::atomic<uint32_t> *>(s->owners);
}

// A holder is alive while its process keeps the lock on its slot and the slot still carries
// the holder's generation (a later process may have taken the slot over).
bool SlotOwnerAlive(qm_store *s, uint32_t slot, uint32_t generation, uint32_t mask) {
    if (slot == s->slot && ((generation ^ s->generation) & mask) == 0) return true;
    if (slot >= kOwnerSlots) return false;
    struct flock fl;
    if (!LockByte(s->ownersFd, slot, F_GETLK, &fl)) return true;  // cannot tell: leave it
    if (fl.l_type == F_UNLCK) return false;
    return ((uint32_t(Generation(s, slot)->load()) ^ generation) & mask) == 0;
}

int DeleteEachIn(MDB_env *env, MDB_dbi dbi, const void *keys, size_t keySize, size_t count) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc != 0) return rc;
    for (size_t i = 0; i < count && rc == 0; ++i) {
        MDB_val k{keySize, const_cast<char *>(static_cast<const char *>(keys) + i * keySize)};
        rc = mdb_del(txn, dbi, &k, nullptr);
        if (rc == MDB_NOTFOUND) rc = 0;
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        return rc;
    }
    return mdb_txn_commit(txn);
}

bool HolderAlive(qm_store *s, const HeldTag &tag) { return SlotOwnerAlive(s, tag.slot, tag.generation, UINT32_MAX); }

// The kernel names the holder of a conflicting record lock: the process that keeps the slot.
pid_t SlotOwnerPid(qm_store *s, uint32_t slot) {
    if (slot == s->slot) return getpid();
    struct flock fl;
    if (slot >= kOwnerSlots || !LockByte(s->ownersFd, slot, F_GETLK, &fl) || fl.l_type == F_UNLCK) return 0;
    return fl.l_pid;
}

// The state is the field after the command's name in parentheses, which may itself hold ')'.
bool ProcessStopped(pid_t pid) {
    if (pid <= 0) return false;
    char path[32], text[512];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char *end = std::strrchr(text, ')');
    return end != nullptr && end[1] == ' ' && (end[2] == 'T' || end[2] == 't');
}

qm_status TakeOwnerSlot(qm_store *s) {
    for (uint32_t i = 0; i < kOwnerSlots; ++i) {
        struct flock fl;
        if (LockByte(s->ownersFd, i, F_SETLK, &fl)) {
            s->slot = i;
            s->generation = uint32_t(Generation(s, i)->fetch_add(1) + 1);
            return QM_OK;
        }
        if (errno != EACCES && errno != EAGAIN) return IoError(errno);
    }
    return IoError(EUSERS);
}

void *MapShared(const std::string &path, size_t size, int *fdOut) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    // Zeroes are a valid first state, so whoever comes first just sizes the file. Its blocks
    // are reserved, so that a full disk fails the open rather than a store to the mapping.
    int grown = 0;
    if (fstat(fd, &st) != 0 || (size_t(st.st_size) < size && (grown = posix_fallocate(fd, 0, off_t(size))) != 0)) {
        int e = grown != 0 ? grown : errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (fdOut != nullptr) {
        *fdOut = fd;
    } else {
        close(fd);
    }
    return p;
}

bool RingBytesFor(uint64_t asked, uint64_t *ringBytes) {
    uint64_t bytes = asked;
    const char *setting = getenv("WENDMARK_QM_RING_BYTES");
    if (bytes == 0 && setting != nullptr && *setting != '\0' && !qm_parse_size(setting, &bytes)) return false;
    if (bytes == 0) bytes = kDefaultRingBytes;
    if (bytes < QM_MIN_RING_BYTES || bytes > QM_MAX_RING_BYTES) return false;
    *ringBytes = (bytes + 15) & ~uint64_t(15);
    return true;
}

// LMDB sizes its lock file with ftruncate, which leaves it sparse; a reader slot on a page of
// it that a full disk (or tmpfs) cannot give would end the process with SIGBUS. Its blocks are
// reserved here instead, so that the open fails if they cannot be had. This must come before
// LMDB opens the file: closing any descriptor of it would drop the fcntl locks LMDB holds on
// it, and the next process to open the environment would set the lock file up anew under us.
// LMDB takes a lock file larger than it needs as it is (with room for more readers).
constexpr off_t kLockFileBytes = off_t(64) << 10;

int ReserveLockFile(const std::string &dir) {
    int fd = open((dir + "/lock.mdb").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int err = posix_fallocate(fd, 0, kLockFileBytes);
    close(fd);
    return err;
}

int LockQueueOpen(const std::string &dir, short type, int *fd) {
    *fd = open((dir + "/signal").c_str(), O_RDWR | O_CLOEXEC);
    if (*fd < 0) return errno;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    // A reader waits out a compact; a compact does not wait for readers.
    int cmd = type == F_RDLCK ? F_SETLKW : F_SETLK;
    int e = 0;
    while (fcntl(*fd, cmd, &fl) != 0 && (e = errno) == EINTR) e = 0;
    if (e == 0) return 0;
    close(*fd);
    *fd = -1;
    return e == EACCES ? EAGAIN : e;
}

qm_status OpenEnv(const std::string &dir, size_t mapSize, unsigned flags, MDB_env **out) {
    MDB_env *env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc == 0) rc = mdb_env_set_maxdbs(env, 4);
    if (rc == 0) rc = mdb_env_set_mapsize(env, mapSize);
    if (rc == 0) rc = mdb_env_set_maxreaders(env, 512);
    if (rc == 0) rc = ReserveLockFile(dir);
    if (rc == 0) rc = mdb_env_open(env, dir.c_str(), flags | MDB_NOTLS | MDB_NORDAHEAD, 0600);
    if (rc != 0) {
        if (env != nullptr) mdb_env_close(env);
        return FromMdb(rc);
    }
    int dead = 0;
    mdb_reader_check(env, &dead);  // frees reader slots of processes that died
    *out = env;
    return QM_OK;
}

namespace {
// Opens databases that exist already in a read transaction, whose commit keeps their handles:
// an open of a queue then never waits for the environment's writer, which a process stopped
// inside its write holds for as long as it stays stopped. MDB_NOTFOUND when one is missing.
int OpenExistingDbis(MDB_env *env, const char *const *names, MDB_dbi *const *dbis, int count, unsigned extra) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return rc;
    for (int i = 0; i < count && rc == 0; ++i)
        rc = mdb_dbi_open(txn, names[i], std::strcmp(names[i], "meta") == 0 ? 0 : extra, dbis[i]);
    if (rc != 0) {
        mdb_txn_abort(txn);
        return rc;
    }
    return mdb_txn_commit(txn);
}
}  // namespace

qm_status OpenDbis(MDB_env *env, const char *const *names, MDB_dbi *const *dbis, int count, unsigned extra) {
    if (OpenExistingDbis(env, names, dbis, count, extra) == 0) return QM_OK;
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc != 0) return FromMdb(rc);
    for (int i = 0; i < count && rc == 0; ++i) {
        unsigned flags = MDB_CREATE | (std::strcmp(names[i], "meta") == 0 ? 0 : extra);
        rc = mdb_dbi_open(txn, names[i], flags, dbis[i]);
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        return FromMdb(rc);
    }
    return FromMdb(mdb_txn_commit(txn));
}

std::string LowerName(const char *name) {
    std::string k(name);
    for (char &c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

std::string QueueDir(qm_store *s, uint64_t id) { return s->dir + "/q" + std::to_string(id); }

qm_status LookUp(qm_store *s, const char *name, CatalogEntry *entry) {
    char canon[QM_MAX_NAME + 1];
    qm_status st = qm_canonical_name(name, canon, sizeof canon);
    if (st != QM_OK) return st;
    std::string key = LowerName(canon);
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(s->catalog, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return FromMdb(rc);
    MDB_val k{key.size(), key.data()}, v;
    rc = mdb_get(txn, s->queues, &k, &v);
    if (rc == 0 && v.mv_size == sizeof(CatalogEntry)) std::memcpy(entry, v.mv_data, sizeof *entry);
    mdb_txn_abort(txn);
    if (rc == MDB_NOTFOUND) return QM_NOT_FOUND;
    return rc == 0 ? QM_OK : FromMdb(rc);
}

}  // namespace qmgr

qm_status qm_canonical_name(const char *name, char *out, size_t outSize) {
    if (name == nullptr || out == nullptr || outSize == 0) return QM_BAD_NAME;
    size_t len = strnlen(name, QM_MAX_NAME + 1);
    if (len == 0 || len > QM_MAX_NAME) return QM_BAD_NAME;
    for (size_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F || name[i] == '/') return QM_BAD_NAME;
    const char *slash = std::strchr(name, '\\');
    if (slash == nullptr || slash == name || slash[1] == '\0') return QM_BAD_NAME;
    const char *queue = slash + 1;
    const char *second = std::strchr(queue, '\\');
    if (second != nullptr) {
        // Only a private queue has a second part: MACHINE\private$\QUEUE.
        if (size_t(second - queue) != 8 || strncasecmp(queue, "private$", 8) != 0) return QM_BAD_NAME;
        if (second[1] == '\0' || std::strchr(second + 1, '\\') != nullptr) return QM_BAD_NAME;
    }
    std::string machine(name, size_t(slash - name));
    if (machine == ".") {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return QM_BAD_NAME;
        machine = host;
    }
    std::string canon = machine + "\\" + queue;
    if (canon.size() > QM_MAX_NAME || canon.size() + 1 > outSize) return QM_BAD_NAME;
    std::memcpy(out, canon.c_str(), canon.size() + 1);
    return QM_OK;
}

bool qm_parse_size(const char *text, uint64_t *bytes) {
    if (text == nullptr || bytes == nullptr || !std::isdigit(static_cast<unsigned char>(*text))) return false;
    uint64_t n = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        if (n > (UINT64_MAX - 9) / 10) return false;
        n = n * 10 + uint64_t(*text - '0');
    }
    int shift = 0;
    switch (std::toupper(static_cast<unsigned char>(*text))) {
        case '\0': break;
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        default: return false;
    }
    if (*text != '\0' && text[1] != '\0') return false;
    if (n > (UINT64_MAX >> shift)) return false;
    *bytes = n << shift;
    return true;
}

uint64_t qm_wall_clock_ms() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

const char *qm_strerror(qm_status status) {
    switch (status) {
        case QM_OK: return "success";
        case QM_NOT_FOUND: return "queue not found";
        case QM_EXISTS: return "queue already exists";
        case QM_BAD_NAME: return "bad queue name (expected MACHINE\\QUEUE)";
        case QM_TIMEOUT: return "no message within the time-out";
        case QM_KEPT: return "message left on the queue";
        case QM_CANCELLED: return "wait cancelled";
        case QM_TOO_BIG: return "message too big";
        case QM_INVALID: return "invalid handle or argument";
        case QM_NO_MEMORY: return "out of memory";
        case QM_IO_ERROR: return "store I/O error";
        case QM_DELETED: return "queue deleted";
        case QM_FULL: return "store full";
        case QM_IN_USE: return "queue in use by another process";
    }
    return "unknown status";
}

int qm_errno() { return lastErrno; }

// The express ring: a byte ring of message entries in a shared file, under a robust lock.
#include "qmgr/express_ring.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "qmgr/record.h"

namespace qmgr {

namespace {
// Marks a ring file that has been set up; a file without it is made new.
constexpr uint32_t kRingMagic = 0x52474E51;  // "QNGR"
constexpr size_t kHeaderSize = 4096;
constexpr size_t kAlign = 16;

size_t Align(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

void ReadBootId(char out[40]) {
    std::memset(out, 0, 40);
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, out, 39);
    (void)n;
    close(fd);
}

int LockFile(int fd, short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    while (fcntl(fd, F_SETLKW, &fl) != 0)
        if (errno != EINTR) return errno;
    return 0;
}
}  // namespace

struct ExpressRing::Header {
    uint32_t magic;
    uint32_t reserved;
    char bootId[40];
    pthread_mutex_t lock;
    uint64_t capacity;
    uint64_t head, tail;  // byte counters; position = counter % capacity
    uint64_t count, bytes;
    uint64_t moving;
    std::atomic<uint64_t> nextSeq;
};
static_assert(sizeof(std::atomic<uint64_t>) == 8, "a plain 64-bit word in the shared header");

int ExpressRing::Open(const std::string &path, uint64_t capacity, uint64_t (*firstSeq)(void *), void *context) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    // Setting up is done under a file lock, so two processes never both make the ring new.
    int err = LockFile(fd, F_WRLCK);
    struct stat st;
    size_t size = kHeaderSize + capacity;
    if (err == 0 && fstat(fd, &st) != 0) err = errno;
    // Blocks are reserved up front: a store of a full disk under a shared mapping would end
    // the process with SIGBUS instead of failing the open.
    if (err == 0 && size_t(st.st_size) < size) err = posix_fallocate(fd, 0, off_t(size));
    void *map = MAP_FAILED;
    if (err == 0) {
        map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) err = errno;
    }
    if (err == 0) {
        Header *h = static_cast<Header *>(map);
        char boot[40];
        ReadBootId(boot);
        if (h->magic != kRingMagic || std::memcmp(h->bootId, boot, sizeof boot) != 0 || h->capacity != capacity) {
            h->magic = 0;
            pthread_mutexattr_t attr;
            pthread_mutexattr_init(&attr);
            pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
            pthread_mutex_init(&h->lock, &attr);
            pthread_mutexattr_destroy(&attr);
            h->capacity = capacity;
            h->head = h->tail = h->count = h->bytes = h->moving = 0;
            h->nextSeq.store(firstSeq(context));
            std::memcpy(h->bootId, boot, sizeof boot);
            h->magic = kRingMagic;
        }
        header_ = h;
        data_ = static_cast<char *>(map) + kHeaderSize;
        mapped_ = size;
    }
    LockFile(fd, F_UNLCK);
    close(fd);
    return err;
}

void ExpressRing::Close() {
    if (header_ != nullptr) munmap(header_, mapped_);
    header_ = nullptr;
}

int ExpressRing::Lock(bool (*inStore)(void *, uint64_t), void *context) {
    int rc = pthread_mutex_lock(&header_->lock);
    if (rc == EOWNERDEAD) {
        Repair(inStore, context);
        pthread_mutex_consistent(&header_->lock);
        rc = 0;
    }
    return rc;
}

void ExpressRing::Unlock() { pthread_mutex_unlock(&header_->lock); }

RingEntry *ExpressRing::At(uint64_t position) const {
    return reinterpret_cast<RingEntry *>(data_ + position % header_->capacity);
}

// A holder died inside the lock. Everything it wrote before moving the tail is invisible, so
// the entries between head and tail are whole; only the counts and a half-done move can be off.
void ExpressRing::Repair(bool (*inStore)(void *, uint64_t), void *context) {
    Header *h = header_;
    if (h->moving != 0) {
        const RingEntry *e = Head();
        if (e != nullptr && e->seq == h->moving && inStore(context, h->moving)) h->head += e->length;
        h->moving = 0;
    }
    uint64_t count = 0, bytes = 0;
    for (uint64_t p = h->head; p < h->tail;) {
        const RingEntry *e = At(p);
        size_t room = h->capacity - p % h->capacity;
        if (e->length < sizeof(RingEntry) || e->length % kAlign != 0 || e->length > room ||
            (e->kind != kRingMessage && e->kind != kRingPad)) {
            h->tail = p;  // cannot happen with whole writes; keep what is sound
            break;
        }
        if (e->kind == kRingMessage) {
            ++count;
            bytes += RecordBodyLength(reinterpret_cast<const char *>(e + 1));
        }
        p += e->length;
    }
    h->count = count;
    h->bytes = bytes;
}

char *ExpressRing::Reserve(size_t recordSize, uint64_t *seq) {
    Header *h = header_;
    size_t need = Align(sizeof(RingEntry) + recordSize);
    if (need > h->capacity / 8) return nullptr;
    size_t position = size_t(h->tail % h->capacity);
    size_t room = size_t(h->capacity) - position;
    size_t pad = need > room ? room : 0;
    if (h->tail - h->head + pad + need > h->capacity) return nullptr;
    if (pad != 0) {
        RingEntry *p = At(h->tail);
        p->length = uint32_t(pad);
        p->kind = kRingPad;
        p->seq = 0;
    }
    RingEntry *e = At(h->tail + pad);
    e->length = uint32_t(need);
    e->kind = kRingMessage;
    e->seq = *seq = h->nextSeq.fetch_add(1);
    pending_ = need;
    padBefore_ = pad;
    return reinterpret_cast<char *>(e + 1);
}

void ExpressRing::Publish(uint32_t bodyLength) {
    header_->tail += padBefore_ + pending_;
    header_->count += 1;
    header_->bytes += bodyLength;
    pending_ = padBefore_ = 0;
}

const RingEntry *ExpressRing::Head() {
    Header *h = header_;
    while (h->head < h->tail) {
        const RingEntry *e = At(h->head);
        if (e->kind == kRingMessage) return e;
        h->head += e->length;
    }
    return nullptr;
}

void ExpressRing::PopHead(uint32_t bodyLength) {
    const RingEntry *e = Head();
    if (e == nullptr) return;
    header_->head += e->length;
    header_->count -= 1;
    header_->bytes -= bodyLength;
    header_->moving = 0;
}

void ExpressRing::SetMoving(uint64_t seq) { header_->moving = seq; }
uint64_t ExpressRing::Count() const { return header_->count; }
uint64_t ExpressRing::Bytes() const { return header_->bytes; }

uint64_t ExpressRing::Clear() {
    uint64_t removed = header_->count;
    header_->head = header_->tail;
    header_->count = header_->bytes = 0;
    return removed;
}

void ExpressRing::ForEach(void (*each)(void *, const RingEntry *), void *context) {
    for (uint64_t p = header_->head; p < header_->tail;) {
        const RingEntry *e = At(p);
        if (e->kind == kRingMessage) each(context, e);
        p += e->length;
    }
}

std::atomic<uint64_t> &ExpressRing::NextSeq() { return header_->nextSeq; }

}  // namespace qmgr

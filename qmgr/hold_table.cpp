// The hold table of a queue's express overflow: its file, its rows (kept in the order of their
// keys while gets take the oldest message), and its holders.
#include "qmgr/hold_table.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qmgr {

namespace {

constexpr uint32_t kHoldMagic = 0x57484c44;  // "WHLD"
constexpr size_t kHoldHeaderSize = 4096;
// A table starts with the rows of one page, and doubles as units hold more: a queue whose units
// never hold many costs the disk two pages.
constexpr uint32_t kFirstRows = 4096 / 24;

size_t FileSizeFor(uint32_t rows) { return kHoldHeaderSize + size_t(rows) * 24; }

// The stores into the shared file reach it in the order written, for a process that dies
// between two of them (the processor keeps the order of stores; this keeps the compiler's).
inline void InOrder() { std::atomic_signal_fence(std::memory_order_seq_cst); }

}  // namespace

struct HoldTable::Row {
    uint64_t seq;
    HeldTag tag;
};

// A row is written before the count that covers it, and a holder's row before any of its rows:
// a process that dies in between leaves a holder with nothing held, which the next look drops.
// While gets take the oldest message the rows come in the order of their keys (unsorted == 0),
// and a look for a key is a binary search; a row below the last marks the table unsorted until
// it is empty again.
struct HoldTable::Header {
    uint32_t magic;
    uint32_t count;
    uint32_t unsorted;
    uint32_t committing;  // the unit of committingTag is turning its rows into notes
    HeldTag committingTag;
    uint64_t releases;
    uint32_t holderRows;  // holders[] used up to here
    uint32_t capacity;    // rows the file has blocks for
    struct Holder {
        uint32_t slot, generation;
        uint32_t used;
        uint32_t reserved;
    } holders[kHoldHolders];
};
// The mapping covers the largest table from the start, so that a table another process grew
// needs no new mapping: only the rows below the header's capacity, which the file has blocks
// for, are ever touched.
int HoldTable::Open(const std::string &path) {
    static_assert(sizeof(Header) <= kHoldHeaderSize && sizeof(Row) == 24, "the header fits its page");
    Close();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    struct stat st;
    int e = fstat(fd, &st) == 0 ? 0 : errno;
    // Blocks reserved: a write into a sparse mapping on a full disk would kill the process.
    if (e == 0 && size_t(st.st_size) < FileSizeFor(kFirstRows)) e = posix_fallocate(fd, 0, off_t(FileSizeFor(kFirstRows)));
    size_t size = FileSizeFor(kHoldRows);
    void *mapped = e == 0 ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (e == 0 && mapped == MAP_FAILED) e = errno;
    if (e != 0) {
        if (size_t(st.st_size) < FileSizeFor(kFirstRows)) unlink(path.c_str());  // never half made
        close(fd);
        return e;
    }
    fd_ = fd;
    header_ = static_cast<Header *>(mapped);
    mapped_ = size;
    if (header_->magic != kHoldMagic) {
        std::memset(header_, 0, sizeof *header_);
        header_->capacity = kFirstRows;
        header_->magic = kHoldMagic;
    }
    return 0;
}

void HoldTable::Close() {
    if (header_ != nullptr) munmap(header_, mapped_);
    if (fd_ >= 0) close(fd_);
    header_ = nullptr;
    fd_ = -1;
}

bool HoldTable::MakeRoom(uint32_t slot, uint32_t generation) {
    if (header_->count >= header_->capacity && header_->capacity < kHoldRows) {
        uint32_t grown = std::min(kHoldRows, header_->capacity * 2);
        if (posix_fallocate(fd_, 0, off_t(FileSizeFor(grown))) == 0) header_->capacity = grown;
    }
    return HasRoom(slot, generation);
}

HoldTable::Row *HoldTable::Rows() const {
    return reinterpret_cast<Row *>(reinterpret_cast<char *>(header_) + kHoldHeaderSize);
}

bool HoldTable::HasRoom(uint32_t slot, uint32_t generation) const {
    if (header_->count >= std::min(header_->capacity, kHoldRows)) return false;
    for (uint32_t i = 0; i < kHoldHolders; ++i) {
        const Header::Holder &h = header_->holders[i];
        if (h.used == 0 || (h.slot == slot && h.generation == generation)) return true;
    }
    return false;
}

void HoldTable::CountHolder(uint32_t slot, uint32_t generation) {
    uint32_t free = kHoldHolders;
    for (uint32_t i = 0; i < header_->holderRows; ++i) {
        Header::Holder &h = header_->holders[i];
        if (h.used != 0 && h.slot == slot && h.generation == generation) return;
        if (h.used == 0 && free == kHoldHolders) free = i;
    }
    if (free == kHoldHolders) free = header_->holderRows;
    Header::Holder &h = header_->holders[free];
    h.slot = slot;
    h.generation = generation;
    InOrder();
    h.used = 1;
    if (free >= header_->holderRows) header_->holderRows = free + 1;
}

bool HoldTable::Hold(uint64_t seq, const HeldTag &tag) {
    if (!HasRoom(tag.slot, tag.generation)) return false;
    CountHolder(tag.slot, tag.generation);
    InOrder();
    Header &h = *header_;
    Row *rows = Rows();
    if (h.count != 0 && seq < rows[h.count - 1].seq) h.unsorted = 1;
    rows[h.count] = Row{seq, tag};
    InOrder();
    h.count += 1;  // last: the row is whole before it counts
    return true;
}

uint32_t HoldTable::FindRow(uint64_t seq) const {
    const Row *rows = Rows(), *end = rows + header_->count;
    const Row *at = header_->unsorted != 0
                        ? std::find_if(rows, end, [seq](const Row &r) { return r.seq == seq; })
                        : std::lower_bound(rows, end, seq, [](const Row &r, uint64_t s) { return r.seq < s; });
    return at != end && at->seq == seq ? uint32_t(at - rows) : header_->count;
}

bool HoldTable::IsHeld(uint64_t seq) const { return header_->count != 0 && FindRow(seq) != header_->count; }

// In a sorted table the rows from i to j hold keys that follow one another exactly when their
// keys differ by j - i: the run's end is found by a binary search.
bool HoldTable::SkipHeld(uint64_t seq, uint64_t *past) const {
    if (header_->count == 0) return false;
    uint32_t i = FindRow(seq);
    if (i == header_->count) return false;
    *past = seq + 1;
    if (header_->unsorted != 0) return true;
    const Row *rows = Rows();
    uint32_t last = i, beyond = header_->count;
    while (beyond - last > 1) {
        uint32_t mid = last + (beyond - last) / 2;
        if (rows[mid].seq - seq == mid - i) last = mid;
        else beyond = mid;
    }
    *past = rows[last].seq + 1;
    return true;
}

uint32_t HoldTable::Count() const { return header_->count; }

namespace {

bool Matches(const HeldTag &row, const HeldTag &tag, bool anyUnit) {
    return row.slot == tag.slot && row.generation == tag.generation && (anyUnit || row.unitId == tag.unitId);
}

}  // namespace

uint32_t HoldTable::RowsOf(const HeldTag &tag, bool anyUnit, uint64_t *seqs, HeldTag *tags, uint32_t max) const {
    uint32_t n = 0;
    const Row *rows = Rows();
    for (uint32_t i = 0; i < header_->count && n < max; ++i) {
        if (!Matches(rows[i].tag, tag, anyUnit)) continue;
        if (tags != nullptr) tags[n] = rows[i].tag;
        seqs[n++] = rows[i].seq;
    }
    return n;
}

uint32_t HoldTable::AllKeys(uint64_t *out, uint32_t max) const {
    uint32_t n = std::min(header_->count, max);
    const Row *rows = Rows();
    for (uint32_t i = 0; i < n; ++i) out[i] = rows[i].seq;
    return n;
}

// Keeps the other rows, moved down in place: every row kept is written at or below where it
// was, so a process that dies in the middle leaves each kept row below the count (some twice,
// which a later drop removes alike), though not in order: the table counts as unsorted until
// the move is done. The holder's own row goes once none of its rows is left.
void HoldTable::Drop(const HeldTag &tag, bool anyUnit, bool giveBack) {
    Header &h = *header_;
    Row *rows = Rows();
    uint32_t kept = 0, unsorted = h.unsorted;
    bool holderLeft = false;
    h.unsorted = 1;
    InOrder();
    for (uint32_t i = 0; i < h.count; ++i) {
        if (Matches(rows[i].tag, tag, anyUnit)) continue;
        holderLeft = holderLeft || Matches(rows[i].tag, tag, true);
        if (kept != i) rows[kept] = rows[i];
        ++kept;
    }
    if (giveBack) h.releases += 1;  // before the rows go: a walk that missed it never passes one
    InOrder();
    h.count = kept;
    InOrder();
    h.unsorted = kept != 0 ? unsorted : 0;
    for (uint32_t i = 0; i < h.holderRows && !holderLeft; ++i) {
        Header::Holder &r = h.holders[i];
        if (r.used != 0 && r.slot == tag.slot && r.generation == tag.generation) r.used = 0;
    }
    while (h.holderRows != 0 && h.holders[h.holderRows - 1].used == 0) --h.holderRows;
}

uint64_t HoldTable::Releases() const { return header_->releases; }

DeadHolder HoldTable::LookAtHolders(uint32_t ownSlot, uint32_t ownGeneration, bool (*alive)(void *, uint32_t, uint32_t),
                                    void *context, bool *othersHold) const {
    DeadHolder dead;
    for (uint32_t i = 0; i < header_->holderRows && !dead.found; ++i) {
        const Header::Holder &h = header_->holders[i];
        if (h.used == 0 || (h.slot == ownSlot && h.generation == ownGeneration)) continue;
        *othersHold = true;
        if (!alive(context, h.slot, h.generation)) dead = DeadHolder{true, h.slot, h.generation};
    }
    return dead;
}

void HoldTable::BeginCommit(const HeldTag &tag) {
    header_->committingTag = tag;
    InOrder();
    header_->committing = 1;
    InOrder();
}

void HoldTable::EndCommit() {
    InOrder();
    header_->committing = 0;
}

bool HoldTable::WasCommitting(const HeldTag &tag) const {
    const HeldTag &c = header_->committingTag;
    return header_->committing != 0 && c.slot == tag.slot && c.generation == tag.generation && c.unitId == tag.unitId;
}

}  // namespace qmgr

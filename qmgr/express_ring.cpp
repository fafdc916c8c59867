// The express ring: a byte ring of message entries in a shared file, under a lock that a taker
// takes over from a holder that died. Here its entries: put, taken, held by units and settled,
// spilled into the overflow; its file, its lock and its notes have files of their own.
#include "qmgr/express_ring.h"

#include <cstdint>

#include "qmgr/express_ring_layout.h"

namespace qmgr {

namespace {
// Counts one more (or, with delta -1, one fewer) held entry for its holder.
void CountHolder(uint64_t *untracked, RingHolder *table, uint32_t slot, uint32_t generation, int delta) {
    RingHolder *free = nullptr;
    for (int i = 0; i < kHolderTable; ++i) {
        RingHolder &r = table[i];
        if (r.entries != 0 && r.slot == slot && r.generation == generation) {
            if (delta > 0) {
                r.entries += 1;
            } else if (r.entries > 0) {
                r.entries -= 1;
            }
            return;
        }
        if (r.entries == 0 && free == nullptr) free = &r;
    }
    if (delta < 0) {
        if (*untracked > 0) *untracked -= 1;
    } else if (free != nullptr) {
        *free = RingHolder{slot, generation, 1};
    } else {
        *untracked += 1;
    }
}
}  // namespace

void ExpressRing::CountMessage(int delta, uint32_t bodyLength) {
    Header *h = header_;
    if (delta > 0) {
        h->count += 1;
        h->bytes += bodyLength;
    } else {
        h->count -= 1;
        h->bytes -= bodyLength;
    }
}

void ExpressRing::CountHold(uint32_t slot, uint32_t generation, int delta) {
    Header *h = header_;
    CountHolder(&h->untracked, h->holders, slot, generation, delta);
    if (delta > 0) {
        h->held += 1;
    } else {
        h->held -= 1;
    }
}

RingEntry *ExpressRing::At(uint64_t position) const {
    return reinterpret_cast<RingEntry *>(data_ + position % header_->capacity);
}

uint64_t ExpressRing::PositionOf(const RingEntry *entry) const {
    uint64_t offset = uint64_t(reinterpret_cast<const char *>(entry) - data_);
    uint64_t capacity = header_->capacity;
    uint64_t position = header_->head - header_->head % capacity + offset;
    return position < header_->head ? position + capacity : position;
}

// A holder died in the middle of its unit's commit: the rest of the unit's entries go too. The
// counts are made again by Repair after.
void ExpressRing::FinishCommit() {
    Header *h = header_;
    if (h->committing == 0) return;
    for (uint64_t p = h->head; p < h->tail; p += At(p)->length) {
        RingEntry *e = At(p);
        if (e->kind == kRingHeld && e->holderSlot == h->committingSlot &&
            e->holderGeneration == h->committingGeneration && e->holderUnit == h->committingUnit)
            e->kind = kRingPad;
    }
    h->committing = 0;
}

void ExpressRing::BeginCommit(uint32_t slot, uint32_t generation, uint64_t unit) {
    Header *h = header_;
    h->committingSlot = slot;
    h->committingGeneration = generation;
    h->committingUnit = unit;
    h->committing = 1;  // last: the unit is whole before it counts
}

void ExpressRing::EndCommit() { header_->committing = 0; }

// The pad an entry of need bytes needs before it at the tail (the rest of the ring when it does
// not fit before the end), or SIZE_MAX when the ring has no room for it.
size_t ExpressRing::PadFor(size_t need) const {
    const Header *h = header_;
    if (need > h->capacity / 8) return SIZE_MAX;
    size_t room = size_t(h->capacity - h->tail % h->capacity);
    size_t pad = need > room ? room : 0;
    return h->tail - h->head + pad + need > h->capacity ? SIZE_MAX : pad;
}

char *ExpressRing::Reserve(size_t recordSize, uint64_t *seq) {
    Header *h = header_;
    size_t need = Align(sizeof(RingEntry) + recordSize);
    size_t pad;
    while ((pad = PadFor(need)) == SIZE_MAX)
        if (!Grow()) return nullptr;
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
    e->holderSlot = e->holderGeneration = 0;
    e->holderUnit = 0;
    pending_ = need;
    padBefore_ = pad;
    return reinterpret_cast<char *>(e + 1);
}

void ExpressRing::Publish(uint32_t bodyLength) {
    header_->tail += padBefore_ + pending_;
    CountMessage(1, bodyLength);
    pending_ = padBefore_ = 0;
}

// The space of taken entries at the head is free again.
void ExpressRing::SkipPads() {
    Header *h = header_;
    while (h->head < h->tail) {
        const RingEntry *e = At(h->head);
        if (e->kind != kRingPad) break;
        h->head += e->length;
    }
}

const RingEntry *ExpressRing::Head(RingHolderAlive alive, RingUnitCommitted committed, void *context,
                                   bool *othersHold) {
    Header *h = header_;
    SkipPads();
    if (h->scan < h->head) h->scan = h->head;
    // Each holder is looked at once; only when one died (or some are untracked) are the held
    // entries walked, and then all of a dead holder's entries go back in one pass.
    bool walk = h->untracked > 0;
    for (int i = 0; i < kHolderTable && !walk && h->held != 0; ++i) {
        const RingHolder &r = h->holders[i];
        if (r.entries == 0) continue;
        RingEntry probe{};
        probe.holderSlot = r.slot;
        probe.holderGeneration = r.generation;
        if (!alive(context, &probe, othersHold)) walk = true;
    }
    if (walk) {
        uint32_t liveSlot = UINT32_MAX, liveGeneration = 0;
        uint64_t first = UINT64_MAX;
        for (uint64_t p = h->head; p < h->tail; p += At(p)->length) {
            RingEntry *e = At(p);
            if (e->kind == kRingMessage && first == UINT64_MAX) first = p;
            if (e->kind != kRingHeld) continue;
            if (e->holderSlot == liveSlot && e->holderGeneration == liveGeneration) continue;
            if (alive(context, e, othersHold)) {
                liveSlot = e->holderSlot;
                liveGeneration = e->holderGeneration;
                continue;
            }
            CountHold(e->holderSlot, e->holderGeneration, -1);
            if (committed(context, e)) {  // its holder died after the unit's decision
                e->kind = kRingPad;
                continue;
            }
            e->kind = kRingMessage;  // its holder died: back in its old place
            CountMessage(1, BodyLengthOf(e));
            if (first == UINT64_MAX) first = p;
        }
        SkipPads();
        h->scan = first == UINT64_MAX ? h->tail : first;
        return first == UINT64_MAX ? nullptr : At(first);
    }
    for (uint64_t p = h->scan; p < h->tail;) {
        RingEntry *e = At(p);
        if (e->kind == kRingMessage) {
            h->scan = p;
            return e;
        }
        p += e->length;
    }
    h->scan = h->tail;
    return nullptr;
}

void ExpressRing::Take(const RingEntry *entry, uint32_t bodyLength) {
    RingEntry *e = At(PositionOf(entry));
    e->kind = kRingPad;
    CountMessage(-1, bodyLength);
    SkipPads();
}

uint64_t ExpressRing::Hold(const RingEntry *entry, uint32_t slot, uint32_t generation, uint64_t unit) {
    uint64_t position = PositionOf(entry);
    RingEntry *e = At(position);
    e->holderSlot = slot;
    e->holderGeneration = generation;
    e->holderUnit = unit;
    e->kind = kRingHeld;  // last: the tag is whole before the entry counts as held
    CountHold(slot, generation, 1);
    CountMessage(-1, BodyLengthOf(e));
    return position;
}

bool ExpressRing::Settle(uint64_t position, uint64_t seq, uint32_t slot, uint32_t generation, uint64_t unit,
                         bool giveBack) {
    Header *h = header_;
    if (position < h->head || position >= h->tail) return false;
    RingEntry *e = At(position);
    if (e->kind != kRingHeld || e->seq != seq || e->holderSlot != slot || e->holderGeneration != generation ||
        e->holderUnit != unit)
        return false;
    CountHold(slot, generation, -1);
    if (giveBack) {
        e->kind = kRingMessage;
        if (position < h->scan) h->scan = position;
        CountMessage(1, BodyLengthOf(e));
    } else {
        e->kind = kRingPad;
        SkipPads();
    }
    return true;
}

// The messages between spillFirst and spillLast are exactly those the spill copied: it held the
// lock from the first copy to here.
void ExpressRing::DropSpilled() {
    Header *h = header_;
    for (uint64_t p = h->head; p < h->tail; p += At(p)->length) {
        RingEntry *e = At(p);
        if (e->kind != kRingMessage || e->seq < h->spillFirst) continue;
        if (e->seq > h->spillLast) break;
        e->kind = kRingPad;
        CountMessage(-1, BodyLengthOf(e));
    }
}

bool ExpressRing::Spill(size_t maxBytes, SpillSink *sink) {
    Header *h = header_;
    uint64_t first = 0, last = 0, moved = 0;
    for (uint64_t p = h->head; p < h->tail && moved < maxBytes; p += At(p)->length) {
        const RingEntry *e = At(p);
        if (e->kind != kRingMessage) continue;
        if (!sink->Write(e)) return false;
        if (first == 0) first = e->seq;
        last = e->seq;
        moved += e->length;
    }
    if (moved == 0) return false;
    h->spillFirst = first;
    h->spillLast = last;
    h->spilling = 1;  // before the commit: a holder that dies after it leaves Repair to finish
    if (!sink->Commit(last)) {
        h->spilling = 0;
        return false;
    }
    DropSpilled();
    h->spilling = 0;
    SkipPads();
    if (h->scan < h->head) h->scan = h->head;
    return true;
}

uint64_t ExpressRing::Count() const { return header_->count; }
uint64_t ExpressRing::Bytes() const { return header_->bytes; }
uint64_t ExpressRing::HeldCount() const { return header_->held; }
uint64_t ExpressRing::Capacity() const { return header_->capacity; }

uint64_t ExpressRing::Clear() {
    uint64_t removed = header_->count;
    for (uint64_t p = header_->head; p < header_->tail;) {
        RingEntry *e = At(p);
        if (e->kind == kRingMessage) e->kind = kRingPad;
        p += e->length;
    }
    header_->count = header_->bytes = 0;
    SkipPads();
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

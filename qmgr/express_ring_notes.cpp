// The express ring's notes of taken messages: the messages of the queue's file and of its
// overflow that gets outside units took and that are not yet deleted there.
#include "qmgr/express_ring.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "qmgr/express_ring_layout.h"

namespace qmgr {

uint64_t *ExpressRing::NotedSeqs(NoteTable table) const {
    return table == kFileNotes ? header_->fileSeqs : header_->overflowSeqs;
}

// The stores of the notes reach the shared header in the order written, for a process that
// dies between two of them (the processor keeps the order of stores; this keeps the compiler's).
inline void InOrder() { std::atomic_signal_fence(std::memory_order_seq_cst); }

bool ExpressRing::MarkTaken(NoteTable table, uint64_t seq, uint64_t nowNs) {
    TakenNotes &t = header_->notes[table];
    uint64_t *seqs = NotedSeqs(table);
    if (t.count >= kTakenLimit[table]) return false;
    if (t.count == 0) t.sinceNs = nowNs;
    if (t.count != 0 && seq < seqs[t.count - 1]) t.unsorted = 1;
    seqs[t.count] = seq;
    InOrder();
    t.count += 1;  // last: the note is whole before it counts
    return true;
}

// The index of seq among the notes, or the count when it is not noted. A get mostly asks of the
// key it just noted, the last, or of the key after it, past the last: neither needs a search.
uint32_t ExpressRing::FindNote(NoteTable table, uint64_t seq) const {
    const TakenNotes &t = header_->notes[table];
    const uint64_t *seqs = NotedSeqs(table), *end = seqs + t.count;
    if (t.count == 0) return 0;
    if (t.unsorted == 0 && (seq > end[-1] || seq < seqs[0])) return t.count;
    if (t.unsorted == 0 && seq == end[-1]) return t.count - 1;
    const uint64_t *at = t.unsorted != 0 ? std::find(seqs, end, seq) : std::lower_bound(seqs, end, seq);
    return at != end && *at == seq ? uint32_t(at - seqs) : t.count;
}

bool ExpressRing::IsTaken(NoteTable table, uint64_t seq) const { return FindNote(table, seq) != header_->notes[table].count; }

// In a sorted table the notes from i to j follow one another exactly when seqs[j] - seqs[i] is
// j - i (the keys are distinct and ascending): the run's end is found by a binary search.
bool ExpressRing::SkipNoted(NoteTable table, uint64_t seq, uint64_t *past) const {
    const TakenNotes &t = header_->notes[table];
    uint32_t i = FindNote(table, seq);
    if (i == t.count) return false;
    *past = seq + 1;
    if (t.unsorted != 0) return true;
    const uint64_t *seqs = NotedSeqs(table);
    uint32_t last = i, beyond = t.count;  // seqs[last] is in the run, seqs[beyond] is not
    if (seqs[t.count - 1] - seq == t.count - 1 - i) last = t.count - 1;  // the run ends the table
    while (beyond - last > 1) {
        uint32_t mid = last + (beyond - last) / 2;
        if (seqs[mid] - seq == mid - i) last = mid;
        else beyond = mid;
    }
    *past = seqs[last] + 1;
    return true;
}

uint32_t ExpressRing::Taken(NoteTable table, uint64_t *out, uint32_t max) const {
    const TakenNotes &t = header_->notes[table];
    uint32_t n = std::min(t.count, max);
    std::memcpy(out, NotedSeqs(table), n * sizeof *out);
    return n;
}

// Keeps the other notes, moved down in place: every note kept is written at or below where it
// was, so a process that dies in the middle leaves each kept note somewhere below the count,
// though not in order: the table counts as unsorted until the move is done. Mostly the notes
// dropped are the table's first ones (copied before the later ones came).
void ExpressRing::ForgetTaken(NoteTable table, const uint64_t *seqs, uint32_t count, uint64_t nowNs) {
    TakenNotes &t = header_->notes[table];
    uint64_t *notes = NotedSeqs(table);
    uint32_t kept = 0, unsorted = t.unsorted;
    t.unsorted = 1;
    InOrder();
    if (count <= t.count && std::equal(seqs, seqs + count, notes)) {
        kept = t.count - count;
        std::memmove(notes, notes + count, kept * sizeof *notes);
    } else {
        for (uint32_t i = 0; i < t.count; ++i) {
            if (std::find(seqs, seqs + count, notes[i]) != seqs + count) continue;
            notes[kept++] = notes[i];
        }
    }
    if (kept != 0) t.sinceNs = nowNs;  // those kept came after the copy: a batch anew
    InOrder();
    t.count = kept;
    InOrder();
    t.unsorted = kept != 0 ? unsorted : 0;
}


uint32_t ExpressRing::TakenCount(NoteTable table) const { return header_->notes[table].count; }
uint64_t ExpressRing::TakenSinceNs(NoteTable table) const {
    const TakenNotes &t = header_->notes[table];
    return t.count != 0 ? t.sinceNs : 0;
}

}  // namespace qmgr

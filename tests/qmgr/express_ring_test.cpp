// The express ring on its own, on a real ring file: a wrap past the ring's end behind the
// shortest pad, more holders than its holder table has rows, and settles that do not match
// their hold. After each, a taker that takes the lock over from a holder that died recounts the
// ring from its entries, and must find what the counts kept along the way said.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "qmgr/express_ring.h"
#include "qmgr/record.h"
#include "tests/support/process.h"

namespace {

using qmgr::ExpressRing;
using qmgr::RingEntry;

// Which owner slots still have their process, and which units of dead holders committed: what
// the ring asks its callbacks, by slot.
struct Liveness {
    std::set<uint32_t> dead;
    std::set<uint32_t> committed;
};

bool LockerAlive(void *context, uint32_t slot, uint32_t) { return static_cast<Liveness *>(context)->dead.count(slot) == 0; }
bool LockerStopped(void *, uint32_t) { return false; }
bool HolderAlive(void *context, const RingEntry *e, bool *othersHold) {
    *othersHold = true;
    return static_cast<Liveness *>(context)->dead.count(e->holderSlot) == 0;
}
bool UnitCommitted(void *context, const RingEntry *e) {
    return static_cast<Liveness *>(context)->committed.count(e->holderSlot) != 0;
}
bool NotInStore(void *, uint64_t) { return false; }
uint64_t NothingSpilled(void *) { return 0; }
uint64_t FromOne(void *) { return 1; }

constexpr uint32_t kOwnSlot = 100, kDyingLockerSlot = 101;

// The body that makes a message's entry exactly entryBytes long (a multiple of 16).
uint32_t BodyFor(size_t entryBytes) { return uint32_t(entryBytes - sizeof(RingEntry) - sizeof(qmgr::RecordHeader)); }

// A ring file of its own in a fresh directory, which cannot grow, mapped by this process.
struct RingFile {
    testsupport::TempDir dir;
    std::string path = dir.path() + "/express";
    uint64_t capacity;
    Liveness live;
    ExpressRing ring;

    explicit RingFile(uint64_t bytes) : capacity(bytes) {
        EXPECT_EQ(ExpressRing::Create(path, capacity, capacity), 0);
        EXPECT_EQ(ring.Open(path, capacity, FromOne, nullptr, Locker(kOwnSlot)), 0);
    }
    ~RingFile() { ring.Close(); }

    qmgr::RingLocker Locker(uint32_t slot) { return qmgr::RingLocker{slot, 1, LockerAlive, LockerStopped, &live}; }
    int Lock(ExpressRing &r) { return r.Lock(NotInStore, NothingSpilled, nullptr); }

    // Puts a message whose entry is entryBytes long; its sequence number, 0 when it found no room.
    uint64_t Put(size_t entryBytes) {
        std::vector<char> body(BodyFor(entryBytes), 'm');
        qm_message m;
        m.body = body.data();
        m.bodyLength = uint32_t(body.size());
        uint64_t seq = 0;
        char *room = ring.Reserve(qmgr::RecordSize(m), &seq);
        if (room == nullptr) return 0;
        qmgr::WriteRecord(m, room);
        ring.Publish(m.bodyLength);
        return seq;
    }

    const RingEntry *Head() {
        bool othersHold = false;
        return ring.Head(HolderAlive, UnitCommitted, &live, &othersHold);
    }

    void TakeHead() {
        const RingEntry *e = Head();
        ASSERT_NE(e, nullptr);
        ring.Take(e, qmgr::RecordBodyLength(e + 1));
    }

    // Another process takes the lock from this one and dies holding it; this one takes it over,
    // which repairs the ring: its counts made again from the entries.
    void LockTakenOverFromADeadHolder() {
        ExpressRing dying;
        ASSERT_EQ(dying.Open(path, capacity, FromOne, nullptr, Locker(kDyingLockerSlot)), 0);
        ring.Unlock();
        ASSERT_EQ(Lock(dying), 0);
        live.dead.insert(kDyingLockerSlot);
        dying.Close();
        ASSERT_EQ(Lock(ring), 0);
    }

    // Takes every message in turn: their sequence numbers, and their bodies' bytes in *bytes.
    std::vector<uint64_t> Drain(uint64_t *bytes) {
        std::vector<uint64_t> seqs;
        *bytes = 0;
        while (const RingEntry *e = Head()) {
            seqs.push_back(e->seq);
            *bytes += qmgr::RecordBodyLength(e + 1);
            ring.Take(e, qmgr::RecordBodyLength(e + 1));
        }
        return seqs;
    }
};

// Fifteen entries of 256 bytes and one of 240 leave 16 bytes before the end of a 4 KiB ring:
// the next entry wraps behind a pad that has room for its length and kind only.
void WrapBehindTheShortestPad(RingFile &f) {
    for (int i = 0; i < 15; ++i) ASSERT_NE(f.Put(256), 0u);
    ASSERT_NE(f.Put(240), 0u);
    EXPECT_EQ(f.Put(256), 0u) << "a full ring";
    f.TakeHead();
    f.TakeHead();
    EXPECT_EQ(f.Put(256), 17u);
}

// 66 holders in a table of 64 rows: the last two are untracked, and only they die, so only the
// untracked count tells a get to walk the held entries. The unit of the last one committed: its
// get goes; the other's comes back in its old place.
void MoreHoldersThanRows(RingFile &f) {
    for (int i = 0; i < 70; ++i) ASSERT_NE(f.Put(256), 0u);
    for (uint32_t slot = 1; slot <= 66; ++slot) {
        const RingEntry *e = f.Head();
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->seq, slot);
        f.ring.Hold(e, slot, 1, slot);
    }
    EXPECT_EQ(f.ring.HeldCount(), 66u);
    f.live.dead = {65, 66};
    f.live.committed = {66};
    const RingEntry *head = f.Head();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->seq, 65u);
}

// A settle changes the entry only when position, sequence number, holder and unit are all the
// hold's own; the hold's own settle gives the get back, once.
void SettlesThatMissTheirHold(RingFile &f) {
    for (int i = 0; i < 3; ++i) ASSERT_NE(f.Put(256), 0u);
    const RingEntry *first = f.Head();
    ASSERT_NE(first, nullptr);
    uint64_t held = f.ring.Hold(first, 5, 2, 7);
    struct Settle {
        const char *what;
        uint64_t position, seq;
        uint32_t slot, generation;
        uint64_t unit;
    };
    const Settle misses[] = {
        {"another sequence number", held, 2, 5, 2, 7},
        {"another slot", held, 1, 6, 2, 7},
        {"another generation", held, 1, 5, 3, 7},
        {"another unit", held, 1, 5, 2, 8},
        {"a message nobody holds", held + 256, 2, 5, 2, 7},
        {"past the tail", held + 3 * 256, 4, 5, 2, 7},
    };
    for (const Settle &s : misses) {
        for (bool giveBack : {false, true}) {
            EXPECT_FALSE(f.ring.Settle(s.position, s.seq, s.slot, s.generation, s.unit, giveBack)) << s.what;
            EXPECT_EQ(f.ring.Count(), 2u) << s.what;
            EXPECT_EQ(f.ring.HeldCount(), 1u) << s.what;
        }
    }
    EXPECT_TRUE(f.ring.Settle(held, 1, 5, 2, 7, true));
    EXPECT_FALSE(f.ring.Settle(held, 1, 5, 2, 7, false)) << "settled already";
}

struct RingCase {
    const char *name;
    uint64_t capacity;
    void (*act)(RingFile &);  // under the ring's lock
    uint64_t count, held;
    std::vector<uint64_t> order;  // what a drain then takes
};

std::vector<uint64_t> Seqs(uint64_t first, uint64_t last) {
    std::vector<uint64_t> seqs;
    for (uint64_t s = first; s <= last; ++s) seqs.push_back(s);
    return seqs;
}

TEST(ExpressRing, CountsHoldAcrossWrapsFullHolderTablesAndMissedSettles) {
    const RingCase cases[] = {
        {"a wrap behind the shortest pad", 4096, WrapBehindTheShortestPad, 15, 0, Seqs(3, 17)},
        {"more holders than the table has rows", 64 << 10, MoreHoldersThanRows, 5, 64, {65, 67, 68, 69, 70}},
        {"settles that miss their hold", 4096, SettlesThatMissTheirHold, 3, 0, {1, 2, 3}},
    };
    for (const RingCase &c : cases) {
        SCOPED_TRACE(c.name);
        RingFile f(c.capacity);
        ASSERT_TRUE(f.ring.IsOpen());
        ASSERT_EQ(f.Lock(f.ring), 0);
        c.act(f);
        EXPECT_EQ(f.ring.Count(), c.count);
        EXPECT_EQ(f.ring.HeldCount(), c.held);
        uint64_t bytes = f.ring.Bytes();
        f.LockTakenOverFromADeadHolder();
        EXPECT_EQ(f.ring.Count(), c.count) << "recounted";
        EXPECT_EQ(f.ring.HeldCount(), c.held) << "recounted";
        EXPECT_EQ(f.ring.Bytes(), bytes) << "recounted";
        uint64_t drained = 0;
        EXPECT_EQ(f.Drain(&drained), c.order);
        EXPECT_EQ(drained, bytes);
        EXPECT_EQ(f.ring.Count(), 0u);
        EXPECT_EQ(f.ring.Bytes(), 0u);
        f.ring.Unlock();
    }
}

}  // namespace

// The notes of taken messages answer whether a key is noted and where the run of noted keys
// from it ends, for keys before, inside, at the end of and past the notes, sorted or not.
TEST(ExpressRing, NotesTellTakenKeysAndTheEndOfTheirRun) {
    struct Ask {
        uint64_t seq;
        bool noted;
        uint64_t past;  // where the run ends, when noted
    };
    struct NotesCase {
        const char *name;
        std::vector<uint64_t> notes;
        std::vector<Ask> asks;
    };
    const NotesCase cases[] = {
        {"one run", {10, 11, 12, 13}, {{9, false, 0}, {10, true, 14}, {12, true, 14}, {13, true, 14}, {14, false, 0}}},
        {"runs with gaps",
         {5, 6, 9, 10, 11, 20},
         {{4, false, 0}, {5, true, 7}, {6, true, 7}, {7, false, 0}, {9, true, 12}, {11, true, 12}, {19, false, 0},
          {20, true, 21}, {21, false, 0}}},
        {"one note", {7}, {{6, false, 0}, {7, true, 8}, {8, false, 0}}},
        {"unsorted", {12, 10, 11}, {{9, false, 0}, {10, true, 11}, {12, true, 13}, {13, false, 0}}},
    };
    for (const NotesCase &c : cases) {
        SCOPED_TRACE(c.name);
        RingFile f(64 << 10);
        ASSERT_EQ(f.Lock(f.ring), 0);
        for (uint64_t seq : c.notes) ASSERT_TRUE(f.ring.MarkTaken(qmgr::kOverflowNotes, seq, 1));
        for (const Ask &a : c.asks) {
            SCOPED_TRACE(a.seq);
            EXPECT_EQ(f.ring.IsTaken(qmgr::kOverflowNotes, a.seq), a.noted);
            uint64_t past = 0;
            EXPECT_EQ(f.ring.SkipNoted(qmgr::kOverflowNotes, a.seq, &past), a.noted);
            if (a.noted) {
                EXPECT_EQ(past, a.past);
            }
        }
        f.ring.Unlock();
    }
}

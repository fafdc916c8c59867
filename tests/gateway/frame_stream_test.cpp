// The gateway's frame stream against byte streams written from the protocol's description:
// frames whole, a byte at a time and two in one feed, cut off, at the frame limit and one
// past it, and length words that cannot be followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gateway/frame_stream.h"

namespace {

using gateway::FrameEvent;
using gateway::FrameStream;
using gateway::FrameView;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLimit = 1024;

// `size` bytes that open with a header whose length word is `lengthWord` (a frame tells its
// own length unless a case says otherwise): version 0x12345678, the opcode, zero words, and
// after the header bytes that count up, so that a frame put together wrongly shows.
Bytes FrameBytes(uint32_t lengthWord, uint32_t opcode, size_t size) {
    Bytes b = {uint8_t(lengthWord >> 24), uint8_t(lengthWord >> 16), uint8_t(lengthWord >> 8), uint8_t(lengthWord),
               0x12, 0x34, 0x56, 0x78, uint8_t(opcode >> 24), uint8_t(opcode >> 16), uint8_t(opcode >> 8),
               uint8_t(opcode)};
    b.resize(40, 0);
    for (size_t i = 40; i < size; ++i) b.push_back(uint8_t(i));
    b.resize(size);
    return b;
}

Bytes Frame(uint32_t opcode, size_t size) { return FrameBytes(uint32_t(size), opcode, size); }

Bytes Joined(const Bytes &a, const Bytes &b) {
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

void FeedAll(FrameStream &stream, const Bytes &bytes) { stream.Feed(bytes.data(), bytes.size()); }

// The frame a FRAME event hands out, as bytes.
Bytes Handed(const FrameView &view) { return Bytes(view.bytes, view.bytes + view.length); }

TEST(FrameStream, HandsOutAWholeFrameInPlaceOnce) {
    FrameStream stream(kLimit);
    const Bytes frame = Frame(7, 64);
    FeedAll(stream, frame);
    FrameView view;
    ASSERT_EQ(stream.Next(view), FrameEvent::FRAME);
    EXPECT_EQ(view.length, 64u);
    EXPECT_EQ(view.opcode, 7u);
    EXPECT_EQ(Handed(view), frame);
    EXPECT_EQ(stream.Next(view), FrameEvent::NEED_MORE);
    EXPECT_EQ(view.bytes, nullptr);
}

TEST(FrameStream, AFrameFedAByteAtATimeComesWithItsLastByte) {
    FrameStream stream(kLimit);
    const Bytes frame = Frame(16, 100);
    FrameView view;
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        stream.Feed(&frame[i], 1);
        ASSERT_EQ(stream.Next(view), FrameEvent::NEED_MORE) << "after byte " << i;
    }
    stream.Feed(&frame.back(), 1);
    ASSERT_EQ(stream.Next(view), FrameEvent::FRAME);
    EXPECT_EQ(Handed(view), frame);
}

TEST(FrameStream, TwoFramesInOneFeedComeOneAfterTheOther) {
    FrameStream stream(kLimit);
    const Bytes first = Frame(99, 40), second = Frame(16, 52);
    FeedAll(stream, Joined(first, second));
    FrameView view;
    ASSERT_EQ(stream.Next(view), FrameEvent::FRAME);
    EXPECT_EQ(Handed(view), first);
    ASSERT_EQ(stream.Next(view), FrameEvent::FRAME);
    EXPECT_EQ(Handed(view), second);
    EXPECT_EQ(stream.Next(view), FrameEvent::NEED_MORE);
}

// Every cut of two frames, the second one's bytes arriving in the same feed as the end of
// the first: each comes whole, exactly when its last byte has.
TEST(FrameStream, FramesCutAnywhereComeWhole) {
    const Bytes first = Frame(6, 70), second = Frame(11, 45);
    const Bytes both = Joined(first, second);
    for (size_t cut = 0; cut <= both.size(); ++cut) {
        SCOPED_TRACE(cut);
        FrameStream stream(kLimit, 16);
        std::vector<Bytes> frames;
        FrameView view;
        stream.Feed(both.data(), cut);
        while (stream.Next(view) == FrameEvent::FRAME) frames.push_back(Handed(view));
        EXPECT_EQ(frames.size(), cut < first.size() ? 0u : cut < both.size() ? 1u : 2u);
        stream.Feed(both.data() + cut, both.size() - cut);
        while (stream.Next(view) == FrameEvent::FRAME) frames.push_back(Handed(view));
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0], first);
        EXPECT_EQ(frames[1], second);
    }
}

TEST(FrameStream, ACutOffFrameIsNeverHandedOut) {
    FrameStream stream(kLimit);
    const Bytes frame = Frame(8, 200);
    stream.Feed(frame.data(), frame.size() - 1);
    FrameView view;
    EXPECT_EQ(stream.Next(view), FrameEvent::NEED_MORE);
    EXPECT_EQ(stream.Next(view), FrameEvent::NEED_MORE);
}

TEST(FrameStream, TheLimitIsTheLargestFrameAndOnePastItIsDropped) {
    FrameStream stream(kLimit);
    const Bytes largest = Frame(7, kLimit), over = Frame(8, kLimit + 1), after = Frame(11, 64);
    FeedAll(stream, Joined(Joined(largest, over), after));
    FrameView view;
    ASSERT_EQ(stream.Next(view), FrameEvent::FRAME);
    EXPECT_EQ(Handed(view), largest);
    ASSERT_EQ(stream.Next(view), FrameEvent::OVERSIZE);
    EXPECT_EQ(view.length, kLimit + 1);
    EXPECT_EQ(view.opcode, 8u);
    EXPECT_EQ(Bytes(view.bytes, view.bytes + 40), Bytes(over.begin(), over.begin() + 40));
    ASSERT_EQ(stream.Next(view), FrameEvent::DROPPED);
    EXPECT_EQ(view.length, kLimit + 1);
    ASSERT_EQ(stream.Next(view), FrameEvent::FRAME);
    EXPECT_EQ(Handed(view), after);
}

// An oversize frame is told as soon as its header is there, and dropped only once its last
// byte has come, a byte at a time as well.
TEST(FrameStream, AnOversizeFrameIsToldAtItsHeaderAndDroppedAtItsEnd) {
    FrameStream stream(kLimit);
    const Bytes over = Frame(7, 5000);
    FrameView view;
    size_t at = 0;
    for (; at < 39; ++at) {
        stream.Feed(&over[at], 1);
        ASSERT_EQ(stream.Next(view), FrameEvent::NEED_MORE) << at;
    }
    stream.Feed(&over[at++], 1);
    ASSERT_EQ(stream.Next(view), FrameEvent::OVERSIZE);
    EXPECT_EQ(view.opcode, 7u);
    for (; at + 1 < over.size(); ++at) {
        stream.Feed(&over[at], 1);
        ASSERT_EQ(stream.Next(view), FrameEvent::NEED_MORE) << at;
    }
    stream.Feed(&over[at], 1);
    EXPECT_EQ(stream.Next(view), FrameEvent::DROPPED);
    EXPECT_EQ(stream.Next(view), FrameEvent::NEED_MORE);
}

// A length word below the header, or above the signed range, leaves no way to the next
// frame: the stream stays broken whatever comes after. 40 is a frame of its header alone.
TEST(FrameStream, LengthWordsThatCannotBeFollowedBreakTheStream) {
    struct Case {
        uint32_t lengthWord;
        size_t bytes;  // what is fed
        FrameEvent event;
    };
    const Case cases[] = {
        {0, 40, FrameEvent::UNREADABLE},           {1, 4, FrameEvent::UNREADABLE},
        {4, 4, FrameEvent::UNREADABLE},            {39, 40, FrameEvent::UNREADABLE},
        {0x80000000u, 40, FrameEvent::UNREADABLE}, {0xFFFFFFFFu, 4, FrameEvent::UNREADABLE},
        {40, 40, FrameEvent::FRAME},               {0x7FFFFFFFu, 40, FrameEvent::NEED_MORE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lengthWord);
        // The largest limit there is, so that only the length word's own rule decides.
        FrameStream stream(0x7FFFFFFFu);
        FeedAll(stream, FrameBytes(c.lengthWord, 1, c.bytes));
        FrameView view;
        ASSERT_EQ(stream.Next(view), c.event);
        if (c.event != FrameEvent::UNREADABLE) continue;
        EXPECT_EQ(view.length, c.lengthWord);
        FeedAll(stream, Frame(16, 40));
        EXPECT_EQ(stream.Next(view), FrameEvent::UNREADABLE);
    }
    // Three bytes are no length word yet.
    FrameStream stream(kLimit);
    FeedAll(stream, Bytes{0, 0, 0});
    FrameView view;
    EXPECT_EQ(stream.Next(view), FrameEvent::NEED_MORE);
}

// The socket's way in: Room gives space for what the frame still lacks as the bytes come, so
// a frame larger than the buffer grows it; an oversize frame never grows it, however long.
TEST(FrameStream, RoomHoldsTheFrameBeingReadAndNothingOfAnOversizeOne) {
    const size_t initial = 64;
    FrameStream stream(kLimit, initial);
    const Bytes large = Frame(7, 900), over = Frame(8, 100000), after = Frame(11, 48);
    const Bytes all = Joined(Joined(large, over), after);
    std::vector<FrameEvent> events;
    std::vector<Bytes> frames;
    size_t at = 0, largestRoom = 0;
    FrameView view;
    while (at < all.size()) {
        for (FrameEvent e; (e = stream.Next(view)) != FrameEvent::NEED_MORE;) {
            events.push_back(e);
            if (e == FrameEvent::FRAME) frames.push_back(Handed(view));
        }
        size_t room = 0;
        uint8_t *into = stream.Room(&room);
        ASSERT_GT(room, 0u);
        if (at >= large.size() + 40 && at < large.size() + over.size()) largestRoom = std::max(largestRoom, room);
        // A receive gives fewer bytes than the room: 7 at a time.
        const size_t n = std::min({room, all.size() - at, size_t(7)});
        std::copy(all.begin() + long(at), all.begin() + long(at + n), into);
        stream.Filled(n);
        at += n;
    }
    for (FrameEvent e; (e = stream.Next(view)) != FrameEvent::NEED_MORE;) {
        events.push_back(e);
        if (e == FrameEvent::FRAME) frames.push_back(Handed(view));
    }
    const std::vector<FrameEvent> expected = {FrameEvent::FRAME, FrameEvent::OVERSIZE, FrameEvent::DROPPED,
                                              FrameEvent::FRAME};
    EXPECT_EQ(events, expected);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], large);
    EXPECT_EQ(frames[1], after);
    // While the oversize frame is dropped the room is the buffer as it was grown for the
    // 900-byte frame, never more.
    EXPECT_GT(largestRoom, 0u);
    EXPECT_LE(largestRoom, large.size());
}

// A length word is no reason to allocate: whatever a frame announces, the buffer grows only
// with the bytes that come, at most doubling them; once the frame is out it can go back.
TEST(FrameStream, TheBufferGrowsWithTheBytesThatComeNotWithTheLengthWord) {
    const size_t initial = 64;
    const Bytes large = Frame(7, 300000);
    FrameStream stream(0x7FFFFFFFu, initial);
    FrameView view;
    size_t at = 0;
    while (stream.Next(view) == FrameEvent::NEED_MORE) {
        size_t room = 0;
        uint8_t *into = stream.Room(&room);
        // Room for the length word alone gives no more than the buffer had.
        ASSERT_LE(stream.capacity(), std::max(2 * at, initial) + initial) << at;
        const size_t n = std::min(room, large.size() - at);
        std::copy(large.begin() + long(at), large.begin() + long(at + n), into);
        stream.Filled(n);
        at += n;
    }
    ASSERT_EQ(at, large.size());
    EXPECT_EQ(Handed(view), large);
    EXPECT_GT(stream.capacity(), large.size() / 2);
    stream.GiveBack();
    EXPECT_EQ(stream.capacity(), initial);
    const Bytes after = Frame(11, 48);
    FeedAll(stream, after);
    ASSERT_EQ(stream.Next(view), FrameEvent::FRAME);
    EXPECT_EQ(Handed(view), after);
}

// A frame whose length word came under a lower limit is judged by it; the next, by a new one.
TEST(FrameStream, ANewLimitHoldsFromTheNextLengthWord) {
    FrameStream stream(100);
    const Bytes frame = Frame(257, 200);
    FeedAll(stream, Joined(frame, frame));
    FrameView view;
    ASSERT_EQ(stream.Next(view), FrameEvent::OVERSIZE);
    ASSERT_EQ(stream.Next(view), FrameEvent::DROPPED);
    stream.SetMaxFrame(kLimit);
    ASSERT_EQ(stream.Next(view), FrameEvent::FRAME);
    EXPECT_EQ(Handed(view), frame);
}

}  // namespace

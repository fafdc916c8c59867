// Fuzz harness of the gateway's frame stream: any bytes from a client, in any cuts.
//
// Byte 0 chooses the cuts: chunks of 1 << (byte0 & 7) bytes, handed over by Feed, or, with
// bit 3 set, received into the stream's Room as the session does. The rest is the stream.
// It is cut into frames twice, once fed whole and once in those chunks; both must tell the
// same events, and every event must match the bytes it is about.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gateway/frame_stream.h"
#include "gateway/wire.h"
#include "remote_client/frame_layout.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

using gateway::FrameEvent;
using gateway::FrameStream;
using gateway::FrameView;

// Small, so that oversize frames and a growing buffer are quick to reach.
constexpr uint32_t kLimit = 512;
constexpr size_t kInitialBuffer = 64;

struct Seen {
    FrameEvent event;
    uint32_t length, opcode;
    bool operator==(const Seen &o) const { return event == o.event && length == o.length && opcode == o.opcode; }
};

// Where the stream stands in the bytes: the start of the frame that the next event is about.
struct Position {
    size_t at = 0;
    bool dropping = false;
};

// One event against the bytes it is about.
void Check(FrameEvent event, const FrameView &view, const uint8_t *bytes, size_t size, Position &p) {
    switch (event) {
    case FrameEvent::FRAME:
        FUZZ_CHECK(!p.dropping);
        FUZZ_CHECK(view.length >= MSG_HEADER_SIZE && view.length <= kLimit);
        FUZZ_CHECK(view.length <= size - p.at);
        FUZZ_CHECK(std::memcmp(view.bytes, bytes + p.at, view.length) == 0);
        FUZZ_CHECK(view.opcode == gateway::GetU32(bytes + p.at + MSG_OPCODE_OFFSET));
        p.at += view.length;
        break;
    case FrameEvent::OVERSIZE:
        FUZZ_CHECK(!p.dropping);
        FUZZ_CHECK(view.length > kLimit && view.length <= MSG_LENGTH_MAX);
        FUZZ_CHECK(size - p.at >= MSG_HEADER_SIZE);
        FUZZ_CHECK(std::memcmp(view.bytes, bytes + p.at, MSG_HEADER_SIZE) == 0);
        p.dropping = true;
        break;
    case FrameEvent::DROPPED:
        FUZZ_CHECK(p.dropping);
        FUZZ_CHECK(view.length <= size - p.at);
        p.at += view.length;
        p.dropping = false;
        break;
    case FrameEvent::UNREADABLE:
        FUZZ_CHECK(size - p.at >= MSG_LENGTH_SIZE);
        FUZZ_CHECK(view.length == gateway::GetU32(bytes + p.at));
        FUZZ_CHECK(view.length < MSG_HEADER_SIZE || view.length > MSG_LENGTH_MAX);
        break;
    case FrameEvent::NEED_MORE: break;
    }
}

// Takes every event the stream has now; false once it is broken.
bool Drain(FrameStream &stream, const uint8_t *bytes, size_t size, Position &p, std::vector<Seen> &seen) {
    FrameView view;
    for (FrameEvent event; (event = stream.Next(view)) != FrameEvent::NEED_MORE;) {
        Check(event, view, bytes, size, p);
        seen.push_back({event, view.length, view.opcode});
        if (event == FrameEvent::UNREADABLE) {
            FUZZ_CHECK(stream.Next(view) == FrameEvent::UNREADABLE);  // it stays broken
            return false;
        }
    }
    return true;
}

// A stream that waits for more must have a reason: what is left is no whole frame.
void CheckNothingWhole(const uint8_t *bytes, size_t size, const Position &p) {
    if (p.dropping) return;
    const size_t left = size - p.at;
    if (left < MSG_LENGTH_SIZE) return;
    const uint32_t length = gateway::GetU32(bytes + p.at);
    FUZZ_CHECK(length > kLimit ? left < MSG_HEADER_SIZE : length > left);
}

std::vector<Seen> Cut(const uint8_t *bytes, size_t size, size_t chunk, bool viaRoom) {
    FrameStream stream(kLimit, kInitialBuffer);
    Position p;
    std::vector<Seen> seen;
    for (size_t at = 0; at < size;) {
        size_t n = std::min(chunk, size - at);
        if (viaRoom) {
            size_t room = 0;
            uint8_t *into = stream.Room(&room);
            FUZZ_CHECK(room >= 1);
            // Between frames the buffer holds no more than the larger frame it may need.
            FUZZ_CHECK(room <= std::max<size_t>(kLimit, kInitialBuffer));
            n = std::min(n, room);
            std::memcpy(into, bytes + at, n);
            stream.Filled(n);
        } else {
            stream.Feed(bytes + at, n);
        }
        at += n;
        if (!Drain(stream, bytes, size, p, seen)) return seen;
    }
    CheckNothingWhole(bytes, size, p);
    return seen;
}

}  // namespace

int FuzzFrameStream(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk = size_t(1) << (data[0] & 7);
    const bool viaRoom = (data[0] & 8) != 0;
    const uint8_t *bytes = data + 1;
    const size_t n = size - 1;
    const std::vector<Seen> whole = Cut(bytes, n, n > 0 ? n : 1, false);
    const std::vector<Seen> chunked = Cut(bytes, n, chunk, viaRoom);
    FUZZ_CHECK(whole == chunked);
    return 0;
}

FUZZ_ENTRY(FuzzFrameStream)

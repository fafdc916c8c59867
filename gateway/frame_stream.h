// The gateway's frame stream: fed the bytes of one client connection as they come, in any
// cuts, it hands back whole request frames. It never touches a socket, so it is tested and
// fuzzed a byte at a time; the session moves the bytes.
//
// What comes out of Next, in the order of the stream:
//   FRAME       a whole frame: its length word is at least the header (40 bytes), at most
//               MSG_LENGTH_MAX and at most the stream's frame limit; all of it is buffered;
//   OVERSIZE    the header of a frame over the limit has come; the frame is not kept: its
//               bytes are dropped as they come, buffered ones included, and once the last of
//               them is gone Next says DROPPED;
//   DROPPED     that frame has been dropped to its end; the next frame follows;
//   UNREADABLE  a length word below the header size or above MSG_LENGTH_MAX: nothing tells
//               where the next frame starts. The stream stays broken and says so again;
//   NEED_MORE   the bytes so far end inside a frame (or the stream is empty).
// A frame, or an oversize frame's header, stays in place, and may be written through, until
// the next call of any member.
//
// Memory: the buffer starts at `initialBuffer` bytes and grows only to hold the frame being
// read, so it never holds more than the larger of that and the frame limit. Whole frames are
// handed out in place: a steady stream of frames allocates and copies nothing beyond the
// bytes that come.
//
// One stream belongs to one connection, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gateway {

enum class FrameEvent { NEED_MORE, FRAME, OVERSIZE, DROPPED, UNREADABLE };

/// What Next hands back with its event.
struct FrameView {
    /// FRAME: the whole frame, length word included; OVERSIZE: its header only. Else null.
    uint8_t *bytes = nullptr;
    /// FRAME, OVERSIZE, DROPPED and UNREADABLE: the frame's length word.
    uint32_t length = 0;
    /// FRAME and OVERSIZE: the opcode word of the frame's header.
    uint32_t opcode = 0;
};

class FrameStream {
public:
    /// The frame limit may be anything up to MSG_LENGTH_MAX; the gateway's is the
    /// --max-frame setting.
    explicit FrameStream(uint32_t maxFrame, size_t initialBuffer = 64 * 1024);

    /// Takes n bytes of the stream (a copy of them).
    void Feed(const uint8_t *bytes, size_t n);

    /// Room for at least one byte, and for all that the frame being read still lacks: the
    /// caller receives up to *room bytes into it and says how many with Filled. So the
    /// socket's bytes go straight into the buffer.
    uint8_t *Room(size_t *room);
    /// Takes the n bytes that the caller has put into the room (at most what Room gave).
    void Filled(size_t n);

    /// The next event of the stream (see the file comment).
    FrameEvent Next(FrameView &view);

private:
    size_t Buffered() const { return end_ - begin_; }
    size_t Missing() const;
    void Release();
    void Reserve(size_t n);
    FrameEvent Drop(FrameView &view);

    uint32_t maxFrame_;
    std::vector<uint8_t> buffer_;
    size_t begin_ = 0;      // the first byte of the frame being read
    size_t end_ = 0;        // the end of the bytes taken
    size_t handedOut_ = 0;  // the frame that Next handed out last, freed at the next call
    bool dropping_ = false;  // an oversize frame is being dropped
    uint32_t dropLength_ = 0;
    uint32_t dropLeft_ = 0;  // its bytes still to come
    bool broken_ = false;    // an unreadable length word was met
    uint32_t brokenLength_ = 0;
};

}  // namespace gateway

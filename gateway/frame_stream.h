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
// Memory: the buffer starts at `initialBuffer` bytes and grows with the bytes of the frame
// being read as they come, at most doubling at a time: a length word alone never makes it
// grow, so it holds at most twice what has come of a frame, and never much more than the
// frame limit. Whole frames are handed out in place: a steady stream of frames allocates and
// copies nothing beyond the bytes that come, once the buffer has grown to the largest of them;
// GiveBack returns a grown buffer between frames.
//
// One stream belongs to one connection, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gateway/mapped_buffer.h"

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
    explicit FrameStream(uint32_t maxFrame, size_t initialBuffer = 4 * 1024);

    /// A new frame limit, for the frames whose length word has not been read yet (the
    /// gateway raises it once a client has logged on).
    void SetMaxFrame(uint32_t maxFrame) { maxFrame_ = maxFrame; }

    /// Takes n bytes of the stream (a copy of them).
    void Feed(const uint8_t *bytes, size_t n);

    /// Room for at least one byte, and for as much of what the frame being read still lacks
    /// as the bytes that have come justify (see Memory): the caller receives up to *room bytes
    /// into it and says how many with Filled. So the socket's bytes go straight into the buffer.
    uint8_t *Room(size_t *room);
    /// Takes the n bytes that the caller has put into the room (at most what Room gave).
    void Filled(size_t n);

    /// The next event of the stream (see the file comment).
    FrameEvent Next(FrameView &view);

    /// Shrinks a buffer grown past its initial size back to it, when what is buffered fits.
    /// Ends the frame handed out last, as any call does.
    void GiveBack();
    size_t capacity() const { return buffer_.size(); }
    /// True when nothing of a next frame has come (after Next said NEED_MORE).
    bool AtFrameStart() const { return Buffered() == 0 && !dropping_; }

private:
    size_t Buffered() const { return end_ - begin_; }
    size_t Missing() const;
    void Release();
    void Reserve(size_t n);
    FrameEvent Drop(FrameView &view);

    uint32_t maxFrame_;
    size_t initialBuffer_;
    SessionBytes buffer_;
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

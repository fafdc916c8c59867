// Cutting a connection's byte stream into request frames, with every length word checked.
#include "gateway/frame_stream.h"

#include <algorithm>
#include <cstring>

#include "gateway/wire.h"
#include "remote_client/frame_layout.h"

namespace gateway {

FrameStream::FrameStream(uint32_t maxFrame, size_t initialBuffer)
    : maxFrame_(maxFrame), initialBuffer_(std::max<size_t>(initialBuffer, 1)), buffer_(initialBuffer_) {}

void FrameStream::Feed(const uint8_t *bytes, size_t n) {
    Release();
    Reserve(n);
    if (n > 0) std::memcpy(buffer_.data() + end_, bytes, n);
    end_ += n;
}

uint8_t *FrameStream::Room(size_t *room) {
    Release();
    // What a frame still lacks is taken on trust only as far as it has come already: a
    // length word of 8 MiB grows nothing until megabytes follow it.
    const size_t trusted = std::max(Buffered(), initialBuffer_);
    Reserve(std::max<size_t>(std::min(Missing(), trusted), 1));
    *room = buffer_.size() - end_;
    return buffer_.data() + end_;
}

void FrameStream::Filled(size_t n) { end_ += std::min(n, buffer_.size() - end_); }

FrameEvent FrameStream::Next(FrameView &view) {
    Release();
    view = FrameView{};
    if (broken_) {
        view.length = brokenLength_;
        return FrameEvent::UNREADABLE;
    }
    if (dropping_) return Drop(view);
    if (Buffered() < MSG_LENGTH_SIZE) return FrameEvent::NEED_MORE;
    uint8_t *frame = buffer_.data() + begin_;
    const uint32_t length = GetU32(frame + MSG_LENGTH_OFFSET);
    // A length below the header, or one that is negative as the client's signed word, leaves
    // nothing to follow to the next frame.
    if (length < MSG_HEADER_SIZE || length > MSG_LENGTH_MAX) {
        broken_ = true;
        brokenLength_ = view.length = length;
        return FrameEvent::UNREADABLE;
    }
    // An oversize frame is answered, so its header is waited for; its body is never kept.
    const bool oversize = length > maxFrame_;
    if (Buffered() < (oversize ? MSG_HEADER_SIZE : length)) return FrameEvent::NEED_MORE;
    view.bytes = frame;
    view.length = length;
    view.opcode = GetU32(frame + MSG_OPCODE_OFFSET);
    if (oversize) {
        dropping_ = true;
        dropLength_ = dropLeft_ = length;
        return FrameEvent::OVERSIZE;
    }
    handedOut_ = length;
    return FrameEvent::FRAME;
}

// The bytes the buffer must take at once for the frame being read. An oversize frame's
// header is all of it that is kept: the rest is dropped as it comes and needs no room.
size_t FrameStream::Missing() const {
    if (broken_ || dropping_) return 0;
    if (Buffered() < MSG_LENGTH_SIZE) return MSG_LENGTH_SIZE - Buffered();
    const uint32_t length = GetU32(buffer_.data() + begin_ + MSG_LENGTH_OFFSET);
    if (length < MSG_HEADER_SIZE || length > MSG_LENGTH_MAX) return 0;
    const size_t wanted = length > maxFrame_ ? MSG_HEADER_SIZE : length;
    return wanted > Buffered() ? wanted - Buffered() : 0;
}

void FrameStream::Release() {
    begin_ += handedOut_;
    handedOut_ = 0;
    if (begin_ == end_) begin_ = end_ = 0;
}

// Room for n more bytes after the end: first by moving the frame being read to the front,
// then by growing.
void FrameStream::Reserve(size_t n) {
    if (buffer_.size() - end_ >= n) return;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, Buffered());
        end_ -= begin_;
        begin_ = 0;
    }
    if (buffer_.size() - end_ < n) buffer_.resize(end_ + n);
}

void FrameStream::GiveBack() {
    Release();
    if (buffer_.size() <= initialBuffer_ || Buffered() > initialBuffer_) return;
    SessionBytes smaller(initialBuffer_);
    std::memcpy(smaller.data(), buffer_.data() + begin_, Buffered());
    end_ -= begin_;
    begin_ = 0;
    buffer_.swap(smaller);
}

FrameEvent FrameStream::Drop(FrameView &view) {
    const size_t take = std::min<size_t>(dropLeft_, Buffered());
    begin_ += take;
    dropLeft_ -= uint32_t(take);
    if (begin_ == end_) begin_ = end_ = 0;
    if (dropLeft_ > 0) return FrameEvent::NEED_MORE;
    dropping_ = false;
    view.length = dropLength_;
    return FrameEvent::DROPPED;
}

}  // namespace gateway

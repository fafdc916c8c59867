// The method frames of amqp_frames.h, in network byte order as AMQP 0-9-1 lays them out.
#include "gateway/amqp/amqp_frames.h"

namespace gateway::amqp {

namespace {

constexpr uint8_t kMethodFrame = 1;
constexpr uint8_t kFrameEnd = 0xCE;
constexpr uint16_t kBasicClass = 60;
constexpr uint16_t kBasicAckMethod = 80;

uint8_t *PutBigEndian(uint8_t *at, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) *at++ = uint8_t(value >> (8 * i));
    return at;
}

}  // namespace

void EncodeBasicAck(uint8_t (&out)[kAckFrameBytes], amqp_channel_t channel, uint64_t deliveryTag) {
    constexpr uint32_t payload = kAckFrameBytes - 8;  // all but the header and the end octet
    uint8_t *at = out;
    *at++ = kMethodFrame;
    at = PutBigEndian(at, channel, 2);
    at = PutBigEndian(at, payload, 4);
    at = PutBigEndian(at, kBasicClass, 2);
    at = PutBigEndian(at, kBasicAckMethod, 2);
    at = PutBigEndian(at, deliveryTag, 8);
    *at++ = 0;  // multiple: this delivery only
    *at = kFrameEnd;
}

}  // namespace gateway::amqp

// The method frames the broker store encodes itself, against bytes laid out by hand from
// AMQP 0-9-1's frame and method layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gateway/amqp/amqp_frames.h"

namespace {

using gateway::amqp::EncodeBasicAck;
using gateway::amqp::kAckFrameBytes;

struct AckCase {
    const char *what;
    amqp_channel_t channel;
    uint64_t tag;
    std::vector<uint8_t> bytes;
};

TEST(AmqpFrames, BasicAckIsOneMethodFrameOfThirteenOctets) {
    const AckCase cases[] = {
        {"a unit channel, a tag of every octet",
         10,
         0x0102030405060708ull,
         {0x01, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x3C, 0x00, 0x50,
          0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0xCE}},
        {"the largest channel and tag",
         0xFFFF,
         UINT64_MAX,
         {0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x3C, 0x00, 0x50,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xCE}},
        {"tag 1 on channel 1",
         1,
         1,
         {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x3C, 0x00, 0x50,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xCE}},
    };
    for (const AckCase &c : cases) {
        uint8_t frame[kAckFrameBytes];
        EncodeBasicAck(frame, c.channel, c.tag);
        EXPECT_EQ(std::vector<uint8_t>(frame, frame + sizeof frame), c.bytes) << c.what;
    }
}

}  // namespace

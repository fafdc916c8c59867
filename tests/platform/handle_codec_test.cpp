// The handle values of the two runtimes, written out from their layouts: they stay what
// callers have been given, and what no table issues does not decode.
#include "platform/process/handle_codec.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using QueueHandles = platform::HandleCodec<uint64_t, 32, 31>;  // MSMQ-style queue handles
using MqiHandles = platform::HandleCodec<int32_t, 18, 13>;     // MQHCONN and MQHOBJ

constexpr uint32_t kLastSlot = platform::HandleTable<int>::kCapacity - 1;

TEST(HandleCodec, IssuedValuesAreSlotPlusOneUnderTheGeneration) {
    struct Case {
        uint32_t index, generation;
        uint64_t queueHandle;
        int32_t mqiHandle;
    } cases[] = {
        {0, 1, 0x0000000100000001ull, 0x00040001},
        {5, 2, 0x0000000200000006ull, 0x00080006},
        {kLastSlot, 0x1FFF, 0x00001FFF0003E800ull, 0x7FFFE800},
        {kLastSlot, 0x7FFFFFFF, 0x7FFFFFFF0003E800ull, 0},  // beyond the MQI's 13 bits
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QueueHandles::Encode(c.index, c.generation), c.queueHandle) << c.index << "/" << c.generation;
        uint32_t index = 0, generation = 0;
        ASSERT_TRUE(QueueHandles::Decode(c.queueHandle, &index, &generation));
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(generation, c.generation);
        if (c.generation > MqiHandles::kGenerationMask) continue;
        EXPECT_EQ(MqiHandles::Encode(c.index, c.generation), c.mqiHandle) << c.index << "/" << c.generation;
        ASSERT_TRUE(MqiHandles::Decode(c.mqiHandle, &index, &generation));
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(generation, c.generation);
    }
    EXPECT_EQ(QueueHandles::kGenerationMask, 0x7FFFFFFFu);
    EXPECT_EQ(MqiHandles::kGenerationMask, 0x1FFFu);
}

TEST(HandleCodec, ValuesNoTableIssuesDoNotDecode) {
    uint32_t index = 7, generation = 7;
    for (int32_t value : {0, -1, INT32_MIN, 0x00040000 /* slot field 0 */})
        EXPECT_FALSE(MqiHandles::Decode(value, &index, &generation)) << value;
    for (uint64_t value : {0ull, 0xFFFFFFFF00000000ull})
        EXPECT_FALSE(QueueHandles::Decode(value, &index, &generation)) << value;
    EXPECT_EQ(index, 7u);
    EXPECT_EQ(generation, 7u);
}

}  // namespace

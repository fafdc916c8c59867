// The latency histogram: buckets that hold their values within the stated relative error,
// percentiles of known distributions, merging, and values past the top.
#include <gtest/gtest.h>

#include <memory>

#include "core/latency_histogram.h"

namespace {

using H = LatencyHistogram;

TEST(LatencyHistogram, EveryBucketHoldsItsValuesWithinTheStatedError) {
    const uint64_t values[] = {0, 1, 1023, 1024, 1025, 2047, 2048, 4095, 4096, 999999, 1000000, 123456789,
                               (uint64_t(1) << 40) + 12345, (uint64_t(1) << 44) - 1};
    for (uint64_t v : values) {
        uint32_t i = H::IndexOf(v);
        ASSERT_LT(i, H::kBucketCount) << v;
        EXPECT_LE(H::LowestOf(i), v) << v;
        EXPECT_GE(H::HighestOf(i), v) << v;
        // The bucket's width against its lowest value: under 0.2 %.
        double width = static_cast<double>(H::HighestOf(i) - H::LowestOf(i) + 1);
        if (v >= 1024) {
            EXPECT_LE(width / static_cast<double>(H::LowestOf(i)), 1.0 / 512) << v;
        }
    }
    // Neighbouring buckets meet without a gap or an overlap, over the whole range.
    for (uint32_t i = 1; i < H::kBucketCount; ++i) ASSERT_EQ(H::LowestOf(i), H::HighestOf(i - 1) + 1) << i;
}

TEST(LatencyHistogram, PercentilesOfKnownDistributions) {
    auto uniform = std::make_unique<H>();
    for (int64_t v = 1; v <= 100000; ++v) uniform->Record(v * 100);  // 100 ns to 10 ms
    struct Case {
        double percent;
        double expected;
    };
    const Case cases[] = {{50, 5e6}, {90, 9e6}, {99, 9.9e6}, {99.9, 9.99e6}, {99.99, 9.999e6}, {100, 1e7}};
    for (const Case &c : cases) {
        double got = static_cast<double>(uniform->ValueAtPercentile(c.percent));
        EXPECT_GE(got, c.expected) << c.percent;
        EXPECT_LE(got, c.expected * 1.002) << c.percent;
    }
    EXPECT_EQ(uniform->count(), 100000u);
    EXPECT_EQ(uniform->max(), 10000000u);

    // One stall among many fast calls shows only at the top.
    auto stalled = std::make_unique<H>();
    for (int i = 0; i < 9990; ++i) stalled->Record(2000);
    for (int i = 0; i < 10; ++i) stalled->Record(150000000);
    EXPECT_LE(stalled->ValueAtPercentile(99.9), 2003u);
    EXPECT_GE(stalled->ValueAtPercentile(99.99), 150000000u);
    EXPECT_EQ(stalled->max(), 150000000u);

    H empty;
    EXPECT_EQ(empty.ValueAtPercentile(50), 0u);
}

TEST(LatencyHistogram, MergeAddsCountsAndKeepsTheLargest) {
    auto a = std::make_unique<H>(), b = std::make_unique<H>();
    for (int i = 0; i < 100; ++i) a->Record(1000);
    for (int i = 0; i < 300; ++i) b->Record(50000);
    b->Record(-5);  // a clock that went back counts as 0
    a->Merge(*b);
    EXPECT_EQ(a->count(), 401u);
    EXPECT_EQ(a->max(), 50000u);
    EXPECT_EQ(a->ValueAtPercentile(0.1), 0u);
    EXPECT_EQ(a->ValueAtPercentile(20), 1000u);
    EXPECT_GE(a->ValueAtPercentile(50), 50000u);
}

TEST(LatencyHistogram, ValuesPastTheTopCountInTheTopBucketAndKeepTheirMax) {
    auto h = std::make_unique<H>();
    const uint64_t huge = uint64_t(1) << 50;
    h->Record(static_cast<int64_t>(huge));
    EXPECT_EQ(H::IndexOf(huge), H::kBucketCount - 1);
    EXPECT_EQ(h->max(), huge);
    EXPECT_EQ(h->ValueAtPercentile(50), H::HighestOf(H::kBucketCount - 1));
}

}  // namespace

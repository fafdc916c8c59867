// A latency histogram of fixed size with logarithmic buckets of bounded relative error (the
// layout HdrHistogram uses): recording is an index computation and one increment, with no
// allocation, so a worker can keep one in its timed loop; the main thread merges them.
#pragma once

#include <cstdint>

/// Counts of values in nanoseconds from 0 to kLatencyHistogramLimit; larger values are
/// counted in the top bucket (the exact largest value is kept apart). Values below 1024 ns
/// have a bucket each; above, a bucket spans at most 1/512 of its lowest value, so every
/// percentile read back is high by less than 0.2 %.
class LatencyHistogram {
public:
    static constexpr int kSubBucketBits = 10;
    static constexpr int kTopExponent = 43;  // values up to 2^44 - 1 ns (about 4.9 hours)
    static constexpr uint32_t kBucketCount =
        (kTopExponent - kSubBucketBits + 3) * (1u << (kSubBucketBits - 1));

    /// Counts one value. Negative values count as 0.
    void Record(int64_t nanoseconds) {
        uint64_t value = nanoseconds < 0 ? 0 : static_cast<uint64_t>(nanoseconds);
        if (value > max_) max_ = value;
        ++counts_[IndexOf(value)];
        ++count_;
    }

    /// Adds another histogram's counts to this one.
    void Merge(const LatencyHistogram &other);

    uint64_t count() const { return count_; }
    uint64_t max() const { return max_; }

    /// The value at or below which `percent` % of the values lie: the highest value of the
    /// bucket that holds that rank, never above the largest value recorded. 0 when empty.
    uint64_t ValueAtPercentile(double percent) const;

    /// The bucket of a value, and the range of values a bucket holds (for the tests).
    static uint32_t IndexOf(uint64_t value) {
        constexpr uint64_t kExact = uint64_t(1) << kSubBucketBits;
        constexpr uint64_t kLimit = uint64_t(1) << (kTopExponent + 1);
        if (value < kExact) return static_cast<uint32_t>(value);
        if (value >= kLimit) value = kLimit - 1;
        int exponent = 63 - __builtin_clzll(value);
        int shift = exponent - (kSubBucketBits - 1);
        return static_cast<uint32_t>((uint64_t(shift) << (kSubBucketBits - 1)) + (value >> shift));
    }
    static uint64_t LowestOf(uint32_t index);
    static uint64_t HighestOf(uint32_t index);

private:
    uint64_t counts_[kBucketCount] = {};
    uint64_t count_ = 0;
    uint64_t max_ = 0;
};

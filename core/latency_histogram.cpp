// The latency histogram's merge and read-back; recording is inline in the header.
#include "core/latency_histogram.h"

#include <cmath>

namespace {
constexpr uint32_t kHalf = 1u << (LatencyHistogram::kSubBucketBits - 1);
}

void LatencyHistogram::Merge(const LatencyHistogram &other) {
    for (uint32_t i = 0; i < kBucketCount; ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    if (other.max_ > max_) max_ = other.max_;
}

uint64_t LatencyHistogram::LowestOf(uint32_t index) {
    if (index < 2 * kHalf) return index;
    uint32_t shift = index / kHalf - 1;
    return static_cast<uint64_t>(index - shift * kHalf) << shift;
}

uint64_t LatencyHistogram::HighestOf(uint32_t index) {
    if (index < 2 * kHalf) return index;
    uint32_t shift = index / kHalf - 1;
    return LowestOf(index) + (uint64_t(1) << shift) - 1;
}

uint64_t LatencyHistogram::ValueAtPercentile(double percent) const {
    if (count_ == 0) return 0;
    // The rank of the value asked for, 1-based: p50 of 1..10 is the 5th value. The small
    // allowance keeps 99.9 % of 10000 at rank 9990, where floating point gives 9990.000...02.
    double wanted = std::ceil(percent / 100.0 * static_cast<double>(count_) - 1e-6);
    uint64_t rank = wanted < 1 ? 1 : static_cast<uint64_t>(wanted);
    if (rank > count_) rank = count_;
    uint64_t seen = 0;
    for (uint32_t i = 0; i < kBucketCount; ++i) {
        seen += counts_[i];
        if (seen >= rank) {
            uint64_t highest = HighestOf(i);
            return highest < max_ ? highest : max_;
        }
    }
    return max_;
}

/*
 * Counts latencies in buckets whose width grows with the value, so that recording is one increment
 * and a percentile is one walk over the counts. BucketOf and MiddleOf are inverses up to the
 * bucket's width and must change together. Count, sum, least and greatest are kept exactly beside
 * the buckets.
 */
#include "runner/load/LatencyHistogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace runner {

namespace {

constexpr int kLinearBits = 7;                               // 128 buckets per power of two
constexpr std::uint64_t kExactBelow = 1u << (kLinearBits + 1);  // 256: one bucket each
constexpr int kTopPower = 40;                                // 2^41 µs is 25 days
constexpr std::size_t kBuckets = kExactBelow + (kTopPower - kLinearBits) * (std::size_t{1} << kLinearBits);

}  // namespace

LatencyHistogram::LatencyHistogram() : buckets_(kBuckets, 0) {}

std::size_t LatencyHistogram::BucketOf(std::uint64_t micros) {
  if (micros < kExactBelow) return static_cast<std::size_t>(micros);
  // For 1000 µs the power is 9 and the shift 2; 1000 >> 2 is 250, less 128 gives 122, so the
  // bucket is 256 + 128 + 122 = 506, which holds 1000 to 1003. Values of 2^41 and above all land
  // in the last bucket.
  const int power = std::min(static_cast<int>(std::bit_width(micros)) - 1, kTopPower);
  const int shift = power - kLinearBits;
  const std::uint64_t linear = std::min<std::uint64_t>((micros >> shift) - (std::uint64_t{1} << kLinearBits),
                                                       (std::uint64_t{1} << kLinearBits) - 1);
  return kExactBelow + static_cast<std::size_t>(power - kLinearBits - 1) * (std::size_t{1} << kLinearBits) +
         static_cast<std::size_t>(linear);
}

std::uint64_t LatencyHistogram::MiddleOf(std::size_t bucket) {
  if (bucket < kExactBelow) return bucket;
  const std::size_t above = bucket - kExactBelow;
  const int power = static_cast<int>(above >> kLinearBits) + kLinearBits + 1;
  const std::uint64_t linear = (above & ((std::size_t{1} << kLinearBits) - 1)) + (std::uint64_t{1} << kLinearBits);
  const int shift = power - kLinearBits;
  // Half a bucket's width is added to its lower edge: bucket 506 gives 1000 + 2 = 1002.
  return (linear << shift) + (std::uint64_t{1} << shift) / 2;
}

void LatencyHistogram::Record(std::uint64_t micros) {
  ++buckets_[BucketOf(micros)];
  ++count_;
  sum_ += micros;
  min_ = std::min(min_, micros);
  max_ = std::max(max_, micros);
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  sum_ += other.sum_;
  // An empty histogram has the greatest possible min_ and a max_ of 0, so merging one changes
  // nothing.
  min_ = std::min(min_, other.min_);
  max_ = std::max(max_, other.max_);
}

void LatencyHistogram::Clear() { *this = LatencyHistogram(); }

std::uint64_t LatencyHistogram::Percentile(double q) const {
  if (count_ == 0) return 0;
  if (q <= 0) return min_;
  if (q >= 1) return max_;
  // Rounded up to a rank from 1 on: the median of 5 values is the third.
  const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // The bucket's middle, kept within what was seen.
    if (seen >= rank) return std::clamp(MiddleOf(i), min_, max_);
  }
  return max_;
}

}  // namespace runner

#pragma once

#include <cstdint>
#include <vector>

namespace runner {

// Latencies in microseconds, counted in log-linear buckets: 128 linear
// buckets in each power of two above 256 µs, exact below. A bucket is
// reported by its middle, so any percentile is within 0.4 % of the true
// one, and the memory stays 36 KB however many values come.
class LatencyHistogram {
 public:
  LatencyHistogram();
  void Record(std::uint64_t micros);
  void Merge(const LatencyHistogram& other);
  void Clear();

  std::uint64_t Count() const { return count_; }
  std::uint64_t Min() const { return count_ ? min_ : 0; }
  std::uint64_t Max() const { return max_; }
  double Mean() const { return count_ ? static_cast<double>(sum_) / static_cast<double>(count_) : 0; }
  // The nearest-rank percentile, q from 0 (the least) to 1 (the greatest).
  std::uint64_t Percentile(double q) const;

 private:
  static std::size_t BucketOf(std::uint64_t micros);
  static std::uint64_t MiddleOf(std::size_t bucket);

  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0, sum_ = 0, min_ = UINT64_MAX, max_ = 0;
};

}  // namespace runner

/*
 * Sorts its own copy of the samples once, then picks percentiles and worst case by position,
 * converting nanoseconds to microseconds.
 */
#include "latency_stats.h"

#include <algorithm>
#include <cmath>

namespace wendloft::bench {

namespace {

double percentile(const std::vector<std::uint32_t>& sorted, double q) {
  // Ranks start at 1: 10 samples at q = 0.99 give ceil(9.9) = 10, so index 9. The vector must not
  // be empty.
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1] / 1000.0;
}

}  // namespace

LatencySummary summarize(std::vector<std::uint32_t> nanos) {
  LatencySummary s;
  s.count = nanos.size();
  if (nanos.empty()) return s;
  std::sort(nanos.begin(), nanos.end());
  s.p50Micros = percentile(nanos, 0.50);
  s.p99Micros = percentile(nanos, 0.99);
  s.maxMicros = nanos.back() / 1000.0;
  return s;
}

}  // namespace wendloft::bench

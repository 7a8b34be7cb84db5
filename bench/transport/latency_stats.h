// Summaries of round-trip samples for the transport load client: count, median, 99th
// percentile, worst. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace wendloft::bench {

struct LatencySummary {
  std::size_t count = 0;
  double p50Micros = 0;
  double p99Micros = 0;
  double maxMicros = 0;
};

// Nearest-rank percentiles of round trips given in nanoseconds; all zero when there are none.
LatencySummary summarize(std::vector<std::uint32_t> nanos);

}  // namespace wendloft::bench

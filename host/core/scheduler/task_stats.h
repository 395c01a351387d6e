// Per-task cycle statistics: cycle and overrun counts, the lateness distribution (how long
// after its release time a cycle began) and the execution time distribution, kept in a bounded
// histogram so a task may run for weeks without the statistics growing.
#pragma once

#include <array>
#include <cstdint>

namespace plc::host {

// Lateness histogram: exact below 1024 us, then 64 steps per power of two (under 1.6 %
// error), with the maximum kept exactly.
class LatencyHistogram {
 public:
  void add(uint64_t us);
  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  // Smallest bucket value v with at least `permille`/1000 of the samples <= v; 0 when empty.
  uint64_t percentile(uint32_t permille) const;

  static constexpr uint32_t kLinear = 1024;
  static constexpr uint32_t kSubBuckets = 64;
  static constexpr uint32_t kBuckets = kLinear + (64 - 10) * kSubBuckets;
  static uint32_t bucket_of(uint64_t us);
  static uint64_t bucket_floor(uint32_t bucket);

 private:
  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

struct TaskStats {
  uint64_t cycles = 0;
  // Cycles that ended after the next release time; the releases they covered are skipped
  // (counted in skipped_releases) instead of being run back to back.
  uint64_t overruns = 0;
  uint64_t skipped_releases = 0;
  uint64_t nonzero_results = 0;  // run entries that returned nonzero
  LatencyHistogram lateness_us;
  LatencyHistogram exec_us;  // from the start of the run entry to its return

  uint64_t lateness_p50_us() const { return lateness_us.percentile(500); }
  uint64_t lateness_p99_us() const { return lateness_us.percentile(990); }
  uint64_t lateness_max_us() const { return lateness_us.max(); }
  uint64_t exec_p50_us() const { return exec_us.percentile(500); }
  uint64_t exec_p99_us() const { return exec_us.percentile(990); }
  uint64_t exec_max_us() const { return exec_us.max(); }

  // Books one cycle released at `release_us` that ran from `start_us` to `end_us` and
  // returned `result`; returns the next release time: one interval on, or, after an
  // overrun, the first release at or after `end_us` on the same grid.
  uint64_t record_cycle(uint64_t release_us, uint64_t start_us, uint64_t end_us,
                        uint64_t interval_us, int32_t result);
};

}  // namespace plc::host

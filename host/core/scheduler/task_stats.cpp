/*
 * Books each finished cycle into counters and two histograms, then works out the task's next
 * release. Samples land in a fixed set of buckets. Percentiles come from walking those buckets
 * upward, which yields a bucket's lower edge.
 */
#include "core/scheduler/task_stats.h"

#include <bit>

namespace plc::host {

uint32_t LatencyHistogram::bucket_of(uint64_t us) {
  if (us < kLinear) return static_cast<uint32_t>(us);
  // e is the highest set bit and sub the six bits below it: 3000 gives e 11, sub 29 and bucket
  // 1117, whose floor is 2976.
  const uint32_t e = 63u - static_cast<uint32_t>(std::countl_zero(us));  // 10..63
  const uint32_t sub = static_cast<uint32_t>(us >> (e - 6)) & (kSubBuckets - 1);
  return kLinear + (e - 10) * kSubBuckets + sub;
}

uint64_t LatencyHistogram::bucket_floor(uint32_t bucket) {
  if (bucket < kLinear) return bucket;
  const uint32_t e = 10 + (bucket - kLinear) / kSubBuckets;
  const uint64_t sub = (bucket - kLinear) % kSubBuckets;
  return (uint64_t{1} << e) | (sub << (e - 6));
}

void LatencyHistogram::add(uint64_t us) {
  ++buckets_[bucket_of(us)];
  ++count_;
  if (us > max_) max_ = us;
}

uint64_t LatencyHistogram::percentile(uint32_t permille) const {
  if (count_ == 0) return 0;
  // rank = ceil(count * permille / 1000), at least 1
  uint64_t rank = (count_ * permille + 999) / 1000;
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    seen += buckets_[b];
    if (seen >= rank) {
      const uint64_t v = bucket_floor(b);
      return v < max_ ? v : max_;
    }
  }
  return max_;
}

uint64_t TaskStats::record_cycle(uint64_t release_us, uint64_t start_us, uint64_t end_us,
                                 uint64_t interval_us, int32_t result) {
  ++cycles;
  if (result != 0) ++nonzero_results;
  lateness_us.add(start_us > release_us ? start_us - release_us : 0);
  exec_us.add(end_us > start_us ? end_us - start_us : 0);
  uint64_t next = release_us + interval_us;
  if (interval_us != 0 && end_us > next) {
    ++overruns;
    // A release equal to end_us is kept: from release 0 at interval 1000, ending at 3000 misses 2
    // and returns 3000, while ending at 3500 misses 3 and returns 4000.
    const uint64_t missed = (end_us - next - 1) / interval_us + 1;
    skipped_releases += missed;
    next += missed * interval_us;
  }
  return next;
}

}  // namespace plc::host

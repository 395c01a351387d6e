/*
 * Reads CLOCK_MONOTONIC as whole microseconds, dropping the remainder: 2 s plus 1999 ns gives
 * 2000001.
 */
#include "core/scheduler/clock.h"

#include <time.h>

namespace plc::host {

uint64_t MonotonicClock::now_us() const {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace plc::host

// The host's time source, real (monotonic) or virtual (advanced by the scheduler).
#pragma once

#include <cstdint>

namespace plc::host {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t now_us() const = 0;
};

// CLOCK_MONOTONIC in microseconds: never goes backwards, which the image relies on.
class MonotonicClock final : public Clock {
 public:
  uint64_t now_us() const override;
};

// Time that moves only when told to; the virtual-time scheduler and tests drive it.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(uint64_t start_us = 0) : now_(start_us) {}
  uint64_t now_us() const override { return now_; }
  // Never moves backwards: a target in the past is ignored.
  void advance_to(uint64_t t_us) {
    if (t_us > now_) now_ = t_us;
  }

 private:
  uint64_t now_;
};

}  // namespace plc::host

// Samples of one axis per kernel cycle and the physical checks every simulated trajectory
// must pass: speed within its limit, velocity changes within the acceleration limit, and
// position the integral of velocity (to within what one cycle of the largest acceleration
// can account for).
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace plc::test {

class MotionTrace {
 public:
  void add(double position, double velocity) { samples_.push_back({position, velocity}); }
  size_t size() const { return samples_.size(); }
  void clear() { samples_.clear(); }

  // Empty when every sample respects the limits; otherwise the first violation.
  std::string violation(double dt, double vmax, double amax) const {
    const double v_eps = 1e-9 * std::max(1.0, vmax);
    const double a_eps = 1e-6 * std::max(1.0, amax);
    for (size_t i = 0; i < samples_.size(); ++i) {
      const Sample& s = samples_[i];
      if (std::fabs(s.v) > vmax + v_eps) return describe(i, "speed", std::fabs(s.v), vmax);
      if (i == 0) continue;
      const Sample& r = samples_[i - 1];
      const double acc = std::fabs(s.v - r.v) / dt;
      if (acc > amax + a_eps) return describe(i, "acceleration", acc, amax);
      const double drift = std::fabs((s.p - r.p) - 0.5 * (s.v + r.v) * dt);
      const double tol = amax * dt * dt + 1e-9 * std::max(1.0, std::fabs(s.p));
      if (drift > tol) return describe(i, "position drift", drift, tol);
    }
    return {};
  }

 private:
  struct Sample {
    double p;
    double v;
  };
  static std::string describe(size_t i, const char* what, double got, double limit) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "cycle %zu: %s %.9g beyond %.9g", i, what, got, limit);
    return buf;
  }
  std::vector<Sample> samples_;
};

}  // namespace plc::test

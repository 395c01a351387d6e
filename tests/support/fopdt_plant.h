// A first-order-plus-dead-time process for closed-loop tests: y' = (K·u(t − θ) − y) / τ,
// advanced by the exact solution over each step with the input held, so the only
// discretisation left in a loop test is the controller's own sampling.
#pragma once

#include <cstddef>
#include <vector>

namespace plc::test {

class FopdtPlant {
 public:
  // The dead time is rounded to whole steps; the process starts at rest with output y0,
  // as if its input had been y0 / K for ever.
  FopdtPlant(double gain, double tau_s, double dead_time_s, double step_s, double y0 = 0.0);

  double pv() const { return y_; }
  // Advances one step with input `u` held over it.
  void step(double u);

 private:
  double gain_;
  double decay_;  // 1 − e^(−step/τ)
  double y_;
  std::vector<double> delayed_;  // inputs still in the dead time, oldest at head_
  std::size_t head_ = 0;
};

// The relay limit cycle of the process around a set point at the middle of a relay of
// amplitude d (half of the full swing), without hysteresis.
double relay_amplitude(double gain, double tau_s, double dead_time_s, double d);
double relay_period(double tau_s, double dead_time_s);

}  // namespace plc::test

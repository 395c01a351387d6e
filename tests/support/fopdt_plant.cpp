#include "fopdt_plant.h"

#include <cmath>

namespace plc::test {

FopdtPlant::FopdtPlant(double gain, double tau_s, double dead_time_s, double step_s, double y0)
    : gain_(gain),
      decay_(1.0 - std::exp(-step_s / tau_s)),
      y_(y0),
      delayed_(static_cast<std::size_t>(std::lround(dead_time_s / step_s)) + 1,
               gain != 0.0 ? y0 / gain : 0.0) {}

void FopdtPlant::step(double u) {
  // The slot at head_ entered the dead time `size − 1` steps ago and leaves it now.
  delayed_[head_] = u;
  head_ = (head_ + 1) % delayed_.size();
  const double applied = delayed_[head_];
  y_ += (gain_ * applied - y_) * decay_;
}

double relay_amplitude(double gain, double tau_s, double dead_time_s, double d) {
  return gain * d * (1.0 - std::exp(-dead_time_s / tau_s));
}

double relay_period(double tau_s, double dead_time_s) {
  return 2.0 * tau_s * std::log(2.0 * std::exp(dead_time_s / tau_s) - 1.0);
}

}  // namespace plc::test

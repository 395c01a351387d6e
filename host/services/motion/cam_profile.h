// A cam table as the simulated kernel follows it: the program's McCamItem array, read in
// place. Item i covers master positions [master_pos[i], master_pos[i+1]); the last item
// only closes the profile. In local coordinate x = u - master_pos[i]:
//   end point: straight line from slave_pos to the start value of the next item;
//   line:      a + b*x;
//   poly5:     a + b*x + c*x^2 + d*x^3 + e*x^4 + f*x^5.
// The start value of an item is its slave_pos, a or a (at x = 0). A table has at least two
// items, strictly increasing finite master positions and finite coefficients.
#pragma once

#include <cstdint>

#include "motion_lib_def.h"

namespace plc::host::motion {

class CamProfile {
 public:
  static bool valid(const McCamItem* table, uint32_t size);

  CamProfile() = default;
  CamProfile(const McCamItem* table, uint32_t size, bool periodic)
      : table_(table), size_(size), periodic_(periodic) {}

  bool empty() const { return table_ == nullptr; }
  bool periodic() const { return periodic_; }
  double master_begin() const { return table_[0].master_pos; }
  double master_end() const { return table_[size_ - 1].master_pos; }
  // Slave position at table coordinate u. Outside the master range a periodic profile
  // repeats (each period adding the profile's rise) and a non-periodic one holds its end
  // values; `past_end` tells when u has reached the end of a non-periodic profile.
  double slave_at(double u, bool* past_end = nullptr) const;

 private:
  double start_value(uint32_t i) const;
  double in_segment(uint32_t i, double u) const;

  const McCamItem* table_ = nullptr;
  uint32_t size_ = 0;
  bool periodic_ = false;
};

}  // namespace plc::host::motion

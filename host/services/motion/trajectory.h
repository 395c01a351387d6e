// One-dimensional motion profiles of the simulated motion kernel: piecewise constant
// acceleration (trapezoidal velocity, jerk not modelled), planned from any current state.
// Position is the exact integral of velocity inside a profile, every segment's acceleration
// is one of the limits the planner was given, and a profile that ends at rest ends with
// velocity exactly 0.0.
#pragma once

#include <cstdint>

namespace plc::host::motion {

struct MotionSample {
  double position = 0.0;
  double velocity = 0.0;
  double acceleration = 0.0;
};

class Profile {
 public:
  static constexpr int kMaxSegments = 4;

  // A profile that holds `position` at rest for ever.
  static Profile hold(double position);
  // From (p0, v0) to rest at `target` with speed at most `vmax` (an initial speed above it
  // is first brought down with `dec`), accelerating with `acc` and braking with `dec`.
  // vmax <= 0 plans a stop instead: the profile ends at rest short of the target.
  static Profile to_position(double p0, double v0, double target, double vmax, double acc,
                             double dec);
  // From (p0, v0) to the constant velocity `vt`, which is then held for ever.
  static Profile to_velocity(double p0, double v0, double vt, double acc, double dec);
  // From (p0, v0) to rest as fast as `dec` allows.
  static Profile to_rest(double p0, double v0, double dec);

  MotionSample sample(double t) const;
  // Duration of the changing part; afterwards the final velocity is held.
  double duration() const { return duration_; }
  bool finished(double t) const { return t >= duration_; }
  double final_position() const { return end_position_; }
  // The profile ends at rest on the target it was planned for (not a paused or stop plan).
  bool reaches_target() const { return reaches_target_; }
  // Moves the whole profile by `delta` (a redefinition of the axis coordinate).
  void shift(double delta);
  // Sign of the first motion of the profile: +1, -1 or 0 when it never moves.
  int initial_direction() const;

 private:
  struct Segment {
    double t0;
    double duration;
    double p0;
    double v0;
    double accel;
  };
  void add(double duration, double accel);
  void close(double end_position, double end_velocity);

  Segment segments_[kMaxSegments] = {};
  int count_ = 0;
  double start_position_ = 0.0;
  double start_velocity_ = 0.0;
  double duration_ = 0.0;
  double end_position_ = 0.0;
  double end_velocity_ = 0.0;
  bool reaches_target_ = false;
};

}  // namespace plc::host::motion

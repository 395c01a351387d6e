/*
 * Plans one-dimensional moves as up to four constant-acceleration segments and evaluates them over
 * time. A planner sets the start state, appends phases in time order with add, since each starts
 * where the previous one ended, and then calls close to fix the duration and end state. sample
 * reads the segments until that duration and extrapolates from the stored end state afterwards.
 * The planners divide by acc and dec unchecked, so callers must pass positive limits.
 */
#include "services/motion/trajectory.h"

#include <algorithm>
#include <cmath>

namespace plc::host::motion {

namespace {

double sign_of(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

}  // namespace

Profile Profile::hold(double position) {
  Profile p;
  p.start_position_ = position;
  p.close(position, 0.0);
  p.reaches_target_ = true;
  return p;
}

void Profile::add(double duration, double accel) {
  // Phases of zero, negative or NaN length are dropped, so planners can pass a phase that may
  // vanish.
  if (!(duration > 0.0) || count_ == kMaxSegments) return;
  double t0 = 0.0, p0 = start_position_, v0 = start_velocity_;
  if (count_ > 0) {
    const Segment& s = segments_[count_ - 1];
    t0 = s.t0 + s.duration;
    p0 = s.p0 + s.v0 * s.duration + 0.5 * s.accel * s.duration * s.duration;
    v0 = s.v0 + s.accel * s.duration;
  }
  segments_[count_++] = Segment{t0, duration, p0, v0, accel};
}

// The end state is given, not integrated here, so a positioning move ends exactly on its target
// despite rounding in the segments.
void Profile::close(double end_position, double end_velocity) {
  duration_ = count_ == 0 ? 0.0 : segments_[count_ - 1].t0 + segments_[count_ - 1].duration;
  end_position_ = end_position;
  end_velocity_ = end_velocity;
}

Profile Profile::to_position(double p0, double v0, double target, double vmax, double acc,
                             double dec) {
  Profile p;
  p.start_position_ = p0;
  p.start_velocity_ = v0;
  if (vmax <= 0.0) {
    Profile stop = to_rest(p0, v0, dec);
    stop.reaches_target_ = stop.end_position_ == target;
    return stop;
  }
  const double s = target - p0;
  // Signed distance needed to brake from v0: the side of it the target lies on decides
  // the travel direction, so an overshooting start brakes, reverses and comes back.
  const double ds = v0 * std::fabs(v0) / (2.0 * dec);
  // With p0 = 0, v0 = 10, dec = 5 and target 6, braking needs 10, so e = -4 and the travel
  // direction is negative: the axis brakes for 2 s to 10, then comes back 4.
  const double e = s - ds;
  const double dir = e != 0.0 ? sign_of(e) : sign_of(v0);
  if (dir == 0.0) {  // at rest on the target
    p.close(target, 0.0);
    p.reaches_target_ = true;
    return p;
  }
  double u0 = dir * v0;  // speed along the travel direction
  double length = dir * s;
  if (u0 < 0.0) {  // moving away: brake to rest first
    p.add(-u0 / dec, dir * dec);
    length += u0 * u0 / (2.0 * dec);
    u0 = 0.0;
  }
  // Solves length = (peak² - u0²) / (2 acc) + peak² / (2 dec) for the speed reached without a
  // cruise. From rest over 100 with both limits 10, peak² is 1000; a vmax of 20 caps it, leaving a
  // cruise of 100 - 20 - 20 = 60, or 3 s.
  const double peak2 = (length + u0 * u0 / (2.0 * acc)) / (1.0 / (2.0 * acc) + 1.0 / (2.0 * dec));
  const double peak = std::sqrt(std::max(peak2, 0.0));
  if (peak <= vmax) {
    if (peak >= u0) {
      p.add((peak - u0) / acc, dir * acc);
      p.add(peak / dec, -dir * dec);
    } else {  // rounding only: the braking distance already covers the way
      p.add(u0 / dec, -dir * dec);
    }
  } else if (u0 <= vmax) {
    const double cruise =
        length - (vmax * vmax - u0 * u0) / (2.0 * acc) - vmax * vmax / (2.0 * dec);
    p.add((vmax - u0) / acc, dir * acc);
    p.add(std::max(cruise, 0.0) / vmax, 0.0);
    p.add(vmax / dec, -dir * dec);
  } else {
    // Slowing to vmax and the final braking both use dec, so together they cover the distance of
    // one stop from u0.
    const double cruise = length - u0 * u0 / (2.0 * dec);
    p.add((u0 - vmax) / dec, -dir * dec);
    p.add(std::max(cruise, 0.0) / vmax, 0.0);
    p.add(vmax / dec, -dir * dec);
  }
  p.close(target, 0.0);
  p.reaches_target_ = true;
  return p;
}

Profile Profile::to_velocity(double p0, double v0, double vt, double acc, double dec) {
  Profile p;
  p.start_position_ = p0;
  p.start_velocity_ = v0;
  // A vt of zero also lands here when moving, because its sign is 0; the second phase then has no
  // length and only the braking remains.
  if (v0 != 0.0 && sign_of(v0) != sign_of(vt)) {
    p.add(std::fabs(v0) / dec, -sign_of(v0) * dec);
    p.add(std::fabs(vt) / acc, sign_of(vt) * acc);
  } else if (std::fabs(vt) > std::fabs(v0)) {
    p.add((std::fabs(vt) - std::fabs(v0)) / acc, sign_of(vt) * acc);
  } else if (std::fabs(vt) < std::fabs(v0)) {
    p.add((std::fabs(v0) - std::fabs(vt)) / dec, -sign_of(v0) * dec);
  }
  double end = p0;
  if (p.count_ > 0) {
    const Segment& s = p.segments_[p.count_ - 1];
    end = s.p0 + s.v0 * s.duration + 0.5 * s.accel * s.duration * s.duration;
  }
  p.close(end, vt);
  return p;
}

Profile Profile::to_rest(double p0, double v0, double dec) {
  Profile p = to_velocity(p0, v0, 0.0, dec, dec);
  p.reaches_target_ = false;
  return p;
}

MotionSample Profile::sample(double t) const {
  if (t >= duration_) {
    return MotionSample{end_position_ + end_velocity_ * (t - duration_), end_velocity_, 0.0};
  }
  // Reached only for a negative time on a profile without segments; with segments, a negative time
  // is clamped to the start of the first one.
  if (t <= 0.0 && count_ == 0) return MotionSample{start_position_, start_velocity_, 0.0};
  int k = 0;
  while (k + 1 < count_ && t >= segments_[k + 1].t0) ++k;
  const Segment& s = segments_[k];
  const double tau = std::max(t - s.t0, 0.0);
  return MotionSample{s.p0 + s.v0 * tau + 0.5 * s.accel * tau * tau, s.v0 + s.accel * tau, s.accel};
}

// Velocities and segment times do not depend on the coordinate origin, so only positions move.
void Profile::shift(double delta) {
  start_position_ += delta;
  end_position_ += delta;
  for (int k = 0; k < count_; ++k) segments_[k].p0 += delta;
}

int Profile::initial_direction() const {
  if (start_velocity_ != 0.0) return start_velocity_ > 0.0 ? 1 : -1;
  for (int k = 0; k < count_; ++k) {
    if (segments_[k].accel != 0.0) return segments_[k].accel > 0.0 ? 1 : -1;
  }
  return 0;
}

}  // namespace plc::host::motion

// Planning and following group motion: direct moves (one profile per slot), linear paths
// and arcs (one profile along the path), the brake along a path, replanning under
// override, and the end of a move.
#include "services/motion/group_path.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "services/motion/motion_axis.h"
#include "services/motion/motion_group.h"
#include "services/motion/motion_tuning.h"

namespace plc::host::motion {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrt2 = 1.41421356237309504880;
constexpr double kDegreesPerHalfTurn = 180.0;

// Signed angle from `from` to `to` in the given sense, in (0, 2 pi] or [-2 pi, 0).
double angle_between(double from, double to, bool ccw) {
  double d = to - from;
  // The raw difference may point the wrong way round: from 135 to -135 degrees it is -270, and one
  // added turn makes it the counter-clockwise 90. A difference within the tolerance of zero
  // becomes a full turn, so equal start and end angles mean a whole circle rather than no motion.
  if (ccw) {
    while (d <= kAngleTolerance) d += 2.0 * kPi;
    while (d > 2.0 * kPi + kAngleTolerance) d -= 2.0 * kPi;
  } else {
    while (d >= -kAngleTolerance) d -= 2.0 * kPi;
    while (d < -2.0 * kPi - kAngleTolerance) d += 2.0 * kPi;
  }
  return d;
}

// The plane of slots 0 and 1: start, end and the command's auxiliary point.
struct ArcPoints {
  double sx, sy, ex, ey;
};

// Border mode: the circle through start, the border point and the end.
bool border_arc(const ArcPoints& q, double ax, double ay, ArcGeometry* arc) {
  const double sx = q.sx, sy = q.sy, ex = q.ex, ey = q.ey;
  // d is four times the signed area of the triangle start, border point, end: positive when they
  // run counter-clockwise, zero when they lie on a line. For (1,0), (0,1), (-1,0) it is 4, which
  // gives the centre (0,0) and a sweep of +pi.
  const double d = 2.0 * (sx * (ay - ey) + ax * (ey - sy) + ex * (sy - ay));
  const double scale = std::max({std::fabs(sx - ax), std::fabs(sy - ay), std::fabs(ex - ax),
                                 std::fabs(ey - ay), kMinGeometryScale});
  // d grows with the square of the distances, so the threshold does too; a fixed one would judge
  // small and large arcs differently. A start equal to the end also gives d = 0 and is refused
  // here, so border mode cannot describe a full circle.
  if (std::fabs(d) <= kCollinearTolerance * scale * scale) return false;
  const double s2 = sx * sx + sy * sy, a2 = ax * ax + ay * ay, e2 = ex * ex + ey * ey;
  arc->cx = (s2 * (ay - ey) + a2 * (ey - sy) + e2 * (sy - ay)) / d;
  arc->cy = (s2 * (ex - ax) + a2 * (sx - ex) + e2 * (ax - sx)) / d;
  // The arc runs from start through the border point to the end.
  const bool through_ccw = d > 0.0;
  arc->sweep = angle_between(std::atan2(sy - arc->cy, sx - arc->cx),
                             std::atan2(ey - arc->cy, ex - arc->cx), through_ccw);
  return true;
}

// Centre mode: start and end must lie on one circle around the centre.
bool center_arc(const ArcPoints& q, double cx, double cy, bool ccw, ArcGeometry* arc) {
  const double r0 = std::hypot(q.sx - cx, q.sy - cy), r1 = std::hypot(q.ex - cx, q.ey - cy);
  // The tolerance is relative for radii above 1 and absolute below. Written as !(r0 > 0.0), the
  // test refuses a NaN radius as well as a start on the centre. Start and end may coincide, which
  // gives a full circle.
  if (!(r0 > 0.0) || std::fabs(r0 - r1) > kCenterRadiusTolerance * std::max(1.0, r0)) {
    return false;
  }
  arc->cx = cx;
  arc->cy = cy;
  arc->sweep =
      angle_between(std::atan2(q.sy - cy, q.sx - cx), std::atan2(q.ey - cy, q.ex - cx), ccw);
  return true;
}

// Radius mode: positive for the short arc, negative for the long one.
bool radius_arc(const ArcPoints& q, double r, bool ccw, ArcGeometry* arc) {
  const double sx = q.sx, sy = q.sy, ex = q.ex, ey = q.ey;
  const double chord = std::hypot(ex - sx, ey - sy);
  // Coinciding start and end leave the centre undetermined, so they are refused. The tolerance
  // admits a half circle whose radius came out slightly under half the chord; h is then clamped to
  // 0 and the centre falls on the middle of the chord.
  if (chord == 0.0 || std::fabs(r) < 0.5 * chord * (1.0 - kRadiusChordTolerance)) return false;
  const double h = std::sqrt(std::max(0.0, r * r - 0.25 * chord * chord));
  const double nx = -(ey - sy) / chord, ny = (ex - sx) / chord;  // left of the chord
  // The short counter-clockwise arc has its centre left of the chord; reversing either the sense
  // or the sign of r moves it to the other side. From (1,0) to (0,1) counter-clockwise, r = 1
  // gives the centre (0,0) and a quarter turn, r = -1 gives (1,1) and three quarters.
  const double side = ((ccw ? 1.0 : -1.0) * (r > 0.0 ? 1.0 : -1.0));
  arc->cx = 0.5 * (sx + ex) + side * h * nx;
  arc->cy = 0.5 * (sy + ey) + side * h * ny;
  arc->sweep = angle_between(std::atan2(sy - arc->cy, sx - arc->cx),
                             std::atan2(ey - arc->cy, ex - arc->cx), ccw);
  return true;
}

}  // namespace

// Gives slot i's position at path distance s, with its first and second derivatives by s, not by
// time. drive_axes turns them into velocity and acceleration, and brake uses the first as the
// slot's share of the path.
void path_point(const GroupMotion& m, int i, double s, double* x, double* dx, double* ddx) {
  // In an arc, slots above 2 get direction 0 and so hold their origin.
  if (!m.arc || i > 2) {
    const double d = m.arc ? 0.0 : m.dir[i];
    *x = m.origin[i] + d * s;
    *dx = d;
    *ddx = 0.0;
    return;
  }
  // length includes the rise of slot 2, so on a helix the angle advances more slowly per unit of
  // path than 1/radius.
  const double k = m.length > 0.0 ? m.sweep / m.length : 0.0;  // angle per unit of path
  const double theta = m.theta0 + k * s;
  if (i == 0) {
    *x = m.cx + m.radius * std::cos(theta);
    *dx = -m.radius * std::sin(theta) * k;
    *ddx = -m.radius * std::cos(theta) * k * k;
  } else if (i == 1) {
    *x = m.cy + m.radius * std::sin(theta);
    *dx = m.radius * std::cos(theta) * k;
    *ddx = -m.radius * std::sin(theta) * k * k;
  } else {
    const double c = m.length > 0.0 ? m.dz / m.length : 0.0;
    *x = m.origin[2] + c * s;
    *dx = c;
    *ddx = 0.0;
  }
}

bool arc_geometry(const GroupCircularParams& c, const double* start, bool relative, bool has_z,
                  ArcGeometry* arc) {
  // In relative mode the centre, the end and the auxiliary point are all offsets from the start.
  // The radius in aux[0] is a length and is therefore passed on unconverted.
  auto absx = [&](double v, int i) { return relative ? start[i] + v : v; };
  const bool ccw = c.path == kMcCircPath_CounterClockwise;
  *arc = ArcGeometry{};
  // The angle alone fixes the end, so c.end is not read and no rise is computed. A clockwise angle
  // of 90 becomes a sweep of -pi/2. A centre equal to the start passes here and is refused by
  // plan_arc's radius test.
  if (c.mode == kMcCircMode_Angle) {
    arc->cx = absx(c.center[0], 0);
    arc->cy = absx(c.center[1], 1);
    arc->sweep = (ccw ? 1.0 : -1.0) * c.angle * kPi / kDegreesPerHalfTurn;
    return arc->sweep != 0.0;
  }
  const ArcPoints q{start[0], start[1], absx(c.end[0], 0), absx(c.end[1], 1)};
  if (has_z) arc->dz = absx(c.end[2], 2) - start[2];
  switch (c.mode) {
    case kMcCircMode_Border:
      return border_arc(q, absx(c.aux[0], 0), absx(c.aux[1], 1), arc);
    case kMcCircMode_Center:
      return center_arc(q, absx(c.aux[0], 0), absx(c.aux[1], 1), ccw, arc);
    default:
      return radius_arc(q, c.aux[0], ccw, arc);
  }
}

// ---- Planning ------------------------------------------------------------------------

void Group::plan_command(const McAxisGroupCmd& cmd) {
  GroupMotion& m = motion;
  double start[MC_GROUP_AXIS_SLOTS] = {};
  // The axis positions already contain the shift that drive_axes added, so they are read first and
  // the new motion starts from them after the old one, shift included, is cleared.
  for (uint8_t i = 0; i < count; ++i) start[i] = members[i].axis->p;
  m = GroupMotion{};
  m.start = clock->cycle;
  // Every slot gets a hold profile first. Slots the command does not address then stay where they
  // are, and motion_finished can query all slots alike.
  for (uint8_t i = 0; i < count; ++i) {
    m.axis[i] = Profile::hold(start[i]);
    m.origin[i] = start[i];
    m.target[i] = start[i];
  }
  if (cmd.name == kMcAxisGroupCmd_Halt) {  // at rest already: done at once
    m.purpose = kHalt;
    return;
  }
  const bool direct = cmd.name == kMcAxisGroupCmd_MoveDirectAbsolute ||
                      cmd.name == kMcAxisGroupCmd_MoveDirectRelative;
  const uint32_t error = direct ? plan_direct(cmd, start) : plan_path(cmd, start);
  if (error != 0) return fail_command(error);
  m.purpose = kMove;
  // The first plan takes the same route as a later override change, so the factors in force now
  // already apply to it.
  replan();
}

// Each slot on its own profile, with its axis's profile values capped by its maxima.
uint32_t Group::plan_direct(const McAxisGroupCmd& cmd, const double* start) {
  GroupMotion& m = motion;
  const bool rel = cmd.name == kMcAxisGroupCmd_MoveDirectRelative;
  // Slots beyond the command's dimension, or beyond the group's axes, are not marked used; replan
  // skips them and they keep their hold profile.
  const uint8_t dims = std::min<uint8_t>(cmd.move_direct_absolute.dimension, count);
  for (uint8_t i = 0; i < dims; ++i) {
    const McAxisObjectList& ao = members[i].axis->obj;
    const double x = cmd.move_direct_absolute.position[i];
    m.target[i] = rel ? start[i] + x : x;
    m.used[i] = true;
    m.av_cmd[i] = pick(ao.AxisObject_ProfileSpeed, ao.AxisObject_MaxMotorSpeed, 0.0, 0.0);
    m.aa_cmd[i] =
        pick(ao.AxisObject_ProfileAcceleration, ao.AxisObject_MaxMotorAcceleration, 0.0, 0.0);
    m.ad_cmd[i] =
        pick(ao.AxisObject_ProfileDeceleration, ao.AxisObject_MaxMotorAcceleration, 0.0, 0.0);
    m.av_hard[i] = ao.AxisObject_MaxMotorSpeed;
    m.aa_hard[i] = m.ad_hard[i] = ao.AxisObject_MaxMotorAcceleration;
    if (m.av_cmd[i] <= 0.0 || m.aa_cmd[i] <= 0.0 || m.ad_cmd[i] <= 0.0) {
      return kMc_InvalidParamValue;
    }
  }
  return 0;
}

// Path moves: dynamics of the command, defaulted by the group's profile, capped by the
// group's maxima; the axes' limits cap them further by the geometry.
uint32_t Group::plan_path(const McAxisGroupCmd& cmd, const double* start) {
  GroupMotion& m = motion;
  const McGroupObjectList& o = obj;
  const bool circular = cmd.name == kMcAxisGroupCmd_MoveCircularAbsolute ||
                        cmd.name == kMcAxisGroupCmd_MoveCircularRelative;
  const double dyn[3] = {
      circular ? cmd.move_circular.velocity : cmd.move_linear_absolute.velocity,
      circular ? cmd.move_circular.acceleration : cmd.move_linear_absolute.acceleration,
      circular ? cmd.move_circular.deceleration : cmd.move_linear_absolute.deceleration};
  m.v_cmd = pick(dyn[0], o.GroupObject_ProfileSpeed, 0.0, o.GroupObject_MaxSpeed);
  m.a_cmd = pick(dyn[1], o.GroupObject_ProfileAcceleration, 0.0, o.GroupObject_MaxAcceleration);
  m.d_cmd = pick(dyn[2], o.GroupObject_ProfileDeceleration, 0.0, o.GroupObject_MaxDeceleration);
  if (m.v_cmd <= 0.0 || m.a_cmd <= 0.0 || m.d_cmd <= 0.0) return kMc_InvalidParamValue;
  m.path = true;
  // Infinity means no limit found yet: the geometry steps lower these with min, and where no axis
  // sets a limit the commanded values alone decide in replan.
  m.v_hard = m.a_hard = m.d_hard = std::numeric_limits<double>::infinity();
  if (!circular) {
    plan_linear(cmd, start);
    return 0;
  }
  return plan_arc(cmd.move_circular, cmd.name == kMcAxisGroupCmd_MoveCircularRelative, start);
}

void Group::plan_linear(const McAxisGroupCmd& cmd, const double* start) {
  GroupMotion& m = motion;
  const bool rel = cmd.name == kMcAxisGroupCmd_MoveLinearRelative;
  const uint8_t dims = std::min<uint8_t>(cmd.move_linear_absolute.dimension, count);
  double delta[MC_GROUP_AXIS_SLOTS] = {};
  double len2 = 0.0;
  for (uint8_t i = 0; i < dims; ++i) {
    const double x = cmd.move_linear_absolute.position[i];
    m.target[i] = rel ? start[i] + x : x;
    delta[i] = m.target[i] - start[i];
    len2 += delta[i] * delta[i];
  }
  m.length = std::sqrt(len2);
  for (uint8_t i = 0; i < count; ++i) m.dir[i] = m.length > 0.0 ? delta[i] / m.length : 0.0;
  // Every axis carries its share of the path: the path limits follow from the axis
  // limits divided by that share.
  for (uint8_t i = 0; i < count; ++i) {
    const double c = std::fabs(m.dir[i]);
    const McAxisObjectList& ao = members[i].axis->obj;
    // Deltas of 30 and 40 give a length of 50 and shares of 0.6 and 0.8. With a maximum of 100 on
    // both axes, the path may run at min(166.7, 125) = 125. An axis that does not move is skipped,
    // which also avoids dividing by zero on a move of length 0.
    if (c == 0.0) continue;
    if (ao.AxisObject_MaxMotorSpeed > 0.0) {
      m.v_hard = std::min(m.v_hard, ao.AxisObject_MaxMotorSpeed / c);
    }
    if (ao.AxisObject_MaxMotorAcceleration > 0.0) {
      m.a_hard = std::min(m.a_hard, ao.AxisObject_MaxMotorAcceleration / c);
      m.d_hard = std::min(m.d_hard, ao.AxisObject_MaxMotorAcceleration / c);
    }
  }
}

uint32_t Group::plan_arc(const GroupCircularParams& c, bool relative, const double* start) {
  GroupMotion& m = motion;
  ArcGeometry arc;
  const bool has_z = count >= 3 && c.dimension >= 3;
  if (!arc_geometry(c, start, relative, has_z, &arc)) return kMc_InvalidParamValue;
  const double sx = start[0], sy = start[1];
  m.arc = true;
  m.cx = arc.cx;
  m.cy = arc.cy;
  m.radius = std::hypot(sx - arc.cx, sy - arc.cy);
  if (!(m.radius > 0.0)) return kMc_InvalidParamValue;
  m.theta0 = std::atan2(sy - arc.cy, sx - arc.cx);
  m.sweep = arc.sweep;
  m.dz = arc.dz;
  const double arc_len = m.radius * std::fabs(arc.sweep);
  // Arc and rise are the two legs of the unrolled helix: radius 10, half a turn and a rise of 10
  // give sqrt(31.42^2 + 10^2), about 32.97. limit_arc and path_point divide by this length, so it
  // must be set before both.
  m.length = std::sqrt(arc_len * arc_len + arc.dz * arc.dz);
  limit_arc(arc.sweep);
  // Targets come from the path's own end, not from the command. In centre mode the end lies on the
  // start's radius, so it can differ from the commanded point within the tolerance; slots above 2
  // get their origin.
  for (uint8_t i = 0; i < count; ++i) {
    double x, dx, ddx;
    path_point(m, i, m.length, &x, &dx, &ddx);
    m.target[i] = x;
  }
  return 0;
}

// Tangential and centripetal acceleration each get 1/sqrt(2) of the limit, so the vector
// sum stays within it; the curvature caps the speed.
void Group::limit_arc(double sweep) {
  GroupMotion& m = motion;
  double a_lim = m.a_cmd;
  for (uint8_t i = 0; i < std::min<uint8_t>(count, 3); ++i) {
    const McAxisObjectList& ao = members[i].axis->obj;
    // Unlike on a line, the limit is not divided by a share: x and y change theirs along the arc,
    // and either can carry the whole path speed at some angle.
    if (ao.AxisObject_MaxMotorSpeed > 0.0) {
      m.v_hard = std::min(m.v_hard, static_cast<double>(ao.AxisObject_MaxMotorSpeed));
    }
    if (ao.AxisObject_MaxMotorAcceleration > 0.0) {
      a_lim = std::min(a_lim, static_cast<double>(ao.AxisObject_MaxMotorAcceleration));
    }
  }
  const double k = m.length > 0.0 ? std::fabs(sweep) / m.length : 0.0;
  // For a flat arc this is 1/radius. With radius 100 and a limit of 1000, the speed is capped at
  // sqrt(1000 / (1.414 * 0.01)), about 266, where the centripetal part is 707; with 707 along the
  // path the vector sum is 1000.
  const double curvature = m.radius * k * k;
  if (curvature > 0.0) m.v_hard = std::min(m.v_hard, std::sqrt(a_lim / (kSqrt2 * curvature)));
  m.a_cmd = std::min(m.a_cmd, a_lim) / kSqrt2;
  m.d_cmd = std::min(m.d_cmd, a_lim) / kSqrt2;
  // The hard limits equal the reduced command, so an acceleration factor above 1 cannot use up the
  // share reserved for the centripetal part.
  m.a_hard = m.a_cmd;
  m.d_hard = m.d_cmd;
}

// From the current state of the motion to its targets under the current override.
void Group::replan() {
  GroupMotion& m = motion;
  // The old profile must be sampled against the old start before either is replaced. The new
  // profile continues from that position and velocity, so a change of override in mid-move causes
  // no jump in either.
  const double t = clock->since(m.start);
  const double fv = vel_factor, fa = acc_factor;
  if (m.path) {
    const MotionSample s = m.s.sample(t);
    // The factor scales the command and not the limit: 100 at factor 1.5 with a limit of 120 runs
    // at 120.
    const double vmax = std::min(m.v_cmd * fv, m.v_hard);
    const double acc = std::min(m.a_cmd * fa, m.a_hard);
    const double dec = std::min(m.d_cmd * fa, m.d_hard);
    m.s = Profile::to_position(s.position, s.velocity, m.length, vmax, acc, dec);
  } else {
    for (uint8_t i = 0; i < count; ++i) {
      if (!m.used[i]) continue;
      const MotionSample s = m.axis[i].sample(t);
      // For direct moves a limit of 0 means none, whereas the path limits use infinity for that.
      auto cap = [](double x, double hard) { return hard > 0.0 ? std::min(x, hard) : x; };
      m.axis[i] = Profile::to_position(
          s.position, s.velocity, m.target[i], cap(m.av_cmd[i] * fv, m.av_hard[i]),
          cap(m.aa_cmd[i] * fa, m.aa_hard[i]), cap(m.ad_cmd[i] * fa, m.ad_hard[i]));
    }
  }
  m.start = clock->cycle;
}

// Replaces the running profiles by ones that end at rest, keeping the current position and
// velocity. `why` becomes the purpose, which decides what step_motion does once the group has
// stopped.
void Group::brake(int why, double dec) {
  GroupMotion& m = motion;
  const double t = clock->since(m.start);
  if (m.path) {
    // The path decelerates along itself, within every axis's limit.
    double d = dec;
    for (uint8_t i = 0; i < count; ++i) {
      double x, dx, ddx;
      // Sampling at distance 0 is enough because a line's directions and the slope of slot 2 are
      // constant. For x and y of an arc the share varies, so the full share of 1 is assumed.
      path_point(m, i, 0.0, &x, &dx, &ddx);
      const double c = m.arc && i < 2 ? 1.0 : std::fabs(dx);
      const double cap = members[i].axis->obj.AxisObject_MaxMotorAcceleration;
      if (c > 0.0 && cap > 0.0) d = std::min(d, cap / c);
    }
    const MotionSample s = m.s.sample(t);
    m.s = Profile::to_rest(s.position, s.velocity, d);
  } else {
    for (uint8_t i = 0; i < count; ++i) {
      const MotionSample s = m.axis[i].sample(t);
      const double cap = members[i].axis->obj.AxisObject_MaxMotorAcceleration;
      m.axis[i] = Profile::to_rest(s.position, s.velocity, cap > 0.0 ? std::min(dec, cap) : dec);
    }
  }
  m.start = clock->cycle;
  m.purpose = why;
}

// ---- Following -----------------------------------------------------------------------

void Group::drive_axes() {
  GroupMotion& m = motion;
  const double t = clock->since(m.start);
  double sum2 = 0.0;
  if (m.path) {
    const MotionSample s = m.s.sample(t);
    for (uint8_t i = 0; i < count; ++i) {
      Axis& ax = *members[i].axis;
      double x, dx, ddx;
      path_point(m, i, s.position, &x, &dx, &ddx);
      ax.p = x + m.shift[i];
      // At rest the product with a negative dx would be -0.0; the test yields a plain zero.
      ax.v = s.velocity == 0.0 ? 0.0 : dx * s.velocity;
      // Chain rule: the path acceleration scaled by the slot's share, plus the part that curvature
      // demands even at constant speed. On a line ddx is 0 and the second term vanishes.
      ax.a = s.acceleration * dx + s.velocity * s.velocity * ddx;
      sum2 += ax.v * ax.v;
    }
  } else {
    for (uint8_t i = 0; i < count; ++i) {
      Axis& ax = *members[i].axis;
      const MotionSample s = m.axis[i].sample(t);
      ax.p = s.position + m.shift[i];
      ax.v = s.velocity;
      ax.a = s.acceleration;
      sum2 += ax.v * ax.v;
    }
  }
  speed_prev = speed;
  speed = sum2 == 0.0 ? 0.0 : std::sqrt(sum2);
}

// Tells that the profiles have run out, not that they ended at the target; step_motion asks
// targets_reached for that. A direct move lasts until its slowest slot is done.
bool Group::motion_finished() const {
  const double t = clock->since(motion.start);
  if (motion.path) return motion.s.finished(t);
  for (uint8_t i = 0; i < count; ++i) {
    if (!motion.axis[i].finished(t)) return false;
  }
  return true;
}

bool Group::targets_reached() const {
  if (motion.path) return motion.s.reaches_target();
  for (uint8_t i = 0; i < count; ++i) {
    if (!motion.axis[i].reaches_target()) return false;
  }
  return true;
}

void Group::step_motion() {
  GroupMotion& m = motion;
  drive_axes();
  if (!motion_finished()) return;
  switch (m.purpose) {
    case kMove:
      // Purpose and targets stay in place, so a later replan can carry on towards the same
      // targets.
      if (!targets_reached()) return;  // paused by a zero velocity override
      // Land exactly on the commanded targets, not on their rounded path image.
      for (uint8_t i = 0; i < count; ++i) members[i].axis->p = m.target[i] + m.shift[i];
      finish_command(kMcCmd_Done);
      break;
    case kHalt:
      finish_command(kMcCmd_Done);
      break;
    case kTransition: {
      // A copy: planning starts by clearing the motion, the waiting command with it.
      const McAxisGroupCmd next = m.next;
      m.purpose = kIdle;
      plan_command(next);
      run_queue();
      // Returning here skips rest(), which would wipe the motion just planned.
      return;
    }
    default:
      break;
  }
  // Must precede run_queue, which may start the next motion; clearing afterwards would discard it.
  rest();
  // A pending disable takes effect once the motion has ended, so the axes are not released while
  // still moving.
  if (disabling) {
    disabling = false;
    enabled = false;
    release_axes();
  }
  run_queue();
}

// At rest: every slot holds where it is.
void Group::rest() {
  GroupMotion& m = motion;
  double shift_keep[MC_GROUP_AXIS_SLOTS];
  // The shift is saved because the next assignment clears it along with the rest of the motion.
  std::copy(m.shift, m.shift + MC_GROUP_AXIS_SLOTS, shift_keep);
  m = GroupMotion{};
  m.start = clock->cycle;
  for (uint8_t i = 0; i < count; ++i) {
    // drive_axes adds the shift again, so the hold must exclude it: at p = 105 with a shift of 5
    // the profile holds 100 and the axis stays at 105. Holding p itself would make it jump to 110.
    m.axis[i] = Profile::hold(members[i].axis->p - shift_keep[i]);
    m.shift[i] = shift_keep[i];
  }
}

}  // namespace plc::host::motion

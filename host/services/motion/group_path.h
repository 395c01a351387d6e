// The motion of a group: one path parameter driving every slot along a line or an arc
// (a helix when slot 2 rises with it), or one profile per slot for direct moves. What the
// planner fixes when a command starts, kept so that an override change can replan.
#pragma once

#include <cstdint>

#include "motion_lib_def.h"
#include "services/motion/sim_types.h"
#include "services/motion/trajectory.h"

namespace plc::host::motion {

using GroupCircularParams = decltype(McAxisGroupCmd::move_circular);

struct GroupMotion {
  int purpose = kIdle;
  uint64_t start = 0;
  bool path = false;  // false: one profile per slot
  bool arc = false;
  double origin[MC_GROUP_AXIS_SLOTS] = {};
  double dir[MC_GROUP_AXIS_SLOTS] = {};  // unit direction of a line
  double length = 0.0;
  double cx = 0.0, cy = 0.0, radius = 0.0, theta0 = 0.0, sweep = 0.0, dz = 0.0;
  Profile s = Profile::hold(0.0);
  Profile axis[MC_GROUP_AXIS_SLOTS] = {Profile::hold(0.0), Profile::hold(0.0), Profile::hold(0.0),
                                       Profile::hold(0.0)};
  double shift[MC_GROUP_AXIS_SLOTS] = {};
  // Limits before override, for replanning when the factors change: commanded and hard.
  double v_cmd = 0.0, v_hard = 0.0, a_cmd = 0.0, a_hard = 0.0, d_cmd = 0.0, d_hard = 0.0;
  double av_cmd[MC_GROUP_AXIS_SLOTS] = {}, av_hard[MC_GROUP_AXIS_SLOTS] = {};
  double aa_cmd[MC_GROUP_AXIS_SLOTS] = {}, aa_hard[MC_GROUP_AXIS_SLOTS] = {};
  double ad_cmd[MC_GROUP_AXIS_SLOTS] = {}, ad_hard[MC_GROUP_AXIS_SLOTS] = {};
  double target[MC_GROUP_AXIS_SLOTS] = {};
  bool used[MC_GROUP_AXIS_SLOTS] = {};
  McAxisGroupCmd next{};  // the move waiting for the transition brake
};

// Position of slot i on a group path at path parameter s, and its first and second
// derivatives by s.
void path_point(const GroupMotion& m, int i, double s, double* x, double* dx, double* ddx);

// Centre, signed sweep (radians, positive counter-clockwise) and rise of slot 2 of a
// circular move from `start` (absolute slot positions).
struct ArcGeometry {
  double cx = 0.0, cy = 0.0, sweep = 0.0, dz = 0.0;
};
// False when the command's geometry defines no circle.
bool arc_geometry(const GroupCircularParams& c, const double* start, bool relative, bool has_z,
                  ArcGeometry* arc);

}  // namespace plc::host::motion

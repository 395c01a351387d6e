// What every part of the simulated kernel shares: the result codes and object-list bits it
// adds to the kernel interface, the kernel's clock, what a trajectory is for, and the
// picking of a dynamics value from a command and its defaults.
#pragma once

#include <cmath>
#include <cstdint>

#include "motion_lib_def.h"

namespace plc::host::motion {

// Result codes beyond the named McRet values (the library maps them to ErrorIDs like any
// other kernel code).
// Stopping, homing, or the axis belongs to an enabled group.
inline constexpr McRet kSimRet_StateForbids = static_cast<McRet>(60);
inline constexpr McRet kSimRet_DirectionLocked = static_cast<McRet>(63);
inline constexpr McRet kSimRet_NotInGroup = static_cast<McRet>(80);  // identifier unknown
inline constexpr McRet kSimRet_IdentInUse = static_cast<McRet>(81);
inline constexpr McRet kSimRet_GroupFull = static_cast<McRet>(84);  // four axes already
inline constexpr McRet kSimRet_GroupEmpty = static_cast<McRet>(85);

// Bits of AxisObject_PositionSetCsr and AxisObject_TriggerCsr that the kernel reads.
inline constexpr uint32_t kPresetNow = 0x001;
inline constexpr uint32_t kPresetAnyProbe = 0x010;
inline constexpr uint32_t kPresetProbe0Rising = 0x040;
inline constexpr uint32_t kPresetProbe0Falling = 0x080;
inline constexpr uint32_t kPresetProbeNRising = 0x100;
inline constexpr uint32_t kPresetProbeNFalling = 0x200;
inline constexpr uint32_t kCsrDone = 0x008;  // set by the kernel in both words
inline constexpr uint32_t kTriggerArmed = 0x001;
inline constexpr uint32_t kTriggerWindow = 0x002;

// Kernel time: the number of cycles run and the cycle length. Axes and groups read it
// through a pointer to the kernel's one clock.
struct Clock {
  uint64_t cycle = 0;
  double dt = 0.0;  // seconds

  // Seconds from cycle `start` to now.
  double since(uint64_t start) const { return static_cast<double>(cycle - start) * dt; }
};

// What the current trajectory of an axis or group is for; decides the reported state and
// what its end means.
enum Purpose : int {
  kIdle,
  kMove,        // position move or homing travel: ends at rest on a target
  kVelocity,    // reaches a velocity and holds it
  kHalt,        // a Halt command braking to rest
  kStopBrake,   // stop request, power loss or a locked direction: braking outside commands
  kFaultBrake,  // fault reaction
  kHoming,
  kCam,
  kCoast,       // constant velocity after cam-out
  kTransition,  // group: braking before an aborting move starts
};

inline bool finite(double x) { return std::isfinite(x); }

// First non-zero of the commanded value and the defaults, capped by `cap` when positive.
inline double pick(double commanded, double fallback1, double fallback2, double cap) {
  double v = std::fabs(commanded);
  if (!(v > 0.0)) v = std::fabs(fallback1);
  if (!(v > 0.0)) v = std::fabs(fallback2);
  if (cap > 0.0 && v > cap) v = cap;
  return finite(v) ? v : 0.0;
}

}  // namespace plc::host::motion

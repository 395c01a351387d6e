// The simulator's tuning numbers in one place: sizes, defaults the object lists start with,
// fallbacks where neither a command nor an object gives a value, and the tolerances of its
// comparisons. Changing one changes what the simulated kernel does; tests pin most of them.
#pragma once

#include <cstdint>

namespace plc::host::motion {

// ---- Sizes and time --------------------------------------------------------------------
inline constexpr uint32_t kMaxAxisCount = 128;
inline constexpr uint32_t kMaxGroupCount = 32;
inline constexpr uint32_t kCommandQueueDepth = 16;  // buffered commands behind the active one
inline constexpr uint32_t kCommandHistory = 256;    // command states kept per axis or group
inline constexpr uint32_t kDefaultAxisCount = 8;    // axes that exist from the start
inline constexpr uint32_t kDefaultGroupCount = 4;   // groups that exist from the start
inline constexpr uint64_t kDefaultCycleUs = 1000;
// A host that falls further behind than this (a stalled real-time thread) skips cycles
// instead of running a burst.
inline constexpr uint32_t kMaxCatchUpCycles = 1000;

// ---- Object values of a new axis -------------------------------------------------------
inline constexpr float kAxisStopDeceleration = 5000.0f;
inline constexpr double kAxisServoPosFactor = 1.0;
inline constexpr double kAxisEncoderPosFactor = 1.0;
inline constexpr float kAxisHomingSpeedFast = 50.0f;
inline constexpr float kAxisHomingSpeedSlow = 5.0f;
inline constexpr float kAxisHomingAcceleration = 500.0f;
inline constexpr float kAxisMaxMotorSpeed = 1000.0f;
inline constexpr float kAxisMaxMotorAcceleration = 10000.0f;
inline constexpr float kAxisMaxMotorJerk = 100000.0f;
inline constexpr float kAxisProfileSpeed = 100.0f;
inline constexpr float kAxisProfileAcceleration = 1000.0f;
inline constexpr float kAxisProfileDeceleration = 1000.0f;
inline constexpr float kAxisSfactor = 1.0f;

// ---- Object values of a new group ------------------------------------------------------
inline constexpr float kGroupStopDeceleration = 5000.0f;
inline constexpr float kGroupProfileSpeed = 100.0f;
inline constexpr float kGroupProfileAcceleration = 1000.0f;
inline constexpr float kGroupProfileDeceleration = 1000.0f;
inline constexpr float kGroupSfactor = 1.0f;

// ---- Fallbacks -------------------------------------------------------------------------
// Braking rate when the stop deceleration and every default before it are 0: an axis stop
// without StopDeceleration and MaxMotorAcceleration, a group stop or fault without
// StopDeceleration, the brake before an aborting group move without any deceleration.
inline constexpr double kFallbackDeceleration = 1000.0;
// A cam slave catching up without ProfileAcceleration and MaxMotorAcceleration, or without
// MaxMotorSpeed.
inline constexpr double kFallbackCamAcceleration = 1000.0;
inline constexpr double kFallbackCamSpeed = 1000.0;
// Rates of the coasting profile after cam-out. It holds the current velocity, so the rates
// never act; they only need to be positive.
inline constexpr double kCoastRate = 1.0;

// ---- Tolerances ------------------------------------------------------------------------
// An axis counts as on its home switch within this distance (machine coordinates).
inline constexpr double kHomeSwitchTolerance = 1e-6;
// Soft limits: reached within this fraction of the larger limit magnitude (at least 1).
inline constexpr double kSoftLimitTolerance = 1e-9;
// Group status: a path speed change below this fraction of the speed counts as constant.
inline constexpr double kConstantSpeedTolerance = 1e-12;
// Circular moves. Centre mode: start and end radius agree within this fraction of the
// radius (at least 1). Radius mode: the radius may fall short of half the chord by this
// fraction. Border mode: three points closer to a line than this (relative) define no
// circle. Arc sweeps: angles this close to 0 or a full turn count as such.
inline constexpr double kCenterRadiusTolerance = 1e-6;
inline constexpr double kRadiusChordTolerance = 1e-9;
inline constexpr double kCollinearTolerance = 1e-12;
inline constexpr double kAngleTolerance = 1e-12;
// Smallest scale of border-mode geometry, so that coincident points divide by no zero.
inline constexpr double kMinGeometryScale = 1e-300;

}  // namespace plc::host::motion

// What the controller's hardware would supply to the kernel, simulated for tests: faults
// and their causes, refused command writes, drive readiness, limit and home switches, and
// probe edges. MotionKernel's test interface (declared in motion_kernel.h, defined in
// sim_inputs.cpp) finds the axis or group and acts on it here.
#pragma once

#include <cstdint>

namespace plc::host::motion {

struct Axis;

// Source bits of AxisObject_TriggerCsr: the edge of probe 0 or of another probe.
inline constexpr uint32_t kTriggerProbe0Rising = 0x040;
inline constexpr uint32_t kTriggerProbe0Falling = 0x080;
inline constexpr uint32_t kTriggerProbeNRising = 0x100;
inline constexpr uint32_t kTriggerProbeNFalling = 0x200;

// An edge of probe input `probe`: captures the actual position for an armed touch probe
// whose source and window match, and presets the position for a waiting encoder preset.
void probe_edge(Axis& ax, uint32_t probe, bool rising);

}  // namespace plc::host::motion

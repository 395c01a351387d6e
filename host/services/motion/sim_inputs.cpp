/*
 * Turns events supplied from outside into direct changes of axis and group state. Each
 * MotionKernel method looks up its target by index and returns false, with nothing changed, when
 * there is none. Fault injection also refreshes the object list data at once, while the readiness,
 * home switch, rejection and fault cause setters only store values. A probe edge passes two
 * independent latches, first the position capture and then the position preset, and each marks
 * itself done in its own control word.
 */
#include "services/motion/sim_inputs.h"

#include "services/motion/motion_axis.h"
#include "services/motion/motion_group.h"
#include "services/motion/motion_kernel.h"

namespace plc::host::motion {

namespace {

// Stores the actual position when the touch probe waits for this edge inside its window.
void capture_probe(Axis& ax, uint32_t source, double actual) {
  McAxisObjectList& o = ax.obj;
  const uint32_t trig = o.AxisObject_TriggerCsr;
  // The done bit makes this a one-shot: 0x041 (armed, probe 0 rising) becomes 0x049 on the first
  // matching edge, and later edges leave the stored position alone while that bit stays set.
  if ((trig & kTriggerArmed) == 0 || (trig & kCsrDone) != 0 || (trig & source) == 0) return;
  const bool inside =
      (trig & kTriggerWindow) == 0 ||
      (actual >= o.AxisObject_TriggerWidowPosStart && actual <= o.AxisObject_TriggerWidowPosEnd);
  if (!inside) return;
  o.AxisObject_TriggerPosition = static_cast<float>(actual);
  o.AxisObject_TriggerCsr = trig | kCsrDone;
}

// Presets the position when the encoder preset waits for this edge or for any probe edge.
void preset_on_probe(Axis& ax, uint32_t source) {
  McAxisObjectList& o = ax.obj;
  const uint32_t csr = o.AxisObject_PositionSetCsr;
  if ((csr & kCsrDone) != 0 || (csr & (source | kPresetAnyProbe)) == 0) return;
  // The shift is the distance from the current position to the preset value: 100 with p at 30
  // gives 70.
  ax.shift(static_cast<double>(o.AxisObject_PositionSetValue) - ax.p);
  o.AxisObject_PositionSetCsr = csr | kCsrDone;
}

}  // namespace

void probe_edge(Axis& ax, uint32_t probe, bool rising) {
  // Taken before the preset can shift the axis, so an edge that serves both records the position
  // in the old coordinate.
  const double actual = ax.count_sign() * ax.p;
  const uint32_t trigger_source = probe == 0
                                      ? (rising ? kTriggerProbe0Rising : kTriggerProbe0Falling)
                                      : (rising ? kTriggerProbeNRising : kTriggerProbeNFalling);
  capture_probe(ax, trigger_source, actual);
  const uint32_t preset_source = probe == 0 ? (rising ? kPresetProbe0Rising : kPresetProbe0Falling)
                                            : (rising ? kPresetProbeNRising : kPresetProbeNFalling);
  preset_on_probe(ax, preset_source);
  ax.update_objects();
}

bool MotionKernel::inject_axis_fault(uint32_t index, uint32_t code, bool persistent) {
  Axis* ax = axis_at(index);
  if (ax == nullptr) return false;
  ax->fault_with(code, persistent);
  ax->update_objects();
  return true;
}

bool MotionKernel::clear_axis_fault_cause(uint32_t index) {
  Axis* ax = axis_at(index);
  if (ax == nullptr) return false;
  // Only the persistence flag is dropped; a fault already raised is not reset here.
  ax->fault_persistent = false;
  return true;
}

bool MotionKernel::inject_group_fault(uint32_t index, uint32_t code, bool persistent) {
  Group* g = group_at(index);
  if (g == nullptr) return false;
  g->fault_with(code, persistent);
  g->obj.GroupObject_StatusWord = g->status_word();
  return true;
}

bool MotionKernel::clear_group_fault_cause(uint32_t index) {
  Group* g = group_at(index);
  if (g == nullptr) return false;
  g->fault_persistent = false;
  return true;
}

bool MotionKernel::reject_axis_commands(uint32_t index, McRet code, uint32_t count) {
  Axis* ax = axis_at(index);
  if (ax == nullptr) return false;
  ax->reject_code = code;
  ax->reject_count = count;
  return true;
}

bool MotionKernel::set_axis_ready(uint32_t index, bool ready) {
  Axis* ax = axis_at(index);
  if (ax == nullptr) return false;
  ax->ready = ready;
  return true;
}

bool MotionKernel::set_home_switch(uint32_t index, double machine_position) {
  Axis* ax = axis_at(index);
  // A NaN or infinite position is refused and the previous switch position stays.
  if (ax == nullptr || !finite(machine_position)) return false;
  ax->home_switch = machine_position;
  return true;
}

bool MotionKernel::probe_event(uint32_t index, uint32_t probe, bool rising) {
  Axis* ax = axis_at(index);
  if (ax == nullptr) return false;
  probe_edge(*ax, probe, rising);
  return true;
}

}  // namespace plc::host::motion

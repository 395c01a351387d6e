// Axis-group blocks: membership, enable, disable and reset requests, position set, the
// readers, the override, and the group moves, halt and stop.
#include "sys_lib_motion.h"
#include "sys_lib_motion_skeleton.h"

namespace plc::motion {
namespace {

// The group's axis in `slot`, or null. Success with a null handle does not count.
McRet group_axis(McAxisGroup group, uint8_t slot, McAxis* axis) {
  *axis = nullptr;
  // The handle is set to null beforehand, so a call that reports success without storing an axis
  // is caught by the next test. Callers may use the axis only after kMc_Success.
  const McRet ret = _mc_group_get_axis(group, slot, axis);
  if (ret == kMc_Success && *axis == nullptr) return kMc_InvalidAxis;
  return ret;
}

// Membership: completes within the call of the rising edge.
template <class T, class Op>
void membership(T* d, McAxisGroup group, Edge edge, Op op) {
  // A steady call does nothing, so the outcome of the rising edge stands for as long as Execute is
  // held, and op runs once per rising edge.
  if (edge == Edge::kFalling) {
    clear(d, kError | kDone | kBusy);
  } else if (edge == Edge::kRising) {
    complete(d, op(group), kDone | kBusy);
  }
}

// Enable and disable: a request bit held from the rising to the falling edge; the block
// completes when the group reaches `target` without a fault.
template <class T>
void state_request(T* d, McAxisGroup group, Edge edge, uint32_t bit, McAxisGroupState target) {
  switch (edge) {
    case Edge::kFalling:
      // The request bit is withdrawn at once, but a block still Busy keeps its outputs and goes on
      // watching the group in the steady calls. It can therefore still end in Done or Error after
      // Execute has dropped.
      _mc_group_control_set(group, bit, 0);
      if (!d->Busy) clear(d, kError | kDone);
      return;
    case Edge::kRising: {
      // Busy is set only if the kernel takes the bit. After a refusal the steady calls return at
      // once, so the error is not overwritten by a later look at the group state.
      const McRet ret = _mc_group_control_set(group, bit, bit);
      if (ret == kMc_Success) {
        clear(d, kError | kDone);
        d->Busy = true;
      } else {
        clear(d, kDone | kBusy);
        fail(d, map_error(ret));
      }
      return;
    }
    case Edge::kSteady:
      if (!d->Busy) return;
      {
        const McAxisGroupStatus status = read_status(group);
        // The fault is tested first: a group that shows the target state together with a fault
        // ends in error, not in Done. The reason is taken from the group's own error code.
        if (status.bits.fault) {
          fail(d, map_error(error_code(d->AxesGroup)));
          clear(d, kDone | kBusy);
        } else if (status.axis_group_state == target) {
          clear(d, kError | kBusy);
          d->Done = true;
        }
      }
      return;
  }
}

// ---- Group moves -----------------------------------------------------------------------

constexpr uint8_t kAllSlots = MC_GROUP_AXIS_SLOTS;
// Circular moves lie in the plane of the first axes: three geometry words are sent.
constexpr uint8_t kCircularDimension = 3;

// Every group move is commanded in machine coordinates without blending transitions,
// whatever CoordSystem says.
template <class P>
void set_frame(P* params, uint8_t dimension) {
  params->coord_system = kMcCoordSystem_Machine;
  params->transition_mode = kMcTransitionMode_None;
  params->dimension = dimension;
}

// Serves both the linear and the circular record. The values are passed on as they are, sign and
// zero included, unlike halt and stop, which send magnitudes.
template <class P, class T>
void set_dynamics(P* params, const T* d) {
  params->velocity = d->Velocity;
  params->acceleration = d->Acceleration;
  params->deceleration = d->Deceleration;
  params->jerk = d->Jerk;
}

// Widens the REAL inputs to the kernel's McReal. Both arrays must hold at least count elements:
// the callers pass all slots for linear and direct moves, three for circular ones.
void copy_slots(McReal* out, const MC_REAL_ARRAY& in, int count) {
  for (int i = 0; i < count; ++i) out[i] = in.table[i];
}

// The rising edge of a move: write, and on acceptance be Busy and Active at once; the
// outcome comes from the polls of later calls.
template <class T>
void start_move(T* d, McAxisGroup group, const McAxisGroupCmd& cmd) {
  // Active is set only for an accepted command. After a refusal it must stay off, because the
  // block then has no move to report on.
  if (write_cmd(d, group, cmd, kDone | kAborted, kBusy | kActive | kDone | kAborted)) {
    d->Active = true;
  }
}

// Every other call of a move. A falling edge while Busy does not end the following.
template <class T>
void follow_move(T* d, McAxisGroup group, Edge edge) {
  if (edge == Edge::kFalling) {
    // An outcome already reached is cleared here. A move still under way is left to the steady
    // calls, which poll whatever the level of Execute, so its end is still noticed.
    if (!d->Busy) clear(d, kTerminal);
    return;
  }
  steady<Rule::kClearOnDone>(d, group, &d->AxesGroup);
}

// The _2 moves set each slot's profile in its axis's object list just before commanding.
// A zero value leaves the parameter as it was; a slot without an axis is skipped.
template <class T>
void write_slot_profiles(const T* d, McAxisGroup group) {
  for (uint8_t slot = 0; slot < kAllSlots; ++slot) {
    McAxis axis = nullptr;
    // The return value is not needed: axis starts as null, so an empty slot or a failed lookup
    // shows up in the next test and the slot is skipped.
    _mc_group_get_axis(group, slot, &axis);
    if (axis == nullptr) continue;
    McAxisObjectList* object = nullptr;
    _mc_axis_get_object_list(axis, &object);
    if (object == nullptr) continue;
    const REAL velocity = d->Velocity.table[slot];
    const REAL acceleration = d->Acceleration.table[slot];
    const REAL deceleration = d->Deceleration.table[slot];
    const REAL jerk = d->Jerk.table[slot];
    // Each parameter is decided on its own. With Velocity 200.0 and Jerk 0.0 in a slot, its speed
    // becomes 200.0 and its jerk stays as it was. The values remain in the object list after the
    // move, so a later direct move without profiles of its own runs with them unless something
    // rewrites them.
    if (velocity != 0.0f) object->AxisObject_ProfileSpeed = velocity;
    if (acceleration != 0.0f) object->AxisObject_ProfileAcceleration = acceleration;
    if (deceleration != 0.0f) object->AxisObject_ProfileDeceleration = deceleration;
    if (jerk != 0.0f) object->AxisObject_ProfileJerk = jerk;
  }
}

// Common body of the absolute and the relative linear move; only the command name and the source
// array differ between them. The inputs are read at the rising edge alone, so changing a target or
// a velocity during the move has no effect until the next rising edge.
template <class T>
void linear_move(T* d, McAxisGroupCmdName name, const MC_REAL_ARRAY& target) {
  Edge edge;
  const McAxisGroup group = ref_first(d, &d->AxesGroup, kDone | kBusy, &edge);
  if (group == nullptr) return;
  if (edge != Edge::kRising) return follow_move(d, group, edge);
  McAxisGroupCmd cmd = group_cmd(name, d->BufferMode);
  // Absolute and relative linear records share one layout: position[] sits where
  // distance[] does.
  set_frame(&cmd.move_linear_absolute, kAllSlots);
  // All slots are sent whatever the number of axes in the group, so the entries of unused slots go
  // along as well.
  copy_slots(cmd.move_linear_absolute.position, target, kAllSlots);
  set_dynamics(&cmd.move_linear_absolute, d);
  start_move(d, group, cmd);
}

// Common body of the two circular moves. The points are handed over unchanged in both cases, so
// whether they are absolute or relative rests on the command name alone.
template <class T>
void circular_move(T* d, McAxisGroupCmdName name) {
  Edge edge;
  const McAxisGroup group = ref_first(d, &d->AxesGroup, kDone | kBusy, &edge);
  if (group == nullptr) return;
  if (edge != Edge::kRising) return follow_move(d, group, edge);
  McAxisGroupCmd cmd = group_cmd(name, d->BufferMode);
  auto* circle = &cmd.move_circular;
  set_frame(circle, kCircularDimension);
  // PathChoice and CircMode are passed on by number and must agree with the kernel enums. CircMode
  // also decides below which of the geometry fields are filled.
  circle->path = static_cast<McCircPath>(d->PathChoice);
  circle->mode = static_cast<McCircMode>(d->CircMode);
  // With an angle the auxiliary point is the centre; aux[] and center[] share the words.
  copy_slots(circle->aux, d->AuxPoint, kCircularDimension);
  // Either the angle or the end point is written, not both. In angle mode EndPoint is ignored; in
  // the other modes Angle is ignored and the arc is given by AuxPoint and EndPoint.
  if (d->CircMode == mcANGLE) {
    circle->angle = d->Angle;
  } else {
    copy_slots(circle->end, d->EndPoint, kCircularDimension);
  }
  set_dynamics(circle, d);
  start_move(d, group, cmd);
}

// Direct moves carry only targets: each axis moves with the profile in its object list.
template <class T>
void direct_move(T* d, McAxisGroupCmdName name, const MC_REAL_ARRAY& target) {
  Edge edge;
  const McAxisGroup group = ref_first(d, &d->AxesGroup, kDone | kBusy, &edge);
  if (group == nullptr) return;
  if (edge != Edge::kRising) return follow_move(d, group, edge);
  // Decided at compile time by the type of the Jerk input: blocks where it is an array get their
  // profiles written, for the others the line vanishes. It has to come before start_move, because
  // the axes take their profile from the object list. The profiles stay changed even if the
  // command is then refused.
  if constexpr (requires { d->Jerk.table; }) write_slot_profiles(d, group);
  McAxisGroupCmd cmd = group_cmd(name, d->BufferMode);
  set_frame(&cmd.move_direct_absolute, kAllSlots);
  copy_slots(cmd.move_direct_absolute.position, target, kAllSlots);
  start_move(d, group, cmd);
}

// linear_move and direct_move fill relative commands through the absolute members. If a kernel
// header moved one of these fields, relative moves would be sent with shifted words; these checks
// make the build fail instead. For the linear records velocity_end is checked too, which pins the
// fields behind the array.
static_assert(offsetof(McAxisGroupCmd, move_linear_absolute.position) ==
                      offsetof(McAxisGroupCmd, move_linear_relative.distance) &&
                  offsetof(McAxisGroupCmd, move_linear_absolute.velocity_end) ==
                      offsetof(McAxisGroupCmd, move_linear_relative.velocity_end) &&
                  offsetof(McAxisGroupCmd, move_direct_absolute.position) ==
                      offsetof(McAxisGroupCmd, move_direct_relative.distance),
              "absolute and relative records overlay");

}  // namespace

extern "C" {

// ---- Membership ------------------------------------------------------------------------

MC_DEFINE_PLAIN_INIT(MC_AddAxisToGroup)

void MC_AddAxisToGroup_body__(MC_AddAxisToGroup_t* d) {
  // The group is resolved before ref_first looks at Execute. While the group does not resolve, the
  // edge is not consumed, unlike in the cam blocks, where the second reference is resolved after
  // the edge is taken.
  const McAxisGroup group = resolve(d, &d->AxesGroup, kDone | kBusy);
  if (group == nullptr) return;
  Edge edge;
  const McAxis axis = ref_first(d, &d->Axis, kDone | kBusy, &edge);
  if (axis == nullptr) return;
  membership(d, group, edge, [d, axis](McAxisGroup g) {
    // IdentInGroup is handed over as the slot number without an offset, just as in
    // MC_RemoveAxisFromGroup, so both blocks must be given the same number for the same axis.
    return _mc_group_add_axis(g, static_cast<uint8_t>(d->IdentInGroup), axis);
  });
}

MC_DEFINE_PLAIN_INIT(MC_RemoveAxisFromGroup)

void MC_RemoveAxisFromGroup_body__(MC_RemoveAxisFromGroup_t* d) {
  Edge edge;
  const McAxisGroup group = ref_first(d, &d->AxesGroup, kDone | kBusy, &edge);
  if (group == nullptr) return;
  membership(d, group, edge, [d](McAxisGroup g) {
    return _mc_group_remove_axis(g, static_cast<uint8_t>(d->IdentInGroup));
  });
}

MC_DEFINE_PLAIN_INIT(MC_UngroupAllAxes)

void MC_UngroupAllAxes_body__(MC_UngroupAllAxes_t* d) {
  Edge edge;
  const McAxisGroup group = ref_first(d, &d->AxesGroup, kDone | kBusy, &edge);
  if (group == nullptr) return;
  membership(d, group, edge, [](McAxisGroup g) { return _mc_group_remove_all_axes(g); });
}

// ---- Requests --------------------------------------------------------------------------

MC_DEFINE_PLAIN_INIT(MC_GroupEnable)

void MC_GroupEnable_body__(MC_GroupEnable_t* d) {
  Edge edge;
  const McAxisGroup group = ref_first(d, &d->AxesGroup, kDone | kBusy, &edge);
  if (group == nullptr) return;
  // Checked only at the rising edge and before the request bit is set, so an empty group is
  // refused without the kernel seeing a request. Busy is off afterwards, and the steady calls
  // leave the error standing.
  if (edge == Edge::kRising && read_status(group).axis_count == 0) {
    clear(d, kDone | kBusy);
    fail(d, kErrGroupEmpty);
    return;
  }
  state_request(d, group, edge, kMcGroupCtrl_Enable, kMcAxisGroupState_Standby);
}

MC_DEFINE_PLAIN_INIT(MC_GroupDisable)

void MC_GroupDisable_body__(MC_GroupDisable_t* d) {
  Edge edge;
  const McAxisGroup group = ref_first(d, &d->AxesGroup, kDone | kBusy, &edge);
  if (group == nullptr) return;
  // Disabling is a request bit of its own, not the enable bit taken back. The block is done when
  // the group itself reports the disabled state.
  state_request(d, group, edge, kMcGroupCtrl_Disable, kMcAxisGroupState_Disabled);
}

MC_DEFINE_PLAIN_INIT(MC_GroupReset)

void MC_GroupReset_body__(MC_GroupReset_t* d) {
  Edge edge;
  const McAxisGroup group = ref_first(d, &d->AxesGroup, kDone | kBusy, &edge);
  if (group == nullptr) return;
  reset_request(d, group, edge, kMcGroupCtrl_Reset);
}

// ---- Position and readers ----------------------------------------------------------------

MC_DEFINE_PLAIN_INIT(MC_GroupSetPosition)

void MC_GroupSetPosition_body__(MC_GroupSetPosition_t* d) {
  Edge edge;
  const McAxisGroup group = ref_first(d, &d->AxesGroup, kDone | kBusy, &edge);
  if (group == nullptr) return;
  switch (edge) {
    case Edge::kFalling:
      if (!d->Busy) clear(d, kTerminal);
      return;
    case Edge::kRising: {
      uint8_t count = read_status(group).axis_count;
      // Keeps the loop within the slots that the Position table provides, whatever count the
      // kernel reports.
      if (count > kAllSlots) count = kAllSlots;
      for (uint8_t slot = 0; slot < count; ++slot) {
        McAxis axis;
        // The loop covers slots 0 to count - 1 and so relies on the members filling the lowest
        // slots. With a count of 2, slots 0 and 1 are visited; if slot 1 held no axis, the block
        // would end in error after slot 0 had been set.
        McRet ret = group_axis(group, slot, &axis);
        if (ret == kMc_Success) {
          ret = _mc_axis_set_position(axis, static_cast<McReal>(d->Position.table[slot]),
                                      d->Relative, false);
        }
        // Axes set before the failure keep their new position.
        if (ret != kMc_Success) {
          clear(d, kDone | kBusy | kActive | kAborted);
          fail(d, map_error(ret));
          return;
        }
      }
      clear(d, kError | kDone | kAborted);
      d->Busy = true;
      d->Active = true;
      return;
    }
    case Edge::kSteady:
      // Busy for exactly one call; Active until the falling edge.
      if (d->Busy) {
        d->Done = true;
        d->Busy = false;
      }
      return;
  }
}

MC_DEFINE_PLAIN_INIT(MC_GroupReadActualPosition)

void MC_GroupReadActualPosition_body__(MC_GroupReadActualPosition_t* d) {
  const McAxisGroup group = resolve(d, &d->AxesGroup, kValid | kBusy);
  if (group == nullptr) return;
  if (!d->Enable) {
    // Position keeps its last values while disabled; only Valid tells whether they are current.
    clear(d, kError | kValid | kBusy);
    return;
  }
  d->Busy = true;
  if (d->Error) return;  // latched until Enable falls
  McReal positions[MC_GROUP_AXIS_SLOTS] = {0.0, 0.0, 0.0, 0.0};
  // Read into a local McReal buffer first and copied only after success, so a failed read leaves
  // the previous Position values in place.
  const McRet ret = _mc_group_feedback_read(group, kAllSlots, positions, nullptr, nullptr);
  if (ret != kMc_Success) {
    fail(d, map_error(ret));
    d->Valid = false;
    return;
  }
  succeed(d);
  d->Valid = true;
  for (int i = 0; i < kAllSlots; ++i) d->Position.table[i] = static_cast<REAL>(positions[i]);
}

MC_DEFINE_PLAIN_INIT(MC_GroupReadStatus)

void MC_GroupReadStatus_body__(MC_GroupReadStatus_t* d) {
  const McAxisGroup group = resolve(d, &d->AxesGroup, kValid | kBusy);
  if (group == nullptr) return;
  McAxisGroupStatus status;
  // With the whole word at 0, the four motion flags at the end read false while the block is
  // disabled.
  status.u32 = 0;
  // Disabled, the state outputs read none of the states.
  int state = -1;
  if (d->Enable) {
    set_valid_busy(d);
    status = read_status(group);
    state = status.axis_group_state;
  } else {
    clear(d, kError | kValid | kBusy);
  }
  // The six state outputs compare one value with different states, so at most one of them is true
  // in a call.
  d->GroupMoving = state == kMcAxisGroupState_Moving;
  d->GroupHoming = state == kMcAxisGroupState_Homing;
  d->GroupErrorStop = state == kMcAxisGroupState_ErrorStop;
  d->GroupStandby = state == kMcAxisGroupState_Standby;
  d->GroupStopping = state == kMcAxisGroupState_Stopping;
  d->GroupDisabled = state == kMcAxisGroupState_Disabled;
  d->ConstantVelocity = status.bits.constant_velocity;
  d->Accelerating = status.bits.accelerating;
  d->Decelerating = status.bits.decelerating;
  d->InPosition = status.bits.in_position;
}

MC_DEFINE_PLAIN_INIT(MC_GroupReadError)

void MC_GroupReadError_body__(MC_GroupReadError_t* d) {
  // The error code is read from the object list, so a group without one has to be turned away
  // here, before object_of is dereferenced.
  if (resolve_with_object(d, &d->AxesGroup, kValid | kBusy) == nullptr) return;
  if (!d->Enable) {
    clear(d, kError | kValid | kBusy);
    d->GroupErrorID = 0;
    return;
  }
  set_valid_busy(d);
  // Here no error reads 0, not 1000.
  const uint32_t code = object_of(d->AxesGroup)->GroupObject_ErrorCode;
  // Zero has to be caught before the mapping, since map_error would turn it into a non-zero code.
  d->GroupErrorID = code == 0 ? 0 : map_error(code);
}

MC_DEFINE_PLAIN_INIT(MC_GroupSetOverride)

void MC_GroupSetOverride_body__(MC_GroupSetOverride_t* d) {
  const McAxisGroup group = resolve(d, &d->AxesGroup, 0);
  if (group == nullptr) return;
  if (!d->Enable) {
    d->Enabled = false;
    clear(d, kBusy | kError);
    return;
  }
  if (d->Error) return;  // latched until Enable falls
  // Sent on every call while enabled, so changed factors take effect without a new edge. Once a
  // factor is refused the latch above holds: correcting the input is not enough, Enable must go
  // low for one call first.
  const McRet ret =
      _mc_group_set_override(group, static_cast<McReal>(d->VelFactor),
                             static_cast<McReal>(d->AccFactor), static_cast<McReal>(d->JerkFactor));
  if (ret == kMc_Success) {
    succeed(d);
    d->Busy = true;
    d->Enabled = true;
  } else {
    fail(d, map_error(ret));
    d->Enabled = false;
    d->Busy = false;
  }
}

// ---- Motion ------------------------------------------------------------------------------

MC_DEFINE_PLAIN_INIT(MC_GroupStop)

void MC_GroupStop_body__(MC_GroupStop_t* d) {
  Edge edge;
  const McAxisGroup group = ref_first(d, &d->AxesGroup, kDone | kBusy, &edge, true);
  if (group == nullptr) return;
  switch (edge) {
    case Edge::kFalling:
      // A block still Busy keeps watching the speed.
      _mc_group_control_set(group, kMcGroupCtrl_Stop, 0);
      if (!d->Busy) clear(d, kTerminal);
      return;
    case Edge::kRising: {
      McGroupObjectList* object = object_of(d->AxesGroup);
      // The stop limits live in the group's object list and are written before the stop bit, so
      // that the stop starts with them. An input of 0.0 keeps the value already there; a negative
      // one counts by its magnitude.
      if (d->Deceleration != 0.0f) {
        object->GroupObject_StopDeceleration = static_cast<McF32>(magnitude(d->Deceleration));
      }
      if (d->Jerk != 0.0f) {
        object->GroupObject_StopJerk = static_cast<McF32>(magnitude(d->Jerk));
      }
      // The bit stays set for as long as Execute is held, also after Done, so the stop request
      // outlasts the standstill.
      _mc_group_control_set(group, kMcGroupCtrl_Stop, kMcGroupCtrl_Stop);
      clear(d, kDone | kAborted | kError);
      d->Busy = true;
      d->Active = true;
      return;
    }
    case Edge::kSteady:
      if (d->Busy) {
        // The kernel writes exactly 0.0 once the group is at rest.
        McReal speed = -1.0;
        // If the read stores nothing, speed keeps its start value of -1.0, so a failed read cannot
        // pass for standstill and the block looks again in the next call.
        _mc_group_feedback_read(group, 0, nullptr, nullptr, &speed);
        if (speed == 0.0) {
          d->Done = true;
          d->Busy = false;
        }
      } else if (d->Done && !d->Execute) {
        // Reached when Execute fell while the group was still slowing down. The falling edge left
        // the outputs alone, one steady call then showed Done, and this next one clears it, so
        // Done is visible for a single call.
        _mc_group_control_set(group, kMcGroupCtrl_Stop, 0);
        clear(d, kTerminal);
      }
      return;
  }
}

MC_DEFINE_PLAIN_INIT(MC_GroupHalt)

void MC_GroupHalt_body__(MC_GroupHalt_t* d) {
  Edge edge;
  const McAxisGroup group = ref_first(d, &d->AxesGroup, kDone | kBusy, &edge);
  if (group == nullptr) return;
  switch (edge) {
    case Edge::kFalling:
      // Unlike the group moves, the halt does not ask for Busy here: its outputs are cleared even
      // if the group is still slowing down.
      full_clear(d);
      return;
    case Edge::kRising: {
      McAxisGroupCmd cmd = group_cmd(kMcAxisGroupCmd_Halt, d->BufferMode);
      // Both limits travel in the command itself, so an input of 0.0 is sent as zero; there is no
      // fallback to a stored value as in MC_GroupStop.
      cmd.halt.deceleration = magnitude(d->Deceleration);
      cmd.halt.jerk = magnitude(d->Jerk);
      // Active is in both sets and is not raised here, unlike in start_move. A halt becomes Active
      // only through the polls of later calls.
      write_cmd(d, group, cmd, kActive | kDone | kAborted, kBusy | kActive | kDone);
      return;
    }
    case Edge::kSteady:
      steady<Rule::kClearOnDone>(d, group, &d->AxesGroup);
      return;
  }
}

MC_DEFINE_PLAIN_INIT(MC_MoveLinearAbsolute)

void MC_MoveLinearAbsolute_body__(MC_MoveLinearAbsolute_t* d) {
  linear_move(d, kMcAxisGroupCmd_MoveLinearAbsolute, d->Position);
}

MC_DEFINE_PLAIN_INIT(MC_MoveLinearRelative)

void MC_MoveLinearRelative_body__(MC_MoveLinearRelative_t* d) {
  // The distances travel in the position words of the absolute record; the command name makes the
  // kernel take them as relative.
  linear_move(d, kMcAxisGroupCmd_MoveLinearRelative, d->Distance);
}

MC_DEFINE_PLAIN_INIT(MC_MoveCircularAbsolute)

void MC_MoveCircularAbsolute_body__(MC_MoveCircularAbsolute_t* d) {
  circular_move(d, kMcAxisGroupCmd_MoveCircularAbsolute);
}

MC_DEFINE_PLAIN_INIT(MC_MoveCircularRelative)

void MC_MoveCircularRelative_body__(MC_MoveCircularRelative_t* d) {
  circular_move(d, kMcAxisGroupCmd_MoveCircularRelative);
}

MC_DEFINE_PLAIN_INIT(MC_MoveDirectAbsolute)

void MC_MoveDirectAbsolute_body__(MC_MoveDirectAbsolute_t* d) {
  // This block has no per-slot profile inputs, so each axis runs with whatever profile its object
  // list holds at that moment.
  direct_move(d, kMcAxisGroupCmd_MoveDirectAbsolute, d->Position);
}

MC_DEFINE_PLAIN_INIT(MC_MoveDirectRelative)

void MC_MoveDirectRelative_body__(MC_MoveDirectRelative_t* d) {
  direct_move(d, kMcAxisGroupCmd_MoveDirectRelative, d->Distance);
}

MC_DEFINE_PLAIN_INIT(MC_MoveDirectAbsolute_2)

void MC_MoveDirectAbsolute_2_body__(MC_MoveDirectAbsolute_2_t* d) {
  // The call looks the same as in MC_MoveDirectAbsolute, but the array inputs of this block type
  // switch on the profile writing in direct_move.
  direct_move(d, kMcAxisGroupCmd_MoveDirectAbsolute, d->Position);
}

MC_DEFINE_PLAIN_INIT(MC_MoveDirectRelative_2)

void MC_MoveDirectRelative_2_body__(MC_MoveDirectRelative_2_t* d) {
  direct_move(d, kMcAxisGroupCmd_MoveDirectRelative, d->Distance);
}

}  // extern "C"

}  // namespace plc::motion

#include "services/motion/motion_group.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "services/motion/motion_axis.h"
#include "services/motion/motion_tuning.h"
#include "services/motion/object_list.h"

namespace plc::host::motion {

namespace {

// Identifiers of IDENT_IN_GROUP_REF: axes 0 to 6, and X, Y, Z as 20 to 22.
constexpr uint8_t kLastNumberedIdent = 6;
constexpr uint8_t kFirstLetterIdent = 20;
constexpr uint8_t kLastLetterIdent = 22;

// Identifiers 7 to 19 and those above 22 are refused. The accepted values are compared as plain
// numbers in add_axis, which gives the slot order.
bool valid_ident(uint8_t identifier) {
  return identifier <= kLastNumberedIdent ||
         (identifier >= kFirstLetterIdent && identifier <= kLastLetterIdent);
}

bool all_finite(std::initializer_list<double> values) {
  bool ok = true;
  for (double x : values) ok = ok && finite(x);
  return ok;
}

// Checks every slot of the array, not just the first `dimension` entries, so a caller must put
// finite values in unused slots too.
bool all_finite(const McReal (&values)[MC_GROUP_AXIS_SLOTS]) {
  bool ok = true;
  for (double x : values) ok = ok && finite(x);
  return ok;
}

}  // namespace

// The assignment drops members, queue and log without touching the axes, so a former group in this
// slot must have cleared its members' `group` pointers before.
void Group::init(uint32_t group_index, const Clock* kernel_clock) {
  *this = Group{};
  exists = true;
  index = group_index;
  clock = kernel_clock;
  init_group_objects(obj);
  obj.GroupObject_StatusWord = status_word();
}

double Group::stop_deceleration() const {
  return pick(obj.GroupObject_StopDeceleration, kFallbackDeceleration, 0.0, 0.0);
}

// ---- State ---------------------------------------------------------------------------

bool Group::moving() const {
  // Waiting commands count as motion, so the state does not fall back to Standby between two
  // queued moves.
  return active || !queue.empty() || (motion.purpose != kIdle) || speed != 0.0;
}

// The order of the tests is the priority. A group in fault reports ErrorStop even while it still
// brakes, and a held stop bit keeps an enabled group in Stopping after it has come to rest.
McAxisGroupState Group::state() const {
  if (fault) return kMcAxisGroupState_ErrorStop;
  if (motion.purpose == kStopBrake || motion.purpose == kFaultBrake) {
    return kMcAxisGroupState_Stopping;
  }
  if (!enabled) return kMcAxisGroupState_Disabled;
  if ((control & kMcGroupCtrl_Stop) != 0) return kMcAxisGroupState_Stopping;
  return moving() ? kMcAxisGroupState_Moving : kMcAxisGroupState_Standby;
}

uint32_t Group::status_word() const {
  McAxisGroupStatus s;
  s.u32 = 0;
  const McAxisGroupState now = state();
  s.bits.in_position = now == kMcAxisGroupState_Standby && speed == 0.0;
  s.bits.fault = fault;
  // The change since the previous speed is judged relative to the current speed. At speed 0 after
  // 5, dv is -5 and the threshold is zero, so decelerating is set while constant_velocity and
  // accelerating stay off.
  const double dv = speed - speed_prev;
  s.bits.constant_velocity = speed != 0.0 && std::fabs(dv) <= kConstantSpeedTolerance * speed;
  s.bits.accelerating = dv > kConstantSpeedTolerance * speed && speed != 0.0;
  s.bits.decelerating = dv < -kConstantSpeedTolerance * speed;
  s.axis_group_state = now;
  s.axis_count = count;
  return s.u32;
}

// ---- Membership ----------------------------------------------------------------------

void Group::renumber_slots() {
  for (uint8_t i = 0; i < count; ++i) members[i].axis->group_slot = i;
}

// All refusals come before the first change, so a failed call leaves both the group and the axis
// as they were.
McRet Group::add_axis(uint8_t identifier, Axis* axis) {
  if (!valid_ident(identifier)) return kMc_InvalidAxisIndex;
  if (enabled || fault) return kMc_GroupNotStopped;
  if (axis->group != nullptr) return kMc_GroupAxisExist;
  for (uint8_t i = 0; i < count; ++i) {
    if (members[i].ident == identifier) return kSimRet_IdentInUse;
  }
  if (count == MC_GROUP_AXIS_SLOTS) return kSimRet_GroupFull;
  // Slots follow the identifiers' order, so X, Y, Z are slots 0, 1, 2 however added.
  uint8_t pos = count;
  // Insertion from the end: with 20 and 22 present, adding 21 moves 22 to slot 2 and puts 21 in
  // slot 1. This needs the list to be sorted already, which removal preserves.
  while (pos > 0 && members[pos - 1].ident > identifier) {
    members[pos] = members[pos - 1];
    --pos;
  }
  members[pos] = GroupMember{identifier, axis};
  ++count;
  // This back pointer marks the axis as taken; a later add to this or another group is refused
  // until it is cleared.
  axis->group = this;
  renumber_slots();
  return kMc_Success;
}

McRet Group::get_axis(uint8_t slot, McAxis* axis) const {
  // Takes a slot, not an identifier; slots change when members are added or removed.
  if (slot >= count) return kMc_InvalidAxisIndex;
  *axis = reinterpret_cast<McAxis>(members[slot].axis);
  return kMc_Success;
}

McRet Group::remove_axis(uint8_t identifier) {
  if (enabled || fault) return kMc_GroupNotStopped;
  for (uint8_t i = 0; i < count; ++i) {
    if (members[i].ident != identifier) continue;
    members[i].axis->group = nullptr;
    // Closes the gap so that slots 0 to count-1 stay dense and sorted: removing slot 0 of three
    // moves slots 1 and 2 down by one. The old last entry remains in the array, and only `count`
    // hides it.
    for (uint8_t k = i; k + 1 < count; ++k) members[k] = members[k + 1];
    --count;
    renumber_slots();
    return kMc_Success;
  }
  return kSimRet_NotInGroup;
}

McRet Group::remove_all_axes() {
  if (enabled || fault) return kMc_GroupNotStopped;
  for (uint8_t i = 0; i < count; ++i) members[i].axis->group = nullptr;
  count = 0;
  return kMc_Success;
}

void Group::release_axes() {
  for (uint8_t i = 0; i < count; ++i) members[i].axis->hold();
}

// ---- Operations ----------------------------------------------------------------------

McRet Group::feedback(uint8_t n, McReal* positions, McReal* velocities, McReal* path_speed) const {
  // A request may ask for more slots than there are members; the extra ones read as 0. Null output
  // arrays are skipped.
  if (n > MC_GROUP_AXIS_SLOTS) return kMc_InvalidParamValue;
  for (uint8_t i = 0; i < n; ++i) {
    const Axis* ax = i < count ? members[i].axis : nullptr;
    if (positions != nullptr) positions[i] = ax != nullptr ? ax->p : 0.0;
    // The comparison also turns a velocity of -0.0 into plain 0.0, because both compare equal to
    // zero.
    if (velocities != nullptr) velocities[i] = ax != nullptr && ax->v != 0.0 ? ax->v : 0.0;
  }
  if (path_speed != nullptr) *path_speed = speed;
  return kMc_Success;
}

// Why the group cannot be enabled now; kMc_Success when it can.
McRet Group::check_enable() const {
  if (fault) return kMc_AxisInStateErrorStop;
  if (count == 0) return kSimRet_GroupEmpty;
  for (uint8_t i = 0; i < count; ++i) {
    const Axis& ax = *members[i].axis;
    if (ax.fault) return kMc_AxisInStateErrorStop;
    if (!ax.power_on) return kMc_AxisInStateDisabled;
    // A member must have no command, queue or motion of its own, since the group takes over moving
    // it once enabled.
    if (ax.active || !ax.queue.empty() || ax.v != 0.0 || ax.purpose != kIdle) {
      return kSimRet_StateForbids;
    }
  }
  return kMc_Success;
}

// Only bits inside the mask change: control 0b001 with mask 0b110 and set 0b011 gives 0b011, and
// the rising bit is 0b010. Holding a bit high or writing it again makes no new request.
McRet Group::control_set(uint32_t bit_mask, uint32_t bit_set) {
  uint32_t next = (control & ~bit_mask) | (bit_set & bit_mask);
  const uint32_t rising = next & ~control;
  McRet result = kMc_Success;
  if ((rising & kMcGroupCtrl_Enable) != 0 && !enabled) {
    result = check_enable();
    if (result == kMc_Success) {
      // Enabling itself waits for apply_enable in the next step_control, so success here means the
      // request was accepted, not that the group is already enabled.
      enable_request = true;
    } else {
      next &= ~kMcGroupCtrl_Enable;  // a refused request is not left standing
    }
  }
  if ((rising & kMcGroupCtrl_Disable) != 0) disable_request = true;
  control = next;
  obj.GroupObject_ControlWord = next;
  return result;
}

// A velocity factor of 0 is accepted, but acceleration and jerk must be above 0. Invalid input
// leaves all three factors unchanged.
McRet Group::set_override(McReal velocity, McReal acceleration, McReal jerk) {
  if (!finite(velocity) || !finite(acceleration) || !finite(jerk) || velocity < 0.0 ||
      velocity > 1.0 || !(acceleration > 0.0) || acceleration > 1.0 || !(jerk > 0.0) ||
      jerk > 1.0) {
    return kMc_InvalidParamValue;
  }
  const bool changed = velocity != vel_factor || acceleration != acc_factor;
  vel_factor = velocity;
  acc_factor = acceleration;
  jerk_factor = jerk;
  // Only a running move is replanned; brakes keep their profile. A change of the jerk factor alone
  // does not trigger this.
  if (changed && motion.purpose == kMove) replan();
  return kMc_Success;
}

McRet Group::write_object(const McObject& object) {
  if (object.index >= kGroupObjectCount) return kMc_InvalidObjectIndex;
  return write_group_object(obj, object);
}

McRet Group::read_object(McObject* object) {
  if (object->index >= kGroupObjectCount) return kMc_InvalidObjectIndex;
  // Refreshed here so that a read between cycles shows the present state and not the one stored by
  // end_cycle.
  obj.GroupObject_StatusWord = status_word();
  return read_group_object(obj, object);
}

// ---- Commands ------------------------------------------------------------------------

McRet Group::check_admission(const McAxisGroupCmd& cmd) const {
  // The first failing test decides the code the caller sees; an empty group is reported as empty
  // before it is reported as disabled.
  switch (cmd.name) {
    case kMcAxisGroupCmd_Halt:
    case kMcAxisGroupCmd_MoveLinearAbsolute:
    case kMcAxisGroupCmd_MoveLinearRelative:
    case kMcAxisGroupCmd_MoveCircularAbsolute:
    case kMcAxisGroupCmd_MoveCircularRelative:
    case kMcAxisGroupCmd_MoveDirectAbsolute:
    case kMcAxisGroupCmd_MoveDirectRelative:
      break;
    default:
      return kMc_UnsupportedMotionCmd;
  }
  if (cmd.buffer_mode > kMcBufferMode_BlendingHigh) return kMc_UnSupportedBufferMode;
  if (fault) return kMc_AxisInStateErrorStop;
  if (count == 0) return kSimRet_GroupEmpty;
  if (!enabled) return kMc_AxisInStateDisabled;
  if ((control & kMcGroupCtrl_Stop) != 0 || motion.purpose == kStopBrake ||
      motion.purpose == kFaultBrake || disabling) {
    return kSimRet_StateForbids;
  }
  // An aborting command passes even when the queue is full, because write_command empties the
  // queue before pushing it.
  if (cmd.buffer_mode != kMcBufferMode_Aborting && queue.full()) return kMc_CommandQueueFull;
  return kMc_Success;
}

// Must run after check_admission: the default branch reads any remaining command name as a direct
// move.
McRet Group::check_values(const McAxisGroupCmd& cmd) const {
  bool ok = true;
  uint8_t dimension = 0;
  switch (cmd.name) {
    case kMcAxisGroupCmd_Halt:
      ok = all_finite({cmd.halt.deceleration, cmd.halt.jerk});
      break;
    case kMcAxisGroupCmd_MoveLinearAbsolute:
    case kMcAxisGroupCmd_MoveLinearRelative: {
      const auto& m = cmd.move_linear_absolute;
      ok = all_finite(m.position) &&
           all_finite({m.velocity, m.acceleration, m.deceleration, m.jerk, m.velocity_end});
      dimension = m.dimension;
      break;
    }
    case kMcAxisGroupCmd_MoveCircularAbsolute:
    case kMcAxisGroupCmd_MoveCircularRelative: {
      const auto& m = cmd.move_circular;
      ok = all_finite(m.aux) && all_finite(m.end) &&
           all_finite({m.velocity, m.acceleration, m.deceleration, m.jerk, m.velocity_end});
      dimension = m.dimension;
      if (m.path > kMcCircPath_CounterClockwise || m.mode > kMcCircMode_Radius || count < 2 ||
          dimension < 2) {
        return kMc_InvalidParamValue;
      }
      break;
    }
    default:
      ok = all_finite(cmd.move_direct_absolute.position);
      dimension = cmd.move_direct_absolute.dimension;
      break;
  }
  if (!ok) return kMc_InvalidParamValue;
  if (cmd.name != kMcAxisGroupCmd_Halt && (dimension == 0 || dimension > MC_GROUP_AXIS_SLOTS)) {
    return kMc_InvalidParamValue;
  }
  return check_limits(cmd, dimension);
}

// Absolute targets beyond a referenced member's software limits are refused.
McRet Group::check_limits(const McAxisGroupCmd& cmd, uint8_t dimension) const {
  // A relative target depends on where the group stands when the command starts, so it cannot be
  // compared with the limits at queueing time.
  if (cmd.name != kMcAxisGroupCmd_MoveLinearAbsolute &&
      cmd.name != kMcAxisGroupCmd_MoveDirectAbsolute) {
    return kMc_Success;
  }
  const double* pos = cmd.name == kMcAxisGroupCmd_MoveLinearAbsolute
                          ? cmd.move_linear_absolute.position
                          : cmd.move_direct_absolute.position;
  for (uint8_t i = 0; i < std::min<uint8_t>(dimension, count); ++i) {
    const Axis& ax = *members[i].axis;
    const McAxisObjectList& o = ax.obj;
    // Limits count only when max is above min, so 0 and 0 means no limits, and only once the axis
    // coordinate has a reference from homing or a completed position preset.
    const bool limits = o.AxisObject_PositionLimitMax > o.AxisObject_PositionLimitMin &&
                        (ax.homed || (o.AxisObject_PositionSetCsr & kCsrDone) != 0);
    if (limits &&
        (pos[i] > o.AxisObject_PositionLimitMax || pos[i] < o.AxisObject_PositionLimitMin)) {
      return kMc_ExceedValueLimit;
    }
  }
  return kMc_Success;
}

McRet Group::write_command(const McAxisGroupCmd& cmd, uint32_t* id) {
  McRet r = check_admission(cmd);
  if (r == kMc_Success) r = check_values(cmd);
  if (r != kMc_Success) return r;
  if (cmd.buffer_mode == kMcBufferMode_Aborting) abort_commands(kMcCmd_CommandAborted);
  GroupRequest req;
  req.id = log.add();
  req.cmd = cmd;
  queue.push(req);
  if (id != nullptr) *id = req.id;
  return kMc_Success;
}

McRet Group::command_state(uint32_t id, McCmdState* out) const {
  McCmdStateValue s;
  if (!log.get(id, &s)) return kMc_InvalidParamValue;
  out->contant = 0;
  out->state = s;
  return kMc_Success;
}

void Group::finish_command(McCmdStateValue state) {
  if (!active) return;
  log.set(active_id, state);
  active = false;
}

// Ends one command only: `fault` is not set and waiting commands stay queued, so run_queue can go
// on to the next.
void Group::fail_command(uint32_t code) {
  obj.GroupObject_ErrorCode = code;
  finish_command(kMcCmd_Error);
}

// The caller chooses the final state of the active command; commands that never started always end
// as aborted.
void Group::abort_commands(McCmdStateValue active_state) {
  finish_command(active_state);
  while (!queue.empty()) log.set(queue.pop().id, kMcCmd_CommandAborted);
}

void Group::fault_with(uint32_t code, bool persistent) {
  // A later fault overwrites the code and can make the fault persistent, but it neither aborts nor
  // brakes a second time.
  obj.GroupObject_ErrorCode = code;
  fault_persistent = fault_persistent || persistent;
  if (fault) return;
  fault = true;
  abort_commands(kMcCmd_Error);
  if (enabled) brake(kFaultBrake, stop_deceleration());
}

void Group::stop_now() {
  abort_commands(kMcCmd_CommandAborted);
  // A group in fault is left alone, so its fault brake is not replaced by a stop brake.
  if (!fault) brake(kStopBrake, stop_deceleration());
}

double Group::transition_deceleration(const McAxisGroupCmd& cmd) const {
  double dec = obj.GroupObject_ProfileDeceleration;
  if (cmd.name == kMcAxisGroupCmd_Halt) {
    dec = cmd.halt.deceleration;
  } else if (cmd.name == kMcAxisGroupCmd_MoveCircularAbsolute ||
             cmd.name == kMcAxisGroupCmd_MoveCircularRelative) {
    dec = cmd.move_circular.deceleration;
  } else if (cmd.name != kMcAxisGroupCmd_MoveDirectAbsolute &&
             cmd.name != kMcAxisGroupCmd_MoveDirectRelative) {
    dec = cmd.move_linear_absolute.deceleration;
  }
  // Direct moves bring no deceleration of their own, so for them `dec` is still the profile value
  // from the object list.
  return pick(dec, obj.GroupObject_ProfileDeceleration, kFallbackDeceleration, 0.0);
}

// The loop repeats only when planning has already ended the command; if the first of three
// requests fails, the second is tried in the same cycle.
void Group::run_queue() {
  while (!active && !queue.empty() && enabled && !fault && (control & kMcGroupCtrl_Stop) == 0 &&
         motion.purpose != kStopBrake && motion.purpose != kFaultBrake && !disabling) {
    const GroupRequest r = queue.pop();
    active = true;
    active_id = r.id;
    log.set(r.id, kMcCmd_Active);
    if (speed != 0.0) {
      // Moving (an aborted move): brake along the old path first, with the new command's
      // deceleration, then start the new one from rest.
      brake(r.cmd.name == kMcAxisGroupCmd_Halt ? kHalt : kTransition,
            transition_deceleration(r.cmd));
      // The command is already active during its brake, which keeps the loop from taking another
      // request before this one has started.
      motion.next = r.cmd;
      return;
    }
    plan_command(r.cmd);
  }
}

// ---- Control word and members --------------------------------------------------------

void Group::step_control() {
  // The queue runs last so that a stop or fault found in this step keeps a new command from
  // starting. Disable comes before enable: if both edges arrive while the group is disabled, the
  // disable is dropped and the enable takes effect.
  apply_disable();
  apply_enable();
  apply_stop();
  apply_reset();
  watch_members();
  if (enabled) run_queue();
}

void Group::apply_disable() {
  if (!disable_request) return;
  disable_request = false;
  if (!enabled) return;
  abort_commands(kMcCmd_CommandAborted);
  // The group stays enabled here so that it can still brake along its path; the flag keeps new
  // commands out meanwhile.
  disabling = true;
  if (speed != 0.0) {
    brake(kStopBrake, stop_deceleration());
  } else {
    motion.purpose = kIdle;
  }
}

void Group::apply_enable() {
  if (!enable_request) return;
  enable_request = false;
  // Tested again because a fault or a removal of members can come between the request and this
  // step. A member that lost power is caught by watch_members later in the same step.
  if (fault || enabled || count == 0) return;
  enabled = true;
  disabling = false;
  // Starts with each member held at its present position, so enabling causes no jump.
  motion = GroupMotion{};
  motion.start = clock->cycle;
  for (uint8_t k = 0; k < count; ++k) {
    Axis& ax = *members[k].axis;
    motion.axis[k] = Profile::hold(ax.p);
    ax.purpose = kIdle;
  }
}

// The group's stop bit, or the stop bit of any member, brakes the path while held.
void Group::apply_stop() {
  bool stop = (control & kMcGroupCtrl_Stop) != 0;
  for (uint8_t k = 0; k < count && enabled; ++k) {
    stop = stop || (members[k].axis->control & kMcAxisCtrl_Stop) != 0;
  }
  // The latch starts the brake once per stop request; without it, each cycle with the bit held
  // would begin a new brake.
  if (stop && !stop_latched && enabled && !fault) {
    stop_latched = true;
    abort_commands(kMcCmd_CommandAborted);
    brake(kStopBrake, stop_deceleration());
  }
  if (!stop) stop_latched = false;
}

// Reset at rest clears the members' faults, then the group's once no member is in fault.
void Group::apply_reset() {
  // Works on the level of the bit, so a reset held during the fault brake takes effect once the
  // speed reaches 0.
  if ((control & kMcGroupCtrl_Reset) == 0 || !fault || speed != 0.0) return;
  bool member_fault = false;
  for (uint8_t k = 0; k < count; ++k) {
    Axis& ax = *members[k].axis;
    if (ax.fault && !ax.fault_persistent) {
      ax.fault = false;
      ax.obj.AxisObject_ErrorCode = 0;
      // Power comes back only if the member's own enable bit is still set and its drive is ready;
      // otherwise the axis stays off.
      ax.power_on = (ax.control & kMcAxisCtrl_Enable) != 0 && ax.ready;
    }
    member_fault = member_fault || ax.fault;
  }
  if (!fault_persistent && !member_fault) {
    fault = false;
    obj.GroupObject_ErrorCode = 0;
  }
}

// A member's fault or power loss puts the enabled group into fault.
void Group::watch_members() {
  if (!enabled || fault) return;
  for (uint8_t k = 0; k < count; ++k) {
    const Axis& ax = *members[k].axis;
    // The first faulty member in slot order supplies the group's error code, and the search ends
    // there.
    if (ax.fault) return fault_with(ax.obj.AxisObject_ErrorCode, false);
    if (!ax.power_on) return fault_with(kMc_AxisInStateDisabled, false);
  }
}

void Group::end_cycle() {
  // A disabled group gets no step_motion, so its speed is cleared here. The old value goes to
  // speed_prev first, so the status word computed below still sees the drop.
  if (!enabled) {
    speed_prev = speed;
    speed = 0.0;
  }
  obj.GroupObject_StatusWord = status_word();
}

}  // namespace plc::host::motion

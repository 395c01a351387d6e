#include "services/motion/motion_axis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "services/motion/motion_group.h"
#include "services/motion/motion_tuning.h"
#include "services/motion/object_list.h"

namespace plc::host::motion {

// Resets the whole object by assignment, so queue, command log, group link and faults of an
// earlier use are gone. Only the pointer to the clock is kept, so the clock must outlive the axis.
// update_objects comes last because it derives its values from the fields set before it.
void Axis::init(uint32_t axis_index, const Clock* kernel_clock) {
  *this = Axis{};
  exists = true;
  index = axis_index;
  clock = kernel_clock;
  init_axis_objects(obj);
  update_objects();
}

// Membership alone is not enough: while its group is disabled, the axis still moves by its own
// profile.
bool Axis::in_enabled_group() const { return group != nullptr && group->enabled; }

// Inversion applies to reported feedback only. The fields p, v and a stay in the command
// direction.
double Axis::count_sign() const { return (control & kMcAxisCtrl_Invert) != 0 ? -1.0 : 1.0; }

double Axis::stop_deceleration() const {
  return pick(obj.AxisObject_StopDeceleration, obj.AxisObject_MaxMotorAcceleration,
              kFallbackDeceleration, 0.0);
}

// Equal limits, such as both 0, switch the check off. The limits also need a position reference,
// from homing or from a position set that raised the done bit in PositionSetCsr.
bool Axis::soft_limits_active() const {
  return obj.AxisObject_PositionLimitMax > obj.AxisObject_PositionLimitMin &&
         (homed || (obj.AxisObject_PositionSetCsr & kCsrDone) != 0);
}

// ---- State ---------------------------------------------------------------------------

McAxisState Axis::state() const {
  // The order of the tests is the priority. A faulted axis reports ErrorStop even while it still
  // brakes, and an axis that lost power reports Stopping until its brake has ended and only then
  // Disabled.
  if (fault) return kMcAxisState_ErrorStop;
  if (purpose == kStopBrake || purpose == kFaultBrake) return kMcAxisState_Stopping;
  if ((control & kMcAxisCtrl_Stop) != 0 && power_on) return kMcAxisState_Stopping;
  if (!power_on) return kMcAxisState_Disabled;
  if (in_enabled_group()) {
    return group->moving() ? kMcAxisState_DiscreteMotion : kMcAxisState_Standstill;
  }
  // kVelocity stays in place after its command is done, so the axis keeps reporting
  // ContinuousMotion while it runs on at the target speed.
  switch (purpose) {
    case kHoming:
      return kMcAxisState_Homing;
    case kMove:
    case kHalt:
      return kMcAxisState_DiscreteMotion;
    case kVelocity:
    case kCoast:
      return kMcAxisState_ContinuousMotion;
    case kCam:
      return kMcAxisState_SynchronizedMotion;
    default:
      return kMcAxisState_Standstill;
  }
}

uint32_t Axis::status_word() const {
  const double sign = count_sign();
  const double sv = sign * v;
  const double sa = sign * a;
  McAxisStatus s;
  s.u32 = 0;
  s.ready = ready && !fault;
  s.power_on = power_on;
  s.homed = homed;
  s.fault = fault;
  s.constant_velocity = sv != 0.0 && sa == 0.0;
  s.accelerating = sa * sv > 0.0;
  s.decelerating = sa * sv < 0.0;
  s.direction_positive = sv > 0.0;
  s.direction_negative = sv < 0.0;
  s.switch_home = std::fabs((p - offset) - home_switch) <= kHomeSwitchTolerance;
  // The simulated drive has no limit switches.
  s.switch_limit_pos = 0;
  s.switch_limit_neg = 0;
  s.communication_ready = 1;
  s.simulation = 1;
  s.soft_limit_pos = soft_pos;
  s.soft_limit_neg = soft_neg;
  s.cam_end = cam_end;
  s.axis_state = state();
  return s.u32;
}

void Axis::update_objects() {
  const double sign = count_sign();
  obj.AxisObject_StatusWord = status_word();
  // Demand values keep the command direction, while the actual values below carry the inversion
  // sign.
  obj.AxisObject_DemandPosition = static_cast<float>(p);
  obj.AxisObject_DemandVelocity = static_cast<float>(v);
  obj.AxisObject_ActualPosition = static_cast<float>(sign * p);
  obj.AxisObject_ActualVelocity = static_cast<float>(sign * v);
  obj.AxisObject_ControlWord = control;
}

// ---- Operations ----------------------------------------------------------------------

McRet Axis::control_set(uint32_t bit_mask, uint32_t bit_set) {
  // Only bits in the mask change: control 0101 with mask 0011 and set 0010 becomes 0110. Power,
  // stop, reset and preset act on the new word when step_control runs, but state and the admission
  // check see it at once.
  control = (control & ~bit_mask) | (bit_set & bit_mask);
  obj.AxisObject_ControlWord = control;
  return kMc_Success;
}

void Axis::feedback(McReal* position, McReal* velocity, McReal* accel) const {
  const double sign = count_sign();
  if (position != nullptr) *position = sign * p;
  // The zero test keeps an inverted axis at rest from reporting negative zero.
  if (velocity != nullptr) *velocity = v == 0.0 ? 0.0 : sign * v;
  if (accel != nullptr) *accel = a == 0.0 ? 0.0 : sign * a;
}

// Renames the current position without moving the axis. Whatever holds absolute positions has to
// move by the same delta: without the profile shift, the next sample would throw p back to the old
// coordinates, and the cam and group shifts do the same for those motions.
void Axis::shift(double delta) {
  p += delta;
  offset += delta;
  profile.shift(delta);
  cam_shift += delta;
  if (group != nullptr) group->motion.shift[group_slot] += delta;
}

McRet Axis::set_position(McReal position, bool relative, bool queued) {
  if (!finite(position)) return kMc_InvalidParamValue;
  // A queued set waits only if a command is running or something is ahead of it; otherwise it
  // takes effect at once, like an unqueued one.
  if (queued && (active || !queue.empty())) {
    if (queue.full()) return kMc_CommandQueueFull;
    AxisRequest r;
    r.kind = kRequestSetPosition;
    r.value = position;
    r.relative = relative;
    queue.push(r);
    return kMc_Success;
  }
  // From p = 5, an absolute set to 20 shifts by 15, while a relative set of 20 shifts by 20 and
  // gives 25.
  shift(relative ? position : position - p);
  // An absolute set gives the axis a reference, as a completed encoder preset does.
  if (!relative) obj.AxisObject_PositionSetCsr |= kCsrDone;
  update_objects();
  return kMc_Success;
}

// Stores the selection that a later CamIn uses. The table is held by pointer, so it must stay
// valid at least until start_cam has built the cam from it. An axis cannot be its own master, and
// a refused call leaves the former selection in place.
McRet Axis::select_cam(Axis* master_axis, McCamItem* table, uint32_t size, bool periodic,
                       bool master_absolute, bool slave_absolute) {
  if (master_axis == this || !CamProfile::valid(table, size)) return kMc_InvalidParamValue;
  cam_table = table;
  cam_size = size;
  cam_periodic = periodic;
  cam_master_absolute = master_absolute;
  cam_slave_absolute = slave_absolute;
  cam_master = master_axis;
  return kMc_Success;
}

McRet Axis::write_object(const McObject& object, bool queued) {
  // Checked before queueing, so a bad write is refused to the caller and run_queue can apply the
  // stored object without a result to report.
  const McRet fits = check_axis_object_write(object);
  if (fits != kMc_Success) return fits;
  if (queued && (active || !queue.empty())) {
    if (queue.full()) return kMc_CommandQueueFull;
    AxisRequest r;
    r.kind = kRequestObjectWrite;
    r.object = object;
    queue.push(r);
    return kMc_Success;
  }
  apply_axis_object_write(obj, object);
  return kMc_Success;
}

McRet Axis::read_object(McObject* object) {
  if (object->index >= kNumOfMcAxisObject) return kMc_InvalidObjectIndex;
  // Refreshes the mirrored objects first, so the value read matches the present motion state and
  // not the last update.
  update_objects();
  return read_axis_object(obj, object);
}

McRet Axis::write_command(const McAxisCmd& cmd, Axis* resolved_master, uint32_t* id) {
  // Forced refusals come before the real checks: with reject_count 2, the next two calls return
  // reject_code and the third is judged normally.
  if (reject_count > 0) {
    --reject_count;
    return reject_code;
  }
  McRet r = check_admission(cmd);
  if (r == kMc_Success) r = check_values(cmd, resolved_master);
  if (r != kMc_Success) return r;
  // Aborting happens only after all checks have passed, so a refused command leaves the running
  // one and the queue untouched. It also empties the queue, which guarantees room for the push
  // below. The present motion goes on until run_queue starts the new command, which is then
  // planned from the position and velocity of that moment.
  if (cmd.buffer_mode == kMcBufferMode_Aborting) abort_commands(kMcCmd_CommandAborted);
  AxisRequest req;
  req.id = log.add();
  req.cmd = cmd;
  req.cam_master = resolved_master;
  queue.push(req);
  if (id != nullptr) *id = req.id;
  return kMc_Success;
}

McRet Axis::command_state(uint32_t id, McCmdState* out) const {
  McCmdStateValue s;
  // An unknown id leaves the output untouched.
  if (!log.get(id, &s)) return kMc_InvalidParamValue;
  out->contant = 0;
  out->state = s;
  return kMc_Success;
}

// ---- Command checks ------------------------------------------------------------------

// Whether the axis takes a command of this kind now, whatever its values.
McRet Axis::check_admission(const McAxisCmd& cmd) const {
  switch (cmd.name) {
    case kMcAxisCmd_Home:
    case kMcAxisCmd_Halt:
    case kMcAxisCmd_MoveAbsolute:
    case kMcAxisCmd_MoveRelative:
    case kMcAxisCmd_MoveVelocity:
    case kMcAxisCmd_CamIn:
    case kMcAxisCmd_CamOut:
      break;
    default:
      return kMc_UnsupportedMotionCmd;
  }
  if (cmd.buffer_mode > kMcBufferMode_BlendingHigh) return kMc_UnSupportedBufferMode;
  // A fault also takes the power away, so it is tested first to report the more telling code.
  if (fault) return kMc_AxisInStateErrorStop;
  if (!power_on) return kMc_AxisInStateDisabled;
  if ((control & kMcAxisCtrl_Stop) != 0 || purpose == kStopBrake || purpose == kFaultBrake) {
    return kSimRet_StateForbids;
  }
  if (in_enabled_group()) return kSimRet_StateForbids;
  const bool aborting = cmd.buffer_mode == kMcBufferMode_Aborting;
  // Homing cannot be interrupted by an aborting command, but a buffered one may wait behind it.
  // The full-queue test skips aborting commands because write_command empties the queue for them.
  if (aborting && purpose == kHoming) return kSimRet_StateForbids;
  if (!aborting && queue.full()) return kMc_CommandQueueFull;
  return kMc_Success;
}

McRet Axis::check_values(const McAxisCmd& cmd, const Axis* resolved_master) const {
  switch (cmd.name) {
    case kMcAxisCmd_Halt:
      if (!finite(cmd.halt.deceleration) || !finite(cmd.halt.jerk)) return kMc_InvalidParamValue;
      return kMc_Success;
    case kMcAxisCmd_MoveAbsolute:
    case kMcAxisCmd_MoveRelative:
      return check_move(cmd);
    case kMcAxisCmd_MoveVelocity:
      return check_velocity(cmd.move_velocity);
    case kMcAxisCmd_CamIn:
      return check_cam_in(cmd.cam_in, resolved_master);
    default:
      return kMc_Success;
  }
}

McRet Axis::check_move(const McAxisCmd& cmd) const {
  const auto& m = cmd.move_absolute;
  const auto& r = cmd.move_relative;
  const bool abs = cmd.name == kMcAxisCmd_MoveAbsolute;
  // cmd.name decides which of the two parameter sets is read. The order is position or distance,
  // velocity, acceleration, deceleration, jerk, and the indexes below rely on it.
  const double vals[] = {abs ? m.position : r.distance, abs ? m.velocity : r.velocity,
                         abs ? m.acceleration : r.acceleration,
                         abs ? m.deceleration : r.deceleration, abs ? m.jerk : r.jerk};
  for (double x : vals) {
    if (!finite(x)) return kMc_InvalidParamValue;
  }
  const double vcap = obj.AxisObject_MaxMotorSpeed, acap = obj.AxisObject_MaxMotorAcceleration;
  // Uses the same sources and caps as plan_move, so a move left without a usable speed or rate is
  // refused here instead of failing when it starts.
  if (pick(vals[1], obj.AxisObject_ProfileSpeed, 0.0, vcap) <= 0.0 ||
      pick(vals[2], obj.AxisObject_ProfileAcceleration, acap, acap) <= 0.0 ||
      pick(vals[3], obj.AxisObject_ProfileDeceleration, acap, acap) <= 0.0) {
    return kMc_InvalidParamValue;
  }
  // Only an absolute target is known at this point. A relative one depends on where the axis
  // stands when the move starts, so plan_move checks it then.
  if (abs && soft_limits_active() &&
      (m.position > obj.AxisObject_PositionLimitMax ||
       m.position < obj.AxisObject_PositionLimitMin)) {
    return kMc_ExceedValueLimit;
  }
  return kMc_Success;
}

// Velocity is tested only for being finite, since its sign gives the direction and zero is a valid
// target. Both rates must come out positive.
McRet Axis::check_velocity(const AxisVelocityParams& m) const {
  if (!finite(m.velocity) || !finite(m.acceleration) || !finite(m.deceleration) ||
      !finite(m.jerk)) {
    return kMc_InvalidParamValue;
  }
  const double acap = obj.AxisObject_MaxMotorAcceleration;
  if (pick(m.acceleration, obj.AxisObject_ProfileAcceleration, acap, acap) <= 0.0 ||
      pick(m.deceleration, obj.AxisObject_ProfileDeceleration, acap, acap) <= 0.0) {
    return kMc_InvalidParamValue;
  }
  return kMc_Success;
}

McRet Axis::check_cam_in(const AxisCamInParams& c, const Axis* resolved_master) const {
  if (resolved_master == nullptr) return kMc_InvalidAxis;
  if (resolved_master == this || cam_table == nullptr) return kMc_InvalidParamValue;
  // A master scaling of zero is refused because start_cam and step_cam divide by it. A slave
  // scaling of zero is accepted.
  if (!finite(c.master_offset) || !finite(c.slave_offset) || !finite(c.master_scaling) ||
      !finite(c.slave_scaling) || c.master_scaling == 0.0 ||
      c.start_mode > kMcCamStartMode_RampIn || c.master_value_source > kMcValueSource_ActualValue) {
    return kMc_InvalidParamValue;
  }
  return kMc_Success;
}

// ---- Starting a command --------------------------------------------------------------

void Axis::set_profile(const Profile& next, int why) {
  // Restarts profile time at the current cycle, so the new profile must begin at the present
  // position and velocity or the axis would jump. The active command is not touched; callers
  // finish it themselves.
  profile = next;
  profile_start = clock->cycle;
  purpose = why;
}

void Axis::hold() { set_profile(Profile::hold(p), kIdle); }

void Axis::brake(int why, double dec) {
  // An axis at rest goes straight to idle, so it never passes through a braking purpose that would
  // block the queue.
  if (v == 0.0) {
    hold();
  } else {
    set_profile(Profile::to_rest(p, v, dec), why);
  }
}

// Leaves purpose at kCam, so the caller must follow with a new profile. cam_out depends on this:
// it runs after drop_cam and still recognizes a coupled axis.
void Axis::drop_cam() {
  if (purpose == kCam) master = nullptr;
}

void Axis::finish_command(McCmdStateValue state) {
  // Without an active command nothing happens, so repeated calls are harmless and the first final
  // state stands.
  if (!active) return;
  log.set(active_id, state);
  active = false;
}

// The running command ends in the state given, but waiting ones end in CommandAborted even if that
// state is Error. Queued position sets and object writes are pushed without a log id and are
// dropped silently.
void Axis::abort_commands(McCmdStateValue active_state) {
  finish_command(active_state);
  while (!queue.empty()) {
    const AxisRequest r = queue.pop();
    if (r.id != 0) log.set(r.id, kMcCmd_CommandAborted);
  }
}

void Axis::fault_with(uint32_t code, bool persistent) {
  // A later fault still updates the error code, and persistence once set stays, but only the first
  // fault aborts commands and brakes.
  obj.AxisObject_ErrorCode = code;
  fault_persistent = fault_persistent || persistent;
  if (fault) return;
  fault = true;
  abort_commands(kMcCmd_Error);
  drop_cam();
  if (in_enabled_group()) return;  // the group brakes its path
  brake(kFaultBrake, stop_deceleration());
}

// The running command ends in Error with `code`; a moving axis brakes.
void Axis::fail_command(uint32_t code) {
  // Queued commands survive a failure. If the axis was moving, they wait until the stop brake has
  // come to rest.
  obj.AxisObject_ErrorCode = code;
  finish_command(kMcCmd_Error);
  if (v != 0.0) {
    brake(kStopBrake, stop_deceleration());
  } else if (purpose != kIdle) {
    hold();
  }
}

// Direction 0 is never locked.
bool Axis::direction_locked(int direction) const {
  return (direction > 0 && (control & kMcAxisCtrl_NoPositive) != 0) ||
         (direction < 0 && (control & kMcAxisCtrl_NoNegative) != 0);
}

void Axis::start_motion(const McAxisCmd& cmd, Axis* resolved_master) {
  drop_cam();
  cam_end = false;
  Plan plan;
  switch (cmd.name) {
    case kMcAxisCmd_Home:
      plan = plan_home();
      break;
    case kMcAxisCmd_Halt:
      plan = plan_halt(cmd.halt);
      break;
    case kMcAxisCmd_MoveAbsolute:
    case kMcAxisCmd_MoveRelative:
      plan = plan_move(cmd);
      break;
    case kMcAxisCmd_MoveVelocity:
      plan = plan_velocity(cmd.move_velocity);
      break;
    case kMcAxisCmd_CamIn:
      // Cam commands return early because they have no profile to check for direction; CamIn is
      // followed by step_cam instead.
      return start_cam(cmd.cam_in, resolved_master);
    case kMcAxisCmd_CamOut:
      return cam_out();
    default:
      return fail_command(kMc_UnsupportedMotionCmd);
  }
  // Nothing of a failed plan becomes current: the command ends in Error and a moving axis brakes
  // from its present motion.
  if (plan.error != 0) return fail_command(plan.error);
  if (direction_locked(plan.profile.initial_direction())) {
    return fail_command(kSimRet_DirectionLocked);
  }
  set_profile(plan.profile, plan.purpose);
}

Axis::Plan Axis::plan_home() {
  const double vcap = obj.AxisObject_MaxMotorSpeed, acap = obj.AxisObject_MaxMotorAcceleration;
  const double speed = pick(obj.AxisObject_HomingSpeedFast, obj.AxisObject_ProfileSpeed, 0.0, vcap);
  const double acc =
      pick(obj.AxisObject_HomingAcceleration, obj.AxisObject_ProfileAcceleration, acap, acap);
  // Homing mode 0 takes the present position as home. Otherwise the switch is converted to current
  // coordinates: home_switch 30 with offset 100 gives target 130.
  const double target = obj.AxisObject_HomingMode == 0 ? p : home_switch + offset;
  Plan plan;
  if (speed <= 0.0 || acc <= 0.0) {
    plan.error = kMc_InvalidParamValue;
    return plan;
  }
  plan.profile = Profile::to_position(p, v, target, speed, acc, acc);
  plan.purpose = kHoming;
  // The old reference is dropped only once the plan is valid, so a refused homing keeps it.
  // end_profile sets it again on arrival.
  homed = false;
  return plan;
}

Axis::Plan Axis::plan_halt(const AxisHaltParams& h) const {
  const double acap = obj.AxisObject_MaxMotorAcceleration;
  Plan plan;
  // Here the motor maximum is offered ahead of the profile deceleration, unlike in plan_move and
  // plan_velocity.
  plan.profile =
      Profile::to_rest(p, v, pick(h.deceleration, acap, obj.AxisObject_ProfileDeceleration, acap));
  plan.purpose = kHalt;
  return plan;
}

Axis::Plan Axis::plan_move(const McAxisCmd& cmd) const {
  const bool abs = cmd.name == kMcAxisCmd_MoveAbsolute;
  const auto& m = cmd.move_absolute;
  const auto& r = cmd.move_relative;
  const double target = abs ? m.position : p + r.distance;
  Plan plan;
  // Checked again at the start because position and limits may have changed while the command
  // waited. From p = 90, a relative move of 20 aims at 110 and fails against a limit of 100.
  if (soft_limits_active() &&
      (target > obj.AxisObject_PositionLimitMax || target < obj.AxisObject_PositionLimitMin)) {
    plan.error = kMc_ExceedValueLimit;
    return plan;
  }
  const double vcap = obj.AxisObject_MaxMotorSpeed, acap = obj.AxisObject_MaxMotorAcceleration;
  const double vmax = pick(abs ? m.velocity : r.velocity, obj.AxisObject_ProfileSpeed, 0.0, vcap);
  const double acc =
      pick(abs ? m.acceleration : r.acceleration, obj.AxisObject_ProfileAcceleration, acap, acap);
  const double dec =
      pick(abs ? m.deceleration : r.deceleration, obj.AxisObject_ProfileDeceleration, acap, acap);
  plan.profile = Profile::to_position(p, v, target, vmax, acc, dec);
  return plan;
}

Axis::Plan Axis::plan_velocity(const AxisVelocityParams& m) const {
  const double vcap = obj.AxisObject_MaxMotorSpeed, acap = obj.AxisObject_MaxMotorAcceleration;
  double vt = m.velocity;
  // Caps the magnitude and keeps the sign: -500 with a cap of 300 becomes -300. A cap of 0 means
  // no cap.
  if (vcap > 0.0 && std::fabs(vt) > vcap) vt = vt > 0.0 ? vcap : -vcap;
  const double acc = pick(m.acceleration, obj.AxisObject_ProfileAcceleration, acap, acap);
  const double dec = pick(m.deceleration, obj.AxisObject_ProfileDeceleration, acap, acap);
  Plan plan;
  // Tests the direction of the target speed. start_motion tests the initial direction too, which
  // can differ when the axis has to reverse.
  if (direction_locked(vt > 0.0 ? 1 : (vt < 0.0 ? -1 : 0))) {
    plan.error = kSimRet_DirectionLocked;
    return plan;
  }
  plan.profile = Profile::to_velocity(p, v, vt, acc, dec);
  plan.purpose = kVelocity;
  return plan;
}

void Axis::start_cam(const AxisCamInParams& c, Axis* m) {
  // Checked again because the master may have ceased to exist while the command waited in the
  // queue.
  if (m == nullptr || !m->exists || cam_table == nullptr) return fail_command(kMc_InvalidAxis);
  cam = CamProfile(cam_table, cam_size, cam_periodic);
  master = m;
  master_origin = m->p;
  master_offset = c.master_offset;
  master_scaling = c.master_scaling;
  slave_offset = c.slave_offset;
  slave_scaling = c.slave_scaling;
  // Either the selected cam or the start mode can make the slave relative. step_cam then adds
  // slave_origin and subtracts the scaled starting value cam_f0: with origin 50, scaling 2 and
  // cam_f0 10, a cam value of 10 gives 50 and a value of 13 gives 56, before the slave offset.
  slave_relative = !cam_slave_absolute || c.start_mode == kMcCamStartMode_Relative;
  slave_origin = p;
  cam_shift = 0.0;
  in_sync = false;
  // Must match the master position step_cam computes when the master has not yet moved, or a
  // relative slave would start with a step.
  const double u0 = (cam_master_absolute ? m->p : cam.master_begin()) - c.master_offset;
  cam_f0 = cam.slave_at(u0 / c.master_scaling);
  // NaN marks that there is no previous target yet, so the first step_cam takes a target velocity
  // of 0.
  cam_target_prev = std::numeric_limits<double>::quiet_NaN();
  purpose = kCam;
}

void Axis::cam_out() {
  if (purpose == kCam || purpose == kCoast) {
    // Keeps the speed the slave has at this moment. With any other purpose the motion is left
    // alone, and the command still ends in Done.
    set_profile(Profile::to_velocity(p, v, v, kCoastRate, kCoastRate), v != 0.0 ? kCoast : kIdle);
  }
  finish_command(kMcCmd_Done);
}

void Axis::run_queue() {
  // Position sets and object writes are worked off in one pass until a motion command becomes
  // active. A command that ends at once, such as CamOut, lets the loop go on; a brake, fault, stop
  // or power loss halts it with the rest still queued.
  while (!active && !queue.empty() && power_on && !fault && (control & kMcAxisCtrl_Stop) == 0 &&
         purpose != kStopBrake && purpose != kFaultBrake) {
    const AxisRequest r = queue.pop();
    switch (r.kind) {
      case kRequestSetPosition:
        shift(r.relative ? r.value : r.value - p);
        if (!r.relative) obj.AxisObject_PositionSetCsr |= kCsrDone;
        break;
      case kRequestObjectWrite:
        apply_axis_object_write(obj, r.object);
        break;
      case kRequestMotion:
        active = true;
        active_id = r.id;
        log.set(r.id, kMcCmd_Active);
        start_motion(r.cmd, r.cam_master);
        break;
    }
  }
}

// ---- Control word --------------------------------------------------------------------

void Axis::step_control() {
  // Reset comes before power, so an enabled axis can be powered again in the pass that clears its
  // fault. Stop comes after power because it acts only on a powered axis.
  apply_reset();
  apply_power();
  apply_stop();
  apply_preset();
}

// Reset takes effect at rest, once the cause of a persistent fault is gone.
void Axis::apply_reset() {
  if ((control & kMcAxisCtrl_Reset) == 0 || !fault || fault_persistent || v != 0.0) return;
  fault = false;
  obj.AxisObject_ErrorCode = 0;
  if (purpose == kFaultBrake) hold();
}

void Axis::apply_power() {
  const bool want_power = (control & kMcAxisCtrl_Enable) != 0 && ready && !fault;
  if (power_on && !want_power) {
    power_on = false;
    // fault_with has already aborted the commands and seen to the brake.
    if (fault) return;
    abort_commands(kMcCmd_CommandAborted);
    drop_cam();
    if (!in_enabled_group()) brake(kStopBrake, stop_deceleration());
  } else if (!power_on && want_power && v == 0.0) {
    power_on = true;
  }
}

void Axis::apply_stop() {
  const bool stop = (control & kMcAxisCtrl_Stop) != 0;
  if (!stop) {
    stop_latched = false;
    return;
  }
  // The latch makes a held stop bit act once; clearing the bit re-arms it. It is not set while the
  // axis is unpowered or faulted, so a stop bit still held takes effect after power returns.
  if (stop_latched || !power_on || fault) return;
  stop_latched = true;
  abort_commands(kMcCmd_CommandAborted);
  drop_cam();
  if (!in_enabled_group()) brake(kStopBrake, stop_deceleration());
}

// Encoder preset at once; the probe-triggered modes wait for a probe edge.
void Axis::apply_preset() {
  const uint32_t csr = obj.AxisObject_PositionSetCsr;
  // The done bit makes the preset act once, until it is cleared. With p = 12 and a preset value of
  // 100, the shift is 88.
  if ((csr & kPresetNow) != 0 && (csr & kCsrDone) == 0) {
    shift(static_cast<double>(obj.AxisObject_PositionSetValue) - p);
    obj.AxisObject_PositionSetCsr = csr | kCsrDone;
  }
}

// ---- Motion --------------------------------------------------------------------------

void Axis::step_motion() {
  // In these cases position comes from step_cam or from the group, and sampling the axis's own
  // profile would overwrite it.
  if (purpose == kCam || in_enabled_group()) return;
  const double t = clock->since(profile_start);
  const MotionSample s = profile.sample(t);
  p = s.position;
  v = s.velocity;
  a = s.acceleration;
  if (!profile.finished(t)) return;
  // Ending the command first lets run_queue start the next one in the same cycle, planned from the
  // values just sampled.
  end_profile();
  run_queue();
}

// What the end of the current profile means for its command.
void Axis::end_profile() {
  switch (purpose) {
    case kMove:
    case kHalt:
      hold();
      finish_command(kMcCmd_Done);
      break;
    case kHoming:
      hold();
      // Renames the stopping point to HomingOffset. With HomingOffset 5, stopping at p = 130 with
      // offset 100 shifts by -125: p becomes 5, offset -25, and p - offset is still 30.
      shift(static_cast<double>(obj.AxisObject_HomingOffset) - p);
      homed = true;
      finish_command(kMcCmd_Done);
      break;
    case kVelocity:
      // Reached again in later cycles while the speed holds, where finish_command does nothing.
      // With the command done, a queued one can take over.
      finish_command(kMcCmd_Done);  // in velocity; the motion goes on
      break;
    case kStopBrake:
    case kFaultBrake:
      hold();
      break;
    case kCoast:
      if (v == 0.0) hold();
      break;
    default:
      break;
  }
}

void Axis::step_cam() {
  if (purpose != kCam) return;
  Axis* m = master;
  if (m == nullptr || !m->exists) {
    fault_with(kMc_InvalidAxis, false);
    return;
  }
  // A relative master counts from where it stood at the start, mapped onto the beginning of the
  // cam.
  const double master_pos = cam_master_absolute ? m->p : m->p - master_origin + cam.master_begin();
  // With offset 10 and scaling 2, a master position of 50 reads the cam at 20.
  const double u = (master_pos - master_offset) / master_scaling;
  bool past_end = false;
  const double f = cam.slave_at(u, &past_end);
  double target = slave_offset + slave_scaling * f + cam_shift;
  if (slave_relative) target += slave_origin - slave_scaling * cam_f0;
  if (past_end) cam_end = true;
  const double dt = clock->dt;
  const double target_v =
      cam_target_prev == cam_target_prev ? (target - cam_target_prev) / dt : 0.0;
  cam_target_prev = target;
  if (in_sync) {
    follow_cam(target);
  } else {
    catch_up_cam(target, target_v);
  }
}

// In sync: the slave is where the cam puts it.
void Axis::follow_cam(double target) {
  const double dt = clock->dt;
  const double v_old = v;
  // Velocity follows from the step: 10 to 10.002 in 0.001 gives 2. No speed or acceleration limit
  // applies once in sync.
  v = target == p ? 0.0 : (target - p) / dt;
  p = target;
  a = (v - v_old) / dt;
}

// Catching up: approach the moving target with the profile acceleration and at most the
// axis speed, braking on a curve that arrives with the target's velocity.
void Axis::catch_up_cam(double target, double target_v) {
  const double dt = clock->dt;
  const double v_old = v;
  const double acc = pick(obj.AxisObject_ProfileAcceleration, obj.AxisObject_MaxMotorAcceleration,
                          kFallbackCamAcceleration, obj.AxisObject_MaxMotorAcceleration);
  const double vmax = pick(obj.AxisObject_MaxMotorSpeed, kFallbackCamSpeed, 0.0, 0.0);
  // The error expected at the end of this cycle if the velocity stayed as it is.
  const double e = target - (p + v * dt);
  // The root curve needs about half of acc to slow down, which leaves a reserve for a moving
  // target. The second term closes at most half the error per cycle, which avoids overshoot close
  // in: with acc 1000 and dt 0.001, an error of 0.4 gives 20 and an error of 0.0001 gives 0.05.
  const double approach = std::min(std::sqrt(acc * std::fabs(e)), std::fabs(e) / (2.0 * dt));
  double v_des = target_v + (e > 0.0 ? approach : -approach);
  v_des = std::clamp(v_des, -vmax, vmax);
  const double v_new = v + std::clamp(v_des - v, -acc * dt, acc * dt);
  const double p_new = p + 0.5 * (v + v_new) * dt;
  p = p_new;
  v = v_new;
  a = (v_new - v_old) / dt;
  // Locks on once the remaining gaps are within what one cycle of acceleration can cover: with acc
  // 1000 and dt 0.001, 0.0005 in position and 1 in velocity. CamIn is done from here.
  if (std::fabs(target - p_new) <= 0.5 * acc * dt * dt && std::fabs(v_new - target_v) <= acc * dt) {
    p = target;
    v = target_v;
    in_sync = true;
    finish_command(kMcCmd_Done);
  }
}

void Axis::check_soft_limits() {
  const double lo = obj.AxisObject_PositionLimitMin, hi = obj.AxisObject_PositionLimitMax;
  if (!soft_limits_active()) {
    soft_pos = soft_neg = false;
    return;
  }
  // The tolerance grows with the larger limit, so rounding at large positions does not hide that a
  // limit was reached.
  const double eps = kSoftLimitTolerance * std::max(1.0, std::max(std::fabs(lo), std::fabs(hi)));
  soft_pos = p >= hi - eps;
  soft_neg = p <= lo + eps;
  // Open-ended motion (velocity, coasting, cams) is braked so that it comes to rest on the
  // limit, and the axis faults there.
  if (purpose != kVelocity && purpose != kCoast && purpose != kCam) return;
  if (in_enabled_group()) return;
  const double dt = clock->dt;
  const double dlim = pick(obj.AxisObject_MaxMotorAcceleration, stop_deceleration(), 0.0, 0.0);
  // Room is measured in the direction of travel, so an axis beyond one limit can move back inside
  // without being braked.
  const double room = v > 0.0 ? hi - p : p - lo;
  const double speed = std::fabs(v);
  // Braking starts when the room is no more than one cycle of travel plus the stopping distance:
  // speed 100, dt 0.001 and dlim 1000 give 0.1 + 5 = 5.1. The rate that ends on the limit is then
  // 10000 / 10.2, about 980. At or past the limit, dlim is used.
  if (speed == 0.0 || room > speed * dt + speed * speed / (2.0 * dlim)) return;
  double dec = room > 0.0 ? speed * speed / (2.0 * room) : dlim;
  dec = std::min(dec, dlim);
  // fault_with aborts the commands and drops the cam but also sets its own brake, so the profile
  // that ends at the limit must be set after it.
  fault_with(kMc_ExceedValueLimit, false);
  set_profile(Profile::to_rest(p, v, dec), kFaultBrake);
}

void Axis::stop_now() {
  abort_commands(kMcCmd_CommandAborted);
  drop_cam();
  // A faulted axis keeps the brake it already has, and an idle one has nothing to stop.
  if (!fault && purpose != kIdle) brake(kStopBrake, stop_deceleration());
}

// An axis moving into a direction that became locked brakes, and its commands end in Error.
void Axis::check_locked_direction() {
  const bool pos_locked = v > 0.0 && (control & kMcAxisCtrl_NoPositive) != 0;
  const bool neg_locked = v < 0.0 && (control & kMcAxisCtrl_NoNegative) != 0;
  if (!pos_locked && !neg_locked) return;
  // An axis already braking is left to finish, and a grouped one is not braked here. This path
  // sets an error code without a fault, so new commands are possible after the stop without a
  // reset.
  if (purpose == kStopBrake || purpose == kFaultBrake || in_enabled_group()) return;
  obj.AxisObject_ErrorCode = kSimRet_DirectionLocked;
  abort_commands(kMcCmd_Error);
  drop_cam();
  brake(kStopBrake, stop_deceleration());
}

}  // namespace plc::host::motion

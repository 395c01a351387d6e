// Single-axis blocks: power, reset, status and parameter access, position set, homing,
// moves, halt, stop and the two jogs.
#include "sys_lib_motion.h"
#include "sys_lib_motion_skeleton.h"

namespace plc::motion {
namespace {

// Control-word masks of the level blocks: exactly the bits each one owns.
constexpr uint32_t kPowerMask =
    kMcAxisCtrl_Enable | kMcAxisCtrl_NoPositive | kMcAxisCtrl_NoNegative;

// The outputs that describe a followed command, without Error. MC_Home, MC_Halt and
// MC_MoveAbsolute hand this set to edge_first; MC_MoveRelative and MC_MoveVelocity pass 0 to
// ref_first instead.
constexpr unsigned kMotionOutputs = kBusy | kActive | kDone | kAborted;

// Has to pass before parameter_object runs, which indexes its table without a check. INT is
// signed, so the lower bound is needed too: -1 would read in front of the table.
bool parameter_ok(INT number) { return number >= 0 && number < kNumParameters; }

McObject parameter_object(INT number) {
  McObject object;
  memset(&object, 0, sizeof object);
  object.index = static_cast<uint16_t>(_axis_obj_index[number]);
  object.type = kMc_F32;
  return object;
}

// The eight state outputs of MC_ReadStatus, one per McAxisState.
void set_axis_state(MC_ReadStatus_t* d, int state) {
  // Each output is a comparison with the same state, so at most one is TRUE. MC_ReadStatus passes
  // -1 when disabled, which is meant to match none and so lowers all eight.
  d->Disabled = state == kMcAxisState_Disabled;
  d->Standstill = state == kMcAxisState_Standstill;
  d->ErrorStop = state == kMcAxisState_ErrorStop;
  d->Stopping = state == kMcAxisState_Stopping;
  d->Homing = state == kMcAxisState_Homing;
  d->DiscreteMotion = state == kMcAxisState_DiscreteMotion;
  d->ContinuousMotion = state == kMcAxisState_ContinuousMotion;
  d->SynchronizedMotion = state == kMcAxisState_SynchronizedMotion;
}

// The stop blocks wait for the kernel to report a velocity of exactly zero.
bool at_rest(McAxis axis) {
  // Starting from -1.0 makes a read that writes nothing count as still moving, so it cannot raise
  // Done. The comparison is exact: 0.001 keeps the block Busy.
  McReal velocity = -1.0;
  _mc_axis_feedback_read(axis, nullptr, &velocity, nullptr);
  return velocity == 0.0;
}

// ---- The jogs: state machines over an embedded MC_MoveVelocity and MC_Halt -----------

constexpr INT kJogIdle = 0;
// These numbers live in the record's iState between calls, so renumbering them changes the meaning
// of a stored state.
constexpr INT kJogForward = 10;
// Entered by MC_Jog alone; MC_Jog_Legacy runs in kJogForward whichever way the sign of its
// velocity points.
constexpr INT kJogBackward = 20;
// Left only when the embedded halt reports Error, CommandAborted or Done.
constexpr INT kJogStopping = 30;

// Arms the embedded move (it sees Execute FALSE). A backward jog hands it the negated
// velocity: the move takes its direction from the sign alone.
template <class T>
void jog_arm(T* d, bool backward) {
  // The command goes out one call later, when jog_run_move raises Execute. Without this FALSE call
  // a second jog would find Execute still TRUE from the first and send nothing. The profile is
  // copied only here, so input changes during a jog do not reach the running move. Velocity 50
  // becomes -50 for a backward jog.
  MC_MoveVelocity_t* move = &d->fbMoveVelocity;
  move->Execute = false;
  move->Velocity = backward ? -d->Velocity : d->Velocity;
  move->Acceleration = d->Acceleration;
  move->Deceleration = d->Deceleration;
  move->Jerk = d->Jerk;
  // Copied after the jog's own resolve, so the cached handle goes along. An unresolved copy with a
  // negative index would create another axis.
  move->Axis = d->Axis;
  MC_MoveVelocity_body__(move);
  d->Busy = true;
}

template <class T>
MC_MoveVelocity_t* jog_run_move(T* d, MC_DIRECTION direction) {
  // The first call after jog_arm is the rising edge that sends the command; later calls hold
  // Execute TRUE and only follow it. The caller reads Error and CommandAborted from the returned
  // block.
  MC_MoveVelocity_t* move = &d->fbMoveVelocity;
  move->Execute = true;
  move->Direction = direction;
  move->Axis = d->Axis;
  MC_MoveVelocity_body__(move);
  return move;
}

// Enters the stop phase and arms the embedded halt; it goes out in the next call.
template <class T>
void jog_begin_stop(T* d) {
  // Same two-step pattern as jog_arm: the halt sees Execute FALSE now and TRUE in jog_stopping.
  // The velocity move is not called again during the stop.
  d->iState = kJogStopping;
  d->fbHalt.Execute = false;
  d->fbHalt.Deceleration = d->Deceleration;
  d->fbHalt.Axis = d->Axis;
  MC_Halt_body__(&d->fbHalt);
}

template <class T>
void jog_stopping(T* d) {
  // Stays in this state until the halt ends. Busy is not lowered here on Done; the idle state does
  // that on the next call, where it also drops Done, so Done lasts one call.
  MC_Halt_t* halt = &d->fbHalt;
  halt->Execute = true;
  halt->Axis = d->Axis;
  MC_Halt_body__(halt);
  if (halt->Error) {
    fail(d, halt->ErrorID);
    d->iState = kJogIdle;
  } else if (halt->CommandAborted) {
    d->CommandAborted = true;
    d->iState = kJogIdle;
  } else if (halt->Done) {
    d->Done = true;
    d->iState = kJogIdle;
  }
}

template <class T>
void jog_init(T* d) {
  // The embedded blocks are initialised last, so nothing written for the outer record can
  // overwrite their start values.
  init_block(d);
  MC_Halt_init__(&d->fbHalt);
  MC_MoveVelocity_init__(&d->fbMoveVelocity);
}

}  // namespace

extern "C" {

// ---- Administration ------------------------------------------------------------------

void MC_Power_init__(MC_Power_t* d) {
  // The two enables are set after init_block so that its defaults do not replace them.
  init_block(d);
  d->EnablePossive = true;
  d->EnableNegative = true;
}

void MC_Power_body__(MC_Power_t* d) {
  const McAxis axis = resolve(d, &d->Axis, kStatus | kValid);
  if (axis == nullptr) return;
  // Rebuilt in full on each call. Enable TRUE with EnablePossive FALSE and EnableNegative TRUE
  // gives the enable bit plus the no-positive bit. The mask confines the write, so stop and reset
  // requests from other blocks survive.
  uint32_t bits = d->Enable ? kMcAxisCtrl_Enable : 0;
  if (!d->EnablePossive) bits |= kMcAxisCtrl_NoPositive;
  if (!d->EnableNegative) bits |= kMcAxisCtrl_NoNegative;
  _mc_axis_control_set(axis, kPowerMask, bits);
  const McAxisStatus status = read_status(axis);
  d->Status = status.power_on;
  d->Valid = true;
  // Judged anew on each call, so the error goes away by itself once the axis reports ready, and a
  // disabled block does not raise it.
  if (d->Enable && !status.ready) {
    fail(d, kErrBadValue);
  } else {
    succeed(d);
  }
}

MC_DEFINE_PLAIN_INIT(MC_Reset)

void MC_Reset_body__(MC_Reset_t* d) {
  Edge edge;
  const McAxis axis = ref_first(d, &d->Axis, kBusy | kDone, &edge);
  if (axis == nullptr) return;
  reset_request(d, axis, edge, kMcAxisCtrl_Reset);
}

MC_DEFINE_PLAIN_INIT(MC_ReadStatus)

void MC_ReadStatus_body__(MC_ReadStatus_t* d) {
  const McAxis axis = resolve(d, &d->Axis, kValid | kBusy);
  if (axis == nullptr) return;
  if (!d->Enable) {
    set_axis_state(d, -1);
    // Error, ErrorID and IsHomed are not in this set and stay as the last enabled call left them.
    clear(d, kValid | kBusy);
    return;
  }
  set_valid_busy(d);
  const McAxisStatus status = read_status(axis);
  set_axis_state(d, status.axis_state);
  d->IsHomed = status.homed;
  report_fault(d, status.fault, error_code(d->Axis));
}

MC_DEFINE_PLAIN_INIT(MC_ReadAxisInfo)

void MC_ReadAxisInfo_body__(MC_ReadAxisInfo_t* d) {
  const McAxis axis = resolve(d, &d->Axis, kValid | kBusy);
  if (axis == nullptr) return;
  McAxisStatus status;
  // u32 overlays the status bits, so this one write clears them all and lets the assignments below
  // serve the disabled case too.
  status.u32 = 0;
  if (d->Enable) {
    set_valid_busy(d);
    status = read_status(axis);
    report_fault(d, status.fault, error_code(d->Axis));
    // Only a read status says anything about readiness; disabled, the last answer stays.
    d->ReadyForPowerOn = status.ready;
  } else {
    clear(d, kValid | kBusy);
  }
  // Disabled, the other bit outputs read FALSE (the zero status).
  d->HomeAbsSwitch = status.switch_home;
  d->LimitSwitchPos = status.switch_limit_pos;
  d->LimitSwitchNeg = status.switch_limit_neg;
  d->SoftLimitPos = status.soft_limit_pos;
  d->SoftLimitNeg = status.soft_limit_neg;
  d->Simulation = status.simulation;
  d->PowerOn = status.power_on;
  d->IsHomed = status.homed;
}

MC_DEFINE_PLAIN_INIT(MC_ReadParameter)

void MC_ReadParameter_body__(MC_ReadParameter_t* d) {
  const McAxis axis = resolve(d, &d->Axis, kValid | kBusy);
  if (axis == nullptr) return;
  if (!d->Enable) {
    // Here disabling also clears Error, so a refused parameter number is forgotten once Enable
    // drops.
    clear(d, kError | kValid | kBusy);
    return;
  }
  if (!parameter_ok(d->ParameterNumber)) {
    clear(d, kValid | kBusy);
    fail(d, kErrBadParameter);
    return;
  }
  McObject object = parameter_object(d->ParameterNumber);
  _mc_axis_object_read(axis, &object);
  set_valid_busy(d);
  succeed(d);
  d->Value = object.value.f32;
}

MC_DEFINE_PLAIN_INIT(MC_WriteParameter)

void MC_WriteParameter_body__(MC_WriteParameter_t* d) {
  Edge edge;
  const McAxis axis = ref_first(d, &d->Axis, kBusy | kDone, &edge);
  if (axis == nullptr) return;
  // A steady Execute falls through both branches: one rising edge makes one write, and Done stays
  // until Execute falls.
  if (edge == Edge::kFalling) {
    clear(d, kError | kDone);
  } else if (edge == Edge::kRising) {
    if (!parameter_ok(d->ParameterNumber)) {
      clear(d, kBusy | kDone);
      fail(d, kErrBadParameter);
      return;
    }
    McObject object = parameter_object(d->ParameterNumber);
    object.value.f32 = d->Value;
    // If the kernel refuses the write, Busy and Done are lowered; compare MC_SetPosition, which
    // passes 0 to keep them.
    complete(d, _mc_axis_object_write(axis, &object, d->ExecutionMode == mcQueued), kBusy | kDone);
  }
}

// Both readers clear a stale Error once the reference resolves and they are enabled, so an
// Error from an early unresolved call does not sit beside valid values forever.
MC_DEFINE_PLAIN_INIT(MC_ReadActualPosition)

void MC_ReadActualPosition_body__(MC_ReadActualPosition_t* d) {
  // The position is read directly through the object list, so a valid handle alone is not enough
  // here.
  if (resolve_with_object(d, &d->Axis, kBusy | kValid) == nullptr) return;
  if (d->Enable) {
    set_valid_busy(d);
    succeed(d);
    d->Position = object_of(d->Axis)->AxisObject_ActualPosition;
  } else {
    clear(d, kValid | kBusy);
  }
}

MC_DEFINE_PLAIN_INIT(MC_ReadActualVelocity)

void MC_ReadActualVelocity_body__(MC_ReadActualVelocity_t* d) {
  // Needs the object list for the same reason as MC_ReadActualPosition, as the velocity is read
  // through it.
  if (resolve_with_object(d, &d->Axis, kBusy | kValid) == nullptr) return;
  if (d->Enable) {
    set_valid_busy(d);
    succeed(d);
    d->Velocity = object_of(d->Axis)->AxisObject_ActualVelocity;
  } else {
    clear(d, kValid | kBusy);
  }
}

MC_DEFINE_PLAIN_INIT(MC_SetPosition)

void MC_SetPosition_body__(MC_SetPosition_t* d) {
  Edge edge;
  const McAxis axis = ref_first(d, &d->Axis, kBusy | kDone, &edge);
  if (axis == nullptr) return;
  if (edge == Edge::kFalling) {
    clear(d, kError | kDone);
  } else if (edge == Edge::kRising) {
    // A failure keeps Done and Busy as they were.
    complete(d,
             _mc_axis_set_position(axis, static_cast<McReal>(d->Position), d->Relative,
                                   d->ExecutionMode == mcQueued),
             0);
  }
}

// ---- Motion --------------------------------------------------------------------------

MC_DEFINE_PLAIN_INIT(MC_Home)

void MC_Home_body__(MC_Home_t* d) {
  Edge edge;
  // The last argument goes with the object_of access below; MC_Halt, which does not touch the
  // object list, leaves it out.
  const McAxis axis = edge_first(d, &d->Axis, kMotionOutputs, &edge, true);
  if (axis == nullptr) return;
  switch (edge) {
    case Edge::kFalling:
      // The homing goes on; the block keeps following it.
      clear(d, kDone | kAborted | kError);
      if (d->Busy) poll(d, axis, &d->Axis);
      return;
    case Edge::kRising: {
      // The offset has to be in place before the homing command is written.
      if (d->Position != 0.0f) object_of(d->Axis)->AxisObject_HomingOffset = d->Position;
      const McAxisCmd cmd = axis_cmd(kMcAxisCmd_Home, d->BufferMode);
      // A rejection lowers Busy, Active and Done, so no earlier homing is followed afterwards. An
      // accepted command is polled at once and its state shows in this same call.
      if (write_cmd(d, axis, cmd, kActive | kDone | kAborted, kBusy | kActive | kDone)) {
        poll(d, axis, &d->Axis);
      }
      return;
    }
    case Edge::kSteady:
      steady<Rule::kIdleClear>(d, axis, &d->Axis);
      return;
  }
}

MC_DEFINE_PLAIN_INIT(MC_Stop)

void MC_Stop_body__(MC_Stop_t* d) {
  Edge edge;
  const McAxis axis = edge_first(d, &d->Axis, kDone | kBusy | kAborted, &edge, true);
  if (axis == nullptr) return;
  switch (edge) {
    case Edge::kFalling:
      // Releases the request even if the axis is still moving. Busy is left set, so the check at
      // the end goes on waiting for standstill.
      _mc_axis_control_set(axis, kMcAxisCtrl_Stop, 0);
      clear(d, kError | kDone | kAborted);
      break;
    case Edge::kRising: {
      McAxisObjectList* object = object_of(d->Axis);
      // 0 keeps the value the axis already holds. Both settings are written before the stop bit so
      // that the stop starts with them.
      if (d->Deceleration != 0.0f) {
        object->AxisObject_StopDeceleration = static_cast<McF32>(magnitude(d->Deceleration));
      }
      if (d->Jerk != 0.0f) object->AxisObject_StopJerk = static_cast<McF32>(magnitude(d->Jerk));
      _mc_axis_control_set(axis, kMcAxisCtrl_Stop, kMcAxisCtrl_Stop);
      d->Busy = true;
      clear(d, kDone | kAborted | kError);
      break;
    }
    case Edge::kSteady:
      // Reached when Execute fell before standstill: Done was raised by the check below in an
      // earlier call, has been visible for that call, and is now taken back.
      if (!d->Busy && d->Done && !d->Execute) {
        _mc_axis_control_set(axis, kMcAxisCtrl_Stop, 0);
        clear(d, kError | kDone | kAborted);
      }
      break;
  }
  // The request stays set after Done for as long as Execute holds the axis.
  if (d->Busy && at_rest(axis)) {
    d->Done = true;
    d->Busy = false;
  }
}

MC_DEFINE_PLAIN_INIT(MC_Halt)

void MC_Halt_body__(MC_Halt_t* d) {
  Edge edge;
  const McAxis axis = edge_first(d, &d->Axis, kMotionOutputs, &edge);
  if (axis == nullptr) return;
  switch (edge) {
    case Edge::kFalling:
      // Only the outputs are reset. No kernel call is made, so a halt already sent carries on
      // without being followed.
      full_clear(d);
      return;
    case Edge::kRising: {
      McAxisCmd cmd = axis_cmd(kMcAxisCmd_Halt, d->BufferMode);
      cmd.halt.deceleration = magnitude(d->Deceleration);
      cmd.halt.jerk = magnitude(d->Jerk);
      if (write_cmd(d, axis, cmd, kActive | kDone | kAborted, kBusy | kActive | kDone)) {
        poll(d, axis, &d->Axis);
      }
      return;
    }
    case Edge::kSteady:
      // The jogs depend on the outputs being current after this call: jog_stopping reads Done,
      // CommandAborted and Error as soon as the body returns.
      steady<Rule::kClearOnDone>(d, axis, &d->Axis);
      return;
  }
}

MC_DEFINE_PLAIN_INIT(MC_ImmediateStop)

// Gated on Enable: a program that calls the block unconditionally must not halt the axis
// on every cycle. Disabled, it sends nothing and its outputs stay as the last halt left them.
void MC_ImmediateStop_body__(MC_ImmediateStop_t* d) {
  const McAxis axis = resolve(d, &d->Axis, 0);
  if (axis == nullptr || !d->Enable) return;
  const McAxisCmd cmd = axis_cmd(kMcAxisCmd_Halt, kMcBufferMode_Aborting);
  // The id stays local: the state is asked once, right after the write, and nothing is followed
  // into the next call. Each enabled call therefore sends a halt of its own.
  uint32_t id = 0;
  const McRet ret = cmd_write(axis, cmd, &id);
  if (ret != kMc_Success) {
    fail(d, map_error(ret));
    return;
  }
  succeed(d);
  // An accepted command may already be in error, so this check comes after succeed and can
  // override it.
  if (get_state(axis, id).state == kMcCmd_Error) fail(d, map_error(error_code(d->Axis)));
}

MC_DEFINE_PLAIN_INIT(MC_MoveAbsolute)

void MC_MoveAbsolute_body__(MC_MoveAbsolute_t* d) {
  Edge edge;
  const McAxis axis = edge_first(d, &d->Axis, kMotionOutputs, &edge, true);
  if (axis == nullptr) return;
  switch (edge) {
    case Edge::kFalling:
      // While Busy the following calls keep polling.
      if (!d->Busy) clear(d, kTerminal);
      return;
    case Edge::kRising: {
      const bool homed = read_status(axis).homed;
      const uint32_t csr = object_of(d->Axis)->AxisObject_PositionSetCsr;
      const bool preset = (csr & MC_POSITION_SET_CSR_SET) != 0;
      // An absolute target needs a known zero. Either a completed homing or a position set earlier
      // will do; with neither, no command is sent and a new rising edge is needed to try again.
      if (!preset && !homed) {
        fail(d, kErrNotReferenced);
        return;
      }
      McAxisCmd cmd = axis_cmd(kMcAxisCmd_MoveAbsolute, d->BufferMode);
      cmd.move_absolute.position = d->Position;
      cmd.move_absolute.velocity = magnitude(d->Velocity);
      cmd.move_absolute.acceleration = magnitude(d->Acceleration);
      cmd.move_absolute.deceleration = magnitude(d->Deceleration);
      cmd.move_absolute.jerk = magnitude(d->Jerk);
      cmd.move_absolute.direction = static_cast<McDirection>(d->Direction);
      // A rejected command leaves an earlier one followed.
      write_cmd(d, axis, cmd, kActive | kDone | kAborted, 0);
      return;
    }
    case Edge::kSteady:
      steady<Rule::kIdleClear>(d, axis, &d->Axis);
      return;
  }
}

MC_DEFINE_PLAIN_INIT(MC_MoveRelative)

void MC_MoveRelative_body__(MC_MoveRelative_t* d) {
  Edge edge;
  const McAxis axis = ref_first(d, &d->Axis, 0, &edge);
  if (axis == nullptr) return;
  switch (edge) {
    case Edge::kFalling:
      // Polls in this same call, so a move that ends just as Execute falls can still report it.
      // MC_MoveAbsolute waits for the next call.
      if (d->Busy) {
        poll(d, axis, &d->Axis);
      } else {
        clear(d, kTerminal);
      }
      return;
    case Edge::kRising: {
      McAxisCmd cmd = axis_cmd(kMcAxisCmd_MoveRelative, d->BufferMode);
      // No homing check is needed here, as the target is a distance and not a position.
      cmd.move_relative.distance = d->Distance;
      cmd.move_relative.velocity = magnitude(d->Velocity);
      cmd.move_relative.acceleration = magnitude(d->Acceleration);
      cmd.move_relative.deceleration = magnitude(d->Deceleration);
      cmd.move_relative.jerk = magnitude(d->Jerk);
      write_cmd(d, axis, cmd, kActive | kDone | kAborted, 0);
      return;
    }
    case Edge::kSteady:
      steady<Rule::kIdleClear>(d, axis, &d->Axis);
      return;
  }
}

MC_DEFINE_PLAIN_INIT(MC_MoveVelocity)

void MC_MoveVelocity_body__(MC_MoveVelocity_t* d) {
  Edge edge;
  const McAxis axis = ref_first(d, &d->Axis, 0, &edge);
  if (axis == nullptr) return;
  switch (edge) {
    case Edge::kFalling:
      // Clears an old error before the poll, so that an error the poll finds is the one that
      // remains.
      succeed(d);
      if (d->Busy) {
        poll(d, axis, &d->Axis);
      } else {
        clear(d, kBusy | kActive | kDone | kAborted);
      }
      return;
    case Edge::kRising: {
      // Signed: the sign is the direction.
      McAxisCmd cmd = axis_cmd(kMcAxisCmd_MoveVelocity, d->BufferMode);
      cmd.move_velocity.velocity = d->Velocity;
      cmd.move_velocity.acceleration = magnitude(d->Acceleration);
      cmd.move_velocity.deceleration = magnitude(d->Deceleration);
      cmd.move_velocity.jerk = magnitude(d->Jerk);
      // Passing 0 for the rejected case keeps Busy, which is what lets the poll below return to
      // the earlier command.
      write_cmd(d, axis, cmd, kActive | kDone | kAborted, 0);
      // The new command, or after a rejection the one followed before.
      if (d->Busy) poll(d, axis, &d->Axis);
      return;
    }
    case Edge::kSteady:
      steady<Rule::kIdleClear>(d, axis, &d->Axis);
      return;
  }
}

void MC_Jog_init__(MC_Jog_t* d) { jog_init(d); }

void MC_Jog_body__(MC_Jog_t* d) {
  if (resolve(d, &d->Axis, 0) == nullptr) return;
  const bool forward = d->JogForward;
  const bool backward = d->JogBackward;
  switch (d->iState) {
    case kJogIdle:
      // Ends the one-call Done of a finished stop.
      d->Done = false;
      if (!d->CommandAborted && !d->Error) {
        if (forward != backward) {
          d->iState = forward ? kJogForward : kJogBackward;
          jog_arm(d, backward);
        } else {
          d->Busy = false;
        }
      } else if (forward || backward) {
        // After an error or abort, forward wins unless both are pressed.
        if (forward && backward) {
          // Error and CommandAborted stay set here. They are cleared only when this state sees
          // both keys released, so starting from this branch also keeps them until then.
          d->Busy = false;
        } else {
          d->iState = forward ? kJogForward : kJogBackward;
          jog_arm(d, backward);
        }
      } else {
        clear(d, kError | kAborted | kBusy);
      }
      return;
    case kJogForward:
    case kJogBackward: {
      const bool jog_forward = d->iState == kJogForward;
      const MC_MoveVelocity_t* move =
          jog_run_move(d, jog_forward ? mcPositiveDirection : mcNegativeDirection);
      // Error and abort are tested before the keys: in both cases the move is already over and no
      // halt is sent.
      if (move->Error) {
        fail(d, move->ErrorID);
        d->iState = kJogIdle;
      } else if (move->CommandAborted) {
        d->CommandAborted = true;
        d->iState = kJogIdle;
      } else if (jog_forward ? !(forward && !backward) : !(backward && !forward)) {
        // Reached when the own key is released or the other is pressed as well. Changing straight
        // from forward to backward also comes through here: the halt has to finish and the idle
        // state has to run before the reverse move is armed.
        jog_begin_stop(d);
      }
      return;
    }
    case kJogStopping:
      jog_stopping(d);
      return;
    default:
      d->iState = kJogIdle;
      return;
  }
}

void MC_Jog_Legacy_init__(MC_Jog_Legacy_t* d) { jog_init(d); }

void MC_Jog_Legacy_body__(MC_Jog_Legacy_t* d) {
  const McAxis axis = resolve(d, &d->Axis, 0);
  if (axis == nullptr) return;
  switch (d->iState) {
    case kJogIdle:
      d->Done = false;
      if (!d->Jog) {
        // Only the flags need clearing; Busy is lowered for each idle call below.
        if (d->CommandAborted || d->Error) clear(d, kError | kAborted);
      } else {
        // An Error alone does not hold the jog back; a CommandAborted does until released.
        if (!d->CommandAborted) d->iState = kJogForward;
        // While CommandAborted holds the state at idle, this arms again on each call but sends
        // nothing, as the move sees Execute FALSE.
        jog_arm(d, false);
      }
      // Undoes the Busy set by jog_arm, so this block shows Busy from the next call on, whereas
      // MC_Jog shows it at once.
      d->Busy = false;
      return;
    case kJogForward: {
      const MC_MoveVelocity_t* move = jog_run_move(d, mcPositiveDirection);
      if (move->Error) {
        fail(d, move->ErrorID);
        d->iState = kJogIdle;
      } else {
        if (!d->CommandAborted) d->Busy = true;
        if (move->CommandAborted) {
          d->CommandAborted = true;
          d->iState = kJogIdle;
        } else if (!d->Jog) {
          jog_begin_stop(d);
        }
      }
      // Comes last so that it overrides the state chosen above, including a stop phase just begun:
      // an axis in ErrorStop gets no halt.
      if (read_status(axis).axis_state == kMcAxisState_ErrorStop) d->iState = kJogIdle;
      return;
    }
    case kJogStopping:
      jog_stopping(d);
      return;
    default:
      d->iState = kJogIdle;
      return;
  }
}

}  // extern "C"

}  // namespace plc::motion

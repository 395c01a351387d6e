// Cam and encoder blocks: cam table selection, cam-in and cam-out, the counter, the
// position preset and the touch probe.
#include "sys_lib_motion.h"
#include "sys_lib_motion_skeleton.h"

namespace plc::motion {
namespace {

// ENC_Counter owns these control bits; enabled it always locks both motion directions.
constexpr uint32_t kCounterMask =
    kMcAxisCtrl_Enable | kMcAxisCtrl_Invert | kMcAxisCtrl_NoPositive | kMcAxisCtrl_NoNegative;
// Invert is in the mask but not in this set, so an enabled call with Invert false writes that bit
// as 0 instead of leaving it from an earlier call.
constexpr uint32_t kCounterBits =
    kMcAxisCtrl_Enable | kMcAxisCtrl_NoPositive | kMcAxisCtrl_NoNegative;

// kError is left out on purpose of this set: the fault path calls fail() first and then clears
// these outputs, and the error has to survive that.
constexpr unsigned kCamInOutputs = kDone | kBusy | kActive | kAborted | kEndOfProfile;

// AxisObject_PositionSetCsr request for a preset mode and probe.
uint32_t preset_word(INT trigger_mode, INT probe_id) {
  // Only modes 1 and 2 look at the probe, and every ProbeID other than 0 counts as the second one:
  // mode 2 with ProbeID 1 gives 0x200. An unlisted mode gives 0, a request with no bit set.
  switch (trigger_mode) {
    case 0:
      return 0x001;
    case 1:
      return probe_id == 0 ? 0x040 : 0x100;
    case 2:
      return probe_id == 0 ? 0x080 : 0x200;
    case 3:
      return 0x010;
    default:
      return 0;
  }
}

// AxisObject_TriggerCsr bits.
constexpr uint32_t kTriggerArmed = 0x001;
constexpr uint32_t kTriggerWindow = 0x002;
// Tested on each steady call of an armed probe and taken out again once the position has been
// read.
constexpr uint32_t kTriggerCaptured = 0x008;

// Uses the same four bits as modes 1 and 2 of preset_word. Any TriggerEdge other than 0 selects
// the second edge, so probe 0 with edge 1 gives 0x080.
uint32_t trigger_source(INT probe_id, INT trigger_edge) {
  if (probe_id == 0) return trigger_edge == 0 ? 0x040 : 0x080;
  return trigger_edge == 0 ? 0x100 : 0x200;
}

}  // namespace

extern "C" {

MC_DEFINE_PLAIN_INIT(MC_CamTableSelect)

void MC_CamTableSelect_body__(MC_CamTableSelect_t* d) {
  Edge edge;
  const McAxis slave = ref_first(d, &d->Slave, kBusy | kDone, &edge);
  if (slave == nullptr) return;
  switch (edge) {
    case Edge::kFalling:
      clear(d, kBusy | kDone | kError);
      d->CamTableID = 0;
      return;
    case Edge::kRising: {
      // The edge is spent even when the master does not resolve.
      const McAxis master = resolve(d, &d->Master, kBusy | kDone);
      if (master == nullptr) return;
      d->CamTableID = 0;
      // The selection is made within this call and its result is final, so no later call has to
      // poll for it.
      complete(d,
               _mc_axis_select_cam(slave, master, d->CamTable.table, d->CamTable.size, d->Periodic,
                                   d->MasterAbsolute, d->SlaveAbsolute),
               kBusy | kDone);
      return;
    }
    case Edge::kSteady:
      if (d->Done && !d->Execute) d->Done = false;
      return;
  }
}

void MC_CamIn_init__(MC_CamIn_t* d) {
  init_block(d);
  // Set after init_block so that these values stand. With a scaling of 1.0 an unconnected input
  // means that slave and master run 1:1.
  d->MasterValueSource = mcSetValue;
  d->MasterScaling = 1.0f;
  d->SlaveScaling = 1.0f;
}

void MC_CamIn_body__(MC_CamIn_t* d) {
  Edge edge;
  const McAxis slave = ref_first(d, &d->Slave, kCamInOutputs, &edge);
  if (slave == nullptr) return;
  switch (edge) {
    case Edge::kFalling:
      // Synchronisation is still watched in the following calls.
      clear(d, kAborted | kEndOfProfile | kError);
      return;
    case Edge::kRising: {
      // Active is cleared too: a block that follows nothing is not active.
      const McAxis master = resolve(d, &d->Master, kCamInOutputs);
      if (master == nullptr) return;
      McAxisCmd cmd = axis_cmd(kMcAxisCmd_CamIn, d->BufferMode);
      cmd.cam_in.master = master;
      cmd.cam_in.master_offset = d->MasterOffset;
      cmd.cam_in.slave_offset = d->SlaveOffset;
      cmd.cam_in.master_scaling = d->MasterScaling;
      cmd.cam_in.slave_scaling = d->SlaveScaling;
      // StartMode and MasterValueSource are passed on by number, so the values of the block inputs
      // have to agree with the kernel enums.
      cmd.cam_in.start_mode = static_cast<McCamStartMode>(d->StartMode);
      cmd.cam_in.master_value_source = static_cast<McValueSource>(d->MasterValueSource);
      write_cmd(d, slave, cmd, kDone | kActive | kAborted | kEndOfProfile, kCamInOutputs);
      return;
    }
    case Edge::kSteady:
      break;
  }
  if (!d->InSync) {
    // Only a Busy block has a command to follow. Without this test a block whose command was
    // refused, or that was not started yet, would be polled as well.
    if (d->Busy) poll<DoneRow::kSynchronised>(d, slave, &d->Slave);
    return;
  }
  // In sync the command is no longer polled: the slave's status tells.
  const McAxisStatus status = read_status(slave);
  // The fault is tested before the motion state, because a faulted slave may have left
  // synchronised motion too and would otherwise end without an error.
  if (status.fault) {
    fail(d, map_error(error_code(d->Slave)));
    clear(d, kCamInOutputs);
  } else if (status.axis_state != kMcAxisState_SynchronizedMotion && !d->Execute) {
    // Leaving synchronised motion ends the block only while Execute is low. With Execute still
    // high the outputs stay and EndOfProfile goes on being refreshed.
    clear(d, kCamInOutputs);
  } else {
    // Copied on each call and not latched, so it drops again as soon as the slave stops reporting
    // the cam end.
    d->EndOfProfile = status.cam_end;
  }
}

MC_DEFINE_PLAIN_INIT(MC_CamOut)

void MC_CamOut_body__(MC_CamOut_t* d) {
  Edge edge;
  const McAxis slave = ref_first(d, &d->Slave, kBusy | kDone, &edge);
  if (slave == nullptr) return;
  switch (edge) {
    case Edge::kFalling:
      clear(d, kBusy | kDone | kError);
      return;
    case Edge::kRising: {
      // Not followed: completion is the slave showing no fault.
      const McRet ret =
          cmd_write(slave, axis_cmd(kMcAxisCmd_CamOut, kMcBufferMode_Aborting), nullptr);
      if (ret == kMc_Success) {
        clear(d, kDone | kError);
        d->Busy = true;
      } else {
        clear(d, kBusy | kDone);
        fail(d, map_error(ret));
      }
      return;
    }
    case Edge::kSteady:
      if (d->Busy) {
        // The earliest Done is the call after the rising edge. While the slave shows a fault the
        // block just stays Busy and looks again in the next call. A falling edge before that
        // clears Busy, and Done does not appear.
        if (!read_status(slave).fault) {
          clear(d, kError | kBusy);
          d->Done = true;
        }
      } else if (d->Done && !d->Execute) {
        d->Done = false;
      }
      return;
  }
}

MC_DEFINE_PLAIN_INIT(ENC_Counter)

void ENC_Counter_body__(ENC_Counter_t* d) {
  const McAxis axis = resolve(d, &d->Axis, kValid);
  if (axis == nullptr) return;
  if (!d->Enable) {
    // Writing 0 over the whole mask releases the enable, the inversion and both direction locks
    // together.
    _mc_axis_control_set(axis, kCounterMask, 0);
    clear(d, kBusy | kStatus | kValid | kError);
    d->PositiveLimit = false;
    d->NegativeLimit = false;
    d->Direction = false;
    d->Position = 0.0f;
    d->Velocity = 0.0f;
    return;
  }
  // Written on every enabled call, so a change of Invert takes effect without toggling Enable.
  _mc_axis_control_set(axis, kCounterMask,
                       d->Invert ? (kCounterBits | kMcAxisCtrl_Invert) : kCounterBits);
  const McAxisStatus status = read_status(axis);
  McReal position = 0.0;
  McReal velocity = 0.0;
  _mc_axis_feedback_read(axis, &position, &velocity, nullptr);
  d->Direction = status.direction_negative;
  d->PositiveLimit = status.soft_limit_pos;
  d->NegativeLimit = status.soft_limit_neg;
  d->Status = status.power_on;
  // Valid tells that neither soft limit is reached. On a limit, Valid is false while Busy stays
  // true and Position is still updated.
  d->Valid = !status.soft_limit_pos && !status.soft_limit_neg;
  d->Busy = true;
  d->Position = static_cast<REAL>(position);
  d->Velocity = static_cast<REAL>(velocity);
  succeed(d);
}

MC_DEFINE_PLAIN_INIT(ENC_Preset)

void ENC_Preset_body__(ENC_Preset_t* d) {
  Edge edge;
  if (ref_first(d, &d->Axis, kDone | kBusy, &edge, true) == nullptr) return;
  McAxisObjectList* object = object_of(d->Axis);
  switch (edge) {
    case Edge::kFalling:
      clear(d, kError | kDone | kBusy);
      return;
    case Edge::kRising:
      // The value goes in before the request word, so the request does not stand beside the
      // position of an earlier preset.
      object->AxisObject_PositionSetValue = d->Position;
      object->AxisObject_PositionSetCsr = preset_word(d->TriggerMode, d->ProbeID);
      clear(d, kError | kDone);
      d->Busy = true;
      return;
    case Edge::kSteady:
      // Busy until the falling edge; Done once the kernel reports the position set.
      if (d->Busy && (object->AxisObject_PositionSetCsr & MC_POSITION_SET_CSR_SET) != 0) {
        succeed(d);
        d->Done = true;
      }
      return;
  }
}

MC_DEFINE_PLAIN_INIT(ENC_TouchProbe)

void ENC_TouchProbe_body__(ENC_TouchProbe_t* d) {
  Edge edge;
  if (ref_first(d, &d->Axis, kDone | kBusy, &edge, true) == nullptr) return;
  McAxisObjectList* object = object_of(d->Axis);
  switch (edge) {
    case Edge::kFalling:
      object->AxisObject_TriggerCsr = 0;
      clear(d, kError | kDone | kBusy);
      d->Position = 0.0f;
      return;
    case Edge::kRising: {
      // Disarmed before the window limits change, so an old trigger cannot fire on a half-written
      // window. If the limits are refused, the probe simply stays disarmed.
      object->AxisObject_TriggerCsr = 0;
      // With ProbeID 0, TriggerEdge 1 and WindowOnly set, the finished word is 0x001 | 0x080 |
      // 0x002 = 0x083.
      uint32_t word = kTriggerArmed | trigger_source(d->ProbeID, d->TriggerEdge);
      if (d->WindowOnly) {
        object->AxisObject_TriggerWidowPosStart = d->FirstPosition;
        object->AxisObject_TriggerWidowPosEnd = d->LastPosition;
        // Written so that a NaN limit is refused too: it would make a window nothing hits.
        if (!(d->FirstPosition < d->LastPosition)) {
          // Equal limits end here too: a window from 10.0 to 10.0 is refused.
          fail(d, kErrBadValue);
          return;
        }
        word |= kTriggerWindow;
      }
      object->AxisObject_TriggerCsr = word;
      succeed(d);
      d->Busy = true;
      d->Done = false;
      return;
    }
    case Edge::kSteady:
      if (!d->Busy) return;
      {
        // The probe stays armed: each capture shows Done for one call.
        const uint32_t word = object->AxisObject_TriggerCsr;
        if ((word & kTriggerCaptured) != 0) {
          // Read before the captured bit is cleared below, since clearing it makes room for the
          // next capture to replace the position.
          d->Position = object->AxisObject_TriggerPosition;
          succeed(d);
          d->Done = true;
          // Only the captured bit goes, and the arming, source and window bits are written back:
          // 0x049 becomes 0x041.
          object->AxisObject_TriggerCsr = word & ~kTriggerCaptured;
        } else {
          d->Done = false;
        }
      }
      return;
  }
}

}  // extern "C"

}  // namespace plc::motion

// The simulated motion kernel, single axes: trajectory planning, the axis state machine,
// command queues, homing, position set, encoder preset, touch probe, software limits,
// direction locks and cams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "motion_sim_fixture.h"
#include "services/motion/motion_api.h"
#include "services/motion/trajectory.h"
#include "sys_api_motion.h"

namespace plc::test {
namespace {

using host::motion::Profile;

// ---- Profiles --------------------------------------------------------------------------

struct ProfileCase {
  // Used as the test name suffix, so it must be unique within the suite and hold just letters,
  // digits and underscores.
  const char* name;
  // Same order as the arguments of Profile::to_position, so a case row reads like the call.
  double p0, v0, target, vmax, acc, dec;
};

class ProfileTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileTest, ReachesTheTargetAtRestWithinItsLimits) {
  const ProfileCase& c = GetParam();
  const Profile p = Profile::to_position(c.p0, c.v0, c.target, c.vmax, c.acc, c.dec);
  const double dt = 1e-3;
  MotionTrace trace;
  double t = 0.0;
  // One sample per millisecond while the profile runs. The loop condition uses the same t that the
  // checks below reuse, so they look at the first sampled instant at which the profile counts as
  // finished.
  for (; !p.finished(t); t += dt) trace.add(p.sample(t).position, p.sample(t).velocity);
  // The loop ends before sampling the finished instant. Without this extra sample the last step
  // into rest would escape the limit check.
  trace.add(p.sample(t).position, p.sample(t).velocity);
  // A start above vmax is brought down, never raised.
  EXPECT_EQ(trace.violation(dt, std::max(c.vmax, std::fabs(c.v0)), std::max(c.acc, c.dec)), "");
  // Exact equality on purpose: the end of a profile has to yield the target itself, not a sum of
  // phases that carries rounding error.
  EXPECT_EQ(p.sample(t).position, c.target);
  EXPECT_EQ(p.sample(t).velocity, 0.0);
  EXPECT_EQ(p.sample(t + 5.0).position, c.target);
  EXPECT_TRUE(p.reaches_target());
}

// The cases pick different plan shapes. "trapezoid" speeds up over 50*50/200 = 12.5 units, brakes
// over 50*50/400 = 6.25 and cruises the rest of 100. "triangle" peaks near sqrt(100*0.5) = 7.07,
// far below its vmax of 100. "overshooting_start" needs 40*40/200 = 8 units to stop with 1
// available, so it must come back. "exact_brake" needs 10*10/200 = 0.5, just its distance.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileTest,
                         ::testing::Values(ProfileCase{"trapezoid", 0, 0, 100, 50, 100, 200},
                                           ProfileCase{"backward", 10, 0, -30, 20, 50, 50},
                                           ProfileCase{"triangle", 0, 0, 0.5, 100, 100, 100},
                                           ProfileCase{"overshooting_start", 0, 40, 1, 50, 100,
                                                       100},
                                           ProfileCase{"moving_away", 0, -20, 30, 40, 80, 120},
                                           ProfileCase{"above_vmax", 0, 90, 500, 30, 100, 60},
                                           ProfileCase{"exact_brake", 0, 10, 0.5, 50, 100, 100},
                                           ProfileCase{"at_rest_on_target", 7, 0, 7, 10, 10, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Profile, VelocityAndRestPlansEndExactly) {
  // A reversal has two phases with separate limits: 30/50 = 0.6 s braking to zero with the
  // deceleration, then 20/100 = 0.2 s speeding up backwards with the acceleration, 0.8 s in all.
  const Profile rev = Profile::to_velocity(0.0, 30.0, -20.0, 100.0, 50.0);
  EXPECT_DOUBLE_EQ(rev.duration(), 30.0 / 50.0 + 20.0 / 100.0);
  EXPECT_EQ(rev.sample(rev.duration() + 1.0).velocity, -20.0);
  // Beyond the profile, position follows the held velocity.
  EXPECT_DOUBLE_EQ(rev.sample(rev.duration() + 1.0).position, rev.final_position() - 20.0);

  const Profile stop = Profile::to_rest(5.0, -10.0, 40.0);
  EXPECT_EQ(stop.sample(10.0).velocity, 0.0);
  // Braking from 10 at 40 takes 10*10/(2*40) = 1.25 units. The start velocity is negative, so the
  // axis ends at 5 - 1.25 = 3.75.
  EXPECT_DOUBLE_EQ(stop.final_position(), 5.0 - 100.0 / 80.0);
  EXPECT_FALSE(stop.reaches_target());
}

// ---- The operation table ---------------------------------------------------------------

TEST(MotionApi, ThirtyNamesBoundToTheKernelOrToNothing) {
  // The position in the table matters as well as the name, so a few fixed indices are pinned here
  // and the loop checks the common prefix and a non-null function for the whole table.
  const auto* e = host::motion::motion_api_entries();
  EXPECT_STREQ(e[0].name, "Motion:get_axis");
  EXPECT_STREQ(e[14].name, "Motion:axis_feed_back_read");
  EXPECT_STREQ(e[24].name, "Motion:group_feed_back_read");
  EXPECT_STREQ(e[29].name, "Motion:group_set_override");
  for (size_t i = 0; i < host::motion::kMotionApiCount; ++i) {
    EXPECT_EQ(std::strncmp(e[i].name, "Motion:", 7), 0);
    EXPECT_NE(e[i].fn, nullptr);
  }
  // The entries hold untyped function pointers. The cast must name the real signature of the
  // entry, or the call below is undefined.
  auto get_axis = reinterpret_cast<ApiMotionGetAxis>(e[0].fn);
  MotionKernel kernel;
  // Binding returns the kernel bound before. It is kept and restored at the end, because the
  // binding outlives this test while the local kernel does not. The checks in between are EXPECTs,
  // which do not return early, so a failed one still reaches the restore.
  host::motion::MotionKernel* before = host::motion::bind_motion_kernel(nullptr);
  // Starts non-null so that the null check after the failed call proves that get_axis cleared the
  // output.
  McAxis a = reinterpret_cast<McAxis>(&kernel);
  EXPECT_EQ(get_axis(&a, 0), kMc_UnSupportedFunc);
  EXPECT_EQ(a, nullptr);
  host::motion::bind_motion_kernel(&kernel);
  EXPECT_EQ(get_axis(&a, 0), kMc_Success);
  EXPECT_EQ(a, kernel.axis_handle(0));
  host::motion::bind_motion_kernel(before);
}

// ---- Handles, indices and values -------------------------------------------------------

using AxisSim = SimFixture;

TEST_F(AxisSim, InvalidReferencesGetTheirCodes) {
  McAxis a = axis(0);
  EXPECT_EQ(k.get_axis(&a, 8), kMc_InvalidAxisIndex);  // 8 axes configured
  // The handle was valid before the call, so this shows that a failed lookup clears it rather than
  // leaving the old axis in place.
  EXPECT_EQ(a, nullptr);
  McAxisGroup g = nullptr;
  EXPECT_EQ(k.get_group(&g, 200), kMc_InvalidAxisIndex);
  // Four bytes past a real handle: an address inside or near the axis table is not enough, it must
  // match a handle exactly.
  McAxis bogus = reinterpret_cast<McAxis>(reinterpret_cast<uintptr_t>(axis(1)) + 4);
  McAxisStatus s;
  EXPECT_EQ(k.axis_status_get(bogus, &s), kMc_InvalidAxis);
  EXPECT_EQ(k.axis_status_get(nullptr, &s), kMc_InvalidAxis);
  McAxisGroupStatus gs;
  // A valid axis handle is still refused where a group is expected, so the two kinds cannot be
  // mixed up through a cast.
  EXPECT_EQ(k.group_status_get(reinterpret_cast<McAxisGroup>(axis(0)), &gs), kMc_InvalidAxisGroup);

  McObject o{};
  o.type = kMc_F32;
  o.index = kNumOfMcAxisObject;
  EXPECT_EQ(k.axis_object_write(axis(0), &o, false), kMc_InvalidObjectIndex);
  EXPECT_EQ(k.axis_object_read(axis(0), &o), kMc_InvalidObjectIndex);
  o.index = kMcAxisObject_ActualPosition;
  EXPECT_EQ(k.axis_object_write(axis(0), &o, false), kMc_ObjectReadOnly);
  o.index = kMcAxisObject_MaxMotorSpeed;
  o.value.f32 = -1.0f;
  EXPECT_EQ(k.axis_object_write(axis(0), &o, false), kMc_InvalidParamValue);
  o.type = static_cast<McType>(9);
  EXPECT_EQ(k.axis_object_write(axis(0), &o, false), kMc_InvalidParamValue);
  // The object is a float field, yet a write may carry another numeric type: the 64-bit 250.0 is
  // converted on the way in.
  o.type = kMc_F64;
  o.value.f64 = 250.0;
  EXPECT_EQ(k.axis_object_write(axis(0), &o, false), kMc_Success);
  EXPECT_EQ(obj(0).AxisObject_MaxMotorSpeed, 250.0f);
  McObject r{};
  r.index = kMcAxisObject_MaxMotorSpeed;
  // For a read the caller sets the type first and the value is converted to it, so the stored
  // 250.0f comes back as the integer 250.
  r.type = kMc_U32;
  EXPECT_EQ(k.axis_object_read(axis(0), &r), kMc_Success);
  EXPECT_EQ(r.value.u32, 250u);
}

TEST_F(AxisSim, CreatedAxesFillTheTableAndThenRunOut) {
  McAxis a = nullptr;
  // The fixture has already configured axes 0 to 7, so creation continues at index 8 and must hand
  // out handles in index order until the table is full.
  for (uint32_t i = 8; i < MotionKernel::kMaxAxes; ++i) {
    ASSERT_EQ(k.create_axis(&a), kMc_Success);
    EXPECT_EQ(a, axis(i));
  }
  EXPECT_EQ(k.create_axis(&a), kMc_OutOfMemory);
  EXPECT_EQ(a, nullptr);
  // A copy, because destroy_axis nulls the pointer it is given.
  McAxis victim = axis(3);
  EXPECT_EQ(k.destroy_axis(&victim), kMc_Success);
  EXPECT_EQ(victim, nullptr);
  McAxisStatus s;
  EXPECT_EQ(k.axis_status_get(axis(3), &s), kMc_InvalidAxis);  // stale handles are refused
  EXPECT_EQ(k.create_axis(&a), kMc_Success);
  // The table was full, so the slot freed by the destroy is the one available, and the new axis
  // gets index 3.
  EXPECT_EQ(a, axis(3));
}

// ---- State machine ---------------------------------------------------------------------

TEST_F(AxisSim, PowerEnablesAndCommandsNeedIt) {
  EXPECT_EQ(status(0).axis_state, kMcAxisState_Disabled);
  EXPECT_TRUE(status(0).ready);
  uint32_t id = 0;
  McAxisCmd c = move_abs(10, 10, 100, 100);
  // The refusal comes from the write itself, so a command for a disabled axis is not queued to run
  // after power arrives.
  EXPECT_EQ(k.axis_cmd_write(axis(0), &c, &id), kMc_AxisInStateDisabled);
  power(0);
  EXPECT_TRUE(status(0).power_on);
  EXPECT_EQ(status(0).axis_state, kMcAxisState_Standstill);
  // Withdrawing readiness takes the power away at the next cycle although the enable request has
  // not been removed.
  k.set_axis_ready(0, false);
  k.step();
  EXPECT_FALSE(status(0).power_on);
  EXPECT_FALSE(status(0).ready);
}

TEST_F(AxisSim, FaultStopsTheAxisAndResetNeedsTheCauseGone) {
  power(0);
  const uint32_t id = write(0, move_abs(1000, 50, 500, 500));
  // Reaching 50 at 500 takes 0.1 s, or 100 cycles of 1 ms, so after 200 the axis is cruising and
  // the fault hits a moving axis.
  k.step(200);
  k.inject_axis_fault(0, 67, /*persistent=*/true);
  // Checked without a step in between: the injection fails the active command and sets the error
  // code at once, while the braking needs further cycles.
  EXPECT_EQ(state(0, id), kMcCmd_Error);
  EXPECT_EQ(obj(0).AxisObject_ErrorCode, 67u);
  EXPECT_EQ(status(0).axis_state, kMcAxisState_ErrorStop);
  McAxisCmd c = move_abs(0, 10, 10, 10);
  uint32_t id2 = 0;
  EXPECT_EQ(k.axis_cmd_write(axis(0), &c, &id2), kMc_AxisInStateErrorStop);
  ASSERT_TRUE(run_until([&] { return vel(0) == 0.0; }));  // fault reaction brakes to rest
  k.axis_control_set(axis(0), kMcAxisCtrl_Reset, kMcAxisCtrl_Reset);
  k.step(5);
  EXPECT_TRUE(status(0).fault);  // the cause persists
  k.clear_axis_fault_cause(0);
  // The reset request set above is still standing, so one cycle after the cause has gone is enough
  // to clear the fault without a second request.
  k.step();
  EXPECT_FALSE(status(0).fault);
  EXPECT_EQ(obj(0).AxisObject_ErrorCode, 0u);
  EXPECT_EQ(status(0).axis_state, kMcAxisState_Standstill);
}

TEST_F(AxisSim, StopRequestAbortsBrakesAndHoldsWhileSet) {
  power(0);
  // Lower than the 1000 of the moves, so the trace limit of 400 below shows that the stop brakes
  // with this value and not with that of the aborted command.
  obj(0).AxisObject_StopDeceleration = 400.0f;
  const uint32_t moving = write(0, move_abs(1000, 100, 1000, 1000));
  const uint32_t queued = write(0, move_abs(5, 10, 10, 10, kMcBufferMode_Buffered));
  k.step(300);
  k.axis_control_set(axis(0), kMcAxisCtrl_Stop, kMcAxisCtrl_Stop);
  McAxisCmd c = move_abs(0, 10, 10, 10);
  uint32_t id = 0;
  // New commands are refused as soon as the request is set, before a cycle has run. The commands
  // already accepted are checked for the abort after the next step.
  EXPECT_EQ(k.axis_cmd_write(axis(0), &c, &id), host::motion::kSimRet_StateForbids);
  MotionTrace trace;
  k.step();
  EXPECT_EQ(state(0, moving), kMcCmd_CommandAborted);
  EXPECT_EQ(state(0, queued), kMcCmd_CommandAborted);
  EXPECT_EQ(status(0).axis_state, kMcAxisState_Stopping);
  record(0, 400, trace);
  EXPECT_EQ(trace.violation(k.cycle_s(), 100, 400), "");
  EXPECT_EQ(vel(0), 0.0);  // 100 / 400 s = 250 cycles
  // Standing still does not end the state. The axis stays in Stopping for as long as the request
  // bit is set, which keeps new motion out.
  EXPECT_EQ(status(0).axis_state, kMcAxisState_Stopping);
  // The second argument selects the bits to change and the third gives their new values, so 0 here
  // clears the stop request.
  k.axis_control_set(axis(0), kMcAxisCtrl_Stop, 0);
  k.step();
  EXPECT_EQ(status(0).axis_state, kMcAxisState_Standstill);
}

TEST_F(AxisSim, PowerLossAbortsAndBrakes) {
  power(0);
  const uint32_t id = write(0, move_abs(-1000, 60, 600, 600));
  k.step(200);
  power(0, false);
  EXPECT_EQ(state(0, id), kMcCmd_CommandAborted);
  // The command is gone at once but the axis still has speed. It must be braked to rest first, and
  // Disabled is expected one cycle after that.
  ASSERT_TRUE(run_until([&] { return vel(0) == 0.0; }));
  k.step();
  EXPECT_EQ(status(0).axis_state, kMcAxisState_Disabled);
}

// ---- Command queue ---------------------------------------------------------------------

TEST_F(AxisSim, BufferedWaitsAbortingReplaces) {
  power(0);
  const uint32_t first = write(0, move_abs(10, 100, 1000, 1000));
  const uint32_t second = write(0, move_abs(-5, 100, 1000, 1000, kMcBufferMode_Buffered));
  // A blending mode queues behind the earlier commands just as a buffered one does. It does not
  // replace them.
  const uint32_t third = write(0, move_abs(3, 100, 1000, 1000, kMcBufferMode_BlendingLow));
  EXPECT_NE(first, second);
  EXPECT_EQ(state(0, first), kMcCmd_Pending);
  k.step();
  EXPECT_EQ(state(0, first), kMcCmd_Active);
  EXPECT_EQ(state(0, second), kMcCmd_Pending);
  ASSERT_TRUE(run_until([&] { return state(0, first) == kMcCmd_Done; }));
  EXPECT_EQ(pos(0), 10.0);
  EXPECT_EQ(state(0, second), kMcCmd_Active);  // starts in the cycle the first ends
  ASSERT_TRUE(run_until([&] { return state(0, second) == kMcCmd_Done; }));
  EXPECT_EQ(pos(0), -5.0);
  // Lets the third move get under way: 20 ms at 1000 gives 0.2 of its 8 units. The write below
  // therefore meets one active and one waiting command.
  k.step(20);
  const uint32_t fourth = write(0, move_abs(50, 100, 1000, 1000, kMcBufferMode_Buffered));
  // The default mode aborts. Both the moving third command and the queued fourth are dropped by
  // the write itself, before the next cycle.
  const uint32_t abort = write(0, move_abs(-1, 100, 1000, 1000));
  EXPECT_EQ(state(0, third), kMcCmd_CommandAborted);
  EXPECT_EQ(state(0, fourth), kMcCmd_CommandAborted);
  ASSERT_TRUE(run_until([&] { return state(0, abort) == kMcCmd_Done; }));
  EXPECT_EQ(pos(0), -1.0);
  EXPECT_EQ(vel(0), 0.0);
}

TEST_F(AxisSim, RejectedWritesReturnTheirCodes) {
  power(0);
  McAxisCmd c = simple(kMcAxisCmd_MoveTorque);
  // A marker value: a rejected write must leave the caller's id untouched.
  uint32_t id = 77;
  EXPECT_EQ(k.axis_cmd_write(axis(0), &c, &id), kMc_UnsupportedMotionCmd);
  EXPECT_EQ(id, 77u);
  c = move_abs(1, 1, 1, 1);
  c.buffer_mode = static_cast<McBufferMode>(6);
  EXPECT_EQ(k.axis_cmd_write(axis(0), &c, &id), kMc_UnSupportedBufferMode);
  // NaN compares false with everything, so plain range checks would let it through; it needs its
  // own refusal.
  c = move_abs(NAN, 1, 1, 1);
  EXPECT_EQ(k.axis_cmd_write(axis(0), &c, &id), kMc_InvalidParamValue);
  EXPECT_EQ(k.axis_cmd_write(axis(0), nullptr, &id), kMc_InvalidParamValue);
  // Makes the next two writes fail with the given code. The third one goes through the normal path
  // again and is accepted.
  k.reject_axis_commands(0, kMc_OutOfMemory, 2);
  c = move_abs(1, 1, 1, 1);
  EXPECT_EQ(k.axis_cmd_write(axis(0), &c, &id), kMc_OutOfMemory);
  EXPECT_EQ(k.axis_cmd_write(axis(0), &c, &id), kMc_OutOfMemory);
  EXPECT_EQ(k.axis_cmd_write(axis(0), &c, &id), kMc_Success);
  c.buffer_mode = kMcBufferMode_Buffered;
  // Starts at 1 because the write accepted above already holds one place. No cycle runs in
  // between, so nothing leaves the queue and the following write finds it full.
  for (uint32_t i = 1; i < MotionKernel::kQueueDepth; ++i) write(0, c);
  EXPECT_EQ(k.axis_cmd_write(axis(0), &c, &id), kMc_CommandQueueFull);
  McCmdState s;
  EXPECT_EQ(k.axis_cmd_get_state(axis(0), 999999, &s), kMc_InvalidParamValue);
}

// ---- Homing and positions --------------------------------------------------------------

TEST_F(AxisSim, HomingInPlaceAndBySwitch) {
  power(0);
  obj(0).AxisObject_HomingOffset = 12.5f;
  // With the mode left as it is, homing does not travel: the current place is given the offset as
  // its position, within the 5 cycles allowed.
  const uint32_t in_place = write(0, simple(kMcAxisCmd_Home));
  ASSERT_TRUE(run_until([&] { return state(0, in_place) == kMcCmd_Done; }, 5));
  EXPECT_TRUE(status(0).homed);
  EXPECT_EQ(pos(0), 12.5);

  power(1);
  obj(1).AxisObject_HomingMode = 1;
  obj(1).AxisObject_HomingOffset = -3.0f;
  k.set_home_switch(1, 40.0);
  const uint32_t seek = write(1, simple(kMcAxisCmd_Home));
  k.step(2);
  EXPECT_EQ(status(1).axis_state, kMcAxisState_Homing);
  McAxisCmd c = move_abs(1, 1, 1, 1);
  uint32_t id = 0;
  // Homing is exclusive. An aborting move, which would replace an ordinary one, is refused while
  // the search runs.
  EXPECT_EQ(k.axis_cmd_write(axis(1), &c, &id), host::motion::kSimRet_StateForbids);
  MotionTrace trace;
  for (int n = 0; n < 100000 && state(1, seek) != kMcCmd_Done; ++n) {
    k.step();
    // The cycle that completes homing is left out of the trace. There the position jumps from
    // about 40 to the offset of -3, which the check would report as impossible motion.
    if (state(1, seek) != kMcCmd_Done) trace.add(pos(1), vel(1));
  }
  EXPECT_EQ(state(1, seek), kMcCmd_Done);
  EXPECT_EQ(trace.violation(k.cycle_s(), 50, 500), "");  // homing speed and acceleration
  EXPECT_EQ(pos(1), -3.0);
  EXPECT_TRUE(status(1).switch_home);
  EXPECT_EQ(status(1).axis_state, kMcAxisState_Standstill);
}

TEST_F(AxisSim, PositionSetShiftsTheCoordinateNotTheMotion) {
  power(0);
  const uint32_t id = write(0, move_abs(100, 50, 200, 200));
  // By now the axis has covered about 18.75 units: 6.25 speeding up for 0.25 s, then 12.5 at 50.
  k.step(500);
  const double before = pos(0);
  // The last two arguments choose a relative shift and queued execution. Here the running move is
  // shifted with the coordinate: about 81.25 units remain, so it ends near 1081.25 instead of
  // turning back to 100.
  EXPECT_EQ(k.axis_set_position(axis(0), 1000.0, false, false), kMc_Success);
  EXPECT_DOUBLE_EQ(pos(0), 1000.0);
  EXPECT_NE(obj(0).AxisObject_PositionSetCsr & host::motion::kCsrDone, 0u);
  ASSERT_TRUE(run_until([&] { return state(0, id) == kMcCmd_Done; }));
  EXPECT_DOUBLE_EQ(pos(0), 1000.0 + (100.0 - before));  // the remaining way is kept

  const double done_at = pos(0);
  EXPECT_EQ(k.axis_set_position(axis(0), -50.0, true, false), kMc_Success);
  EXPECT_DOUBLE_EQ(pos(0), done_at - 50.0);
  EXPECT_EQ(k.axis_set_position(axis(0), NAN, true, false), kMc_InvalidParamValue);

  // Queued: takes effect when the buffered move before it has finished.
  const double base = pos(0);
  const uint32_t move = write(0, move_abs(base + 10, 50, 200, 200));
  EXPECT_EQ(k.axis_set_position(axis(0), 0.0, false, true), kMc_Success);
  k.step(10);
  EXPECT_NE(pos(0), 0.0);
  // The queued position set runs in the cycle in which the move is done, so the end point base +
  // 10 already reads as 0 here.
  ASSERT_TRUE(run_until([&] { return state(0, move) == kMcCmd_Done; }));
  EXPECT_EQ(pos(0), 0.0);
}

TEST_F(AxisSim, EncoderPresetAtOnceAndOnAProbeEdge) {
  power(0);
  obj(0).AxisObject_PositionSetValue = 42.0f;
  obj(0).AxisObject_PositionSetCsr = host::motion::kPresetNow;
  k.step();
  EXPECT_EQ(pos(0), 42.0);
  // The request bits stay set and the done bit is added, so the caller can tell which request was
  // finished.
  EXPECT_EQ(obj(0).AxisObject_PositionSetCsr, host::motion::kPresetNow | host::motion::kCsrDone);

  obj(0).AxisObject_PositionSetValue = -7.0f;
  obj(0).AxisObject_PositionSetCsr = host::motion::kPresetProbeNRising;
  k.step(3);
  k.probe_event(0, 0, true);   // probe 0: not the selected input
  k.probe_event(0, 2, false);  // falling: not the selected edge
  EXPECT_EQ(pos(0), 42.0);
  // Input and edge now both match. The preset acts within the event call, without waiting for a
  // cycle.
  k.probe_event(0, 2, true);
  EXPECT_EQ(pos(0), -7.0);
  EXPECT_NE(obj(0).AxisObject_PositionSetCsr & host::motion::kCsrDone, 0u);
}

TEST_F(AxisSim, TouchProbeCapturesInsideItsWindowOnce) {
  power(0);
  write(0, move_vel(100, 10000, 10000));
  obj(0).AxisObject_TriggerWidowPosStart = 10.0f;
  obj(0).AxisObject_TriggerWidowPosEnd = 20.0f;
  obj(0).AxisObject_TriggerCsr =
      host::motion::kTriggerArmed | host::motion::kTriggerWindow | 0x100;  // probe 1, first edge
  k.step(50);                                                              // about 5
  // Outside the window of 10 to 20 the edge is ignored and the trigger stays armed for a later
  // one.
  k.probe_event(0, 1, true);
  EXPECT_EQ(obj(0).AxisObject_TriggerCsr & host::motion::kCsrDone, 0u);
  k.step(100);  // about 15
  // The capture is stored as a float, so the expected value is rounded the same way. Comparing
  // with the double could fail on the last digits.
  const float at = static_cast<float>(pos(0));
  k.probe_event(0, 1, true);
  EXPECT_NE(obj(0).AxisObject_TriggerCsr & host::motion::kCsrDone, 0u);
  EXPECT_EQ(obj(0).AxisObject_TriggerPosition, at);
  // One more unit of travel keeps the axis inside the window, so it is the done bit and not the
  // window that blocks the second capture.
  k.step(10);
  k.probe_event(0, 1, true);  // not yet acknowledged: the first capture stands
  EXPECT_EQ(obj(0).AxisObject_TriggerPosition, at);
}

// ---- Limits and locks ------------------------------------------------------------------

TEST_F(AxisSim, SoftwareLimitsRejectTargetsAndStopOpenMotionOnTheLimit) {
  power(0);
  obj(0).AxisObject_PositionLimitMin = -10.0;
  obj(0).AxisObject_PositionLimitMax = 50.0;
  McAxisCmd far = move_abs(60, 10, 100, 100);
  uint32_t id = 0;
  EXPECT_EQ(k.axis_cmd_write(axis(0), &far, &id), kMc_Success);  // not referenced yet
  k.axis_set_position(axis(0), 0.0, false, false);  // references the axis, aborts nothing
  EXPECT_EQ(k.axis_cmd_write(axis(0), &far, &id), kMc_ExceedValueLimit);

  // Aborts the far move accepted earlier. Velocity motion has no target to check at the write, so
  // the limit has to be enforced while the axis moves.
  write(0, move_vel(80, 400, 400));
  MotionTrace trace;
  for (int n = 0; n < 5000 && !status(0).fault; ++n) {
    k.step();
    trace.add(pos(0), vel(0));
  }
  ASSERT_TRUE(status(0).fault);
  EXPECT_EQ(trace.violation(k.cycle_s(), 80, 10000), "");
  EXPECT_EQ(obj(0).AxisObject_ErrorCode, static_cast<uint32_t>(kMc_ExceedValueLimit));
  ASSERT_TRUE(run_until([&] { return vel(0) == 0.0; }));
  // Ending on the limit means braking ahead of it. Even at the 10000 that the trace allows,
  // stopping from 80 takes 80*80/20000 = 0.32 units.
  EXPECT_NEAR(pos(0), 50.0, 1e-6);
  EXPECT_TRUE(status(0).soft_limit_pos);
  EXPECT_FALSE(status(0).soft_limit_neg);
  EXPECT_EQ(status(0).axis_state, kMcAxisState_ErrorStop);
}

TEST_F(AxisSim, LockedDirectionFailsTheCommand) {
  // Enable and the lock are set in one call, so the axis is locked from its first powered cycle.
  k.axis_control_set(axis(0), 0xC1, kMcAxisCtrl_Enable | kMcAxisCtrl_NoPositive);
  k.step();
  // The write is accepted. The lock is applied when the command starts in the next cycle, which is
  // why the failure shows up in its state and in the error code.
  const uint32_t up = write(0, move_vel(10, 100, 100));
  k.step();
  EXPECT_EQ(state(0, up), kMcCmd_Error);
  EXPECT_EQ(obj(0).AxisObject_ErrorCode,
            static_cast<uint32_t>(host::motion::kSimRet_DirectionLocked));
  EXPECT_EQ(vel(0), 0.0);
  // The failed command leaves the axis usable: a move the other way runs to its end without a
  // reset.
  const uint32_t down = write(0, move_abs(-4, 10, 100, 100));
  ASSERT_TRUE(run_until([&] { return state(0, down) == kMcCmd_Done; }));
  EXPECT_EQ(pos(0), -4.0);
}

TEST_F(AxisSim, InvertFlipsTheCountedValues) {
  power(0);
  k.axis_set_position(axis(0), 5.0, false, false);
  k.axis_control_set(axis(0), kMcAxisCtrl_Invert, kMcAxisCtrl_Invert);
  k.step();
  // The velocity starts at 1.0 so that reading 0 proves it was written. The unused third output
  // may be null.
  double p = 0.0, v = 1.0;
  k.axis_feedback_read(axis(0), &p, &v, nullptr);
  EXPECT_EQ(p, -5.0);
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(obj(0).AxisObject_ActualPosition, -5.0f);
}

// ---- Cams ------------------------------------------------------------------------------

// Master 0..100 drives the slave: dwell at 0 (end point), a fifth-order rest-to-rest rise
// 0 -> 40 over 20..60, dwell at 40 (line), dwell to the end at 100.
McCamItem g_cam[5];

// The memset matters beyond tidiness: it gives the first point master and slave position 0 and
// leaves unset coefficients at zero. Items must stand in rising master order, and the shape of an
// item holds from its master position up to that of the next.
void build_cam() {
  std::memset(g_cam, 0, sizeof g_cam);
  g_cam[0].type = kMcCamType_EndPoint;
  g_cam[1].type = kMcCamType_Poly5;
  g_cam[1].master_pos = 20.0f;
  // 40 * (10 s^3 - 15 s^4 + 6 s^5), s = x / 40.
  const double w = 40.0;
  // The polynomial runs in master units from the start of the item, not in s, so the factors are
  // divided by powers of the width 40. At x = 40 the three terms give 400 - 600 + 240 = 40, the
  // top of the rise.
  g_cam[1].poly5.d = 40.0 * 10.0 / (w * w * w);
  g_cam[1].poly5.e = -40.0 * 15.0 / (w * w * w * w);
  g_cam[1].poly5.f = 40.0 * 6.0 / (w * w * w * w * w);
  g_cam[2].type = kMcCamType_Line;
  g_cam[2].master_pos = 60.0f;
  // The slope was zeroed above, so this line is flat at 40.
  g_cam[2].line.a = 40.0f;
  g_cam[3].type = kMcCamType_EndPoint;
  g_cam[3].master_pos = 80.0f;
  g_cam[3].end.slave_pos = 40.0f;
  g_cam[4].type = kMcCamType_EndPoint;
  g_cam[4].master_pos = 100.0f;
  g_cam[4].end.slave_pos = 40.0f;
}

// An independent reference for the table. Halfway up, at m = 40, s is 0.5 and the result is 40 *
// (1.25 - 0.9375 + 0.1875) = 20. Past the end of the table it holds 40, matching a cam that does
// not repeat.
double cam_value(double m) {
  if (m <= 20.0) return 0.0;
  if (m <= 60.0) {
    const double s = (m - 20.0) / 40.0;
    return 40.0 * (10 * s * s * s - 15 * s * s * s * s + 6 * s * s * s * s * s);
  }
  return 40.0;
}

TEST_F(AxisSim, CamTableSelectionChecksTheTable) {
  build_cam();
  EXPECT_EQ(k.axis_select_cam(axis(1), axis(0), g_cam, 5, false, true, true), kMc_Success);
  EXPECT_EQ(k.axis_select_cam(axis(1), axis(1), g_cam, 5, false, true, true),
            kMc_InvalidParamValue);
  EXPECT_EQ(k.axis_select_cam(axis(1), axis(0), nullptr, 5, false, true, true),
            kMc_InvalidParamValue);
  EXPECT_EQ(k.axis_select_cam(axis(1), axis(0), g_cam, 1, false, true, true),
            kMc_InvalidParamValue);
  McCamItem bad[2];
  std::memcpy(bad, g_cam, sizeof bad);
  bad[1].master_pos = bad[0].master_pos;  // not increasing
  EXPECT_EQ(k.axis_select_cam(axis(1), axis(0), bad, 2, false, true, true), kMc_InvalidParamValue);
  // A null master is reported as a bad axis, unlike a null table, which counts as a bad parameter.
  EXPECT_EQ(k.axis_select_cam(axis(1), nullptr, g_cam, 5, false, true, true), kMc_InvalidAxis);
}

TEST_F(AxisSim, SlaveSynchronisesFollowsTheProfileAndReportsItsEnd) {
  build_cam();
  power(0);
  power(1);
  ASSERT_EQ(k.axis_select_cam(axis(1), axis(0), g_cam, 5, false, true, true), kMc_Success);
  McAxisCmd cam = simple(kMcAxisCmd_CamIn);
  cam.cam_in.master = axis(0);
  cam.cam_in.master_scaling = 1.0;
  cam.cam_in.slave_scaling = 1.0;
  const uint32_t id = write(1, cam);
  // Goes 20 units past the end of the table, so the end report and the hold at 40 are exercised as
  // well. The travel takes about 6.2 s, well inside the 20000 cycles.
  write(0, move_abs(120, 20, 100, 100));
  MotionTrace trace;
  bool synced = false;
  double worst = 0.0;
  for (int n = 0; n < 20000; ++n) {
    k.step();
    trace.add(pos(1), vel(1));
    // Done means that the slave has reached synchronism, not that the cam has ended. The slave
    // keeps following afterwards.
    if (!synced && state(1, id) == kMcCmd_Done) synced = true;
    // Both positions belong to the same cycle. A slave lagging one cycle would be off by up to
    // 37.5 * 0.001 = 0.0375, far above the tolerance of 1e-4.
    if (synced) worst = std::max(worst, std::fabs(pos(1) - cam_value(pos(0))));
  }
  ASSERT_TRUE(synced);
  EXPECT_LT(worst, 1e-4);
  EXPECT_EQ(status(1).axis_state, kMcAxisState_SynchronizedMotion);
  EXPECT_TRUE(status(1).cam_end);  // master went past 100
  EXPECT_EQ(pos(1), 40.0);
  EXPECT_EQ(vel(1), 0.0);
  // Rise of 40 over 40 master units at 20/s: peak slave speed 37.5, acceleration 58.
  EXPECT_EQ(trace.violation(k.cycle_s(), 37.6, 100.0), "");

  const uint32_t out = write(1, simple(kMcAxisCmd_CamOut));
  k.step();
  EXPECT_EQ(state(1, out), kMcCmd_Done);
  EXPECT_EQ(status(1).axis_state, kMcAxisState_Standstill);
}

TEST_F(AxisSim, PeriodicRelativeCamRepeatsWithoutJumps) {
  McCamItem ramp[2];
  std::memset(ramp, 0, sizeof ramp);
  ramp[0].type = kMcCamType_Line;
  ramp[0].line.b = 2.0f;  // slave rises 20 per master period of 10
  ramp[1].type = kMcCamType_EndPoint;
  ramp[1].master_pos = 10.0f;
  ramp[1].end.slave_pos = 20.0f;
  power(0);
  power(1);
  // A start away from 0 shows that the slave's curve is laid on top of its own position.
  k.axis_set_position(axis(1), 5.0, false, false);
  ASSERT_EQ(k.axis_select_cam(axis(1), axis(0), ramp, 2, true, false, false), kMc_Success);
  McAxisCmd cam = simple(kMcAxisCmd_CamIn);
  cam.cam_in.master = axis(0);
  cam.cam_in.master_scaling = 1.0;
  cam.cam_in.slave_scaling = 1.0;
  const uint32_t id = write(1, cam);
  k.step();
  EXPECT_EQ(state(1, id), kMcCmd_Done);  // relative: in sync where it stands
  // Three and a half periods: the slave must gain 3 * 20 + 10 = 70. With a slope of 2, the
  // master's speed of 10 and acceleration of 100 become the limits of 20 and 200 checked below,
  // and a jump at a period change would break them.
  write(0, move_abs(35, 10, 100, 100));
  MotionTrace trace;
  record(1, 5000, trace);
  EXPECT_EQ(trace.violation(k.cycle_s(), 20.0, 200.0), "");
  EXPECT_NEAR(pos(1), 5.0 + 70.0, 1e-9);
  // The master passed the end of the table three times, but a periodic cam wraps instead of
  // reporting an end.
  EXPECT_FALSE(status(1).cam_end);
}

}  // namespace
}  // namespace plc::test

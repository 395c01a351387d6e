// Axis-group blocks against the recording kernel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_motion_kernel.h"

namespace {

using plc::test::MotionCall;
using plc::test::MotionTest;
using Ops = std::vector<std::string>;

// Adds group setup to the kernel fixture. A test that does not call fill_group() works with
// whatever membership the fixture gives group 0, which EnableOnAnEmptyGroup relies on being empty.
class Group : public MotionTest {
 protected:
  // Group 0 with `n` axes, axis i in slot i.
  void fill_group(int n) {
    // The count is stored as given while at most four slots are filled, so fill_group(6) describes
    // a group that reports six axes with four reachable here. Slots from n upwards are left as
    // they were.
    kernel.groups[0].status.axis_count = static_cast<uint8_t>(n);
    for (int i = 0; i < n && i < 4; ++i) kernel.groups[0].slots[i] = kernel.axis(i);
  }
};

// ---- Administration ------------------------------------------------------------------

TEST_F(Group, MembershipCompletesInTheEdgeCall) {
  MC_AddAxisToGroup_t add;
  MC_AddAxisToGroup_init__(&add);
  add.AxesGroup = resolved_group(0);
  add.Axis = resolved_axis(2);
  add.IdentInGroup = mcAxis_X;
  add.Execute = true;
  MC_AddAxisToGroup_body__(&add);
  const MotionCall call = kernel.only("group_add_axis");
  // The identifier travels as its number: mcAxis_X as 20 and, in the removal below, mcAxis_2 as 2.
  EXPECT_EQ(call.u0, 20u);
  EXPECT_EQ(call.other, kernel.axis(2));
  EXPECT_TRUE(add.Done);
  EXPECT_FALSE(add.Busy);

  kernel.results["group_remove_axis"] = kMc_GroupNotStopped;
  MC_RemoveAxisFromGroup_t rm;
  MC_RemoveAxisFromGroup_init__(&rm);
  rm.AxesGroup = resolved_group(0);
  rm.IdentInGroup = mcAxis_2;
  rm.Execute = true;
  MC_RemoveAxisFromGroup_body__(&rm);
  EXPECT_EQ(kernel.only("group_remove_axis").u0, 2u);
  EXPECT_EQ(rm.ErrorID, 1304);
  // A second call with Execute held neither repeats the request nor drops the error.
  MC_RemoveAxisFromGroup_body__(&rm);
  EXPECT_TRUE(rm.Error) << "stays until the falling edge";
  rm.Execute = false;
  MC_RemoveAxisFromGroup_body__(&rm);
  EXPECT_FALSE(rm.Error);

  MC_UngroupAllAxes_t all;
  MC_UngroupAllAxes_init__(&all);
  all.AxesGroup = resolved_group(0);
  all.Execute = true;
  MC_UngroupAllAxes_body__(&all);
  EXPECT_EQ(kernel.only("group_remove_all_axes").handle, kernel.group(0));
  EXPECT_TRUE(all.Done);
}

TEST_F(Group, AddAxisChecksGroupThenAxis) {
  MC_AddAxisToGroup_t add;
  MC_AddAxisToGroup_init__(&add);
  // The axis is valid here, so 1300 can only come from the group. Afterwards the group is valid
  // and the axis is not. Execute stays high throughout, and since neither failure takes the edge,
  // the block would still start once both resolve.
  add.AxesGroup = missing_group();
  add.Axis = resolved_axis(2);
  add.Execute = true;
  MC_AddAxisToGroup_body__(&add);
  EXPECT_EQ(add.ErrorID, 1300);
  add.AxesGroup = resolved_group(0);
  add.Axis = missing_axis();
  MC_AddAxisToGroup_body__(&add);
  EXPECT_EQ(add.ErrorID, 1100);
  EXPECT_FALSE(add.execute_d) << "edge waits for both references";
  EXPECT_TRUE(kernel.calls_of("group_add_axis").empty());
}

TEST_F(Group, EnableOnAnEmptyGroupIs1305WithoutARequest) {
  MC_GroupEnable_t fb;
  MC_GroupEnable_init__(&fb);
  fb.AxesGroup = resolved_group(0);
  fb.Execute = true;
  MC_GroupEnable_body__(&fb);
  // The block finds the group empty by itself and reports 1305 before it asks the kernel for
  // anything.
  EXPECT_EQ(fb.ErrorID, 1305);
  EXPECT_TRUE(kernel.calls_of("group_control_set").empty());
}

TEST_F(Group, EnableWaitsForStandbyAndHoldsTheRequest) {
  fill_group(2);
  MC_GroupEnable_t fb;
  MC_GroupEnable_init__(&fb);
  fb.AxesGroup = resolved_group(0);
  fb.Execute = true;
  MC_GroupEnable_body__(&fb);
  EXPECT_EQ(kernel.group_control_word(0), 0x01u);
  EXPECT_TRUE(fb.Busy);
  // The request was accepted but the group state has not changed yet, so acceptance alone does not
  // give Done.
  MC_GroupEnable_body__(&fb);
  EXPECT_TRUE(fb.Busy);
  kernel.groups[0].status.axis_group_state = kMcAxisGroupState_Standby;
  MC_GroupEnable_body__(&fb);
  MC_GroupEnable_body__(&fb);
  EXPECT_TRUE(fb.Done);
  EXPECT_EQ(kernel.group_control_word(0), 0x01u) << "request kept until the falling edge";
  fb.Execute = false;
  MC_GroupEnable_body__(&fb);
  EXPECT_FALSE(fb.Done);
  EXPECT_EQ(kernel.group_control_word(0), 0u);
  // Setting and withdrawing the request both use mask 0x01, so neither write touches the bits that
  // other group blocks hold.
  for (const MotionCall& c : kernel.calls_of("group_control_set")) EXPECT_EQ(c.u0, 0x01u);
}

TEST_F(Group, DisableReportsAGroupFaultAndStopsWaiting) {
  MC_GroupDisable_t fb;
  MC_GroupDisable_init__(&fb);
  fb.AxesGroup = resolved_group(0);
  fb.Execute = true;
  MC_GroupDisable_body__(&fb);
  EXPECT_EQ(kernel.only("group_control_set").u1, 0x02u);
  // The group is moving and so not disabled, which leaves the fault as the one thing that can end
  // the wait. Code 83 from the group's object list becomes 1304.
  kernel.groups[0].status.axis_group_state = kMcAxisGroupState_Moving;
  kernel.groups[0].status.bits.fault = 1;
  kernel.groups[0].objects.GroupObject_ErrorCode = 83;
  MC_GroupDisable_body__(&fb);
  EXPECT_EQ(fb.ErrorID, 1304);
  EXPECT_FALSE(fb.Busy || fb.Done);
  // After the error the block is idle while Execute is held: the next call does not reach the
  // kernel at all.
  kernel.calls.clear();
  MC_GroupDisable_body__(&fb);
  EXPECT_TRUE(kernel.calls.empty());
  // A rejected request.
  fb.Execute = false;
  MC_GroupDisable_body__(&fb);
  // The fault and its code 83 are still present. Getting 1300 and not 1304 shows that the result
  // of the request itself is reported, in the edge call.
  kernel.results["group_control_set"] = kMc_InvalidAxisGroup;
  fb.Execute = true;
  MC_GroupDisable_body__(&fb);
  EXPECT_EQ(fb.ErrorID, 1300);
  EXPECT_FALSE(fb.Busy);
}

TEST_F(Group, ResetWithdrawsItsBitWhenTheFaultClears) {
  MC_GroupReset_t fb;
  MC_GroupReset_init__(&fb);
  fb.AxesGroup = resolved_group(0);
  kernel.groups[0].status.bits.fault = 1;
  // GroupDisable turns a rejected request into an error, but this block ignores the result and
  // goes by the fault bit alone.
  kernel.results["group_control_set"] = kMc_UnSupportedFunc;  // not examined
  fb.Execute = true;
  MC_GroupReset_body__(&fb);
  EXPECT_TRUE(fb.Busy);
  EXPECT_FALSE(fb.Error);
  EXPECT_EQ(kernel.group_control_word(0), 0x08u);
  kernel.groups[0].status.bits.fault = 0;
  MC_GroupReset_body__(&fb);
  EXPECT_TRUE(fb.Done);
  // Execute is still high, so the bit is withdrawn on completion. GroupEnable differs: it holds
  // its bit until the falling edge.
  EXPECT_EQ(kernel.group_control_word(0), 0u);
}

TEST_F(Group, SetPositionSetsAtMostFourSlotsInOrder) {
  // Three axes give three calls. Six axes give four, because the position array has four elements
  // and the slots are limited to match.
  for (int count : {3, 6}) {
    fill_group(count);
    kernel.calls.clear();
    MC_GroupSetPosition_t fb;
    MC_GroupSetPosition_init__(&fb);
    fb.AxesGroup = resolved_group(0);
    fb.Position = MC_REAL_ARRAY{{1.0f, 2.0f, 3.0f, 4.0f}};
    fb.Relative = true;
    fb.BufferMode = mcBuffered;
    fb.Execute = true;
    MC_GroupSetPosition_body__(&fb);
    const std::vector<MotionCall> sets = kernel.calls_of("axis_set_position");
    const size_t n = count > 4 ? 4 : static_cast<size_t>(count);
    ASSERT_EQ(sets.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(sets[i].handle, kernel.axis(static_cast<int>(i)));
      // Slot i must receive element i of Position, so slot 0 gets 1.0 and slot 3 gets 4.0.
      EXPECT_EQ(sets[i].r0, static_cast<double>(i + 1));
      EXPECT_TRUE(sets[i].f0);
      EXPECT_FALSE(sets[i].f1) << "never queued";
    }
    EXPECT_TRUE(fb.Busy && fb.Active);
    // Done comes one call after the positions are set, even though all the kernel calls were made
    // in the first. Active stays on next to Done.
    MC_GroupSetPosition_body__(&fb);
    EXPECT_TRUE(fb.Done && fb.Active);
    EXPECT_FALSE(fb.Busy);
  }
}

TEST_F(Group, SetPositionStopsAtTheFirstFailure) {
  fill_group(3);
  // The number in the key counts calls from zero, so the second call fails. Two calls are
  // recorded: the third axis is not tried, and the first is not set back.
  kernel.nth_results[{"axis_set_position", 1}] = kMc_AxisInStateErrorStop;
  MC_GroupSetPosition_t fb;
  MC_GroupSetPosition_init__(&fb);
  fb.AxesGroup = resolved_group(0);
  fb.Execute = true;
  MC_GroupSetPosition_body__(&fb);
  EXPECT_EQ(kernel.calls_of("axis_set_position").size(), 2u);
  EXPECT_EQ(fb.ErrorID, 1106);
  EXPECT_FALSE(fb.Busy || fb.Active);
  // A slot without an axis fails with the kernel's result.
  fb.Execute = false;
  MC_GroupSetPosition_body__(&fb);
  kernel.groups[0].slots[0] = nullptr;
  // The forced failure is removed, so 1102 comes from the empty slot. The block passes the null
  // handle on and reports what the kernel answers.
  kernel.nth_results.clear();
  fb.Execute = true;
  MC_GroupSetPosition_body__(&fb);
  EXPECT_EQ(fb.ErrorID, 1102);
}

TEST_F(Group, ReadActualPositionLatchesAnErrorUntilDisabled) {
  // The first and last elements are set, so the block must copy the array over its full length of
  // four.
  kernel.groups[0].positions[0] = 1.5;
  kernel.groups[0].positions[3] = -4.0;
  MC_GroupReadActualPosition_t fb;
  MC_GroupReadActualPosition_init__(&fb);
  fb.AxesGroup = resolved_group(0);
  fb.Enable = true;
  MC_GroupReadActualPosition_body__(&fb);
  const MotionCall call = kernel.only("group_feed_back_read");
  EXPECT_EQ(call.u0, 4u);
  EXPECT_TRUE(call.f0 && !call.f1 && !call.f2);
  EXPECT_EQ(fb.Position.table[0], 1.5f);
  EXPECT_EQ(fb.Position.table[3], -4.0f);
  EXPECT_TRUE(fb.Valid);
  kernel.results["group_feed_back_read"] = kMc_InvalidAxisGroup;
  MC_GroupReadActualPosition_body__(&fb);
  EXPECT_EQ(fb.ErrorID, 1300);
  EXPECT_FALSE(fb.Valid);
  // The kernel would succeed again from here, but the error is latched while Enable stays high. A
  // call with Enable low has to come between before reading resumes.
  kernel.results.clear();
  MC_GroupReadActualPosition_body__(&fb);
  EXPECT_EQ(kernel.calls_of("group_feed_back_read").size(), 2u) << "latched: no call";
  fb.Enable = false;
  MC_GroupReadActualPosition_body__(&fb);
  fb.Enable = true;
  MC_GroupReadActualPosition_body__(&fb);
  EXPECT_FALSE(fb.Error);
  EXPECT_TRUE(fb.Valid);
}

TEST_F(Group, ReadStatusMapsStateAndBits) {
  MC_GroupReadStatus_t fb;
  MC_GroupReadStatus_init__(&fb);
  fb.AxesGroup = resolved_group(0);
  fb.Enable = true;
  for (int state = 0; state < kNumOfMcAxisGroupState; ++state) {
    kernel.groups[0].status.axis_group_state = static_cast<McAxisGroupState>(state);
    MC_GroupReadStatus_body__(&fb);
    // The outputs are listed in the order of the state enumeration, so exactly the element whose
    // index equals the state may be true. A state inserted in the middle of the enumeration needs
    // the same place here.
    const bool got[6] = {fb.GroupDisabled, fb.GroupStandby, fb.GroupErrorStop,
                         fb.GroupStopping, fb.GroupHoming,  fb.GroupMoving};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], i == state) << state;
  }
  kernel.groups[0].status.bits.in_position = 1;
  kernel.groups[0].status.bits.accelerating = 1;
  kernel.groups[0].status.bits.fault = 1;
  MC_GroupReadStatus_body__(&fb);
  EXPECT_TRUE(fb.InPosition && fb.Accelerating);
  EXPECT_FALSE(fb.ConstantVelocity || fb.Decelerating);
  EXPECT_FALSE(fb.Error) << "fault is not reported";
  fb.Enable = false;
  MC_GroupReadStatus_body__(&fb);
  EXPECT_FALSE(fb.GroupMoving || fb.InPosition || fb.Accelerating || fb.Valid || fb.Busy);
}

TEST_F(Group, ReadErrorMapsNonZeroCodesOnly) {
  struct Case {
    uint32_t code;
    WORD id;
  };
  // A group without an error gives 0, not the 1000 used for unknown codes such as 99. The group's
  // error is a value being read, so the block's own Error stays false.
  for (const Case c : {Case{0, 0}, Case{21, 1300}, Case{99, 1000}}) {
    MC_GroupReadError_t fb;
    MC_GroupReadError_init__(&fb);
    fb.AxesGroup = resolved_group(0);
    fb.Enable = true;
    kernel.groups[0].objects.GroupObject_ErrorCode = c.code;
    MC_GroupReadError_body__(&fb);
    EXPECT_EQ(fb.GroupErrorID, c.id);
    EXPECT_TRUE(fb.Valid && fb.Busy);
    EXPECT_FALSE(fb.Error);
    fb.Enable = false;
    MC_GroupReadError_body__(&fb);
    EXPECT_EQ(fb.GroupErrorID, 0);
  }
}

TEST_F(Group, OverrideSendsEveryEnabledCallUntilAFailureLatches) {
  MC_GroupSetOverride_t fb;
  MC_GroupSetOverride_init__(&fb);
  fb.AxesGroup = resolved_group(0);
  fb.Enable = true;
  fb.VelFactor = 0.5f;
  fb.AccFactor = 0.25f;
  fb.JerkFactor = 2.0f;
  MC_GroupSetOverride_body__(&fb);
  // Sending depends on the level of Enable and not on an edge: two calls write the factors twice.
  MC_GroupSetOverride_body__(&fb);
  ASSERT_EQ(kernel.calls_of("group_set_override").size(), 2u);
  const MotionCall c = kernel.calls_of("group_set_override")[0];
  EXPECT_EQ(c.r0, 0.5);
  EXPECT_EQ(c.r1, 0.25);
  EXPECT_EQ(c.r2, 2.0);
  EXPECT_TRUE(fb.Enabled && fb.Busy);
  kernel.results["group_set_override"] = kMc_ExceedValueLimit;
  MC_GroupSetOverride_body__(&fb);
  EXPECT_EQ(fb.ErrorID, 1109);
  EXPECT_FALSE(fb.Enabled || fb.Busy);
  kernel.results.clear();
  // The failing call was the third. This one adds none, and the count reaches 4 only after Enable
  // has been low for a call.
  MC_GroupSetOverride_body__(&fb);
  EXPECT_EQ(kernel.calls_of("group_set_override").size(), 3u);
  fb.Enable = false;
  MC_GroupSetOverride_body__(&fb);
  fb.Enable = true;
  MC_GroupSetOverride_body__(&fb);
  EXPECT_EQ(kernel.calls_of("group_set_override").size(), 4u);
  EXPECT_TRUE(fb.Enabled);
}

// ---- Motion --------------------------------------------------------------------------

TEST_F(Group, LinearMoveRecordInMachineCoordinatesWithValuesAsGiven) {
  MC_MoveLinearAbsolute_t fb;
  MC_MoveLinearAbsolute_init__(&fb);
  fb.AxesGroup = resolved_group(0);
  fb.Position = MC_REAL_ARRAY{{1.0f, -2.0f, 3.0f, -4.0f}};
  fb.Velocity = -50.0f;
  fb.Acceleration = 5.0f;
  fb.Deceleration = -6.0f;
  fb.Jerk = 7.0f;
  // The program asks for mcPCS, yet the record below carries the machine system: the input does
  // not reach the kernel.
  fb.CoordSystem = mcPCS;
  fb.BufferMode = mcBuffered;
  fb.Execute = true;
  MC_MoveLinearAbsolute_body__(&fb);
  EXPECT_EQ(kernel.ops(), (Ops{"group_cmd_write"}));
  const MotionCall w = kernel.only("group_cmd_write");
  ASSERT_EQ(w.bytes.size(), 120u);
  EXPECT_EQ(w.byte_at(0), kMcAxisGroupCmd_MoveLinearAbsolute);
  EXPECT_EQ(w.byte_at(1), kMcBufferMode_Buffered);
  EXPECT_EQ(w.byte_at(8), kMcCoordSystem_Machine);
  EXPECT_EQ(w.byte_at(9), kMcTransitionMode_None);
  EXPECT_EQ(w.byte_at(10), 4);
  // Eight-byte reals from offset 16: the four positions, then velocity at 48, acceleration at 56,
  // deceleration at 64 and jerk at 72, with 0 at 80. The negative dynamics keep their sign, unlike
  // those of GroupHalt.
  const double expected[] = {1, -2, 3, -4, -50, 5, -6, 7, 0};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(w.real_at(16 + 8 * i), expected[i]) << i;
  for (size_t i = 88; i < 120; ++i) EXPECT_EQ(w.byte_at(i), 0) << i;
  // Active is reported in the write call itself, before any poll, whereas CamIn waits for one.
  EXPECT_TRUE(fb.Busy && fb.Active);

  kernel.calls.clear();
  MC_MoveLinearRelative_t rel;
  MC_MoveLinearRelative_init__(&rel);
  rel.AxesGroup = resolved_group(0);
  rel.Distance = MC_REAL_ARRAY{{9.0f, 0.0f, 0.0f, 1.0f}};
  rel.Velocity = -50.0f;
  rel.Execute = true;
  MC_MoveLinearRelative_body__(&rel);
  const MotionCall r = kernel.only("group_cmd_write");
  EXPECT_EQ(r.byte_at(0), kMcAxisGroupCmd_MoveLinearRelative);
  EXPECT_EQ(r.real_at(16), 9.0);
  EXPECT_EQ(r.real_at(40), 1.0);
  EXPECT_EQ(r.real_at(48), -50.0);
}

TEST_F(Group, CircularMoveGeometryByMode) {
  struct Case {
    MC_CIRC_MODE mode;
    bool angle;
  };
  // The second geometry field depends on the mode: with mcANGLE it holds the angle and two unused
  // words, otherwise the end point. The auxiliary point is sent in all three modes.
  for (const Case c : {Case{mcANGLE, true}, Case{mcBORDER, false}, Case{mcCENTER, false}}) {
    kernel.calls.clear();
    MC_MoveCircularAbsolute_t fb;
    MC_MoveCircularAbsolute_init__(&fb);
    fb.AxesGroup = resolved_group(0);
    fb.CircMode = c.mode;
    fb.AuxPoint = MC_REAL_ARRAY{{1.0f, 2.0f, 3.0f, 4.0f}};
    fb.EndPoint = MC_REAL_ARRAY{{5.0f, 6.0f, 7.0f, 8.0f}};
    fb.PathChoice = mcCOUNTERCLOCKWISE;
    fb.Angle = 90.0f;
    fb.Velocity = 10.0f;
    fb.Jerk = -1.0f;
    fb.Execute = true;
    MC_MoveCircularAbsolute_body__(&fb);
    const MotionCall w = kernel.only("group_cmd_write");
    EXPECT_EQ(w.byte_at(0), kMcAxisGroupCmd_MoveCircularAbsolute);
    EXPECT_EQ(w.byte_at(8), kMcCoordSystem_Machine);
    EXPECT_EQ(w.byte_at(10), kMcCircPath_CounterClockwise);
    EXPECT_EQ(w.byte_at(11), c.mode);
    // Circles use three dimensions. The fourth elements, 4.0 and 8.0, are given but must not
    // appear in the words at 40 and 72.
    EXPECT_EQ(w.byte_at(12), 3);
    EXPECT_EQ(w.real_at(16), 1.0);
    EXPECT_EQ(w.real_at(24), 2.0);
    EXPECT_EQ(w.real_at(32), 3.0);
    EXPECT_EQ(w.real_at(40), 0.0) << "word 3 stays 0";
    if (c.angle) {
      EXPECT_EQ(w.real_at(48), 90.0);
      EXPECT_EQ(w.real_at(56), 0.0);
    } else {
      EXPECT_EQ(w.real_at(48), 5.0);
      EXPECT_EQ(w.real_at(56), 6.0);
      EXPECT_EQ(w.real_at(64), 7.0);
    }
    EXPECT_EQ(w.real_at(72), 0.0);
    EXPECT_EQ(w.real_at(80), 10.0);
    // The dynamics start at 80, so jerk is the fourth real, at 80 + 3 * 8 = 104. Its sign is kept.
    EXPECT_EQ(w.real_at(104), -1.0);
    EXPECT_EQ(w.real_at(112), 0.0);
  }
  MC_MoveCircularRelative_t rel;
  MC_MoveCircularRelative_init__(&rel);
  rel.AxesGroup = resolved_group(0);
  rel.Execute = true;
  MC_MoveCircularRelative_body__(&rel);
  // The command of the last loop turn is still recorded, so the newest entry is the one to look
  // at.
  EXPECT_EQ(kernel.calls_of("group_cmd_write").back().byte_at(0),
            kMcAxisGroupCmd_MoveCircularRelative);
}

TEST_F(Group, MoveFollowsAfterExecuteFallsAndKeepsALateError) {
  MC_MoveDirectAbsolute_t fb;
  MC_MoveDirectAbsolute_init__(&fb);
  fb.AxesGroup = resolved_group(0);
  fb.Position = MC_REAL_ARRAY{{1.0f, 2.0f, 3.0f, 4.0f}};
  fb.Execute = true;
  MC_MoveDirectAbsolute_body__(&fb);
  const MotionCall w = kernel.only("group_cmd_write");
  EXPECT_EQ(w.byte_at(0), kMcAxisGroupCmd_MoveDirectAbsolute);
  EXPECT_EQ(w.byte_at(10), 4);
  EXPECT_EQ(w.real_at(40), 4.0);
  // The direct move has no dynamics inputs, so everything behind the four targets is zero.
  for (size_t i = 48; i < 120; ++i) EXPECT_EQ(w.byte_at(i), 0) << "no dynamics";
  EXPECT_TRUE(fb.Busy && fb.Active);
  // A pending command takes Active away but leaves Busy, so Active can fall again during a move.
  kernel.cmd_state = kMcCmd_Pending;
  MC_MoveDirectAbsolute_body__(&fb);
  EXPECT_FALSE(fb.Active);
  // Dropping Execute does not end the following. The command goes on being polled, which is how
  // the error set below is still noticed.
  fb.Execute = false;
  MC_MoveDirectAbsolute_body__(&fb);
  EXPECT_TRUE(fb.Busy);
  kernel.cmd_state = kMcCmd_Error;
  kernel.groups[0].objects.GroupObject_ErrorCode = 81;
  MC_MoveDirectAbsolute_body__(&fb);
  // With Execute already low there is no further falling edge to clear the error, so it stays over
  // repeated calls until a new rising edge starts the next move.
  MC_MoveDirectAbsolute_body__(&fb);
  EXPECT_TRUE(fb.Error);
  EXPECT_EQ(fb.ErrorID, 1302);
  EXPECT_FALSE(fb.Busy);
  // The old error state has to go before the new edge, so that the next command does not appear to
  // fail as well.
  kernel.cmd_state = kMcCmd_Active;
  fb.Execute = true;
  MC_MoveDirectAbsolute_body__(&fb);
  EXPECT_FALSE(fb.Error);

  MC_MoveDirectRelative_t rel;
  MC_MoveDirectRelative_init__(&rel);
  rel.AxesGroup = resolved_group(0);
  rel.Distance = MC_REAL_ARRAY{{-1.0f, 0.0f, 0.0f, 0.0f}};
  rel.Execute = true;
  MC_MoveDirectRelative_body__(&rel);
  EXPECT_EQ(kernel.calls_of("group_cmd_write").back().byte_at(0),
            kMcAxisGroupCmd_MoveDirectRelative);
  EXPECT_EQ(kernel.calls_of("group_cmd_write").back().real_at(16), -1.0);
}

TEST_F(Group, DirectMove2WritesNonZeroProfilesOfPresentSlots) {
  fill_group(2);
  // 99 is a marker: a slot that still holds it was not written by the block.
  for (int i = 0; i < 4; ++i) kernel.axes[i].objects.AxisObject_ProfileSpeed = 99.0f;
  kernel.axes[2].objects.AxisObject_ProfileSpeed = 99.0f;
  MC_MoveDirectAbsolute_2_t fb;
  MC_MoveDirectAbsolute_2_init__(&fb);
  fb.AxesGroup = resolved_group(0);
  fb.Position = MC_REAL_ARRAY{{1.0f, 2.0f, 3.0f, 4.0f}};
  fb.Velocity = MC_REAL_ARRAY{{10.0f, 0.0f, 30.0f, 40.0f}};
  fb.Acceleration = MC_REAL_ARRAY{{-1.0f, 2.0f, 3.0f, 4.0f}};
  fb.Execute = true;
  MC_MoveDirectAbsolute_2_body__(&fb);
  // All four slots are asked for their axis, but only the two that have one lead to an object list
  // request. The 30.0 meant for slot 2 is dropped without an error.
  EXPECT_EQ(kernel.calls_of("group_get_axis").size(), 4u);
  EXPECT_EQ(kernel.calls_of("axis_get_object_list").size(), 2u);
  EXPECT_EQ(kernel.axes[0].objects.AxisObject_ProfileSpeed, 10.0f);
  EXPECT_EQ(kernel.axes[0].objects.AxisObject_ProfileAcceleration, -1.0f) << "signed";
  EXPECT_EQ(kernel.axes[1].objects.AxisObject_ProfileSpeed, 99.0f) << "zero leaves it";
  EXPECT_EQ(kernel.axes[1].objects.AxisObject_ProfileAcceleration, 2.0f);
  EXPECT_EQ(kernel.axes[2].objects.AxisObject_ProfileSpeed, 99.0f) << "slot 2 has no axis";
  // The command has to come last. The record carries no dynamics, so the profile objects must hold
  // the new values before the move starts.
  EXPECT_EQ(kernel.ops().back(), "group_cmd_write");
  const MotionCall w = kernel.only("group_cmd_write");
  EXPECT_EQ(w.byte_at(0), kMcAxisGroupCmd_MoveDirectAbsolute);
  EXPECT_EQ(w.real_at(40), 4.0) << "all four targets commanded";

  MC_MoveDirectRelative_2_t rel;
  MC_MoveDirectRelative_2_init__(&rel);
  rel.AxesGroup = resolved_group(0);
  // Jerk is the only non-zero profile input, and slot 1 the only one that receives it.
  rel.Jerk = MC_REAL_ARRAY{{0.0f, 5.0f, 0.0f, 0.0f}};
  rel.Execute = true;
  MC_MoveDirectRelative_2_body__(&rel);
  EXPECT_EQ(kernel.axes[1].objects.AxisObject_ProfileJerk, 5.0f);
  EXPECT_EQ(kernel.calls_of("group_cmd_write").back().byte_at(0),
            kMcAxisGroupCmd_MoveDirectRelative);
}

TEST_F(Group, HaltSendsMagnitudesAndItsFallingEdgeClearsAll) {
  MC_GroupHalt_t fb;
  MC_GroupHalt_init__(&fb);
  fb.AxesGroup = resolved_group(0);
  fb.Deceleration = -20.0f;
  fb.Jerk = -2.0f;
  fb.BufferMode = mcBuffered;
  fb.Execute = true;
  MC_GroupHalt_body__(&fb);
  EXPECT_EQ(kernel.ops(), (Ops{"group_cmd_write"}));
  const MotionCall w = kernel.only("group_cmd_write");
  EXPECT_EQ(w.byte_at(0), kMcAxisGroupCmd_Halt);
  EXPECT_EQ(w.byte_at(1), kMcBufferMode_Buffered);
  // The negative inputs arrive as magnitudes: -20 becomes 20 and -2 becomes 2. The linear move, in
  // contrast, passes negative values through.
  EXPECT_EQ(w.real_at(8), 20.0);
  EXPECT_EQ(w.real_at(16), 2.0);
  EXPECT_TRUE(fb.Busy);
  MC_GroupHalt_body__(&fb);
  EXPECT_TRUE(fb.Active);
  // The halt is still running, yet the falling edge clears everything and ends the following. A
  // program that needs to see Done must hold Execute until then.
  fb.Execute = false;
  MC_GroupHalt_body__(&fb);
  EXPECT_FALSE(fb.Busy || fb.Active || fb.Done || fb.Error || fb.CommandAborted);
}

TEST_F(Group, StopHoldsTheRequestAndWaitsForZeroSpeed) {
  kernel.groups[0].objects.GroupObject_StopDeceleration = 1.0f;
  MC_GroupStop_t fb;
  MC_GroupStop_init__(&fb);
  fb.AxesGroup = resolved_group(0);
  fb.Deceleration = -30.0f;
  fb.Execute = true;
  MC_GroupStop_body__(&fb);
  EXPECT_EQ(kernel.ops(), (Ops{"group_control_set"})) << "no speed read in the edge call";
  EXPECT_EQ(kernel.only("group_control_set").u0, 0x04u);
  EXPECT_EQ(kernel.only("group_control_set").u1, 0x04u);
  // The object held 1.0 before, so the block has replaced it with the magnitude of -30.
  EXPECT_EQ(kernel.groups[0].objects.GroupObject_StopDeceleration, 30.0f);
  EXPECT_TRUE(fb.Busy && fb.Active);
  MC_GroupStop_body__(&fb);  // the group is already at rest
  const MotionCall fbk = kernel.only("group_feed_back_read");
  EXPECT_EQ(fbk.u0, 0u);
  EXPECT_TRUE(!fbk.f0 && !fbk.f1 && fbk.f2);
  // The speed variable holds -1 when it is handed over. If the kernel leaves it alone it does not
  // read as zero, so a missing value is not taken for a standstill. The second block below shows
  // this by staying Busy.
  EXPECT_EQ(fbk.r2, -1.0);
  EXPECT_TRUE(fb.Done && fb.Active);
  EXPECT_FALSE(fb.Busy);
  // The stop request is held past Done and withdrawn with the falling edge, so the program decides
  // how long the group stays stopped.
  fb.Execute = false;
  MC_GroupStop_body__(&fb);
  EXPECT_EQ(kernel.group_control_word(0), 0u);
  EXPECT_FALSE(fb.Done || fb.Active);

  MC_GroupStop_t silent;
  MC_GroupStop_init__(&silent);
  silent.AxesGroup = resolved_group(0);
  kernel.groups[0].writes_speed = false;
  silent.Execute = true;
  // One edge call and three polls without a speed value: the block waits on and does not give up.
  for (int i = 0; i < 4; ++i) MC_GroupStop_body__(&silent);
  EXPECT_TRUE(silent.Busy);
}

TEST_F(Group, UnresolvedGroupIs1300ForEveryGroupBlock) {
  MC_MoveLinearAbsolute_t move;
  MC_MoveLinearAbsolute_init__(&move);
  move.AxesGroup = missing_group();
  // Outputs are set by hand to show that the failure clears them. The edge is not taken, so the
  // move would still start once the group resolves with Execute held.
  move.Busy = move.Done = true;
  move.Execute = true;
  MC_MoveLinearAbsolute_body__(&move);
  EXPECT_EQ(move.ErrorID, 1300);
  EXPECT_FALSE(move.Busy || move.Done);
  EXPECT_FALSE(move.execute_d);
  MC_GroupSetOverride_t ov;
  MC_GroupSetOverride_init__(&ov);
  ov.AxesGroup = missing_group();
  ov.Enable = true;
  MC_GroupSetOverride_body__(&ov);
  EXPECT_EQ(ov.ErrorID, 1300);
  // Each block tries the lookup once and makes no further kernel call.
  EXPECT_EQ(kernel.ops(), (Ops{"get_group", "get_group"}));
}

}  // namespace

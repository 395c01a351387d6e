// The simulated motion kernel, axis groups: membership, enable and disable, linear, direct
// and circular moves, halt, stop, overrides and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "motion_sim_fixture.h"

namespace plc::test {
namespace {

using host::motion::kSimRet_GroupEmpty;
using host::motion::kSimRet_GroupFull;
using host::motion::kSimRet_IdentInUse;
using host::motion::kSimRet_NotInGroup;

// The tests work on group 0, whose member axes are numbered so that axis i sits in slot i. Group
// motion can therefore be checked through the single-axis readings of the base fixture.
class GroupSim : public SimFixture {
 protected:
  // Group 0 of axes 0..n-1, added as identifiers X, Y, Z (20..) in reverse order.
  void make_group(uint32_t n, bool enable = true) {
    // Counting down with i-- > 0 ends correctly for an unsigned index. Adding the axes in reverse
    // shows that slots follow the identifiers: axis 0 has 20 and takes the first slot although it
    // is added last.
    for (uint32_t i = n; i-- > 0;) {
      // Each axis must be powered, since enabling a group with an unpowered member is refused.
      power(i);
      ASSERT_EQ(k.group_add_axis(group(0), static_cast<uint8_t>(20 + i), axis(i)), kMc_Success);
    }
    if (!enable) return;
    // The request is only accepted here; the group reaches Standby in the next cycle. A failing
    // ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(k.group_control_set(group(0), kMcGroupCtrl_Enable, kMcGroupCtrl_Enable), kMc_Success);
    k.step();
    ASSERT_EQ(gstatus(0).axis_group_state, kMcAxisGroupState_Standby);
  }
  uint32_t gwrite(const McAxisGroupCmd& c) {
    uint32_t id = 0;
    EXPECT_EQ(k.group_cmd_write(group(0), &c, &id), kMc_Success);
    return id;
  }
  static McAxisGroupCmd linear(double x, double y, double z, double v, double a, bool rel = false) {
    McAxisGroupCmd c{};
    c.name = rel ? kMcAxisGroupCmd_MoveLinearRelative : kMcAxisGroupCmd_MoveLinearAbsolute;
    // Relative and absolute moves are filled in through the same member; the name alone tells the
    // kernel how to read the positions.
    c.move_linear_absolute.coord_system = kMcCoordSystem_Machine;
    // All four coordinates are passed even for smaller groups. The fourth stays zero from the
    // initialisation above.
    c.move_linear_absolute.dimension = 4;
    c.move_linear_absolute.position[0] = x;
    c.move_linear_absolute.position[1] = y;
    c.move_linear_absolute.position[2] = z;
    c.move_linear_absolute.velocity = v;
    c.move_linear_absolute.acceleration = a;
    c.move_linear_absolute.deceleration = a;
    return c;
  }
  static McAxisGroupCmd circle(McCircMode mode, McCircPath path, double a0, double a1, double e0,
                               double e1, double angle) {
    McAxisGroupCmd c{};
    c.name = kMcAxisGroupCmd_MoveCircularAbsolute;
    auto& m = c.move_circular;
    m.coord_system = kMcCoordSystem_Machine;
    m.path = path;
    m.mode = mode;
    m.dimension = 3;
    // What the auxiliary point means depends on the mode: the centre for angle and centre mode, a
    // point on the arc for border mode, and in radius mode the first value is the signed radius.
    m.aux[0] = a0;
    m.aux[1] = a1;
    m.aux[2] = 3.0;
    m.end[2] = 3.0;  // the third axis stays where it is (angle mode ignores it)
    if (mode == kMcCircMode_Angle) {
      m.angle = angle;
    } else {
      m.end[0] = e0;
      m.end[1] = e1;
    }
    m.velocity = 20;
    m.acceleration = 200;
    m.deceleration = 200;
    return c;
  }
  double speed() {
    // A negative start value keeps a failed read from looking like a group at rest.
    double s = -1.0;
    k.group_feedback_read(group(0), 0, nullptr, nullptr, &s);
    return s;
  }
};

TEST_F(GroupSim, MembershipRules) {
  power(0);
  McAxisGroup g = group(0);
  EXPECT_EQ(k.group_add_axis(g, 7, axis(0)), kMc_InvalidAxisIndex);
  EXPECT_EQ(k.group_add_axis(g, 21, nullptr), kMc_InvalidAxis);
  EXPECT_EQ(k.group_add_axis(nullptr, 21, axis(0)), kMc_InvalidAxisGroup);
  // An empty group cannot be enabled.
  EXPECT_EQ(k.group_control_set(g, kMcGroupCtrl_Enable, kMcGroupCtrl_Enable), kSimRet_GroupEmpty);
  EXPECT_EQ(k.group_add_axis(g, 21, axis(0)), kMc_Success);
  EXPECT_EQ(k.group_add_axis(g, 21, axis(1)), kSimRet_IdentInUse);
  // An axis belongs to one group at a time, so a free identifier in another group does not help.
  EXPECT_EQ(k.group_add_axis(group(1), 0, axis(0)), kMc_GroupAxisExist);
  EXPECT_EQ(k.group_add_axis(g, 20, axis(1)), kMc_Success);  // sorts before Y
  McAxis slot0 = nullptr;
  EXPECT_EQ(k.group_get_axis(g, 0, &slot0), kMc_Success);
  // Slots are ordered by identifier and not by time of joining: 20 takes slot 0 and pushes 21,
  // added earlier, to slot 1.
  EXPECT_EQ(slot0, axis(1));
  EXPECT_EQ(k.group_get_axis(g, 2, &slot0), kMc_InvalidAxisIndex);
  EXPECT_EQ(slot0, nullptr);
  EXPECT_EQ(k.group_add_axis(g, 0, axis(2)), kMc_Success);
  EXPECT_EQ(k.group_add_axis(g, 1, axis(3)), kMc_Success);
  // Identifier 2 is free and so is the axis; the refusal comes from the limit of four members.
  EXPECT_EQ(k.group_add_axis(g, 2, axis(4)), kSimRet_GroupFull);
  EXPECT_EQ(gstatus(0).axis_count, 4);
  // Axis 1 (X) is not powered: the enable request is refused and not left set.
  EXPECT_EQ(k.group_control_set(g, kMcGroupCtrl_Enable, kMcGroupCtrl_Enable),
            kMc_AxisInStateDisabled);
  EXPECT_EQ(k.group_remove_axis(g, 5), kSimRet_NotInGroup);
  // Members are removed by identifier, not by slot. That this succeeds also shows the refused
  // enable left the group disabled.
  EXPECT_EQ(k.group_remove_axis(g, 20), kMc_Success);
  EXPECT_EQ(gstatus(0).axis_count, 3);
  EXPECT_EQ(k.group_remove_all_axes(g), kMc_Success);
  EXPECT_EQ(gstatus(0).axis_count, 0);
  EXPECT_EQ(k.group_add_axis(group(1), 0, axis(0)), kMc_Success);  // free again
}

TEST_F(GroupSim, EnableDisableAndWhatAnEnabledGroupRefuses) {
  make_group(2);
  // Membership is frozen while the group is enabled, although it is standing still.
  EXPECT_EQ(k.group_add_axis(group(0), 22, axis(2)), kMc_GroupNotStopped);
  McAxisCmd single = move_abs(5, 10, 10, 10);
  uint32_t id = 0;
  // While the group is enabled its axes take motion commands through the group only.
  EXPECT_EQ(k.axis_cmd_write(axis(0), &single, &id), host::motion::kSimRet_StateForbids);
  k.group_control_set(group(0), kMcGroupCtrl_Enable, 0);  // withdrawing does not disable
  k.step();
  EXPECT_EQ(gstatus(0).axis_group_state, kMcAxisGroupState_Standby);
  // Disabling has a control bit of its own, so it has to be requested explicitly.
  k.group_control_set(group(0), kMcGroupCtrl_Disable, kMcGroupCtrl_Disable);
  k.step(2);
  EXPECT_EQ(gstatus(0).axis_group_state, kMcAxisGroupState_Disabled);
  McAxisGroupCmd c = linear(1, 1, 0, 10, 100);
  EXPECT_EQ(k.group_cmd_write(group(0), &c, &id), kMc_AxisInStateDisabled);
  // The axis is still a member, but with the group disabled it accepts single commands again.
  EXPECT_EQ(k.axis_cmd_write(axis(0), &single, &id), kMc_Success);
}

TEST_F(GroupSim, LinearMoveArrivesTogetherOnAStraightPathWithinAxisLimits) {
  make_group(3);
  // The path is about 51.4 long and Y covers 40 of it, so Y's limit of 5 caps the path speed near
  // 6.4, far below the 100 asked for. The whole group has to slow down to keep the path straight.
  obj(1).AxisObject_MaxMotorSpeed = 5.0f;  // Y is the slow axis
  const uint32_t id = gwrite(linear(30, 40, -12, 100, 400));
  MotionTrace tx, ty, tz;
  double worst = 0.0;
  for (int n = 0; n < 100000 && group_state(0, id) != kMcCmd_Done; ++n) {
    k.step();
    tx.add(pos(0), vel(0));
    ty.add(pos(1), vel(1));
    tz.add(pos(2), vel(2));
    // Same fraction of the way for every axis at every instant: straight and together.
    const double fx = pos(0) / 30.0, fy = pos(1) / 40.0, fz = pos(2) / -12.0;
    worst = std::max({worst, std::fabs(fx - fy), std::fabs(fx - fz)});
    // The group leaves Moving in the cycle that reports the command done, so the state is checked
    // only before that.
    if (group_state(0, id) != kMcCmd_Done) {
      EXPECT_EQ(gstatus(0).axis_group_state, kMcAxisGroupState_Moving);
    }
  }
  ASSERT_EQ(group_state(0, id), kMcCmd_Done);
  EXPECT_EQ(pos(0), 30.0);
  EXPECT_EQ(pos(1), 40.0);
  EXPECT_EQ(pos(2), -12.0);
  EXPECT_EQ(speed(), 0.0);
  EXPECT_LT(worst, 1e-12);
  const double len = std::sqrt(30.0 * 30 + 40 * 40 + 12 * 12);
  // Each axis gets the share of the path's speed and acceleration that its distance has in the
  // length. With Y at 5, X may reach 5 * 30 / 40 = 3.75 and Z 1.5.
  EXPECT_EQ(ty.violation(k.cycle_s(), 5.0, 400.0 * 40 / len), "");
  EXPECT_EQ(tx.violation(k.cycle_s(), 5.0 * 30 / 40, 400.0 * 30 / len), "");
  EXPECT_EQ(tz.violation(k.cycle_s(), 5.0 * 12 / 40, 400.0 * 12 / len), "");
  EXPECT_EQ(gstatus(0).axis_group_state, kMcAxisGroupState_Standby);
  EXPECT_TRUE(gstatus(0).bits.in_position);
}

TEST_F(GroupSim, DirectMoveUsesEachAxisProfile) {
  make_group(2);
  // Both axes travel 20 units, but at 10 and 40 they need about 2 s and 0.5 s. Unlike a linear
  // move, a direct move does not scale the axes to arrive together.
  obj(0).AxisObject_ProfileSpeed = 10.0f;
  obj(1).AxisObject_ProfileSpeed = 40.0f;
  McAxisGroupCmd c{};
  c.name = kMcAxisGroupCmd_MoveDirectRelative;
  c.move_direct_relative.dimension = 4;
  c.move_direct_relative.distance[0] = 20;
  c.move_direct_relative.distance[1] = -20;
  const uint32_t id = gwrite(c);
  // Position and velocity are tested together, because zero velocity alone would also fit an axis
  // that has not started.
  ASSERT_TRUE(run_until([&] { return vel(1) == 0.0 && pos(1) == -20.0; }));
  EXPECT_NE(vel(0), 0.0);  // the slower axis is still on its way
  // The group command stays active until the last axis has arrived.
  EXPECT_EQ(group_state(0, id), kMcCmd_Active);
  ASSERT_TRUE(run_until([&] { return group_state(0, id) == kMcCmd_Done; }));
  EXPECT_EQ(pos(0), 20.0);
}

struct CircleCase {
  const char* name;
  McCircMode mode;
  McCircPath path;
  double a0, a1, e0, e1, angle;
  double cx, cy, end_x, end_y;
};

// GroupSim already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CircleTest : public GroupSim, public ::testing::WithParamInterface<CircleCase> {};

// Start (10, 0) on circles around the origin unless stated.
TEST_P(CircleTest, FollowsTheCircleToItsEnd) {
  const CircleCase& c = GetParam();
  make_group(3);
  // The circles are given in absolute coordinates, so the axes are first set to the start point
  // (10, 0, 3) without moving them.
  k.axis_set_position(axis(0), 10.0, false, false);
  k.axis_set_position(axis(2), 3.0, false, false);
  const uint32_t id = gwrite(circle(c.mode, c.path, c.a0, c.a1, c.e0, c.e1, c.angle));
  MotionTrace tx, ty;
  double worst = 0.0;
  for (int n = 0; n < 100000 && group_state(0, id) != kMcCmd_Done; ++n) {
    k.step();
    tx.add(pos(0), vel(0));
    ty.add(pos(1), vel(1));
    // The distance to the expected centre must stay equal to the starting radius in each cycle. An
    // arc around another centre fails here even if it ends at the right point.
    worst = std::max(worst, std::fabs(std::hypot(pos(0) - c.cx, pos(1) - c.cy) -
                                      std::hypot(10.0 - c.cx, 0.0 - c.cy)));
    EXPECT_EQ(pos(2), 3.0);
  }
  ASSERT_EQ(group_state(0, id), kMcCmd_Done);
  EXPECT_LT(worst, 1e-9);
  EXPECT_NEAR(pos(0), c.end_x, 1e-9);
  EXPECT_NEAR(pos(1), c.end_y, 1e-9);
  EXPECT_EQ(vel(0), 0.0);
  // Neither axis can be faster than the path speed of 20. On a radius of 10 the turn itself takes
  // 20²/10 = 40 of acceleration, well below the bound of 200.
  EXPECT_EQ(tx.violation(k.cycle_s(), 20.0, 200.0), "");
  EXPECT_EQ(ty.violation(k.cycle_s(), 20.0, 200.0), "");
}

// The sign of the radius picks the arc. Counterclockwise from (10, 0) to (0, -10) with radius 10,
// a circle around (10, -10) needs a quarter turn and one around the origin three quarters; -10
// asks for the longer, so the centre is the origin. Angle cases leave the end point at zero, and
// the others leave the angle at zero.
INSTANTIATE_TEST_SUITE_P(
    Modes, CircleTest,
    ::testing::Values(CircleCase{"angle_ccw_quarter", kMcCircMode_Angle,
                                 kMcCircPath_CounterClockwise, 0, 0, 0, 0, 90, 0, 0, 0, 10},
                      CircleCase{"angle_cw_half", kMcCircMode_Angle, kMcCircPath_Clockwise, 0, 0, 0,
                                 0, 180, 0, 0, -10, 0},
                      CircleCase{"center_cw_three_quarters", kMcCircMode_Center,
                                 kMcCircPath_Clockwise, 0, 0, 0, 10, 0, 0, 0, 0, 10},
                      CircleCase{"border_through_top", kMcCircMode_Border, kMcCircPath_Clockwise, 0,
                                 10, -10, 0, 0, 0, 0, -10, 0},
                      CircleCase{"radius_short_ccw", kMcCircMode_Radius,
                                 kMcCircPath_CounterClockwise, 10, 0, 0, 10, 0, 0, 0, 0, 10},
                      CircleCase{"radius_long_ccw", kMcCircMode_Radius,
                                 kMcCircPath_CounterClockwise, -10, 0, 0, -10, 0, 0, 0, 0, -10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GroupSim, ImpossibleCircleEndsInError) {
  make_group(2);
  k.axis_set_position(axis(0), 10.0, false, false);
  // End not on the circle around the centre.
  const uint32_t id = gwrite(circle(kMcCircMode_Center, kMcCircPath_Clockwise, 0, 0, 3, 0, 0));
  k.step();
  EXPECT_EQ(group_state(0, id), kMcCmd_Error);
  EXPECT_EQ(k.group_handle(0) != nullptr, true);
  McGroupObjectList* list = nullptr;
  k.group_get_object_list(group(0), &list);
  EXPECT_EQ(list->GroupObject_ErrorCode, static_cast<uint32_t>(kMc_InvalidParamValue));
  // Border points on one line.
  const uint32_t id2 = gwrite(circle(kMcCircMode_Border, kMcCircPath_Clockwise, 5, 0, 0, 0, 0));
  k.step();
  EXPECT_EQ(group_state(0, id2), kMcCmd_Error);
}

TEST_F(GroupSim, StopAndHaltBringTheGroupToExactRest) {
  make_group(2);
  McGroupObjectList* list = nullptr;
  k.group_get_object_list(group(0), &list);
  // Lower than the move's deceleration of 500, so the bound of 300 on the trace proves that the
  // stop uses this value.
  list->GroupObject_StopDeceleration = 300.0f;
  const uint32_t move = gwrite(linear(500, 500, 0, 50, 500));
  k.step(300);
  EXPECT_GT(speed(), 0.0);
  k.group_control_set(group(0), kMcGroupCtrl_Stop, kMcGroupCtrl_Stop);
  McAxisGroupCmd c = linear(0, 0, 0, 10, 100);
  uint32_t id = 0;
  EXPECT_EQ(k.group_cmd_write(group(0), &c, &id), host::motion::kSimRet_StateForbids);
  MotionTrace tx;
  // run_until calls the condition once after each cycle, so recording inside it captures the whole
  // braking phase.
  ASSERT_TRUE(run_until([&] {
    tx.add(pos(0), vel(0));
    return speed() == 0.0;
  }));
  EXPECT_EQ(group_state(0, move), kMcCmd_CommandAborted);
  // At rest the group stays in Stopping until the stop bit is withdrawn.
  EXPECT_EQ(gstatus(0).axis_group_state, kMcAxisGroupState_Stopping);
  EXPECT_EQ(tx.violation(k.cycle_s(), 50.0, 300.0), "");
  k.group_control_set(group(0), kMcGroupCtrl_Stop, 0);
  k.step();
  EXPECT_EQ(gstatus(0).axis_group_state, kMcAxisGroupState_Standby);

  // An aborting halt while moving.
  gwrite(linear(-500, 500, 0, 50, 500));
  k.step(300);
  McAxisGroupCmd halt{};
  halt.name = kMcAxisGroupCmd_Halt;
  halt.halt.deceleration = 100;
  // Unlike the stop bit, a halt is a command with an identifier: it reports done once the group is
  // at rest and leaves nothing to withdraw.
  const uint32_t h = gwrite(halt);
  ASSERT_TRUE(run_until([&] { return group_state(0, h) == kMcCmd_Done; }));
  EXPECT_EQ(speed(), 0.0);
  EXPECT_EQ(vel(0), 0.0);
  EXPECT_EQ(vel(1), 0.0);
}

// An aborting move on a moving group brakes along the old path, then runs the new one to
// its own target.
TEST_F(GroupSim, AbortingMoveWhileMovingBrakesThenReachesItsTarget) {
  make_group(2);
  const uint32_t first = gwrite(linear(500, 0, 0, 50, 500));
  k.step(300);
  ASSERT_GT(speed(), 0.0);
  const uint32_t second = gwrite(linear(-20, 30, 0, 40, 200));
  // The old move counts as aborted as soon as the new one is written, although the group still has
  // to brake along its path.
  EXPECT_EQ(group_state(0, first), kMcCmd_CommandAborted);
  MotionTrace tx;
  ASSERT_TRUE(run_until([&] {
    tx.add(pos(0), vel(0));
    return group_state(0, second) == kMcCmd_Done;
  }));
  // The group first runs on in the positive direction while braking. The new target is absolute,
  // so the extra distance must not shift where it ends.
  EXPECT_EQ(pos(0), -20.0);
  EXPECT_EQ(pos(1), 30.0);
  EXPECT_EQ(speed(), 0.0);
  // The bounds are those of the first move, the larger of the two in both speed and acceleration.
  EXPECT_EQ(tx.violation(k.cycle_s(), 50.0, 500.0), "");
}

TEST_F(GroupSim, VelocityOverrideSlowsPausesAndResumes) {
  make_group(2);
  EXPECT_EQ(k.group_set_override(group(0), 1.5, 1.0, 1.0), kMc_InvalidParamValue);
  // An acceleration factor of zero is refused because the group could then never change its speed,
  // while a velocity factor of zero is valid and pauses it.
  EXPECT_EQ(k.group_set_override(group(0), 0.5, 0.0, 1.0), kMc_InvalidParamValue);
  const uint32_t id = gwrite(linear(100, 0, 0, 40, 400, true));
  k.step(500);
  // The full speed of 40 is reached after 0.1 s, so the group has long been cruising when the
  // override changes.
  EXPECT_DOUBLE_EQ(speed(), 40.0);
  EXPECT_EQ(k.group_set_override(group(0), 0.5, 1.0, 1.0), kMc_Success);
  k.step(200);
  EXPECT_DOUBLE_EQ(speed(), 20.0);
  EXPECT_EQ(k.group_set_override(group(0), 0.0, 1.0, 1.0), kMc_Success);
  ASSERT_TRUE(run_until([&] { return speed() == 0.0; }));
  k.step(100);
  // A speed of zero caused by the override must not be taken for the end of the move: the command
  // stays active and keeps its remaining distance.
  EXPECT_EQ(group_state(0, id), kMcCmd_Active);  // paused, not done
  EXPECT_LT(pos(0), 100.0);
  EXPECT_EQ(k.group_set_override(group(0), 1.0, 1.0, 1.0), kMc_Success);
  ASSERT_TRUE(run_until([&] { return group_state(0, id) == kMcCmd_Done; }));
  EXPECT_EQ(pos(0), 100.0);
}

TEST_F(GroupSim, FaultsStopTheGroupUntilReset) {
  make_group(2);
  const uint32_t id = gwrite(linear(100, 100, 0, 40, 400));
  k.step(200);
  k.inject_axis_fault(1, 66, false);  // a member's fault becomes the group's
  // The member's fault reaches the group in the next cycle, with the same error code.
  k.step();
  EXPECT_EQ(group_state(0, id), kMcCmd_Error);
  EXPECT_TRUE(gstatus(0).bits.fault);
  EXPECT_EQ(gstatus(0).axis_group_state, kMcAxisGroupState_ErrorStop);
  McGroupObjectList* list = nullptr;
  k.group_get_object_list(group(0), &list);
  EXPECT_EQ(list->GroupObject_ErrorCode, 66u);
  // The group brakes to rest before the reset is requested.
  ASSERT_TRUE(run_until([&] { return speed() == 0.0; }));
  k.group_control_set(group(0), kMcGroupCtrl_Reset, kMcGroupCtrl_Reset);
  k.step();
  EXPECT_FALSE(gstatus(0).bits.fault);
  EXPECT_FALSE(status(1).fault);  // the group reset clears its axes too
  EXPECT_EQ(gstatus(0).axis_group_state, kMcAxisGroupState_Standby);

  // The reset bit is still set from above. A persistent fault holds against it for three cycles
  // and then clears in the first cycle after its cause is gone, so the request acts for as long as
  // it is set.
  k.inject_group_fault(0, 44, true);
  k.step(3);
  EXPECT_TRUE(gstatus(0).bits.fault);
  k.clear_group_fault_cause(0);
  k.step();
  EXPECT_FALSE(gstatus(0).bits.fault);
  // The index is checked even when no output is asked for.
  EXPECT_EQ(k.group_feedback_read(group(0), 5, nullptr, nullptr, nullptr), kMc_InvalidParamValue);
}

}  // namespace
}  // namespace plc::test

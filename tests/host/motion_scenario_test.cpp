// Motion programs in virtual time: the image's motion blocks drive the simulated kernel,
// bound through the host registry as on the controller. Each PLC cycle runs the blocks once
// and then the kernel for the cycles in between; every trajectory is sampled and checked
// against its limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "fake_host.h"
#include "motion_trace.h"
#include "services/motion/motion_api.h"
#include "services/motion/motion_kernel.h"
#include "sys_lib_motion.h"

namespace plc::test {
namespace {

using host::motion::MotionKernel;

constexpr int kKernelCyclesPerPlcCycle = 2;  // PLC task 2 ms, kernel 1 ms

// Ties the image's blocks to one simulated kernel. Time moves only in cycle(), so each test
// decides how many kernel steps lie between two calls of its blocks.
class MotionScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* entries = host::motion::motion_api_entries();
    for (size_t i = 0; i < host::motion::kMotionApiCount; ++i) {
      host.registry.add(entries[i].name, entries[i].fn);
    }
    // The binding outlives the fixture, so the earlier kernel is kept for TearDown to put back.
    // Otherwise the binding would point to a destroyed kernel.
    previous_ = host::motion::bind_motion_kernel(&kernel);
    host.boot();
    // Returns null on success. It comes after the entries are registered and the kernel is bound.
    ASSERT_EQ(sys_lib_load_motion(), nullptr);
  }
  void TearDown() override { host::motion::bind_motion_kernel(previous_); }

  // Only the index is set; both pointers stay null.
  static AXIS_REF axis(int i) { return AXIS_REF{nullptr, nullptr, static_cast<SINT>(i)}; }
  static AXES_GROUP_REF group(int i) {
    return AXES_GROUP_REF{nullptr, nullptr, static_cast<SINT>(i)};
  }

  // One PLC cycle: the program body, then the kernel until the next cycle. Axes in
  // `traced` are sampled after every kernel cycle.
  void cycle(const std::function<void()>& program) {
    program();
    for (int n = 0; n < kKernelCyclesPerPlcCycle; ++n) {
      kernel.step();
      for (int i = 0; i < 4; ++i) {
        // Sampled after every kernel step and not once per PLC cycle, so a limit broken for a
        // single step is still caught.
        const auto s = kernel.axis_sample(i);
        trace[i].add(s.position, s.velocity);
      }
    }
  }
  void cycles(const std::function<void()>& program, int n) {
    for (int i = 0; i < n; ++i) cycle(program);
  }
  // Cycles until `done` holds after a cycle's program; false after `max` cycles.
  bool run_until(const std::function<void()>& program, const std::function<bool()>& done,
                 int max = 20000) {
    // Each pass runs the program twice, before and after the kernel steps. The condition therefore
    // compares block outputs with the same kernel state that pos() and vel() read.
    for (int n = 0; n < max; ++n) {
      cycle(program);
      program();  // outputs as the program sees them in its next cycle
      if (done()) return true;
    }
    return false;
  }
  double pos(int i) const { return kernel.axis_sample(i).position; }
  double vel(int i) const { return kernel.axis_sample(i).velocity; }
  double dt() const { return kernel.cycle_s(); }

  // Leaves Enable TRUE, so a test keeps the axis powered by going on calling the body. Other axes
  // and blocks are not run meanwhile, but the kernel steps and the traces grow. A failed assertion
  // here ends only this helper, not the test.
  void power_on(MC_Power_t& fb, int i) {
    MC_Power_init__(&fb);
    fb.Axis = axis(i);
    fb.Enable = true;
    ASSERT_TRUE(run_until([&] { MC_Power_body__(&fb); }, [&] { return fb.Status; }, 10));
    EXPECT_TRUE(fb.Valid);
    EXPECT_FALSE(fb.Error);
  }

  FakeHost host;
  MotionKernel kernel;
  MotionTrace trace[4];

 private:
  MotionKernel* previous_ = nullptr;
};

TEST_F(MotionScenario, PowerHomeAndMoveAbsolute) {
  MC_Power_t power;
  power_on(power, 0);
  MC_ReadStatus_t status;
  MC_ReadStatus_init__(&status);
  status.Axis = axis(0);
  status.Enable = true;
  MC_ReadStatus_body__(&status);
  EXPECT_TRUE(status.Standstill);
  EXPECT_FALSE(status.IsHomed);

  MC_MoveAbsolute_t move;
  MC_MoveAbsolute_init__(&move);
  move.Axis = axis(0);
  // From 5 the way is 115. Speeding up to 50 at 200 takes 6.25 and braking at 400 takes 3.125, so
  // the move reaches its full speed.
  move.Position = 120.0f;
  move.Velocity = -50.0f;  // the block sends the magnitude
  move.Acceleration = 200.0f;
  move.Deceleration = 400.0f;
  move.Execute = true;
  MC_MoveAbsolute_body__(&move);
  EXPECT_TRUE(move.Error);  // not homed yet
  EXPECT_EQ(move.ErrorID, 1004);
  // The block starts on a rising edge of Execute, so it must see FALSE once before the move can be
  // tried again after homing.
  move.Execute = false;
  MC_MoveAbsolute_body__(&move);

  MC_Home_t home;
  MC_Home_init__(&home);
  home.Axis = axis(0);
  home.Position = 5.0f;
  home.Execute = true;
  ASSERT_TRUE(run_until([&] { MC_Home_body__(&home); }, [&] { return home.Done; }, 10));
  EXPECT_EQ(pos(0), 5.0);
  MC_ReadStatus_body__(&status);
  EXPECT_TRUE(status.IsHomed);
  trace[0].clear();  // homing redefined the position: a step, not motion

  auto program = [&] {
    MC_Power_body__(&power);
    MC_MoveAbsolute_body__(&move);
    MC_ReadStatus_body__(&status);
  };
  move.Execute = true;
  // Latched, because the outputs at the end of the move no longer show that it was running.
  bool moving_seen = false;
  ASSERT_TRUE(run_until(program, [&] {
    moving_seen = moving_seen || (status.DiscreteMotion && move.Active && move.Busy);
    return move.Done;
  }));
  EXPECT_TRUE(moving_seen);
  EXPECT_NEAR(pos(0), 120.0, 1e-9);
  EXPECT_EQ(vel(0), 0.0);
  EXPECT_FALSE(move.Busy);
  for (int n = 0; n < 50; ++n) {  // Done for as long as Execute is held
    cycle(program);
    ASSERT_TRUE(move.Done);
  }
  move.Execute = false;
  cycle(program);
  EXPECT_FALSE(move.Done);
  EXPECT_TRUE(status.Standstill);
  // One limit covers both ramps, so it is the larger of 200 and 400.
  EXPECT_EQ(trace[0].violation(dt(), 50.0, 400.0), "");
}

TEST_F(MotionScenario, MoveVelocityHaltAndStop) {
  MC_Power_t power;
  power_on(power, 0);
  // The stop block below is given no deceleration of its own. This is the highest rate in the
  // test, above 100 for the moves and 150 for the halt, so the trace check uses it.
  kernel.axis_objects(0)->AxisObject_StopDeceleration = 250.0f;
  MC_MoveVelocity_t mv;
  MC_MoveVelocity_init__(&mv);
  mv.Axis = axis(0);
  mv.Velocity = -30.0f;
  mv.Acceleration = 100.0f;
  mv.Deceleration = 100.0f;
  mv.Execute = true;
  MC_ReadActualVelocity_t rv;
  MC_ReadActualVelocity_init__(&rv);
  rv.Axis = axis(0);
  rv.Enable = true;
  MC_Halt_t halt;
  MC_Halt_init__(&halt);
  halt.Axis = axis(0);
  halt.Deceleration = 150.0f;
  MC_Stop_t stop;
  MC_Stop_init__(&stop);
  stop.Axis = axis(0);
  MC_ReadStatus_t status;
  MC_ReadStatus_init__(&status);
  status.Axis = axis(0);
  status.Enable = true;
  // The status blocks run last, so they report what the motion blocks called before them have done
  // in the same cycle.
  auto program = [&] {
    MC_Power_body__(&power);
    MC_MoveVelocity_body__(&mv);
    MC_Halt_body__(&halt);
    MC_Stop_body__(&stop);
    MC_ReadActualVelocity_body__(&rv);
    MC_ReadStatus_body__(&status);
  };
  ASSERT_TRUE(run_until(program, [&] { return mv.InVelocity; }));
  EXPECT_EQ(rv.Velocity, -30.0f);
  EXPECT_TRUE(status.ContinuousMotion);

  halt.Execute = true;
  // Once in velocity the block no longer follows its command, so the halt aborts nothing
  // it reports.
  ASSERT_TRUE(run_until(program, [&] { return halt.Done; }));
  EXPECT_FALSE(mv.Busy);
  EXPECT_EQ(vel(0), 0.0);
  EXPECT_TRUE(status.Standstill);
  // Both Executes go back to FALSE for one cycle, so that the next TRUE is a new rising edge.
  halt.Execute = false;
  mv.Execute = false;
  cycle(program);

  mv.Execute = true;
  ASSERT_TRUE(run_until(program, [&] { return mv.InVelocity; }));
  stop.Execute = true;
  ASSERT_TRUE(run_until(program, [&] { return stop.Done; }));
  EXPECT_EQ(vel(0), 0.0);
  for (int n = 0; n < 20; ++n) {  // held while Execute stays TRUE
    cycle(program);
    EXPECT_TRUE(status.Stopping);
  }
  stop.Execute = false;
  // The first cycle shows the block the falling Execute. The second reads the status after the
  // kernel has stepped.
  cycle(program);
  cycle(program);
  EXPECT_TRUE(status.Standstill);
  EXPECT_EQ(trace[0].violation(dt(), 30.0, 250.0), "");
}

TEST_F(MotionScenario, JogForwardAndBack) {
  MC_Power_t power;
  power_on(power, 0);
  MC_Jog_t jog;
  MC_Jog_init__(&jog);
  jog.Axis = axis(0);
  jog.Velocity = 20.0f;
  jog.Acceleration = 200.0f;
  jog.Deceleration = 200.0f;
  auto program = [&] {
    MC_Power_body__(&power);
    MC_Jog_body__(&jog);
  };
  jog.JogForward = true;
  // 200 PLC cycles are 0.4 s, and the ramp to 20 at 200 takes 0.1 s, so the axis has long been at
  // speed.
  cycles(program, 200);
  EXPECT_DOUBLE_EQ(vel(0), 20.0);
  // Taken before the button is released, so the braking way is not in it.
  const double forward_end = pos(0);
  EXPECT_GT(forward_end, 0.0);
  jog.JogForward = false;
  ASSERT_TRUE(run_until(program, [&] { return jog.Done; }));
  EXPECT_EQ(vel(0), 0.0);

  jog.JogBackward = true;
  cycles(program, 200);
  EXPECT_DOUBLE_EQ(vel(0), -20.0);
  jog.JogBackward = false;
  ASSERT_TRUE(run_until(program, [&] { return jog.Done; }));
  EXPECT_EQ(vel(0), 0.0);
  // Braking forward adds about 1. The way back is about 8: 1 to speed up, 6 at speed and 1 to
  // brake. The axis ends about 7 below forward_end.
  EXPECT_LT(pos(0), forward_end);
  EXPECT_FALSE(jog.Error);
  EXPECT_EQ(trace[0].violation(dt(), 20.0, 200.0), "");
}

TEST_F(MotionScenario, FaultErrorStopAndReset) {
  MC_Power_t power;
  power_on(power, 1);
  // Stands in for MC_Home; without a reference the absolute move would end in error 1004.
  kernel.axis_set_position(kernel.axis_handle(1), 0.0, false, false);  // referenced
  MC_MoveAbsolute_t move;
  MC_MoveAbsolute_init__(&move);
  move.Axis = axis(1);
  move.Position = 1000.0f;
  move.Velocity = 100.0f;
  move.Acceleration = 500.0f;
  move.Deceleration = 500.0f;
  move.Execute = true;
  MC_ReadStatus_t status;
  MC_ReadStatus_init__(&status);
  status.Axis = axis(1);
  status.Enable = true;
  MC_Reset_t reset;
  MC_Reset_init__(&reset);
  reset.Axis = axis(1);
  auto program = [&] {
    MC_Power_body__(&power);
    MC_MoveAbsolute_body__(&move);
    MC_ReadStatus_body__(&status);
    MC_Reset_body__(&reset);
  };
  // 0.2 s, just the time to reach 100 at 500. The axis has covered about 10 of 1000, so the fault
  // strikes in full motion.
  cycles(program, 100);
  ASSERT_TRUE(move.Busy);
  // The blocks report this fault as 1107 and not as the 67 given here. Being persistent, it
  // outlasts a reset until its cause is cleared.
  kernel.inject_axis_fault(1, 67, /*persistent=*/true);
  // The program runs before the kernel steps, so the outputs checked next must show the fault
  // without any kernel cycle in between.
  cycle(program);
  EXPECT_TRUE(move.Error);
  EXPECT_EQ(move.ErrorID, 1107);
  EXPECT_TRUE(status.ErrorStop);
  EXPECT_TRUE(status.Error);
  EXPECT_EQ(status.ErrorID, 1107);

  reset.Execute = true;
  cycles(program, 300);
  EXPECT_TRUE(reset.Busy);  // the cause is still there
  EXPECT_EQ(vel(1), 0.0);   // braked to rest meanwhile
  kernel.clear_axis_fault_cause(1);
  // Execute has stayed TRUE, so the pending reset finishes by itself once the cause is gone.
  ASSERT_TRUE(run_until(
      program, [&] { return reset.Done; }, 10));
  EXPECT_TRUE(status.Standstill);
  EXPECT_FALSE(status.Error);
  EXPECT_EQ(trace[1].violation(dt(), 100.0, 5000.0), "");  // fault reaction: stop deceleration
}

TEST_F(MotionScenario, CamInFollowsTheMasterToInSyncAndEndOfProfile) {
  // Slave rises smoothly by 30 while the master goes from 10 to 50, then dwells to 60.
  static McCamItem table[3];
  std::memset(table, 0, sizeof table);
  table[0].type = kMcCamType_Poly5;
  table[0].master_pos = 10.0f;
  const double w = 40.0, h = 30.0;
  // With x the master's way from 10, the slave follows d x^3 + e x^4 + f x^5. At x = 40 the terms
  // add up to 30 * (10 - 15 + 6) = 30, and speed and acceleration are zero at both ends, so the
  // dwell joins on without a jerkless step being broken.
  table[0].poly5.d = h * 10 / (w * w * w);
  table[0].poly5.e = -h * 15 / (w * w * w * w);
  table[0].poly5.f = h * 6 / (w * w * w * w * w);
  // Ends the curve at master 50 and slave 30. The next point has the same slave position, so the
  // slave rests until 60.
  table[1].type = kMcCamType_EndPoint;
  table[1].master_pos = 50.0f;
  table[1].end.slave_pos = 30.0f;
  table[2].type = kMcCamType_EndPoint;
  table[2].master_pos = 60.0f;
  table[2].end.slave_pos = 30.0f;

  MC_Power_t pm, ps;
  power_on(pm, 0);
  power_on(ps, 1);
  // Puts the master before the table's first position, 10, so the slave must wait at 0. It also
  // references the axis for its absolute move.
  kernel.axis_set_position(kernel.axis_handle(0), 0.0, false, false);
  MC_CamTableSelect_t select;
  MC_CamTableSelect_init__(&select);
  select.Master = axis(0);
  select.Slave = axis(1);
  select.CamTable.table = table;
  select.CamTable.size = 3;
  select.MasterAbsolute = true;
  select.SlaveAbsolute = true;
  select.Execute = true;
  // The selection is complete within this one call, with no kernel step. The cam block below names
  // only the two axes.
  MC_CamTableSelect_body__(&select);
  ASSERT_TRUE(select.Done);
  MC_CamIn_t cam;
  MC_CamIn_init__(&cam);
  cam.Master = axis(0);
  cam.Slave = axis(1);
  cam.Execute = true;
  MC_MoveAbsolute_t master;
  MC_MoveAbsolute_init__(&master);
  master.Axis = axis(0);
  // Beyond the table's end at 60. The ramps take 10 * 10 / (2 * 50) = 1 each, so the master passes
  // the whole profile at constant speed.
  master.Position = 70.0f;
  master.Velocity = 10.0f;
  master.Acceleration = 50.0f;
  master.Deceleration = 50.0f;
  auto program = [&] {
    MC_Power_body__(&pm);
    MC_Power_body__(&ps);
    MC_CamIn_body__(&cam);
    MC_MoveAbsolute_body__(&master);
  };
  // In sync with the master still at rest, since the slave already stands where the table wants
  // it.
  ASSERT_TRUE(run_until(
      program, [&] { return cam.InSync; }, 10));
  EXPECT_TRUE(cam.Busy);
  EXPECT_TRUE(cam.Active);
  master.Execute = true;
  double worst = 0.0;
  ASSERT_TRUE(run_until(program, [&] {
    const double m = pos(0);
    // Outside the curve the slave rests, at 0 up to master 10 and at 30 from master 50 on.
    double expect = m <= 10 ? 0.0 : (m >= 50 ? 30.0 : 0.0);
    if (m > 10 && m < 50) {
      const double s = (m - 10) / w;
      expect = h * (10 * s * s * s - 15 * s * s * s * s + 6 * s * s * s * s * s);
    }
    // Compared in every PLC cycle and not just at the end, so a slave lagging by one kernel cycle
    // would show.
    worst = std::max(worst, std::fabs(pos(1) - expect));
    return cam.EndOfProfile;
  }));
  EXPECT_GE(pos(0), 60.0);
  EXPECT_LT(worst, 1e-4);
  EXPECT_TRUE(cam.InSync);
  EXPECT_EQ(pos(1), 30.0);
  // Peak slave speed 1.875 * 30 / 40 * 10 = 14.1, acceleration 5.77 * 30 / 1600 * 100 = 10.8
  // plus the master's ramps.
  EXPECT_EQ(trace[1].violation(dt(), 14.1, 60.0), "");
  EXPECT_EQ(trace[0].violation(dt(), 10.0, 50.0), "");
}

TEST_F(MotionScenario, GroupOfThreeMovesLinearlyAndStops) {
  MC_Power_t power[3];
  MC_AddAxisToGroup_t add[3];
  const IDENT_IN_GROUP_REF ident[3] = {mcAxis_X, mcAxis_Y, mcAxis_Z};
  for (int i = 0; i < 3; ++i) {
    // Each axis is powered before it joins the group, and each add completes in a single call.
    power_on(power[i], i);
    MC_AddAxisToGroup_init__(&add[i]);
    add[i].AxesGroup = group(0);
    add[i].Axis = axis(i);
    add[i].IdentInGroup = ident[i];
    add[i].Execute = true;
    MC_AddAxisToGroup_body__(&add[i]);
    ASSERT_TRUE(add[i].Done) << add[i].ErrorID;
  }
  MC_GroupEnable_t enable;
  MC_GroupEnable_init__(&enable);
  enable.AxesGroup = group(0);
  enable.Execute = true;
  MC_MoveLinearAbsolute_t line;
  MC_MoveLinearAbsolute_init__(&line);
  line.AxesGroup = group(0);
  line.Position.table[0] = 60.0f;
  line.Position.table[1] = -80.0f;
  line.Position.table[2] = 25.0f;
  // Speed and ramps apply along the path, not to each axis. The path is sqrt(10625), about 103.1
  // long, so X gets 60 / 103.1 of the speed, about 29.1, Y about 38.8 and Z about 12.1.
  line.Velocity = 50.0f;
  line.Acceleration = 250.0f;
  line.Deceleration = 250.0f;
  MC_GroupStop_t stop;
  MC_GroupStop_init__(&stop);
  stop.AxesGroup = group(0);
  stop.Deceleration = 400.0f;
  MC_GroupReadStatus_t gs;
  MC_GroupReadStatus_init__(&gs);
  gs.AxesGroup = group(0);
  gs.Enable = true;
  MC_GroupReadActualPosition_t gp;
  MC_GroupReadActualPosition_init__(&gp);
  gp.AxesGroup = group(0);
  gp.Enable = true;
  auto program = [&] {
    for (auto& p : power) MC_Power_body__(&p);
    MC_GroupEnable_body__(&enable);
    MC_MoveLinearAbsolute_body__(&line);
    MC_GroupStop_body__(&stop);
    MC_GroupReadStatus_body__(&gs);
    MC_GroupReadActualPosition_body__(&gp);
  };
  ASSERT_TRUE(run_until(
      program, [&] { return enable.Done; }, 10));
  EXPECT_TRUE(gs.GroupStandby);

  line.Execute = true;
  double worst = 0.0;
  ASSERT_TRUE(run_until(program, [&] {
    // All three start at 0, so position over target is the fraction of the way done. Y's target is
    // negative, and the division makes its fraction positive.
    const double fx = pos(0) / 60.0, fy = pos(1) / -80.0, fz = pos(2) / 25.0;
    worst = std::max({worst, std::fabs(fx - fy), std::fabs(fx - fz)});
    return line.Done;
  }));
  EXPECT_LT(worst, 1e-12);  // every axis the same fraction of its way: arriving together
  EXPECT_EQ(gp.Position.table[0], 60.0f);
  EXPECT_EQ(gp.Position.table[1], -80.0f);
  EXPECT_EQ(gp.Position.table[2], 25.0f);
  EXPECT_TRUE(gs.GroupStandby);
  EXPECT_TRUE(gs.InPosition);
  const double len = std::sqrt(60.0 * 60 + 80 * 80 + 25 * 25);
  EXPECT_EQ(trace[0].violation(dt(), 50 * 60 / len, 250 * 60 / len), "");
  EXPECT_EQ(trace[1].violation(dt(), 50 * 80 / len, 250 * 80 / len), "");
  EXPECT_EQ(trace[2].violation(dt(), 50 * 25 / len, 250 * 25 / len), "");

  // One cycle with Execute FALSE, so that the next TRUE is a new edge and takes the new target.
  line.Execute = false;
  cycle(program);
  line.Position.table[0] = 0.0f;
  line.Position.table[1] = 0.0f;
  line.Position.table[2] = 0.0f;
  line.Execute = true;
  // 0.8 s of a move that needs about 2.3 s, so the stop meets the group at full path speed, about
  // a third of the way back.
  cycles(program, 400);
  ASSERT_TRUE(line.Busy);
  EXPECT_TRUE(gs.GroupMoving);
  stop.Execute = true;
  ASSERT_TRUE(run_until(program, [&] { return stop.Done; }));
  EXPECT_EQ(vel(0), 0.0);
  EXPECT_EQ(vel(1), 0.0);
  EXPECT_EQ(vel(2), 0.0);
  EXPECT_TRUE(line.CommandAborted);
  // Done alone does not end the stopping state; it lasts while Execute is held.
  EXPECT_TRUE(gs.GroupStopping);
  stop.Execute = false;
  // As with the single axis, the second cycle reads the status after the kernel has stepped past
  // the release.
  cycle(program);
  cycle(program);
  EXPECT_TRUE(gs.GroupStandby);
  EXPECT_FALSE(stop.Done);
  // This trace holds both moves, so its limit is Y's share of the stop's 400, about 310, and no
  // longer that of the line's 250.
  EXPECT_EQ(trace[1].violation(dt(), 50 * 80 / len, 400 * 80 / len), "");
}

}  // namespace
}  // namespace plc::test

// A simulated motion kernel with helpers that build commands and run cycles, for the tests
// of the simulator itself.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "../support/motion_trace.h"
#include "services/motion/motion_kernel.h"

namespace plc::test {

using host::motion::MotionKernel;

// Gives each test a motion kernel of its own and short helpers around its API. A test powers an
// axis, builds a command with move_abs, move_vel or simple, and hands it to write(), whose
// returned id is the key for state() later. The kernel moves on when k.step() is called, which
// here happens inside power(), run_until() and record(), so a command shows its effect after
// stepping and not on writing.
class SimFixture : public ::testing::Test {
 protected:
  MotionKernel k;

  McAxis axis(uint32_t i) { return k.axis_handle(i); }
  McAxisGroup group(uint32_t i) { return k.group_handle(i); }
  // The pointer is dereferenced unchecked, so i must name an axis the kernel has.
  McAxisObjectList& obj(uint32_t i) { return *k.axis_objects(i); }
  double pos(uint32_t i) const { return k.axis_sample(i).position; }
  double vel(uint32_t i) const { return k.axis_sample(i).velocity; }

  void power(uint32_t i, bool on = true) {
    k.axis_control_set(axis(i), kMcAxisCtrl_Enable, on ? kMcAxisCtrl_Enable : 0);
    k.step();
  }

  static McAxisCmd move_abs(double position, double v, double a, double d,
                            McBufferMode mode = kMcBufferMode_Aborting) {
    // Value-initialised, so fields not set below reach the kernel as zero.
    McAxisCmd c{};
    c.name = kMcAxisCmd_MoveAbsolute;
    c.buffer_mode = mode;
    c.move_absolute.position = position;
    c.move_absolute.velocity = v;
    c.move_absolute.acceleration = a;
    c.move_absolute.deceleration = d;
    return c;
  }
  static McAxisCmd move_vel(double v, double a, double d,
                            McBufferMode mode = kMcBufferMode_Aborting) {
    McAxisCmd c{};
    c.name = kMcAxisCmd_MoveVelocity;
    c.buffer_mode = mode;
    c.move_velocity.velocity = v;
    c.move_velocity.acceleration = a;
    c.move_velocity.deceleration = d;
    return c;
  }
  static McAxisCmd simple(McAxisCmdName name, McBufferMode mode = kMcBufferMode_Aborting) {
    McAxisCmd c{};
    c.name = name;
    c.buffer_mode = mode;
    return c;
  }

  uint32_t write(uint32_t i, const McAxisCmd& c) {
    uint32_t id = 0;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(k.axis_cmd_write(axis(i), &c, &id), kMc_Success);
    return id;
  }
  int state(uint32_t i, uint32_t id) {
    McCmdState s;
    s.contant = 0;
    // A failed query gives -1.
    if (k.axis_cmd_get_state(axis(i), id, &s) != kMc_Success) return -1;
    return s.state;
  }
  int group_state(uint32_t g, uint32_t id) {
    McCmdState s;
    s.contant = 0;
    if (k.group_cmd_get_state(group(g), id, &s) != kMc_Success) return -1;
    return s.state;
  }
  McAxisStatus status(uint32_t i) {
    McAxisStatus s;
    // Cleared first because the call's result is not checked.
    s.u32 = 0;
    k.axis_status_get(axis(i), &s);
    return s;
  }
  McAxisGroupStatus gstatus(uint32_t g) {
    McAxisGroupStatus s;
    s.u32 = 0;
    k.group_status_get(group(g), &s);
    return s;
  }

  // Steps until `done` holds (checked after each cycle); false after `max` cycles.
  bool run_until(const std::function<bool()>& done, int max = 100000) {
    for (int n = 0; n < max; ++n) {
      // Steps before asking, so a condition that already holds still costs one cycle.
      k.step();
      if (done()) return true;
    }
    return false;
  }
  // Steps `n` cycles recording axis i.
  void record(uint32_t i, int n, MotionTrace& trace) {
    for (int c = 0; c < n; ++c) {
      k.step();
      // Taken after the step: the starting position is not in the trace.
      trace.add(pos(i), vel(i));
    }
  }
};

}  // namespace plc::test

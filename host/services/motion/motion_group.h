// One simulated axis group: up to four member axes in identifier order, enable and disable
// on the rising edge of their bits, a command queue, and the path motion that moves the
// members while the group is enabled (planned in group_path.cpp).
#pragma once

#include <cstdint>

#include "motion_lib_def.h"
#include "services/motion/command_queue.h"
#include "services/motion/group_path.h"
#include "services/motion/sim_types.h"

namespace plc::host::motion {

struct Axis;

struct GroupMember {
  uint8_t ident = 0;
  Axis* axis = nullptr;
};

struct Group {
  // A fresh, empty group at `index` that reads the time from `clock`.
  void init(uint32_t index, const Clock* clock);

  // ---- Operations (the handle already resolved) -------------------------------------
  McRet add_axis(uint8_t identifier, Axis* axis);
  McRet get_axis(uint8_t slot, McAxis* axis) const;
  McRet remove_axis(uint8_t identifier);
  McRet remove_all_axes();
  McRet feedback(uint8_t count, McReal* positions, McReal* velocities, McReal* path_speed) const;
  McRet control_set(uint32_t bit_mask, uint32_t bit_set);
  // Factors of the commanded velocity, acceleration and jerk.
  McRet set_override(McReal velocity, McReal acceleration, McReal jerk);
  McRet write_object(const McObject& object);
  McRet read_object(McObject* object);
  McRet write_command(const McAxisGroupCmd& cmd, uint32_t* id);
  McRet command_state(uint32_t id, McCmdState* state) const;

  // ---- The kernel cycle ---------------------------------------------------------------
  // Before time moves: disable, enable, stop and reset requests, member faults, the queue.
  void step_control();
  // After time moved (enabled groups only): the members follow the motion.
  void step_motion();
  // At the end of the cycle: speed and status word as the programs read them.
  void end_cycle();

  // ---- State --------------------------------------------------------------------------
  bool moving() const;
  McAxisGroupState state() const;
  uint32_t status_word() const;

  // ---- Used by the kernel and the test inputs -----------------------------------------
  void fault_with(uint32_t code, bool persistent);
  void abort_commands(McCmdStateValue active_state);
  // stop_all: commands aborted, a moving group brakes along its path.
  void stop_now();
  // The members hold where they are and take single-axis commands again.
  void release_axes();

  bool exists = false;
  uint32_t index = 0;
  McGroupObjectList obj{};
  const Clock* clock = nullptr;
  GroupMember members[MC_GROUP_AXIS_SLOTS];
  uint8_t count = 0;

  uint32_t control = 0;
  bool enable_request = false, disable_request = false;
  bool enabled = false;
  bool fault = false, fault_persistent = false;
  bool stop_latched = false;
  bool disabling = false;

  bool active = false;
  uint32_t active_id = 0;
  Ring<GroupRequest> queue;
  CommandLog log;
  GroupMotion motion;
  double speed = 0.0, speed_prev = 0.0;

  double vel_factor = 1.0, acc_factor = 1.0, jerk_factor = 1.0;

 private:
  McRet check_admission(const McAxisGroupCmd& cmd) const;
  McRet check_values(const McAxisGroupCmd& cmd) const;
  McRet check_limits(const McAxisGroupCmd& cmd, uint8_t dimension) const;
  McRet check_enable() const;
  double stop_deceleration() const;
  void renumber_slots();

  void apply_disable();
  void apply_enable();
  void apply_stop();
  void apply_reset();
  void watch_members();
  void run_queue();
  // Deceleration of the brake before `cmd` starts on a moving group.
  double transition_deceleration(const McAxisGroupCmd& cmd) const;

  // Path planning and following (group_path.cpp).
  void plan_command(const McAxisGroupCmd& cmd);
  uint32_t plan_direct(const McAxisGroupCmd& cmd, const double* start);
  uint32_t plan_path(const McAxisGroupCmd& cmd, const double* start);
  void plan_linear(const McAxisGroupCmd& cmd, const double* start);
  uint32_t plan_arc(const GroupCircularParams& c, bool relative, const double* start);
  void limit_arc(double sweep);
  void replan();
  void brake(int why, double dec);
  void drive_axes();
  bool motion_finished() const;
  bool targets_reached() const;
  void rest();

  void fail_command(uint32_t code);
  void finish_command(McCmdStateValue state);
};

}  // namespace plc::host::motion

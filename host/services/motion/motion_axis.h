// One simulated axis: its object list, the PLCopen state machine driven by the control
// word, its command queue, and the trajectory (or cam) it follows. The kernel resolves
// handles and calls these operations; a group that owns the axis moves it directly.
#pragma once

#include <cstdint>

#include "motion_lib_def.h"
#include "services/motion/cam_profile.h"
#include "services/motion/command_queue.h"
#include "services/motion/sim_types.h"
#include "services/motion/trajectory.h"

namespace plc::host::motion {

struct Group;

// The parameter records of the axis commands, by the union member that holds them.
using AxisHaltParams = decltype(McAxisCmd::halt);
using AxisVelocityParams = decltype(McAxisCmd::move_velocity);
using AxisCamInParams = decltype(McAxisCmd::cam_in);

struct Axis {
  // A fresh axis at `index` that reads the time from `clock`.
  void init(uint32_t index, const Clock* clock);

  // ---- Operations (the handle already resolved) -------------------------------------
  McRet control_set(uint32_t bit_mask, uint32_t bit_set);
  void feedback(McReal* position, McReal* velocity, McReal* accel) const;
  McRet set_position(McReal position, bool relative, bool queued);
  McRet select_cam(Axis* master, McCamItem* table, uint32_t size, bool periodic,
                   bool master_absolute, bool slave_absolute);
  McRet write_object(const McObject& object, bool queued);
  McRet read_object(McObject* object);
  // `cam_master` is the resolved master of a CamIn (null when it did not resolve).
  McRet write_command(const McAxisCmd& cmd, Axis* cam_master, uint32_t* id);
  McRet command_state(uint32_t id, McCmdState* state) const;

  // ---- The kernel cycle ---------------------------------------------------------------
  // Before time moves: reset, power, stop and preset requests, then the queue.
  void step_control();
  void run_queue();
  // After time moved: the trajectory, or the cam, then limits and locked directions.
  void step_motion();
  void step_cam();
  void check_soft_limits();
  void check_locked_direction();
  // stop_all: commands aborted, a moving axis brakes.
  void stop_now();

  // ---- State --------------------------------------------------------------------------
  McAxisState state() const;
  uint32_t status_word() const;
  void update_objects();
  bool in_enabled_group() const;
  // -1 when the encoder counts the other way (the invert bit), else 1.
  double count_sign() const;

  // ---- Used by the kernel, the group and the test inputs ------------------------------
  void fault_with(uint32_t code, bool persistent);
  void abort_commands(McCmdStateValue active_state);
  void brake(int why, double dec);
  void hold();
  // Redefines the coordinate by `delta` without changing the motion.
  void shift(double delta);
  double stop_deceleration() const;
  // Stops following a cam master (the cam command itself is ended by the caller).
  void drop_cam();

  bool exists = false;
  uint32_t index = 0;
  McAxisObjectList obj{};
  const Clock* clock = nullptr;

  // Trajectory state at the current kernel time (logical coordinates).
  double p = 0.0, v = 0.0, a = 0.0;
  double offset = 0.0;  // logical minus machine position
  int purpose = kIdle;
  Profile profile = Profile::hold(0.0);
  uint64_t profile_start = 0;

  bool active = false;
  uint32_t active_id = 0;
  Ring<AxisRequest> queue;
  CommandLog log;

  uint32_t control = 0;
  bool ready = true;
  bool power_on = false;
  bool fault = false;
  bool fault_persistent = false;
  bool stop_latched = false;
  bool homed = false;
  double home_switch = 0.0;
  bool soft_pos = false, soft_neg = false;
  bool cam_end = false;

  // Cam selected by axis_select_cam.
  const McCamItem* cam_table = nullptr;
  uint32_t cam_size = 0;
  bool cam_periodic = false, cam_master_absolute = true, cam_slave_absolute = true;
  Axis* cam_master = nullptr;
  // Cam being followed.
  CamProfile cam;
  Axis* master = nullptr;
  double master_origin = 0.0, master_offset = 0.0, master_scaling = 1.0;
  double slave_origin = 0.0, slave_offset = 0.0, slave_scaling = 1.0, cam_f0 = 0.0;
  bool slave_relative = false, in_sync = false;
  double cam_shift = 0.0, cam_target_prev = 0.0;

  Group* group = nullptr;
  uint8_t group_slot = 0;

  uint32_t reject_count = 0;
  McRet reject_code = kMc_Success;

 private:
  // A trajectory planned for a command, or the error code that ends the command instead.
  struct Plan {
    Profile profile;
    int purpose = kMove;
    uint32_t error = 0;
  };

  McRet check_admission(const McAxisCmd& cmd) const;
  McRet check_values(const McAxisCmd& cmd, const Axis* cam_master) const;
  McRet check_move(const McAxisCmd& cmd) const;
  McRet check_velocity(const AxisVelocityParams& m) const;
  McRet check_cam_in(const AxisCamInParams& c, const Axis* cam_master) const;

  void start_motion(const McAxisCmd& cmd, Axis* cam_master);
  Plan plan_home();
  Plan plan_halt(const AxisHaltParams& h) const;
  Plan plan_move(const McAxisCmd& cmd) const;
  Plan plan_velocity(const AxisVelocityParams& m) const;
  void start_cam(const AxisCamInParams& c, Axis* cam_master);
  void cam_out();
  void fail_command(uint32_t code);
  bool direction_locked(int direction) const;
  // Position targets are checked against the software limits once the axis has a reference.
  bool soft_limits_active() const;

  void apply_reset();
  void apply_power();
  void apply_stop();
  void apply_preset();
  void end_profile();
  void follow_cam(double target);
  void catch_up_cam(double target, double target_v);

  void set_profile(const Profile& next, int why);
  void finish_command(McCmdStateValue state);
};

}  // namespace plc::host::motion

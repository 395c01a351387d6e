// The simulated motion kernel of the PC host: axes with the PLCopen state machine, command
// queues with identifiers and states, trapezoidal trajectories, homing, position set,
// encoder preset, touch probe, software limits, cams, and groups of up to four axes with
// linear, direct and circular moves. It keeps the names, records, bits and result codes
// the image's motion library relies on; docs/motion.md lists the choices it makes where
// the library leaves the kernel free.
//
// The kernel is a plain object: the operations are methods with the signatures of the
// kernel API (motion_api.h binds them to the "Motion:" names), and step() advances one
// kernel cycle. It takes no lock: callers serialise operations and steps, as the host's
// scheduler does for image entries and service ticks.
//
// This class owns the axes and groups, turns handles into them and runs the cycle; what an
// axis or group does lives in motion_axis.h and motion_group.h (path planning in
// group_path.h), object access in object_list.h, queues and command states in
// command_queue.h, the test inputs in sim_inputs.h, and the tuning numbers in
// motion_tuning.h.
#pragma once

#include <cstdint>
#include <memory>

#include "motion_lib_def.h"
#include "services/motion/motion_tuning.h"
#include "services/motion/sim_types.h"
#include "services/motion/trajectory.h"

namespace plc::host::motion {

struct Axis;
struct Group;

struct KernelConfig {
  uint32_t axes = kDefaultAxisCount;     // axes 0 .. axes-1 exist from the start
  uint32_t groups = kDefaultGroupCount;  // groups 0 .. groups-1 exist from the start (empty)
  uint64_t cycle_us = kDefaultCycleUs;   // kernel cycle
};

class MotionKernel {
 public:
  static constexpr uint32_t kMaxAxes = kMaxAxisCount;
  static constexpr uint32_t kMaxGroups = kMaxGroupCount;
  static constexpr uint32_t kQueueDepth = kCommandQueueDepth;
  static constexpr uint32_t kHistory = kCommandHistory;

  explicit MotionKernel(const KernelConfig& config = {});
  ~MotionKernel();
  MotionKernel(const MotionKernel&) = delete;
  MotionKernel& operator=(const MotionKernel&) = delete;

  // ---- The kernel operations -----------------------------------------------------------
  McRet get_axis(McAxis* axis, uint8_t index);
  McRet get_group(McAxisGroup* group, uint8_t index);
  McRet stop_all();
  McRet create_axis(McAxis* axis);
  McRet destroy_axis(McAxis* axis);
  McRet create_group(McAxisGroup* group);
  McRet destroy_group(McAxisGroup* group);
  McRet axis_get_object_list(McAxis axis, McAxisObjectList** list);
  McRet axis_object_write(McAxis axis, const McObject* object, bool queued);
  McRet axis_object_read(McAxis axis, McObject* object);
  McRet axis_control_set(McAxis axis, uint32_t bit_mask, uint32_t bit_set);
  McRet axis_status_get(McAxis axis, McAxisStatus* status);
  McRet axis_cmd_write(McAxis axis, const McAxisCmd* cmd, uint32_t* id);
  McRet axis_cmd_get_state(McAxis axis, uint32_t id, McCmdState* state);
  McRet axis_feedback_read(McAxis axis, McReal* position, McReal* velocity, McReal* accel);
  McRet axis_set_position(McAxis axis, McReal position, bool relative, bool queued);
  McRet axis_select_cam(McAxis slave, McAxis master, McCamItem* table, uint32_t size, bool periodic,
                        bool master_absolute, bool slave_absolute);
  McRet group_add_axis(McAxisGroup group, uint8_t identifier, McAxis axis);
  McRet group_get_axis(McAxisGroup group, uint8_t slot, McAxis* axis);
  McRet group_remove_axis(McAxisGroup group, uint8_t identifier);
  McRet group_remove_all_axes(McAxisGroup group);
  McRet group_get_object_list(McAxisGroup group, McGroupObjectList** list);
  McRet group_object_write(McAxisGroup group, const McObject* object, bool queued);
  McRet group_object_read(McAxisGroup group, McObject* object);
  McRet group_feedback_read(McAxisGroup group, uint8_t count, McReal* positions, McReal* velocities,
                            McReal* speed);
  McRet group_control_set(McAxisGroup group, uint32_t bit_mask, uint32_t bit_set);
  McRet group_status_get(McAxisGroup group, McAxisGroupStatus* status);
  McRet group_cmd_write(McAxisGroup group, const McAxisGroupCmd* cmd, uint32_t* id);
  McRet group_cmd_get_state(McAxisGroup group, uint32_t id, McCmdState* state);
  McRet group_set_override(McAxisGroup group, McReal velocity_factor, McReal acceleration_factor,
                           McReal jerk_factor);

  // ---- Time ----------------------------------------------------------------------------
  uint64_t cycle_us() const { return cycle_us_; }
  double cycle_s() const { return clock_.dt; }
  uint64_t cycles() const { return clock_.cycle; }
  // One kernel cycle.
  void step();
  void step(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) step();
  }
  // Runs the cycles due up to host time `now_us`; the first call only sets the origin. A
  // host that fell far behind (a stalled real-time thread) skips cycles rather than
  // running a burst.
  void advance_to(uint64_t now_us);

  // ---- Inputs and faults for tests (false for an axis or group that does not exist) -----
  // Defined in sim_inputs.cpp.
  // A fault with kernel error `code`: the axis brakes to rest in ErrorStop. A persistent
  // fault survives reset requests until its cause is cleared.
  bool inject_axis_fault(uint32_t index, uint32_t code, bool persistent = false);
  bool clear_axis_fault_cause(uint32_t index);
  bool inject_group_fault(uint32_t index, uint32_t code, bool persistent = false);
  bool clear_group_fault_cause(uint32_t index);
  // The next `count` command writes (axis_cmd_write) return `code`.
  bool reject_axis_commands(uint32_t index, McRet code, uint32_t count = 1);
  bool set_axis_ready(uint32_t index, bool ready);
  // Machine position of the home switch (default 0.0) that homing modes other than 0 seek.
  bool set_home_switch(uint32_t index, double machine_position);
  // A probe input edge: captures for an armed touch probe, presets for a waiting preset.
  bool probe_event(uint32_t index, uint32_t probe, bool rising);

  // ---- Observation -----------------------------------------------------------------------
  bool axis_exists(uint32_t index) const;
  MotionSample axis_sample(uint32_t index) const;
  McAxisState axis_state(uint32_t index) const;
  McAxisObjectList* axis_objects(uint32_t index);
  McAxis axis_handle(uint32_t index);
  McAxisGroup group_handle(uint32_t index);

 private:
  Axis* axis_of(McAxis handle) const;
  Group* group_of(McAxisGroup handle) const;
  Axis* axis_at(uint32_t index);
  Group* group_at(uint32_t index);

  // The two halves of a cycle: requests and new commands act from the state at the
  // current time, then time moves on and every trajectory is sampled.
  void act_on_requests();
  void move();

  uint64_t cycle_us_;
  Clock clock_;
  bool time_started_ = false;
  uint64_t next_due_us_ = 0;
  std::unique_ptr<Axis[]> axes_;
  std::unique_ptr<Group[]> groups_;
};

}  // namespace plc::host::motion

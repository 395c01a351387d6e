/*
 * Owns fixed arrays of axes and groups, hands out the addresses of their slots as handles, and
 * drives them through the kernel cycle. Operations resolve a handle to a live slot and then pass
 * the call to that axis or group, so bad handles are turned away here while the rules of motion
 * are decided there. Host time enters through advance_to, which runs step for the cycles due; step
 * lets requests act, moves the shared clock on and then moves everything. Slots are recycled
 * through their exists flag and stay allocated as long as the kernel lives.
 */
#include "services/motion/motion_kernel.h"

#include <algorithm>
#include <cstdint>

#include "services/motion/motion_axis.h"
#include "services/motion/motion_group.h"

namespace plc::host::motion {

namespace {

// Handles are addresses inside the kernel's own arrays: a foreign or stale value is
// recognised without dereferencing it.
template <typename T>
T* slot_of(const void* handle, T* base, uint32_t slots) {
  // The comparison is done on integers because ordering pointers into unrelated objects is not
  // defined by C++. If T took 400 bytes, an offset of 800 would be slot 2, while 900 would fail
  // the remainder test.
  const auto u = reinterpret_cast<uintptr_t>(handle);
  const auto b = reinterpret_cast<uintptr_t>(base);
  // A null handle ends here as well. Without this test the unsigned subtraction would wrap to a
  // huge offset.
  if (u < b) return nullptr;
  const uintptr_t diff = u - b;
  if (diff % sizeof(T) != 0 || diff / sizeof(T) >= slots) return nullptr;
  T* item = &base[diff / sizeof(T)];
  // Only now is memory read, and the address is known to be a slot of the array, so this is valid
  // for a destroyed object too.
  return item->exists ? item : nullptr;
}

}  // namespace

// ---- Construction and handles ----------------------------------------------------------

MotionKernel::MotionKernel(const KernelConfig& config)
    : cycle_us_(config.cycle_us == 0 ? kDefaultCycleUs : config.cycle_us),
      axes_(new Axis[kMaxAxes]),
      groups_(new Group[kMaxGroups]) {
  // The default cycle of 1000 us gives a dt of 0.001 s. Every axis and group initialised by this
  // class is handed the address of this one clock.
  clock_.dt = static_cast<double>(cycle_us_) * 1e-6;
  // A larger request is cut to the array size, so 200 axes become 128. All slots are allocated
  // whatever the count, and those beyond it are left for create_axis.
  const uint32_t axes = std::min(config.axes, kMaxAxes);
  const uint32_t groups = std::min(config.groups, kMaxGroups);
  for (uint32_t i = 0; i < axes; ++i) axes_[i].init(i, &clock_);
  for (uint32_t i = 0; i < groups; ++i) groups_[i].init(i, &clock_);
}

// Defined here because the header only declares Axis and Group, and deleting the arrays needs the
// complete types.
MotionKernel::~MotionKernel() = default;

// The bound is the array size and not the configured count, since create_axis may have filled a
// slot beyond that count.
Axis* MotionKernel::axis_of(McAxis handle) const { return slot_of(handle, axes_.get(), kMaxAxes); }

Group* MotionKernel::group_of(McAxisGroup handle) const {
  return slot_of(handle, groups_.get(), kMaxGroups);
}

// The range test has to come first, as it guards the array access that follows it.
Axis* MotionKernel::axis_at(uint32_t index) {
  return index < kMaxAxes && axes_[index].exists ? &axes_[index] : nullptr;
}

Group* MotionKernel::group_at(uint32_t index) {
  return index < kMaxGroups && groups_[index].exists ? &groups_[index] : nullptr;
}

// The handle is the plain slot address, the form that slot_of turns back into an index.
McAxis MotionKernel::axis_handle(uint32_t index) {
  Axis* ax = axis_at(index);
  return ax != nullptr ? reinterpret_cast<McAxis>(ax) : nullptr;
}

McAxisGroup MotionKernel::group_handle(uint32_t index) {
  Group* g = group_at(index);
  return g != nullptr ? reinterpret_cast<McAxisGroup>(g) : nullptr;
}

// An index without an axis still overwrites the output with null, so the caller is not left
// holding an earlier handle.
McRet MotionKernel::get_axis(McAxis* axis, uint8_t index) {
  if (axis == nullptr) return kMc_InvalidParamValue;
  *axis = axis_handle(index);
  return *axis != nullptr ? kMc_Success : kMc_InvalidAxisIndex;
}

McRet MotionKernel::get_group(McAxisGroup* group, uint8_t index) {
  if (group == nullptr) return kMc_InvalidParamValue;
  *group = group_handle(index);
  // A missing group gives the same result code as a missing axis does in get_axis.
  return *group != nullptr ? kMc_Success : kMc_InvalidAxisIndex;
}

// Takes the lowest free slot: with the 8 default axes and none destroyed, the first call yields
// index 8. The output is cleared beforehand, so it is null when all slots are taken.
McRet MotionKernel::create_axis(McAxis* axis) {
  if (axis == nullptr) return kMc_InvalidParamValue;
  *axis = nullptr;
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    if (!axes_[i].exists) {
      axes_[i].init(i, &clock_);
      *axis = reinterpret_cast<McAxis>(&axes_[i]);
      return kMc_Success;
    }
  }
  return kMc_OutOfMemory;
}

// Takes the handle by address so that it can be nulled on success. A refused call leaves both the
// handle and the axis as they were.
McRet MotionKernel::destroy_axis(McAxis* axis) {
  if (axis == nullptr) return kMc_InvalidParamValue;
  Axis* ax = axis_of(*axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  // A group keeps pointers to its members, so an axis must leave its group before its slot can be
  // given up.
  if (ax->group != nullptr) return kMc_GroupAxisExist;
  if (ax->power_on || ax->v != 0.0) return kSimRet_StateForbids;
  // Slaves hold a plain pointer to their master. Left in place, it would point to a free slot, or
  // to an unrelated axis once the slot is used again.
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    Axis& other = axes_[i];
    if (other.cam_master == ax) other.cam_master = nullptr;
  }
  // Only the flag changes. The slot is set up afresh by init when create_axis picks it again.
  ax->exists = false;
  *axis = nullptr;
  return kMc_Success;
}

McRet MotionKernel::create_group(McAxisGroup* group) {
  if (group == nullptr) return kMc_InvalidParamValue;
  *group = nullptr;
  for (uint32_t i = 0; i < kMaxGroups; ++i) {
    if (!groups_[i].exists) {
      groups_[i].init(i, &clock_);
      *group = reinterpret_cast<McAxisGroup>(&groups_[i]);
      return kMc_Success;
    }
  }
  return kMc_OutOfMemory;
}

McRet MotionKernel::destroy_group(McAxisGroup* group) {
  if (group == nullptr) return kMc_InvalidParamValue;
  Group* g = group_of(*group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  // An enabled group is stepped every cycle, so it has to be disabled before its slot is freed.
  if (g->enabled) return kMc_GroupNotStopped;
  g->release_axes();
  // destroy_axis refuses an axis whose group pointer is set, so each member's pointer is cleared
  // here. The loop reads count and members after release_axes and relies on that call leaving them
  // in place.
  for (uint8_t i = 0; i < g->count; ++i) g->members[i].axis->group = nullptr;
  g->exists = false;
  *group = nullptr;
  return kMc_Success;
}

// ---- Axis operations: the handle resolved, the rest is the axis's ----------------------

McRet MotionKernel::axis_get_object_list(McAxis axis, McAxisObjectList** list) {
  // The output pointer is tested before the handle, so a call with both wrong reports the
  // parameter and not the axis. The pointer handed out leads to the live list, and writes through
  // it bypass the checks made for axis_object_write.
  if (list == nullptr) return kMc_InvalidParamValue;
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  *list = &ax->obj;
  return kMc_Success;
}

McRet MotionKernel::axis_object_write(McAxis axis, const McObject* object, bool queued) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  if (object == nullptr) return kMc_InvalidParamValue;
  return ax->write_object(*object, queued);
}

McRet MotionKernel::axis_object_read(McAxis axis, McObject* object) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  if (object == nullptr) return kMc_InvalidParamValue;
  return ax->read_object(object);
}

McRet MotionKernel::axis_control_set(McAxis axis, uint32_t bit_mask, uint32_t bit_set) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  return ax->control_set(bit_mask, bit_set);
}

McRet MotionKernel::axis_status_get(McAxis axis, McAxisStatus* status) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  if (status == nullptr) return kMc_InvalidParamValue;
  status->u32 = ax->status_word();
  return kMc_Success;
}

McRet MotionKernel::axis_cmd_write(McAxis axis, const McAxisCmd* cmd, uint32_t* id) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  if (cmd == nullptr) return kMc_InvalidParamValue;
  // An axis has no access to the arrays, so the master handle is resolved here. It is read for
  // CamIn only; a master that cannot be resolved reaches write_command as null, just as for other
  // commands, and the decision is left to the axis.
  Axis* master = cmd->name == kMcAxisCmd_CamIn ? axis_of(cmd->cam_in.master) : nullptr;
  return ax->write_command(*cmd, master, id);
}

McRet MotionKernel::axis_cmd_get_state(McAxis axis, uint32_t id, McCmdState* state) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  if (state == nullptr) return kMc_InvalidParamValue;
  return ax->command_state(id, state);
}

McRet MotionKernel::axis_feedback_read(McAxis axis, McReal* position, McReal* velocity,
                                       McReal* accel) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  ax->feedback(position, velocity, accel);
  return kMc_Success;
}

McRet MotionKernel::axis_set_position(McAxis axis, McReal position, bool relative, bool queued) {
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  return ax->set_position(position, relative, queued);
}

McRet MotionKernel::axis_select_cam(McAxis slave, McAxis master, McCamItem* table, uint32_t size,
                                    bool periodic, bool master_absolute, bool slave_absolute) {
  Axis* s = axis_of(slave);
  Axis* m = axis_of(master);
  // Unlike a CamIn command, selecting a cam table is refused right here when the master does not
  // resolve.
  if (s == nullptr || m == nullptr) return kMc_InvalidAxis;
  return s->select_cam(m, table, size, periodic, master_absolute, slave_absolute);
}

// ---- Group operations ------------------------------------------------------------------

McRet MotionKernel::group_add_axis(McAxisGroup group, uint8_t identifier, McAxis axis) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  Axis* ax = axis_of(axis);
  if (ax == nullptr) return kMc_InvalidAxis;
  return g->add_axis(identifier, ax);
}

McRet MotionKernel::group_get_axis(McAxisGroup group, uint8_t slot, McAxis* axis) {
  Group* g = group_of(group);
  // Cleared before the group is checked, so the caller gets null even when the group handle is
  // invalid.
  if (axis != nullptr) *axis = nullptr;
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (axis == nullptr) return kMc_InvalidParamValue;
  return g->get_axis(slot, axis);
}

McRet MotionKernel::group_remove_axis(McAxisGroup group, uint8_t identifier) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  return g->remove_axis(identifier);
}

McRet MotionKernel::group_remove_all_axes(McAxisGroup group) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  return g->remove_all_axes();
}

McRet MotionKernel::group_get_object_list(McAxisGroup group, McGroupObjectList** list) {
  if (list == nullptr) return kMc_InvalidParamValue;
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  *list = &g->obj;
  return kMc_Success;
}

McRet MotionKernel::group_object_write(McAxisGroup group, const McObject* object, bool queued) {
  (void)queued;  // group parameters take effect at the next command in any case
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (object == nullptr) return kMc_InvalidParamValue;
  return g->write_object(*object);
}

McRet MotionKernel::group_object_read(McAxisGroup group, McObject* object) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (object == nullptr) return kMc_InvalidParamValue;
  return g->read_object(object);
}

McRet MotionKernel::group_feedback_read(McAxisGroup group, uint8_t count, McReal* positions,
                                        McReal* velocities, McReal* speed) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  return g->feedback(count, positions, velocities, speed);
}

McRet MotionKernel::group_control_set(McAxisGroup group, uint32_t bit_mask, uint32_t bit_set) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  return g->control_set(bit_mask, bit_set);
}

McRet MotionKernel::group_status_get(McAxisGroup group, McAxisGroupStatus* status) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (status == nullptr) return kMc_InvalidParamValue;
  status->u32 = g->status_word();
  return kMc_Success;
}

McRet MotionKernel::group_cmd_write(McAxisGroup group, const McAxisGroupCmd* cmd, uint32_t* id) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (cmd == nullptr) return kMc_InvalidParamValue;
  return g->write_command(*cmd, id);
}

McRet MotionKernel::group_cmd_get_state(McAxisGroup group, uint32_t id, McCmdState* state) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  if (state == nullptr) return kMc_InvalidParamValue;
  return g->command_state(id, state);
}

McRet MotionKernel::group_set_override(McAxisGroup group, McReal velocity_factor,
                                       McReal acceleration_factor, McReal jerk_factor) {
  Group* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  return g->set_override(velocity_factor, acceleration_factor, jerk_factor);
}

// Members of an enabled group are left to the group's own stop, since a separate stop for each
// would compete with it. Members of a disabled group are stopped like single axes. The call
// succeeds even when nothing is moving.
McRet MotionKernel::stop_all() {
  for (uint32_t i = 0; i < kMaxGroups; ++i) {
    Group& g = groups_[i];
    if (g.exists && g.enabled) g.stop_now();
  }
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    Axis& ax = axes_[i];
    if (ax.exists && !ax.in_enabled_group()) ax.stop_now();
  }
  return kMc_Success;
}

// ---- Cycle -----------------------------------------------------------------------------

void MotionKernel::step() {
  // The increment must sit between the two halves. A command taken up at cycle 41 is then sampled
  // at 42; with the increment last, its first sample would fall on its own starting instant.
  act_on_requests();
  ++clock_.cycle;
  move();
}

void MotionKernel::act_on_requests() {
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    Axis& ax = axes_[i];
    if (!ax.exists) continue;
    // Control requests go before the queue, so a waiting command meets the axis state that those
    // requests have left behind.
    ax.step_control();
    ax.run_queue();
  }
  // Runs after the axis loop, so a group's control step finds the requests of all its members
  // already handled.
  for (uint32_t i = 0; i < kMaxGroups; ++i) {
    if (groups_[i].exists) groups_[i].step_control();
  }
}

// Groups move their members first; cam slaves follow masters that have already moved.
void MotionKernel::move() {
  for (uint32_t i = 0; i < kMaxGroups; ++i) {
    Group& g = groups_[i];
    if (g.exists && g.enabled) g.step_motion();
  }
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    if (axes_[i].exists) axes_[i].step_motion();
  }
  // A pass of its own, because a slave at index 2 may follow a master at index 5. In a shared loop
  // that slave would read the master's position from the previous cycle.
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    if (axes_[i].exists && axes_[i].purpose == kCam) axes_[i].step_cam();
  }
  // The checks wait until the cam pass is over, so that a slave is judged by its position of this
  // cycle. update_objects comes last in order to follow whatever the two checks changed.
  for (uint32_t i = 0; i < kMaxAxes; ++i) {
    Axis& ax = axes_[i];
    if (!ax.exists) continue;
    ax.check_soft_limits();
    ax.check_locked_direction();
    ax.update_objects();
  }
  // Groups close the cycle after their members have been moved, checked and updated.
  for (uint32_t i = 0; i < kMaxGroups; ++i) {
    if (groups_[i].exists) groups_[i].end_cycle();
  }
}

// With a 1000 us cycle, a first call at 5000 runs nothing and sets the next due time to 6000. A
// call at 8200 then runs three cycles, for 6000, 7000 and 8000, and leaves 9000 as due.
void MotionKernel::advance_to(uint64_t now_us) {
  if (!time_started_) {
    time_started_ = true;
    next_due_us_ = now_us + cycle_us_;
    return;
  }
  uint32_t n = 0;
  while (now_us >= next_due_us_) {
    // At most 1000 cycles run in one call. If another is still due, the rest are dropped and the
    // schedule restarts from now, so the cycle count then lags behind the host time that has
    // passed.
    if (++n > kMaxCatchUpCycles) {
      next_due_us_ = now_us + cycle_us_;
      break;
    }
    step();
    // Counting from the due time and not from now keeps the phase, so late calls do not add up to
    // drift.
    next_due_us_ += cycle_us_;
  }
}

// ---- Observation -----------------------------------------------------------------------

bool MotionKernel::axis_exists(uint32_t index) const {
  return index < kMaxAxes && axes_[index].exists;
}

MotionSample MotionKernel::axis_sample(uint32_t index) const {
  if (!axis_exists(index)) return {};
  const Axis& ax = axes_[index];
  return MotionSample{ax.p, ax.v, ax.a};
}

// A missing axis reads as disabled; axis_exists tells the two cases apart.
McAxisState MotionKernel::axis_state(uint32_t index) const {
  return axis_exists(index) ? axes_[index].state() : kMcAxisState_Disabled;
}

McAxisObjectList* MotionKernel::axis_objects(uint32_t index) {
  Axis* ax = axis_at(index);
  return ax != nullptr ? &ax->obj : nullptr;
}

}  // namespace plc::host::motion

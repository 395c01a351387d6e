// Recording fake of the motion kernel; see fake_motion_kernel.h.
#include "fake_motion_kernel.h"

namespace plc::test {

namespace {

// The kernel functions take no context argument, so they all work on this one object. A handle is
// the address of one of its axis or group entries.
FakeMotionKernel g_kernel;

// Copies the raw bytes, padding included, so a recorded call keeps its contents after the caller
// reuses the record. The pointer must not be null.
template <class Record>
std::vector<uint8_t> bytes_of(const Record* record) {
  const auto* p = reinterpret_cast<const uint8_t*>(record);
  return std::vector<uint8_t>(p, p + sizeof(Record));
}

// Appends the call and returns the new entry for the handler to fill in. Handlers call this before
// result_for, which counts the current call among those logged under the same name.
MotionCall& record(const char* op, const void* handle) {
  MotionCall call;
  call.op = op;
  call.handle = handle;
  g_kernel.calls.push_back(call);
  return g_kernel.calls.back();
}

// Gives null for a handle that is not one of the fake's axes, null included; handlers that check
// it answer kMc_InvalidAxis.
FakeAxis* axis_of(McAxis handle) {
  const int i = g_kernel.axis_index(handle);
  return i < 0 ? nullptr : &g_kernel.axes[i];
}

FakeGroup* group_of(McAxisGroup handle) {
  const int i = g_kernel.group_index(handle);
  return i < 0 ? nullptr : &g_kernel.groups[i];
}

McRet get_axis(McAxis* axis, uint8_t index) {
  record("get_axis", nullptr).u0 = index;
  // The range test comes first, so the array is not indexed out of bounds. This early return
  // bypasses the scripted results, but the call still counts: after one rejected call, the next
  // get_axis has index 1 in nth_results.
  if (index >= FakeMotionKernel::kAxes || !g_kernel.axes[index].exists) {
    return kMc_InvalidAxisIndex;
  }
  *axis = g_kernel.axis(index);
  // The handle is already written at this point, so a scripted failure still leaves it in the
  // caller's variable.
  return g_kernel.result_for("get_axis");
}

McRet get_group(McAxisGroup* group, uint8_t index) {
  record("get_group", nullptr).u0 = index;
  if (index >= FakeMotionKernel::kGroups || !g_kernel.groups[index].exists) {
    return kMc_InvalidAxisIndex;
  }
  *group = g_kernel.group(index);
  return g_kernel.result_for("get_group");
}

McRet stop_all() {
  record("stop_all", nullptr);
  return g_kernel.result_for("stop_all");
}

McRet create_axis(McAxis* axis) {
  record("create_axis", nullptr);
  // Nothing is allocated: each call hands out the same reserved entry. If a test marks that entry
  // as not existing, the output keeps the caller's value while the result is still success by
  // default.
  if (g_kernel.axes[FakeMotionKernel::kCreated].exists) {
    *axis = g_kernel.axis(FakeMotionKernel::kCreated);
  }
  return g_kernel.result_for("create_axis");
}

McRet destroy_axis(McAxis* axis) {
  // Records the handle behind the pointer, or null for a null pointer. The entry itself stays as
  // it is, so the handle is still recognised afterwards.
  record("destroy_axis", axis != nullptr ? *axis : nullptr);
  return g_kernel.result_for("destroy_axis");
}

McRet create_group(McAxisGroup* group) {
  record("create_group", nullptr);
  // The reserved index is shared with the axes; the modulo brings it into the range of the groups.
  if (g_kernel.groups[FakeMotionKernel::kCreated % FakeMotionKernel::kGroups].exists) {
    *group = g_kernel.group(FakeMotionKernel::kCreated % FakeMotionKernel::kGroups);
  }
  return g_kernel.result_for("create_group");
}

McRet destroy_group(McAxisGroup* group) {
  record("destroy_group", group != nullptr ? *group : nullptr);
  return g_kernel.result_for("destroy_group");
}

McRet axis_get_object_list(McAxis axis, McAxisObjectList** list) {
  record("axis_get_object_list", axis);
  FakeAxis* a = axis_of(axis);
  if (a == nullptr) return kMc_InvalidAxis;
  // Without an object list the call can still succeed while leaving the caller's pointer
  // untouched, which lets a test exercise that case.
  if (a->has_object_list) *list = &a->objects;
  return g_kernel.result_for("axis_get_object_list");
}

McRet axis_object_write(McAxis axis, const McObject* object, bool queued) {
  MotionCall& call = record("axis_object_write", axis);
  // The write is only recorded. A later axis_object_read returns the read_value set by the test,
  // not the value written here.
  call.bytes = bytes_of(object);
  call.f0 = queued;
  return axis_of(axis) == nullptr ? kMc_InvalidAxis : g_kernel.result_for("axis_object_write");
}

McRet axis_object_read(McAxis axis, McObject* object) {
  MotionCall& call = record("axis_object_read", axis);
  // Taken before the value is overwritten below, so the recorded bytes show the request as the
  // caller passed it.
  call.bytes = bytes_of(object);
  FakeAxis* a = axis_of(axis);
  if (a == nullptr) return kMc_InvalidAxis;
  object->value = a->read_value.value;
  return g_kernel.result_for("axis_object_read");
}

McRet axis_control_set(McAxis axis, uint32_t bit_mask, uint32_t bit_set) {
  MotionCall& call = record("axis_control_set", axis);
  call.u0 = bit_mask;
  call.u1 = bit_set;
  FakeAxis* a = axis_of(axis);
  if (a == nullptr) return kMc_InvalidAxis;
  // Only bits in the mask change, and set bits outside it are dropped: word 0101 with mask 0110
  // and set 0010 becomes 0001 | 0010 = 0011.
  a->objects.AxisObject_ControlWord =
      (a->objects.AxisObject_ControlWord & ~bit_mask) | (bit_set & bit_mask);
  return g_kernel.result_for("axis_control_set");
}

McRet axis_status_get(McAxis axis, McAxisStatus* status) {
  MotionCall& call = record("axis_status_get", axis);
  call.u0 = status->u32;  // what the caller left in the word
  FakeAxis* a = axis_of(axis);
  if (a == nullptr) return kMc_InvalidAxis;
  *status = a->status;
  return g_kernel.result_for("axis_status_get");
}

McRet axis_cmd_write(McAxis axis, const McAxisCmd* cmd, uint32_t* id) {
  MotionCall& call = record("axis_cmd_write", axis);
  call.bytes = bytes_of(cmd);
  call.f0 = id != nullptr;
  if (axis_of(axis) == nullptr) return kMc_InvalidAxis;
  const McRet ret = g_kernel.result_for("axis_cmd_write");
  // An id is used up only by an accepted command whose caller asked for one. result_for appends
  // nothing, so the last entry is still this call, and its u0 lets a test match the command with
  // later state queries.
  if (ret == kMc_Success && id != nullptr) {
    *id = g_kernel.next_id++;
    g_kernel.calls.back().u0 = *id;
  }
  return ret;
}

// A state set for this id wins; any other id, even one never issued, gets the common cmd_state.
uint8_t state_for(uint32_t id) {
  const auto it = g_kernel.states.find(id);
  return it != g_kernel.states.end() ? it->second : g_kernel.cmd_state;
}

McRet axis_cmd_get_state(McAxis axis, uint32_t id, McCmdState* state) {
  MotionCall& call = record("axis_cmd_get_state", axis);
  call.u0 = id;
  call.u1 = state->contant;  // what the caller left in the record
  // The handle is recorded but not looked up, and the state is written even when the scripted
  // result is a failure.
  state->state = static_cast<McCmdStateValue>(state_for(id));
  return g_kernel.result_for("axis_cmd_get_state");
}

McRet axis_feedback_read(McAxis axis, McReal* position, McReal* velocity, McReal* third) {
  // The logged name is the registered one, feed_back with an underscore, not this function's name.
  // Scripted results and calls_of must use that spelling.
  MotionCall& call = record("axis_feed_back_read", axis);
  call.f0 = position != nullptr;
  call.f1 = velocity != nullptr;
  call.f2 = third != nullptr;
  if (velocity != nullptr) call.r1 = *velocity;  // the caller's preset
  FakeAxis* a = axis_of(axis);
  if (a == nullptr) return kMc_InvalidAxis;
  // When this is off, the caller's presets survive a successful call. The third output is recorded
  // as present or absent but never written.
  if (a->writes_feedback) {
    if (position != nullptr) *position = a->position;
    if (velocity != nullptr) *velocity = a->velocity;
  }
  return g_kernel.result_for("axis_feed_back_read");
}

McRet axis_set_position(McAxis axis, McReal position, bool relative, bool queued) {
  // Recorded only: the axis's position does not move, so feedback keeps returning what the test
  // stored there.
  MotionCall& call = record("axis_set_position", axis);
  call.r0 = position;
  call.f0 = relative;
  call.f1 = queued;
  return axis_of(axis) == nullptr ? kMc_InvalidAxis : g_kernel.result_for("axis_set_position");
}

McRet axis_select_cam(McAxis slave, McAxis master, McCamItem* table, uint32_t size, bool periodic,
                      bool master_absolute, bool slave_absolute) {
  MotionCall& call = record("axis_select_cam", slave);
  call.other = master;
  // Keeps the pointer, not a copy, so a test can compare addresses, but the items seen through it
  // are whatever the table holds at that time. Neither handle is checked.
  call.ptr = table;
  call.u1 = size;
  call.f0 = periodic;
  call.f1 = master_absolute;
  call.f2 = slave_absolute;
  return g_kernel.result_for("axis_select_cam");
}

// Does not fill the group's slots. group_get_axis reads only what a test put there, so an axis
// added here does not show up by itself.
McRet group_add_axis(McAxisGroup group, uint8_t identifier, McAxis axis) {
  MotionCall& call = record("group_add_axis", group);
  call.u0 = identifier;
  call.other = axis;
  return g_kernel.result_for("group_add_axis");
}

McRet group_get_axis(McAxisGroup group, uint8_t slot, McAxis* axis) {
  record("group_get_axis", group).u0 = slot;
  FakeGroup* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  // The range is checked before the slot is read; an empty slot gives the same error as an index
  // past the end.
  if (slot >= MC_GROUP_AXIS_SLOTS || g->slots[slot] == nullptr) return kMc_InvalidAxisIndex;
  *axis = g->slots[slot];
  return g_kernel.result_for("group_get_axis");
}

McRet group_remove_axis(McAxisGroup group, uint8_t identifier) {
  record("group_remove_axis", group).u0 = identifier;
  return g_kernel.result_for("group_remove_axis");
}

// The slots keep their axes here as well; only the call and its scripted result matter.
McRet group_remove_all_axes(McAxisGroup group) {
  record("group_remove_all_axes", group);
  return g_kernel.result_for("group_remove_all_axes");
}

McRet group_get_object_list(McAxisGroup group, McGroupObjectList** list) {
  record("group_get_object_list", group);
  FakeGroup* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  *list = &g->objects;
  return g_kernel.result_for("group_get_object_list");
}

McRet group_object_write(McAxisGroup group, const McObject* object, bool queued) {
  MotionCall& call = record("group_object_write", group);
  call.bytes = bytes_of(object);
  call.f0 = queued;
  return g_kernel.result_for("group_object_write");
}

// Unlike the axis version, this leaves the object's value as the caller passed it and does not
// check the handle.
McRet group_object_read(McAxisGroup group, McObject* object) {
  record("group_object_read", group).bytes = bytes_of(object);
  return g_kernel.result_for("group_object_read");
}

McRet group_feedback_read(McAxisGroup group, uint8_t count, McReal* positions, McReal* second,
                          McReal* speed) {
  MotionCall& call = record("group_feed_back_read", group);
  call.u0 = count;
  call.f0 = positions != nullptr;
  call.f1 = second != nullptr;
  call.f2 = speed != nullptr;
  if (speed != nullptr) call.r2 = *speed;  // the caller's preset
  FakeGroup* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  // The result does not gate the outputs: positions and speed are filled in even when a failure is
  // scripted.
  const McRet ret = g_kernel.result_for("group_feed_back_read");
  if (positions != nullptr) {
    // Bounded by both the caller's count and the slots available, so entries past
    // MC_GROUP_AXIS_SLOTS in a larger buffer stay untouched.
    for (uint8_t i = 0; i < count && i < MC_GROUP_AXIS_SLOTS; ++i) positions[i] = g->positions[i];
  }
  if (speed != nullptr && g->writes_speed) *speed = g->speed;
  return ret;
}

McRet group_control_set(McAxisGroup group, uint32_t bit_mask, uint32_t bit_set) {
  MotionCall& call = record("group_control_set", group);
  call.u0 = bit_mask;
  call.u1 = bit_set;
  FakeGroup* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  // The same masked merge as for an axis: bits outside the mask keep their value.
  g->objects.GroupObject_ControlWord =
      (g->objects.GroupObject_ControlWord & ~bit_mask) | (bit_set & bit_mask);
  return g_kernel.result_for("group_control_set");
}

McRet group_status_get(McAxisGroup group, McAxisGroupStatus* status) {
  MotionCall& call = record("group_status_get", group);
  call.u0 = status->u32;
  FakeGroup* g = group_of(group);
  if (g == nullptr) return kMc_InvalidAxisGroup;
  *status = g->status;
  return g_kernel.result_for("group_status_get");
}

McRet group_cmd_write(McAxisGroup group, const McAxisGroupCmd* cmd, uint32_t* id) {
  MotionCall& call = record("group_cmd_write", group);
  call.bytes = bytes_of(cmd);
  call.f0 = id != nullptr;
  if (group_of(group) == nullptr) return kMc_InvalidAxisGroup;
  const McRet ret = g_kernel.result_for("group_cmd_write");
  // Ids come from the counter the axis commands use, so an axis and a group command never share
  // one between resets, and state_for can serve both from a single map.
  if (ret == kMc_Success && id != nullptr) {
    *id = g_kernel.next_id++;
    g_kernel.calls.back().u0 = *id;
  }
  return ret;
}

McRet group_cmd_get_state(McAxisGroup group, uint32_t id, McCmdState* state) {
  MotionCall& call = record("group_cmd_get_state", group);
  call.u0 = id;
  call.u1 = state->contant;
  state->state = static_cast<McCmdStateValue>(state_for(id));
  return g_kernel.result_for("group_cmd_get_state");
}

// The factors are recorded but not applied to the group's speed.
McRet group_set_override(McAxisGroup group, McReal velocity, McReal acceleration, McReal jerk) {
  MotionCall& call = record("group_set_override", group);
  call.r0 = velocity;
  call.r1 = acceleration;
  call.r2 = jerk;
  return g_kernel.result_for("group_set_override");
}

}  // namespace

double MotionCall::real_at(size_t offset) const {
  double value = 0.0;
  EXPECT_LE(offset + sizeof value, bytes.size()) << op;
  // EXPECT_LE reports but does not stop, so the bound is tested again before copying; a read past
  // the end returns 0.0. At offset 8 the record must hold at least 16 bytes. memcpy avoids needing
  // an aligned address.
  if (offset + sizeof value <= bytes.size()) memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

McAxisCmd MotionCall::axis_cmd() const {
  McAxisCmd cmd;
  // Zeroed first because a size mismatch only reports a failure: the bytes that exist are copied
  // and the rest stays zero instead of undefined.
  memset(&cmd, 0, sizeof cmd);
  EXPECT_EQ(bytes.size(), sizeof cmd) << op;
  memcpy(&cmd, bytes.data(), std::min(bytes.size(), sizeof cmd));
  return cmd;
}

McAxisGroupCmd MotionCall::group_cmd() const {
  McAxisGroupCmd cmd;
  memset(&cmd, 0, sizeof cmd);
  EXPECT_EQ(bytes.size(), sizeof cmd) << op;
  memcpy(&cmd, bytes.data(), std::min(bytes.size(), sizeof cmd));
  return cmd;
}

McObject MotionCall::object() const {
  McObject object;
  memset(&object, 0, sizeof object);
  EXPECT_EQ(bytes.size(), sizeof object) << op;
  memcpy(&object, bytes.data(), std::min(bytes.size(), sizeof object));
  return object;
}

// Assigns over the object in place, so references from motion_kernel() stay valid while the calls,
// scripted results and ids return to their defaults.
void FakeMotionKernel::reset() { *this = FakeMotionKernel(); }

// Registered without a context, which is why the functions use the global. add_fn erases the
// function type, so a signature that differs from what the image expects is not caught here.
void FakeMotionKernel::register_in(FakeRegistry& registry) {
  registry.add_fn("Motion:get_axis", get_axis);
  registry.add_fn("Motion:get_group", get_group);
  registry.add_fn("Motion:stop_all", stop_all);
  registry.add_fn("Motion:create_axis", create_axis);
  registry.add_fn("Motion:destroy_axis", destroy_axis);
  registry.add_fn("Motion:create_group", create_group);
  registry.add_fn("Motion:destroy_group", destroy_group);
  registry.add_fn("Motion:axis_get_object_list", axis_get_object_list);
  registry.add_fn("Motion:axis_object_write", axis_object_write);
  registry.add_fn("Motion:axis_object_read", axis_object_read);
  registry.add_fn("Motion:axis_control_set", axis_control_set);
  registry.add_fn("Motion:axis_status_get", axis_status_get);
  registry.add_fn("Motion:axis_cmd_write", axis_cmd_write);
  registry.add_fn("Motion:axis_cmd_get_state", axis_cmd_get_state);
  registry.add_fn("Motion:axis_feed_back_read", axis_feedback_read);
  registry.add_fn("Motion:axis_set_position", axis_set_position);
  registry.add_fn("Motion:axis_select_cam", axis_select_cam);
  registry.add_fn("Motion:group_add_axis", group_add_axis);
  registry.add_fn("Motion:group_get_axis", group_get_axis);
  registry.add_fn("Motion:group_remove_axis", group_remove_axis);
  registry.add_fn("Motion:group_remove_all_axes", group_remove_all_axes);
  registry.add_fn("Motion:group_get_object_list", group_get_object_list);
  registry.add_fn("Motion:group_object_write", group_object_write);
  registry.add_fn("Motion:group_object_read", group_object_read);
  registry.add_fn("Motion:group_feed_back_read", group_feedback_read);
  registry.add_fn("Motion:group_control_set", group_control_set);
  registry.add_fn("Motion:group_status_get", group_status_get);
  registry.add_fn("Motion:group_cmd_write", group_cmd_write);
  registry.add_fn("Motion:group_cmd_get_state", group_cmd_get_state);
  registry.add_fn("Motion:group_set_override", group_set_override);
}

// Compares addresses only and never dereferences the handle, so a null or foreign pointer simply
// gives -1.
int FakeMotionKernel::axis_index(const void* handle) const {
  for (int i = 0; i < kAxes; ++i) {
    if (handle == &axes[i]) return i;
  }
  return -1;
}

int FakeMotionKernel::group_index(const void* handle) const {
  for (int i = 0; i < kGroups; ++i) {
    if (handle == &groups[i]) return i;
  }
  return -1;
}

std::vector<MotionCall> FakeMotionKernel::calls_of(const std::string& op) const {
  std::vector<MotionCall> out;
  for (const MotionCall& c : calls) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeMotionKernel::ops() const {
  std::vector<std::string> out;
  for (const MotionCall& c : calls) out.push_back(c.op);
  return out;
}

// A wrong count is reported without stopping the test: with several calls the first is returned,
// with none an empty MotionCall.
MotionCall FakeMotionKernel::only(const std::string& op) const {
  const std::vector<MotionCall> found = calls_of(op);
  EXPECT_EQ(found.size(), 1u) << op;
  return found.empty() ? MotionCall{} : found.front();
}

McRet FakeMotionKernel::result_for(const std::string& op) {
  // Starting at -1 makes n the zero-based index of the current call, already logged by record: on
  // the second axis_cmd_write n is 1. A result for that exact call wins over one for the whole
  // operation, and success is the default. Clearing the calls restarts the count.
  int n = -1;
  for (const MotionCall& c : calls) {
    if (c.op == op) ++n;
  }
  const auto nth = nth_results.find({op, n});
  if (nth != nth_results.end()) return nth->second;
  const auto it = results.find(op);
  return it != results.end() ? it->second : kMc_Success;
}

FakeMotionKernel& motion_kernel() { return g_kernel; }

// The names are registered before boot and the library load, so lookups made from then on can find
// them. Clearing the log last drops calls made during setup, so a test's first call of an
// operation has index 0.
void MotionTest::SetUp() {
  kernel.reset();
  kernel.register_in(host.registry);
  host.boot();
  ASSERT_EQ(sys_lib_load_motion(), nullptr);
  kernel.calls.clear();
}

}  // namespace plc::test

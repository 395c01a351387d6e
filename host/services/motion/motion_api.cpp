#include "motion_api.h"

#include "sys_api_motion.h"

namespace plc::host::motion {

namespace {

MotionKernel* g_kernel = nullptr;

template <typename T>
McRet unbound(T* out) {
  if (out != nullptr) *out = nullptr;
  return kMc_UnSupportedFunc;
}

McRet get_axis(McAxis* axis, uint8_t index) {
  return g_kernel ? g_kernel->get_axis(axis, index) : unbound(axis);
}
McRet get_group(McAxisGroup* group, uint8_t index) {
  return g_kernel ? g_kernel->get_group(group, index) : unbound(group);
}
McRet stop_all() { return g_kernel ? g_kernel->stop_all() : kMc_UnSupportedFunc; }
McRet create_axis(McAxis* axis) { return g_kernel ? g_kernel->create_axis(axis) : unbound(axis); }
McRet destroy_axis(McAxis* axis) {
  return g_kernel ? g_kernel->destroy_axis(axis) : kMc_UnSupportedFunc;
}
McRet create_group(McAxisGroup* group) {
  return g_kernel ? g_kernel->create_group(group) : unbound(group);
}
McRet destroy_group(McAxisGroup* group) {
  return g_kernel ? g_kernel->destroy_group(group) : kMc_UnSupportedFunc;
}
McRet axis_get_object_list(McAxis axis, McAxisObjectList** list) {
  return g_kernel ? g_kernel->axis_get_object_list(axis, list) : unbound(list);
}
McRet axis_object_write(McAxis axis, const McObject* object, bool queued) {
  return g_kernel ? g_kernel->axis_object_write(axis, object, queued) : kMc_UnSupportedFunc;
}
McRet axis_object_read(McAxis axis, McObject* object) {
  return g_kernel ? g_kernel->axis_object_read(axis, object) : kMc_UnSupportedFunc;
}
McRet axis_control_set(McAxis axis, uint32_t bit_mask, uint32_t bit_set) {
  return g_kernel ? g_kernel->axis_control_set(axis, bit_mask, bit_set) : kMc_UnSupportedFunc;
}
McRet axis_status_get(McAxis axis, McAxisStatus* status) {
  return g_kernel ? g_kernel->axis_status_get(axis, status) : kMc_UnSupportedFunc;
}
McRet axis_cmd_write(McAxis axis, const McAxisCmd* cmd, uint32_t* id) {
  return g_kernel ? g_kernel->axis_cmd_write(axis, cmd, id) : kMc_UnSupportedFunc;
}
McRet axis_cmd_get_state(McAxis axis, uint32_t id, McCmdState* state) {
  return g_kernel ? g_kernel->axis_cmd_get_state(axis, id, state) : kMc_UnSupportedFunc;
}
McRet axis_feedback_read(McAxis axis, McReal* position, McReal* velocity, McReal* third) {
  return g_kernel ? g_kernel->axis_feedback_read(axis, position, velocity, third)
                  : kMc_UnSupportedFunc;
}
McRet axis_set_position(McAxis axis, McReal position, bool relative, bool queued) {
  return g_kernel ? g_kernel->axis_set_position(axis, position, relative, queued)
                  : kMc_UnSupportedFunc;
}
McRet axis_select_cam(McAxis slave, McAxis master, McCamItem* table, uint32_t size, bool periodic,
                      bool master_absolute, bool slave_absolute) {
  return g_kernel ? g_kernel->axis_select_cam(slave, master, table, size, periodic, master_absolute,
                                              slave_absolute)
                  : kMc_UnSupportedFunc;
}
McRet group_add_axis(McAxisGroup group, uint8_t identifier, McAxis axis) {
  return g_kernel ? g_kernel->group_add_axis(group, identifier, axis) : kMc_UnSupportedFunc;
}
McRet group_get_axis(McAxisGroup group, uint8_t slot, McAxis* axis) {
  return g_kernel ? g_kernel->group_get_axis(group, slot, axis) : unbound(axis);
}
McRet group_remove_axis(McAxisGroup group, uint8_t identifier) {
  return g_kernel ? g_kernel->group_remove_axis(group, identifier) : kMc_UnSupportedFunc;
}
McRet group_remove_all_axes(McAxisGroup group) {
  return g_kernel ? g_kernel->group_remove_all_axes(group) : kMc_UnSupportedFunc;
}
McRet group_get_object_list(McAxisGroup group, McGroupObjectList** list) {
  return g_kernel ? g_kernel->group_get_object_list(group, list) : unbound(list);
}
McRet group_object_write(McAxisGroup group, const McObject* object, bool queued) {
  return g_kernel ? g_kernel->group_object_write(group, object, queued) : kMc_UnSupportedFunc;
}
McRet group_object_read(McAxisGroup group, McObject* object) {
  return g_kernel ? g_kernel->group_object_read(group, object) : kMc_UnSupportedFunc;
}
McRet group_feedback_read(McAxisGroup group, uint8_t count, McReal* positions, McReal* second,
                          McReal* speed) {
  return g_kernel ? g_kernel->group_feedback_read(group, count, positions, second, speed)
                  : kMc_UnSupportedFunc;
}
McRet group_control_set(McAxisGroup group, uint32_t bit_mask, uint32_t bit_set) {
  return g_kernel ? g_kernel->group_control_set(group, bit_mask, bit_set) : kMc_UnSupportedFunc;
}
McRet group_status_get(McAxisGroup group, McAxisGroupStatus* status) {
  return g_kernel ? g_kernel->group_status_get(group, status) : kMc_UnSupportedFunc;
}
McRet group_cmd_write(McAxisGroup group, const McAxisGroupCmd* cmd, uint32_t* id) {
  return g_kernel ? g_kernel->group_cmd_write(group, cmd, id) : kMc_UnSupportedFunc;
}
McRet group_cmd_get_state(McAxisGroup group, uint32_t id, McCmdState* state) {
  return g_kernel ? g_kernel->group_cmd_get_state(group, id, state) : kMc_UnSupportedFunc;
}
McRet group_set_override(McAxisGroup group, McReal velocity_factor, McReal acceleration_factor,
                         McReal jerk_factor) {
  return g_kernel ? g_kernel->group_set_override(group, velocity_factor, acceleration_factor,
                                                 jerk_factor)
                  : kMc_UnSupportedFunc;
}

// The casts below check each function against the library's pointer type, so a signature
// that drifts from the interface fails to compile.
template <typename Api>
void* entry(Api fn) {
  return reinterpret_cast<void*>(fn);
}

// ORDER: the library's binding table.
const MotionApiEntry kEntries[kMotionApiCount] = {
    {"Motion:get_axis", entry<ApiMotionGetAxis>(get_axis)},
    {"Motion:get_group", entry<ApiMotionGetGroup>(get_group)},
    {"Motion:stop_all", entry<ApiMotionStopAll>(stop_all)},
    {"Motion:create_axis", entry<ApiMotionCreateAxis>(create_axis)},
    {"Motion:destroy_axis", entry<ApiMotionDestroyAxis>(destroy_axis)},
    {"Motion:create_group", entry<ApiMotionCreateGroup>(create_group)},
    {"Motion:destroy_group", entry<ApiMotionDestroyGroup>(destroy_group)},
    {"Motion:axis_get_object_list", entry<ApiMotionAxisGetObjectList>(axis_get_object_list)},
    {"Motion:axis_object_write", entry<ApiMotionAxisObjectWrite>(axis_object_write)},
    {"Motion:axis_object_read", entry<ApiMotionAxisObjectRead>(axis_object_read)},
    {"Motion:axis_control_set", entry<ApiMotionAxisControlSet>(axis_control_set)},
    {"Motion:axis_status_get", entry<ApiMotionAxisStatusGet>(axis_status_get)},
    {"Motion:axis_cmd_write", entry<ApiMotionAxisCmdWrite>(axis_cmd_write)},
    {"Motion:axis_cmd_get_state", entry<ApiMotionAxisCmdGetState>(axis_cmd_get_state)},
    {"Motion:axis_feed_back_read", entry<ApiMotionAxisFeedbackRead>(axis_feedback_read)},
    {"Motion:axis_set_position", entry<ApiMotionAxisSetPosition>(axis_set_position)},
    {"Motion:axis_select_cam", entry<ApiMotionAxisSelectCam>(axis_select_cam)},
    {"Motion:group_add_axis", entry<ApiMotionGroupAddAxis>(group_add_axis)},
    {"Motion:group_get_axis", entry<ApiMotionGroupGetAxis>(group_get_axis)},
    {"Motion:group_remove_axis", entry<ApiMotionGroupRemoveAxis>(group_remove_axis)},
    {"Motion:group_remove_all_axes", entry<ApiMotionGroupRemoveAllAxes>(group_remove_all_axes)},
    {"Motion:group_get_object_list", entry<ApiMotionGroupGetObjectList>(group_get_object_list)},
    {"Motion:group_object_write", entry<ApiMotionGroupObjectWrite>(group_object_write)},
    {"Motion:group_object_read", entry<ApiMotionGroupObjectRead>(group_object_read)},
    {"Motion:group_feed_back_read", entry<ApiMotionGroupFeedbackRead>(group_feedback_read)},
    {"Motion:group_control_set", entry<ApiMotionGroupControlSet>(group_control_set)},
    {"Motion:group_status_get", entry<ApiMotionGroupStatusGet>(group_status_get)},
    {"Motion:group_cmd_write", entry<ApiMotionGroupCmdWrite>(group_cmd_write)},
    {"Motion:group_cmd_get_state", entry<ApiMotionGroupCmdGetState>(group_cmd_get_state)},
    {"Motion:group_set_override", entry<ApiMotionGroupSetOverride>(group_set_override)},
};

}  // namespace

const MotionApiEntry* motion_api_entries() { return kEntries; }

MotionKernel* bind_motion_kernel(MotionKernel* kernel) {
  MotionKernel* before = g_kernel;
  g_kernel = kernel;
  return before;
}

MotionKernel* bound_motion_kernel() { return g_kernel; }

}  // namespace plc::host::motion

// Motion library binding: the thirty kernel operations bound by name at start, the
// resolution of axis and group references, and the kernel-code-to-ErrorID table.
#include "sys_lib_motion.h"

#include "common_def.h"
#include "sys_lib_motion_skeleton.h"

namespace plc::motion {

extern "C" {

ApiMotionGetAxis _mc_get_axis;
ApiMotionGetGroup _mc_get_axis_group;
ApiMotionStopAll _mc_stop_all;
ApiMotionCreateAxis _mc_create_axis;
ApiMotionDestroyAxis _mc_destroy_axis;
ApiMotionCreateGroup _mc_create_group;
ApiMotionDestroyGroup _mc_destroy_group;
ApiMotionAxisGetObjectList _mc_axis_get_object_list;
ApiMotionAxisObjectWrite _mc_axis_object_write;
ApiMotionAxisObjectRead _mc_axis_object_read;
ApiMotionAxisControlSet _mc_axis_control_set;
ApiMotionAxisStatusGet _mc_axis_status_get;
ApiMotionAxisCmdWrite _mc_axis_cmd_write;
ApiMotionAxisCmdGetState _mc_axis_cmd_get_state;
ApiMotionAxisFeedbackRead _mc_axis_feedback_read;
ApiMotionAxisSetPosition _mc_axis_set_position;
ApiMotionAxisSelectCam _mc_axis_select_cam;
ApiMotionGroupAddAxis _mc_group_add_axis;
ApiMotionGroupGetAxis _mc_group_get_axis;
ApiMotionGroupRemoveAxis _mc_group_remove_axis;
ApiMotionGroupRemoveAllAxes _mc_group_remove_all_axes;
ApiMotionGroupGetObjectList _mc_group_get_object_list;
ApiMotionGroupObjectWrite _mc_group_object_write;
ApiMotionGroupObjectRead _mc_group_object_read;
ApiMotionGroupFeedbackRead _mc_group_feedback_read;
ApiMotionGroupControlSet _mc_group_control_set;
ApiMotionGroupStatusGet _mc_group_status_get;
ApiMotionGroupCmdWrite _mc_group_cmd_write;
ApiMotionGroupCmdGetState _mc_group_cmd_get_state;
ApiMotionGroupSetOverride _mc_group_set_override;

// ORDER: binding order; a missing name stops the binding there.
extern constinit const McFuncListEntry _func_list[] = {
    {"Motion:get_axis", &_mc_get_axis},
    {"Motion:get_group", &_mc_get_axis_group},
    {"Motion:stop_all", &_mc_stop_all},
    {"Motion:create_axis", &_mc_create_axis},
    {"Motion:destroy_axis", &_mc_destroy_axis},
    {"Motion:create_group", &_mc_create_group},
    {"Motion:destroy_group", &_mc_destroy_group},
    {"Motion:axis_get_object_list", &_mc_axis_get_object_list},
    {"Motion:axis_object_write", &_mc_axis_object_write},
    {"Motion:axis_object_read", &_mc_axis_object_read},
    {"Motion:axis_control_set", &_mc_axis_control_set},
    {"Motion:axis_status_get", &_mc_axis_status_get},
    {"Motion:axis_cmd_write", &_mc_axis_cmd_write},
    {"Motion:axis_cmd_get_state", &_mc_axis_cmd_get_state},
    {"Motion:axis_feed_back_read", &_mc_axis_feedback_read},
    {"Motion:axis_set_position", &_mc_axis_set_position},
    {"Motion:axis_select_cam", &_mc_axis_select_cam},
    {"Motion:group_add_axis", &_mc_group_add_axis},
    {"Motion:group_get_axis", &_mc_group_get_axis},
    {"Motion:group_remove_axis", &_mc_group_remove_axis},
    {"Motion:group_remove_all_axes", &_mc_group_remove_all_axes},
    {"Motion:group_get_object_list", &_mc_group_get_object_list},
    {"Motion:group_object_write", &_mc_group_object_write},
    {"Motion:group_object_read", &_mc_group_object_read},
    {"Motion:group_feed_back_read", &_mc_group_feedback_read},
    {"Motion:group_control_set", &_mc_group_control_set},
    {"Motion:group_status_get", &_mc_group_status_get},
    {"Motion:group_cmd_write", &_mc_group_cmd_write},
    {"Motion:group_cmd_get_state", &_mc_group_cmd_get_state},
    {"Motion:group_set_override", &_mc_group_set_override},
};
static_assert(sizeof(_func_list) / sizeof(_func_list[0]) == MC_NUM_FUNCS,
              "one entry per kernel operation");

// Indexed by kernel code; 0 means "no entry" and maps to 1000.
extern constinit const WORD _error_id[100] = {
    /*  0 */ 0,    1001, 1008, 1007, 1009, 0,    0,    0,    0,    0,
    /* 10 */ 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    /* 20 */ 1100, 1300, 1102, 1103, 3,    1104, 1108, 1109, 0,    0,
    /* 30 */ 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    /* 40 */ 1002, 1002, 1005, 1123, 1124, 0,    0,    0,    0,    0,
    /* 50 */ 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    /* 60 */ 1006, 1105, 1106, 1003, 1004, 1200, 1201, 1107, 1202, 0,
    /* 70 */ 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    /* 80 */ 1301, 1302, 1303, 1304, 1306, 1305, 0,    0,    0,    0,
    /* 90 */ 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
};

extern constinit const int _axis_obj_index[10] = {
    kMcAxisObject_MaxMotorSpeed,       kMcAxisObject_MaxMotorAcceleration,
    kMcAxisObject_MaxMotorJerk,        kMcAxisObject_StopDeceleration,
    kMcAxisObject_StopJerk,            kMcAxisObject_ProfileSpeed,
    kMcAxisObject_ProfileAcceleration, kMcAxisObject_ProfileDeceleration,
    kMcAxisObject_ProfileJerk,         kMcAxisObject_Sfactor,
};

const char* sys_lib_load_motion(void) {
  for (const McFuncListEntry& entry : _func_list) {
    void* fn = plc_find_sys_api(entry.id, nullptr);
    // Function pointers and data pointers share a representation on every target; the
    // copy avoids storing through a differently typed lvalue.
    memcpy(entry.func, &fn, sizeof fn);
    if (fn == nullptr) return entry.id;
  }
  return nullptr;
}

McAxis _check_axis(AXIS_REF* axis_ref) {
  if (axis_ref == nullptr) return nullptr;
  if (axis_ref->handle == nullptr) {
    McAxis handle = nullptr;
    if (axis_ref->index < 0) {
      _mc_create_axis(&handle);
    } else {
      _mc_get_axis(&handle, static_cast<uint8_t>(axis_ref->index));
    }
    axis_ref->handle = handle;
  }
  McAxis handle = static_cast<McAxis>(axis_ref->handle);
  if (axis_ref->object != nullptr || handle == nullptr) return handle;
  McAxisObjectList* object = nullptr;
  _mc_axis_get_object_list(handle, &object);
  axis_ref->object = object;
  return handle;
}

McAxisGroup _check_group(AXES_GROUP_REF* group_ref) {
  if (group_ref == nullptr) return nullptr;
  if (group_ref->handle == nullptr) {
    McAxisGroup handle = nullptr;
    if (group_ref->index < 0) {
      _mc_create_group(&handle);
    } else {
      _mc_get_axis_group(&handle, static_cast<uint8_t>(group_ref->index));
    }
    group_ref->handle = handle;
  }
  McAxisGroup handle = static_cast<McAxisGroup>(group_ref->handle);
  if (group_ref->object != nullptr || handle == nullptr) return handle;
  McGroupObjectList* object = nullptr;
  _mc_group_get_object_list(handle, &object);
  group_ref->object = object;
  return handle;
}

}  // extern "C"

}  // namespace plc::motion

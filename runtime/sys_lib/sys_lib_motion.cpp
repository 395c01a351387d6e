// Motion library binding: the thirty kernel operations bound by name at start, the
// resolution of axis and group references, and the kernel-code-to-ErrorID table.
#include "sys_lib_motion.h"

#include <string.h>

#include "common_def.h"
#include "sys_lib_motion_api.h"

namespace plc::motion {

extern "C" {

#define PLC_MOTION_DEFINE(lib, op, Type, var, ctx, name) Type var;
PLC_SYS_API_MOTION(PLC_MOTION_DEFINE)
#undef PLC_MOTION_DEFINE

// ORDER: binding order; a missing name stops the binding there.
#define PLC_MOTION_ENTRY(lib, op, Type, var, ctx, name) {name, &var},
extern constinit const McFuncListEntry _func_list[] = {PLC_SYS_API_MOTION(PLC_MOTION_ENTRY)};
#undef PLC_MOTION_ENTRY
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
    kMcAxisObject_MaxMotorSpeed,
    kMcAxisObject_MaxMotorAcceleration,
    kMcAxisObject_MaxMotorJerk,
    kMcAxisObject_StopDeceleration,
    kMcAxisObject_StopJerk,
    kMcAxisObject_ProfileSpeed,
    kMcAxisObject_ProfileAcceleration,
    kMcAxisObject_ProfileDeceleration,
    kMcAxisObject_ProfileJerk,
    kMcAxisObject_Sfactor,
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

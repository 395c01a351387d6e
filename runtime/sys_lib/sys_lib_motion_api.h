// The motion library's bound kernel operations and its constant tables, private to the
// library's units. The variables and _func_list expand from the contract table.
#pragma once

#include "sys_api_names.h"
#include "sys_lib_motion.h"

extern "C" {
#define PLC_MOTION_DECLARE(lib, op, Type, var, ctx, name) extern Type var;
PLC_SYS_API_MOTION(PLC_MOTION_DECLARE)
#undef PLC_MOTION_DECLARE

// {registry name, address of the variable that holds the bound operation}.
typedef struct {
  const char* id;
  void* func;
} McFuncListEntry;

#define MC_NUM_FUNCS kPlcSysApi_MotionCount
extern const McFuncListEntry _func_list[];

// Kernel code -> ErrorID; zero entries fall back to 1000.
extern const WORD _error_id[100];
// Parameter number 0..9 -> McAxisObjectIndex.
extern const int _axis_obj_index[10];
}

/* Compiles every header that generated code includes as C11, so none of them only works
 * as C++. */
#include "common_def.h"
#include "configuration.h"
#include "iec_std_fb_bistable.h"
#include "iec_std_fb_counters.h"
#include "iec_std_fb_edge.h"
#include "iec_std_fb_timers.h"
#include "iec_std_fc_character.h"
#include "iec_std_fc_conversion.h"
#include "iec_std_fc_time.h"
#include "iec_std_types.h"
#include "mem_def.h"
#include "motion_lib_def.h"
#include "plc_abi.h"
#include "plc_main.h"
#include "plc_vars.h"
#include "sys_api_motion.h"
#include "sys_api_names.h"
#include "sys_lib_extension.h"
#include "sys_lib_misc.h"
#include "sys_lib_modbus.h"
#include "sys_lib_motion.h"
#include "sys_lib_raw.h"

/* The sizes of the records in c_layouts.def as C sees them, for the C++ test to compare. */
size_t plc_c_layouts(size_t* sizes, size_t max);
size_t plc_c_layouts(size_t* sizes, size_t max) {
  size_t n = 0;
#define PLC_C_LAYOUT(type)              \
  if (n < max) sizes[n] = sizeof(type); \
  ++n;
#include "c_layouts.def"
#undef PLC_C_LAYOUT
  return n;
}

/* The contract table expanded in C: every row's type must name a C function type. */
#define PLC_C_API_ROW(lib, op, Type, var, ctx, name) {name, sizeof(Type)},
static const struct {
  const char* name;
  size_t type_size;
} plc_c_api_rows[] = {PLC_SYS_API_ALL(PLC_C_API_ROW)};
#undef PLC_C_API_ROW
_Static_assert(sizeof(plc_c_api_rows) / sizeof(plc_c_api_rows[0]) == kPlcSysApi_Count,
               "one row per system API");

/* The name of row `i` as C sees the table, null beyond it. */
const char* plc_c_api_name(size_t i);
const char* plc_c_api_name(size_t i) {
  return i < kPlcSysApi_Count && plc_c_api_rows[i].type_size == sizeof(void (*)(void))
             ? plc_c_api_rows[i].name
             : 0;
}

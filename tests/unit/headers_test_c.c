/* Compiles every header that generated code includes as C11, so none of them only works
 * as C++. */
#include "common_def.h"
#include "iec_std_types.h"
#include "mem_def.h"
#include "plc_abi.h"
#include "plc_vars.h"
#include "plc_main.h"
#include "sys_lib_extension.h"
#include "sys_lib_misc.h"
#include "sys_lib_modbus.h"
#include "sys_lib_raw.h"
#include "iec_std_fb_bistable.h"
#include "iec_std_fb_counters.h"
#include "iec_std_fb_edge.h"
#include "iec_std_fb_timers.h"
#include "iec_std_fc_character.h"
#include "iec_std_fc_conversion.h"
#include "iec_std_fc_time.h"
#include "motion_lib_def.h"
#include "sys_api_motion.h"
#include "sys_lib_motion.h"

int plc_headers_c_check(void);
int plc_headers_c_check(void) {
  PlcAppRet ret = {kPlcApp_Success, 0};
  MonitorVarMark mark = {0, 0, 0};
  return (int)ret.code + (int)mark.index + (int)sizeof(MemM);
}

/* The binary interface between the application image and the controller firmware: the
 * result record of the lifecycle entries, the task entry types, the monitoring selectors,
 * the host's callback table PlcRteAbi and the image header PlcAppAbi.
 *
 * The firmware dictates every layout here; all fields are little-endian 32-bit words on the
 * target and the asserts below hold wherever pointers are 4 bytes. */
#ifndef PLC_ABI_H
#define PLC_ABI_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "plc_c_compat.h"

PLC_EXTERN_C_BEGIN

#define PLC_ABI_VERSION 0xAA550702u

PLC_ENUM8(PlcAppRetCode){
    kPlcApp_Success = 0,
    kPlcApp_SysLibApiNotFound = 1,
    kPlcApp_SysVarNotFound = 2,
    kPlcApp_CreateTaskFailed = 3,
};
PLC_ENUM8_TAIL(PlcAppRetCode)

/* +0 code (1 byte) +1 padding (3) +4 msg: 8 bytes. `msg` is a constant of the image. */
typedef struct {
  PlcAppRetCode code;
  const char* msg;
} PlcAppRet;

typedef PlcAppRet (*PlcTaskFuncInit)(void);
typedef int32_t (*PlcTaskFuncRun)(void);
typedef int32_t (*PlcTaskFuncTrigger)(void);
/* Element of the pre-initialisation, initialisation and finalisation arrays. */
typedef void (*PlcAppFunc)(void);

PLC_ENUM8(MonitorType){
    kMonitorType_Var = 0,
    kMonitorType_MemI = 1,
    kMonitorType_MemM = 2,
    kMonitorType_MemQ = 3,
};
PLC_ENUM8_TAIL(MonitorType)

/* Selector of a variable (index into var_list) or of an area range; offsets and sizes in
 * bits, used in whole bytes. */
typedef struct {
  uint32_t index;
  uint32_t bit_offset;
  uint32_t bit_size;
} MonitorVarMark;

typedef uint64_t (*PlcRteGetTimeUs)(void* context);
typedef int (*PlcRteCreateTask)(void* context, const char* task_name, uint32_t priority,
                                uint64_t interval_us, PlcTaskFuncInit task_init,
                                PlcTaskFuncRun task_run, PlcTaskFuncTrigger task_trigger);
typedef int (*PlcRteRetainRead)(void* context, uint32_t offset, uint32_t size, void* data);
typedef int (*PlcRteRetainWrite)(void* context, uint32_t offset, uint32_t size, const void* data);
typedef void (*PlcRteUpdate)(void* context);
typedef void* (*PlcRteFindSysApi)(void* context, const char* api_id, void** api_context);
typedef void* (*PlcRteFindSysVar)(void* context, const char* var_id, uint8_t* bit_mask);

/* The host's callback table, nine words, copied by init:
 *   +0 context  +4 get_time_us  +8 create_task  +12 retain_read  +16 retain_write
 *   +20 update_start  +24 update_end  +28 find_sys_api  +32 find_sys_var */
typedef struct {
  void* context;
  PlcRteGetTimeUs get_time_us;
  PlcRteCreateTask create_task;
  PlcRteRetainRead retain_read;
  PlcRteRetainWrite retain_write;
  PlcRteUpdate update_start;
  PlcRteUpdate update_end;
  PlcRteFindSysApi find_sys_api;
  PlcRteFindSysVar find_sys_var;
} PlcRteAbi;

typedef PlcAppRet (*PlcAppInitFunc)(const PlcRteAbi* abi);
typedef PlcAppRet (*PlcAppStartFunc)(int32_t argc, char** argv);
typedef PlcAppRet (*PlcAppStopFunc)(void);
typedef int32_t (*PlcRetainFunc)(void);
typedef int32_t (*PlcMonitorResetFunc)(void);
typedef int32_t (*PlcMonitorSetVarsFunc)(MonitorType type, MonitorVarMark* var_mark,
                                         uint32_t var_num, const uint8_t* data_buffer,
                                         uint32_t data_size, bool force);
typedef int32_t (*PlcMonitorReadVarsFunc)(MonitorType type, MonitorVarMark* var_mark,
                                          uint32_t var_num, uint8_t* data_buffer,
                                          uint32_t* data_size);
typedef int32_t (*PlcMonitorCheckForceFunc)(uint32_t* var_index, uint16_t var_num, bool* state);
typedef int32_t (*PlcMonitorUnforceFunc)(uint32_t* var_index, uint16_t var_num);
typedef int32_t (*PlcMonitorFindVarsFunc)(const char** var_tag, uint8_t var_num,
                                          MonitorVarMark* var_mark);
typedef int32_t (*PlcMonitorDebugFunc)(bool on);
typedef int32_t (*PlcTraceResetFunc)(uint8_t** trace_buffer, uint32_t* buffer_size);
typedef int32_t (*PlcTraceSetTriggerFunc)(uint8_t signal_index, const MonitorVarMark* var_mark);
typedef int32_t (*PlcTraceReadTriggerFunc)(uint8_t signal_index, void* signal_value);
typedef int32_t (*PlcTraceAddVarFunc)(const MonitorVarMark* var_mark);
typedef int32_t (*PlcTraceCaptureFunc)(uint8_t** data_ptr, uint8_t* data);

/* The image header, thirty words at the first byte of the image:
 *   +0 check_data (= __app_end__)   +4 abi_version (0xAA550702)
 *   +8 data_loadaddr  +12 data_start  +16 data_end  +20 bss_end  +24 sstart
 *   +28 mem_i +32 mem_i_size  +36 mem_m +40 mem_m_size  +44 mem_q +48 mem_q_size
 *   +52 init  +56 start  +60 stop  +64 retain_recover  +68 retain_update
 *   +72 monitor_reset  +76 monitor_set_vars  +80 monitor_read_vars  +84 monitor_check_force
 *   +88 monitor_unforce  +92 monitor_find_vars  +96 monitor_debug
 *   +100 trace_reset  +104 trace_set_trigger  +108 trace_read_trigger  +112 trace_add_var
 *   +116 trace_capture */
typedef struct {
  const uint8_t* check_data;
  uint32_t abi_version;
  const void* data_loadaddr;
  void* data_start;
  void* data_end;
  void* bss_end;
  void* sstart;
  void* mem_i;
  uint32_t mem_i_size;
  void* mem_m;
  uint32_t mem_m_size;
  void* mem_q;
  uint32_t mem_q_size;
  PlcAppInitFunc init;
  PlcAppStartFunc start;
  PlcAppStopFunc stop;
  PlcRetainFunc retain_recover;
  PlcRetainFunc retain_update;
  PlcMonitorResetFunc monitor_reset;
  PlcMonitorSetVarsFunc monitor_set_vars;
  PlcMonitorReadVarsFunc monitor_read_vars;
  PlcMonitorCheckForceFunc monitor_check_force;
  PlcMonitorUnforceFunc monitor_unforce;
  PlcMonitorFindVarsFunc monitor_find_vars;
  PlcMonitorDebugFunc monitor_debug;
  PlcTraceResetFunc trace_reset;
  PlcTraceSetTriggerFunc trace_set_trigger;
  PlcTraceReadTriggerFunc trace_read_trigger;
  PlcTraceAddVarFunc trace_add_var;
  PlcTraceCaptureFunc trace_capture;
} PlcAppAbi;

/* The header of the image; the only symbol a native image exports (default visibility,
 * since the rest of a native image is compiled hidden). */
__attribute__((visibility("default"))) extern const PlcAppAbi plc_app;

PLC_EXTERN_C_END

PLC_SIZE_ASSERT(PlcAppRet, 8);
PLC_OFFSET_ASSERT(PlcAppRet, msg, 4);
PLC_SIZE_ASSERT(MonitorVarMark, 12);
PLC_OFFSET_ASSERT(MonitorVarMark, bit_offset, 4);
PLC_OFFSET_ASSERT(MonitorVarMark, bit_size, 8);
PLC_STATIC_ASSERT(sizeof(MonitorType) == 1 && sizeof(PlcAppRetCode) == 1, "one-byte enums");

PLC_SIZE_ASSERT(PlcRteAbi, 36);
PLC_OFFSET_ASSERT(PlcRteAbi, get_time_us, 4);
PLC_OFFSET_ASSERT(PlcRteAbi, create_task, 8);
PLC_OFFSET_ASSERT(PlcRteAbi, retain_read, 12);
PLC_OFFSET_ASSERT(PlcRteAbi, retain_write, 16);
PLC_OFFSET_ASSERT(PlcRteAbi, update_start, 20);
PLC_OFFSET_ASSERT(PlcRteAbi, update_end, 24);
PLC_OFFSET_ASSERT(PlcRteAbi, find_sys_api, 28);
PLC_OFFSET_ASSERT(PlcRteAbi, find_sys_var, 32);

PLC_SIZE_ASSERT(PlcAppAbi, 120);
PLC_OFFSET_ASSERT(PlcAppAbi, check_data, 0);
PLC_OFFSET_ASSERT(PlcAppAbi, abi_version, 4);
PLC_OFFSET_ASSERT(PlcAppAbi, data_loadaddr, 8);
PLC_OFFSET_ASSERT(PlcAppAbi, data_start, 12);
PLC_OFFSET_ASSERT(PlcAppAbi, data_end, 16);
PLC_OFFSET_ASSERT(PlcAppAbi, bss_end, 20);
PLC_OFFSET_ASSERT(PlcAppAbi, sstart, 24);
PLC_OFFSET_ASSERT(PlcAppAbi, mem_i, 28);
PLC_OFFSET_ASSERT(PlcAppAbi, mem_i_size, 32);
PLC_OFFSET_ASSERT(PlcAppAbi, mem_m, 36);
PLC_OFFSET_ASSERT(PlcAppAbi, mem_m_size, 40);
PLC_OFFSET_ASSERT(PlcAppAbi, mem_q, 44);
PLC_OFFSET_ASSERT(PlcAppAbi, mem_q_size, 48);
PLC_OFFSET_ASSERT(PlcAppAbi, init, 52);
PLC_OFFSET_ASSERT(PlcAppAbi, start, 56);
PLC_OFFSET_ASSERT(PlcAppAbi, stop, 60);
PLC_OFFSET_ASSERT(PlcAppAbi, retain_recover, 64);
PLC_OFFSET_ASSERT(PlcAppAbi, retain_update, 68);
PLC_OFFSET_ASSERT(PlcAppAbi, monitor_reset, 72);
PLC_OFFSET_ASSERT(PlcAppAbi, monitor_set_vars, 76);
PLC_OFFSET_ASSERT(PlcAppAbi, monitor_read_vars, 80);
PLC_OFFSET_ASSERT(PlcAppAbi, monitor_check_force, 84);
PLC_OFFSET_ASSERT(PlcAppAbi, monitor_unforce, 88);
PLC_OFFSET_ASSERT(PlcAppAbi, monitor_find_vars, 92);
PLC_OFFSET_ASSERT(PlcAppAbi, monitor_debug, 96);
PLC_OFFSET_ASSERT(PlcAppAbi, trace_reset, 100);
PLC_OFFSET_ASSERT(PlcAppAbi, trace_set_trigger, 104);
PLC_OFFSET_ASSERT(PlcAppAbi, trace_read_trigger, 108);
PLC_OFFSET_ASSERT(PlcAppAbi, trace_add_var, 112);
PLC_OFFSET_ASSERT(PlcAppAbi, trace_capture, 116);

#endif

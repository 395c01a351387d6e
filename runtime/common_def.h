/* Runtime services for all code of the image: each forwards to the host's callback table
 * that init stored, passing its context first, and returns the host's result unchanged. */
#ifndef COMMON_DEF_H
#define COMMON_DEF_H

#include "iec_std_types.h"
#include "plc_abi.h"

PLC_EXTERN_C_BEGIN

TIME get_system_time(void);
void* plc_find_sys_api(const char* api_id, void** api_context);
void* plc_find_sys_var(const char* var_id, uint8_t* bit_mask);
int plc_create_task(const char* task_name, uint32_t priority, uint64_t interval_us,
                    PlcTaskFuncInit task_init, PlcTaskFuncRun task_run,
                    PlcTaskFuncTrigger task_trigger);
void plc_update_start(void);
void plc_update_end(void);

/* The range rule of monitoring and trace: byte count of a selection of `bit_size` bits at
 * `bit_offset` within a variable of `var_size` bytes (both 0: the whole variable);
 * -3 when it leaves the variable, -4 when it exceeds `max_bytes`. */
int32_t __monitor_check_size(uint32_t var_size, int32_t max_bytes, uint32_t bit_offset,
                             uint32_t bit_size, uint32_t* offset);

/* The image's formal entry symbol; the host enters through plc_app instead. */
void fake_start(void);

PLC_EXTERN_C_END

#endif

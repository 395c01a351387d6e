/* Library blocks included by generated configurations: the Modbus convenience blocks and
 * the PID2 controller. */
#ifndef SYS_LIB_EXTENSION_H
#define SYS_LIB_EXTENSION_H

#include "sys_lib_extension_type.h"

/* ---- Modbus convenience blocks: operations ---- */
PLC_EXTERN_C_BEGIN

/* ERROR codes the convenience blocks add to those of MODBUS_RW: Quantity outside 1 to 120
 * while Execute is TRUE (the text and word blocks work on at most 120 registers). */
#define MB_EXT_ERR_QUANTITY 1003u

void STRING_TO_BYTEARRAY_init__(STRING_TO_BYTEARRAY_t* data);
void STRING_TO_BYTEARRAY_body__(STRING_TO_BYTEARRAY_t* data);
void BYTEARRAY_TO_STRING_init__(BYTEARRAY_TO_STRING_t* data);
void BYTEARRAY_TO_STRING_body__(BYTEARRAY_TO_STRING_t* data);
void MODBUS_RW_BIT_init__(MODBUS_RW_BIT_t* data);
void MODBUS_RW_BIT_body__(MODBUS_RW_BIT_t* data);
void MODBUS_RW_WORD_init__(MODBUS_RW_WORD_t* data);
void MODBUS_RW_WORD_body__(MODBUS_RW_WORD_t* data);
void STRING_TO_WORDARRAY_init__(STRING_TO_WORDARRAY_t* data);
void STRING_TO_WORDARRAY_body__(STRING_TO_WORDARRAY_t* data);
void WORDARRAY_TO_STRING_init__(WORDARRAY_TO_STRING_t* data);
void WORDARRAY_TO_STRING_body__(WORDARRAY_TO_STRING_t* data);
void MODBUS_WRITE_STRING_init__(MODBUS_WRITE_STRING_t* data);
void MODBUS_WRITE_STRING_body__(MODBUS_WRITE_STRING_t* data);
void MODBUS_READ_STRING_init__(MODBUS_READ_STRING_t* data);
void MODBUS_READ_STRING_body__(MODBUS_READ_STRING_t* data);
void SET_SERIAL_PARAMETER_init__(SET_SERIAL_PARAMETER_t* data);
void SET_SERIAL_PARAMETER_body__(SET_SERIAL_PARAMETER_t* data);
void SET_ETH_PARAMETER_init__(SET_ETH_PARAMETER_t* data);
void SET_ETH_PARAMETER_body__(SET_ETH_PARAMETER_t* data);

/* The address of the first word of `__ARR` (null for a null array); EN and ENO are left
 * alone, an address is always meaningful. */
ADDR ARRAY_ADDR_WORD(BOOL EN, BOOL* __ENO, __ARRAY_OF_WORD_120* __ARR);

PLC_EXTERN_C_END
/* ---- end Modbus convenience blocks: operations ---- */

/* ---- PID2: operations ---- */
PLC_EXTERN_C_BEGIN

void PID2_init__(PID2_t* data);
void PID2_body__(PID2_t* data);
/* One controller call: enable, reset, mode selection, then the PID or the tuner. */
void do_pid(PID_inputs* inputs, PID_outputs* outputs);
/* The PID computation and the pulse-width output. */
void do_pid_core(PID_inputs* inputs, PID_outputs* outputs);
/* Back to the state of a fresh start; gains, timers and the limit flags stay. */
void resetParameters(PID_inputs* inputs, PID_outputs* outputs);
/* One call of the relay autotuner. */
void PIDAutotunerTunePID(PID_inputs* inputs, PID_outputs* outputs);
/* Yout_B of the relay, derived from Yout. */
void PIDAutotunerSetYoutB(PID_inputs* inputs, PID_outputs* outputs);

PLC_EXTERN_C_END
/* ---- end PID2: operations ---- */

#endif

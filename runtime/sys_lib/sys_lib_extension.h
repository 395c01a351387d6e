/* Library blocks included by generated configurations: the Modbus convenience blocks and
 * the PID2 controller. */
#ifndef SYS_LIB_EXTENSION_H
#define SYS_LIB_EXTENSION_H

#include "sys_lib_extension_type.h"

/* ---- Modbus convenience blocks: operations ---- */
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

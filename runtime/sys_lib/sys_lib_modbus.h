/* Modbus library of the image: binding of the host's Modbus service. */
#ifndef SYS_LIB_MODBUS_H
#define SYS_LIB_MODBUS_H

#include "iec_std_types.h"
#include "sys_api_modbus.h"

PLC_EXTERN_C_BEGIN

/* Binds the three Modbus services in order; null when all were found, else the first name
 * missing. All three share the context `_modbus_context`. */
const char* sys_lib_load_modbus(void);

PLC_EXTERN_C_END

#endif

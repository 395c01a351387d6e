/* Device services of the image: binding of the host's clock, random, formatter and
 * interrupt services, and the functions generated code calls on top of them. */
#ifndef SYS_LIB_MISC_H
#define SYS_LIB_MISC_H

#include "iec_std_types.h"
#include "sys_api_crypto.h"
#include "sys_api_device.h"

PLC_EXTERN_C_BEGIN

/* Binds the six device services in order; null when all were found, else the first name
 * missing. */
const char* sys_lib_load_misc(void);

PLC_EXTERN_C_END

#endif

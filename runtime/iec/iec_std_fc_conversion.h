/* Conversions of IEC values to their literal text, formatted through the host's formatter. */
#ifndef IEC_STD_FC_CONVERSION_H
#define IEC_STD_FC_CONVERSION_H

#include "iec_std_types.h"
#include "sys_api_device.h"

PLC_EXTERN_C_BEGIN

/* The host's formatter, bound at start by sys_lib_load_misc; null before. */
extern ApiSnprintf sys_lib_snprintf;

PLC_EXTERN_C_END

#endif

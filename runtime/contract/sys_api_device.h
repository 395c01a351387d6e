/* Host device services "PLC_Plugins_Device": real-time clock, text formatter, interrupt
 * masking. The clock functions take the registry's context first; the formatter and the
 * interrupt pair are bound without one. */
#ifndef SYS_API_DEVICE_H
#define SYS_API_DEVICE_H

#include <stdint.h>

#include "plc_c_compat.h"

PLC_EXTERN_C_BEGIN

/* The clock record exchanged with the host, six signed 32-bit fields (24 bytes):
 *   +0 year  +4 month 1..12  +8 mday 1..31  +12 hour  +16 min  +20 sec
 * One-second resolution, no time zone, no day of the week. */
typedef struct {
  int32_t year;
  int32_t month;
  int32_t mday;
  int32_t hour;
  int32_t min;
  int32_t sec;
} PlcTime;

typedef int (*ApiRtcRead)(void* context, PlcTime* time);
typedef int (*ApiRtcWrite)(void* context, const PlcTime* time);
/* The standard snprintf contract; `size` counts the terminating zero. */
typedef int (*ApiSnprintf)(char* buffer, uint32_t size, const char* format, ...);
typedef void (*ApiInterruptDisable)(void);
typedef void (*ApiInterruptEnable)(void);

PLC_EXTERN_C_END

PLC_STATIC_ASSERT(sizeof(PlcTime) == 24, "PlcTime size");

#endif

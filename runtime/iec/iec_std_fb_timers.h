/* The standard timers TP (pulse), TON (on-delay) and TOF (off-delay), timed by the host
 * clock read through get_system_time. */
#ifndef IEC_STD_FB_TIMERS_H
#define IEC_STD_FB_TIMERS_H

#include "iec_std_types.h"

PLC_EXTERN_C_BEGIN

#define IEC_DECLARE_TIMER(NAME) \
  typedef struct {              \
    BOOL EN;                    \
    BOOL ENO;                   \
    BOOL IN;                    \
    TIME PT;                    \
    BOOL Q;                     \
    TIME ET;                    \
    TIME start_time;            \
    BYTE state;                 \
  } NAME##_t;                   \
  void NAME##_init__(NAME##_t* data); \
  void NAME##_body__(NAME##_t* data);

IEC_DECLARE_TIMER(TP)
IEC_DECLARE_TIMER(TON)
IEC_DECLARE_TIMER(TOF)

#undef IEC_DECLARE_TIMER

PLC_EXTERN_C_END

#endif

/* The standard timers TP (pulse), TON (on-delay) and TOF (off-delay), timed by the host
 * clock read through get_system_time. */
#ifndef IEC_STD_FB_TIMERS_H
#define IEC_STD_FB_TIMERS_H

#include "iec_std_types.h"

PLC_EXTERN_C_BEGIN

/* The three timers share one record layout (offsets on the 32-bit target):
 *    0 EN   1 ENO   2 IN   8 PT   16 Q   24 ET   32 start_time   40 state   size 48
 * `state` 0 is idle after init; `start_time` is the clock value at which the current
 * interval began. */
#define IEC_DECLARE_TIMER(NAME)       \
  typedef struct {                    \
    BOOL EN;                          \
    BOOL ENO;                         \
    BOOL IN;                          \
    TIME PT;                          \
    BOOL Q;                           \
    TIME ET;                          \
    TIME start_time;                  \
    BYTE state;                       \
  } NAME##_t;                         \
  void NAME##_init__(NAME##_t* data); \
  void NAME##_body__(NAME##_t* data);

IEC_DECLARE_TIMER(TP)
IEC_DECLARE_TIMER(TON)
IEC_DECLARE_TIMER(TOF)

#undef IEC_DECLARE_TIMER

PLC_EXTERN_C_END

#define IEC_ASSERT_TIMER_LAYOUT(NAME)          \
  PLC_OFFSET_ASSERT(NAME##_t, IN, 2);          \
  PLC_OFFSET_ASSERT(NAME##_t, PT, 8);          \
  PLC_OFFSET_ASSERT(NAME##_t, Q, 16);          \
  PLC_OFFSET_ASSERT(NAME##_t, ET, 24);         \
  PLC_OFFSET_ASSERT(NAME##_t, start_time, 32); \
  PLC_OFFSET_ASSERT(NAME##_t, state, 40);      \
  PLC_SIZE_ASSERT(NAME##_t, 48)

IEC_ASSERT_TIMER_LAYOUT(TP);
IEC_ASSERT_TIMER_LAYOUT(TON);
IEC_ASSERT_TIMER_LAYOUT(TOF);

#undef IEC_ASSERT_TIMER_LAYOUT

#endif

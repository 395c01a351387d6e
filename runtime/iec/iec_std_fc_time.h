/* Calendar arithmetic of the IEC library: DATE and DT values from calendar fields, durations
 * and instants split into fields, and the literal texts of TIME, DATE, TOD and DT read into
 * microsecond counts. Proleptic Gregorian calendar, no time zones, no leap seconds.
 *
 * The text readers take untrusted text, normally a STRING's body and length: they stop at
 * the first zero byte or after `str_len` characters, whichever comes first, and never look
 * at more than the 80 characters a STRING holds. */
#ifndef IEC_STD_FC_TIME_H
#define IEC_STD_FC_TIME_H

#include "iec_std_types.h"

/* In C++ the broken-down record lives in namespace iec: the C library's own `struct tm`
 * would otherwise clash with it wherever <ctime> is also included. The functions keep C
 * linkage and are also declared at global scope. */
#ifdef __cplusplus
namespace iec {
extern "C" {
#endif

/* The library's broken-down time, unrelated to the C library's record of the same name.
 * Eight signed 16-bit fields, 16 bytes:
 *   +0 tm_usec 0..999   +2 tm_msec 0..999  +4 tm_sec 0..59  +6 tm_min 0..59
 *   +8 tm_hour 0..23    +10 tm_day         +12 tm_mon       +14 tm_year
 * For a duration tm_day holds whole days (may be negative) and tm_mon, tm_year are 0;
 * for an instant tm_day is the day of the month 1..31, tm_mon 1..12. */
typedef struct {
  int16_t tm_usec;
  int16_t tm_msec;
  int16_t tm_sec;
  int16_t tm_min;
  int16_t tm_hour;
  int16_t tm_day;
  int16_t tm_mon;
  int16_t tm_year;
} tm;

/* Days in the year before each month, the year's length last; row 1 for leap years. */
extern const uint16_t __mon_yday[2][13];

/* The DATE of a day; 0 for a month outside 1..12 or a day beyond the end of its month.
 * A day of 0 or below counts back into the previous months. */
int64_t __date_to_timespec(int16_t day, int16_t month, int16_t year);
/* The DT of an instant: the date part (0 when the date is invalid) plus the time of day.
 * A time beyond the 64-bit range saturates; a NaN part counts as 0. */
int64_t __dt_to_timespec(double microsecond, double millisecond, double seconds, double minutes,
                         double hours, int16_t day, int16_t month, int16_t year);

/* A duration split into days (rounded toward minus infinity, low 16 bits) and the
 * non-negative time within the day. */
tm convert_useconds_to_time(int64_t useconds);
/* A DT (or DATE, TOD) split into calendar date and time of day; a year beyond the 16-bit
 * field keeps its low 16 bits. */
tm convert_useconds_to_date_and_time(int64_t useconds);

/* 'T#1d2h3m4s5ms': units summed in 64 bits, integers only. 0 without the "T#" prefix. */
TIME __string_to_time(const char* str, int str_len);
/* 'D#2024-01-15'. 0 without the "D#" prefix or for an invalid date. */
DATE __string_to_date(const char* str, int str_len);
/* 'TOD#12:30:45.5', fields used as read; sub-millisecond digits dropped. */
TOD __string_to_tod(const char* str, int str_len);
/* 'DT#2024-01-15-12:30:45.5'; an invalid date leaves only the time of day. */
DT __string_to_dt(const char* str, int str_len);

#ifdef __cplusplus
}  // extern "C"
}  // namespace iec

using iec::__date_to_timespec;
using iec::__dt_to_timespec;
using iec::__mon_yday;
using iec::__string_to_date;
using iec::__string_to_dt;
using iec::__string_to_time;
using iec::__string_to_tod;
using iec::convert_useconds_to_date_and_time;
using iec::convert_useconds_to_time;

namespace iec {

// A microsecond count split at whole days, rounded toward minus infinity: |days| stays below
// 2^27 for every 64-bit count, and `rem` is 0 to one day less one microsecond. Computed with
// 32-bit divisions only (the controller has no 64-bit divide instruction).
struct DaySplit {
  int32_t days;
  uint64_t rem;
};
DaySplit split_days(int64_t useconds);
#endif

PLC_SIZE_ASSERT(tm, 16);
PLC_OFFSET_ASSERT(tm, tm_usec, 0);
PLC_OFFSET_ASSERT(tm, tm_sec, 4);
PLC_OFFSET_ASSERT(tm, tm_hour, 8);
PLC_OFFSET_ASSERT(tm, tm_day, 10);
PLC_OFFSET_ASSERT(tm, tm_mon, 12);
PLC_OFFSET_ASSERT(tm, tm_year, 14);

#ifdef __cplusplus
}  // namespace iec
#endif

#endif

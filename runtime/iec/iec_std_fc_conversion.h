/* Conversions of IEC values to their literal text, formatted through the host's formatter.
 *
 * Each result starts all zero and the formatter writes into it with a size limit of 80
 * bytes (for a duration, each further piece only into the room left). `len` is what
 * actually lies in the body: a failing formatter (negative result, or none bound) gives the
 * empty string, a truncated text the characters that were written. */
#ifndef IEC_STD_FC_CONVERSION_H
#define IEC_STD_FC_CONVERSION_H

#include "iec_std_types.h"
/* The formatter, sys_lib_snprintf, belongs to the unit that binds it. */
#include "sys_lib_misc.h"

PLC_EXTERN_C_BEGIN

/* Bit strings: "16#" and upper-case hexadecimal without leading zeros when `is_hex`,
 * else decimal. */
IEC_STRING __string_from_byte(BYTE data, BOOL is_hex);
IEC_STRING __string_from_word(WORD data, BOOL is_hex);
IEC_STRING __string_from_dword(DWORD data, BOOL is_hex);
IEC_STRING __string_from_lword(LWORD data, BOOL is_hex);

/* Integers in decimal. */
IEC_STRING __string_from_usint(USINT data);
IEC_STRING __string_from_uint(UINT data);
IEC_STRING __string_from_udint(UDINT data);
IEC_STRING __string_from_ulint(ULINT data);
IEC_STRING __string_from_sint(IEC_SINT data);
IEC_STRING __string_from_int(IEC_INT data);
IEC_STRING __string_from_dint(IEC_DINT data);
IEC_STRING __string_from_lint(IEC_LINT data);

/* Seven significant digits ("%.7g"). */
IEC_STRING __string_from_real(IEC_REAL data);
IEC_STRING __string_from_lreal(IEC_LREAL data);

/* 'T#1d2h3m4s5ms' with the non-zero parts, the full day count, 'T#0ms' below 1 ms. */
IEC_STRING __string_from_time(IEC_TIME data);
/* 'D#2024-03-05'; the time of day is ignored. */
IEC_STRING __string_from_date(IEC_DATE data);
/* 'TOD#12:30:45.500000', 'TOD#01:00:00', or 'TOD#ERROR' for a full day or more. */
IEC_STRING __string_from_tod(IEC_TOD data);
/* 'DT#2024-03-05-14:00:00', with a six-digit fraction when there is one. */
IEC_STRING __string_from_dt(IEC_DT data);

PLC_EXTERN_C_END

#endif

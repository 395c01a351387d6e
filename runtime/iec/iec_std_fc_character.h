/* The standard string functions LEFT, RIGHT, MID, CONCAT, INSERT, DELETE, REPLACE and FIND
 * on STRING values. Positions count from 1. Every result is a fresh STRING of at most 80
 * characters whose body is zero after the text.
 *
 * Inputs are not trusted: a `len` above 80 is taken as 80, a negative length counts as 0,
 * a position below 1 counts as 1 (below 0 as 0 for INSERT), and no byte outside the 81
 * body bytes of any argument is read or written. */
#ifndef IEC_STD_FC_CHARACTER_H
#define IEC_STD_FC_CHARACTER_H

#include "iec_std_types.h"

PLC_EXTERN_C_BEGIN

/* The first `l` characters of `in`. */
IEC_STRING _string_left(IEC_STRING in, DINT l);
/* The last `l` characters of `in`. */
IEC_STRING _string_right(IEC_STRING in, DINT l);
/* `l` characters of `in` from position `p`. */
IEC_STRING _string_mid(IEC_STRING in, DINT l, DINT p);
/* The `count` IEC_STRING arguments that follow, joined and cut at 80 characters. */
IEC_STRING _string_concat(int count, ...);
/* `in2` inserted into `in1` after its first `p` characters. */
IEC_STRING _string_insert(IEC_STRING in1, IEC_STRING in2, DINT p);
/* `in` without the `l` characters from position `p`. */
IEC_STRING _string_delete(IEC_STRING in, DINT l, DINT p);
/* `in1` with `l` characters from position `p` replaced by at most `l` characters of `in2`. */
IEC_STRING _string_replace(IEC_STRING in1, IEC_STRING in2, DINT l, DINT p);
/* Position of the first occurrence of `in2` in `in1`, 0 when there is none, 1 for an
 * empty `in2`. */
DINT _string_find(IEC_STRING in1, IEC_STRING in2);

PLC_EXTERN_C_END

#endif

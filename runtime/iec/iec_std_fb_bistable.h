/* The standard bistables SR (set dominant) and RS (reset dominant). The output Q1 is the
 * block's only state. */
#ifndef IEC_STD_FB_BISTABLE_H
#define IEC_STD_FB_BISTABLE_H

#include "iec_std_types.h"

PLC_EXTERN_C_BEGIN

/* Offsets: 0 EN, 1 ENO, 2 S1, 3 R, 4 Q1; size 5. */
typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL S1;
  BOOL R;
  BOOL Q1;
} SR_t;

/* Offsets: 0 EN, 1 ENO, 2 S, 3 R1, 4 Q1; size 5. */
typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL S;
  BOOL R1;
  BOOL Q1;
} RS_t;

void SR_init__(SR_t* data);
void SR_body__(SR_t* data);
void RS_init__(RS_t* data);
void RS_body__(RS_t* data);

PLC_EXTERN_C_END

PLC_OFFSET_ASSERT(SR_t, S1, 2);
PLC_OFFSET_ASSERT(SR_t, R, 3);
PLC_OFFSET_ASSERT(SR_t, Q1, 4);
PLC_SIZE_ASSERT(SR_t, 5);
PLC_OFFSET_ASSERT(RS_t, S, 2);
PLC_OFFSET_ASSERT(RS_t, R1, 3);
PLC_OFFSET_ASSERT(RS_t, Q1, 4);
PLC_SIZE_ASSERT(RS_t, 5);

#endif

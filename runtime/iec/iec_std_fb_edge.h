/* The edge detectors R_TRIG (rising) and F_TRIG (falling). `M` keeps the plain value of
 * CLK from the previous evaluation and starts FALSE, so a CLK already TRUE at the first
 * evaluation is a rising edge and never a falling one. */
#ifndef IEC_STD_FB_EDGE_H
#define IEC_STD_FB_EDGE_H

#include "iec_std_types.h"

PLC_EXTERN_C_BEGIN

/* Offsets: 0 EN, 1 ENO, 2 CLK, 3 Q, 4 M; size 5. */
typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL CLK;
  BOOL Q;
  BOOL M;
} R_TRIG_t;

/* Offsets: 0 EN, 1 ENO, 2 CLK, 3 Q, 4 M; size 5. */
typedef struct {
  BOOL EN;
  BOOL ENO;
  BOOL CLK;
  BOOL Q;
  BOOL M;
} F_TRIG_t;

void R_TRIG_init__(R_TRIG_t* data);
void R_TRIG_body__(R_TRIG_t* data);
void F_TRIG_init__(F_TRIG_t* data);
void F_TRIG_body__(F_TRIG_t* data);

PLC_EXTERN_C_END

PLC_OFFSET_ASSERT(R_TRIG_t, CLK, 2);
PLC_OFFSET_ASSERT(R_TRIG_t, Q, 3);
PLC_OFFSET_ASSERT(R_TRIG_t, M, 4);
PLC_SIZE_ASSERT(R_TRIG_t, 5);
PLC_OFFSET_ASSERT(F_TRIG_t, CLK, 2);
PLC_OFFSET_ASSERT(F_TRIG_t, Q, 3);
PLC_OFFSET_ASSERT(F_TRIG_t, M, 4);
PLC_SIZE_ASSERT(F_TRIG_t, 5);

#endif

/* The standard counters CTU (up), CTD (down) and CTUD (up-down), each for the count types
 * INT, SINT, DINT, LINT, USINT, UINT, UDINT and ULINT. The members without suffix are the
 * INT members under a second name. Counts move on rising edges of CU and CD and stay
 * between 0 and PV: they never wrap at the limits of the type. */
#ifndef IEC_STD_FB_COUNTERS_H
#define IEC_STD_FB_COUNTERS_H

#include "iec_std_types.h"

PLC_EXTERN_C_BEGIN

/* Offsets on the 32-bit target by width of the count type (1 / 2 / 4 / 8 bytes):
 *   CTU, CTD   EN 0, ENO 1, CU|CD 2, R|LD 3, PV 4/4/4/8, Q 5/6/8/16, CV 6/8/12/24,
 *              CU_d|CD_d 7/10/16/32; size 8/12/20/40
 *   CTUD       EN 0, ENO 1, CU 2, CD 3, R 4, LD 5, PV 6/6/8/8, QU 7/8/12/16,
 *              QD 8/9/13/17, CV 9/10/16/24, CU_d 10/12/20/32, CD_d 11/13/21/33;
 *              size 12/14/24/40 */
#define IEC_DECLARE_COUNTERS(SUFFIX, T)               \
  typedef struct {                                    \
    BOOL EN;                                          \
    BOOL ENO;                                         \
    BOOL CU;                                          \
    BOOL R;                                           \
    T PV;                                             \
    BOOL Q;                                           \
    T CV;                                             \
    BOOL CU_d;                                        \
  } CTU##SUFFIX##_t;                                  \
  typedef struct {                                    \
    BOOL EN;                                          \
    BOOL ENO;                                         \
    BOOL CD;                                          \
    BOOL LD;                                          \
    T PV;                                             \
    BOOL Q;                                           \
    T CV;                                             \
    BOOL CD_d;                                        \
  } CTD##SUFFIX##_t;                                  \
  typedef struct {                                    \
    BOOL EN;                                          \
    BOOL ENO;                                         \
    BOOL CU;                                          \
    BOOL CD;                                          \
    BOOL R;                                           \
    BOOL LD;                                          \
    T PV;                                             \
    BOOL QU;                                          \
    BOOL QD;                                          \
    T CV;                                             \
    BOOL CU_d;                                        \
    BOOL CD_d;                                        \
  } CTUD##SUFFIX##_t;                                 \
  void CTU##SUFFIX##_init__(CTU##SUFFIX##_t* data);   \
  void CTU##SUFFIX##_body__(CTU##SUFFIX##_t* data);   \
  void CTD##SUFFIX##_init__(CTD##SUFFIX##_t* data);   \
  void CTD##SUFFIX##_body__(CTD##SUFFIX##_t* data);   \
  void CTUD##SUFFIX##_init__(CTUD##SUFFIX##_t* data); \
  void CTUD##SUFFIX##_body__(CTUD##SUFFIX##_t* data);

IEC_DECLARE_COUNTERS(_INT, INT)
IEC_DECLARE_COUNTERS(_SINT, SINT)
IEC_DECLARE_COUNTERS(_DINT, DINT)
IEC_DECLARE_COUNTERS(_LINT, LINT)
IEC_DECLARE_COUNTERS(_USINT, USINT)
IEC_DECLARE_COUNTERS(_UINT, UINT)
IEC_DECLARE_COUNTERS(_UDINT, UDINT)
IEC_DECLARE_COUNTERS(_ULINT, ULINT)

#undef IEC_DECLARE_COUNTERS

/* The bare names are the INT members: same record type, same behaviour. */
typedef CTU_INT_t CTU_t;
typedef CTD_INT_t CTD_t;
typedef CTUD_INT_t CTUD_t;
void CTU_init__(CTU_t* data);
void CTU_body__(CTU_t* data);
void CTD_init__(CTD_t* data);
void CTD_body__(CTD_t* data);
void CTUD_init__(CTUD_t* data);
void CTUD_body__(CTUD_t* data);

PLC_EXTERN_C_END

/* Arguments: offsets of PV, Q, CV, the edge memory and the size of CTU/CTD, then offsets of
 * PV, QU, QD, CV, CU_d, CD_d and the size of CTUD. */
#define IEC_ASSERT_COUNTER_LAYOUT(S, pv, q, cv, d, size, upv, uqu, uqd, ucv, ucu, ucd, usize) \
  PLC_OFFSET_ASSERT(CTU##S##_t, PV, pv);                                                      \
  PLC_OFFSET_ASSERT(CTU##S##_t, Q, q);                                                        \
  PLC_OFFSET_ASSERT(CTU##S##_t, CV, cv);                                                      \
  PLC_OFFSET_ASSERT(CTU##S##_t, CU_d, d);                                                     \
  PLC_SIZE_ASSERT(CTU##S##_t, size);                                                          \
  PLC_OFFSET_ASSERT(CTD##S##_t, PV, pv);                                                      \
  PLC_OFFSET_ASSERT(CTD##S##_t, Q, q);                                                        \
  PLC_OFFSET_ASSERT(CTD##S##_t, CV, cv);                                                      \
  PLC_OFFSET_ASSERT(CTD##S##_t, CD_d, d);                                                     \
  PLC_SIZE_ASSERT(CTD##S##_t, size);                                                          \
  PLC_OFFSET_ASSERT(CTUD##S##_t, R, 4);                                                       \
  PLC_OFFSET_ASSERT(CTUD##S##_t, LD, 5);                                                      \
  PLC_OFFSET_ASSERT(CTUD##S##_t, PV, upv);                                                    \
  PLC_OFFSET_ASSERT(CTUD##S##_t, QU, uqu);                                                    \
  PLC_OFFSET_ASSERT(CTUD##S##_t, QD, uqd);                                                    \
  PLC_OFFSET_ASSERT(CTUD##S##_t, CV, ucv);                                                    \
  PLC_OFFSET_ASSERT(CTUD##S##_t, CU_d, ucu);                                                  \
  PLC_OFFSET_ASSERT(CTUD##S##_t, CD_d, ucd);                                                  \
  PLC_SIZE_ASSERT(CTUD##S##_t, usize)

IEC_ASSERT_COUNTER_LAYOUT(_SINT, 4, 5, 6, 7, 8, 6, 7, 8, 9, 10, 11, 12);
IEC_ASSERT_COUNTER_LAYOUT(_USINT, 4, 5, 6, 7, 8, 6, 7, 8, 9, 10, 11, 12);
IEC_ASSERT_COUNTER_LAYOUT(_INT, 4, 6, 8, 10, 12, 6, 8, 9, 10, 12, 13, 14);
IEC_ASSERT_COUNTER_LAYOUT(_UINT, 4, 6, 8, 10, 12, 6, 8, 9, 10, 12, 13, 14);
IEC_ASSERT_COUNTER_LAYOUT(_DINT, 4, 8, 12, 16, 20, 8, 12, 13, 16, 20, 21, 24);
IEC_ASSERT_COUNTER_LAYOUT(_UDINT, 4, 8, 12, 16, 20, 8, 12, 13, 16, 20, 21, 24);
IEC_ASSERT_COUNTER_LAYOUT(_LINT, 8, 16, 24, 32, 40, 8, 16, 17, 24, 32, 33, 40);
IEC_ASSERT_COUNTER_LAYOUT(_ULINT, 8, 16, 24, 32, 40, 8, 16, 17, 24, 32, 33, 40);

#undef IEC_ASSERT_COUNTER_LAYOUT

#endif

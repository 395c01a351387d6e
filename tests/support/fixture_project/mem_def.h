/* Located areas of the test fixture project: small areas with a retained located BOOL and
 * a retained located DINT. */
#ifndef MEM_DEF_H
#define MEM_DEF_H

#include "iec_std_types.h"

PLC_EXTERN_C_BEGIN

typedef union {
  uint64_t L[1];
  uint32_t D[2];
  uint16_t W[4];
  uint8_t B[8];
  uint8_t X[8];
} MemI;

typedef union {
  uint64_t L[8];
  uint32_t D[16];
  uint16_t W[32];
  uint8_t B[64];
  uint8_t X[64];
  struct {
    uint8_t rev1[10];
    BOOL RB_pad0 : 1;
    BOOL RB_pad1 : 1;
    BOOL RB_pad2 : 1;
    BOOL RB : 1;
  };
  struct {
    uint32_t rev2[3];
    DINT RD;
  };
} MemM;

typedef union {
  uint64_t L[1];
  uint32_t D[2];
  uint16_t W[4];
  uint8_t B[8];
  uint8_t X[8];
} MemQ;

extern MemI __mem_input;
extern MemM __mem;
extern MemQ __mem_output;

PLC_EXTERN_C_END

#endif

/* Located areas of the closed-loop fixture project: none in use, the smallest areas. */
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

typedef MemI MemM;
typedef MemI MemQ;

extern MemI __mem_input;
extern MemM __mem;
extern MemQ __mem_output;

PLC_EXTERN_C_END

#endif

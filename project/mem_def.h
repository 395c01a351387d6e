/* Located areas of the example project: inputs (%I, 32 bytes), markers (%M, 5120 bytes)
 * and outputs (%Q, 16 bytes). Generated. */
#ifndef MEM_DEF_H
#define MEM_DEF_H

#include "iec_std_types.h"

PLC_EXTERN_C_BEGIN

typedef union {
  uint64_t L[4];
  uint32_t D[8];
  uint16_t W[16];
  uint8_t B[32];
  uint8_t X[32];
} MemI;

/* All members view the same 5120 bytes, so a write through W or B also changes the named variables
   stored there. */
typedef union {
  uint64_t L[640];
  uint32_t D[1280];
  uint16_t W[2560];
  uint8_t B[5120];
  uint8_t X[5120];
  struct {
    /* Fills bytes 0 to 4095, so B1 to B8 share byte 4096 and B9 and B10 fall in byte 4097, below
       the words. */
    uint8_t rev1[4096];
    BOOL B1 : 1;
    BOOL B2 : 1;
    BOOL B3 : 1;
    BOOL B4 : 1;
    BOOL B5 : 1;
    BOOL B6 : 1;
    BOOL B7 : 1;
    BOOL B8 : 1;
    BOOL B9 : 1;
    BOOL B10 : 1;
  };
  struct {
    /* 2052 words of 2 bytes put A1 at byte 4104, the same storage as W[2052]. */
    uint16_t rev2[2052];
    INT A1;
    INT A2;
    INT A3;
    INT A4;
    INT A5;
    INT A6;
    INT A7;
    INT A8;
    INT A9;
    INT A10;
  };
} MemM;

typedef union {
  uint64_t L[2];
  uint32_t D[4];
  uint16_t W[8];
  uint8_t B[16];
  uint8_t X[16];
} MemQ;

extern MemI __mem_input;
extern MemM __mem;
extern MemQ __mem_output;

PLC_EXTERN_C_END

PLC_STATIC_ASSERT(sizeof(MemI) == 32, "MemI size");
PLC_STATIC_ASSERT(sizeof(MemM) == 5120, "MemM size");
PLC_STATIC_ASSERT(sizeof(MemQ) == 16, "MemQ size");
/* offsetof cannot take a bit-field, so only the words are pinned here. */
PLC_STATIC_ASSERT(offsetof(MemM, A1) == 4104 && offsetof(MemM, A10) == 4122, "MemM words");

#endif

/* Device services of the image: binding of the host's clock, random, formatter and
 * interrupt services, and the functions generated code calls on top of them. */
#ifndef SYS_LIB_MISC_H
#define SYS_LIB_MISC_H

#include "iec_std_types.h"
#include "sys_api_crypto.h"
#include "sys_api_device.h"

PLC_EXTERN_C_BEGIN

/* The host's formatter, bound by sys_lib_load_misc (null before): every conversion to text
 * formats through it. The interrupt pair bound beside it is declared in iec_std_types.h. */
extern ApiSnprintf sys_lib_snprintf;

/* Binds the six device services in order; null when all were found, else the first name
 * missing. */
const char* sys_lib_load_misc(void);

/* Element type of a memory fill. */
PLC_ENUM8(MEM_TYPE){
    MEM_TYPE_X = 0, /* bits */
    MEM_TYPE_B = 1, /* bytes */
    MEM_TYPE_W = 2, /* 16-bit words */
    MEM_TYPE_D = 3, /* 32-bit double words */
    MEM_TYPE_L = 4, /* 64-bit long words */
};
PLC_ENUM8_TAIL(MEM_TYPE)

/* A memory location, passed by value (8 bytes on the 32-bit target):
 *   +0 mem         address of the first element (or of the byte holding the first bit),
 *                  aligned for its element type
 *   +4 type        MEM_TYPE
 *   +5 bit_offset  first bit within the byte at `mem`, bit 0 least significant (bits only)
 */
typedef struct {
  void* mem;
  MEM_TYPE type;
  uint8_t bit_offset;
} MEM_LOC;

/* The clock's time as a DT, 0 on failure. `done` and `error` may be null. */
DT sys_lib_rtc_read(BOOL* done, BOOL* error);
/* Sets the clock to `dt` (whole seconds) and returns `dt`; when the host refuses, the
 * clock's time as read back, or 0. */
DT sys_lib_rtc_write(DT dt, BOOL* done, BOOL* error);
/* The host's random number, unchanged. */
uint32_t sys_lib_random_num(void);
/* Fills `num` elements of the location's type with `value` (bits: set for any non-zero
 * value); FALSE for an unknown type, which writes nothing. `done` is always set TRUE. The
 * caller guarantees that the run lies within one variable or area. */
BOOL __mem_set(MEM_LOC mem, LWORD value, DWORD num, BOOL* done);

PLC_EXTERN_C_END

PLC_STATIC_ASSERT(sizeof(MEM_TYPE) == 1, "MEM_TYPE is one byte");
PLC_SIZE_ASSERT(MEM_LOC, 8);
PLC_OFFSET_ASSERT(MEM_LOC, mem, 0);
PLC_OFFSET_ASSERT(MEM_LOC, type, 4);
PLC_OFFSET_ASSERT(MEM_LOC, bit_offset, 5);

#endif

/* IEC 61131-3 elementary types, strings, arrays and the variable wrappers with force flags
 * shared by generated code, the libraries and the runtime core. */
#ifndef IEC_STD_TYPES_H
#define IEC_STD_TYPES_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "plc_c_compat.h"

PLC_EXTERN_C_BEGIN

typedef bool IEC_BOOL;
typedef int8_t IEC_SINT;
typedef int16_t IEC_INT;
typedef int32_t IEC_DINT;
typedef int64_t IEC_LINT;
typedef uint8_t IEC_USINT;
typedef uint16_t IEC_UINT;
typedef uint32_t IEC_UDINT;
typedef uint64_t IEC_ULINT;
typedef uint8_t IEC_BYTE;
typedef uint16_t IEC_WORD;
typedef uint32_t IEC_DWORD;
typedef uint64_t IEC_LWORD;
typedef float IEC_REAL;
typedef double IEC_LREAL;
/* Durations and instants: signed 64-bit microsecond counts, instants from 1970-01-01. */
typedef int64_t IEC_TIME;
typedef int64_t IEC_DATE;
typedef int64_t IEC_TOD;
typedef int64_t IEC_DT;
typedef void* IEC_ADDR;

#define IEC_STRING_MAX_LEN 80

/* `body` keeps one byte more than the longest text so a zero byte always follows it. */
typedef struct {
  char body[IEC_STRING_MAX_LEN + 1];
  uint8_t len;
} IEC_STRING;

typedef IEC_BOOL BOOL;
typedef IEC_SINT SINT;
typedef IEC_INT INT;
typedef IEC_DINT DINT;
typedef IEC_LINT LINT;
typedef IEC_USINT USINT;
typedef IEC_UINT UINT;
typedef IEC_UDINT UDINT;
typedef IEC_ULINT ULINT;
typedef IEC_BYTE BYTE;
typedef IEC_WORD WORD;
typedef IEC_DWORD DWORD;
typedef IEC_LWORD LWORD;
typedef IEC_REAL REAL;
typedef IEC_LREAL LREAL;
typedef IEC_TIME TIME;
typedef IEC_DATE DATE;
typedef IEC_TOD TOD;
typedef IEC_DT DT;
typedef IEC_STRING STRING;
typedef IEC_ADDR ADDR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* The three wrappers of a forcible variable of type `type`:
 *   _t  the variable itself (value, force flag);
 *   _o  a variable whose storage lies outside the image, bound at run time;
 *   _p  a program's reference to a global: a cache and a pointer to a _t or an _o. */
#define __DECLARE_IEC_TYPE(type) \
  typedef struct {               \
    type value;                  \
    BOOL is_force;               \
  } __IEC_##type##_t;            \
  typedef struct {               \
    type value;                  \
    BOOL is_force;               \
    uint8_t bit_mask;            \
    type* data;                  \
  } __IEC_##type##_o;            \
  typedef struct {               \
    __IEC_##type##_t cache;      \
    union {                      \
      __IEC_##type##_t* _t;      \
      __IEC_##type##_o* _o;      \
    };                           \
  } __IEC_##type##_p;

/* An array type: a record whose only field is `table`. */
#define __DECLARE_ARRAY_TYPE(elem, count) \
  typedef struct {                        \
    elem table[count];                    \
  } __ARRAY_OF_##elem##_##count;          \
  __DECLARE_IEC_TYPE(__ARRAY_OF_##elem##_##count)

__DECLARE_IEC_TYPE(BOOL)
__DECLARE_IEC_TYPE(SINT)
__DECLARE_IEC_TYPE(INT)
__DECLARE_IEC_TYPE(DINT)
__DECLARE_IEC_TYPE(LINT)
__DECLARE_IEC_TYPE(USINT)
__DECLARE_IEC_TYPE(UINT)
__DECLARE_IEC_TYPE(UDINT)
__DECLARE_IEC_TYPE(ULINT)
__DECLARE_IEC_TYPE(BYTE)
__DECLARE_IEC_TYPE(WORD)
__DECLARE_IEC_TYPE(DWORD)
__DECLARE_IEC_TYPE(LWORD)
__DECLARE_IEC_TYPE(REAL)
__DECLARE_IEC_TYPE(LREAL)
__DECLARE_IEC_TYPE(TIME)
__DECLARE_IEC_TYPE(DATE)
__DECLARE_IEC_TYPE(TOD)
__DECLARE_IEC_TYPE(DT)
__DECLARE_IEC_TYPE(STRING)
__DECLARE_IEC_TYPE(ADDR)

/* Array types used by the libraries' records. */
__DECLARE_ARRAY_TYPE(WORD, 120)
__DECLARE_ARRAY_TYPE(BYTE, 256)
__DECLARE_ARRAY_TYPE(BYTE, 4)

/* Interrupt masking of the host, bound at start by sys_lib_load_misc; null before. */
typedef void (*SysLibInterruptFunc)(void);
extern SysLibInterruptFunc sys_lib_interrupt_disable;
extern SysLibInterruptFunc sys_lib_interrupt_enable;

PLC_EXTERN_C_END

/* Sizes dictated by the controller's data model (32-bit target). */
PLC_SIZE_ASSERT(IEC_STRING, 82);
PLC_SIZE_ASSERT(__IEC_BOOL_t, 2);
PLC_SIZE_ASSERT(__IEC_INT_t, 4);
PLC_SIZE_ASSERT(__IEC_ADDR_t, 8);
PLC_SIZE_ASSERT(__IEC_BOOL_o, 8);
PLC_SIZE_ASSERT(__IEC_BOOL_p, 8);
PLC_SIZE_ASSERT(__IEC___ARRAY_OF_WORD_120_t, 242);
PLC_SIZE_ASSERT(__ARRAY_OF_BYTE_4, 4);
PLC_STATIC_ASSERT(sizeof(BOOL) == 1, "BOOL is one byte");
PLC_STATIC_ASSERT(sizeof(TIME) == 8 && sizeof(DT) == 8, "times are 64-bit");

#endif

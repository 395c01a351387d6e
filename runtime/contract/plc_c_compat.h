/* Helpers that let the headers shared with generated code compile as C11 and as C++20.
 * One-byte enumerations are a real `enum : uint8_t` in C++ and a uint8_t typedef with
 * constants in C, so records keep the same layout in both languages. */
#ifndef PLC_C_COMPAT_H
#define PLC_C_COMPAT_H

#include <stdint.h>

#ifdef __cplusplus
#define PLC_EXTERN_C_BEGIN extern "C" {
#define PLC_EXTERN_C_END }
#define PLC_ENUM8(Name) enum Name : uint8_t
#define PLC_ENUM8_TAIL(Name)
#define PLC_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PLC_EXTERN_C_BEGIN
#define PLC_EXTERN_C_END
/* In C the constants are plain ints and the type a byte: same storage as the C++ form. */
#define PLC_ENUM8(Name) enum Name##_values
#define PLC_ENUM8_TAIL(Name) typedef uint8_t Name;
#define PLC_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Layouts fixed by the controller firmware are the 32-bit target's; the asserts on them
 * are active wherever pointers are 4 bytes (armhf and cortex-m7). */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define PLC_PTR32 1
#define PLC_LAYOUT_ASSERT(cond, msg) PLC_STATIC_ASSERT(cond, msg)
#else
#define PLC_PTR32 0
#define PLC_LAYOUT_ASSERT(cond, msg) PLC_STATIC_ASSERT(1, msg)
#endif

#define PLC_OFFSET_ASSERT(type, field, off) \
  PLC_LAYOUT_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")
#define PLC_SIZE_ASSERT(type, size) PLC_LAYOUT_ASSERT(sizeof(type) == (size), #type " size")

#endif

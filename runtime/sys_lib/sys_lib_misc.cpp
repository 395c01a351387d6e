// Device services: binding of the host's clock, random, formatter and interrupt services,
// and the clock, random and memory-fill functions that generated code calls on top of them.
#include "sys_lib_misc.h"

#include <string.h>

#include "common_def.h"
#include "iec_std_fc_time.h"
#include "sys_api_names.h"

extern "C" {

// The bound services, and for those that take the registry's context, the context as
// <variable>_context.
#define PLC_MISC_CONTEXT_ctx(var) void* var##_context;
#define PLC_MISC_CONTEXT_no_ctx(var)
#define PLC_MISC_DEFINE(lib, op, Type, var, ctx, name) \
  Type var;                                            \
  PLC_MISC_CONTEXT_##ctx(var)
PLC_SYS_API_MISC(PLC_MISC_DEFINE)
#undef PLC_MISC_DEFINE
#undef PLC_MISC_CONTEXT_ctx
#undef PLC_MISC_CONTEXT_no_ctx

}  // extern "C"

namespace sys_lib::misc {

namespace {

// The clock's fields as a DT; false when the host refuses the read. An unbound service
// (use before a successful binding) counts as a refusal rather than a jump through null.
bool read_clock(DT* out) {
  PlcTime time{};
  if (_rtc_read == nullptr || _rtc_read(_rtc_read_context, &time) != 0) return false;
  *out = __dt_to_timespec(0, 0, time.sec, time.min, time.hour, static_cast<int16_t>(time.mday),
                          static_cast<int16_t>(time.month), static_cast<int16_t>(time.year));
  return true;
}

template <typename T>
void fill(void* mem, T value, DWORD num) {
  // Element stores through memcpy: the location may be a variable of any type of this
  // width, and the compiler turns each copy into one (or a wider, merged) store.
  unsigned char* p = static_cast<unsigned char*>(mem);
  for (DWORD i = 0; i < num; ++i) {
    memcpy(p + static_cast<size_t>(i) * sizeof(T), &value, sizeof(T));
  }
}

void fill_bits(uint8_t* bytes, uint8_t bit_offset, bool set, DWORD num) {
  size_t byte = 0;
  uint32_t bit = bit_offset;
  for (DWORD i = 0; i < num; ++i) {
    // A bit number beyond 7 moves to bit 0 of the next byte, so an offset of 8 or more
    // starts one byte further on, whatever its size.
    uint32_t use = bit;
    if (bit > 7) {
      ++byte;
      use = 0;
    }
    bit = use + 1;
    const uint8_t mask = static_cast<uint8_t>(1u << use);
    bytes[byte] =
        set ? static_cast<uint8_t>(bytes[byte] | mask) : static_cast<uint8_t>(bytes[byte] & ~mask);
  }
}

}  // namespace

}  // namespace sys_lib::misc

extern "C" {

const char* sys_lib_load_misc(void) {
  // Each pointer is stored as soon as it is looked up, null included; the first name the
  // host lacks ends the binding.
#define PLC_MISC_CONTEXT_ctx(var) &var##_context
#define PLC_MISC_CONTEXT_no_ctx(var) nullptr
#define PLC_MISC_BIND(lib, op, Type, var, ctx, name)                                 \
  var = reinterpret_cast<Type>(plc_find_sys_api(name, PLC_MISC_CONTEXT_##ctx(var))); \
  if (var == nullptr) return name;
  PLC_SYS_API_MISC(PLC_MISC_BIND)
#undef PLC_MISC_BIND
#undef PLC_MISC_CONTEXT_ctx
#undef PLC_MISC_CONTEXT_no_ctx
  return nullptr;
}

DT sys_lib_rtc_read(BOOL* done, BOOL* error) {
  DT dt = 0;
  const bool ok = sys_lib::misc::read_clock(&dt);
  if (done != nullptr) *done = ok;
  if (error != nullptr) *error = !ok;
  return dt;
}

DT sys_lib_rtc_write(DT dt, BOOL* done, BOOL* error) {
  const iec::tm t = convert_useconds_to_date_and_time(dt);
  const PlcTime time{t.tm_year, t.tm_mon, t.tm_day, t.tm_hour, t.tm_min, t.tm_sec};
  if (_rtc_write != nullptr && _rtc_write(_rtc_write_context, &time) == 0) {
    if (done != nullptr) *done = true;
    if (error != nullptr) *error = false;
    return dt;
  }
  if (done != nullptr) *done = false;
  if (error != nullptr) *error = true;
  DT now = 0;
  sys_lib::misc::read_clock(&now);
  return now;
}

uint32_t sys_lib_random_num(void) { return _rand != nullptr ? _rand(_rand_context) : 0; }

BOOL __mem_set(MEM_LOC mem, LWORD value, DWORD num, BOOL* done) {
  BOOL known = true;
  switch (mem.type) {
    case MEM_TYPE_X:
      sys_lib::misc::fill_bits(static_cast<uint8_t*>(mem.mem), mem.bit_offset, value != 0, num);
      break;
    case MEM_TYPE_B:
      if (num != 0) memset(mem.mem, static_cast<uint8_t>(value), num);
      break;
    case MEM_TYPE_W:
      sys_lib::misc::fill(mem.mem, static_cast<uint16_t>(value), num);
      break;
    case MEM_TYPE_D:
      sys_lib::misc::fill(mem.mem, static_cast<uint32_t>(value), num);
      break;
    case MEM_TYPE_L:
      // The only critical section of the image: a long word is two stores on the target,
      // and the whole run must not be seen half-written from an interrupt.
      if (sys_lib_interrupt_disable != nullptr) sys_lib_interrupt_disable();
      sys_lib::misc::fill(mem.mem, static_cast<uint64_t>(value), num);
      if (sys_lib_interrupt_enable != nullptr) sys_lib_interrupt_enable();
      break;
    default:
      known = false;
      break;
  }
  if (done != nullptr) *done = true;
  return known;
}

}  // extern "C"

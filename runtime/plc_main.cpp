// Runtime core of the image: the header table, the lifecycle entries, the services through
// which the rest of the image reaches the host, and the online entries (monitoring, trace,
// retain). Everything the core knows about a project comes from the generated descriptor
// tables and the three area objects.
#include <stddef.h>
#include <string.h>

#include "common_def.h"
#include "mem_def.h"
#include "plc_abi.h"
#include "plc_vars.h"

namespace plc::core {
namespace {

constexpr uint32_t kTraceVarMax = 16;
constexpr uint32_t kTraceSignalMax = 4;
constexpr uint32_t kTraceItemMax = 8;
constexpr uint32_t kTraceSampleMax = 64;

// One trace slot. `ptr`, `size` and `bit_mask` are the slot as the host's trace logic
// describes it. A located variable also keeps its area storage and force flag so that a
// sample shows what the program sees (the area while unforced, the wrapper while forced).
// Everything a capture decides per slot is prepared at binding: a slot that is not located
// points `is_force` at a flag that is always set, so one load picks the source, and
// `ptr_mask` is the mask that applies to `ptr` (a system variable's; none otherwise).
struct TraceSlot {
  const uint8_t* ptr;
  uint32_t size;
  uint8_t bit_mask;
  uint8_t ptr_mask;
  const uint8_t* area;   // located storage plus byte offset, null when not located
  const bool* is_force;  // force flag of a located variable, else the always-set flag
};

struct PlcCb {
  PlcRteAbi rte_abi;
  TraceSlot trace_var[kTraceVarMax + kTraceSignalMax];
  uint32_t trace_var_num;
  // How many of the first traced slots a capture writes: each is bound to storage and their
  // sizes together stay within a sample. Kept by add_var and reset, so a capture checks
  // nothing per slot.
  uint32_t trace_ready;
  uint8_t trace_point_buffer[kTraceSampleMax];
};

// Zero-initialised with the rest of bss: empty slots, no callback table before init.
PlcCb plc_cb;

#if defined(PLC_FORCED_MEMBERS)
// A forced member of a structure, array or block instance: its storage has no force flag, so
// the forced value is kept here and written back around every task cycle.
struct ForcedMember {
  uint8_t* storage;
  uint32_t index;
  uint32_t size;
  uint8_t value[PLC_FORCED_MEMBER_BYTES];
};

// Slots [0, plc_forced_member_count) are in use, in no particular order.
ForcedMember forced_members[PLC_FORCED_MEMBER_MAX];
#endif

// The range rule, inlined into the per-item loops. In 32 bits: the selected range lies
// within the variable when its offset does and its count fits what is left after it.
inline int32_t check_size(uint32_t var_size, int32_t max_bytes, uint32_t bit_offset,
                          uint32_t bit_size, uint32_t* offset) {
  uint32_t byte_offset = 0;
  uint32_t count = var_size;
  if (bit_offset != 0 || bit_size != 0) {
    byte_offset = bit_offset / 8;
    count = bit_size / 8;
    if (byte_offset > var_size || count > var_size - byte_offset) return -3;
  }
  if (max_bytes < 0 || count > static_cast<uint32_t>(max_bytes)) return -4;
  if (offset != nullptr) *offset = byte_offset;
  return static_cast<int32_t>(count);
}

}  // namespace
}  // namespace plc::core

using plc::core::plc_cb;

// ---------------------------------------------------------------------------------------------
// Memory layout. On the controller the linker script defines these symbols; natively a
// reserved block stands in for the free RAM between bss_end and sstart, and the data bounds
// collapse onto it, since the loader of a shared object already placed the data.
extern "C" {
#if defined(PLC_BARE_METAL)
extern uint8_t __app_end__[];
extern uint8_t _plc_data_loadaddr[];
extern uint8_t _plc_data_start[];
extern uint8_t _plc_data_end[];
extern uint8_t _plc_bss_end[];
extern uint8_t _plc_sstart[];
extern const PlcAppFunc _plc_pa_start[];
extern const PlcAppFunc _plc_pa_end[];
extern const PlcAppFunc _plc_ia_start[];
extern const PlcAppFunc _plc_ia_end[];
#define PLC_FREE_RAM_START _plc_bss_end
#define PLC_FREE_RAM_END _plc_sstart
#else
#ifndef PLC_NATIVE_FREE_RAM_SIZE
#define PLC_NATIVE_FREE_RAM_SIZE (128u * 1024u)
#endif
alignas(16) static uint8_t plc_native_free_ram[PLC_NATIVE_FREE_RAM_SIZE];
static const PlcAppFunc plc_native_no_init[1] = {nullptr};
#define __app_end__ (reinterpret_cast<const uint8_t*>(&plc_app) + sizeof(PlcAppAbi))
#define _plc_data_loadaddr plc_native_free_ram
#define _plc_data_start plc_native_free_ram
#define _plc_data_end plc_native_free_ram
#define _plc_bss_end plc_native_free_ram
#define _plc_sstart (plc_native_free_ram + PLC_NATIVE_FREE_RAM_SIZE)
#define _plc_pa_start plc_native_no_init
#define _plc_pa_end plc_native_no_init
#define _plc_ia_start plc_native_no_init
#define _plc_ia_end plc_native_no_init
#define PLC_FREE_RAM_START plc_native_free_ram
#define PLC_FREE_RAM_END (plc_native_free_ram + PLC_NATIVE_FREE_RAM_SIZE)
#endif
}

// ---------------------------------------------------------------------------------------------
// Services.
extern "C" {

void fake_start(void) {}

TIME get_system_time(void) {
  return static_cast<TIME>(plc_cb.rte_abi.get_time_us(plc_cb.rte_abi.context));
}

void* plc_find_sys_api(const char* api_id, void** api_context) {
  return plc_cb.rte_abi.find_sys_api(plc_cb.rte_abi.context, api_id, api_context);
}

void* plc_find_sys_var(const char* var_id, uint8_t* bit_mask) {
  return plc_cb.rte_abi.find_sys_var(plc_cb.rte_abi.context, var_id, bit_mask);
}

int plc_create_task(const char* task_name, uint32_t priority, uint64_t interval_us,
                    PlcTaskFuncInit task_init, PlcTaskFuncRun task_run,
                    PlcTaskFuncTrigger task_trigger) {
  return plc_cb.rte_abi.create_task(plc_cb.rte_abi.context, task_name, priority, interval_us,
                                    task_init, task_run, task_trigger);
}

void plc_update_start(void) { plc_cb.rte_abi.update_start(plc_cb.rte_abi.context); }

void plc_update_end(void) { plc_cb.rte_abi.update_end(plc_cb.rte_abi.context); }

// ---------------------------------------------------------------------------------------------
// Lifecycle.

static PlcAppRet plc_app_init(const PlcRteAbi* abi) {
  plc_cb.rte_abi = *abi;
  for (const PlcAppFunc* f = _plc_pa_start; f < _plc_pa_end; ++f) (*f)();
  for (const PlcAppFunc* f = _plc_ia_start; f < _plc_ia_end; ++f) (*f)();
  return PlcAppRet{kPlcApp_Success, nullptr};
}

static PlcAppRet plc_app_start(int32_t argc, char** argv) {
  (void)argc;
  (void)argv;
  return configuration_default_init();
}

// Stops nothing and releases nothing: running tasks belong to the host.
static PlcAppRet plc_app_stop(void) { return PlcAppRet{kPlcApp_Success, nullptr}; }

// ---------------------------------------------------------------------------------------------
// Monitoring.

int32_t __monitor_check_size(uint32_t var_size, int32_t max_bytes, uint32_t bit_offset,
                             uint32_t bit_size, uint32_t* offset) {
  return plc::core::check_size(var_size, max_bytes, bit_offset, bit_size, offset);
}

}  // extern "C"

namespace plc::core {
namespace {

// Copies `size` bytes; the common item sizes become single moves. Inlined even where size
// matters more than speed: a call per item would double the per-item cost of the hot loops.
__attribute__((always_inline)) inline void copy_item(uint8_t* out, const uint8_t* src,
                                                     uint32_t size) {
  switch (size) {
    case 1:
      out[0] = src[0];
      break;
    case 2:
      memcpy(out, src, 2);
      break;
    case 4:
      memcpy(out, src, 4);
      break;
    case 8:
      memcpy(out, src, 8);
      break;
    default:
      memcpy(out, src, size);
      break;
  }
}

struct Area {
  uint8_t* base;
  uint32_t size;
};

bool area_of(MonitorType type, Area* area) {
  switch (type) {
    case kMonitorType_MemI:
      *area = {__mem_input.B, sizeof(MemI)};
      return true;
    case kMonitorType_MemM:
      *area = {__mem.B, sizeof(MemM)};
      return true;
    case kMonitorType_MemQ:
      *area = {__mem_output.B, sizeof(MemQ)};
      return true;
    default:
      return false;
  }
}

int32_t clamp_capacity(uint32_t bytes) {
  return bytes > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(bytes);
}

bool masked_bit(const void* byte, uint8_t mask) {
  return (*static_cast<const uint8_t*>(byte) & mask) != 0;
}

void write_masked_bit(void* byte, uint8_t mask, bool set) {
  uint8_t* b = static_cast<uint8_t*>(byte);
  *b = set ? static_cast<uint8_t>(*b | mask) : static_cast<uint8_t>(*b & ~mask);
}

// One item of any variable read into `out` under the range and capacity rules; returns the
// byte count or the negative result of the read. The hot loop of plc_monitor_read_vars takes
// whole ordinary variables itself and hands everything else here.
__attribute__((noinline)) int32_t read_item(const MonitorVarMark& m, const MonitorVarDesc& d,
                                            uint32_t capacity, uint8_t* out) {
  uint32_t offset = 0;
  const int32_t count =
      check_size(d.size, clamp_capacity(capacity), m.bit_offset, m.bit_size, &offset);
  if (count < 0) return count;
  const uint32_t n = static_cast<uint32_t>(count);
  if (d.is_sys) {
    // A system variable that is not bound (yet) has no storage to read: it lies outside
    // anything the selection could reach.
    uint8_t* storage = static_cast<uint8_t*>(*d.data_ptr);
    if (storage == nullptr) return -3;
    if (n == 0) return 0;
    const uint8_t mask = *d.bit_mask_ptr;
    if (mask != 0) {
      const uint8_t bit = masked_bit(storage, mask) ? 1 : 0;
      *static_cast<uint8_t*>(d.value) = bit;
      out[0] = bit;
    } else {
      // A system variable's copy is refreshed from the start of its storage.
      memcpy(d.value, storage, n);
      memcpy(out, storage, n);
    }
    return count;
  }
  if (n == 0) return 0;
  if (d.data != nullptr && d.is_force != nullptr && !*d.is_force) {
    if (d.bit_mask != 0) {
      out[0] = masked_bit(d.data, d.bit_mask) ? 1 : 0;
    } else {
      memcpy(out, static_cast<const uint8_t*>(d.data) + offset, n);
    }
    return count;
  }
  memcpy(out, static_cast<const uint8_t*>(d.value) + offset, n);
  return count;
}

// The variable read with the general item read for every mark (var_num above 0).
__attribute__((noinline)) int32_t read_vars_general(const MonitorVarMark* var_mark,
                                                    uint32_t var_num, uint8_t* data_buffer,
                                                    uint32_t* data_size) {
  uint32_t capacity = *data_size;
  uint8_t* out = data_buffer;
  for (uint32_t i = 0; i < var_num; ++i) {
    if (var_mark[i].index >= var_list_size) return -2;
    const int32_t n = read_item(var_mark[i], var_list[var_mark[i].index], capacity, out);
    if (n < 0) return n;
    out += n;
    capacity -= static_cast<uint32_t>(n);
  }
  *data_size = static_cast<uint32_t>(out - data_buffer);
  return 0;
}

// The variable read of the marks [m, end) (at least one) into `out` with at most `capacity`
// (at most INT32_MAX) bytes; returns the bytes written or the negative result. Whole
// ordinary variables take the loop's own path; selections within a variable, system
// variables, empty items and every failure go through the general item read, which applies
// the rules exactly. While the capacity is at most INT32_MAX, the fast path's one comparison
// equals the capacity rule (which caps the capacity there). A function of its own so that
// the loop has the registers to itself.
__attribute__((noinline)) int32_t read_vars_fast(const MonitorVarMark* m,
                                                 const MonitorVarMark* const end,
                                                 const uint32_t capacity, uint8_t* out) {
  const uint32_t list_size = var_list_size;
  uint32_t left = capacity;
  do {
    if (m->index >= list_size) return -2;
    const MonitorVarDesc& d = var_list[m->index];
    const uint32_t count = d.size;
#if UINTPTR_MAX > 0xFFFFFFFFu
    uint64_t selection;  // bit_offset and bit_size in one load where registers hold both
    static_assert(offsetof(MonitorVarMark, bit_size) ==
                      offsetof(MonitorVarMark, bit_offset) + sizeof(uint32_t),
                  "the selection load reads both fields");
    memcpy(&selection, &m->bit_offset, sizeof(selection));
#else
    const uint32_t selection = m->bit_offset | m->bit_size;
#endif
    if (__builtin_expect((selection != 0) | d.is_sys | (count - 1 >= left), 0)) {
      const int32_t n = read_item(*m, d, left, out);
      if (n < 0) return n;
      out += n;
      left -= static_cast<uint32_t>(n);
      continue;
    }
    left -= count;
    // A located variable shows its area while it is not forced, as the program sees it.
    const uint8_t* src = static_cast<const uint8_t*>(d.value);
    if (d.data != nullptr && d.is_force != nullptr && !*d.is_force) {
      src = static_cast<const uint8_t*>(d.data);
      if (d.bit_mask != 0) {
        out[0] = (src[0] & d.bit_mask) != 0 ? 1 : 0;
        out += count;
        continue;
      }
    }
    copy_item(out, src, count);
    out += count;
  } while (++m != end);
  return static_cast<int32_t>(capacity - left);  // at most INT32_MAX
}

// Byte-wise equality of two zero-terminated texts. A loop of our own: the C library's word-wise
// strcmp costs more flash than all of tag lookup, which is not on any hot path.
bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

bool is_constant_descriptor(const MonitorVarDesc& d) {
  return d.value == static_cast<const void*>(&retain_unique_id);
}

#if defined(PLC_FORCED_MEMBERS)
bool is_member(const MonitorVarDesc& d) { return d.is_force == &plc_forced_member; }

ForcedMember* find_forced(uint32_t index) {
  for (uint32_t i = 0; i < plc_forced_member_count; ++i) {
    if (forced_members[i].index == index) return &forced_members[i];
  }
  return nullptr;
}

void release_forced(uint32_t index) {
  ForcedMember* f = find_forced(index);
  if (f == nullptr) return;
  *f = forced_members[--plc_forced_member_count];
}

// Whether the table can take every member that the marks would newly force: checked before
// a forcing write touches anything, so a refused call changes nothing.
bool forces_fit(const MonitorVarMark* var_mark, uint32_t var_num) {
  uint32_t needed = 0;
  for (uint32_t i = 0; i < var_num; ++i) {
    const uint32_t index = var_mark[i].index;
    if (index >= var_list_size || !is_member(var_list[index])) continue;
    if (var_list[index].size > PLC_FORCED_MEMBER_BYTES) return false;
    if (find_forced(index) != nullptr) continue;
    bool repeated = false;
    for (uint32_t k = 0; k < i && !repeated; ++k) repeated = var_mark[k].index == index;
    if (!repeated) ++needed;
  }
  return needed <= PLC_FORCED_MEMBER_MAX - plc_forced_member_count;
}

// Keeps the member's whole storage, as the write just left it, as its forced value.
// A new slot is counted once it is complete.
void keep_forced(uint32_t index, const MonitorVarDesc& d) {
  ForcedMember* f = find_forced(index);
  const bool added = f == nullptr;
  if (added) f = &forced_members[plc_forced_member_count];  // forces_fit made room
  f->storage = static_cast<uint8_t*>(d.value);
  f->index = index;
  f->size = d.size;
  memcpy(f->value, d.value, d.size);
  if (added) ++plc_forced_member_count;
}
#endif

int32_t read_areas(const Area& area, const MonitorVarMark* var_mark, uint32_t var_num,
                   uint8_t* data_buffer, uint32_t* data_size) {
  // In 32 bits: `total` never exceeds the capacity, so what is left of it never underflows.
  const uint32_t capacity = *data_size;
  uint32_t total = 0;
  for (uint32_t i = 0; i < var_num; ++i) {
    const uint32_t offset = var_mark[i].bit_offset / 8;
    const uint32_t count = var_mark[i].bit_size / 8;
    if (offset > area.size || count > area.size - offset) return -3;
    if (count > capacity - total) return -4;
    if (count != 0) memcpy(data_buffer + total, area.base + offset, count);
    total += count;
  }
  *data_size = total;
  return 0;
}

int32_t write_areas(const Area& area, const MonitorVarMark* var_mark, uint32_t var_num,
                    const uint8_t* data_buffer, uint32_t data_size) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < var_num; ++i) {
    const uint32_t offset = var_mark[i].bit_offset / 8;
    const uint32_t count = var_mark[i].bit_size / 8;
    if (offset > area.size || count > area.size - offset) return -3;
    if (count > data_size - total) return -4;
    if (count != 0) memcpy(area.base + offset, data_buffer + total, count);
    total += count;
  }
  return 0;
}

}  // namespace
}  // namespace plc::core

extern "C" {

static int32_t plc_monitor_read_vars(MonitorType type, MonitorVarMark* var_mark, uint32_t var_num,
                                     uint8_t* data_buffer, uint32_t* data_size) {
  using namespace plc::core;
  if (type != kMonitorType_Var) {
    Area area;
    if (!area_of(type, &area)) return -1;
    if (var_num == 0) {
      *data_size = 0;
      return 0;
    }
    return read_areas(area, var_mark, var_num, data_buffer, data_size);
  }
  if (var_num == 0) {
    *data_size = 0;
    return 0;
  }
  // A capacity above INT32_MAX takes the general item read for every mark.
  if (*data_size > 0x7FFFFFFFu) return read_vars_general(var_mark, var_num, data_buffer, data_size);
  const int32_t n = read_vars_fast(var_mark, var_mark + var_num, *data_size, data_buffer);
  if (n < 0) return n;
  *data_size = static_cast<uint32_t>(n);
  return 0;
}

static int32_t plc_monitor_set_vars(MonitorType type, MonitorVarMark* var_mark, uint32_t var_num,
                                    const uint8_t* data_buffer, uint32_t data_size, bool force) {
  using namespace plc::core;
  if (type != kMonitorType_Var) {
    Area area;
    if (!area_of(type, &area)) return -1;
    return write_areas(area, var_mark, var_num, data_buffer, data_size);
  }
#if defined(PLC_FORCED_MEMBERS)
  if (force && !forces_fit(var_mark, var_num)) return PLC_FORCE_TABLE_FULL;
#endif
  uint32_t available = data_size;
  uint32_t consumed = 0;
  for (uint32_t i = 0; i < var_num; ++i) {
    const MonitorVarMark& m = var_mark[i];
    if (m.index >= var_list_size) return -2;
    const MonitorVarDesc& d = var_list[m.index];
    uint32_t offset = 0;
    const int32_t count =
        check_size(d.size, clamp_capacity(available), m.bit_offset, m.bit_size, &offset);
    if (count < 0) return count;
    // System variables and the constant retain identifier cannot be written.
    if (d.is_sys || is_constant_descriptor(d)) return -5;
#if defined(PLC_FORCED_MEMBERS)
    const bool member = is_member(d);
    if (member && !force) release_forced(m.index);
    if (!member && d.is_force != nullptr) *d.is_force = force;
#else
    if (d.is_force != nullptr) *d.is_force = force;
#endif
    const uint8_t* item = data_buffer + consumed;
    if (count > 0) {
      if (d.bit_mask != 0) {
        // A masked variable is a BOOL: store it as 0 or 1, since any other byte in a BOOL
        // is read differently by different compilers (2 may read as FALSE).
        *static_cast<uint8_t*>(d.value) = item[0] != 0 ? 1 : 0;
        if (d.data != nullptr) write_masked_bit(d.data, d.bit_mask, item[0] != 0);
      } else {
        memcpy(static_cast<uint8_t*>(d.value) + offset, item, static_cast<uint32_t>(count));
        if (d.data != nullptr) {
          memcpy(static_cast<uint8_t*>(d.data) + offset, item, static_cast<uint32_t>(count));
        }
      }
    }
#if defined(PLC_FORCED_MEMBERS)
    if (member && force) keep_forced(m.index, d);
#endif
    consumed += static_cast<uint32_t>(count);
    available -= static_cast<uint32_t>(count);
  }
  return 0;
}

static int32_t plc_monitor_check_force(uint32_t* var_index, uint16_t var_num, bool* state) {
  for (uint32_t i = 0; i < var_num; ++i) {
    if (var_index[i] >= var_list_size) return -1;
    const bool* flag = var_list[var_index[i]].is_force;
    state[i] = flag != nullptr && *flag;
#if defined(PLC_FORCED_MEMBERS)
    if (plc::core::is_member(var_list[var_index[i]])) {
      state[i] = plc::core::find_forced(var_index[i]) != nullptr;
    }
#endif
  }
  return 0;
}

static int32_t plc_monitor_unforce(uint32_t* var_index, uint16_t var_num) {
  for (uint32_t i = 0; i < var_num; ++i) {
    if (var_index[i] >= var_list_size) return -1;
    bool* flag = var_list[var_index[i]].is_force;
    if (flag != nullptr) *flag = false;
#if defined(PLC_FORCED_MEMBERS)
    plc::core::release_forced(var_index[i]);
#endif
  }
  return 0;
}

static int32_t plc_monitor_reset(void) {
  for (uint32_t i = 0; i < var_list_size; ++i) {
    if (var_list[i].is_force != nullptr) *var_list[i].is_force = false;
  }
#if defined(PLC_FORCED_MEMBERS)
  plc_forced_member_count = 0;
#endif
  return 0;
}

#if defined(PLC_FORCED_MEMBERS)
// Never set: a member's descriptor points here, and its force state is in the table.
bool plc_forced_member;
uint32_t plc_forced_member_count;

void plc_force_members_write(void) {
  using plc::core::forced_members;
  for (uint32_t i = 0; i < plc_forced_member_count; ++i) {
    const plc::core::ForcedMember& f = forced_members[i];
    memcpy(f.storage, f.value, f.size);
  }
}
#endif

static int32_t plc_monitor_find_vars(const char** var_tag, uint8_t var_num,
                                     MonitorVarMark* var_mark) {
  int32_t first_missing = 0;
  for (uint32_t i = 0; i < var_num; ++i) {
    const char* name = var_tag[i];
    bool found = false;
    if (name != nullptr) {
      for (uint32_t t = 0; t < tag_list_size; ++t) {
        if (plc::core::same_text(tag_list[t].tag, name)) {
          var_mark[i] = tag_list[t].mark;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      var_mark[i] = MonitorVarMark{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
      if (first_missing == 0) first_missing = static_cast<int32_t>(i) + 1;
    }
  }
  return first_missing;
}

static int32_t plc_monitor_debug(bool on) {
  (void)on;
  return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Trace.
namespace plc::core {
namespace {

// The force flag of every slot that is not located: always set, so such a slot always
// samples its own storage.
const bool kAlwaysForced = true;

int32_t trace_bind(const MonitorVarMark* var_mark, TraceSlot* slot) {
  if (var_mark->index >= var_list_size) return -1;
  const MonitorVarDesc& d = var_list[var_mark->index];
  uint32_t offset = 0;
  const int32_t count = check_size(d.size, static_cast<int32_t>(kTraceItemMax),
                                   var_mark->bit_offset, var_mark->bit_size, &offset);
  if (count < 0) return -1;
  const uint8_t* storage;
  uint8_t mask;
  uint8_t ptr_mask = 0;
  const uint8_t* area = nullptr;
  const bool* is_force = &kAlwaysForced;
  if (d.is_sys) {
    storage = static_cast<const uint8_t*>(*d.data_ptr);
    mask = *d.bit_mask_ptr;
    ptr_mask = mask;
    if (storage == nullptr) return -1;  // an unbound system variable has nothing to sample
  } else {
    storage = static_cast<const uint8_t*>(d.value);
    mask = d.bit_mask;
    if (d.data != nullptr && d.is_force != nullptr) {
      area = static_cast<const uint8_t*>(d.data) + offset;
      is_force = d.is_force;
    }
  }
  if (offset != 0 && mask != 0) return -1;
  *slot = TraceSlot{storage + offset, static_cast<uint32_t>(count), mask, ptr_mask, area, is_force};
  return count;
}

// Where a slot's sample comes from now: the live area of a located variable that is not
// forced (as the program sees it), otherwise the slot's own storage. `mask` is the mask that
// selects a bit of that source, 0 for plain bytes: an ordinary variable's mask applies to its
// area only, a system variable's to its storage.
inline const uint8_t* sample_source(const TraceSlot& slot, uint8_t* mask) {
  if (!*slot.is_force) {
    *mask = slot.bit_mask;
    return slot.area;
  }
  *mask = slot.ptr_mask;
  return slot.ptr;
}

}  // namespace
}  // namespace plc::core

extern "C" {

static int32_t plc_trace_reset(uint8_t** trace_buffer, uint32_t* buffer_size) {
  using namespace plc::core;
  memset(plc_cb.trace_var, 0, sizeof(plc_cb.trace_var));
  plc_cb.trace_var_num = 0;
  plc_cb.trace_ready = 0;
  if (trace_buffer != nullptr) *trace_buffer = PLC_FREE_RAM_START;
  if (buffer_size != nullptr) {
    *buffer_size = static_cast<uint32_t>((PLC_FREE_RAM_END - PLC_FREE_RAM_START) / 4);
  }
  return 0;
}

static int32_t plc_trace_set_trigger(uint8_t signal_index, const MonitorVarMark* var_mark) {
  using namespace plc::core;
  if (signal_index >= kTraceSignalMax) return -1;
  TraceSlot slot;
  const int32_t count = trace_bind(var_mark, &slot);
  if (count < 0) return -1;
  plc_cb.trace_var[kTraceVarMax + signal_index] = slot;
  return count;
}

static int32_t plc_trace_read_trigger(uint8_t signal_index, void* signal_value) {
  using namespace plc::core;
  if (signal_index >= kTraceSignalMax) return -1;
  const TraceSlot& slot = plc_cb.trace_var[kTraceVarMax + signal_index];
  if (slot.ptr == nullptr) return 0;
  uint8_t mask;
  const uint8_t* src = sample_source(slot, &mask);
  if (slot.bit_mask != 0) {
    // A masked signal is one byte, 0 or 1, whatever count it was bound with.
    const bool set = mask != 0 ? (src[0] & mask) != 0 : src[0] != 0;
    *static_cast<uint8_t*>(signal_value) = set ? 1 : 0;
  } else {
    memcpy(signal_value, src, slot.size);
  }
  return 0;
}

static int32_t plc_trace_add_var(const MonitorVarMark* var_mark) {
  using namespace plc::core;
  if (plc_cb.trace_var_num >= kTraceVarMax) return -1;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < plc_cb.trace_var_num; ++i) sum += plc_cb.trace_var[i].size;
  TraceSlot slot;
  const int32_t count = trace_bind(var_mark, &slot);
  if (count < 0) return -1;
  if (sum + static_cast<uint32_t>(count) > kTraceSampleMax) return -1;
  // A capture stops at the first slot without storage; the sum check above keeps every
  // sample within its 64 bytes.
  if (plc_cb.trace_ready == plc_cb.trace_var_num && slot.ptr != nullptr) ++plc_cb.trace_ready;
  plc_cb.trace_var[plc_cb.trace_var_num++] = slot;
  return count;
}

static int32_t plc_trace_capture(uint8_t** data_ptr, uint8_t* data) {
  using namespace plc::core;
  uint8_t* dest = data != nullptr ? data : plc_cb.trace_point_buffer;
  if (data_ptr != nullptr) *data_ptr = dest;
  uint32_t total = 0;
  const TraceSlot* slot = plc_cb.trace_var;
  const TraceSlot* const end = slot + plc_cb.trace_ready;
  for (; slot != end; ++slot) {
    const uint32_t size = slot->size;
    uint8_t mask;
    const uint8_t* src = sample_source(*slot, &mask);
    uint8_t* out = dest + total;
    total += size;
    if (mask == 0) {
      copy_item(out, src, size);
    } else if (size != 0) {  // a selection under one byte samples nothing
      out[0] = (src[0] & mask) != 0 ? 1 : 0;
      if (size > 1) memset(out + 1, 0, size - 1);
    }
  }
  return static_cast<int32_t>(total);
}

// ---------------------------------------------------------------------------------------------
// Retain.

static int32_t plc_retain_update(void) {
  const PlcRteAbi& abi = plc_cb.rte_abi;
  for (uint32_t i = 0; i < retain_list_size; ++i) {
    const RetainVarDesc& r = retain_list[i];
    const MonitorVarDesc& d = var_list[r.index];
    if (d.is_sys) continue;
    uint8_t bit;
    const void* source = d.value;
    if (d.data != nullptr) {
      if (d.bit_mask != 0) {
        bit = plc::core::masked_bit(d.data, d.bit_mask) ? 1 : 0;
        source = &bit;
      } else {
        source = d.data;
      }
    }
    const int rc = abi.retain_write(abi.context, r.offset, d.size, source);
    if (rc != 0) return rc;
  }
  return 0;
}

static int32_t plc_retain_recover(void) {
  const PlcRteAbi& abi = plc_cb.rte_abi;
  uint64_t identifier = 0;
  (void)abi.retain_read(abi.context, 0, sizeof(identifier), &identifier);
  bool use_old;
  if (identifier == retain_unique_id) {
    use_old = false;
  } else if (identifier == retain_unique_id_old) {
    use_old = true;
  } else {
    return -1;
  }
  for (uint32_t i = 1; i < retain_list_size; ++i) {
    const RetainVarDesc& r = retain_list[i];
    const MonitorVarDesc& d = var_list[r.index];
    if (d.is_sys) continue;
    const uint16_t offset = use_old ? r.offset_old : r.offset;
    if (offset == 0) continue;
    if (abi.retain_read(abi.context, offset, d.size, d.value) != 0) continue;
    if (d.bit_mask != 0) {
      uint8_t* value = static_cast<uint8_t*>(d.value);
      *value = *value != 0 ? 1 : 0;  // a masked variable is a BOOL
    }
    if (d.data != nullptr) {
      if (d.bit_mask != 0) {
        plc::core::write_masked_bit(d.data, d.bit_mask, *static_cast<const uint8_t*>(d.value) != 0);
      } else {
        memcpy(d.data, d.value, d.size);
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The header table: the first object of the image.

__attribute__((section(".plc_app"), used)) const PlcAppAbi plc_app = {
    __app_end__,           PLC_ABI_VERSION,
    _plc_data_loadaddr,    _plc_data_start,
    _plc_data_end,         _plc_bss_end,
    _plc_sstart,           &__mem_input,
    sizeof(MemI),          &__mem,
    sizeof(MemM),          &__mem_output,
    sizeof(MemQ),          plc_app_init,
    plc_app_start,         plc_app_stop,
    plc_retain_recover,    plc_retain_update,
    plc_monitor_reset,     plc_monitor_set_vars,
    plc_monitor_read_vars, plc_monitor_check_force,
    plc_monitor_unforce,   plc_monitor_find_vars,
    plc_monitor_debug,     plc_trace_reset,
    plc_trace_set_trigger, plc_trace_read_trigger,
    plc_trace_add_var,     plc_trace_capture,
};

}  // extern "C"

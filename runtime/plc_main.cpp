// Runtime core of the image: the header table, the lifecycle entries, the services through
// which the rest of the image reaches the host, and the online entries (monitoring, trace,
// retain). Everything the core knows about a project comes from the generated descriptor
// tables and the three area objects.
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
struct TraceSlot {
  const uint8_t* ptr;
  uint32_t size;
  uint8_t bit_mask;
  const uint8_t* area;     // located storage plus byte offset, null when not located
  const bool* is_force;    // force flag of a located variable, null otherwise
  bool sys;                // a system variable: `bit_mask` applies to `ptr`
};

struct PlcCb {
  PlcRteAbi rte_abi;
  TraceSlot trace_var[kTraceVarMax + kTraceSignalMax];
  uint32_t trace_var_num;
  uint8_t trace_point_buffer[kTraceSampleMax];
};

// Zero-initialised with the rest of bss: empty slots, no callback table before init.
PlcCb plc_cb;

// The range rule, inlined into the per-item loops.
inline int32_t check_size(uint32_t var_size, int32_t max_bytes, uint32_t bit_offset,
                          uint32_t bit_size, uint32_t* offset) {
  uint32_t byte_offset = 0;
  uint32_t count = var_size;
  if (bit_offset != 0 || bit_size != 0) {
    byte_offset = bit_offset / 8;
    count = bit_size / 8;
    if (static_cast<uint64_t>(byte_offset) + count > var_size) return -3;
  }
  if (static_cast<int64_t>(count) > max_bytes) return -4;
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

// Copies `size` bytes; the common item sizes become single moves.
inline void copy_item(uint8_t* out, const uint8_t* src, uint32_t size) {
  switch (size) {
    case 1: out[0] = src[0]; break;
    case 2: memcpy(out, src, 2); break;
    case 4: memcpy(out, src, 4); break;
    case 8: memcpy(out, src, 8); break;
    default: memcpy(out, src, size); break;
  }
}

struct Area {
  uint8_t* base;
  uint32_t size;
};

bool area_of(MonitorType type, Area* area) {
  switch (type) {
    case kMonitorType_MemI: *area = {__mem_input.B, sizeof(MemI)}; return true;
    case kMonitorType_MemM: *area = {__mem.B, sizeof(MemM)}; return true;
    case kMonitorType_MemQ: *area = {__mem_output.B, sizeof(MemQ)}; return true;
    default: return false;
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

// A located variable shows its area while it is not forced, as the program sees it.
bool reads_from_area(const MonitorVarDesc& d) {
  return d.data != nullptr && d.is_force != nullptr && !*d.is_force;
}

// One item of a variable read into `out` (`count` bytes at byte `offset`).
void read_var_item(const MonitorVarDesc& d, uint32_t offset, uint32_t count, uint8_t* out) {
  if (count == 0) return;
  if (d.is_sys) {
    uint8_t* storage = static_cast<uint8_t*>(*d.data_ptr);
    const uint8_t mask = *d.bit_mask_ptr;
    if (mask != 0) {
      const uint8_t bit = masked_bit(storage, mask) ? 1 : 0;
      *static_cast<uint8_t*>(d.value) = bit;
      out[0] = bit;
    } else {
      // A system variable's copy is refreshed from the start of its storage.
      memcpy(d.value, storage, count);
      memcpy(out, storage, count);
    }
    return;
  }
  if (reads_from_area(d)) {
    if (d.bit_mask != 0) {
      out[0] = masked_bit(d.data, d.bit_mask) ? 1 : 0;
    } else {
      copy_item(out, static_cast<const uint8_t*>(d.data) + offset, count);
    }
    return;
  }
  copy_item(out, static_cast<const uint8_t*>(d.value) + offset, count);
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

int32_t read_areas(const Area& area, const MonitorVarMark* var_mark, uint32_t var_num,
                   uint8_t* data_buffer, uint32_t* data_size) {
  const uint64_t capacity = *data_size;
  uint64_t total = 0;
  for (uint32_t i = 0; i < var_num; ++i) {
    const uint64_t offset = var_mark[i].bit_offset / 8;
    const uint64_t count = var_mark[i].bit_size / 8;
    if (offset + count > area.size) return -3;
    if (total + count > capacity) return -4;
    if (count != 0) memcpy(data_buffer + total, area.base + offset, count);
    total += count;
  }
  *data_size = static_cast<uint32_t>(total);
  return 0;
}

int32_t write_areas(const Area& area, const MonitorVarMark* var_mark, uint32_t var_num,
                    const uint8_t* data_buffer, uint32_t data_size) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < var_num; ++i) {
    const uint64_t offset = var_mark[i].bit_offset / 8;
    const uint64_t count = var_mark[i].bit_size / 8;
    if (offset + count > area.size) return -3;
    if (total + count > data_size) return -4;
    if (count != 0) memcpy(area.base + offset, data_buffer + total, count);
    total += count;
  }
  return 0;
}

}  // namespace
}  // namespace plc::core

extern "C" {

static int32_t plc_monitor_read_vars(MonitorType type, MonitorVarMark* var_mark,
                                     uint32_t var_num, uint8_t* data_buffer,
                                     uint32_t* data_size) {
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
  uint32_t capacity = *data_size;
  uint32_t written = 0;
  for (uint32_t i = 0; i < var_num; ++i) {
    const MonitorVarMark& m = var_mark[i];
    if (m.index >= var_list_size) return -2;
    const MonitorVarDesc& d = var_list[m.index];
    uint32_t offset = 0;
    const int32_t count = check_size(d.size, clamp_capacity(capacity), m.bit_offset,
                                               m.bit_size, &offset);
    if (count < 0) return count;
    // A system variable that is not bound (yet) has no storage to read: it lies outside
    // anything the selection could reach.
    if (d.is_sys && *d.data_ptr == nullptr) return -3;
    read_var_item(d, offset, static_cast<uint32_t>(count), data_buffer + written);
    written += static_cast<uint32_t>(count);
    capacity -= static_cast<uint32_t>(count);
  }
  *data_size = written;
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
  uint32_t available = data_size;
  uint32_t consumed = 0;
  for (uint32_t i = 0; i < var_num; ++i) {
    const MonitorVarMark& m = var_mark[i];
    if (m.index >= var_list_size) return -2;
    const MonitorVarDesc& d = var_list[m.index];
    uint32_t offset = 0;
    const int32_t count = check_size(d.size, clamp_capacity(available), m.bit_offset,
                                               m.bit_size, &offset);
    if (count < 0) return count;
    // System variables and the constant retain identifier cannot be written.
    if (d.is_sys || is_constant_descriptor(d)) return -5;
    if (d.is_force != nullptr) *d.is_force = force;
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
  }
  return 0;
}

static int32_t plc_monitor_unforce(uint32_t* var_index, uint16_t var_num) {
  for (uint32_t i = 0; i < var_num; ++i) {
    if (var_index[i] >= var_list_size) return -1;
    bool* flag = var_list[var_index[i]].is_force;
    if (flag != nullptr) *flag = false;
  }
  return 0;
}

static int32_t plc_monitor_reset(void) {
  for (uint32_t i = 0; i < var_list_size; ++i) {
    if (var_list[i].is_force != nullptr) *var_list[i].is_force = false;
  }
  return 0;
}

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

int32_t trace_bind(const MonitorVarMark* var_mark, TraceSlot* slot) {
  if (var_mark->index >= var_list_size) return -1;
  const MonitorVarDesc& d = var_list[var_mark->index];
  uint32_t offset = 0;
  const int32_t count = check_size(d.size, static_cast<int32_t>(kTraceItemMax),
                                             var_mark->bit_offset, var_mark->bit_size, &offset);
  if (count < 0) return -1;
  const uint8_t* storage;
  uint8_t mask;
  const uint8_t* area = nullptr;
  const bool* is_force = nullptr;
  if (d.is_sys) {
    storage = static_cast<const uint8_t*>(*d.data_ptr);
    mask = *d.bit_mask_ptr;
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
  *slot = TraceSlot{storage + offset, static_cast<uint32_t>(count), mask, area, is_force, d.is_sys};
  return count;
}

// Where a slot's sample comes from now: the live area of a located variable that is not
// forced (as the program sees it), otherwise the slot's own storage. `bit` says whether the
// slot's mask selects a bit of that source: an ordinary variable's mask applies to its area
// only, a system variable's to its storage.
inline const uint8_t* sample_source(const TraceSlot& slot, bool* bit) {
  if (slot.area != nullptr && !*slot.is_force) {
    *bit = slot.bit_mask != 0;
    return slot.area;
  }
  *bit = slot.sys && slot.bit_mask != 0;
  return slot.ptr;
}

// Writes one slot's item (`slot.size` bytes) to `out`.
inline void trace_sample(const TraceSlot& slot, uint8_t* out) {
  bool bit;
  const uint8_t* src = sample_source(slot, &bit);
  if (bit) {
    if (slot.size == 0) return;  // a selection under one byte samples nothing
    out[0] = (src[0] & slot.bit_mask) != 0 ? 1 : 0;
    for (uint32_t i = 1; i < slot.size; ++i) out[i] = 0;
    return;
  }
  copy_item(out, src, slot.size);
}

}  // namespace
}  // namespace plc::core

extern "C" {

static int32_t plc_trace_reset(uint8_t** trace_buffer, uint32_t* buffer_size) {
  using namespace plc::core;
  memset(plc_cb.trace_var, 0, sizeof(plc_cb.trace_var));
  plc_cb.trace_var_num = 0;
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
  bool bit;
  const uint8_t* src = sample_source(slot, &bit);
  if (slot.bit_mask != 0) {
    // A masked signal is one byte, 0 or 1, whatever count it was bound with.
    const bool set = bit ? (src[0] & slot.bit_mask) != 0 : src[0] != 0;
    *static_cast<uint8_t*>(signal_value) = set ? 1 : 0;
  } else {
    copy_item(static_cast<uint8_t*>(signal_value), src, slot.size);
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
  plc_cb.trace_var[plc_cb.trace_var_num++] = slot;
  return count;
}

static int32_t plc_trace_capture(uint8_t** data_ptr, uint8_t* data) {
  using namespace plc::core;
  uint8_t* dest = data != nullptr ? data : plc_cb.trace_point_buffer;
  if (data_ptr != nullptr) *data_ptr = dest;
  uint32_t total = 0;
  for (uint32_t i = 0; i < plc_cb.trace_var_num; ++i) {
    const TraceSlot& slot = plc_cb.trace_var[i];
    if (slot.ptr == nullptr) break;
    if (total + slot.size > kTraceSampleMax) break;
    trace_sample(slot, dest + total);
    total += slot.size;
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
        plc::core::write_masked_bit(d.data, d.bit_mask,
                                    *static_cast<const uint8_t*>(d.value) != 0);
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
    __app_end__,
    PLC_ABI_VERSION,
    _plc_data_loadaddr,
    _plc_data_start,
    _plc_data_end,
    _plc_bss_end,
    _plc_sstart,
    &__mem_input,
    sizeof(MemI),
    &__mem,
    sizeof(MemM),
    &__mem_output,
    sizeof(MemQ),
    plc_app_init,
    plc_app_start,
    plc_app_stop,
    plc_retain_recover,
    plc_retain_update,
    plc_monitor_reset,
    plc_monitor_set_vars,
    plc_monitor_read_vars,
    plc_monitor_check_force,
    plc_monitor_unforce,
    plc_monitor_find_vars,
    plc_monitor_debug,
    plc_trace_reset,
    plc_trace_set_trigger,
    plc_trace_read_trigger,
    plc_trace_add_var,
    plc_trace_capture,
};

}  // extern "C"

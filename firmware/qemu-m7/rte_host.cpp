/*
 * Answers the calls an image makes to its runtime: clock, task creation, retained data, and the
 * lookup of functions and variables by name. The callbacks reach their state through a context
 * pointer, which rte_abi() sets to the one global rte, so the firmware can read there what an
 * image did. No callback moves the time; rte_advance() does, and takes the motion kernel along.
 * rte_reset() gives a known start, and image_layout_fault() has to return null before
 * place_image() writes to the addresses in the header.
 */
#include "rte_host.h"

#include <stdarg.h>
#include <string.h>

#include "motion_host.h"
#include "sys_api_names.h"

namespace fw {

RteState rte;

namespace {

// ---- clock, tasks, retain store ---------------------------------------------------------

uint64_t get_time_us(void* context) { return static_cast<RteState*>(context)->now_us; }

// Records the task without starting it. With kMaxTasks at 4, a fifth call gets -1 and changes
// nothing. The name pointer is stored as it is, so its text must outlive the record.
int create_task(void* context, const char* task_name, uint32_t priority, uint64_t interval_us,
                PlcTaskFuncInit task_init, PlcTaskFuncRun task_run,
                PlcTaskFuncTrigger task_trigger) {
  RteState* s = static_cast<RteState*>(context);
  if (s->task_count >= kMaxTasks) return -1;
  s->tasks[s->task_count++] =
      TaskRecord{task_name, priority, interval_us, task_init, task_run, task_trigger};
  return 0;
}

// The first test keeps kRetainSize - offset from wrapping, and no sum that could overflow is
// formed. With 256 bytes, offset 250 takes size 6 but not 7, and offset 256 takes only size 0.
bool retain_range_ok(uint32_t offset, uint32_t size) {
  return offset <= kRetainSize && size <= kRetainSize - offset;
}

int retain_read(void* context, uint32_t offset, uint32_t size, void* data) {
  RteState* s = static_cast<RteState*>(context);
  if (!retain_range_ok(offset, size)) return -1;
  memcpy(data, s->retain + offset, size);
  return 0;
}

int retain_write(void* context, uint32_t offset, uint32_t size, const void* data) {
  RteState* s = static_cast<RteState*>(context);
  if (!retain_range_ok(offset, size)) return -1;
  memcpy(s->retain + offset, data, size);
  ++s->retain_writes;
  return 0;
}

void update_noop(void*) {}

// Hands out pointers into the live state, so later accesses need no further lookup. A mask of 0
// marks a variable that is not a single bit; for an unknown name the mask is left untouched.
void* find_sys_var(void* context, const char* var_id, uint8_t* bit_mask) {
  RteState* s = static_cast<RteState*>(context);
  if (var_id == nullptr) return nullptr;
  if (strcmp(var_id, "SYS_BIT") == 0) {
    if (bit_mask != nullptr) *bit_mask = kSysBitMask;
    return &s->sys_byte;
  }
  if (strcmp(var_id, "SYS_WORD") == 0) {
    if (bit_mask != nullptr) *bit_mask = 0;
    return &s->sys_word;
  }
  return nullptr;
}

// ---- the named services ---------------------------------------------------------------

int context_token;  // what the registry hands out as the services' context

// The operations of the contract table that the example binds.
namespace api {
int rtc_read(void*, PlcTime* time) {
  *time = PlcTime{2024, 1, 1, 0, 0, 0};
  return 0;
}
int rtc_write(void*, const PlcTime*) { return 0; }
// The state survives rte_reset(), so the sequence goes on across resets. It starts at 1, which
// makes the first result 1015568748; the arithmetic wraps at 32 bits.
uint32_t rand(void*) {
  static uint32_t state = 1;
  state = state * 1664525u + 1013904223u;
  return state;
}
// Formats nothing: the text is always empty, and with size 0 the buffer is not touched.
int snprintf(char* buffer, uint32_t size, const char*, ...) {
  if (size != 0) buffer[0] = '\0';
  return 0;
}
void interrupt_disable() {}
void interrupt_enable() {}
// Modbus is bound by the example but never driven here: every request fails.
int client_send_req(void*, uint8_t, uint8_t, uint8_t, uint16_t, uint32_t, void*, int, const char*,
                    uint8_t*) {
  return -1;
}
int set_serial(void*, const char*, uint8_t, uint32_t, uint8_t, uint8_t, uint8_t) { return -1; }
int set_eth(void*, const char*, uint8_t, uint16_t, bool, uint8_t*, uint8_t*, uint8_t*) {
  return -1;
}
}  // namespace api

struct ApiEntry {
  const char* name;
  void* function;
};

// The registry keeps bare addresses, as the controller firmware's registry does; the image
// casts each back to the type its name stands for.
// Each function is converted to the table's type first, so a fake whose signature drifts
// from the one the image calls fails to compile.
#define FW_API_ENTRY(lib, op, Type, var, ctx, name) \
  {name, reinterpret_cast<void*>(static_cast<Type>(api::op))},
const ApiEntry kApis[] = {PLC_SYS_API_MISC(FW_API_ENTRY) PLC_SYS_API_MODBUS(FW_API_ENTRY)};
#undef FW_API_ENTRY

// The count goes up before the tests, so null and hidden names are counted too. The hidden name is
// compared ahead of both sources, which lets it hide a motion operation as well.
void* find_sys_api(void* context, const char* api_id, void** api_context) {
  RteState* s = static_cast<RteState*>(context);
  ++s->api_lookups;
  if (api_id == nullptr) return nullptr;
  if (s->hidden_api != nullptr && strcmp(api_id, s->hidden_api) == 0) return nullptr;
  for (const ApiEntry& e : kApis) {
    if (strcmp(e.name, api_id) == 0) {
      if (api_context != nullptr) *api_context = &context_token;
      return e.function;
    }
  }
  // The motion operations take no context.
  if (void* f = motion_api(api_id); f != nullptr) {
    if (api_context != nullptr) *api_context = nullptr;
    return f;
  }
  return nullptr;
}

}  // namespace

void rte_reset(const char* hidden_api) {
  rte.now_us = 0;
  memset(rte.tasks, 0, sizeof(rte.tasks));
  rte.task_count = 0;
  memset(rte.retain, kRetainFill, sizeof(rte.retain));
  rte.retain_writes = 0;
  rte.api_lookups = 0;
  rte.hidden_api = hidden_api;
  rte.sys_byte = 0;
  rte.sys_word = 0;
  // Comes last because the new kernel starts its clock at the time set above.
  motion_reset(rte.now_us);
}

PlcRteAbi rte_abi() {
  return PlcRteAbi{&rte,        get_time_us, create_task,  retain_read, retain_write,
                   update_noop, update_noop, find_sys_api, find_sys_var};
}

void rte_advance(uint64_t us) {
  rte.now_us += us;
  motion_advance(rte.now_us);
}

const char* image_layout_fault(const PlcAppAbi& app) {
  const uintptr_t load = reinterpret_cast<uintptr_t>(app.data_loadaddr);
  const uintptr_t start = reinterpret_cast<uintptr_t>(app.data_start);
  const uintptr_t end = reinterpret_cast<uintptr_t>(app.data_end);
  const uintptr_t bss_end = reinterpret_cast<uintptr_t>(app.bss_end);
  const uintptr_t sstart = reinterpret_cast<uintptr_t>(app.sstart);
  const uintptr_t image_end = reinterpret_cast<uintptr_t>(app.check_data);
  if (app.abi_version != PLC_ABI_VERSION) return "abi_version";
  // The chain of comparisons puts the bounds in ascending order inside the window, so the sizes
  // that place_image() gets by subtraction cannot be negative.
  if (start < kImageRamStart || start > end || end > bss_end || bss_end > sstart ||
      sstart > kImageRamEnd) {
    return "RAM bounds outside the image's window";
  }
  // load is compared with the image's end before the subtraction, which could wrap otherwise. With
  // 0x100 bytes left after load, 0x100 bytes of data pass and 0x104 do not.
  if (load < kImageBase || load > image_end || end - start > image_end - load) {
    return "initial data outside the image";
  }
  return nullptr;
}

void place_image(const PlcAppAbi& app) {
  uint8_t* start = static_cast<uint8_t*>(app.data_start);
  uint8_t* end = static_cast<uint8_t*>(app.data_end);
  uint8_t* bss_end = static_cast<uint8_t*>(app.bss_end);
  // The pattern covers everything from data to sstart, so it must be written before the data is
  // copied and bss cleared.
  memset(start, 0xA5, static_cast<uint8_t*>(app.sstart) - start);
  memcpy(start, app.data_loadaddr, static_cast<size_t>(end - start));
  memset(end, 0, static_cast<size_t>(bss_end - end));
}

}  // namespace fw

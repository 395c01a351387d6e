// The firmware's side of the image boundary: the callback table it hands to init (a clock it
// advances itself, task creation that records, a RAM retain store), the registry of named
// system APIs with the ability to hide one name, and the placing of the image.
#ifndef FW_RTE_HOST_H
#define FW_RTE_HOST_H

#include <stdint.h>

#include "plc_abi.h"

namespace fw {

constexpr uint32_t kImageBase = 0x60200000u;
constexpr uint32_t kImageRamStart = 0x20200000u;
constexpr uint32_t kImageRamEnd = 0x20230000u;

struct TaskRecord {
  const char* name;
  uint32_t priority;
  uint64_t interval_us;
  PlcTaskFuncInit init;
  PlcTaskFuncRun run;
  PlcTaskFuncTrigger trigger;
};

constexpr uint32_t kMaxTasks = 4;
constexpr uint32_t kRetainSize = 256;
constexpr uint8_t kRetainFill = 0xEE;

struct RteState {
  uint64_t now_us;
  TaskRecord tasks[kMaxTasks];
  uint32_t task_count;
  uint8_t retain[kRetainSize];
  uint32_t retain_writes;
  uint32_t api_lookups;  // calls of find_sys_api, found or not
  const char* hidden_api;
  // The system variables the registry offers: "SYS_BIT" is bit 3 of sys_byte, "SYS_WORD"
  // the 32-bit sys_word.
  uint8_t sys_byte;
  int32_t sys_word;
};

constexpr uint8_t kSysBitMask = 0x08;

extern RteState rte;

// Forgets tasks and lookups, refills the retain store and hides `hidden_api` (may be null)
// from the registry.
void rte_reset(const char* hidden_api);

// The callback table whose context is `rte`.
PlcRteAbi rte_abi();

// Advances the clock by `us`.
void rte_advance(uint64_t us);

// The header at the image's first byte.
inline const PlcAppAbi& image() { return *reinterpret_cast<const PlcAppAbi*>(kImageBase); }

// Null when the header's layout words can be trusted for placing, otherwise what is wrong.
const char* image_layout_fault(const PlcAppAbi& app);

// Places the image as its header says: fills its RAM window with a pattern (so that nothing
// relies on RAM that happens to be zero), copies the initial data and clears bss.
void place_image(const PlcAppAbi& app);

}  // namespace fw

#endif

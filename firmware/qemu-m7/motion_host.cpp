#include "motion_host.h"

#include <stddef.h>
#include <string.h>

#include <new>

#include "semihosting.h"
#include "services/motion/motion_api.h"
#include "services/motion/motion_kernel.h"

namespace fw {
namespace {

using plc::host::motion::MotionKernel;

// The kernel allocates its axis and group tables once, when it is made; the firmware has no
// heap, so they come from this arena, which starts over with every new kernel.
constexpr size_t kArenaSize = 1024 * 1024;
alignas(16) unsigned char g_arena[kArenaSize];
size_t g_arena_used = 0;

alignas(MotionKernel) unsigned char g_kernel_storage[sizeof(MotionKernel)];
MotionKernel* g_kernel = nullptr;

void* arena_take(size_t n) {
  const size_t at = (g_arena_used + 15u) & ~size_t{15};
  if (at > kArenaSize || n > kArenaSize - at) {
    fw_semihost_write0("FAIL motion kernel: arena of the board exhausted\n");
    fw_semihost_exit(1);
  }
  g_arena_used = at + n;
  return g_arena + at;
}

}  // namespace

void* arena_take_for_new(size_t n) { return arena_take(n); }

void motion_reset(uint64_t now_us) {
  plc::host::motion::bind_motion_kernel(nullptr);
  if (g_kernel != nullptr) g_kernel->~MotionKernel();
  g_arena_used = 0;
  g_kernel = new (g_kernel_storage) MotionKernel();
  plc::host::motion::bind_motion_kernel(g_kernel);
  g_kernel->advance_to(now_us);
}

void motion_advance(uint64_t now_us) {
  if (g_kernel != nullptr) g_kernel->advance_to(now_us);
}

void* motion_api(const char* name) {
  const plc::host::motion::MotionApiEntry* e = plc::host::motion::motion_api_entries();
  for (size_t i = 0; i < plc::host::motion::kMotionApiCount; ++i) {
    if (strcmp(e[i].name, name) == 0) return e[i].fn;
  }
  return nullptr;
}

uint32_t motion_arena_used() { return static_cast<uint32_t>(g_arena_used); }
uint32_t motion_arena_size() { return static_cast<uint32_t>(kArenaSize); }

}  // namespace fw

// Only the kernel allocates, and only while it is made; what it frees goes back with the
// arena at the next reset.
void* operator new(size_t n) { return fw::arena_take_for_new(n); }
void* operator new[](size_t n) { return fw::arena_take_for_new(n); }
void operator delete(void*) noexcept {}
void operator delete[](void*) noexcept {}
void operator delete(void*, size_t) noexcept {}
void operator delete[](void*, size_t) noexcept {}

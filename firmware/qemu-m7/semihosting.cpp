// The calls trap with `bkpt 0xAB` (the Thumb semihosting breakpoint): operation in r0,
// parameter in r1, result in r0.
#include "semihosting.h"

namespace fw {
namespace {

constexpr uint32_t kSysWrite0 = 0x04;
constexpr uint32_t kSysGetCmdline = 0x15;
constexpr uint32_t kSysExit = 0x18;
constexpr uint32_t kSysExitExtended = 0x20;
constexpr uint32_t kAdpStoppedApplicationExit = 0x20026;
constexpr uint32_t kAdpStoppedRunTimeErrorUnknown = 0x20023;

uint32_t semihost_call(uint32_t op, const void* arg) {
  register uint32_t r0 asm("r0") = op;
  register const void* r1 asm("r1") = arg;
  asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

}  // namespace
}  // namespace fw

extern "C" {

void fw_semihost_write0(const char* text) { fw::semihost_call(fw::kSysWrite0, text); }

uint32_t fw_semihost_cmdline(char* buffer, uint32_t size) {
  if (size == 0) return 0;
  struct {
    char* buffer;
    uint32_t size;
  } block = {buffer, size};
  if (fw::semihost_call(fw::kSysGetCmdline, &block) != 0 || block.size >= size) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[block.size] = '\0';
  return block.size;
}

void fw_semihost_exit(uint32_t status) {
  using namespace fw;
  // SYS_EXIT_EXTENDED carries the status itself; a debugger without it returns, and the
  // plain SYS_EXIT then tells success from failure at least.
  const uint32_t block[2] = {kAdpStoppedApplicationExit, status};
  semihost_call(kSysExitExtended, block);
  semihost_call(kSysExit,
                reinterpret_cast<const void*>(status == 0 ? kAdpStoppedApplicationExit
                                                          : kAdpStoppedRunTimeErrorUnknown));
  for (;;) {
  }
}

}  // extern "C"

// One project's task cycle on the Cortex-M7 under QEMU, for bench/st_vs_cpp.py: the image's
// own objects linked with the firmware's start-up, booted through its header by a host as
// small as a cycle allows. The first input word is held at ST_CYCLE_INPUT0 (the same for a
// program's C++ and Structured Text forms); one window brackets ST_CYCLE_COUNT cycles of the
// image's first task after one cycle unmeasured; the baseline is the same loop calling an
// empty function, so the difference is the task's run entry alone.
#include <stdint.h>
#include <string.h>

#include "plc_abi.h"
#include "semihosting.h"

#ifndef ST_CYCLE_INPUT0
#define ST_CYCLE_INPUT0 0
#endif
#ifndef ST_CYCLE_COUNT
#define ST_CYCLE_COUNT 100
#endif

extern "C" {

__attribute__((noinline, used)) void isa_probe_start(void) { __asm__ volatile(""); }
__attribute__((noinline, used)) void isa_probe_stop(void) { __asm__ volatile(""); }

}  // extern "C"

namespace {

PlcTaskFuncInit g_init;
PlcTaskFuncRun g_run;
uint64_t g_now_us;

uint64_t get_time_us(void*) { return g_now_us; }
int create_task(void*, const char*, uint32_t, uint64_t, PlcTaskFuncInit init, PlcTaskFuncRun run,
                PlcTaskFuncTrigger) {
  if (g_run == nullptr) {
    g_init = init;
    g_run = run;
  }
  return 0;
}
int retain_io(void*, uint32_t, uint32_t, void*) { return 0; }
int retain_write(void*, uint32_t, uint32_t, const void*) { return 0; }
void update(void*) {}
int no_api() { return -1; }
void* find_sys_api(void*, const char*, void** context) {
  if (context != nullptr) *context = nullptr;
  return reinterpret_cast<void*>(no_api);
}
void* find_sys_var(void*, const char*, uint8_t*) { return nullptr; }

__attribute__((noinline)) int32_t empty_run(void) {
  __asm__ volatile("");
  return 0;
}
PlcTaskFuncRun volatile g_empty = empty_run;

void window(const char* name, PlcTaskFuncRun entry) {
  fw_semihost_write0("case ");
  fw_semihost_write0(name);
  fw_semihost_write0("\n");
  isa_probe_start();
  for (int k = 0; k < ST_CYCLE_COUNT; ++k) {
    g_now_us += 10000;
    entry();
  }
  isa_probe_stop();
}

int run() {
  const PlcRteAbi abi{nullptr, get_time_us, create_task,  retain_io,   retain_write,
                      update,  update,      find_sys_api, find_sys_var};
  if (plc_app.init(&abi).code != kPlcApp_Success) return 1;
  if (plc_app.start(0, nullptr).code != kPlcApp_Success) return 1;
  if (g_run == nullptr || g_init().code != kPlcApp_Success) return 1;
  if (plc_app.mem_i_size >= 2) {
    const uint16_t in0 = static_cast<uint16_t>(ST_CYCLE_INPUT0);
    memcpy(plc_app.mem_i, &in0, sizeof in0);
  }
  g_run();
  window("(empty)", g_empty);
  window("cycles", g_run);
  return 0;
}

}  // namespace

extern "C" int fw_main(void) {
  const int rc = run();
  fw_semihost_write0(rc == 0 ? "cases done\n" : "FAIL the image did not start\n");
  return rc;
}

// The cases on the Cortex-M7 under QEMU: each case's name goes to the console, then the two
// probes bracket the measured call. The harness finds the probes' addresses in this ELF and
// counts the instructions QEMU logs between their entries.
#include "isa_cases.h"
#include "semihosting.h"

extern "C" {

__attribute__((noinline, used)) void isa_probe_start(void) { __asm__ volatile(""); }
__attribute__((noinline, used)) void isa_probe_stop(void) { __asm__ volatile(""); }

void isa_case_begin(const char* name) {
  fw_semihost_write0("case ");
  fw_semihost_write0(name);
  fw_semihost_write0("\n");
  isa_probe_start();
}

void isa_case_end(void) { isa_probe_stop(); }

int fw_main(void) {
  const int rc = plc::bench::isa::run_all_cases();
  fw_semihost_write0(rc == 0 ? "cases done\n" : "FAIL a case differs from its baseline\n");
  return rc;
}

}  // extern "C"

// The cases on the PC: run under
//   valgrind --tool=callgrind --collect-atstart=no ./isa_cases_x86
// each case is collected on its own and dumped under its name.
#include <valgrind/callgrind.h>

#include <cstdio>

#include "isa_cases.h"

extern "C" {

void isa_case_begin(const char* name) {
  std::printf("case %s\n", name);
  std::fflush(stdout);
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
}

void isa_case_end(void) {
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS;
}

}  // extern "C"

int main() {
  const int rc = plc::bench::isa::run_all_cases();
  std::printf(rc == 0 ? "cases done\n" : "FAIL a case differs from its baseline\n");
  return rc;
}

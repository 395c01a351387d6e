// Cases whose instruction counts the harness compares between the PC and the controller.
// The same source runs on both: each case prepares its state, calls one entry of the real
// build once unmeasured, prepares again and calls it between the two marks. The marks are
// the only part that differs: callgrind's client requests on the PC, calls of two empty
// probe functions that QEMU's execution log shows on the Cortex-M7.
#pragma once

#include <stdint.h>

extern "C" {
// Opens the window of case `name`: everything executed until isa_case_end is counted.
void isa_case_begin(const char* name);
void isa_case_end(void);
}

namespace plc::bench::isa {

// Boots the example image through its header with a minimal host and runs every case.
// Returns 0, or 1 when an entry's result differs from its fair baseline's.
int run_all_cases();

}  // namespace plc::bench::isa

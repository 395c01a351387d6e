// The closed-loop fixture project: one task "Loop" (10 ms) in which PID2 holds the level of
// a plant served over Modbus TCP (port 1, station 1, 127.0.0.1): holding register 0 is the
// level in hundredths of a percent (read), holding register 1 the controller output in
// hundredths (written). Each transfer is started again in the cycle after it ended.
#pragma once

#include <stdint.h>

namespace closed_loop {
// Descriptor indexes.
enum Index : uint32_t { kId = 0, kLevel, kOutput, kReads, kWrites, kErrors, kCount };
constexpr uint64_t kLayoutId = 0x434c4f5345444c50ull;
constexpr uint64_t kIntervalUs = 10000;
}  // namespace closed_loop

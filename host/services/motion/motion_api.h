// The thirty motion operations of the contract table as plain functions for the registry.
// The operations take no context, so they act on one process-wide kernel: the one bound last
// (one simulated controller per process). Without a bound kernel every operation returns
// kMc_UnSupportedFunc and clears its out-handles.
#pragma once

#include <cstddef>

#include "services/motion/motion_kernel.h"
#include "sys_api_names.h"

namespace plc::host::motion {

struct MotionApiEntry {
  const char* name;  // registry key
  void* fn;
};

inline constexpr size_t kMotionApiCount = kPlcSysApi_MotionCount;

// The entries in the library's binding order.
const MotionApiEntry* motion_api_entries();

// Binds the operations to `kernel` (null unbinds). Returns the kernel bound before.
MotionKernel* bind_motion_kernel(MotionKernel* kernel);
MotionKernel* bound_motion_kernel();

}  // namespace plc::host::motion

#include "services/motion/motion_service.h"

#include "services/motion/motion_api.h"

namespace plc::host::motion {

MotionService::MotionService(const KernelConfig& config) : kernel_(config) {}

MotionService::~MotionService() { shutdown(); }

void MotionService::register_apis(Registry& registry) {
  const MotionApiEntry* entries = motion_api_entries();
  for (size_t i = 0; i < kMotionApiCount; ++i) registry.add_api(entries[i].name, entries[i].fn);
  bind_motion_kernel(&kernel_);
}

void MotionService::shutdown() {
  // Only unbind our own kernel: a later service may have taken the names over.
  if (bound_motion_kernel() == &kernel_) bind_motion_kernel(nullptr);
}

}  // namespace plc::host::motion

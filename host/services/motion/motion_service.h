// The motion kernel simulator as a host service: registers the thirty "Motion:" names and
// steps the kernel once per kernel cycle of host time, real or virtual.
#pragma once

#include <memory>

#include "core/rte/registry.h"
#include "core/service.h"
#include "services/motion/motion_kernel.h"

namespace plc::host::motion {

class MotionService final : public Service {
 public:
  explicit MotionService(const KernelConfig& config = {});
  ~MotionService() override;

  void register_apis(Registry& registry) override;
  uint64_t tick_period_us() const override { return kernel_.cycle_us(); }
  void tick(uint64_t now_us) override { kernel_.advance_to(now_us); }
  void shutdown() override;

  MotionKernel& kernel() { return kernel_; }

 private:
  MotionKernel kernel_;
};

}  // namespace plc::host::motion

// The motion simulator as a host service: its names in the registry, and one kernel cycle
// per millisecond of scheduler time.
#include <gtest/gtest.h>

#include <mutex>

#include "core/rte/registry.h"
#include "core/scheduler/scheduler.h"
#include "services/motion/motion_api.h"
#include "services/motion/motion_service.h"
#include "sys_api_motion.h"

namespace plc::host {
namespace {

TEST(MotionService, RegistersTheThirtyNamesAndStepsInSchedulerTime) {
  ImageLock lock;
  Scheduler scheduler(Scheduler::Mode::kVirtual, lock);
  Registry registry;
  motion::KernelConfig config;
  config.axes = 2;
  motion::MotionService service(config);
  service.register_apis(registry);
  for (size_t i = 0; i < motion::kMotionApiCount; ++i) {
    EXPECT_NE(registry.find_api(motion::motion_api_entries()[i].name, nullptr), nullptr);
  }
  auto get_axis = reinterpret_cast<ApiMotionGetAxis>(registry.find_api("Motion:get_axis", nullptr));
  McAxis axis = nullptr;
  EXPECT_EQ(get_axis(&axis, 1), kMc_Success);
  EXPECT_EQ(axis, service.kernel().axis_handle(1));
  EXPECT_EQ(get_axis(&axis, 2), kMc_InvalidAxisIndex);

  scheduler.add_service(&service);
  scheduler.run_for(10000);
  const uint64_t after_10ms = service.kernel().cycles();
  scheduler.run_for(25000);
  EXPECT_EQ(service.kernel().cycles() - after_10ms, 25u);

  service.shutdown();  // unbinds: the names now answer without a kernel
  EXPECT_EQ(get_axis(&axis, 1), kMc_UnSupportedFunc);
  EXPECT_EQ(axis, nullptr);
}

}  // namespace
}  // namespace plc::host

// A host service: a set of named system APIs plus optional periodic host activity.
#pragma once

#include <cstdint>

#include "rte/registry.h"
#include "scheduler/cycle_hook.h"

namespace plc::host {

class Service {
 public:
  virtual ~Service() = default;
  // Registers the service's names; called before the image's start.
  virtual void register_apis(Registry& registry) = 0;
  // Periodic host activity: called by the scheduler every tick_period_us() of host time
  // (0 = never), with image entries serialised (no task cycle or online call runs at the
  // same time), so a service may copy results into image memory here.
  virtual uint64_t tick_period_us() const { return 0; }
  virtual void tick(uint64_t now_us) { (void)now_us; }
  // Work at the boundaries of task cycles (see CycleHook); null when there is none.
  virtual CycleHook* cycle_hook() { return nullptr; }
  // Called once when the host stops (join workers, close ports).
  virtual void shutdown() {}
};

}  // namespace plc::host

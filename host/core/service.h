// A host service: a set of named system APIs plus optional periodic host activity.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/status/status.h"

namespace plc::host {

// Declared only: the interface sits below the registry and the scheduler that use it, so a
// service includes "core/rte/registry.h" and "core/scheduler/cycle_hook.h" itself.
class CycleHook;
class Registry;
class Scheduler;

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
  // After the image started (its tasks are registered, none has run yet): a service that
  // needs the image's areas or tasks opens here. A failure fails the boot with it.
  virtual Status after_start(const Scheduler& scheduler) {
    (void)scheduler;
    return {};
  }
  // Named counters for statistics (the online service's `stats`, --stats-json), under the
  // service's name; no name: nothing to report.
  virtual const char* stats_name() const { return nullptr; }
  virtual std::vector<std::pair<std::string, uint64_t>> counters() const { return {}; }
  // A few lines for the user about what the service did (requests, clients, errors), printed
  // when plc-host ends; empty when there is nothing to say.
  virtual std::string summary() const { return ""; }
  // The application entered the exception state (no task runs any more; the outputs took
  // their safe state). Called once, with the image lock held unless the task that caused it
  // could not leave the image.
  virtual void on_exception() {}
  // Called once when the host stops (join workers, close ports).
  virtual void shutdown() {}
};

}  // namespace plc::host

// Keeps the retain file current: at the end of every task cycle the image's retain update
// runs into the store's memory (under the image lock, no disk access); only an update that
// changed a byte hands a snapshot to the store's writer, which begins a save at most once
// per interval and writes the newest snapshot. A kill loses at most the changes of the last
// interval (and of the save in flight).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/image_access/image_access.h"
#include "core/retain/retain_store.h"
#include "core/rte/registry.h"
#include "core/scheduler/cycle_hook.h"
#include "core/service.h"

namespace plc::host {

class RetainSaver final : public Service, public CycleHook {
 public:
  static constexpr uint64_t kDefaultIntervalMs = 100;

  // `interval_us` > 0; a FileRetainStore gets it as its save interval, measured by `clock`
  // (default CLOCK_MONOTONIC).
  RetainSaver(ImageAccess& online, RetainStore& retain, uint64_t interval_us,
              FileRetainStore::Clock clock = nullptr);

  void register_apis(Registry&) override {}
  CycleHook* cycle_hook() override { return this; }
  // Under the image lock, right after the task's run entry.
  void after_cycle(const std::string& task, uint64_t now_us) override;
  const char* stats_name() const override { return "retain"; }
  std::vector<std::pair<std::string, uint64_t>> counters() const override;

 private:
  ImageAccess& online_;
  RetainStore& retain_;
  std::atomic<uint64_t> updates_{0};  // read by the statistics from another thread
  bool reported_ = false;
};

}  // namespace plc::host

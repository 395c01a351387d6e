// The run-time event counters of a Structured Text image (`StEvents.*` of its variable list:
// how often a division by zero, an index outside its bounds, a FOR with step 0 happened, and
// the line, POU and file of the first), for statistics. The counters are read after every task
// cycle, under the image lock that cycle holds then, into a snapshot of the host's own: `stats`
// shows the snapshot without waiting for the image, so a stuck or faulted task leaves the last
// counts readable.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/online/var_table.h"
#include "core/image/image.h"
#include "core/scheduler/cycle_hook.h"

namespace plc::host {

class StEventCounters : public CycleHook {
 public:
  // Finds the counters in the variable list; false when the image has none (then the hook
  // does nothing and to_json() is null).
  bool bind(const online::VarTable& vars, Image& image);
  bool bound() const { return !marks_.empty(); }

  void after_cycle(const std::string& task, uint64_t now_us) override;

  // {"DivZero": 2, "DivZeroLine": 14, "DivZeroSite": 0, "DivZeroPou": "Main",
  // "DivZeroFile": "src/main.st", "Bounds": 0, ...} by the names after `StEvents.` (the POU
  // and file of a counted event from the list's sites), or null for an image without them.
  nlohmann::json to_json() const;
  // One line for people: "StEvents: Bounds 0, DivZero 2 (first at src/main.st:14 in Main),
  // ForStep0 0"; empty for an image without them.
  static std::string text(const nlohmann::json& events);

 private:
  Image* image_ = nullptr;
  std::vector<std::string> names_;
  std::vector<MonitorVarMark> marks_;
  std::vector<uint8_t> scratch_;
  mutable std::mutex mutex_;
  std::vector<uint32_t> values_;
  std::vector<online::VarTable::Site> sites_;
};

}  // namespace plc::host

// A triggered trace: up to 16 variables of at most 8 bytes (64 bytes a sample, limits the
// image's trace entries check when the variables are registered), one sample after every N-th
// cycle of a chosen task, kept in the image's trace storage (the free RAM trace_reset hands
// out) as records of cycle count, time and sample bytes. Samples and the trigger value come
// from one monitoring read, so they show what the program sees. A trigger on trigger signal 0
// (rising, falling or either edge of a value's truth, or of a crossing of a numeric level) ends the
// pre-trigger part; states idle, armed, triggered, done.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/online/var_table.h"
#include "core/image_access/image_access.h"
#include "core/scheduler/scheduler.h"

namespace plc::host::online {

enum class TraceEdge : uint8_t { kRising, kFalling, kEither };

struct TraceConfig {
  std::vector<VarRef> refs;
  std::vector<std::string> names;
  size_t task = 0;
  uint64_t every = 1;      // a sample after every N-th cycle of the task
  uint32_t samples = 100;  // in all, the pre-trigger ones included
  uint32_t pre_percent = 0;
  std::optional<VarRef> trigger;  // none: triggered by the first sample
  std::string trigger_name;
  TraceEdge edge = TraceEdge::kRising;
  std::optional<double> level;
};

class TraceRecorder {
 public:
  enum class State : uint8_t { kIdle, kArmed, kTriggered, kDone };
  static constexpr uint32_t kMaxVars = 16;
  static constexpr uint32_t kMaxSampleBytes = 64;

  explicit TraceRecorder(ImageAccess& online) : online_(online) {}

  struct StartError {
    std::string message;  // names the variable where one is at fault
    int32_t image_code = 0;
  };
  // Sets up the image's slots and arms; `on_done` runs in the task thread when the last
  // sample is taken. An empty message on success.
  StartError start(TraceConfig config, std::function<void()> on_done);
  void stop();
  void on_cycle(const CycleEvent& e);

  nlohmann::json status() const;
  nlohmann::json fetch() const;
  static const char* state_name(State s);

 private:
  struct Slot {
    uint64_t cycle;
    uint64_t time_us;
  };
  bool edge_seen(double prev, double cur) const;
  uint8_t* record(uint64_t seq) const;
  nlohmann::json status_locked() const;

  ImageAccess& online_;
  mutable std::mutex mutex_;
  State state_ = State::kIdle;
  TraceConfig config_;
  std::function<void()> on_done_;
  std::vector<MonitorVarMark> marks_;  // the traced variables, then the trigger's
  uint32_t read_size_ = 0;
  uint8_t* storage_ = nullptr;
  uint32_t capacity_ = 0;  // records that fit the storage
  uint32_t record_size_ = 0;
  uint32_t sample_size_ = 0;
  uint32_t pre_count_ = 0;
  uint64_t cycles_seen_ = 0;
  uint64_t seq_ = 0;          // samples taken since start
  uint64_t trigger_seq_ = 0;  // the trigger sample's number
  std::optional<double> prev_trigger_;
};

}  // namespace plc::host::online

// Work that belongs to the boundaries of a task's cycles: a Modbus client handing over the
// results that have arrived, a Modbus server applying its clients' writes, a plant that
// follows the controller.
#pragma once

#include <cstdint>
#include <string>

namespace plc::host {

class CycleHook {
 public:
  virtual ~CycleHook() = default;
  // Under the image lock, right before the task's run entry; `now_us` is the cycle's time
  // (its release in virtual time, the clock in real time).
  virtual void before_cycle(const std::string& task, uint64_t now_us) {
    (void)task;
    (void)now_us;
  }
  // Under the image lock, right after the run entry returned.
  virtual void after_cycle(const std::string& task, uint64_t now_us) {
    (void)task;
    (void)now_us;
  }
  // Virtual time only: after after_cycle, without the image lock, before the clock moves on.
  // A hook waits here (in wall time, bounded) for what the cycle started outside the image,
  // so that its outcome does not depend on how fast the simulation runs.
  virtual void settle(const std::string& task, uint64_t now_us) {
    (void)task;
    (void)now_us;
  }
};

}  // namespace plc::host

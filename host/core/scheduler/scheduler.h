// Runs the tasks that an image registers and the services' periodic ticks, in virtual time
// (deterministic, one thread, the clock jumps from deadline to deadline) or in real time
// (one thread per task, absolute deadlines on CLOCK_MONOTONIC, one thread for the ticks).
//
// Serialisation: every task init and run and every service tick runs under the image lock
// that the scheduler is given; the host's online calls take the same lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plc_abi.h"
#include "scheduler/clock.h"
#include "scheduler/task_stats.h"
#include "service.h"

namespace plc::host {

struct TaskSpec {
  std::string name;
  uint32_t priority = 0;  // recorded; no real-time policy is applied
  uint64_t interval_us = 0;
  PlcTaskFuncInit init = nullptr;
  PlcTaskFuncRun run = nullptr;
  PlcTaskFuncTrigger trigger = nullptr;
};

// One completed cycle, as cycle observers see it.
struct CycleEvent {
  const std::string& task;
  size_t task_index;    // registration order
  uint64_t cycles;      // the task's cycle count, this cycle included
  uint64_t release_us;  // the cycle's release time
  uint64_t end_us;      // when its run entry returned
};

struct TaskReport {
  TaskSpec spec;
  bool initialised = false;
  // The task's init result; a task whose init failed is not run.
  PlcAppRet init_result{kPlcApp_Success, nullptr};
  TaskStats stats;
};

// A service's periodic tick and when it is next due.
struct ServiceTick {
  Service* service;
  uint64_t period_us;
  uint64_t next_us;
};

// One wake of the real-time tick thread at `now_us`: each tick due by then fires once and
// moves to its first time after `now_us` on its own grid, so the ticks a stall made it miss
// are skipped, not fired back to back.
void fire_due_ticks(std::vector<ServiceTick>& ticks, uint64_t now_us);

class Scheduler {
 public:
  enum class Mode : uint8_t { kVirtual, kReal };

  Scheduler(Mode mode, std::recursive_mutex& image_lock);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Mode mode() const { return mode_; }
  const Clock& clock() const { return *clock_; }
  uint64_t now_us() const { return clock_->now_us(); }

  // 0 when accepted; nonzero for a null name or run entry, an interval of 0, a duplicate
  // name, or a task added while real-time threads run.
  int add_task(const TaskSpec& spec);
  // Services with a nonzero tick_period_us() get ticks, every service gets the cycle
  // boundaries; the service must outlive the run.
  void add_service(Service* service);
  // Called under the image lock after every task init and run (the host checks invariants
  // there, such as a masked-interrupt section left open).
  void set_after_entry(std::function<void(const std::string& task)> hook) {
    after_entry_ = std::move(hook);
  }

  // Called in the task's own thread after every cycle, outside the image lock (so an
  // observer may take it for its own reads) and before the task's next cycle can start.
  // Add before the run starts.
  void add_cycle_observer(std::function<void(const CycleEvent&)> observer) {
    cycle_observers_.push_back(std::move(observer));
  }
  // Real time: run the task threads under SCHED_FIFO (priority 90 minus the task's priority,
  // at least 1). Set before start(); realtime_error() then tells whether every thread got
  // it (0) or the errno of the first refusal.
  void set_realtime(bool on) { realtime_ = on; }
  int realtime_error() const { return realtime_error_; }
  // Waits until every task thread has applied (or failed to apply) its policy.
  void wait_policies_applied();

  size_t task_count() const;
  std::vector<TaskReport> reports() const;

  // --- virtual time (Mode::kVirtual) ---------------------------------------------------
  // Runs every release and tick in [now, now + us) and leaves the clock at now + us.
  void run_for(uint64_t us);
  // Runs until `task` has completed n more cycles (other tasks and ticks interleave at
  // their times); the clock stays at the n-th cycle's release. False for an unknown task
  // or one that cannot run (init failed).
  bool run_cycles(const std::string& task, uint64_t n);
  // Runs until every runnable task has completed at least `n` cycles in all.
  void run_until_all_cycles(uint64_t n);

  // --- real time (Mode::kReal) -------------------------------------------------------
  // Starts one thread per task (and one for service ticks). With max_cycles nonzero each
  // task thread ends after that many cycles.
  void start(uint64_t max_cycles = 0);
  void request_stop();
  // Waits until every task thread ended (max_cycles reached) or the deadline passed
  // (0: no deadline) or a stop was requested; returns true when all task threads ended.
  bool wait(uint64_t deadline_us = 0);
  // Stops and joins every thread; idempotent.
  void stop();
  bool running() const { return running_; }

 private:
  struct Task {
    TaskSpec spec;
    bool initialised = false;
    bool runnable = true;
    PlcAppRet init_result{kPlcApp_Success, nullptr};
    TaskStats stats;
    uint64_t next_release_us = 0;
    bool released = false;  // next_release_us is valid
    size_t index = 0;
    uint64_t last_release_us = 0;
    uint64_t last_end_us = 0;
  };
  using Tick = ServiceTick;

  bool init_task_locked(Task& task);
  void run_task_locked(Task& task, uint64_t release_us);
  void notify_cycle(const Task& task);
  void apply_policy(const Task& task);
  // Virtual time: the earliest pending event at or after now; false when nothing can run.
  bool step_virtual(uint64_t limit_us, bool inclusive);
  void task_thread(Task* task, uint64_t origin_us, uint64_t max_cycles);
  void tick_thread(uint64_t origin_us);
  bool sleep_until(uint64_t t_us) const;  // false when a stop was requested

  const Mode mode_;
  std::recursive_mutex& image_lock_;
  std::unique_ptr<Clock> clock_;
  VirtualClock* virtual_clock_ = nullptr;
  std::function<void(const std::string&)> after_entry_;
  std::vector<std::function<void(const CycleEvent&)>> cycle_observers_;
  bool realtime_ = false;
  std::atomic<int> realtime_error_{0};
  std::atomic<size_t> policies_applied_{0};

  mutable std::mutex state_mutex_;  // tasks_ list and stats, for reports() during a run
  std::vector<std::unique_ptr<Task>> tasks_;
  std::vector<Tick> ticks_;
  std::vector<Service*> services_;
  bool origin_set_ = false;
  uint64_t origin_us_ = 0;

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> running_{false};
  std::atomic<size_t> finished_threads_{0};
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  std::vector<std::thread> threads_;
};

}  // namespace plc::host

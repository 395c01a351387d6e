// Runs the tasks that an image registers and the services' periodic ticks, in virtual time
// (deterministic, one thread, the clock jumps from deadline to deadline) or in real time
// (one thread per task, absolute deadlines on CLOCK_MONOTONIC, one thread for the ticks).
//
// Serialisation: every task init and run and every service tick runs under the image lock
// that the scheduler is given; the host's online calls take the same lock. With preemptive
// priorities (set_preemptive) task run entries run outside it (see image_lock.h).
//
// Exceptions: a task's run entry runs guarded (fault/image_fault.h). A fault in image code,
// or a cycle that outlasts the task's watchdog (wall time, in virtual time too), ends the
// cycle; the scheduler then enters the exception state: every task stops (one inside its
// cycle is stopped there), no cycle runs any more, and the exception handler runs once.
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

#include "core/fault/image_fault.h"
#include "core/scheduler/clock.h"
#include "core/scheduler/cycle_hook.h"
#include "core/scheduler/image_lock.h"
#include "core/scheduler/task_stats.h"
#include "core/service.h"
#include "plc_abi.h"

namespace plc::host {

struct TaskSpec {
  std::string name;
  uint32_t priority = 0;  // lower is more urgent; a real-time policy follows it (set_realtime)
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
  uint64_t watchdog_us = 0;  // 0: none
};

// What ended the run's cycles, for the exception handler.
struct ExceptionEvent {
  std::string task;
  fault::FaultRecord record;  // the fault, or where a stopped cycle left the image
  bool watchdog = false;      // the cycle outlasted its watchdog
  uint64_t watchdog_us = 0;
  // The task did not leave the image (it is inside a host function that does not return):
  // the image lock stays with it, and the handler runs without it.
  bool stuck = false;
  uint64_t time_us = 0;  // the scheduler's clock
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

  Scheduler(Mode mode, ImageLock& image_lock);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Mode mode() const { return mode_; }
  const Clock& clock() const { return *clock_; }
  uint64_t now_us() const { return clock_->now_us(); }

  // 0 when accepted; nonzero for a null name or run entry, an interval of 0, a duplicate
  // name, or a task added while real-time threads run.
  int add_task(const TaskSpec& spec);
  // Services with a nonzero tick_period_us() get ticks, and a service's cycle_hook() is
  // added; the service must outlive the run.
  void add_service(Service* service);
  // Called around every cycle of every task, in the order added (see CycleHook); add before
  // the run starts; the hook must outlive it.
  void add_cycle_hook(CycleHook* hook);

  // The clock and the number of task cycles completed (all tasks), for a simulator outside
  // the host that follows the controller: readable from any thread. In virtual time the
  // time is that of the cycle running or last run, and it stays there while hooks settle.
  struct Published {
    uint64_t now_us = 0;
    uint64_t cycles = 0;
  };
  Published published() const;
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
  // Preemptive priorities (needs the real-time policy, all threads on one core): task run
  // entries run outside the image lock, whose holders run at a priority above every task.
  void set_preemptive(bool on);
  bool preemptive() const { return preemptive_; }
  // SCHED_FIFO priority of a task of IEC priority `priority`, of the image lock's holders
  // and of the watchdog.
  static int fifo_priority(uint32_t priority);
  int ceiling_priority() const;

  // --- watchdog and exception state ------------------------------------------------------
  // The larger of ten intervals and 100 ms.
  static uint64_t default_watchdog_us(uint64_t interval_us);
  // 0 turns the task's watchdog off; false for an unknown task.
  bool set_watchdog(const std::string& task, uint64_t us);
  // Called once, when the exception state is entered: with the image lock held unless the
  // event says the task is stuck, in the thread that saw it (a task's or the watchdog's).
  void set_on_exception(std::function<void(const ExceptionEvent&)> handler) {
    on_exception_ = std::move(handler);
  }
  bool in_exception() const { return exception_.load(); }

  size_t task_count() const;
  std::vector<TaskReport> reports() const;

  // --- virtual time (Mode::kVirtual) ---------------------------------------------------
  // Runs every release and tick in [now, now + us) and leaves the clock at now + us.
  void run_for(uint64_t us);
  // Runs until `task` has completed n more cycles (other tasks and ticks interleave at
  // their times); the clock stays at the n-th cycle's release. False for an unknown task
  // or one that cannot run (init failed).
  bool run_cycles(const std::string& task, uint64_t n);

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
  // stop() left a task thread behind that never left the image.
  bool abandoned() const { return abandoned_; }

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
    uint64_t watchdog_us = 0;
    // Monotonic wall time by which the running cycle should end; 0 outside the run entry.
    std::atomic<uint64_t> deadline_us{0};
    // The task thread's CPU clock and its reading at the start of the running cycle.
    std::atomic<int> cpu_clock{0};
    std::atomic<uint64_t> cpu_start_ns{0};
    std::atomic<fault::ThreadGuard*> guard{nullptr};
    uint64_t fired_deadline_us = 0;  // watchdog thread only
    uint64_t fired_at_us = 0;
  };
  using Tick = ServiceTick;

  bool init_task_locked(Task& task);
  void publish(uint64_t now_us, uint64_t cycles_done);
  // One cycle; false when it ended in the exception state. Without preemption the caller
  // holds the image lock.
  bool run_cycle(Task& task, uint64_t release_us);
  void enter_exception(Task& task, const fault::FaultRecord& record, bool stuck);
  void watchdog_thread();
  void start_watchdog();
  void stop_watchdog();
  void park_until_stop();
  void notify_cycle(const Task& task);
  void apply_policy(const Task& task);
  // Virtual time: the earliest pending event at or after now; false when nothing can run.
  bool step_virtual(uint64_t limit_us, bool inclusive);
  void task_thread(Task* task, uint64_t origin_us, uint64_t max_cycles);
  void tick_thread(uint64_t origin_us);
  bool sleep_until(uint64_t t_us) const;  // false when a stop was requested

  const Mode mode_;
  ImageLock& image_lock_;
  std::unique_ptr<Clock> clock_;
  VirtualClock* virtual_clock_ = nullptr;
  std::function<void(const std::string&)> after_entry_;
  std::vector<std::function<void(const CycleEvent&)>> cycle_observers_;
  bool realtime_ = false;
  bool preemptive_ = false;
  std::function<void(const ExceptionEvent&)> on_exception_;
  std::atomic<bool> exception_{false};
  std::mutex watchdog_mutex_;
  std::condition_variable watchdog_cv_;
  bool watchdog_stop_ = false;
  std::thread watchdog_;
  std::atomic<int> realtime_error_{0};
  std::atomic<size_t> policies_applied_{0};

  mutable std::mutex state_mutex_;  // tasks_ list and stats, for reports() during a run
  std::vector<std::unique_ptr<Task>> tasks_;
  std::vector<Tick> ticks_;
  std::vector<CycleHook*> hooks_;
  mutable std::mutex published_mutex_;
  Published published_;
  bool origin_set_ = false;
  uint64_t origin_us_ = 0;

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> running_{false};
  bool abandoned_ = false;
  std::atomic<size_t> finished_threads_{0};
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  std::vector<std::thread> threads_;
};

}  // namespace plc::host

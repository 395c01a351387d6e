/*
 * Drives registered tasks and service ticks along two paths that share init_task_locked and
 * run_task_locked. In virtual mode the caller's thread loops over step_virtual, which picks the
 * earliest pending event, jumps the clock to it and runs it. In real mode start() creates a thread
 * per task and one for the ticks, which sleep to absolute deadlines counted from one common
 * origin. The image lock serialises entries and ticks; the state mutex, taken inside it and held
 * briefly, guards the stats that reports() copies. A second start() does nothing until stop() has
 * joined the first run's threads.
 */
#include "scheduler/scheduler.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

namespace plc::host {
namespace {

// Upper bound of one sleep, so a stop request is seen promptly even by a task with a long
// interval.
constexpr uint64_t kMaxSleepUs = 20'000;

timespec to_timespec(uint64_t us) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(us / 1000000u);
  ts.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);
  return ts;
}

}  // namespace

Scheduler::Scheduler(Mode mode, std::recursive_mutex& image_lock)
    : mode_(mode), image_lock_(image_lock) {
  // virtual_clock_ is a non-owning alias of clock_, set in virtual mode alone; the run_* methods
  // therefore check the mode before they touch it.
  if (mode == Mode::kVirtual) {
    auto clock = std::make_unique<VirtualClock>();
    virtual_clock_ = clock.get();
    clock_ = std::move(clock);
  } else {
    clock_ = std::make_unique<MonotonicClock>();
  }
}

// Joining here is required: destroying a std::thread that is still joinable terminates the
// process.
Scheduler::~Scheduler() { stop(); }

int Scheduler::add_task(const TaskSpec& spec) {
  if (spec.name.empty() || spec.run == nullptr || spec.interval_us == 0) return 1;
  if (running_) return 2;
  std::lock_guard lock(state_mutex_);
  for (const auto& t : tasks_) {
    if (t->spec.name == spec.name) return 3;
  }
  // Each Task is allocated on its own, so the raw pointers that start() hands to the threads do
  // not depend on the vector's storage.
  auto task = std::make_unique<Task>();
  task->spec = spec;
  task->index = tasks_.size();
  tasks_.push_back(std::move(task));
  return 0;
}

void Scheduler::add_service(Service* service) {
  if (service == nullptr) return;
  services_.push_back(service);
  const uint64_t period = service->tick_period_us();
  if (period == 0) return;
  // The 0 is a placeholder: the first virtual step or the start of tick_thread replaces it with
  // the run's origin.
  ticks_.push_back(Tick{service, period, 0});
}

size_t Scheduler::task_count() const {
  std::lock_guard lock(state_mutex_);
  return tasks_.size();
}

std::vector<TaskReport> Scheduler::reports() const {
  std::lock_guard lock(state_mutex_);
  std::vector<TaskReport> out;
  out.reserve(tasks_.size());
  for (const auto& t : tasks_) {
    out.push_back(TaskReport{t->spec, t->initialised, t->init_result, t->stats});
  }
  return out;
}

// The caller holds image_lock_. Init runs once per task, and later calls return the remembered
// outcome, so a failed init is not retried.
bool Scheduler::init_task_locked(Task& task) {
  if (task.initialised) return task.runnable;
  PlcAppRet r{kPlcApp_Success, nullptr};
  if (task.spec.init != nullptr) r = task.spec.init();
  if (after_entry_) after_entry_(task.spec.name);
  std::lock_guard lock(state_mutex_);
  task.initialised = true;
  task.init_result = r;
  task.runnable = r.code == kPlcApp_Success;
  return task.runnable;
}

void Scheduler::run_task_locked(Task& task, uint64_t release_us) {
  for (Service* s : services_) s->before_cycle(task.spec.name, clock_->now_us());
  const uint64_t start = clock_->now_us();
  const int32_t result = task.spec.run();
  if (after_entry_) after_entry_(task.spec.name);
  const uint64_t end = clock_->now_us();
  // The count is copied out so that state_mutex_, which is not recursive, is free again before the
  // services are called; one that asks for reports() there would otherwise deadlock.
  uint64_t cycles;
  {
    std::lock_guard lock(state_mutex_);
    task.next_release_us =
        task.stats.record_cycle(release_us, start, end, task.spec.interval_us, result);
    task.last_release_us = release_us;
    task.last_end_us = end;
    cycles = task.stats.cycles;
  }
  for (Service* s : services_) s->after_cycle(task.spec.name, cycles, end);
}

void Scheduler::notify_cycle(const Task& task) {
  if (cycle_observers_.empty()) return;
  uint64_t cycles;
  {
    std::lock_guard lock(state_mutex_);
    cycles = task.stats.cycles;
  }
  // The event refers to the task's name instead of copying it, so an observer that keeps the name
  // must make its own copy.
  const CycleEvent e{task.spec.name, task.index, cycles, task.last_release_us, task.last_end_us};
  for (const auto& o : cycle_observers_) o(e);
}

// ------------------------------------------------------------------------------------------
// Virtual time

bool Scheduler::step_virtual(uint64_t limit_us, bool inclusive) {
  const uint64_t now = clock_->now_us();
  if (!origin_set_) {
    origin_set_ = true;
    origin_us_ = now;
    for (Tick& t : ticks_) t.next_us = now;
  }
  // The maximum value stands for "no event found", which is why the unlimited callers pass a limit
  // one below it.
  uint64_t best = std::numeric_limits<uint64_t>::max();
  Task* best_task = nullptr;
  for (auto& tp : tasks_) {
    Task& t = *tp;
    if (!t.runnable) continue;
    // A task's first release is the time of the first step that sees it, so one added between runs
    // starts at the current time and not at 0.
    if (!t.released) {
      t.released = true;
      t.next_release_us = now;
    }
    // Earlier release first; at equal times the higher priority (lower number) first, then
    // registration order.
    if (best_task == nullptr || t.next_release_us < best ||
        (t.next_release_us == best && t.spec.priority < best_task->spec.priority)) {
      best = t.next_release_us;
      best_task = &t;
    }
  }
  for (const Tick& t : ticks_) best = std::min(best, t.next_us);
  if (best == std::numeric_limits<uint64_t>::max()) return false;
  // An exclusive limit leaves an event at exactly limit_us pending for the next call.
  if (inclusive ? best > limit_us : best >= limit_us) return false;

  virtual_clock_->advance_to(best);
  {
    std::lock_guard lock(image_lock_);
    // Ticks due at this instant go before the task, so a cycle sees what the service
    // delivered at the same time.
    bool ticked = false;
    for (Tick& t : ticks_) {
      if (t.next_us == best) {
        t.service->tick(best);
        t.next_us += t.period_us;
        ticked = true;
      }
    }
    // The task waits for the next step, which finds the same time again because the ticks have
    // moved on. With a tick and a task both every 1000 us, the steps are tick 0, task 0, tick
    // 1000, task 1000. This return also covers the case of ticks without a runnable task, where
    // best_task is null.
    if (ticked) return true;
    // A failed init still counts as progress: the task is no longer runnable, so the next step
    // picks among the others.
    if (!init_task_locked(*best_task)) return true;
    run_task_locked(*best_task, best);
  }
  notify_cycle(*best_task);
  return true;
}

void Scheduler::run_for(uint64_t us) {
  if (mode_ != Mode::kVirtual) return;
  const uint64_t end = clock_->now_us() + us;
  // With an interval of 1000, run_for(3000) from 0 runs the releases 0, 1000 and 2000; the one at
  // 3000 opens the next call.
  while (step_virtual(end, false)) {
  }
  virtual_clock_->advance_to(end);
}

bool Scheduler::run_cycles(const std::string& name, uint64_t n) {
  if (mode_ != Mode::kVirtual) return false;
  Task* task = nullptr;
  for (auto& t : tasks_) {
    if (t->spec.name == name) task = t.get();
  }
  if (task == nullptr) return false;
  const uint64_t target = task->stats.cycles + n;
  while (task->stats.cycles < target) {
    // Checked on every pass because init happens inside step_virtual, at the task's first release,
    // and may fail there.
    if (!task->runnable) return false;
    if (!step_virtual(std::numeric_limits<uint64_t>::max() - 1, true)) return false;
  }
  return true;
}

void Scheduler::run_until_all_cycles(uint64_t n) {
  if (mode_ != Mode::kVirtual) return;
  for (;;) {
    bool done = true;
    for (auto& t : tasks_) {
      // A task whose init fails drops out of the condition, so it cannot keep the loop going
      // forever.
      if (t->runnable && t->stats.cycles < n) done = false;
    }
    if (done) return;
    if (!step_virtual(std::numeric_limits<uint64_t>::max() - 1, true)) return;
  }
}

// ------------------------------------------------------------------------------------------
// Real time

void fire_due_ticks(std::vector<ServiceTick>& ticks, uint64_t now_us) {
  for (ServiceTick& t : ticks) {
    if (t.next_us > now_us) continue;
    t.service->tick(now_us);
    t.next_us += t.period_us;
    if (t.next_us <= now_us) {
      // Adds the whole periods that were missed plus one, which lands strictly after now_us. With
      // period 1000, a tick due at 1000 and a wake at 3500, next_us goes to 2000 and then by 1000
      // + 1000 to 4000.
      t.next_us += (now_us - t.next_us) / t.period_us * t.period_us + t.period_us;
    }
  }
}

bool Scheduler::sleep_until(uint64_t t_us) const {
  for (;;) {
    if (stop_requested_) return false;
    const uint64_t now = clock_->now_us();
    if (now >= t_us) return true;
    const uint64_t target = std::min(t_us, now + kMaxSleepUs);
    const timespec ts = to_timespec(target);
    // The deadline is absolute, so a sleep cut short by a signal resumes with the same target and
    // adds no drift.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
}

void Scheduler::apply_policy(const Task& task) {
  if (realtime_) {
    sched_param p{};
    // Priority 0 maps to 90, 20 to 70, and 89 or above to 1; the inner min also keeps large
    // unsigned values from turning negative in the cast.
    p.sched_priority = std::max(1, 90 - static_cast<int>(std::min<uint32_t>(task.spec.priority, 89)));
    const int r = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p);
    int expected = 0;
    // The exchange succeeds only while the value is still 0, so the first refusal is the one kept.
    if (r != 0) realtime_error_.compare_exchange_strong(expected, r);
  }
  // Counted after a refusal too, and without real-time policy, since wait_policies_applied() waits
  // for one count per task. The caller holds wait_mutex_, so the notification cannot fall between
  // the waiter's check and its sleep.
  ++policies_applied_;
  wait_cv_.notify_all();
}

void Scheduler::wait_policies_applied() {
  const size_t n = task_count();
  std::unique_lock lock(wait_mutex_);
  wait_cv_.wait(lock, [&] { return policies_applied_ >= n || !running_; });
}

void Scheduler::task_thread(Task* task, uint64_t origin_us, uint64_t max_cycles) {
  // The default 50 us timer slack would show up as lateness of every cycle.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  {
    std::lock_guard lock(wait_mutex_);
    apply_policy(*task);
  }
  bool ok;
  {
    std::lock_guard lock(image_lock_);
    ok = init_task_locked(*task);
  }
  uint64_t release = origin_us;
  while (ok && !stop_requested_) {
    if (!sleep_until(release)) break;
    {
      std::lock_guard lock(image_lock_);
      run_task_locked(*task, release);
    }
    notify_cycle(*task);
    uint64_t cycles;
    {
      std::lock_guard lock(state_mutex_);
      // record_cycle has already moved this past any releases the cycle overran, so the loop does
      // not run a backlog.
      release = task->next_release_us;
      cycles = task->stats.cycles;
    }
    if (max_cycles != 0 && cycles >= max_cycles) break;
  }
  // Reached after a failed init as well, so wait() does not hang on a task that never ran.
  ++finished_threads_;
  wait_cv_.notify_all();
}

void Scheduler::tick_thread(uint64_t origin_us) {
  for (Tick& t : ticks_) t.next_us = origin_us;
  while (!stop_requested_) {
    uint64_t next = std::numeric_limits<uint64_t>::max();
    for (const Tick& t : ticks_) next = std::min(next, t.next_us);
    if (!sleep_until(next)) break;
    std::lock_guard lock(image_lock_);
    // The clock is read after the image lock is obtained, so time spent waiting for a long cycle
    // counts when the ticks are judged due.
    fire_due_ticks(ticks_, clock_->now_us());
  }
}

void Scheduler::start(uint64_t max_cycles) {
  if (mode_ != Mode::kReal || running_) return;
  // These resets must precede the thread creation below, or a new thread could see the last stop
  // request or have its count wiped.
  stop_requested_ = false;
  finished_threads_ = 0;
  policies_applied_ = 0;
  realtime_error_ = 0;
  running_ = true;
  const uint64_t origin = clock_->now_us();
  std::vector<Task*> tasks;
  {
    std::lock_guard lock(state_mutex_);
    for (auto& t : tasks_) tasks.push_back(t.get());
  }
  for (Task* t : tasks) threads_.emplace_back(&Scheduler::task_thread, this, t, origin, max_cycles);
  if (!ticks_.empty()) threads_.emplace_back(&Scheduler::tick_thread, this, origin);
}

void Scheduler::request_stop() {
  stop_requested_ = true;
  wait_cv_.notify_all();
}

bool Scheduler::wait(uint64_t deadline_us) {
  const size_t task_threads = task_count();
  std::unique_lock lock(wait_mutex_);
  for (;;) {
    // A requested stop wins: the task threads end soon after it, and that end is not the
    // run completing.
    if (stop_requested_) return false;
    if (finished_threads_ >= task_threads) return true;
    const uint64_t now = clock_->now_us();
    if (deadline_us != 0 && now >= deadline_us) return false;
    // Finishing threads notify without holding wait_mutex_, so a wake may be missed; the 10 ms
    // slice bounds the delay this can cause.
    uint64_t slice = 10'000;
    if (deadline_us != 0) slice = std::min(slice, deadline_us - now);
    wait_cv_.wait_for(lock, std::chrono::microseconds(slice));
  }
}

// Must not be called from a task or tick thread, which would join itself, nor with the image lock
// held, since a thread waiting for that lock could not end.
void Scheduler::stop() {
  request_stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  running_ = false;
}

}  // namespace plc::host

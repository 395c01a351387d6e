#include "core/scheduler/scheduler.h"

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
// How long a task stopped by its watchdog may take to leave the image (a host function it
// is inside returning) before it counts as stuck.
constexpr uint64_t kStuckAfterUs = 200'000;
// A task inside its cycle that the exception state stops gets this long to leave.
constexpr uint64_t kLeaveWaitUs = 1'000'000;

uint64_t clock_ns(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A cycle that waits (inside a host function) rather than computes is ended once this much
// wall time has passed: ten watchdog times, at least a second.
uint64_t wall_backstop_us(uint64_t watchdog_us) {
  return std::max<uint64_t>(watchdog_us > UINT64_MAX / 10 ? UINT64_MAX / 2 : 10 * watchdog_us,
                            1'000'000);
}

uint64_t wall_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

timespec to_timespec(uint64_t us) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(us / 1000000u);
  ts.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);
  return ts;
}

}  // namespace

Scheduler::Scheduler(Mode mode, ImageLock& image_lock) : mode_(mode), image_lock_(image_lock) {
  fault::install();
  if (mode == Mode::kVirtual) {
    auto clock = std::make_unique<VirtualClock>();
    virtual_clock_ = clock.get();
    clock_ = std::move(clock);
  } else {
    clock_ = std::make_unique<MonotonicClock>();
  }
}

Scheduler::~Scheduler() {
  stop();
  stop_watchdog();
}

uint64_t Scheduler::default_watchdog_us(uint64_t interval_us) {
  return std::max<uint64_t>(interval_us > UINT64_MAX / 10 ? UINT64_MAX : 10 * interval_us, 100'000);
}

bool Scheduler::set_watchdog(const std::string& name, uint64_t us) {
  std::lock_guard lock(state_mutex_);
  for (auto& t : tasks_) {
    if (t->spec.name == name) {
      t->watchdog_us = us;
      return true;
    }
  }
  return false;
}

int Scheduler::fifo_priority(uint32_t priority) {
  return std::max(1, 90 - static_cast<int>(std::min<uint32_t>(priority, 89)));
}

int Scheduler::ceiling_priority() const {
  int top = 1;
  std::lock_guard lock(state_mutex_);
  for (const auto& t : tasks_) top = std::max(top, fifo_priority(t->spec.priority));
  return top + 1;
}

void Scheduler::set_preemptive(bool on) {
  preemptive_ = on;
  image_lock_.set_ceiling(on ? ceiling_priority() : 0);
}

int Scheduler::add_task(const TaskSpec& spec) {
  if (spec.name.empty() || spec.run == nullptr || spec.interval_us == 0) return 1;
  if (running_) return 2;
  std::lock_guard lock(state_mutex_);
  for (const auto& t : tasks_) {
    if (t->spec.name == spec.name) return 3;
  }
  auto task = std::make_unique<Task>();
  task->spec = spec;
  task->index = tasks_.size();
  task->watchdog_us = default_watchdog_us(spec.interval_us);
  tasks_.push_back(std::move(task));
  return 0;
}

void Scheduler::add_service(Service* service) {
  if (service == nullptr) return;
  add_cycle_hook(service->cycle_hook());
  const uint64_t period = service->tick_period_us();
  if (period == 0) return;
  ticks_.push_back(Tick{service, period, 0});
}

void Scheduler::add_cycle_hook(CycleHook* hook) {
  if (hook == nullptr || running_) return;
  hooks_.push_back(hook);
}

void Scheduler::publish(uint64_t now_us, uint64_t cycles_done) {
  std::lock_guard lock(published_mutex_);
  published_.now_us = now_us;
  published_.cycles += cycles_done;
}

Scheduler::Published Scheduler::published() const {
  std::lock_guard lock(published_mutex_);
  return published_;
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
    out.push_back(TaskReport{t->spec, t->initialised, t->init_result, t->stats, t->watchdog_us});
  }
  return out;
}

bool Scheduler::init_task_locked(Task& task) {
  if (task.initialised) return task.runnable;
  if (exception_) return false;
  struct Call {
    PlcTaskFuncInit init;
    PlcAppRet result;
  } call{task.spec.init, PlcAppRet{kPlcApp_Success, nullptr}};
  fault::FaultRecord record;
  // Guarded like a cycle (no watchdog: init runs once, before the first cycle).
  const bool returned = task.spec.init == nullptr || fault::run_guarded(
                                                         [](void* p) {
                                                           auto* c = static_cast<Call*>(p);
                                                           c->result = c->init();
                                                         },
                                                         &call, &record);
  if (after_entry_) after_entry_(task.spec.name);
  if (!returned) {
    {
      std::lock_guard lock(state_mutex_);
      task.initialised = true;
      task.runnable = false;
    }
    enter_exception(task, record, false);
    return false;
  }
  const PlcAppRet r = call.result;
  std::lock_guard lock(state_mutex_);
  task.initialised = true;
  task.init_result = r;
  task.runnable = r.code == kPlcApp_Success;
  return task.runnable;
}

bool Scheduler::run_cycle(Task& task, uint64_t release_us) {
  if (exception_) return false;
  const uint64_t start = clock_->now_us();
  const uint64_t at = mode_ == Mode::kVirtual ? release_us : start;
  std::unique_lock<ImageLock> hooks(image_lock_, std::defer_lock);
  if (preemptive_) hooks.lock();
  for (CycleHook* h : hooks_) h->before_cycle(task.spec.name, at);
  if (preemptive_) hooks.unlock();

  fault::ThreadGuard& guard = fault::this_thread_guard();
  guard.stop.store(0);
  task.guard.store(&guard);
  const uint64_t deadline = task.watchdog_us != 0 ? wall_us() + task.watchdog_us : 0;
  if (!preemptive_) {
    // Waiters give up once the watchdog would have ended this cycle in any case.
    image_lock_.set_holder(task.spec.name.c_str(),
                           deadline != 0 ? deadline - task.watchdog_us +
                                               wall_backstop_us(task.watchdog_us) + kStuckAfterUs
                                         : 0);
  }
  clockid_t cpu = CLOCK_THREAD_CPUTIME_ID;
  if (::pthread_getcpuclockid(::pthread_self(), &cpu) != 0) cpu = CLOCK_THREAD_CPUTIME_ID;
  task.cpu_clock.store(static_cast<int>(cpu));
  task.cpu_start_ns.store(clock_ns(cpu));
  task.deadline_us.store(deadline);
  struct Call {
    PlcTaskFuncRun run;
    int32_t result;
  } call{task.spec.run, 0};
  fault::FaultRecord record;
  bool returned = fault::run_guarded(
      [](void* p) {
        auto* c = static_cast<Call*>(p);
        c->result = c->run();
      },
      &call, &record);
  task.deadline_us.store(0);
  if (returned && guard.stop.load() != 0) {
    // The watchdog fired as the entry returned: the cycle outlasted it all the same.
    returned = false;
    record = fault::FaultRecord{};
    record.stop = static_cast<fault::StopKind>(guard.stop.load());
  }
  if (!returned) {
    if (preemptive_) hooks.lock();
    // A section the abandoned cycle left open (masked interrupts) is closed as after any entry.
    if (after_entry_) after_entry_(task.spec.name);
    enter_exception(task, record, false);
    if (!preemptive_) image_lock_.clear_holder();
    return false;
  }
  const int32_t result = call.result;
  if (preemptive_) hooks.lock();
  if (after_entry_) after_entry_(task.spec.name);
  for (CycleHook* h : hooks_) h->after_cycle(task.spec.name, at);
  if (preemptive_) hooks.unlock();
  if (!preemptive_) image_lock_.clear_holder();
  const uint64_t end = clock_->now_us();
  publish(at, 1);
  std::lock_guard lock(state_mutex_);
  task.next_release_us =
      task.stats.record_cycle(release_us, start, end, task.spec.interval_us, result);
  task.last_release_us = release_us;
  task.last_end_us = end;
  return true;
}

void Scheduler::enter_exception(Task& task, const fault::FaultRecord& record, bool stuck) {
  bool expected = false;
  if (!exception_.compare_exchange_strong(expected, true)) {
    // Stopped by the exception of another task, or the watchdog thread declared this one
    // stuck and it has left now: the image code may run again once nobody is inside it.
    bool anyone_inside = false;
    {
      std::lock_guard lock(state_mutex_);
      for (auto& t : tasks_) {
        fault::ThreadGuard* g = t->guard.load();
        if (t.get() != &task && g != nullptr && g->active.load() != 0) anyone_inside = true;
      }
    }
    if (!anyone_inside && !stuck) {
      fault::restore_code();
      image_lock_.set_stuck(false);
    }
    wait_cv_.notify_all();
    return;
  }
  // Every other task inside its cycle stops there (with preemption a lower-priority task
  // may have been preempted mid-cycle).
  std::vector<fault::ThreadGuard*> inside;
  {
    std::lock_guard lock(state_mutex_);
    for (auto& t : tasks_) {
      fault::ThreadGuard* g = t->guard.load();
      if (t.get() != &task && g != nullptr && g->active.load() != 0) inside.push_back(g);
    }
  }
  for (fault::ThreadGuard* g : inside) fault::request_stop(*g, fault::StopKind::kStopped);
  const uint64_t until = wall_us() + kLeaveWaitUs;
  bool left = true;
  for (fault::ThreadGuard* g : inside) {
    while (g->active.load() != 0 && wall_us() < until) {
      const timespec ts{0, 1'000'000};
      ::nanosleep(&ts, nullptr);
    }
    if (g->active.load() != 0) left = false;
  }
  if (left && !stuck) fault::restore_code();
  ExceptionEvent e;
  e.task = task.spec.name;
  e.record = record;
  e.watchdog = record.stop == fault::StopKind::kWatchdog;
  e.watchdog_us = task.watchdog_us;
  e.stuck = stuck;
  e.time_us = clock_->now_us();
  if (on_exception_) on_exception_(e);
  wait_cv_.notify_all();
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
  if (exception_) return false;
  start_watchdog();
  const uint64_t now = clock_->now_us();
  if (!origin_set_) {
    origin_set_ = true;
    origin_us_ = now;
    for (Tick& t : ticks_) t.next_us = now;
  }
  uint64_t best = std::numeric_limits<uint64_t>::max();
  Task* best_task = nullptr;
  for (auto& tp : tasks_) {
    Task& t = *tp;
    if (!t.runnable) continue;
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
  if (inclusive ? best > limit_us : best >= limit_us) return false;

  virtual_clock_->advance_to(best);
  publish(best, 0);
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
    if (ticked) return true;
    if (!init_task_locked(*best_task)) return true;
    if (!run_cycle(*best_task, best)) return false;
  }
  // Lockstep: what the cycle started outside the image settles before the clock moves on.
  for (CycleHook* h : hooks_) h->settle(best_task->spec.name, best);
  notify_cycle(*best_task);
  return true;
}

void Scheduler::run_for(uint64_t us) {
  if (mode_ != Mode::kVirtual) return;
  const uint64_t end = clock_->now_us() + us;
  while (step_virtual(end, false)) {
  }
  virtual_clock_->advance_to(end);
  publish(end, 0);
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
    if (!task->runnable || exception_) return false;
    if (!step_virtual(std::numeric_limits<uint64_t>::max() - 1, true)) return false;
  }
  return true;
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

void Scheduler::park_until_stop() {
  std::unique_lock lock(wait_mutex_);
  while (!stop_requested_) wait_cv_.wait_for(lock, std::chrono::milliseconds(20));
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
    p.sched_priority = fifo_priority(task.spec.priority);
    const int r = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p);
    int expected = 0;
    if (r != 0) realtime_error_.compare_exchange_strong(expected, r);
  }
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
  if (!ok && exception_) park_until_stop();
  uint64_t release = origin_us;
  while (ok && !stop_requested_) {
    if (!sleep_until(release)) break;
    bool cycled;
    if (preemptive_) {
      cycled = run_cycle(*task, release);
    } else {
      std::lock_guard lock(image_lock_);
      cycled = run_cycle(*task, release);
    }
    if (!cycled) {
      // The exception state: the thread stays until the run ends, so a run of --cycles does
      // not count it as done.
      park_until_stop();
      break;
    }
    notify_cycle(*task);
    uint64_t cycles;
    {
      std::lock_guard lock(state_mutex_);
      release = task->next_release_us;
      cycles = task->stats.cycles;
    }
    if (max_cycles != 0 && cycles >= max_cycles) break;
  }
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
  stop_requested_ = false;
  finished_threads_ = 0;
  policies_applied_ = 0;
  realtime_error_ = 0;
  running_ = true;
  // Under the real-time policy the first release waits until every thread exists (locked
  // memory makes each new thread's stack resident first), so no first cycle starts late.
  const uint64_t origin = clock_->now_us() + (realtime_ ? 50'000 : 0);
  std::vector<Task*> tasks;
  {
    std::lock_guard lock(state_mutex_);
    for (auto& t : tasks_) tasks.push_back(t.get());
  }
  start_watchdog();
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

void Scheduler::stop() {
  request_stop();
  // A task stuck inside a host function never ends: after a while its thread is left
  // behind (abandoned() tells the host not to unload the image under it).
  const size_t task_threads = std::min(threads_.size(), task_count());
  {
    std::unique_lock lock(wait_mutex_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (running_ && finished_threads_ < task_threads &&
           std::chrono::steady_clock::now() < until) {
      wait_cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (running_ && finished_threads_ < task_threads) abandoned_ = true;
  }
  for (size_t i = 0; i < threads_.size(); ++i) {
    if (!threads_[i].joinable()) continue;
    if (abandoned_ && i < task_threads) {
      threads_[i].detach();
    } else {
      threads_[i].join();
    }
  }
  threads_.clear();
  running_ = false;
}

// ------------------------------------------------------------------------------------------
// Watchdog

void Scheduler::start_watchdog() {
  std::lock_guard lock(watchdog_mutex_);
  if (watchdog_.joinable()) return;
  watchdog_stop_ = false;
  watchdog_ = std::thread(&Scheduler::watchdog_thread, this);
}

void Scheduler::stop_watchdog() {
  {
    std::lock_guard lock(watchdog_mutex_);
    watchdog_stop_ = true;
  }
  watchdog_cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

void Scheduler::watchdog_thread() {
  if (realtime_) {
    // Above every task and the image lock's holders, so it preempts a task that loops.
    sched_param p{};
    p.sched_priority = std::min(ceiling_priority() + 1, sched_get_priority_max(SCHED_FIFO));
    ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p);
  }
  std::unique_lock lock(watchdog_mutex_);
  while (!watchdog_stop_) {
    const uint64_t now = wall_us();
    uint64_t next = now + 5'000;
    Task* stuck = nullptr;
    {
      std::lock_guard state(state_mutex_);
      for (auto& tp : tasks_) {
        Task& t = *tp;
        const uint64_t deadline = t.deadline_us.load();
        if (deadline == 0 || exception_.load()) continue;
        // The watchdog counts the CPU time the cycle used, so a loaded machine that only
        // delays the thread does not trip it; a cycle that waits trips the wall backstop.
        if (t.fired_deadline_us != deadline) {
          const uint64_t used_us =
              (clock_ns(static_cast<clockid_t>(t.cpu_clock.load())) - t.cpu_start_ns.load()) /
              1000u;
          const uint64_t start_us = deadline - t.watchdog_us;
          if (used_us < t.watchdog_us && now < start_us + wall_backstop_us(t.watchdog_us)) {
            // CPU time passes no faster than wall time.
            next = std::min(next, now + std::max<uint64_t>(t.watchdog_us - used_us, 1'000));
            continue;
          }
        }
        fault::ThreadGuard* g = t.guard.load();
        if (t.fired_deadline_us != deadline) {
          t.fired_deadline_us = deadline;
          t.fired_at_us = now;
          // The same cycle still (a new one has a new deadline): end it.
          if (g != nullptr && t.deadline_us.load() == deadline) {
            fault::request_stop(*g, fault::StopKind::kWatchdog);
          }
          next = std::min(next, now + 1'000);
        } else if (now >= t.fired_at_us + kStuckAfterUs) {
          stuck = &t;
        } else {
          next = std::min(next, t.fired_at_us + kStuckAfterUs);
        }
      }
    }
    if (stuck != nullptr) {
      // Inside a host function that does not return: requests for the image fail from now
      // on, and the exception state is entered without the image.
      image_lock_.set_stuck(true);
      fault::FaultRecord r;
      r.stop = fault::StopKind::kWatchdog;
      lock.unlock();
      enter_exception(*stuck, r, true);
      lock.lock();
      continue;
    }
    watchdog_cv_.wait_for(lock, std::chrono::microseconds(next > now ? next - now : 0));
  }
}

}  // namespace plc::host

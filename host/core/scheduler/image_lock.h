// The image lock: no two image entries of the host overlap on the same state.
//
// Without preemption every task cycle, online call and service tick holds it, so image
// entries run one after another. With preemptive priorities (set_ceiling) task run entries
// do not take it (a higher-priority task preempts a lower one inside its cycle, as on the
// controller); the host's own sections (online calls, service ticks, the hooks around
// cycles) still do, and run at the ceiling priority while they hold it, above every task, so
// no task preempts them half-way. All of this runs on one core, so a section of a thread
// below the tasks never starts while a task is inside its cycle.
//
// A waiter that needs the image (an online request) does not wait without bound:
// lock_bounded() gives up once the holder is past the deadline the scheduler published for it
// (its watchdog) and names the holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace plc::host {

class ImageLock {
 public:
  ImageLock() = default;
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;

  void lock();
  void unlock();
  bool try_lock();
  // Waits while the holder is within its published deadline (and at least `min_wait_us`);
  // false, with `why` naming the holder, when the holder overstays.
  bool lock_bounded(std::string* why, uint64_t min_wait_us = 50'000);

  // The holder publishes who it is and by when (monotonic microseconds) it will be gone;
  // 0 = no deadline known (a waiter then waits at most one second).
  void set_holder(const char* name, uint64_t deadline_us) {
    holder_.store(name);
    deadline_us_.store(deadline_us);
  }
  void clear_holder() {
    deadline_us_.store(0);
    holder_.store(nullptr);
  }
  // The holder cannot leave (a task stuck past its watchdog): waiters fail at once.
  void set_stuck(bool stuck) { stuck_.store(stuck); }

  // SCHED_FIFO priority that holders take while they hold the lock (0: none).
  void set_ceiling(int priority) { ceiling_.store(priority); }
  int ceiling() const { return ceiling_.load(); }

 private:
  void raise();
  void lower();

  std::timed_mutex mutex_;
  std::atomic<const char*> holder_{nullptr};
  std::atomic<uint64_t> deadline_us_{0};
  std::atomic<bool> stuck_{false};
  std::atomic<int> ceiling_{0};
};

}  // namespace plc::host

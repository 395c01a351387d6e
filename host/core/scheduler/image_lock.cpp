#include "core/scheduler/image_lock.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <chrono>

namespace plc::host {
namespace {

uint64_t monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The scheduling a thread had before it took the ceiling: set before the lock is taken, so
// it belongs to the thread, not to the lock.
struct Raised {
  int policy = 0;
  int priority = 0;
  bool raised = false;
};
thread_local Raised t_raised;

}  // namespace

void ImageLock::raise() {
  const int ceiling = ceiling_.load();
  if (ceiling == 0) return;
  sched_param p{};
  int policy = 0;
  if (::pthread_getschedparam(::pthread_self(), &policy, &p) != 0) return;
  if (policy == SCHED_FIFO && p.sched_priority >= ceiling) return;
  t_raised.policy = policy;
  t_raised.priority = p.sched_priority;
  sched_param c{};
  c.sched_priority = ceiling;
  t_raised.raised = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &c) == 0;
}

void ImageLock::lower() {
  if (!t_raised.raised) return;
  t_raised.raised = false;
  sched_param p{};
  p.sched_priority = t_raised.priority;
  ::pthread_setschedparam(::pthread_self(), t_raised.policy, &p);
}

// The ceiling is taken before the lock: a thread that held the lock at its own priority
// could be preempted by a long task cycle while a higher-priority task waits for the lock.
void ImageLock::lock() {
  raise();
  mutex_.lock();
}

bool ImageLock::try_lock() {
  raise();
  if (mutex_.try_lock()) return true;
  lower();
  return false;
}

void ImageLock::unlock() {
  mutex_.unlock();
  // Lowered only after the unlock: a task that preempts this thread finds the lock free.
  lower();
}

bool ImageLock::lock_bounded(std::string* why, uint64_t min_wait_us) {
  const uint64_t start = monotonic_us();
  raise();
  for (;;) {
    if (!stuck_.load() && mutex_.try_lock_for(std::chrono::milliseconds(2))) return true;
    const uint64_t now = monotonic_us();
    uint64_t limit = deadline_us_.load();
    if (limit == 0) limit = start + 1'000'000;
    if (stuck_.load() || (now >= limit && now >= start + min_wait_us)) {
      lower();
      const char* holder = holder_.load();
      if (why != nullptr) {
        *why = holder != nullptr
                   ? std::string("task ") + holder + " holds the image past its watchdog"
                   : std::string("the image is held past its deadline");
      }
      return false;
    }
  }
}

}  // namespace plc::host

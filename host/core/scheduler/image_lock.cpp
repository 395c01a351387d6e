#include "scheduler/image_lock.h"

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

}  // namespace

void ImageLock::raise() {
  const int ceiling = ceiling_.load();
  if (ceiling == 0) return;
  sched_param p{};
  int policy = 0;
  if (::pthread_getschedparam(::pthread_self(), &policy, &p) != 0) return;
  if (policy == SCHED_FIFO && p.sched_priority >= ceiling) return;
  saved_policy_ = policy;
  saved_priority_ = p.sched_priority;
  sched_param c{};
  c.sched_priority = ceiling;
  raised_ = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &c) == 0;
}

void ImageLock::lower() {
  if (!raised_) return;
  raised_ = false;
  sched_param p{};
  p.sched_priority = saved_priority_;
  ::pthread_setschedparam(::pthread_self(), saved_policy_, &p);
}

void ImageLock::lock() {
  mutex_.lock();
  raise();
}

bool ImageLock::try_lock() {
  if (!mutex_.try_lock()) return false;
  raise();
  return true;
}

void ImageLock::unlock() {
  const bool was_raised = raised_;
  const int policy = saved_policy_;
  const int priority = saved_priority_;
  raised_ = false;
  mutex_.unlock();
  // Lowered only after the unlock: a task that preempts this thread finds the lock free.
  if (was_raised) {
    sched_param p{};
    p.sched_priority = priority;
    ::pthread_setschedparam(::pthread_self(), policy, &p);
  }
}

bool ImageLock::lock_bounded(std::string* why, uint64_t min_wait_us) {
  const uint64_t start = monotonic_us();
  for (;;) {
    if (!stuck_.load() && mutex_.try_lock_for(std::chrono::milliseconds(2))) {
      raise();
      return true;
    }
    const uint64_t now = monotonic_us();
    uint64_t limit = deadline_us_.load();
    if (limit == 0) limit = start + 1'000'000;
    if (stuck_.load() || (now >= limit && now >= start + min_wait_us)) {
      const char* holder = holder_.load();
      if (why != nullptr) {
        *why = holder != nullptr ? std::string("task ") + holder +
                                       " holds the image past its watchdog"
                                 : std::string("the image is held past its deadline");
      }
      return false;
    }
  }
}

}  // namespace plc::host

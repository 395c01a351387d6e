/*
 * Backs the device calls for interrupt masking, text formatting, the clock and random numbers.
 * Masking is process-wide: one mutex, plus a per-thread depth that tells whether the calling
 * thread holds it. Writing the clock leaves the underlying one alone and stores an offset that
 * later reads add. Reads and writes both pass through the calendar conversions, which reject years
 * outside 1..9999.
 */
#include "services/device/device_service.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "core/civil_date.h"
#include "sys_api_names.h"

namespace plc::host {
namespace {

std::mutex g_irq_mutex;
// Nonzero only while this thread holds g_irq_mutex, so the thread can test it without a lock.
thread_local int t_irq_depth = 0;
std::atomic<uint64_t> g_disables{0};
std::atomic<uint64_t> g_enables{0};
std::atomic<uint64_t> g_nested_disables{0};
std::atomic<uint64_t> g_unpaired_enables{0};
std::atomic<uint64_t> g_left_open{0};

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

constexpr int kYearMin = 1;
constexpr int kYearMax = 9999;

}  // namespace

// ------------------------------------------------------------------------------------------
// Interrupt masking

void interrupt_disable() {
  // Locking a std::mutex again from its owner is undefined, so nesting only raises the depth:
  // disable, disable, enable leaves the mutex held at depth 1.
  if (t_irq_depth > 0) {
    ++g_nested_disables;
    ++t_irq_depth;
    return;
  }
  g_irq_mutex.lock();
  t_irq_depth = 1;
  ++g_disables;
}

void interrupt_enable() {
  // Unlocking a mutex this thread does not hold is undefined, so a stray enable is only counted.
  if (t_irq_depth == 0) {
    ++g_unpaired_enables;
    return;
  }
  if (--t_irq_depth == 0) {
    ++g_enables;
    g_irq_mutex.unlock();
  }
}

int interrupt_depth() { return t_irq_depth; }

bool close_open_interrupt_section() {
  if (t_irq_depth == 0) return false;
  ++g_left_open;
  // Drops every nesting level at once, so a section left at depth 3 needs one unlock; g_enables
  // does not count it.
  t_irq_depth = 0;
  g_irq_mutex.unlock();
  return true;
}

InterruptStats interrupt_stats() {
  InterruptStats s;
  s.disables = g_disables;
  s.enables = g_enables;
  s.nested_disables = g_nested_disables;
  s.unpaired_enables = g_unpaired_enables;
  s.left_open = g_left_open;
  return s;
}

void reset_interrupt_stats() {
  g_disables = 0;
  g_enables = 0;
  g_nested_disables = 0;
  g_unpaired_enables = 0;
  g_left_open = 0;
}

// ------------------------------------------------------------------------------------------
// Formatter

int device_snprintf(char* buffer, uint32_t size, const char* format, ...) {
  if (format == nullptr) return -1;
  // With size 0 vsnprintf accepts a null buffer and writes nothing, yet still returns the length
  // of the full text.
  if (buffer == nullptr) size = 0;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

// ------------------------------------------------------------------------------------------
// Clock

bool plc_time_to_epoch(const PlcTime& t, int64_t* epoch_s) {
  // The month is tested before days_in_month() indexes its table with it; on failure *epoch_s is
  // left untouched.
  if (t.year < kYearMin || t.year > kYearMax || t.month < 1 || t.month > 12 || t.mday < 1 ||
      t.mday > days_in_month(t.year, t.month) || t.hour < 0 || t.hour > 23 || t.min < 0 ||
      t.min > 59 || t.sec < 0 || t.sec > 59) {
    return false;
  }
  const int64_t days = days_from_civil(t.year, t.month, t.mday);
  *epoch_s = days * 86400 + t.hour * 3600 + t.min * 60 + t.sec;
  return true;
}

bool epoch_to_plc_time(int64_t epoch_s, PlcTime* t) {
  int64_t days = epoch_s / 86400;
  int64_t rem = epoch_s % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and
  // remainder -1, which become day -1 and 86399, or 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y, m, d;
  civil_from_days(days, &y, &m, &d);
  if (y < kYearMin || y > kYearMax) return false;
  t->year = static_cast<int32_t>(y);
  t->month = static_cast<int32_t>(m);
  t->mday = static_cast<int32_t>(d);
  t->hour = static_cast<int32_t>(rem / 3600);
  t->min = static_cast<int32_t>(rem % 3600 / 60);
  t->sec = static_cast<int32_t>(rem % 60);
  return true;
}

int64_t DeviceService::system_wall_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

DeviceService::DeviceService(WallClock wall) : wall_(std::move(wall)) {}

int DeviceService::rtc_read(void* context, PlcTime* time) {
  auto* self = static_cast<DeviceService*>(context);
  if (self == nullptr || time == nullptr) return -1;
  PlcTime t{};
  if (!epoch_to_plc_time(self->rtc_now_s(), &t)) return -2;
  *time = t;
  return 0;
}

// With the underlying clock at 1000, writing a time of 1600 stores offset 600; ten seconds later a
// read gives 1610.
int DeviceService::rtc_write(void* context, const PlcTime* time) {
  auto* self = static_cast<DeviceService*>(context);
  if (self == nullptr || time == nullptr) return -1;
  int64_t epoch = 0;
  if (!plc_time_to_epoch(*time, &epoch)) return -2;
  // Reads continue from the written time: the offset is relative to the underlying clock.
  self->offset_s_ = epoch - self->wall_();
  return 0;
}

uint32_t DeviceService::rand(void*) {
  uint32_t v = 0;
  auto* p = reinterpret_cast<uint8_t*>(&v);
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop resumes
  // where it stopped.
  while (got < sizeof v) {
    const ssize_t r = ::getrandom(p + got, sizeof v - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // no kernel source: what was gathered (possibly 0) is returned
    }
    got += static_cast<size_t>(r);
  }
  return v;
}

namespace {
// The implementation of each device operation of the contract table.
namespace api {
// The typed constants make the compiler reject a function whose signature does not match the
// contract's pointer type.
constexpr ApiRtcRead rtc_read = &DeviceService::rtc_read;
constexpr ApiRtcWrite rtc_write = &DeviceService::rtc_write;
constexpr ApiRand rand = &DeviceService::rand;
constexpr ApiSnprintf snprintf = &device_snprintf;
constexpr ApiInterruptDisable interrupt_disable = &plc::host::interrupt_disable;
constexpr ApiInterruptEnable interrupt_enable = &plc::host::interrupt_enable;
}  // namespace api
}  // namespace

void DeviceService::register_apis(Registry& registry) {
  void* context = this;
  PLC_SYS_API_MISC(PLC_HOST_REGISTER_API)
}

}  // namespace plc::host

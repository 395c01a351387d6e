// The device services an image binds through sys_lib_load_misc: the real-time clock (the
// system clock plus a settable offset), random numbers from the kernel, a vsnprintf-backed
// formatter and interrupt masking as a counted critical section.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/rte/registry.h"
#include "core/service.h"
#include "sys_api_device.h"

namespace plc::host {

// Interrupt masking. The image binds the pair without a context, so the state is
// process-wide: one mutex held by the thread between its outermost disable and the
// matching enable, a per-thread depth, and counters of the misuses.
struct InterruptStats {
  uint64_t disables = 0;          // paired sections entered
  uint64_t enables = 0;           // paired sections left
  uint64_t nested_disables = 0;   // disable while the thread already masked
  uint64_t unpaired_enables = 0;  // enable without a disable
  uint64_t left_open = 0;         // a task entry returned with interrupts still masked
  uint64_t misuses() const { return nested_disables + unpaired_enables + left_open; }
};
InterruptStats interrupt_stats();
void reset_interrupt_stats();
// Depth of the calling thread's masked section (0 = not masked).
int interrupt_depth();
// Closes a section the calling thread left open, counting it in left_open; the host calls
// this after every task entry. True when one was open.
bool close_open_interrupt_section();
// The functions the image binds.
void interrupt_disable();
void interrupt_enable();

// The formatter the image binds: snprintf's contract, with a null buffer treated as size 0
// and a null format answered with -1 instead of a crash.
int device_snprintf(char* buffer, uint32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Calendar conversion of the clock record, UTC, one-second resolution. False when the
// record is not a real date and time (month 1..12, day within the month, 0..23, 0..59,
// 0..59, year 1..9999).
bool plc_time_to_epoch(const PlcTime& t, int64_t* epoch_s);
bool epoch_to_plc_time(int64_t epoch_s, PlcTime* t);

class DeviceService final : public Service {
 public:
  // Seconds since 1970-01-01 UTC of the underlying clock; the system clock by default.
  using WallClock = std::function<int64_t()>;
  static int64_t system_wall_clock();

  explicit DeviceService(WallClock wall = system_wall_clock);
  void register_apis(Registry& registry) override;

  void set_rtc_offset_s(int64_t offset) { offset_s_ = offset; }
  int64_t rtc_offset_s() const { return offset_s_; }
  int64_t rtc_now_s() const { return wall_() + offset_s_; }

  // The bound functions (public so tests can call them as the image does).
  static int rtc_read(void* context, PlcTime* time);
  static int rtc_write(void* context, const PlcTime* time);
  static uint32_t rand(void* context);

 private:
  WallClock wall_;
  std::atomic<int64_t> offset_s_{0};
};

}  // namespace plc::host

// Fake controller firmware for unit tests: a controllable clock, a registry of named APIs
// with recording fakes and configurable results or missing names, a retain store with
// injectable failures, and the task list that the image registers. The image is the
// example project linked statically into the test; the fake drives it only through plc_app.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plc_abi.h"
#include "sys_api_device.h"

namespace plc::test {

// Virtual time: only moves when a test moves it.
class FakeClock {
 public:
  uint64_t now_us() const { return now_us_; }
  void set_us(uint64_t t) { now_us_ = t; }
  void advance_us(uint64_t dt) { now_us_ += dt; }
  void advance_ms(uint64_t dt) { now_us_ += dt * 1000; }
  uint64_t reads() const { return reads_; }
  uint64_t read() {
    ++reads_;
    return now_us_;
  }

 private:
  uint64_t now_us_ = 0;
  uint64_t reads_ = 0;
};

// Named APIs as the image binds them. A name marked missing is not found even when an
// entry exists, so a test can remove one service from a full registry.
class FakeRegistry {
 public:
  struct Entry {
    void* fn;
    void* context;
  };
  void add(const std::string& name, void* fn, void* context = nullptr) {
    apis_[name] = {fn, context};
  }
  template <typename Fn>
  void add_fn(const std::string& name, Fn fn, void* context = nullptr) {
    add(name, reinterpret_cast<void*>(fn), context);
  }
  void set_missing(const std::string& name) { missing_.insert(name); }
  void clear_missing() { missing_.clear(); }
  void* find(const char* name, void** context);
  // Every name looked up, in order, found or not.
  const std::vector<std::string>& lookups() const { return lookups_; }
  void clear_lookups() { lookups_.clear(); }

  void add_var(const std::string& name, void* storage, uint8_t bit_mask) {
    vars_[name] = {storage, bit_mask};
  }
  void* find_var(const char* name, uint8_t* bit_mask);

 private:
  std::map<std::string, Entry> apis_;
  std::set<std::string> missing_;
  std::vector<std::string> lookups_;
  struct Var {
    void* storage;
    uint8_t bit_mask;
  };
  std::map<std::string, Var> vars_;
};

// Byte-addressed retain storage with injectable failures.
class FakeRetainStore {
 public:
  explicit FakeRetainStore(size_t size = 4096) : bytes_(size, 0) {}
  std::vector<uint8_t>& bytes() { return bytes_; }
  // A read or write touching [offset, offset+size) of a failing offset returns `code`.
  void fail_read_at(uint32_t offset, int code = -7) { read_failures_[offset] = code; }
  void fail_write_at(uint32_t offset, int code = -9) { write_failures_[offset] = code; }
  void clear_failures() {
    read_failures_.clear();
    write_failures_.clear();
  }
  struct Call {
    bool write;
    uint32_t offset;
    uint32_t size;
  };
  const std::vector<Call>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }

  int read(uint32_t offset, uint32_t size, void* data);
  int write(uint32_t offset, uint32_t size, const void* data);

 private:
  std::vector<uint8_t> bytes_;
  std::map<uint32_t, int> read_failures_;
  std::map<uint32_t, int> write_failures_;
  std::vector<Call> calls_;
};

struct CreatedTask {
  std::string name;
  uint32_t priority;
  uint64_t interval_us;
  PlcTaskFuncInit init;
  PlcTaskFuncRun run;
  PlcTaskFuncTrigger trigger;
};

// Recording fakes of the device services. The formatter and the interrupt pair are bound
// without a context, so their state is process-wide (one fake host at a time).
struct DeviceFakes {
  PlcTime rtc{2024, 1, 15, 12, 30, 45};
  int rtc_read_result = 0;
  int rtc_write_result = 0;
  std::vector<PlcTime> rtc_writes;
  uint32_t rand_value = 0x12345678u;
  int rand_calls = 0;
  // Interrupt masking as a counted critical section.
  int irq_depth = 0;
  int irq_disable_calls = 0;
  int irq_enable_calls = 0;
  bool irq_unpaired = false;
  struct FormatCall {
    std::string format;
    uint32_t size;
    std::string output;
    int result;
  };
  std::vector<FormatCall> format_calls;
};

// Process-wide device fakes (the formatter and interrupt entries have no context).
DeviceFakes& device_fakes();

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  FakeClock clock;
  FakeRegistry registry;
  FakeRetainStore retain;
  std::vector<CreatedTask> tasks;
  int create_task_result = 0;
  int update_start_calls = 0;
  int update_end_calls = 0;

  // The callback table handed to init; `context` is this fake.
  PlcRteAbi abi();
  // Registers the device, crypto and Modbus names with recording fakes (the Modbus ones
  // refuse, -1).
  void register_default_services();

  // Image lifecycle through the header table.
  PlcAppRet init();
  PlcAppRet start();
  // init + start + each task's init; fails the calling test on any error.
  void boot();
  // One run of every registered task, in registration order.
  void run_cycle();
};

}  // namespace plc::test

/*
 * Routes the image's C callbacks back into C++ objects: the context pointer of each callback is
 * the FakeHost, whose clock, registry, retain store and task list answer the call. The device
 * operations ignore any context and record into one process-wide DeviceFakes, which constructing a
 * FakeHost resets. Tasks created while the image initialises and starts collect in the host; boot
 * then runs their init functions, and run_cycle calls their run functions in the same order.
 */
#include "fake_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "fake_modbus.h"
#include "sys_api_names.h"

namespace plc::test {

void* FakeRegistry::find(const char* name, void** context) {
  // Logged before any check, so failed lookups show up too; a null name is logged as an empty
  // string.
  lookups_.emplace_back(name != nullptr ? name : "");
  if (name == nullptr || missing_.count(name) != 0) return nullptr;
  auto it = apis_.find(name);
  if (it == apis_.end()) return nullptr;
  if (context != nullptr) *context = it->second.context;
  return it->second.fn;
}

// Shares the missing set with find, so one marked name hides both an API and a variable, but these
// lookups are not logged.
void* FakeRegistry::find_var(const char* name, uint8_t* bit_mask) {
  if (name == nullptr || missing_.count(name) != 0) return nullptr;
  auto it = vars_.find(name);
  if (it == vars_.end()) return nullptr;
  if (bit_mask != nullptr) *bit_mask = it->second.bit_mask;
  return it->second.storage;
}

int FakeRetainStore::read(uint32_t offset, uint32_t size, void* data) {
  calls_.push_back({false, offset, size});
  auto f = read_failures_.find(offset);
  if (f != read_failures_.end()) return f->second;
  // The sum is taken in 64 bits so it cannot wrap: offset 0xFFFFFFFF with size 2 gives 0x100000001
  // and is refused, where 32 bits would give 1 and pass.
  if (static_cast<uint64_t>(offset) + size > bytes_.size()) return -1;
  std::memcpy(data, bytes_.data() + offset, size);
  return 0;
}

int FakeRetainStore::write(uint32_t offset, uint32_t size, const void* data) {
  calls_.push_back({true, offset, size});
  auto f = write_failures_.find(offset);
  if (f != write_failures_.end()) return f->second;
  if (static_cast<uint64_t>(offset) + size > bytes_.size()) return -1;
  std::memcpy(bytes_.data() + offset, data, size);
  return 0;
}

DeviceFakes& device_fakes() {
  static DeviceFakes fakes;
  return fakes;
}

namespace {

FakeHost* self(void* context) { return static_cast<FakeHost*>(context); }

uint64_t cb_get_time_us(void* context) { return self(context)->clock.read(); }

int cb_create_task(void* context, const char* task_name, uint32_t priority, uint64_t interval_us,
                   PlcTaskFuncInit task_init, PlcTaskFuncRun task_run,
                   PlcTaskFuncTrigger task_trigger) {
  FakeHost* host = self(context);
  // A refused task is not added to the list, so boot and run_cycle do not see it.
  if (host->create_task_result != 0) return host->create_task_result;
  host->tasks.push_back({task_name, priority, interval_us, task_init, task_run, task_trigger});
  return 0;
}

int cb_retain_read(void* context, uint32_t offset, uint32_t size, void* data) {
  return self(context)->retain.read(offset, size, data);
}

int cb_retain_write(void* context, uint32_t offset, uint32_t size, const void* data) {
  return self(context)->retain.write(offset, size, data);
}

void cb_update_start(void* context) { ++self(context)->update_start_calls; }
void cb_update_end(void* context) { ++self(context)->update_end_calls; }

void* cb_find_sys_api(void* context, const char* api_id, void** api_context) {
  return self(context)->registry.find(api_id, api_context);
}

void* cb_find_sys_var(void* context, const char* var_id, uint8_t* bit_mask) {
  return self(context)->registry.find_var(var_id, bit_mask);
}

// The device operations of the contract table, recording into device_fakes().
namespace api {

int rtc_read(void*, PlcTime* time) {
  DeviceFakes& d = device_fakes();
  if (d.rtc_read_result != 0) return d.rtc_read_result;
  *time = d.rtc;
  return 0;
}

int rtc_write(void*, const PlcTime* time) {
  DeviceFakes& d = device_fakes();
  // The attempt is recorded even when it is told to fail; the clock value changes only on success.
  d.rtc_writes.push_back(*time);
  if (d.rtc_write_result != 0) return d.rtc_write_result;
  d.rtc = *time;
  return 0;
}

uint32_t rand(void*) {
  ++device_fakes().rand_calls;
  return device_fakes().rand_value;
}

int snprintf(char* buffer, uint32_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buffer, size, format, ap);
  va_end(ap);
  // With size 0 nothing is written to the buffer, so it must not be read. The result is the
  // untruncated length: "12345" into 4 bytes records the output "123" and the result 5.
  device_fakes().format_calls.push_back(
      {format, size, size > 0 ? std::string(buffer) : std::string(), n});
  return n;
}

void interrupt_disable() {
  DeviceFakes& d = device_fakes();
  ++d.irq_disable_calls;
  // Masking is expected not to nest: a second disable before the enable sets the flag, which stays
  // set until the fakes are reset.
  if (d.irq_depth != 0) d.irq_unpaired = true;
  ++d.irq_depth;
}

void interrupt_enable() {
  DeviceFakes& d = device_fakes();
  ++d.irq_enable_calls;
  if (d.irq_depth == 0) d.irq_unpaired = true;
  --d.irq_depth;
}

}  // namespace api

// The Modbus service of a host that has one but refuses every call.
FakeModbus& refusing_modbus() {
  static FakeModbus fake;
  return fake;
}

}  // namespace

FakeHost::FakeHost() {
  device_fakes() = DeviceFakes{};
  register_default_services();
}

FakeHost::~FakeHost() = default;

PlcRteAbi FakeHost::abi() {
  // Filled by position, so the order here must match the fields of PlcRteAbi.
  return PlcRteAbi{this,           cb_get_time_us,  cb_create_task,
                   cb_retain_read, cb_retain_write, cb_update_start,
                   cb_update_end,  cb_find_sys_api, cb_find_sys_var};
}

void FakeHost::register_default_services() {
// The list's ctx argument is pasted onto PLC_FAKE_CONTEXT_ to pick the registry or null as
// context. The static_cast to Type makes the build fail if a fake's signature differs from the
// contract.
#define PLC_FAKE_CONTEXT_ctx &registry
#define PLC_FAKE_CONTEXT_no_ctx nullptr
#define PLC_FAKE_DEVICE_ADD(lib, op, Type, var, ctx, name) \
  registry.add_fn(name, static_cast<Type>(api::op), PLC_FAKE_CONTEXT_##ctx);
  PLC_SYS_API_MISC(PLC_FAKE_DEVICE_ADD)
#undef PLC_FAKE_DEVICE_ADD
#undef PLC_FAKE_CONTEXT_ctx
#undef PLC_FAKE_CONTEXT_no_ctx
  FakeModbus& modbus = refusing_modbus();
  // The fake is static and outlives each host, so requests left from an earlier test are dropped
  // here.
  modbus = FakeModbus{};
  modbus.send_result = modbus.serial_result = modbus.eth_result = -1;
  modbus.install(registry);
}

PlcAppRet FakeHost::init() {
  const PlcRteAbi table = abi();
  return plc_app.init(&table);
}

PlcAppRet FakeHost::start() { return plc_app.start(0, nullptr); }

void FakeHost::boot() {
  // Clearing first keeps a second boot from running tasks twice. A failed ASSERT returns from boot
  // only; the calling test carries on unless it checks for the failure.
  tasks.clear();
  ASSERT_EQ(init().code, kPlcApp_Success);
  const PlcAppRet r = start();
  ASSERT_EQ(r.code, kPlcApp_Success) << (r.msg != nullptr ? r.msg : "");
  for (const CreatedTask& t : tasks) {
    ASSERT_EQ(t.init().code, kPlcApp_Success) << t.name;
  }
}

void FakeHost::run_cycle() {
  for (const CreatedTask& t : tasks) t.run();
}

}  // namespace plc::test

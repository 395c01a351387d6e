// The PlcRteAbi callbacks that the host hands to the image's init: time from the
// scheduler's clock, task creation into the scheduler, retain storage, update
// notifications (accepted, nothing to do on the host) and lookups in the registry.
#pragma once

#include <cstdint>

#include "core/retain/retain_store.h"
#include "core/rte/registry.h"
#include "core/scheduler/scheduler.h"
#include "plc_abi.h"

namespace plc::host {

class Rte {
 public:
  Rte(Registry& registry, Scheduler& scheduler, RetainStore& retain)
      : registry_(registry), scheduler_(scheduler), retain_(&retain) {}
  Rte(const Rte&) = delete;
  Rte& operator=(const Rte&) = delete;

  // The table for init; its context is this object.
  PlcRteAbi abi();
  // Points retain_read / retain_write at another store (a probe), under the image lock.
  void set_retain(RetainStore& retain) { retain_ = &retain; }

  // When set nonzero, create_task refuses every task with this result (tests of a host
  // that cannot take more tasks).
  void set_create_task_result(int result) { forced_create_task_result_ = result; }

 private:
  static uint64_t get_time_us(void* context);
  static int create_task(void* context, const char* task_name, uint32_t priority,
                         uint64_t interval_us, PlcTaskFuncInit task_init, PlcTaskFuncRun task_run,
                         PlcTaskFuncTrigger task_trigger);
  static int retain_read(void* context, uint32_t offset, uint32_t size, void* data);
  static int retain_write(void* context, uint32_t offset, uint32_t size, const void* data);
  static void update_start(void* context);
  static void update_end(void* context);
  static void* find_sys_api(void* context, const char* api_id, void** api_context);
  static void* find_sys_var(void* context, const char* var_id, uint8_t* bit_mask);

  Registry& registry_;
  Scheduler& scheduler_;
  RetainStore* retain_;
  int forced_create_task_result_ = 0;
};

}  // namespace plc::host

/*
 * Fills a table of static callbacks whose context is the Rte itself; those that need it cast it
 * back and forward to the scheduler, the retain store or the registry. The Rte must therefore
 * outlive every use of the table.
 */
#include "core/rte/rte.h"

namespace plc::host {

PlcRteAbi Rte::abi() {
  PlcRteAbi abi{};
  abi.context = this;
  abi.get_time_us = &Rte::get_time_us;
  abi.create_task = &Rte::create_task;
  abi.retain_read = &Rte::retain_read;
  abi.retain_write = &Rte::retain_write;
  abi.update_start = &Rte::update_start;
  abi.update_end = &Rte::update_end;
  abi.find_sys_api = &Rte::find_sys_api;
  abi.find_sys_var = &Rte::find_sys_var;
  return abi;
}

uint64_t Rte::get_time_us(void* context) { return static_cast<Rte*>(context)->scheduler_.now_us(); }

int Rte::create_task(void* context, const char* task_name, uint32_t priority, uint64_t interval_us,
                     PlcTaskFuncInit task_init, PlcTaskFuncRun task_run,
                     PlcTaskFuncTrigger task_trigger) {
  auto* self = static_cast<Rte*>(context);
  int result = self->forced_create_task_result_;
  if (result == 0) {
    // Checked before TaskSpec is built, because its string name cannot be made from null; 1 is
    // also what add_task returns for an empty name.
    if (task_name == nullptr) {
      result = 1;
    } else {
      result = self->scheduler_.add_task(
          TaskSpec{task_name, priority, interval_us, task_init, task_run, task_trigger});
    }
  }
  return result;
}

int Rte::retain_read(void* context, uint32_t offset, uint32_t size, void* data) {
  // The pointer is followed on each call, so set_retain also takes effect for tables already
  // handed out.
  return static_cast<Rte*>(context)->retain_->read(offset, size, data);
}

int Rte::retain_write(void* context, uint32_t offset, uint32_t size, const void* data) {
  return static_cast<Rte*>(context)->retain_->write(offset, size, data);
}

void Rte::update_start(void*) {}

void Rte::update_end(void*) {}

void* Rte::find_sys_api(void* context, const char* api_id, void** api_context) {
  return static_cast<Rte*>(context)->registry_.find_api(api_id, api_context);
}

void* Rte::find_sys_var(void* context, const char* var_id, uint8_t* bit_mask) {
  return static_cast<Rte*>(context)->registry_.find_var(var_id, bit_mask);
}

}  // namespace plc::host

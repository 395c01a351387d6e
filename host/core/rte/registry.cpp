/*
 * Keeps functions and variables in two maps keyed by name, both behind one mutex, so registration
 * and lookup may come from different threads. Lookups return the stored raw pointer, which the
 * registry neither owns nor frees.
 */
#include "core/rte/registry.h"

namespace plc::host {

void Registry::add_api(const std::string& name, void* fn, void* context) {
  std::lock_guard lock(mutex_);
  apis_[name] = Api{fn, context};
}

void Registry::remove_api(const std::string& name) {
  std::lock_guard lock(mutex_);
  apis_.erase(name);
}

void* Registry::find_api(const char* name, void** api_context) const {
  if (name == nullptr) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = apis_.find(std::string_view(name));
  // A name registered with a null pointer counts as unknown, and the caller's out-parameter then
  // keeps its old value.
  if (it == apis_.end() || it->second.fn == nullptr) return nullptr;
  if (api_context != nullptr) *api_context = it->second.context;
  return it->second.fn;
}

void Registry::add_var(const std::string& name, void* storage, uint8_t bit_mask) {
  std::lock_guard lock(mutex_);
  vars_[name] = Var{storage, bit_mask};
}

void* Registry::find_var(const char* name, uint8_t* bit_mask) const {
  if (name == nullptr) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = vars_.find(std::string_view(name));
  if (it == vars_.end() || it->second.storage == nullptr) return nullptr;
  if (bit_mask != nullptr) *bit_mask = it->second.bit_mask;
  return it->second.storage;
}

}  // namespace plc::host

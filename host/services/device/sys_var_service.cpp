/*
 * Sizes storage_ to match ids_ up front, then registers each id with the address of the word at
 * the same index.
 */
#include "services/device/sys_var_service.h"

#include <utility>

#include "core/rte/registry.h"

namespace plc::host {

SysVarService::SysVarService(std::vector<std::string> ids) : ids_(std::move(ids)) {
  storage_.assign(ids_.size(), 0);
}

void SysVarService::register_apis(Registry& registry) {
  for (size_t i = 0; i < ids_.size(); ++i) registry.add_var(ids_[i], &storage_[i], 0x01);
}

}  // namespace plc::host

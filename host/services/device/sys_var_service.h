// System variables: storage of the host that an image binds by name at start. On a controller
// the firmware owns them (a status bit, a counter); here each named one is eight zeroed bytes,
// a BOOL being bit 0 of the first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/rte/registry.h"
#include "core/service.h"

namespace plc::host {

class SysVarService final : public Service {
 public:
  explicit SysVarService(std::vector<std::string> ids);
  void register_apis(Registry& registry) override;

 private:
  std::vector<std::string> ids_;
  std::vector<uint64_t> storage_;  // one aligned word each; never resized after registration
};

}  // namespace plc::host

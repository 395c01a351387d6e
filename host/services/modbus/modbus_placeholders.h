// The Modbus names with functions that refuse (-1): an image that binds Modbus still starts
// where no Modbus service is configured; a Modbus service registered later replaces them.
#pragma once

#include "core/rte/registry.h"

namespace plc::host {

void register_modbus_placeholders(Registry& registry);

}  // namespace plc::host

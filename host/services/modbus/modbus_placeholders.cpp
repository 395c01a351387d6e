#include "services/modbus/modbus_placeholders.h"

#include <cstdint>

#include "sys_api_modbus.h"
#include "sys_api_names.h"

namespace plc::host {
namespace {

// The Modbus operations of the contract table, each refusing.
namespace api {
int client_send_req(void*, uint8_t, uint8_t, uint8_t, uint16_t, uint32_t, void*, int, const char*,
                    uint8_t*) {
  return -1;
}
int set_serial(void*, const char*, uint8_t, uint32_t, uint8_t, uint8_t, uint8_t) { return -1; }
int set_eth(void*, const char*, uint8_t, uint16_t, bool, uint8_t*, uint8_t*, uint8_t*) {
  return -1;
}
}  // namespace api

}  // namespace

void register_modbus_placeholders(Registry& registry) {
  void* context = nullptr;
  PLC_SYS_API_MODBUS(PLC_HOST_REGISTER_API)
}

}  // namespace plc::host

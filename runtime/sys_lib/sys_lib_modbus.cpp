// Modbus library: binding of the host's Modbus service.
#include "sys_lib_modbus.h"

#include "common_def.h"

extern "C" {

ApiModbusClientSendReq _modbus_client_send_req;
ApiModbusSetSerial _modbus_set_serial;
ApiModbusSetEth _modbus_set_eth;
void* _modbus_context;

const char* sys_lib_load_modbus(void) {
  static const char kSendReq[] = "Modbus:client_send_req";
  static const char kSetSerial[] = "Modbus:set_serial";
  static const char kSetEth[] = "Modbus:set_eth";

  _modbus_client_send_req =
      reinterpret_cast<ApiModbusClientSendReq>(plc_find_sys_api(kSendReq, &_modbus_context));
  if (_modbus_client_send_req == nullptr) return kSendReq;
  _modbus_set_serial =
      reinterpret_cast<ApiModbusSetSerial>(plc_find_sys_api(kSetSerial, &_modbus_context));
  if (_modbus_set_serial == nullptr) return kSetSerial;
  _modbus_set_eth = reinterpret_cast<ApiModbusSetEth>(plc_find_sys_api(kSetEth, &_modbus_context));
  if (_modbus_set_eth == nullptr) return kSetEth;
  return nullptr;
}

}  // extern "C"

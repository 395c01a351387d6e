// Recording fake of the host's Modbus service for the image's Modbus blocks: every call is
// recorded as the host would see it at hand-over; a request is accepted (0) unless told
// otherwise and optionally completed within the call, else the test completes it later as
// the host does between cycles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_host.h"
#include "sys_api_modbus.h"

namespace plc::test {

struct ModbusRequest {
  uint8_t port, station, function;
  uint16_t start;
  uint32_t quantity;
  void* data;
  int timeout_ms;
  std::string remote;           // "<null>" for a null text
  std::vector<uint16_t> words;  // the registers of a register write, as handed over
  uint8_t* req_state;
};

struct ModbusSerialSettings {
  std::string peri;
  uint8_t node, data_bits, stop_bits, parity;
  uint32_t baud;
};

class FakeModbus {
 public:
  std::vector<ModbusRequest> requests;
  int send_result = 0;
  int complete_at_once = -1;  // a request-state value written within the call, or -1
  std::vector<ModbusSerialSettings> serials;
  int serial_result = 0;
  int eth_calls = 0;
  int eth_result = 0;

  // Registers the Modbus names with this fake as their context.
  void install(FakeRegistry& registry);
  // Ends the last request as the host does: the values read first, then the state.
  void complete_last(uint8_t state, const std::vector<uint16_t>& words = {});
};

}  // namespace plc::test

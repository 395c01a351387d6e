/*
 * Records Modbus calls made by the image and answers with results the test has set. install binds
 * the operations to one FakeModbus, which must outlive its use through the registry. A request
 * keeps the caller's data and state pointers, so complete_last can finish it later.
 */
#include "fake_modbus.h"

#include <cstring>

#include "sys_api_names.h"

namespace plc::test {
namespace {

FakeModbus* self(void* context) { return static_cast<FakeModbus*>(context); }

// The Modbus operations of the contract table.
namespace api {

int client_send_req(void* context, uint8_t port, uint8_t station, uint8_t function, uint16_t start,
                    uint32_t quantity, void* data, int timeout_ms, const char* remote,
                    uint8_t* req_state) {
  FakeModbus* f = self(context);
  ModbusRequest r{port,     station,  function,   start,
                  quantity, data,     timeout_ms, remote != nullptr ? remote : "<null>",
                  {},       req_state};
  // The registers are copied now because the caller may change its buffer after the call; other
  // functions leave words empty.
  if (function == kMbFunction_WriteMultipleRegisters && data != nullptr) {
    const auto* w = static_cast<const uint16_t*>(data);
    r.words.assign(w, w + quantity);
  }
  f->requests.push_back(r);
  // Only an accepted request can finish within the call, and no data is filled in.
  if (f->send_result == 0 && f->complete_at_once >= 0) {
    *req_state = static_cast<uint8_t>(f->complete_at_once);
  }
  return f->send_result;
}

int set_serial(void* context, const char* peri, uint8_t node, uint32_t baud, uint8_t data_bits,
               uint8_t stop_bits, uint8_t parity) {
  FakeModbus* f = self(context);
  f->serials.push_back(
      {peri != nullptr ? peri : "<null>", node, data_bits, stop_bits, parity, baud});
  return f->serial_result;
}

int set_eth(void* context, const char*, uint8_t, uint16_t, bool, uint8_t*, uint8_t*, uint8_t*) {
  FakeModbus* f = self(context);
  // The Ethernet settings are not kept; only the number of calls is.
  ++f->eth_calls;
  return f->eth_result;
}

}  // namespace api
}  // namespace

void FakeModbus::install(FakeRegistry& registry) {
#define PLC_FAKE_MODBUS_ADD(lib, op, Type, var, ctx, name) \
  registry.add_fn(name, static_cast<Type>(api::op), this);
  PLC_SYS_API_MODBUS(PLC_FAKE_MODBUS_ADD)
#undef PLC_FAKE_MODBUS_ADD
}

void FakeModbus::complete_last(uint8_t state, const std::vector<uint16_t>& words) {
  // Needs at least one recorded request, whose data buffer must have room for words and whose
  // pointers must still be valid.
  const ModbusRequest& r = requests.back();
  if (!words.empty()) std::memcpy(r.data, words.data(), words.size() * sizeof(uint16_t));
  *r.req_state = state;
}

}  // namespace plc::test

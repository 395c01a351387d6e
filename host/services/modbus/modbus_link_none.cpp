// Links of a build without libmodbus: every transfer fails as an unreachable station.
#include "services/modbus/modbus_link.h"
#include "sys_api_modbus.h"

namespace plc::host::modbus {
namespace {

class NoLink final : public Link {
 public:
  uint8_t transact(Transfer&) override { return kMbReqState_ConnectFailed; }
};

}  // namespace

std::unique_ptr<Link> make_tcp_link(uint16_t) { return std::make_unique<NoLink>(); }

std::unique_ptr<Link> make_rtu_link(const std::string&, const SerialSettings&) {
  return std::make_unique<NoLink>();
}

}  // namespace plc::host::modbus

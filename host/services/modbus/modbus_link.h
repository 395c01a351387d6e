// One Modbus client connection of the host: runs a transfer to completion on the calling
// (worker) thread. The libmodbus build speaks TCP and RTU; a build without libmodbus has
// links that fail every transfer, so the service still answers the image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plc::host::modbus {

// A transfer as the worker runs it: the request, and for reads the values that came back.
struct Transfer {
  uint8_t port = 0;
  uint8_t station = 0;
  uint8_t function = 0;
  uint16_t start = 0;
  uint16_t quantity = 0;
  int timeout_ms = 0;
  std::string remote;               // TCP: dotted IPv4 address
  std::vector<uint8_t> bits;        // coils and inputs, one byte each (0 or 1)
  std::vector<uint16_t> registers;  // registers
};

// Line settings of the serial port. Parity: 'N', 'E' or 'O'.
struct SerialSettings {
  uint32_t baud = 19200;
  char parity = 'E';
  uint8_t data_bits = 8;
  uint8_t stop_bits = 1;
  bool operator==(const SerialSettings&) const = default;
};

class Link {
 public:
  virtual ~Link() = default;
  // Blocks for at most about the transfer's time-out; returns its final MbReqState.
  virtual uint8_t transact(Transfer& t) = 0;
};

// True when this build talks real Modbus.
bool links_available();
std::unique_ptr<Link> make_tcp_link(uint16_t tcp_port);
std::unique_ptr<Link> make_rtu_link(const std::string& device, const SerialSettings& settings);

}  // namespace plc::host::modbus

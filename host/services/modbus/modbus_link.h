// One Modbus client connection of the host. Every link can run a transfer to completion on
// the calling (worker) thread; a link that can also split a transfer into a send that never
// blocks and a response read as bytes arrive (TCP) lets the service send from the image's
// request call and take the answer from whichever thread finds it first. The libmodbus
// build speaks TCP and RTU; a build without libmodbus has links that fail every transfer,
// so the service still answers the image.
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
  bool reconnected = false;         // the link found its kept connection closed and redialled
};

// What poll_response() returns when the connection closed before any byte of the answer:
// the request may be sent once more on a new connection. Not a MbReqState.
constexpr uint8_t kLinkClosedUnanswered = 0x7F;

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

  // --- split transfers (links with can_split()) ---------------------------------------
  virtual bool can_split() const { return false; }
  // Sends `t` without blocking, on a kept connection to t.remote that is still open; false
  // (nothing sent) when that is not possible and send() must do it.
  virtual bool try_send(Transfer& t) {
    (void)t;
    return false;
  }
  // Sends `t`, connecting first when needed (bounded by its time-out) and once more when a
  // kept connection turns out closed: kMbReqState_Busy once on the wire, else a final state.
  virtual uint8_t send(Transfer& t) {
    (void)t;
    return kLinkClosedUnanswered;
  }
  // The descriptor to wait on for the answer; -1 when there is none.
  virtual int fd() const { return -1; }
  // Takes what has arrived, never blocking: kMbReqState_Busy while the answer is not whole,
  // kLinkClosedUnanswered, or the final MbReqState with read values decoded into `t`.
  virtual uint8_t poll_response(Transfer& t) {
    (void)t;
    return kLinkClosedUnanswered;
  }
  // Drops the connection (after a time-out or a bad answer, a late reply must not be taken
  // for the next request's).
  virtual void abandon() {}
};

std::unique_ptr<Link> make_tcp_link(uint16_t tcp_port);
std::unique_ptr<Link> make_rtu_link(const std::string& device, const SerialSettings& settings);

}  // namespace plc::host::modbus

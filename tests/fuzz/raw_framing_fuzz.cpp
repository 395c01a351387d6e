// The raw port's receive framing driven by arbitrary sequences of what the line and the
// image do: bytes arriving in runs of any length, time passing, recv_msg_req, get_status,
// control commands (timer changes and flushes) and sends, in real or virtual time.
// Invariants: no access outside any buffer (the sanitizers watch); a call places at most
// 255 bytes, a message at most 256; the count is 0 whenever nothing was placed.
#include <cstdint>
#include <cstdlib>

#include "services/raw/raw_service.h"
#include "sys_api_raw.h"

using plc::host::raw::RawConfig;
using plc::host::raw::RawPort;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint64_t now = 1000000;
  RawConfig c;
  c.rx_timer_ms = 1 + data[0] % 20;
  c.now_us = [&now] { return now; };
  c.stamp_on_look = (data[0] & 0x80) != 0;
  RawPort port(c);
  size_t in_message = 0;
  for (size_t i = 1; i + 1 < size; i += 2) {
    const uint8_t op = data[i] % 6;
    const uint8_t arg = data[i + 1];
    switch (op) {
      case 0: {
        const size_t n = size - i - 2 < arg ? size - i - 2 : arg;
        port.on_received(data + i + 2, n);
        break;
      }
      case 1:
        now += static_cast<uint64_t>(arg) * 500u;
        break;
      case 2: {
        uint8_t buf[256];
        uint8_t count = 0xEE;
        const int r = port.receive(buf, &count);
        if (count > 255 || (r < 0 && count != 0)) std::abort();
        in_message += count;
        if (in_message > RawPort::kMessageMax) std::abort();
        if (r == 1) in_message = 0;
        break;
      }
      case 3:
        // An overflow report drops the rest of the message being collected.
        if ((port.status() & RAW_STATUS_RX_IS_OVERFLOW) != 0) in_message = 0;
        break;
      case 4:
        port.control(arg & 0x1F, arg);
        if ((arg & 0x02) != 0) in_message = 0;
        break;
      case 5:
        port.send(data + i, static_cast<uint8_t>(size - i < arg ? size - i : arg));
        if ((arg & 1) != 0) port.take_tx(arg);
        break;
    }
  }
  return 0;
}

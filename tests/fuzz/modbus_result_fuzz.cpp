// A Modbus TCP answer from a peer, checked and copied into the image: arbitrary answers to
// arbitrary requests. Invariants: nothing is read or written outside the frame and the
// caller's buffer of exactly the requested size (the sanitizers watch); an answer is taken
// as complete only when the frame length says so; the values copied are those the frame
// carries, and a failed answer copies nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "services/modbus/modbus_pdu.h"
#include "sys_api_modbus.h"

using plc::host::modbus::Transfer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  static constexpr uint8_t kFunctions[] = {1, 2, 3, 4, 15, 16};
  Transfer t;
  t.function = kFunctions[data[0] % 6];
  t.station = data[1];
  t.start = static_cast<uint16_t>(data[2] | (data[3] << 8));
  const bool bits = t.function <= 2 || t.function == 15;
  const uint16_t limit = t.function == 15 ? 1968 : t.function == 16 ? 123 : bits ? 2000 : 125;
  t.quantity = static_cast<uint16_t>(1 + (data[4] | (data[5] << 8)) % limit);
  const uint16_t tid = static_cast<uint16_t>(data[6] | (data[7] << 8));
  if (t.function == 15) t.bits.assign(t.quantity, 1);
  if (t.function == 16) t.registers.assign(t.quantity, 7);
  const uint8_t* frame = data + 8;
  const size_t n = size - 8;

  const size_t length = plc::host::modbus::tcp_frame_length(frame, n);
  const uint8_t state = plc::host::modbus::decode_tcp_response(t, tid, frame, n);
  if (state == kMbReqState_Done && length != n) std::abort();

  // The caller's buffer, exactly the size of the request, filled with a marker.
  const size_t item = bits ? 1 : 2;
  std::vector<uint8_t> marker(t.quantity * item, 0xA5);
  uint8_t* out = static_cast<uint8_t*>(std::malloc(marker.size()));
  std::memcpy(out, marker.data(), marker.size());
  const uint8_t reported = plc::host::modbus::copy_result(t, state, out);
  const bool read = t.function <= 4;
  if (reported != state) std::abort();  // a decoded read always matches its request
  if (state != kMbReqState_Done || !read) {
    if (std::memcmp(out, marker.data(), marker.size()) != 0) std::abort();
  } else {
    const uint8_t* values = frame + 9;
    for (size_t i = 0; i < t.quantity; ++i) {
      if (bits) {
        if (out[i] != ((values[i / 8] >> (i % 8)) & 1)) std::abort();
      } else {
        uint16_t w;
        std::memcpy(&w, out + 2 * i, 2);
        if (w != ((values[2 * i] << 8) | values[2 * i + 1])) std::abort();
      }
    }
  }
  std::free(out);
  return 0;
}

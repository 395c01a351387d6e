// Modbus TCP frames of the client side, as pure functions: the request of a transfer, the
// length of a response from its header, the check and decoding of a response, and the copy
// of a transfer's result into the image. Nothing here trusts a byte of the response: every
// length and count is checked against the request before anything is copied.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/modbus/modbus_link.h"

namespace plc::host::modbus {

constexpr size_t kMbapSize = 7;      // transaction, protocol, length, unit
constexpr size_t kMaxAduSize = 260;  // MBAP + the largest PDU (253 bytes) with margin
constexpr size_t kMaxTcpPduSize = 253;

// Writes the Modbus TCP request of `t` with transaction id `tid` into `out` (at least
// kMaxAduSize bytes); its length, 0 for a transfer no request can carry.
size_t build_tcp_request(const Transfer& t, uint16_t tid, uint8_t* out);

// The whole length of the response frame whose first `n` bytes are `head`: 0 while fewer
// than 6 bytes are there, SIZE_MAX for a header no valid response has.
size_t tcp_frame_length(const uint8_t* head, size_t n);

// Checks a complete response frame against the request (transaction id, protocol, unit,
// function, byte count, echoed address and quantity) and decodes read values into `t`;
// the final MbReqState (kMbReqState_Done, an exception state or kMbReqState_BadResponse).
uint8_t decode_tcp_response(Transfer& t, uint16_t tid, const uint8_t* frame, size_t n);

// Checks a response PDU (function code onward) against the request and decodes read values
// into `t`; the same outcome as decode_tcp_response.
uint8_t decode_pdu(Transfer& t, const uint8_t* pdu, size_t n);

// Copies the values a completed read brought into `data`, the caller's buffer of
// `t.quantity` items (one byte per bit, one word per register); nothing for writes or other
// outcomes. Returns the state to report: `state`, or kMbReqState_BadResponse (nothing
// copied) for a completed read whose values do not match the request.
uint8_t copy_result(const Transfer& t, uint8_t state, void* data);

}  // namespace plc::host::modbus

/*
 * Builds a request by laying the PDU behind a gap for the header, then filling in the header once
 * the PDU's length is known. An answer goes the other way: its first six bytes give the frame's
 * length, the header is matched to the request, and the PDU check stores read values in the
 * Transfer. copy_result() then moves them to the caller's buffer as a separate last step.
 */
#include "services/modbus/modbus_pdu.h"

#include <cstring>

#include "sys_api_modbus.h"

namespace plc::host::modbus {
namespace {

// High byte first, as Modbus sends it: 0x1234 becomes 0x12, 0x34.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool is_read(uint8_t f) {
  return f == kMbFunction_ReadCoils || f == kMbFunction_ReadDiscreteInputs ||
         f == kMbFunction_ReadHoldingRegisters || f == kMbFunction_ReadInputRegisters;
}

bool is_bits(uint8_t f) {
  return f == kMbFunction_ReadCoils || f == kMbFunction_ReadDiscreteInputs ||
         f == kMbFunction_WriteMultipleCoils;
}

// The request PDU; its length, 0 when the transfer does not fit one.
size_t build_pdu(const Transfer& t, uint8_t* pdu) {
  pdu[0] = t.function;
  put16(pdu + 1, t.start);
  put16(pdu + 3, t.quantity);
  if (is_read(t.function)) {
    // Both limits come to 250 data bytes in the answer (2000 / 8 and 125 * 2), which its one-byte
    // count can hold.
    const uint16_t limit = is_bits(t.function) ? 2000 : 125;
    return t.quantity >= 1 && t.quantity <= limit ? 5 : 0;
  }
  if (t.function == kMbFunction_WriteMultipleCoils) {
    // The size check keeps the loop below from reading past the values. 1968 coils make 246 data
    // bytes, a PDU of 252.
    if (t.quantity < 1 || t.quantity > 1968 || t.bits.size() < t.quantity) return 0;
    const size_t bytes = (t.quantity + 7u) / 8u;
    pdu[5] = static_cast<uint8_t>(bytes);
    std::memset(pdu + 6, 0, bytes);
    for (size_t i = 0; i < t.quantity; ++i) {
      // The lowest address goes in the lowest bit: of 10 coils in 2 bytes, coil 9 is bit 1 of the
      // second.
      if (t.bits[i] != 0) pdu[6 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    return 6 + bytes;
  }
  if (t.function == kMbFunction_WriteMultipleRegisters) {
    if (t.quantity < 1 || t.quantity > 123 || t.registers.size() < t.quantity) return 0;
    pdu[5] = static_cast<uint8_t>(t.quantity * 2);
    for (size_t i = 0; i < t.quantity; ++i) put16(pdu + 6 + 2 * i, t.registers[i]);
    return 6 + 2u * t.quantity;
  }
  return 0;
}

}  // namespace

size_t build_tcp_request(const Transfer& t, uint16_t tid, uint8_t* out) {
  const size_t n = build_pdu(t, out + kMbapSize);
  if (n == 0) return 0;
  put16(out, tid);
  put16(out + 2, 0);
  // The length field counts the unit id too: a 5-byte read PDU gives 6, in a frame of 12 bytes.
  put16(out + 4, static_cast<uint16_t>(n + 1));
  out[6] = t.station;
  return kMbapSize + n;
}

size_t tcp_frame_length(const uint8_t* head, size_t n) {
  if (n < 6) return 0;
  const uint16_t len = get16(head + 4);  // unit id and PDU
  // The shortest answer is an exception: unit, function, code. The longest, 6 + 254 = 260 bytes,
  // just fits a buffer of kMaxAduSize.
  if (get16(head + 2) != 0 || len < 3 || len > 1 + kMaxTcpPduSize) return SIZE_MAX;
  return 6u + len;
}

uint8_t decode_tcp_response(Transfer& t, uint16_t tid, const uint8_t* frame, size_t n) {
  if (n < kMbapSize + 2 || tcp_frame_length(frame, n) != n) return kMbReqState_BadResponse;
  if (get16(frame) != tid || frame[6] != t.station) return kMbReqState_BadResponse;
  return decode_pdu(t, frame + kMbapSize, n - kMbapSize);
}

uint8_t decode_pdu(Transfer& t, const uint8_t* pdu, size_t n) {
  if (n < 2) return kMbReqState_BadResponse;
  // An exception comes back with the top bit of the function set, 0x03 as 0x83, and one code.
  if (pdu[0] == (t.function | 0x80u)) {
    if (n != 2 || pdu[1] == 0 || pdu[1] > 127) return kMbReqState_BadResponse;
    return static_cast<uint8_t>(kMbReqState_Exception | pdu[1]);
  }
  if (pdu[0] != t.function) return kMbReqState_BadResponse;
  if (is_read(t.function)) {
    const bool bits = is_bits(t.function);
    // The size wanted follows from the request: 10 bits need 2 bytes, 3 registers need 6.
    const size_t want = bits ? (t.quantity + 7u) / 8u : 2u * t.quantity;
    if (t.quantity == 0 || pdu[1] != want || n != 2 + want) return kMbReqState_BadResponse;
    if (bits) {
      t.bits.assign(t.quantity, 0);
      for (size_t i = 0; i < t.quantity; ++i) t.bits[i] = (pdu[2 + i / 8] >> (i % 8)) & 1u;
    } else {
      t.registers.assign(t.quantity, 0);
      for (size_t i = 0; i < t.quantity; ++i) t.registers[i] = get16(pdu + 2 + 2 * i);
    }
    return kMbReqState_Done;
  }
  // Writes echo the address and the quantity.
  if (n != 5 || get16(pdu + 1) != t.start || get16(pdu + 3) != t.quantity) {
    return kMbReqState_BadResponse;
  }
  return kMbReqState_Done;
}

uint8_t copy_result(const Transfer& t, uint8_t state, void* data) {
  if (state != kMbReqState_Done || !is_read(t.function)) return state;
  if (data == nullptr) return kMbReqState_BadResponse;
  if (is_bits(t.function)) {
    if (t.bits.size() != t.quantity) return kMbReqState_BadResponse;
    std::memcpy(data, t.bits.data(), t.quantity);
  } else {
    if (t.registers.size() != t.quantity) return kMbReqState_BadResponse;
    std::memcpy(data, t.registers.data(), t.quantity * sizeof(uint16_t));
  }
  return state;
}

}  // namespace plc::host::modbus

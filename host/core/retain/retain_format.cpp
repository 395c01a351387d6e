/*
 * Builds and checks the header that precedes a retain payload in a file. Numbers are stored byte
 * by byte, lowest first, so a file reads the same on any host. The encoder copies the payload's
 * first eight bytes into the header as the layout identifier and computes the checksum last. The
 * decoder takes the same fields back from the same offsets, so a change to one side needs the
 * matching change on the other.
 */
#include "retain/retain_format.h"

#include <boost/crc.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "describe.h"

namespace plc::host::retain_format {
namespace {

uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t get64(const uint8_t* p) { return uint64_t{get32(p)} | uint64_t{get32(p + 4)} << 32; }
// Lowest byte first: 513 is stored as 01 02 00 00, and get32 turns that back into 513.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::string hex64(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016" PRIX64, v);
  return buf;
}

uint32_t crc32c(const uint8_t* data, size_t size, uint32_t crc) {
  // Castagnoli polynomial, reflected, as iSCSI and ext4 use it; `crc` continues a previous
  // call's result.
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> c(crc ^ 0xFFFFFFFFu);
  c.process_bytes(data, size);
  return c.checksum();
}

// Returns the header alone; the payload must follow it directly in the file. A payload shorter
// than 8 bytes gets a zero-padded identifier, but decode refuses such a file.
std::vector<uint8_t> encode_header(const uint8_t* payload, size_t size, uint64_t sequence) {
  std::vector<uint8_t> h(kHeaderSize, 0);
  std::memcpy(h.data(), kMagic, 4);
  put32(h.data() + 4, kVersion);
  uint8_t id[8] = {};
  std::memcpy(id, payload, size < 8 ? size : 8);
  std::memcpy(h.data() + 8, id, 8);
  put64(h.data() + 16, sequence);
  put32(h.data() + 24, static_cast<uint32_t>(size));
  // Covers the first 28 header bytes, then the payload, with the first result seeding the second
  // call. The checksum field itself is left out, so every other field must be in place by now.
  const uint32_t crc = crc32c(payload, size, crc32c(h.data(), 28));
  put32(h.data() + 28, crc);
  return h;
}

// The tests run in order of dependence: the length before any field is read, magic and version
// before the other fields are interpreted, and the announced size before the checksum runs over
// the payload. On an error `header` may already be partly filled, so callers must look at `error`
// first.
Decoded decode(const uint8_t* data, size_t size) {
  Decoded d;
  if (size == 0) {
    d.error = "the file is empty";
    return d;
  }
  if (size < kHeaderSize) {
    d.error = "too short for the header (" + std::to_string(size) + " of " +
              std::to_string(kHeaderSize) + " bytes)";
    return d;
  }
  if (std::memcmp(data, kMagic, 4) != 0) {
    d.error = "bad magic (not a plc-host retain file)";
    return d;
  }
  const uint32_t version = get32(data + 4);
  if (version != kVersion) {
    d.error = "unsupported format version " + std::to_string(version) + " (this plc-host reads " +
              std::to_string(kVersion) + ")";
    return d;
  }
  d.header.layout_id = get64(data + 8);
  d.header.sequence = get64(data + 16);
  d.header.payload_length = get32(data + 24);
  if (d.header.payload_length > kMaxPayload) {
    d.error = "payload length " + std::to_string(d.header.payload_length) + " exceeds the limit of " +
              std::to_string(kMaxPayload) + " bytes";
    return d;
  }
  // Added in 64 bits so the sum cannot wrap. The file must match it exactly: one byte less is
  // truncated, one byte more is also refused.
  const uint64_t expected = uint64_t{kHeaderSize} + d.header.payload_length;
  if (size < expected) {
    d.error = "truncated (" + std::to_string(size) + " bytes, the header announces " +
              std::to_string(expected) + ")";
    return d;
  }
  if (size > expected) {
    d.error = std::to_string(size - expected) + " bytes after the payload (the header announces " +
              std::to_string(expected) + ")";
    return d;
  }
  const uint32_t stored = get32(data + 28);
  const uint32_t computed = crc32c(data + kHeaderSize, d.header.payload_length, crc32c(data, 28));
  if (stored != computed) {
    d.error = "checksum mismatch (stored " + hex32(stored) + ", computed " + hex32(computed) + ")";
    return d;
  }
  uint64_t payload_id = 0;
  if (d.header.payload_length >= 8) payload_id = get64(data + kHeaderSize);
  // A matching checksum is not enough: the header's identifier must also equal the payload's first
  // eight bytes, and a payload too short to hold one is refused.
  if (d.header.payload_length < 8 || payload_id != d.header.layout_id) {
    d.error = "layout identifier of the header (" + hex64(d.header.layout_id) +
              ") differs from the payload's (" +
              (d.header.payload_length < 8 ? std::string("none") : hex64(payload_id)) + ")";
    return d;
  }
  // Points into the caller's buffer without copying, so `data` must outlive the result.
  d.payload = data + kHeaderSize;
  return d;
}

}  // namespace plc::host::retain_format

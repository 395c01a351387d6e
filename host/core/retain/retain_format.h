// The on-disk form of the retain storage: a fixed 32-byte header, then the storage bytes as
// the image laid them out (the payload). All fields little-endian.
//
//   offset  size  field
//   0       4     magic "PLRS"
//   4       4     format version (1)
//   8       8     layout identifier: the image's retain identifier, as in payload bytes 0..7
//   16      8     sequence number, one higher at every save
//   24      4     payload length in bytes
//   28      4     CRC-32C over bytes 0..27 and the payload
//
// A file is exactly 32 + payload length bytes. decode() checks every field and says which
// check failed; nothing of a file that fails a check reaches the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plc::host::retain_format {

constexpr size_t kHeaderSize = 32;
constexpr uint32_t kVersion = 1;
constexpr uint8_t kMagic[4] = {'P', 'L', 'R', 'S'};
// The storage size limit of plc-host (--retain-size) bounds what a file may claim.
constexpr uint32_t kMaxPayload = 64u * 1024u * 1024u;

struct Header {
  uint64_t layout_id = 0;
  uint64_t sequence = 0;
  uint32_t payload_length = 0;
};

uint32_t crc32c(const uint8_t* data, size_t size, uint32_t crc = 0);

// The header for `payload` (whose bytes 0..7 are its layout identifier; zeros when shorter).
std::vector<uint8_t> encode_header(const uint8_t* payload, size_t size, uint64_t sequence);

struct Decoded {
  std::string error;  // empty when the file passed every check
  Header header;
  const uint8_t* payload = nullptr;  // into the decoded bytes
  bool ok() const { return error.empty(); }
};

// Checks a whole file's bytes: length, magic, version, payload length, CRC, and that the
// header's layout identifier is the payload's.
Decoded decode(const uint8_t* data, size_t size);

std::string hex64(uint64_t v);

}  // namespace plc::host::retain_format

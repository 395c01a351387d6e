// The on-disk form of the retain storage. All fields little-endian.
//
// Format 2 (written): a 36-byte header, the layout table, then the storage bytes as the
// image laid them out (the payload).
//
//   offset  size  field
//   0       4     magic "PLRS"
//   4       4     format version (2)
//   8       8     layout identifier: the image's retain identifier, as in payload bytes 0..7
//   16      8     sequence number, one higher at every save (compared modulo 2^64)
//   24      4     payload length in bytes
//   28      4     layout table length in bytes
//   32      4     CRC-32C (Castagnoli, reflected, init and final XOR 0xFFFFFFFF) over bytes
//                 0..31 followed by every byte from offset 36 to the end of the file
//   36      T     layout table: u16 image name length, the name; u32 item count; per item
//                 u32 offset, u32 size, u8 type name length, the type, u16 name length, the
//                 name
//   36+T    P     payload
//
// The table names every retained item of the image that wrote the file, so another version
// of the image can take over the items whose name and type it still has.
//
// Format 1 (read only; the start that loads one rewrites it in format 2): a 32-byte header (magic,
// version 1, layout identifier, sequence, payload length, CRC at 28) and the payload, no table. Its
// CRC is the value the host used to store: CRC-32C of bytes 0..27, continued over the
// payload from a bit-reflected remainder, which is not the standard CRC of those bytes.
//
// decode() checks every field and says which check failed; nothing of a file that fails a
// check reaches the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plc::host::retain_format {

constexpr size_t kHeaderSize = 36;
constexpr size_t kLegacyHeaderSize = 32;
constexpr uint32_t kVersion = 2;
constexpr uint32_t kLegacyVersion = 1;
constexpr uint8_t kMagic[4] = {'P', 'L', 'R', 'S'};
// The storage size limit of plc-host (--retain-size) bounds what a file may claim.
constexpr uint32_t kMaxPayload = 64u * 1024u * 1024u;
constexpr uint32_t kMaxTable = 16u * 1024u * 1024u;
constexpr size_t kMaxName = 1024;
// The largest file that can pass the checks.
constexpr uint64_t kMaxFile = kHeaderSize + uint64_t{kMaxTable} + kMaxPayload;

// One retained item as the image that wrote the file laid it out.
struct Item {
  std::string name;
  std::string type;  // IEC type name, as the variable list gives it
  uint32_t offset = 0;
  uint32_t size = 0;
  bool operator==(const Item&) const = default;
};

struct Layout {
  std::string image;        // the image's name in its variable list; empty when unknown
  std::vector<Item> items;  // empty when the writer knew no names
  bool operator==(const Layout&) const = default;
};

enum class Form {
  kCurrent,  // format 2
  kLegacy,   // format 1 with the CRC the host used to store
  kRaw,      // the bare storage, as plc-host wrote it before it had a header
};

struct Header {
  uint32_t version = 0;
  uint64_t layout_id = 0;
  uint64_t sequence = 0;
  uint32_t payload_length = 0;
  uint32_t table_length = 0;
};

// Standard CRC-32C; `crc32c("123456789")` is 0xE3069283.
uint32_t crc32c(const uint8_t* data, size_t size);

// The whole file for `payload` (whose bytes 0..7 are its layout identifier; zeros when
// shorter).
std::vector<uint8_t> encode(const uint8_t* payload, size_t size, uint64_t sequence,
                            const Layout& layout);

struct Decoded {
  std::string error;  // empty when the file passed every check
  Form form = Form::kCurrent;
  Header header;
  Layout layout;
  const uint8_t* payload = nullptr;  // into the decoded bytes
  bool ok() const { return error.empty(); }
};

// Checks a whole file's bytes: length, magic, version, lengths, CRC, the table, and that the
// header's layout identifier is the payload's. `file_size` is the file's real size when
// `data` holds only its first `size` bytes (a file too large to read whole).
Decoded decode(const uint8_t* data, size_t size, uint64_t file_size);
inline Decoded decode(const uint8_t* data, size_t size) { return decode(data, size, size); }

// Sequence `a` is newer than `b`: compared modulo 2^64, so the save after 2^64-1 (sequence
// 0) is newer than it.
inline bool newer(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b) > 0; }

std::string hex64(uint64_t v);

}  // namespace plc::host::retain_format

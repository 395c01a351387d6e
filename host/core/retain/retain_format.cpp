/*
 * Turns the retained storage into the bytes of a file and back. encode() builds the layout table
 * first, because the header carries its length, and computes the checksum last, over the finished
 * bytes. decode() works from the outside in: sizes, magic, version, announced lengths, checksum,
 * layout identifier and at last the table, so that each check makes the next read possible. The
 * first failure ends it with a reason in the result. A good result points into the caller's
 * buffer, which must outlive it.
 */
#include "core/retain/retain_format.h"

#include <boost/crc.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/describe.h"

namespace plc::host::retain_format {
namespace {

using Crc = boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true>;

// Values are put together byte by byte, so neither the byte order nor the alignment of the machine
// matters: the bytes 34 12 read as 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t get64(const uint8_t* p) { return uint64_t{get32(p)} | uint64_t{get32(p + 4)} << 32; }
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Writes in place, into a buffer that already has the room; the overload on a vector appends.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The CRC the host stored before it followed the standard: the header's CRC-32C handed to a
// new computation as its initial remainder, which boost reflects.
uint32_t legacy_crc(const uint8_t* header28, const uint8_t* payload, size_t size) {
  Crc h;
  h.process_bytes(header28, 28);
  // The XOR takes off the final inversion that checksum() applied and leaves the bare remainder.
  Crc c(h.checksum() ^ 0xFFFFFFFFu);
  c.process_bytes(payload, size);
  return c.checksum();
}

// Leaves out bytes 32 to 35, the checksum field itself, so the result is the same before and after
// that field is filled. The size must be at least kHeaderSize, or the subtraction wraps.
uint32_t file_crc(const uint8_t* file, size_t size) {
  Crc c;
  c.process_bytes(file, 32);
  c.process_bytes(file + kHeaderSize, size - kHeaderSize);
  return c.checksum();
}

std::vector<uint8_t> encode_table(const Layout& layout) {
  std::vector<uint8_t> t;
  // The cuts in this function keep every length within its field and within what decode_table()
  // accepts: 1024 bytes for names, and 255 for types, whose length is a single byte.
  const std::string image = layout.image.substr(0, kMaxName);
  put16(t, static_cast<uint16_t>(image.size()));
  t.insert(t.end(), image.begin(), image.end());
  put32(t, static_cast<uint32_t>(layout.items.size()));
  for (const Item& i : layout.items) {
    put32(t, i.offset);
    put32(t, i.size);
    const std::string type = i.type.substr(0, 255);
    t.push_back(static_cast<uint8_t>(type.size()));
    t.insert(t.end(), type.begin(), type.end());
    const std::string name = i.name.substr(0, kMaxName);
    put16(t, static_cast<uint16_t>(name.size()));
    t.insert(t.end(), name.begin(), name.end());
  }
  return t;
}

// Reads the layout table; an empty string or the reason it is not one.
std::string decode_table(const uint8_t* p, size_t n, uint32_t payload_length, Layout* out) {
  size_t at = 0;
  // The subtraction cannot wrap, because every step forward is made only after a check that the
  // bytes are there.
  auto need = [&](size_t k) { return n - at >= k; };
  if (!need(2)) return "layout table: cut in the image name";
  const size_t image_len = get16(p + at);
  at += 2;
  if (image_len > kMaxName || !need(image_len)) return "layout table: bad image name length";
  out->image.assign(reinterpret_cast<const char*>(p + at), image_len);
  at += image_len;
  if (!need(4)) return "layout table: cut in the item count";
  // The smallest item is 4 bytes of offset, 4 of size, 1 of type length, 2 of name length and a
  // name of 1 byte. With 30 bytes left, a count of 2 passes and 3 is refused.
  const uint32_t count = get32(p + at);
  at += 4;
  // Every item takes at least 12 bytes: a count beyond that is damage, not a reason to
  // reserve memory.
  if (count > (n - at) / 12)
    return "layout table: item count " + std::to_string(count) + " does not fit the table";
  std::set<std::string> names;
  for (uint32_t k = 0; k < count; ++k) {
    const std::string which = "layout table item " + std::to_string(k);
    Item item;
    // Offset, size and the type length byte.
    if (!need(9)) return which + ": cut";
    item.offset = get32(p + at);
    item.size = get32(p + at + 4);
    const size_t type_len = p[at + 8];
    at += 9;
    // The 2 extra bytes are the name length that follows the type.
    if (!need(type_len + 2)) return which + ": cut";
    item.type.assign(reinterpret_cast<const char*>(p + at), type_len);
    at += type_len;
    const size_t name_len = get16(p + at);
    at += 2;
    if (name_len == 0 || name_len > kMaxName || !need(name_len)) {
      return which + ": bad name length " + std::to_string(name_len);
    }
    item.name.assign(reinterpret_cast<const char*>(p + at), name_len);
    at += name_len;
    // The first 8 payload bytes are the layout identifier, so no item may start there. The sum is
    // taken in 64 bits: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits and pass.
    if (item.offset < 8 || item.size == 0 || uint64_t{item.offset} + item.size > payload_length) {
      return which + " (" + item.name + "): offset " + std::to_string(item.offset) + " size " +
             std::to_string(item.size) + " outside the payload of " +
             std::to_string(payload_length) + " bytes";
    }
    if (!names.insert(item.name).second) return which + ": " + item.name + " appears twice";
    out->items.push_back(std::move(item));
  }
  // The table must fill its announced length exactly.
  if (at != n) return "layout table: " + std::to_string(n - at) + " bytes after the last item";
  return {};
}

}  // namespace

std::string hex64(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016" PRIX64, v);
  return buf;
}

uint32_t crc32c(const uint8_t* data, size_t size) {
  Crc c;
  c.process_bytes(data, size);
  return c.checksum();
}

std::vector<uint8_t> encode(const uint8_t* payload, size_t size, uint64_t sequence,
                            const Layout& layout) {
  const std::vector<uint8_t> table = encode_table(layout);
  std::vector<uint8_t> f(kHeaderSize + table.size() + size, 0);
  std::memcpy(f.data(), kMagic, 4);
  put32(f.data() + 4, kVersion);
  // Stays zero beyond the end of a payload shorter than 8 bytes.
  uint8_t id[8] = {};
  std::memcpy(id, payload, size < 8 ? size : 8);
  std::memcpy(f.data() + 8, id, 8);
  put64(f.data() + 16, sequence);
  put32(f.data() + 24, static_cast<uint32_t>(size));
  put32(f.data() + 28, static_cast<uint32_t>(table.size()));
  if (!table.empty()) std::memcpy(f.data() + kHeaderSize, table.data(), table.size());
  if (size != 0) std::memcpy(f.data() + kHeaderSize + table.size(), payload, size);
  // Has to come last, since the checksum covers the header fields, the table and the payload
  // written above.
  put32(f.data() + 32, file_crc(f.data(), f.size()));
  return f;
}

Decoded decode(const uint8_t* data, size_t size, uint64_t file_size) {
  Decoded d;
  // The real size is never taken as less than the bytes at hand.
  if (file_size < size) file_size = size;
  const char* const changed = "the file changed while it was read";
  if (file_size == 0) {
    d.error = "the file is empty";
    return d;
  }
  // Magic and version are the first 8 bytes, and the version decides whether the header is 32 or
  // 36 bytes long.
  if (file_size < 8) {
    d.error = "too short for the header (" + std::to_string(file_size) + " of " +
              std::to_string(kHeaderSize) + " bytes)";
    return d;
  }
  // The file is long enough but fewer bytes were read, so it became shorter in between.
  if (size < 8) {
    d.error = changed;
    return d;
  }
  if (std::memcmp(data, kMagic, 4) != 0) {
    d.error = "bad magic (not a plc-host retain file)";
    return d;
  }
  const uint32_t version = get32(data + 4);
  if (version != kVersion && version != kLegacyVersion) {
    d.error =
        "unsupported format version " + std::to_string(version) + " (this plc-host reads 1 and 2)";
    return d;
  }
  const bool legacy = version == kLegacyVersion;
  const size_t header_size = legacy ? kLegacyHeaderSize : kHeaderSize;
  if (file_size < header_size) {
    d.error = "too short for the header (" + std::to_string(file_size) + " of " +
              std::to_string(header_size) + " bytes)";
    return d;
  }
  if (size < header_size) {
    d.error = changed;
    return d;
  }
  d.form = legacy ? Form::kLegacy : Form::kCurrent;
  d.header.version = version;
  d.header.layout_id = get64(data + 8);
  d.header.sequence = get64(data + 16);
  d.header.payload_length = get32(data + 24);
  d.header.table_length = legacy ? 0 : get32(data + 28);
  if (d.header.payload_length > kMaxPayload) {
    d.error = "payload length " + std::to_string(d.header.payload_length) +
              " exceeds the limit of " + std::to_string(kMaxPayload) + " bytes";
    return d;
  }
  if (d.header.table_length > kMaxTable) {
    d.error = "layout table length " + std::to_string(d.header.table_length) +
              " exceeds the limit of " + std::to_string(kMaxTable) + " bytes";
    return d;
  }
  // With both lengths capped, the sum never exceeds kMaxFile, so a larger file, of which only the
  // header was read, ends in one of the checks below. For a header of 36, a table of 20 and a
  // payload of 100, 156 bytes are expected: 150 is truncated and 160 has 4 bytes too many.
  const uint64_t expected = uint64_t{header_size} + d.header.table_length + d.header.payload_length;
  if (file_size < expected) {
    d.error = "truncated (" + std::to_string(file_size) + " bytes, the header announces " +
              std::to_string(expected) + ")";
    return d;
  }
  if (file_size > expected) {
    d.error = std::to_string(file_size - expected) +
              " bytes after the payload (the header announces " + std::to_string(expected) + ")";
    return d;
  }
  // Only a file of the announced length gets here, and that one was read whole.
  if (size != file_size) {
    d.error = changed;
    return d;
  }
  const uint8_t* payload = data + header_size + d.header.table_length;
  // Format 1 keeps its checksum at 28, where format 2 has the table length.
  const uint32_t stored = get32(data + (legacy ? 28 : 32));
  const uint32_t computed =
      legacy ? legacy_crc(data, payload, d.header.payload_length) : file_crc(data, size);
  if (stored != computed) {
    d.error = "checksum mismatch (stored " + hex32(stored) + ", computed " + hex32(computed) + ")";
    return d;
  }
  uint64_t payload_id = 0;
  if (d.header.payload_length >= 8) payload_id = get64(payload);
  // A payload under 8 bytes has no identifier and fails here even if the header's is zero.
  if (d.header.payload_length < 8 || payload_id != d.header.layout_id) {
    d.error = "layout identifier of the header (" + hex64(d.header.layout_id) +
              ") differs from the payload's (" +
              (d.header.payload_length < 8 ? std::string("none") : hex64(payload_id)) + ")";
    return d;
  }
  if (!legacy) {
    // After a failure in the table, the layout may hold the items read before the bad one; the
    // error decides, not the layout.
    const std::string e =
        decode_table(data + kHeaderSize, d.header.table_length, d.header.payload_length, &d.layout);
    if (!e.empty()) {
      d.error = e;
      return d;
    }
  }
  // Set only here, so it stays null in every result that carries an error.
  d.payload = payload;
  return d;
}

}  // namespace plc::host::retain_format

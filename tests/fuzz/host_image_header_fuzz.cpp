// The image checks with arbitrary input: the first bytes are header words (taken as offsets
// into two fake segments, so both valid and wild pointers occur), the rest an image file.
// Invariants: no check reads the memory a header word points to, nor any byte outside the
// file (the sanitizers watch); a header that passes has every word inside its segments.
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/image.h"
#include "image/image_checks.h"

namespace {

alignas(16) uint8_t g_text[4096];
alignas(16) uint8_t g_ram[4096];

bool within(uintptr_t p, uint64_t n, const uint8_t* seg) {
  const auto s = reinterpret_cast<uintptr_t>(seg);
  return p >= s && uint64_t{p} + n <= uint64_t{s} + 4096;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plc::host;
  constexpr size_t kWords = sizeof(PlcAppAbi) / sizeof(uintptr_t);
  uintptr_t words[kWords] = {};
  const size_t head = size < sizeof words ? size : sizeof words;
  std::memcpy(words, data, head);
  // Small words become pointers into the segments (low bit picks which); others stay wild.
  for (uintptr_t& w : words) {
    if (w < 2 * 4096) w = reinterpret_cast<uintptr_t>((w & 1) ? g_ram : g_text) + (w >> 1);
  }
  PlcAppAbi header;
  std::memcpy(&header, words, sizeof header);
  header.abi_version = PLC_ABI_VERSION;
  const std::vector<ImageSegment> segs = {
      {reinterpret_cast<uintptr_t>(g_text), reinterpret_cast<uintptr_t>(g_text) + 4096, true,
       false, true, false},
      {reinterpret_cast<uintptr_t>(g_ram), reinterpret_cast<uintptr_t>(g_ram) + 4096, true, true,
       false, false},
  };
  // The header itself must lie in a segment: place a copy in the fake RAM.
  std::memcpy(g_ram, &header, sizeof header);
  const PlcAppAbi& placed = *reinterpret_cast<const PlcAppAbi*>(g_ram);
  if (check_image_header(placed).empty() && check_header_segments(placed, segs).empty()) {
    if (placed.mem_m_size != 0 && !within(reinterpret_cast<uintptr_t>(placed.mem_m),
                                          placed.mem_m_size, g_ram)) {
      __builtin_trap();
    }
    if (!within(reinterpret_cast<uintptr_t>(placed.init) & ~uintptr_t{1}, 2, g_text)) {
      __builtin_trap();
    }
  }
  check_elf_file(data + head, size - head);
  return 0;
}

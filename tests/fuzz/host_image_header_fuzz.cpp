// The image checks with arbitrary input: the first bytes are header words (taken as offsets
// into two fake segments, so both valid and wild pointers occur), the rest an image file,
// and the same rest patched into a copy of the example image (a selector byte picks its
// program headers, dynamic section, relocations or section headers, two more bytes the
// place), so the checks behind the first ones see damaged files of a real layout.
// Invariants: no check reads the memory a header word points to, nor any byte outside the
// file (the sanitizers watch); a header place that passes lies inside one segment, a header
// that passes has every word inside its segments; a
// file that passes has readable loadable segments in ascending order, none overlapping the
// next, spanning at most kMaxImageSpan, a DT_INIT and DT_FINI in a readable and executable
// one, every DT_RELA/DT_REL relocation writing inside a writable one, and with a limit of
// one init entry, an init array of at most one entry.
#include <link.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <tuple>
#include <vector>

#include "core/image/image.h"
#include "core/image/image_checks.h"

namespace {

alignas(16) uint8_t g_text[4096];
alignas(16) uint8_t g_ram[4096];

std::vector<uint8_t> g_image;
struct Region {
  size_t at, size;
};
std::vector<Region> g_regions;

bool within(uintptr_t p, uint64_t n, const uint8_t* seg) {
  const auto s = reinterpret_cast<uintptr_t>(seg);
  return p >= s && uint64_t{p} + n <= uint64_t{s} + 4096;
}

// The file's layout read again, independently of the checks, for a file they passed.
void expect_sane_layout(const uint8_t* data, size_t size, bool one_init_entry) {
  ElfW(Ehdr) eh;
  if (size < sizeof eh) __builtin_trap();
  std::memcpy(&eh, data, sizeof eh);
  std::vector<ElfW(Phdr)> loads;
  ElfW(Phdr) dyn{};
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    ElfW(Phdr) ph;
    std::memcpy(&ph, data + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_DYNAMIC) dyn = ph;
    if (ph.p_type != PT_LOAD) continue;
    if ((ph.p_flags & PF_R) == 0) __builtin_trap();
    if (!loads.empty() && ph.p_vaddr < uint64_t{loads.back().p_vaddr} + loads.back().p_memsz) {
      __builtin_trap();
    }
    loads.push_back(ph);
  }
  if (loads.empty()) __builtin_trap();
  if (uint64_t{loads.back().p_vaddr} + loads.back().p_memsz - loads.front().p_vaddr >
      plc::host::kMaxImageSpan) {
    __builtin_trap();
  }
  uint64_t rela = 0, rela_size = 0, rel = 0, rel_size = 0;
  const auto code = [&](uint64_t at) {
    at &= ~uint64_t{1};
    for (const ElfW(Phdr) & l : loads) {
      if (at >= l.p_vaddr && at + 2 <= uint64_t{l.p_vaddr} + l.p_filesz) {
        return (l.p_flags & (PF_R | PF_X)) == (PF_R | PF_X);
      }
    }
    return false;
  };
  for (uint64_t at = 0; at + sizeof(ElfW(Dyn)) <= dyn.p_filesz; at += sizeof(ElfW(Dyn))) {
    ElfW(Dyn) d;
    std::memcpy(&d, data + dyn.p_offset + at, sizeof d);
    if (d.d_tag == DT_NULL) break;
    if ((d.d_tag == DT_INIT || d.d_tag == DT_FINI) && !code(d.d_un.d_val)) __builtin_trap();
    if (one_init_entry && d.d_tag == DT_INIT_ARRAYSZ && d.d_un.d_val > sizeof(void*)) {
      __builtin_trap();
    }
    if (d.d_tag == DT_RELA) rela = d.d_un.d_val;
    if (d.d_tag == DT_RELASZ) rela_size = d.d_un.d_val;
    if (d.d_tag == DT_REL) rel = d.d_un.d_val;
    if (d.d_tag == DT_RELSZ) rel_size = d.d_un.d_val;
  }
  // Every relocation writes inside a writable segment.
  const auto file_at = [&](uint64_t vaddr, uint64_t n) -> const uint8_t* {
    for (const ElfW(Phdr) & l : loads) {
      if (vaddr >= l.p_vaddr && vaddr + n <= uint64_t{l.p_vaddr} + l.p_filesz) {
        return data + l.p_offset + (vaddr - l.p_vaddr);
      }
    }
    return nullptr;
  };
  const auto writable = [&](uint64_t at) {
    for (const ElfW(Phdr) & l : loads) {
      if (at >= l.p_vaddr && at + sizeof(void*) <= uint64_t{l.p_vaddr} + l.p_memsz) {
        return (l.p_flags & PF_W) != 0;
      }
    }
    return false;
  };
  for (const auto& [table, bytes, entry] : {std::tuple{rela, rela_size, sizeof(ElfW(Rela))},
                                            std::tuple{rel, rel_size, sizeof(ElfW(Rel))}}) {
    const uint8_t* t = bytes != 0 ? file_at(table, bytes) : nullptr;
    for (uint64_t at = 0; t != nullptr && at + entry <= bytes; at += entry) {
      ElfW(Addr) offset;
      std::memcpy(&offset, t + at, sizeof offset);
      if (!writable(offset)) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifdef PLC_EXAMPLE_IMAGE
  std::ifstream in(PLC_EXAMPLE_IMAGE, std::ios::binary);
  g_image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
#endif
  if (g_image.size() < sizeof(ElfW(Ehdr))) return 0;
  ElfW(Ehdr) eh;
  std::memcpy(&eh, g_image.data(), sizeof eh);
  g_regions.push_back({0, eh.e_phoff + size_t{eh.e_phnum} * sizeof(ElfW(Phdr))});
  g_regions.push_back({eh.e_shoff, size_t{eh.e_shnum} * sizeof(ElfW(Shdr))});
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    ElfW(Phdr) ph;
    std::memcpy(&ph, g_image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_DYNAMIC) g_regions.push_back({ph.p_offset, ph.p_filesz});
  }
  g_regions.push_back({0, 0x2000});  // dynamic symbols, versions, relocations in our builds
  g_regions.push_back({0, g_image.size()});
  return 0;
}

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
      {reinterpret_cast<uintptr_t>(g_text), reinterpret_cast<uintptr_t>(g_text) + 4096, true, false,
       true, false},
      {reinterpret_cast<uintptr_t>(g_ram), reinterpret_cast<uintptr_t>(g_ram) + 4096, true, true,
       false, false},
  };
  // The header itself must lie in a segment: place a copy in the fake RAM.
  std::memcpy(g_ram, &header, sizeof header);
  const PlcAppAbi& placed = *reinterpret_cast<const PlcAppAbi*>(g_ram);
  // The symbol's value as a header word gives it: accepted only inside one readable segment.
  if (check_header_place(words[1], segs).empty() && !within(words[1], sizeof header, g_ram) &&
      !within(words[1], sizeof header, g_text)) {
    __builtin_trap();
  }
  if (check_image_header(placed).empty() && check_header_segments(placed, segs).empty()) {
    if (placed.mem_m_size != 0 &&
        !within(reinterpret_cast<uintptr_t>(placed.mem_m), placed.mem_m_size, g_ram)) {
      __builtin_trap();
    }
    if (!within(reinterpret_cast<uintptr_t>(placed.init) & ~uintptr_t{1}, 2, g_text)) {
      __builtin_trap();
    }
  }
  for (const size_t limit : {size_t{1}, SIZE_MAX}) {
    if (check_elf_file(data + head, size - head, limit).empty()) {
      expect_sane_layout(data + head, size - head, limit == 1);
    }
  }
  if (!g_regions.empty() && size - head >= 3) {
    const uint8_t* patch = data + head;
    const Region& r = g_regions[patch[0] % g_regions.size()];
    std::vector<uint8_t> copy = g_image;
    const size_t at = r.at + (r.size != 0 ? (size_t{patch[1]} << 8 | patch[2]) * 8 % r.size : 0);
    for (size_t i = 3; i < size - head && at + i - 3 < copy.size(); ++i)
      copy[at + i - 3] = patch[i];
    for (const size_t limit : {size_t{1}, SIZE_MAX}) {
      if (check_elf_file(copy.data(), copy.size(), limit).empty()) {
        expect_sane_layout(copy.data(), copy.size(), limit == 1);
      }
    }
  }
  return 0;
}

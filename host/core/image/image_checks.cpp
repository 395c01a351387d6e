/*
 * Vets an image from its raw bytes, its manifest text and, once it is mapped, the pointers in its
 * header. The functions keep no state and open or load nothing themselves: the caller supplies the
 * bytes and the segment list. The file check works from the outside in, so each test that passes
 * makes the next read possible. The pointer check reduces to one helper that asks whether a span
 * fits a single mapped segment with the needed access. Checking stops at the first failure.
 */
#include "image/image_checks.h"

#include <link.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#if PLC_HOST_HAVE_SHA256
#include <nettle/sha2.h>
#endif

namespace plc::host {
namespace {

#if defined(__x86_64__)
// The image's code runs inside this process, so its machine must be the one the host was compiled
// for.
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#else
constexpr int kMachine = -1;  // not checked
#endif

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIX64, v);
  return buf;
}

// The whole span must fit one segment; a span crossing from one segment into the next is refused
// even if both allow the access. RELRO entries never grant access, they only take write access
// away. With a writable segment 0x3000-0x5000 and RELRO 0x3000-0x4000, writing 0x200 bytes at
// 0x3F00 ends at 0x4100 and is refused, while 0x100 bytes at 0x4000 pass because `end` is
// exclusive.
bool inside(const std::vector<ImageSegment>& segs, uintptr_t start, uint64_t size, char access) {
  const uint64_t end = uint64_t{start} + size;
  // A size so large that the sum wraps would otherwise look like a short span.
  if (end < start) return false;
  for (const ImageSegment& s : segs) {
    if (s.relro) continue;
    if (start < s.start || end > s.end) continue;
    const bool ok = access == 'r' ? s.read : access == 'w' ? s.write : s.exec;
    if (!ok) continue;
    if (access == 'w') {
      bool in_relro = false;
      for (const ImageSegment& r : segs) {
        if (r.relro && start < r.end && end > r.start) in_relro = true;
      }
      if (in_relro) continue;
    }
    return true;
  }
  return false;
}

}  // namespace

std::string check_elf_file(const uint8_t* data, size_t size) {
  using Ehdr = ElfW(Ehdr);
  using Phdr = ElfW(Phdr);
  // The identification bytes must all be present before the magic, class and byte order are
  // indexed; the full header has its own length test further down.
  if (size < EI_NIDENT || std::memcmp(data, ELFMAG, SELFMAG) != 0) {
    return "not an ELF file (no ELF magic in the first bytes)";
  }
  const int want_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (data[EI_CLASS] != want_class) {
    return std::string("ELF class ") + std::to_string(data[EI_CLASS]) + " is not this host's (" +
           (want_class == ELFCLASS64 ? "64" : "32") + "-bit)";
  }
  if (data[EI_DATA] != ELFDATA2LSB) return "not a little-endian ELF file";
  if (size < sizeof(Ehdr)) {
    return "truncated in the ELF header (" + std::to_string(size) + " of " +
           std::to_string(sizeof(Ehdr)) + " bytes)";
  }
  // Copied out instead of cast, because `data` carries no alignment guarantee; the program headers
  // below are read the same way.
  Ehdr eh;
  std::memcpy(&eh, data, sizeof eh);
  if (eh.e_type != ET_DYN) return "not a shared object (ELF type " + std::to_string(eh.e_type) + ")";
  if (kMachine >= 0 && eh.e_machine != kMachine) {
    return "built for another machine (ELF machine " + std::to_string(eh.e_machine) + ")";
  }
  // The loop below steps by sizeof(Phdr), so a table with another entry size would be read at the
  // wrong offsets.
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0) {
    return "bad program header table (entry size " + std::to_string(eh.e_phentsize) + ", " +
           std::to_string(eh.e_phnum) + " entries)";
  }
  const uint64_t ph_end = uint64_t{eh.e_phoff} + uint64_t{eh.e_phnum} * sizeof(Phdr);
  if (ph_end > size) {
    return "truncated: the program headers end at byte " + std::to_string(ph_end) +
           ", the file has " + std::to_string(size);
  }
  bool load = false;
  bool dynamic = false;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Phdr ph;
    std::memcpy(&ph, data + eh.e_phoff + i * sizeof(Phdr), sizeof ph);
    if (ph.p_type != PT_LOAD && ph.p_type != PT_DYNAMIC) continue;
    load = load || ph.p_type == PT_LOAD;
    dynamic = dynamic || ph.p_type == PT_DYNAMIC;
    // A segment at offset 4096 with 1280 file bytes ends at 5376, so a file of 5000 bytes is
    // reported as truncated. The first comparison catches a sum that wraps.
    const uint64_t end = uint64_t{ph.p_offset} + ph.p_filesz;
    if (end < ph.p_offset || end > size) {
      return "truncated: segment " + std::to_string(i) + " needs the file up to byte " +
             std::to_string(end) + ", the file has " + std::to_string(size);
    }
    // Memory size may exceed file size, the difference being the zero-filled tail, but file bytes
    // beyond the memory size have nowhere to go.
    if (ph.p_filesz > ph.p_memsz) {
      return "bad segment " + std::to_string(i) + " (file size " + std::to_string(ph.p_filesz) +
             " above its memory size " + std::to_string(ph.p_memsz) + ")";
    }
  }
  if (!load || !dynamic) return "no loadable or no dynamic segment";
  return {};
}

// Reads whitespace-separated tokens, so the key order matters but the exact line breaks do not.
// `out` is written only after every test has passed; on an error the caller's manifest is
// unchanged.
std::string parse_image_manifest(const std::string& text, ImageManifest* out) {
  std::istringstream in(text);
  std::string magic, version, size_key, sha_key, rest;
  uint64_t size = 0;
  std::string sha;
  if (!(in >> magic >> version) || magic != "plc-image-manifest" || version != "1") {
    return "not a plc image manifest (first line is not \"plc-image-manifest 1\")";
  }
  if (!(in >> size_key >> size) || size_key != "size") return "no size line";
  if (!(in >> sha_key >> sha) || sha_key != "sha256") return "no sha256 line";
  // Upper-case digits are refused because sha256_hex produces lower case, which lets the two be
  // compared as plain strings.
  if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return "sha256 is not 64 lower-case hex digits";
  }
  if (in >> rest) return "unexpected text after the sha256 line";
  out->size = size;
  out->sha256 = sha;
  return {};
}

bool image_digest_available() { return PLC_HOST_HAVE_SHA256 != 0; }

std::string sha256_hex(const uint8_t* data, size_t size) {
#if PLC_HOST_HAVE_SHA256
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, size, data);
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  std::string s;
  char buf[3];
  for (uint8_t b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
#else
  (void)data;
  (void)size;
  return {};
#endif
}

std::string check_header_segments(const PlcAppAbi& h, const std::vector<ImageSegment>& segs) {
  // Only the address of the header is used here; its words are not read until this has passed.
  if (!inside(segs, reinterpret_cast<uintptr_t>(&h), sizeof h, 'r')) {
    return "the header itself lies outside the image's readable segments";
  }
  const auto word = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
  const uintptr_t start = word(h.data_start);
  const uintptr_t end = word(h.data_end);
  const uintptr_t bss = word(h.bss_end);
  const uintptr_t sstart = word(h.sstart);
  struct Range {
    const char* what;
    uintptr_t at;
    uint64_t size;
    char access;
  };
  // The first four rows share their boundaries: data_start 0x4000, data_end 0x4100, bss_end 0x4300
  // and sstart 0x5000 give 256 bytes of data, 512 of bss and 3328 of free RAM. The load address is
  // read for the same length as the data it initialises. If data_end lies below data_start, the
  // unsigned difference wraps to a huge size, which `inside` refuses.
  const Range ranges[] = {
      {"data_loadaddr", word(h.data_loadaddr), end - start, 'r'},
      {"data_start", start, end - start, 'w'},
      {"bss_end", end, bss - end, 'w'},
      {"sstart", bss, sstart - bss, 'w'},
      {"mem_i", word(h.mem_i), h.mem_i_size, 'w'},
      {"mem_m", word(h.mem_m), h.mem_m_size, 'w'},
      {"mem_q", word(h.mem_q), h.mem_q_size, 'w'},
  };
  for (const Range& r : ranges) {
    // An empty range is never accessed, so its pointer may hold anything, null included.
    if (r.size == 0) continue;
    if (!inside(segs, r.at, r.size, r.access)) {
      return std::string("header word ") + r.what + " (" + hex(r.at) + ", " +
             std::to_string(r.size) + " bytes) lies outside the image's " +
             (r.access == 'r' ? "readable" : "writable") + " segments";
    }
  }
  // The names pair with `entries` by position. The assertion below compares only the counts, so a
  // new or moved entry must go to the same place in both lists, or the message will name the wrong
  // one.
  static const char* const kEntries[] = {
      "init",          "start",           "stop",              "retain_recover",
      "retain_update", "monitor_reset",   "monitor_set_vars",  "monitor_read_vars",
      "monitor_check_force", "monitor_unforce", "monitor_find_vars", "monitor_debug",
      "trace_reset",   "trace_set_trigger", "trace_read_trigger", "trace_add_var",
      "trace_capture"};
  const uintptr_t entries[] = {
      word(reinterpret_cast<const void*>(h.init)),
      word(reinterpret_cast<const void*>(h.start)),
      word(reinterpret_cast<const void*>(h.stop)),
      word(reinterpret_cast<const void*>(h.retain_recover)),
      word(reinterpret_cast<const void*>(h.retain_update)),
      word(reinterpret_cast<const void*>(h.monitor_reset)),
      word(reinterpret_cast<const void*>(h.monitor_set_vars)),
      word(reinterpret_cast<const void*>(h.monitor_read_vars)),
      word(reinterpret_cast<const void*>(h.monitor_check_force)),
      word(reinterpret_cast<const void*>(h.monitor_unforce)),
      word(reinterpret_cast<const void*>(h.monitor_find_vars)),
      word(reinterpret_cast<const void*>(h.monitor_debug)),
      word(reinterpret_cast<const void*>(h.trace_reset)),
      word(reinterpret_cast<const void*>(h.trace_set_trigger)),
      word(reinterpret_cast<const void*>(h.trace_read_trigger)),
      word(reinterpret_cast<const void*>(h.trace_add_var)),
      word(reinterpret_cast<const void*>(h.trace_capture))};
  static_assert(sizeof kEntries / sizeof kEntries[0] == sizeof entries / sizeof entries[0]);
  for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
    // A Thumb entry carries its instruction set in bit 0.
    const uintptr_t at = entries[i] & ~uintptr_t{1};
    // Two bytes is the shortest Thumb instruction, the least an entry must have behind it. No
    // entry is optional: a null word gets no exemption, unlike an empty range above.
    if (!inside(segs, at, 2, 'x')) {
      return std::string("header entry ") + kEntries[i] + " (" + hex(entries[i]) +
             ") lies outside the image's executable segments";
    }
  }
  return {};
}

}  // namespace plc::host

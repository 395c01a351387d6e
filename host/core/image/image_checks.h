// Checks of an image file before and after the dynamic loader sees it. Each returns an empty
// string when the input passes, else what failed, naming the offending field and value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plc_abi.h"

namespace plc::host {

// The most the loadable segments may span in memory, first byte to last.
constexpr uint64_t kMaxImageSpan = 256u * 1024u * 1024u;

// Entries of DT_INIT_ARRAY the toolchain itself puts into every shared object (crtbegin's
// frame_dummy). An instrumented build (ASan, UBSan, coverage) adds one constructor per
// object file, so there the count is not limited.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLC_HOST_INSTRUMENTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define PLC_HOST_INSTRUMENTED 1
#endif
#endif
#ifdef PLC_HOST_INSTRUMENTED
constexpr size_t kToolchainInitEntries = SIZE_MAX;
#else
constexpr size_t kToolchainInitEntries = 1;
#endif

// The file checked as the dynamic loader will read it, before the loader sees it:
// - the ELF header and program headers against the file's length and this host's machine
//   (a segment the loader would map past the end of the file is a truncated file);
// - the loadable segments ascending, not overlapping, each readable, spanning at most
//   kMaxImageSpan;
// - every allocated section inside a loadable segment with the access its flags ask for;
// - the dynamic section and the tables it names inside the loadable segments;
// - DT_INIT, DT_FINI and every entry of DT_INIT_ARRAY and DT_FINI_ARRAY (relocated to the
//   load address) inside a readable and executable segment, and at most `max_init_entries`
//   entries in the init array.
std::string check_elf_file(const uint8_t* data, size_t size,
                           size_t max_init_entries = kToolchainInitEntries);

// The manifest the build writes beside an image (`<image>.manifest`):
//   plc-image-manifest 1
//   size <bytes, decimal>
//   sha256 <64 lower-case hex digits>
struct ImageManifest {
  uint64_t size = 0;
  std::string sha256;
};
std::string parse_image_manifest(const std::string& text, ImageManifest* out);
// True when this build can compute SHA-256 (it needs libnettle); without it only the size
// of the manifest is compared.
bool image_digest_available();
// Lower-case hex SHA-256 of the bytes; empty when unavailable.
std::string sha256_hex(const uint8_t* data, size_t size);

// One mapped range of the loaded object. A RELRO range is read-only once relocated, whatever
// the segment it lies in says.
struct ImageSegment {
  uintptr_t start = 0;
  uintptr_t end = 0;  // one past the last byte
  bool read = false;
  bool write = false;
  bool exec = false;
  bool relro = false;
};

// The header's own place, checked before anything reads it: sizeof(PlcAppAbi) readable
// bytes at `at`.
std::string check_header_place(uintptr_t at, const std::vector<ImageSegment>& segs);

// Every pointer word of the header inside the segments, with the access its use needs: the
// header and the initial data readable; data, bss, the free RAM up to sstart and the three
// areas readable and writable; the seventeen entries readable and executable.
std::string check_header_segments(const PlcAppAbi& header, const std::vector<ImageSegment>& segs);

}  // namespace plc::host

// Checks of an image file before and after the dynamic loader sees it. Each returns an empty
// string when the input passes, else what failed, naming the offending field and value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plc_abi.h"

namespace plc::host {

// The file's ELF header and program headers against the file's length and this host's
// machine: a segment the loader would map past the end of the file is a truncated file.
std::string check_elf_file(const uint8_t* data, size_t size);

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

// Every pointer word of the header inside the segments, with the access its use needs: the
// header and the initial data readable; data, bss, the free RAM up to sstart and the three
// areas writable; the seventeen entries executable.
std::string check_header_segments(const PlcAppAbi& header, const std::vector<ImageSegment>& segs);

}  // namespace plc::host

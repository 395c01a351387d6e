// The retain file loader with arbitrary file contents. Invariants: decoding reads nothing
// outside the bytes (the sanitizers watch); what it accepts re-encodes to the same bytes;
// the store loads only a file of its layout, and sets every other file aside.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/retain/retain_format.h"
#include "core/retain/retain_store.h"

namespace {

std::string make_dir() {
  char tmpl[] = "/tmp/plc_retain_fuzz_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d != nullptr ? d : "/tmp";
}

const std::string& dir() {
  static const std::string d = make_dir();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plc::host;
  const retain_format::Decoded d = retain_format::decode(data, size);
  if (d.ok() && d.form == retain_format::Form::kCurrent) {
    // What it accepts re-encodes to the same bytes.
    const std::vector<uint8_t> again =
        retain_format::encode(d.payload, d.header.payload_length, d.header.sequence, d.layout);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
  }

  const std::string path = dir() + "/retain.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size != 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  {
    FileRetainStore store(path, 64);
    const int r = store.open(RetainLayout{0x0102030405060708ull, 20, {}});
    if (r != 0) __builtin_trap();  // a regular file in a writable directory always opens
    // Only a file of the store's layout loads (the bare storage form included: its first 8
    // bytes are the identifier); every other file is set aside.
    uint64_t raw_id = 0;
    if (size >= 8) std::memcpy(&raw_id, data, 8);
    const bool raw = !d.ok() && size >= 20 && std::memcmp(data, "PLRS", 4) != 0 &&
                     raw_id == 0x0102030405060708ull;
    const bool usable = raw || (d.ok() && d.header.layout_id == 0x0102030405060708ull &&
                                d.header.payload_length >= 20);
    if (store.loaded() != usable) __builtin_trap();
    if (!usable && ::access(path.c_str(), F_OK) == 0) __builtin_trap();  // set aside
  }
  // Clear what the store left (the bad file moved aside, the lock file).
  const std::string cmd_dir = dir();
  if (DIR* dd = opendir(cmd_dir.c_str())) {
    while (dirent* e = readdir(dd)) {
      if (e->d_name[0] == '.') continue;
      ::unlink((cmd_dir + "/" + e->d_name).c_str());
    }
    closedir(dd);
  }
  return 0;
}

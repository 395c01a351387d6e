// Names the place in an image that an address of its loaded code belongs to: the function
// (from the image file's symbol table) and, where the image carries debug information, the
// source file and line. Resolved with elfutils' libdwfl from the file on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plc::host::fault {

struct CodeLocation {
  std::string symbol;    // demangled; empty when unknown
  std::string file;      // as the debug information names it (a program body: its own file)
  int line = 0;          // 0: no line information
  uintptr_t offset = 0;  // the address relative to the image's load base
  // The functions the address lies in, innermost first, inlined ones included (from the
  // debug information; empty without it).
  std::vector<std::string> scopes;
};

// `load_base` is the image's load bias, `address` an absolute address in its code. Without
// libdw in the build only the offset is filled in.
CodeLocation locate_code(const std::string& image_path, uintptr_t load_base, uintptr_t address);
// The same for several addresses in one reading of the file.
std::vector<CodeLocation> locate_code(const std::string& image_path, uintptr_t load_base,
                                      const std::vector<uintptr_t>& addresses);

// "loop_body__(Loop*) at loop.cpp:12", "image+0x1234" when nothing better is known.
std::string describe(const CodeLocation& where);

}  // namespace plc::host::fault

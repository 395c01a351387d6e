#include "fault/code_location.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#if PLC_HOST_HAVE_LIBDW
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#endif

namespace plc::host::fault {
namespace {

#if PLC_HOST_HAVE_LIBDW
std::string demangle(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string out = text;
  std::free(text);
  return out;
}

// The line table entry of `address` by walking the units' own address ranges: libdw's
// lookup misses units whose ranges are a DWARF 5 range list (clang's output).
Dwarf_Line* line_by_ranges(Dwfl_Module* module, Dwarf_Addr address) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = nullptr;
  while ((cu = dwfl_module_nextcu(module, cu, &bias)) != nullptr) {
    const Dwarf_Addr a = address - bias;
    Dwarf_Addr base = 0, begin = 0, end = 0;
    ptrdiff_t offset = 0;
    while ((offset = dwarf_ranges(cu, offset, &base, &begin, &end)) > 0) {
      if (a >= begin && a < end) return dwarf_getsrc_die(cu, a);
    }
  }
  return nullptr;
}
#endif

}  // namespace

CodeLocation locate_code(const std::string& image_path, uintptr_t load_base, uintptr_t address) {
  return locate_code(image_path, load_base, std::vector<uintptr_t>{address}).front();
}

std::vector<CodeLocation> locate_code(const std::string& image_path, uintptr_t load_base,
                                      const std::vector<uintptr_t>& addresses) {
  std::vector<CodeLocation> out(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) out[i].offset = addresses[i] - load_base;
#if PLC_HOST_HAVE_LIBDW
  static const Dwfl_Callbacks callbacks = {
      .find_elf = nullptr,
      .find_debuginfo = dwfl_standard_find_debuginfo,
      .section_address = dwfl_offline_section_address,
      .debuginfo_path = nullptr,
  };
  Dwfl* dwfl = dwfl_begin(&callbacks);
  if (dwfl == nullptr) return out;
  Dwfl_Module* module = dwfl_report_elf(dwfl, "image", image_path.c_str(), -1,
                                        static_cast<GElf_Addr>(load_base), false);
  dwfl_report_end(dwfl, nullptr, nullptr);
  for (size_t i = 0; module != nullptr && i < addresses.size(); ++i) {
    CodeLocation& where = out[i];
    const auto a = static_cast<Dwarf_Addr>(addresses[i]);
    if (const char* name = dwfl_module_addrname(module, a)) where.symbol = demangle(name);
    if (Dwfl_Line* line = dwfl_module_getsrc(module, a)) {
      int lineno = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
        where.file = file;
        where.line = lineno;
      }
    } else if (Dwarf_Line* line = line_by_ranges(module, a)) {
      int lineno = 0;
      if (const char* file = dwarf_linesrc(line, nullptr, nullptr)) {
        where.file = file;
        if (dwarf_lineno(line, &lineno) == 0) where.line = lineno;
      }
    }
  }
  dwfl_end(dwfl);
#else
  (void)image_path;
#endif
  return out;
}

std::string describe(const CodeLocation& where) {
  char offset[32];
  std::snprintf(offset, sizeof offset, "image+0x%llx",
                static_cast<unsigned long long>(where.offset));
  std::string out = where.symbol.empty() ? std::string(offset) : where.symbol;
  if (!where.file.empty()) {
    out += " at " + where.file;
    if (where.line > 0) out += ":" + std::to_string(where.line);
  }
  return out;
}

}  // namespace plc::host::fault

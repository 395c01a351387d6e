#include "fault/code_location.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#if PLC_HOST_HAVE_LIBDW
#include <elfutils/libdwfl.h>
#endif

namespace plc::host::fault {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string out = text;
  std::free(text);
  return out;
}

}  // namespace

CodeLocation locate_code(const std::string& image_path, uintptr_t load_base, uintptr_t address) {
  CodeLocation where;
  where.offset = address - load_base;
#if PLC_HOST_HAVE_LIBDW
  static const Dwfl_Callbacks callbacks = {
      .find_elf = nullptr,
      .find_debuginfo = dwfl_standard_find_debuginfo,
      .section_address = dwfl_offline_section_address,
      .debuginfo_path = nullptr,
  };
  Dwfl* dwfl = dwfl_begin(&callbacks);
  if (dwfl == nullptr) return where;
  Dwfl_Module* module =
      dwfl_report_elf(dwfl, "image", image_path.c_str(), -1, static_cast<GElf_Addr>(load_base),
                      false);
  dwfl_report_end(dwfl, nullptr, nullptr);
  if (module != nullptr) {
    const auto a = static_cast<Dwarf_Addr>(address);
    if (const char* name = dwfl_module_addrname(module, a)) where.symbol = demangle(name);
    if (Dwfl_Line* line = dwfl_module_getsrc(module, a)) {
      int lineno = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
        where.file = file;
        where.line = lineno;
      }
    }
  }
  dwfl_end(dwfl);
#else
  (void)image_path;
#endif
  return where;
}

std::string describe(const CodeLocation& where) {
  char offset[32];
  std::snprintf(offset, sizeof offset, "image+0x%llx", static_cast<unsigned long long>(where.offset));
  std::string out = where.symbol.empty() ? std::string(offset) : where.symbol;
  if (!where.file.empty()) {
    out += " at " + where.file;
    if (where.line > 0) out += ":" + std::to_string(where.line);
  }
  return out;
}

}  // namespace plc::host::fault

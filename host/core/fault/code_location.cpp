/*
 * Resolves addresses of loaded image code to symbol, source line and enclosing functions by
 * reading the image file through libdwfl. The vector form of locate_code does the work: it fills
 * in the offsets first, then asks for the symbol, the compilation unit, the line and the scopes of
 * each address. Each step may come up empty without spoiling the earlier ones, and describe prints
 * the best of what was found.
 */
#include "core/fault/code_location.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#if PLC_HOST_HAVE_LIBDW
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#endif

namespace plc::host::fault {
namespace {

#if PLC_HOST_HAVE_LIBDW
// __cxa_demangle allocates its result with malloc, hence the free. A name it cannot demangle, such
// as a plain C function's, is returned unchanged.
std::string demangle(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return name;
  std::string out = text;
  std::free(text);
  return out;
}

// The unit of `address` by walking the units' own address ranges: libdw's lookup misses
// units whose ranges are a DWARF 5 range list (clang's output).
Dwarf_Die* unit_by_ranges(Dwfl_Module* module, Dwarf_Addr address, Dwarf_Addr* bias) {
  Dwarf_Die* cu = nullptr;
  while ((cu = dwfl_module_nextcu(module, cu, bias)) != nullptr) {
    // The unit's ranges are in the file's own addresses, so the module's bias comes off first. A
    // range's end is exclusive.
    const Dwarf_Addr a = address - *bias;
    Dwarf_Addr base = 0, begin = 0, end = 0;
    ptrdiff_t offset = 0;
    while ((offset = dwarf_ranges(cu, offset, &base, &begin, &end)) > 0) {
      if (a >= begin && a < end) return cu;
    }
  }
  return nullptr;
}

// The names of the functions (inlined ones included) whose code holds `a`, innermost first.
std::vector<std::string> function_scopes(Dwarf_Die* cu, Dwarf_Addr a) {
  std::vector<std::string> out;
  Dwarf_Die* scopes = nullptr;
  // The scopes come innermost first in a malloc'd array, which is freed below. On failure n is not
  // positive and the loop does not run.
  const int n = dwarf_getscopes(cu, a, &scopes);
  for (int i = 0; i < n; ++i) {
    const int tag = dwarf_tag(&scopes[i]);
    if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) continue;
    Dwarf_Attribute attr;
    const char* name = nullptr;
    // dwarf_attr_integrate also follows an inlined instance to its abstract definition, where the
    // name is kept. The linkage name is preferred because it demangles to a signature with
    // parameter types; DW_AT_name is the bare name.
    if (dwarf_attr_integrate(&scopes[i], DW_AT_linkage_name, &attr) != nullptr) {
      name = dwarf_formstring(&attr);
    }
    if (name == nullptr && dwarf_attr_integrate(&scopes[i], DW_AT_name, &attr) != nullptr) {
      name = dwarf_formstring(&attr);
    }
    if (name != nullptr) out.push_back(demangle(name));
  }
  std::free(scopes);
  return out;
}
#endif

}  // namespace

CodeLocation locate_code(const std::string& image_path, uintptr_t load_base, uintptr_t address) {
  return locate_code(image_path, load_base, std::vector<uintptr_t>{address}).front();
}

std::vector<CodeLocation> locate_code(const std::string& image_path, uintptr_t load_base,
                                      const std::vector<uintptr_t>& addresses) {
  std::vector<CodeLocation> out(addresses.size());
  // Done before anything that can fail, so each early return still hands back usable offsets.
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
  // Reporting the file at load_base lets the absolute addresses be looked up as they are. A null
  // module skips the loop, and dwfl_end still runs.
  Dwfl_Module* module = dwfl_report_elf(dwfl, "image", image_path.c_str(), -1,
                                        static_cast<GElf_Addr>(load_base), false);
  dwfl_report_end(dwfl, nullptr, nullptr);
  for (size_t i = 0; module != nullptr && i < addresses.size(); ++i) {
    CodeLocation& where = out[i];
    const auto a = static_cast<Dwarf_Addr>(addresses[i]);
    if (const char* name = dwfl_module_addrname(module, a)) where.symbol = demangle(name);
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = dwfl_module_addrdie(module, a, &bias);
    if (cu == nullptr) cu = unit_by_ranges(module, a, &bias);
    if (cu == nullptr) continue;
    if (Dwarf_Line* line = dwarf_getsrc_die(cu, a - bias)) {
      int lineno = 0;
      if (const char* file = dwarf_linesrc(line, nullptr, nullptr)) {
        where.file = file;
        // A name the source gave relative (a program body's own `#line`) is shown as given,
        // not joined to the build directory.
        Dwarf_Attribute attr;
        const char* dir = dwarf_formstring(dwarf_attr(cu, DW_AT_comp_dir, &attr));
        const std::string prefix = dir != nullptr ? std::string(dir) + "/" : std::string();
        // With the build directory `/build`, `/build/src/main.st` becomes `src/main.st`; a file
        // outside that directory keeps its full path.
        if (!prefix.empty() && where.file.compare(0, prefix.size(), prefix) == 0) {
          where.file.erase(0, prefix.size());
        }
        if (dwarf_lineno(line, &lineno) == 0) where.line = lineno;
      }
    }
    where.scopes = function_scopes(cu, a - bias);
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
  // The offset stands in for a missing symbol only, so a known file and line are still appended to
  // it.
  std::string out = where.symbol.empty() ? std::string(offset) : where.symbol;
  if (!where.file.empty()) {
    out += " at " + where.file;
    if (where.line > 0) out += ":" + std::to_string(where.line);
  }
  return out;
}

}  // namespace plc::host::fault

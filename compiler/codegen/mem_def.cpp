// mem_def.h: the three located areas as unions of element arrays and, per run of located
// variables of one size without gaps, a record that names them at their offsets.
#include <algorithm>

#include "codegen/codegen.h"
#include "codegen/text.h"

namespace plcc::codegen {

using namespace plcc::project;

namespace {

// Any letter other than B, W and D falls through to the 64-bit type. Bits do not come here, as the
// caller writes them as bit-fields.
std::string element_c(char size) {
  return size == 'B' ? "uint8_t" : size == 'W' ? "uint16_t" : size == 'D' ? "uint32_t" : "uint64_t";
}

std::string unit_name(char size) {
  return size == 'B'   ? "bytes"
         : size == 'W' ? "words"
         : size == 'D' ? "double words"
                       : "long words";
}

// Located variables of one area in address order, cut into runs without gaps of one
// element size.
std::vector<std::vector<const Var*>> area_groups(const Project& p, char area) {
  // The pointers refer to the project's own globals and are valid only as long as that vector is
  // unchanged.
  std::vector<const Var*> vs;
  for (const Var& v : p.globals) {
    if (v.at && v.at->area == area) vs.push_back(&v);
  }
  // A negative bit counts as 0, so variables without a bit number sort by byte alone. The stable
  // sort keeps the declaration order for variables at the same address, which makes the output
  // repeatable.
  std::stable_sort(vs.begin(), vs.end(), [](const Var* x, const Var* y) {
    return std::pair(x->at->byte, std::max(x->at->bit, 0)) <
           std::pair(y->at->byte, std::max(y->at->bit, 0));
  });
  std::vector<std::vector<const Var*>> groups;
  for (const Var* v : vs) {
    if (!groups.empty() && groups.back().back()->at->size == v->at->size) {
      const Var* last = groups.back().back();
      if (v->at->size == 'X') {
        // Bits are compared by their absolute number, so a run may cross a byte border: bit 7 of
        // byte 0 is 7 and bit 0 of byte 1 is 8, which are neighbours.
        if (v->at->byte * 8 + uint64_t(v->at->bit) ==
            last->at->byte * 8 + uint64_t(last->at->bit) + 1) {
          groups.back().push_back(v);
          continue;
        }
      } else if (v->at->byte == last->at->byte + last->size()) {
        groups.back().push_back(v);
        continue;
      }
    }
    // A gap, a change of element size or an address already taken starts a new run. Two variables
    // at one address thus land in separate structs of the union and overlap as intended by their
    // locations.
    groups.push_back({v});
  }
  return groups;
}

}  // namespace

std::string render_mem_def(const Project& p) {
  std::string o;
  auto sz = [&](int a) { return std::to_string(p.area_size[a]); };
  o += wrap_comment("Located areas of " + p.title + ": inputs (%I, " + sz(0) +
                    " bytes), markers (%M, " + sz(1) + " bytes) and outputs (%Q, " + sz(2) +
                    " bytes). Generated.");
  o += "#ifndef MEM_DEF_H\n#define MEM_DEF_H\n\n#include \"iec_std_types.h\"\n\n";
  bool forces = false;
  for (const Program& prog : p.programs) forces = forces || prog.has_table_forces();
  // The macro is defined if any program has table forces, the same test by which the task entries
  // get their calls to plc_force_members_apply.
  if (forces) {
    o += "/* Members of structures, arrays and blocks are forced through the runtime's table. */\n"
         "#define PLC_FORCED_MEMBERS 1\n\n";
  }
  o += "PLC_EXTERN_C_BEGIN\n\n";
  // Collected while the structs are written but emitted last, because offsetof needs the finished
  // union type.
  std::string asserts;
  for (char area : {'I', 'M', 'Q'}) {
    // The size should be a multiple of 8. With 8-byte alignment an area of 12 bytes would be
    // padded to 16 and fail the size assert below.
    uint32_t size = p.area_size[area_index(area)];
    std::string tname = area_type(area);
    o += "typedef union {\n";
    o += "  uint64_t L[" + std::to_string(size / 8) + "];\n";
    o += "  uint32_t D[" + std::to_string(size / 4) + "];\n";
    o += "  uint16_t W[" + std::to_string(size / 2) + "];\n";
    o += "  uint8_t B[" + std::to_string(size) + "];\n";
    o += "  uint8_t X[" + std::to_string(size) + "];\n";
    // Counts across all runs of the area, because the members of anonymous structs share the
    // union's scope and their filler names must differ.
    int rev = 0;
    for (const auto& g : area_groups(p, area)) {
      const Var* first = g.front();
      o += "  struct {\n";
      char sl = first->at->size;
      if (sl == 'X') {
        // Whole bytes are skipped with an array and the remaining bits with an unnamed bit-field.
        // A run starting at byte 2, bit 3 gets a filler of 2 bytes, then 3 unnamed bits, then its
        // first variable. No offset assert follows, as offsetof cannot be applied to a bit-field.
        if (first->at->byte) {
          o += "    uint8_t rev" + std::to_string(++rev) + "[" + std::to_string(first->at->byte) +
               "];\n";
        }
        if (first->at->bit) o += "    uint8_t : " + std::to_string(first->at->bit) + ";\n";
        for (const Var* v : g) o += "    BOOL " + v->ident + " : 1;\n";
      } else {
        // The filler is counted in elements: a run of words starting at byte 10 is preceded by 5
        // words.
        uint64_t n = first->at->byte / unit_of(sl);
        if (n) {
          o += "    " + element_c(sl) + " rev" + std::to_string(++rev) + "[" + std::to_string(n) +
               "];\n";
        }
        for (const Var* v : g) o += "    " + v->type + " " + v->ident + ";\n";
        std::string cond =
            "offsetof(" + tname + ", " + first->ident + ") == " + std::to_string(first->at->byte);
        // Checking the last variable as well as the first shows that no padding crept in between
        // them.
        if (g.size() > 1) {
          cond += " && offsetof(" + tname + ", " + g.back()->ident +
                  ") == " + std::to_string(g.back()->at->byte);
        }
        asserts += "PLC_STATIC_ASSERT(" + cond + ", \"" + tname + " " + unit_name(sl) + "\");\n";
      }
      o += "  };\n";
    }
    o += "} " + tname + ";\n\n";
  }
  for (char area : {'I', 'M', 'Q'}) o += "extern " + area_type(area) + " " + area_obj(area) + ";\n";
  o += "\nPLC_EXTERN_C_END\n\n";
  for (char area : {'I', 'M', 'Q'}) {
    o += "PLC_STATIC_ASSERT(sizeof(" + area_type(area) +
         ") == " + std::to_string(p.area_size[area_index(area)]) + ", \"" + area_type(area) +
         " size\");\n";
  }
  o += asserts;
  o += "\n#endif\n";
  return o;
}

}  // namespace plcc::codegen

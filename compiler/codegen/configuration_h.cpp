// configuration.h: the resource record, the system record, each program's record and
// entries, and the size asserts that tie the records to the layout the tables assume.
#include <algorithm>
#include <set>

#include "codegen/codegen.h"
#include "codegen/text.h"
#include "project/types.h"

namespace plcc::codegen {

using namespace plcc::project;

namespace {

// Rounds x up to the next multiple of a by integer division, so align(5, 4) is 8 and align(8, 4)
// stays 8. The alignment must not be zero.
uint64_t align(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }

using Field = std::pair<uint64_t, uint64_t>;  // size, alignment

// Repeats the layout rule of a C struct: each field starts at a multiple of its own alignment, and
// the total is padded to the largest one. Fields {8, 4} and {2, 1} end at 10 and give 12. An empty
// list gives 1, the size of the placeholder byte that render_configuration_h writes into an empty
// record.
uint64_t record_size(const std::vector<Field>& fields) {
  uint64_t off = 0, maxa = 1;
  for (auto [s, a] : fields) {
    off = align(off, a) + s;
    maxa = std::max(maxa, a);
  }
  return fields.empty() ? 1 : align(off, maxa);
}

// Size and alignment of one wrapper in the resource record. An elementary type takes its value
// plus one byte for the force flag, padded to the value's alignment: 4 bytes aligned to 4 become
// 8. A reference takes 12 bytes with 4-byte pointers and 24 with 8-byte ones. The type must be a
// known elementary one, as the lookup result is used directly.
Field field_layout(const Var& v, uint64_t ptr) {
  if (v.is_ref()) return {align(2 * ptr + 1, ptr), ptr};  // handle, object, index, padding
  const project::ElementaryType* e = project::elementary(v.type);
  return {align(e->size + 1, e->align), e->align};
}

// Layout of a system variable's wrapper: the value, two single bytes and a pointer. For a 4-byte
// value and 8-byte pointers the offsets are 0, 4, 5 and 8, giving 16 bytes aligned to 8; with
// 4-byte pointers the result is 12 aligned to 4.
Field sys_layout(const Var& v, uint64_t ptr) {
  const project::ElementaryType* e = project::elementary(v.type);
  return {record_size({{e->size, e->align}, {1, 1}, {1, 1}, {ptr, ptr}}),
          std::max<uint64_t>(e->align, ptr)};
}

// Computes the expected record size for both pointer widths and writes an assert that the target
// compiler checks, so the generator need not know the target. The field list must hold the emitted
// fields in their emitted order, since padding depends on it.
template <typename Layout>
std::string size_assert(const std::string& type, const std::vector<const Var*>& fields,
                        Layout layout, const std::string& message) {
  uint64_t sizes[2];
  for (int k = 0; k < 2; ++k) {
    std::vector<Field> fl;
    for (const Var* v : fields) fl.push_back(layout(*v, k == 0 ? 4 : 8));
    sizes[k] = fields.empty() ? 1 : record_size(fl);
  }
  // Equal sizes give a plain number. Otherwise the assert picks by pointer width: a record of one
  // reference gives "(sizeof(void*) == 4 ? 12 : 24)".
  std::string expr = sizes[0] == sizes[1] ? std::to_string(sizes[0])
                                          : "(sizeof(void*) == 4 ? " + std::to_string(sizes[0]) +
                                                " : " + std::to_string(sizes[1]) + ")";
  return "PLC_STATIC_ASSERT(sizeof(" + type + ") == " + expr + ", \"" + message + "\");\n";
}

}  // namespace

std::string render_configuration_h(const Project& p) {
  std::string o;
  std::string title = p.title;
  // The cast matters because toupper is undefined for a negative char, which a non-ASCII title can
  // start with.
  if (!title.empty()) title[0] = char(std::toupper(static_cast<unsigned char>(title[0])));
  o += wrap_comment(title + "'s configuration: resource, task glue and located areas. Generated.");
  o += "#ifndef CONFIGURATION_H\n#define CONFIGURATION_H\n\n";
  // The set merges the fixed headers with those of the blocks and the project, so a header named
  // twice appears once.
  std::set<std::string> inc = {"common_def.h", "mem_def.h", "plc_vars.h"};
  for (const std::string& h : block_headers(p)) inc.insert(h);
  for (const std::string& h : p.includes) inc.insert(h);
  for (const std::string& h : inc) o += "#include \"" + h + "\"\n";
  o += "\nPLC_EXTERN_C_BEGIN\n\n";
  const std::vector<Var>& gl = p.globals;
  size_t n_loc = 0;
  std::set<char> areas_used;
  for (const Var& v : gl) {
    if (v.at) {
      ++n_loc;
      areas_used.insert(v.at->area);
    }
  }
  std::string where;
  // The comment names the area only if every global is located and all share one area. Otherwise
  // it says that none is located or gives the count, as in "2 of 5 located".
  if (!gl.empty() && n_loc == gl.size() && areas_used.size() == 1) {
    where = ", all located in the " + area_word(*areas_used.begin()) + " area";
  } else if (n_loc == 0) {
    where = ", none located";
  } else {
    where = ", " + std::to_string(n_loc) + " of " + std::to_string(gl.size()) + " located";
  }
  o += wrap_comment("Global variables of resource " + p.resource + where + ".");
  o += "typedef struct {\n";
  // Collects exactly the variables that get a field below, in the same order, for the size assert
  // at the end. A change to which fields are emitted must change this list too.
  std::vector<const Var*> record;
  for (const Var& v : gl) {
    if (v.is_ref()) {
      o += "  " + v.type + " " + v.ident + ";\n";
    } else if (v.constant) {
      continue;
    } else {
      o += "  " + wrapper(v.type) + " " + v.ident + ";\n";
    }
    record.push_back(&v);
  }
  // C does not allow a struct without members. The single byte also gives the size of 1 that the
  // assert expects for an empty record.
  if (record.empty()) o += "  uint8_t unused__;\n";
  o += "} " + res_type(p) + ";\n\n";
  o += "extern " + res_type(p) + " " + res_obj(p) + ";\n\n";
  if (!p.sysvars.empty()) {
    o += wrap_comment("System variables of resource " + p.resource + ", bound by name at start.");
    o += "typedef struct {\n";
    for (const Var& v : p.sysvars) o += "  " + wrapper(v.type, 'o') + " " + v.ident + ";\n";
    o += "} " + sys_type(p) + ";\n\n";
    o += "extern " + sys_type(p) + " " + sys_obj(p) + ";\n\n";
  }
  for (const Program& prog : p.programs) {
    std::vector<std::string> parts;
    std::vector<std::string> ext_names;
    for (const External& e : prog.externals) ext_names.push_back(e.var->name);
    if (!ext_names.empty()) {
      parts.push_back("references to the resource's " + join_names(ext_names) +
                      ", bound by the task's init");
    }
    if (!prog.vars.empty()) {
      std::vector<std::string> names;
      for (const Var& v : prog.vars) names.push_back(v.ident);
      parts.push_back("variables " + join_names(names));
    }
    if (!prog.blocks.empty()) {
      std::vector<std::string> names;
      for (const Block& b : prog.blocks) names.push_back(b.name + " (" + b.type + ")");
      parts.push_back("block instances " + join_names(names));
    }
    std::string desc;
    for (size_t k = 0; k < parts.size(); ++k) desc += (k ? "; " : "") + parts[k];
    if (parts.empty()) desc = "no variables";
    o += wrap_comment("Program " + prog.name + ": " + desc + ".");
    o += "typedef struct {\n";
    int fields = 0;
    // Fields follow the program's member order rather than being grouped by kind, so the lists of
    // externals, variables and blocks are searched by name for each member.
    for (const Member& m : prog.order) {
      if (m.kind == Member::Kind::external) {
        auto it = std::find_if(prog.externals.begin(), prog.externals.end(),
                               [&](const External& e) { return e.var->name == m.name; });
        // An external that is not found or is constant gets no field, which is why the task's init
        // skips constants when binding.
        if (it == prog.externals.end() || it->var->constant) continue;
        o += "  " + wrapper(it->var->type, 'p') + " " + m.name + ";\n";
      } else if (m.kind == Member::Kind::var) {
        // Variables and blocks named in the member order must exist in their lists, as the
        // iterators are used without a check.
        auto it = std::find_if(prog.vars.begin(), prog.vars.end(),
                               [&](const Var& v) { return v.ident == m.name; });
        if (it->constant) continue;
        o += "  " + wrapper(it->type) + " " + m.name + ";\n";
      } else {
        auto it = std::find_if(prog.blocks.begin(), prog.blocks.end(),
                               [&](const Block& b) { return b.name == m.name; });
        o += "  " + it->type + "_t " + m.name + ";\n";
      }
      // Reached only when a field was written, since the skipped members continue past it; a
      // program of constants alone therefore still gets the placeholder byte.
      ++fields;
    }
    if (!fields) o += "  uint8_t unused__;\n";
    o += "} " + prog.name + ";\n\n";
    o += wrap_comment("The instance of " + prog.name + " that task " + prog.task + " runs.");
    o += "extern " + prog.name + " " + prog.instance + ";\n\n";
    std::string low = lower(prog.name);
    o += "PlcAppRet " + low + "_init__(" + prog.name + "* data__);\n";
    o += "void " + low + "_body__(" + prog.name + "* data__);\n\n";
  }
  o += "PlcAppRet " + res_init(p) + "(void);\n";
  for (const Task& t : p.tasks) {
    o += "PlcAppRet task_" + t.name + "_init(void);\n";
    o += "int32_t task_" + t.name + "_run(void);\n";
    o += "int32_t task_" + t.name + "_trigger(void);\n";
  }
  o += "\nPLC_EXTERN_C_END\n\n";
  // The asserts need the complete record types, so they come after the typedefs.
  o += size_assert(res_type(p), record, field_layout, "resource record size");
  if (!p.sysvars.empty()) {
    std::vector<const Var*> sys;
    for (const Var& v : p.sysvars) sys.push_back(&v);
    o += size_assert(sys_type(p), sys, sys_layout, "system record size");
  }
  // These headers come after all the declarations, so they can use the records and instances
  // declared above.
  for (const std::string& h : p.late_includes) o += "\n#include \"" + h + "\"\n";
  o += "\n#endif\n";
  return o;
}

}  // namespace plcc::codegen

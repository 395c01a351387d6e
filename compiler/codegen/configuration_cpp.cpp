// configuration.cpp: the area objects, records and instances; the resource initialisation
// (bind libraries, clear the record, initial values, bind system variables, initialise the
// program instances, register the tasks); the task entries.
#include <set>

#include "codegen/codegen.h"
#include "codegen/text.h"
#include "project/types.h"
#include "sema/literals.h"

namespace plcc::codegen {

using namespace plcc::project;

namespace {

// Builds the phrase for the header comment of configuration.cpp. Each task gives one clause and
// the clauses are joined with "; ". A single task follows the head after a space, any other number
// after a colon, so two tasks read as the head, then ": A running program P every ...; B running
// no program every ...".
std::string task_summary(const Project& p) {
  std::vector<std::string> parts;
  for (const Task& t : p.tasks) {
    std::vector<std::string> progs;
    for (const Program* pr : t.programs) progs.push_back(pr->name);
    std::string what = progs.size() == 1 ? "program " + progs[0]
                       : !progs.empty()  ? "programs " + join_names(progs)
                                         : "no program";
    parts.push_back(t.name + " running " + what + " every " + format_us(t.interval_us));
  }
  size_t n = p.tasks.size();
  std::string head = number_word(n) + " cyclic task" + (n != 1 ? "s" : "");
  std::string joined;
  for (size_t k = 0; k < parts.size(); ++k) joined += (k ? "; " : "") + parts[k];
  return head + (n == 1 ? " " : ": ") + joined;
}

// What program bodies include besides configuration.h.
std::string body_includes(const Project& p) {
  // A set, so a header wanted by several libraries or blocks is included once and the order of the
  // includes does not depend on the order in which the project lists them.
  std::set<std::string> inc;
  for (const std::string& l : p.libraries) {
    for (auto h : project::library(l)->headers) inc.emplace(h);
  }
  for (const std::string& h : block_headers(p)) inc.insert(h);
  // One program whose body is not raw is enough to bring in plc_program.h.
  for (const Program& prog : p.programs) {
    if (!prog.raw_body) inc.insert("plc_program.h");
  }
  std::string o;
  for (const std::string& h : inc) o += "#include \"" + h + "\"\n";
  return o;
}

}  // namespace

// Returns one text per unit number, also for units that nothing falls to, so the number of texts
// depends on the units argument alone. A program whose unit lies outside 0 to units - 1 is
// rendered in none of them.
std::vector<std::string> render_units(const Project& p, int units,
                                      const std::vector<std::string>& definitions) {
  std::vector<std::string> out;
  for (int k = 0; k < units; ++k) {
    std::string o = wrap_comment("Unit " + std::to_string(k) + " of " + std::to_string(units) +
                                 " of " + p.title +
                                 ": the blocks, functions and programs whose names fall "
                                 "to it, so that editing one recompiles only its unit. "
                                 "Generated.");
    // The list of definitions may be shorter than the number of units; units past its end simply
    // have none.
    std::string defs = size_t(k) < definitions.size() ? definitions[k] : std::string();
    std::string progs;
    for (const Program& prog : p.programs)
      if (prog.unit == k) progs += render_program(p, prog);
    // Programs need the records and instances declared in configuration.h. Definitions alone get
    // by with st_pous.h, and an empty unit stays a lone comment without includes.
    if (!progs.empty()) {
      o += "#include \"configuration.h\"\n\n#include <string.h>\n\n" + body_includes(p);
    } else if (!defs.empty()) {
      o += "#include \"st_pous.h\"\n";
    }
    // Definitions stay outside the extern "C" block, while program bodies go inside it to match
    // the linkage their declarations get in configuration.h.
    o += defs;
    if (!progs.empty()) o += "\nextern \"C\" {\n" + progs + "\n}  // extern \"C\"\n";
    out.push_back(std::move(o));
  }
  return out;
}

std::string render_configuration_cpp(const Project& p) {
  std::string o = wrap_comment("Configuration of " + p.title + ": one resource, " +
                               task_summary(p) + ". Generated.");
  o += "#include \"configuration.h\"\n\n#include <string.h>\n\n";
  o += body_includes(p);
  o += "\nextern \"C\" {\n\n";
  for (char a : {'I', 'M', 'Q'}) o += area_type(a) + " " + area_obj(a) + ";\n";
  o += "\n" + res_type(p) + " " + res_obj(p) + ";\n";
  if (!p.sysvars.empty()) o += sys_type(p) + " " + sys_obj(p) + ";\n";
  o += "\n#include \"pous.inc\"\n\n";
  // The instances must be defined ahead of plc_vars.inc, because its rows take addresses inside
  // them, as they do for the resource, system and area objects above.
  for (const Program& prog : p.programs) o += prog.name + " " + prog.instance + ";\n";
  o += "\n#include \"plc_vars.inc\"\n\n";
  o += "PlcAppRet " + res_init(p) + "(void) {\n";
  // The generated code takes a non-null result of a binder as the name that is missing and returns
  // it before any record is touched. The first call declares the variable and the later ones reuse
  // it.
  for (size_t i = 0; i < p.libraries.size(); ++i) {
    std::string fn(project::library(p.libraries[i])->binder);
    o += std::string("  ") + (i == 0 ? "const char* missing" : "missing") + " = " + fn + "();\n";
    o += "  if (missing != nullptr) return PlcAppRet{kPlcApp_SysLibApiNotFound, missing};\n";
  }
  if (!p.libraries.empty()) o += "\n";
  // The record is cleared before the initial values are written; the other way round the memset
  // would wipe them.
  o += "  memset(&" + res_obj(p) + ", 0, sizeof(" + res_obj(p) + "));\n";
  for (const Var& v : p.globals) {
    // A variable without a location or an initial value keeps the zero from the memset.
    if (v.constant || !v.has_init) continue;
    if (v.is_ref()) {
      o += "  " + res_obj(p) + "." + v.ident + ".index = " + v.init_c + ";\n";
    } else if (!v.at) {
      o += "  " + res_obj(p) + "." + v.ident + ".value = " + v.init_c + ";\n";
    } else if (v.at->size == 'X') {
      // The initial value of a located variable goes into its area, not into its wrapper in the
      // record. A bit shares its byte with other bits, so it is set or cleared through its mask
      // instead of assigning the whole byte.
      std::string op = v.init_true ? "|= " + hex2(v.mask()) : "&= (uint8_t)~" + hex2(v.mask());
      o += "  " + area_obj(v.at->area) + ".B[" + std::to_string(v.at->byte) + "] " + op + ";\n";
    } else {
      o += "  " + area_obj(v.at->area) + "." + v.ident + " = " + v.init_c + ";\n";
    }
  }
  if (!p.sysvars.empty()) {
    o += "  memset(&" + sys_obj(p) + ", 0, sizeof(" + sys_obj(p) + "));\n";
    for (const Var& v : p.sysvars) {
      std::string w = sys_obj(p) + "." + v.ident;
      std::string id = sema::c_string(v.sys_id);
      // The lookup result becomes the data pointer and the call is handed the address of bit_mask
      // to fill in. A null pointer ends the initialisation with the name of the system variable,
      // so no task is registered with an unbound one.
      o += "  " + w + ".data = (" + v.type + "*)plc_find_sys_var(" + id + ", &" + w +
           ".bit_mask);\n";
      o += "  if (" + w + ".data == nullptr) return PlcAppRet{kPlcApp_SysVarNotFound, " + id +
           "};\n";
    }
  }
  // Program instances are initialised here, before retain recovery runs after start: an
  // init in the task's first cycle would overwrite recovered values.
  for (const Program& prog : p.programs) {
    // A program with nothing but externals gets no init call here; its references are bound in the
    // init entry of its task.
    if (!prog.vars.empty() || !prog.blocks.empty()) {
      o += "  " + lower(prog.name) + "_init__(&" + prog.instance + ");\n";
    }
  }
  o += "\n";
  // Tasks are registered last, once the record, the system variables and the instances are set up.
  // The first registration that returns non-zero stops the sequence and reports the task's name.
  for (const Task& t : p.tasks) {
    std::string n = t.name, q = sema::c_string(t.name);
    o += "  if (plc_create_task(" + q + ", " + std::to_string(t.priority) + ", " +
         std::to_string(t.interval_us) + ", task_" + n + "_init, task_" + n + "_run, task_" + n +
         "_trigger) != 0) {\n";
    o += "    return PlcAppRet{kPlcApp_CreateTaskFailed, " + q + "};\n  }\n";
  }
  o += "  return PlcAppRet{kPlcApp_Success, nullptr};\n}\n\n";
  // A fixed name for callers that do not know the resource, whose own init function has a name
  // derived from the project.
  o += "PlcAppRet configuration_default_init(void) { return " + res_init(p) + "(); }\n";
  for (const Task& t : p.tasks) {
    const std::string& n = t.name;
    o += "\nPlcAppRet task_" + n + "_init(void) {\n";
    for (const Program* prog : t.programs) {
      for (const External& e : prog->externals) {
        const Var& g = *e.var;
        // Constants have no member in the program's record, as configuration.h leaves them out, so
        // there is nothing to bind.
        if (g.constant) continue;
        const std::string& inst = prog->instance;
        if (g.is_sys()) {
          // The cache of a system variable is the wrapper's value and force flag.
          o += "  " + inst + "." + g.name + ".cache.value = " + sys_obj(p) + "." + g.ident +
               ".value;\n";
          o += "  " + inst + "." + g.name + ".cache.is_force = " + sys_obj(p) + "." + g.ident +
               ".is_force;\n";
          o += "  " + inst + "." + g.name + "._o = &" + sys_obj(p) + "." + g.ident + ";\n";
        } else {
          // The program gets a copy of the whole wrapper as its cache and a pointer to the shared
          // one. Both are set here so that the first cycle starts from the current resource value.
          o += "  " + inst + "." + g.name + ".cache = " + res_obj(p) + "." + g.ident + ";\n";
          o += "  " + inst + "." + g.name + "._t = &" + res_obj(p) + "." + g.ident + ";\n";
        }
      }
    }
    o += "  return PlcAppRet{kPlcApp_Success, nullptr};\n}\n\n";
    o += "int32_t task_" + n + "_run(void) {\n";
    // Forced members hold their forced values when the programs start and when they end.
    bool forces = false;
    // The two calls around the bodies are emitted if at least one program of this task has table
    // forces; other tasks do not pay for them.
    for (const Program* prog : t.programs) forces = forces || prog->has_table_forces();
    if (forces) o += "  plc_force_members_apply();\n";
    // The bodies run one after the other in the order of the task's program list.
    for (const Program* prog : t.programs) {
      o += "  " + lower(prog->name) + "_body__(&" + prog->instance + ");\n";
    }
    if (forces) o += "  plc_force_members_apply();\n";
    o += "  return 0;\n}\n\n";
    o += "int32_t task_" + n + "_trigger(void) { return 0; }\n";
  }
  o += "\n}  // extern \"C\"\n";
  return o;
}

}  // namespace plcc::codegen

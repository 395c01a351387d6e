// pous.inc: per program its _init__ (clear the record, initial values, block initialisation
// and parameters) and its _body__ (an accessor per external and variable, a reference per
// block instance, then the body's statements after a #line naming their file).
#include <algorithm>

#include "codegen/codegen.h"
#include "codegen/text.h"
#include "sema/literals.h"

namespace plcc::codegen {

using namespace plcc::project;

namespace {

// The accessor a program body uses for `v`, reached through `ref` (the wrapper's address).
std::string access_decl(const Var& v, const std::string& ref) {
  // Tested before `at`, so a system variable gets a SysVar even when it also has a location.
  if (v.owner == Owner::system) return "plc::SysVar<" + wrapper(v.type, 'o') + ">{" + ref + "}";
  if (!v.at) return "plc::Var<" + wrapper(v.type) + ">{" + ref + "}";
  // A bit has no address of its own, so its accessor takes the byte that holds it, in the area's B
  // array, and a mask for the bit.
  if (v.at->size == 'X') {
    return "plc::LocatedBit{" + ref + ", &" + area_obj(v.at->area) + ".B[" +
           std::to_string(v.at->byte) + "], " + hex2(v.mask()) + "}";
  }
  return "plc::Located<" + wrapper(v.type) + ">{" + ref + ", &" + area_obj(v.at->area) + "." +
         v.ident + "}";
}

}  // namespace

std::string render_program(const Project& p, const Program& prog) {
  std::string o;
  {
    std::string low = lower(prog.name);
    std::string comment = sema::trim(prog.comment);
    std::string head = "Program " + prog.name + " (its record is declared in configuration.h)";
    o += "\n";
    o += wrap_comment(comment.empty() ? head + "." : head + ": " + comment);
    o += "\n";
    o += "PlcAppRet " + low + "_init__(" + prog.name + "* data__) {\n";
    if (!prog.vars.empty() || !prog.blocks.empty()) {
      // This must stay the first statement: it would wipe the initial values and block state
      // written below. It clears the whole record, the externals' pointers included, so those have
      // to be set after _init__ has run.
      o += "  memset(data__, 0, sizeof(*data__));\n";
      for (const Var& v : prog.vars) {
        if (v.has_init) o += "  data__->" + v.ident + ".value = " + v.init_c + ";\n";
      }
      for (const Block& b : prog.blocks) {
        // The block's own _init__ goes first, so that a parameter replaces whatever value _init__
        // gave the same field.
        o += "  " + b.type + "_init__(&data__->" + b.name + ");\n";
        for (const BlockParam& bp : b.params) {
          o += "  data__->" + b.name + "." + bp.field + " = " +
               (bp.ref ? res_obj(p) + "." + bp.ref->ident : bp.c_value) + ";\n";
        }
      }
    } else {
      o += "  (void)data__;\n";
    }
    o += "  return PlcAppRet{kPlcApp_Success, nullptr};\n}\n\n";
    // A raw body is appended as it stands, so it has to bring its own function header, accessors
    // and closing brace.
    if (prog.raw_body) return o + *prog.raw_body;
    o += "void " + low + "_body__(" + prog.name + "* data__) {\n";
    for (const Member& m : prog.order) {
      if (m.kind == Member::Kind::external) {
        auto it = std::find_if(prog.externals.begin(), prog.externals.end(),
                               [&](const External& e) { return e.var->name == m.name; });
        if (it == prog.externals.end()) continue;
        const Var& g = *it->var;
        // A constant needs no storage: its initial value becomes a constexpr, which the body can
        // use without reading the record.
        if (g.constant) {
          o += "  [[maybe_unused]] constexpr " + g.type + " " + m.name + " = " + g.init_c + ";\n";
          continue;
        }
        // The pointer has to match the wrapper that access_decl() names: `_o` goes with the 'o'
        // wrapper of a system variable, `_t` with the ordinary one.
        std::string ref = g.is_sys() ? "data__->" + m.name + "._o" : "data__->" + m.name + "._t";
        o += "  [[maybe_unused]] const auto " + m.name + " = " + access_decl(g, ref) + ";\n";
      } else if (m.kind == Member::Kind::var) {
        auto it = std::find_if(prog.vars.begin(), prog.vars.end(),
                               [&](const Var& v) { return v.ident == m.name; });
        o += "  [[maybe_unused]] const auto " + m.name + " = " +
             access_decl(*it, "&data__->" + m.name) + ";\n";
      } else {
        auto it = std::find_if(prog.blocks.begin(), prog.blocks.end(),
                               [&](const Block& b) { return b.name == m.name; });
        // A reference, not a copy, so that the block's state stays in the record after the body
        // returns.
        o += "  [[maybe_unused]] " + it->type + "_t& " + m.name + " = data__->" + m.name + ";\n";
      }
    }
    if (prog.order.empty()) o += "  (void)data__;\n";
    o += "#line 1 \"" + prog.body_file + "\"\n";
    o += prog.body_text;
    // Without the newline, a body ending in a // comment would swallow the closing brace.
    if (!prog.body_text.empty() && prog.body_text.back() != '\n') o += "\n";
    o += "}\n";
  }
  return o;
}

// A program whose unit is 0 or more is left out here.
std::string render_pous(const Project& p) {
  std::string o =
      wrap_comment("Programs of " + p.title + ". Generated; included by configuration.cpp.");
  for (const Program& prog : p.programs)
    if (prog.unit < 0) o += render_program(p, prog);
  return o;
}

}  // namespace plcc::codegen

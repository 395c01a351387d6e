// plc_vars.inc: the index enumeration, the retain identifiers, var_list, retain_list and
// tag_list, all from the one variable list, so they cannot disagree.
#include <algorithm>
#include <map>
#include <set>

#include "codegen/codegen.h"
#include "codegen/text.h"
#include "sema/literals.h"

namespace plcc::codegen {

using namespace plcc::project;

// The enumeration and the rows of var_list are both written by walking p.var_list in order, with
// the retain identifier in front at index 0. An enumerator is therefore also the position of its
// row, and the retain and tag tables refer to variables by it.
std::string render_plc_vars(const Project& p) {
  std::string o = wrap_comment("Descriptor tables of " + p.title +
                               ". Generated; included by configuration.cpp.") +
                  "\n";
  o += "enum PlcVarIndex {\n  alias_retain_unique_id = 0,\n";
  for (const Var* v : p.var_list) o += "  " + v->enumerator + ",\n";
  o += "  kNumOfPlcVarIndex\n};\n\n";
  if (p.retain_id_old) {
    o += "/* Identifiers of this project's retain layout and of the previous one. */\n";
  } else {
    o += "/* Identifier of this project's retain layout; no previous layout. */\n";
  }
  o += "const uint64_t retain_unique_id = " + hex16(p.retain_id) + "ull;\n";
  o += "const uint64_t retain_unique_id_old = " +
       (p.retain_id_old ? hex16(p.retain_id_old) + "ull" : std::string("0")) + ";\n\n";

  // Located resource variables are rows of one macro per type and area.
  std::map<std::string, std::set<char>> macro_areas;
  // Collected ahead of the rows, because a macro's name depends on whether its type occurs in more
  // than one area.
  for (const Var* v : p.var_list) {
    if (v->owner == Owner::resource && v->at) macro_areas[v->type].insert(v->at->area);
  }
  std::vector<std::pair<std::string, std::string>> macros;
  std::string rows;
  const std::string r = res_obj(p);
  for (const Var* v : p.var_list) {
    if (v->owner == Owner::resource && v->at) {
      std::string m = "PLC_VAR_" + v->type;
      if (macro_areas[v->type].size() != 1) m += "_" + std::string(1, v->at->area);
      bool known =
          std::any_of(macros.begin(), macros.end(), [&](const auto& x) { return x.first == m; });
      // The first variable of a type and area defines the macro, including its element array and
      // size. Later ones reuse it, so they must be located with the same size letter.
      if (!known) {
        std::string obj = area_obj(v->at->area);
        if (v->at->size == 'X') {
          macros.emplace_back(m, "#define " + m + "(name, byte, mask) \\\n  {&" + r +
                                     ".name.value, 1, &" + r + ".name.is_force, \\\n   {&" + obj +
                                     ".B[byte]}, {mask}, false}\n");
        } else {
          char sl = v->at->size;
          std::string arr = sl == 'B' ? "B" : std::string(1, sl);
          std::string par = sl == 'B' ? "byte" : sl == 'W' ? "word" : sl == 'D' ? "dword" : "lword";
          macros.emplace_back(m, "#define " + m + "(name, " + par + ") \\\n  {&" + r +
                                     ".name.value, " + std::to_string(v->size()) + ", &" + r +
                                     ".name.is_force, \\\n   {&" + obj + "." + arr + "[" + par +
                                     "]}, {0}, false}\n");
        }
      }
      if (v->at->size == 'X') {
        rows += "    " + m + "(" + v->ident + ", " + std::to_string(v->at->byte) + ", " +
                hex2(v->mask()) + "),\n";
      } else {
        // The row holds an element index, not a byte offset: a word at byte 10 is written as 5,
        // since the macro indexes the W array.
        rows += "    " + m + "(" + v->ident + ", " +
                std::to_string(v->at->byte / unit_of(v->at->size)) + "),\n";
      }
    } else if (!v->storage.empty()) {
      // A variable inside an instance's storage has no wrapper and so no force flag of its own.
      // Its row points to the common plc_forced_member if it is forced through the table, and to
      // null if it cannot be forced.
      rows += "    {&" + v->instance + "." + v->storage + ", " + std::to_string(v->size()) +
              (v->force_by_table ? ", &plc_forced_member" : ", nullptr") +
              ", {nullptr}, {0}, false},\n";
    } else if (v->is_sys()) {
      // The table is constant, but the data pointer and mask are known only once the resource init
      // has bound the variable. The row therefore holds the addresses of those two fields and
      // stays valid before and after binding.
      std::string w = value_ref(p, *v);
      rows += "    {&" + w + ".value, " + std::to_string(v->size()) + ", &" + w +
              ".is_force, {.data_ptr = (void**)&" + w + ".data}, {.bit_mask_ptr = &" + w +
              ".bit_mask}, true},\n";
    } else {
      std::string w = value_ref(p, *v);
      rows += "    {&" + w + ".value, " + std::to_string(v->size()) + ", &" + w +
              ".is_force, {nullptr}, {0}, false},\n";
    }
  }
  for (const auto& m : macros) o += m.second;
  if (!macros.empty()) o += "\n";
  // With static checks the dimension is left open, so the compiler counts the rows and the assert
  // below can find a missing one. With the dimension given, missing rows would be filled with
  // zeros unnoticed.
  std::string dim = p.static_checks ? "" : "kNumOfPlcVarIndex";
  o += "const MonitorVarDesc var_list[" + dim + "] = {\n";
  // This row must stay first, to match alias_retain_unique_id = 0 in the enumeration.
  o += "    {(void*)&retain_unique_id, 8, nullptr, {nullptr}, {0}, false},\n";
  o += rows;
  o += "};\nconst uint32_t var_list_size = kNumOfPlcVarIndex;\n\n";
  // The identifier sits at offset 0 in both the current and the previous layout; the other entries
  // carry their own offset in each.
  o += "const RetainVarDesc retain_list[] = {\n    {alias_retain_unique_id, 0, 0},\n";
  for (const Var* v : p.retained) {
    o += "    {" + v->enumerator + ", " + std::to_string(v->offset) + ", " +
         std::to_string(v->offset_old) + "},\n";
  }
  o += "};\nconst uint32_t retain_list_size = sizeof(retain_list) / sizeof(retain_list[0]);\n\n";
  if (!p.tags.empty()) {
    o += "const TagVarDesc tag_list[] = {\n";
    for (const Var* v : p.tags) {
      o += "    {" + sema::c_string(*v->tag) + ", {" + v->enumerator + ", 0, 0}},\n";
    }
    o += "};\nconst uint32_t tag_list_size = sizeof(tag_list) / sizeof(tag_list[0]);\n";
  } else {
    o += "/* No published tags. One unused element keeps the array well-formed. */\n";
    // The size of 0 keeps readers that go by tag_list_size away from the placeholder element.
    o += "const TagVarDesc tag_list[1] = {{nullptr, {0, 0, 0}}};\n";
    o += "const uint32_t tag_list_size = 0;\n";
  }
  if (p.static_checks) {
    o += "\n/* The tables agree with the index enumeration and with the sizes the generator "
         "placed. */\n";
    o += "static_assert(sizeof(var_list) / sizeof(var_list[0]) == kNumOfPlcVarIndex, "
         "\"var_list and PlcVarIndex\");\n";
    for (const Var* v : p.var_list) {
      // A variable with a record size is checked on its storage as a whole, as it has no value
      // field.
      if (v->record_size != 0) {
        o += "static_assert(sizeof(" + v->instance + "." + v->storage +
             ") == " + std::to_string(v->size()) + ", \"size of " + v->name + "\");\n";
      }
      if (!v->storage.empty()) continue;
      o += "static_assert(sizeof(" + value_ref(p, *v) + ".value) == " + std::to_string(v->size()) +
           ", \"size of " + v->name + "\");\n";
    }
    for (size_t k = 0; k < p.retained.size(); ++k) {
      const Var* a = p.retained[k];
      // Each retained variable must end at or before the next one's offset, and the last one at or
      // before 65536. This needs the list in rising offset order: with offsets 8 and 12, the first
      // gets the check 8 + sizeof(...) <= 12.
      uint32_t end = k + 1 < p.retained.size() ? p.retained[k + 1]->offset : 65536;
      std::string ref =
          a->storage.empty() ? value_ref(p, *a) + ".value" : a->instance + "." + a->storage;
      o += "static_assert(" + std::to_string(a->offset) + " + sizeof(" + ref +
           ") <= " + std::to_string(end) + ", \"retain offset of " + a->name + "\");\n";
    }
  }
  // The file is included into configuration.cpp, so the row macros are removed again to keep their
  // names from reaching the code after it.
  if (!macros.empty()) {
    o += "\n";
    for (const auto& m : macros) o += "#undef " + m.first + "\n";
  }
  return o;
}

std::string render_vars_json(const Project& p) {
  std::string o =
      "{\n  \"version\": 1,\n  \"image\": " + json_string(p.image) + ",\n  \"tasks\": [\n";
  for (size_t k = 0; k < p.tasks.size(); ++k) {
    const Task& t = p.tasks[k];
    o += "    {\n      \"name\": " + json_string(t.name) +
         ",\n      \"priority\": " + std::to_string(t.priority) +
         ",\n      \"interval_us\": " + std::to_string(t.interval_us) +
         (t.watchdog_us >= 0 ? ",\n      \"watchdog_us\": " + std::to_string(t.watchdog_us) : "") +
         "\n    }" + (k + 1 < p.tasks.size() ? "," : "") + "\n";
  }
  if (p.tasks.empty()) o.replace(o.size() - 2, 2, "[]");
  o += "  ],\n  \"vars\": [\n";
  // Location and tag are inserted as they come, so the caller must pass finished JSON: either null
  // or a string with its quotes. Name and type are quoted here. The last entry gets no comma.
  auto entry = [&](uint32_t index, const std::string& name, const std::string& type, uint32_t size,
                   bool forceable, const std::string& location, bool retain, bool system,
                   const std::string& tag, bool last) {
    o += "    {\n      \"index\": " + std::to_string(index) +
         ",\n      \"name\": " + json_string(name) + ",\n      \"type\": " + json_string(type) +
         ",\n      \"size\": " + std::to_string(size) +
         ",\n      \"forceable\": " + (forceable ? "true" : "false") +
         ",\n      \"location\": " + location +
         ",\n      \"retain\": " + (retain ? "true" : "false") +
         ",\n      \"system\": " + (system ? "true" : "false") + ",\n      \"tag\": " + tag +
         "\n    }" + (last ? "" : ",") + "\n";
  };
  // Entry 0 mirrors the first row of var_list, so an index in this file is the position in the
  // generated table. It is also the last entry when there are no variables.
  entry(0, "retain_unique_id", "LWORD", 8, false, "null", false, false, "null", p.var_list.empty());
  for (size_t k = 0; k < p.var_list.size(); ++k) {
    const Var* v = p.var_list[k];
    std::string loc = "null";
    // Bits are written as byte and bit, such as %QX2.3, and other sizes as the element index, so a
    // word at byte 10 of the marker area is %MW5.
    if (v->at) {
      loc = v->at->size == 'X'
                ? "\"%" + std::string(1, v->at->area) + "X" + std::to_string(v->at->byte) + "." +
                      std::to_string(v->at->bit) + "\""
                : "\"%" + std::string(1, v->at->area) + std::string(1, v->at->size) +
                      std::to_string(v->at->byte / unit_of(v->at->size)) + "\"";
    }
    // A variable can be forced if it has a wrapper, which an empty storage shows, or if it goes
    // through the force table. This agrees with the force pointer in its var_list row.
    entry(v->index, v->name, v->type, v->size(), v->storage.empty() || v->force_by_table, loc,
          v->retain, v->is_sys(), v->tag ? json_string(*v->tag) : "null",
          k + 1 == p.var_list.size());
  }
  o += "  ]";
  // The section is optional, so the comma that separates it from the variables is written here and
  // not after the bracket above.
  if (!p.st_sites.empty()) {
    o += ",\n  \"st_sites\": [\n";
    for (size_t k = 0; k < p.st_sites.size(); ++k) {
      o += "    {\"pou\": " + json_string(p.st_sites[k].first) +
           ", \"file\": " + json_string(p.st_sites[k].second) + "}" +
           (k + 1 < p.st_sites.size() ? "," : "") + "\n";
    }
    o += "  ]";
  }
  o += "\n}\n";
  return o;
}

}  // namespace plcc::codegen

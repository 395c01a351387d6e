// The parts of an ST project the project generator has no form for: the C++ of user types,
// function blocks and functions (st_pous.h), the records of a program's aggregate
// variables, and the variable list entries of every member of those aggregates.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "codegen/st_emit.h"
#include "project/model.h"
#include "sema/st_types.h"
#include "source/diagnostics.h"

namespace plcc::driver {

// An aggregate variable of a program (structure, array, user block instance): stored in a
// record of its own, `<Program>_<Var>_var_t` holding it as `v`.
struct Aggregate {
  std::string program;  // the [[program]] name
  const st::Symbol* symbol = nullptr;
  std::string record() const { return program + "_" + symbol->spelling + "_var"; }
};

// The lvalue type of a field or variable of `t`, declaring `name` (arrays as C arrays).
std::string declare(const st::Type& t, const std::string& name);

// st_pous.h: user types, blocks and functions, and the aggregate records. With `units` > 0
// the header only declares the blocks and functions: their definitions go to
// (*definitions)[unit_of(name, units)], one text per generated unit.
// The globals as blocks and functions reach them: the aggregate globals (stored in
// `st_globals`), and `st_global_<Name>()`, an accessor of each elementary global.
struct StGlobals {
  std::vector<const st::Symbol*> aggregates;
  std::string accessors;  // C++ defining the accessors, after configuration.h's records
};

// `file_names`: the names #line gives the .st files (st::StEmitter::name_files).
std::string render_st_pous(const st::CheckedModel& m, const std::vector<Aggregate>& aggregates,
                           const SourceManager& sources, Diagnostics& diags,
                           const std::map<uint32_t, std::string>* file_names = nullptr,
                           const StGlobals& globals = {}, int units = 0,
                           std::vector<std::string>* definitions = nullptr,
                           st::StEmitter::Sites* sites = nullptr);

// The generated unit a POU of this name falls to (a hash of the name, so that one POU's edit
// changes one unit's text), or -1 without units.
int unit_of(const std::string& name, int units);

// Adds the variable list entries of a value of type `t` at `path` (IEC) and `lvalue` (C,
// inside the instance `instance`).
void add_members(const st::Type& t, const std::string& path, const std::string& lvalue,
                 const std::string& instance, bool retain, std::vector<project::Var>& out);

// Whether the type is an elementary type once enumerations and subranges are their base.
bool is_stored_elementary(const st::Type& t);
const st::Type& stored_type(const st::Type& t);

}  // namespace plcc::driver

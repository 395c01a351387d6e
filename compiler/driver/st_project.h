// Structured Text sources of a project: read from the description's `sources`, checked as
// one program, and turned into what the project generator already takes. Before the checks
// of the description, ST globals become [[global]] tables and each bound ST program a
// [[program]] table with its variables; after them, each such program's body is the C++ the
// emitter makes of its statements, and the initial values are the ST ones.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codegen/st_emit.h"
#include "driver/st_units.h"
#include "project/description.h"
#include "project/model.h"
#include "sema/st_types.h"
#include "source/diagnostics.h"
#include "st/ast.h"

namespace plcc::driver {

struct StProject {
  bool active = false;  // the description names ST sources
  std::vector<std::unique_ptr<st::CompilationUnit>> units;
  std::unique_ptr<st::CheckedModel> model;
  // The [[program]] (by name) whose body is an ST PROGRAM.
  std::map<std::string, const st::PouModel*> bodies;
  // Every global by its upper-case name: the name its accessor has.
  std::map<std::string, std::string> globals;
  // Initial values of the ST globals, by declared name.
  std::map<std::string, const st::Symbol*> global_symbols;
  std::vector<Aggregate> aggregates;
  // The ST globals of structure, array or block types (plain storage in st_globals).
  std::vector<const st::Symbol*> global_aggregates;
  // Per program instance: each VAR_IN_OUT and the global its CONFIGURATION connects it to.
  std::map<std::string, std::map<const st::Symbol*, const st::Symbol*>> in_outs;
  std::string pous_header;  // st_pous.h, once finished
  // The .st files by file id, relative to the description's folder: what #line names, so
  // the generated files do not depend on where the project lies.
  std::map<uint32_t, std::string> file_names;
  // Generated units the blocks, functions and programs are spread over (plcc build
  // --units); 0: all in st_pous.h and pous.inc.
  int unit_count = 0;
  std::vector<std::string> unit_definitions;  // per unit, once finished
  // Where run-time events can happen: (POU, file) pairs, numbered as the code counts them.
  st::StEmitter::Sites sites;
};

// For sema::Options::complete_programs (context: the StProject): the aggregate variables
// of the ST programs as records, and every member of them and of their library blocks in
// the variable list.
void st_complete_programs(project::Project& p, void* context);

// Reads the sources and rewrites `desc`; false when something was reported as an error.
bool st_prepare(SourceManager& sources, project::Description& desc, Diagnostics& diags,
                StProject& st);

// Fills the bodies and initial values of a checked project; false on an error.
bool st_finish(const SourceManager& sources, StProject& st, project::Project& p,
               Diagnostics& diags);

// The text of st_rt.h, which the generated bodies include.
extern const char* const st_runtime_header;

}  // namespace plcc::driver

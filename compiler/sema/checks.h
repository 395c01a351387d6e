// The checks of a description, each a pass over the declared tables and the model: they
// build the typed model (resolved types, converted values, locations) and report every
// fault at its position. A model with no error reported is complete and consistent: the
// writers take it as it is.
#pragma once

#include <string>

#include "project/description.h"
#include "project/model.h"
#include "source/diagnostics.h"

namespace plcc::sema {

struct Options {
  std::string image;      // overrides project.name when not empty
  std::string lock_path;  // default: retain.lock beside the description
  // Runs after the programs are read, before the variable list is numbered (another front
  // end adds the members of its programs' aggregates there).
  void (*complete_programs)(project::Project& p, void* context) = nullptr;
  void* context = nullptr;
};

// All passes in order; false when any error was reported. The lock file is read into
// `sources` too, so that its errors name it.
bool analyse(SourceManager& sources, const project::Description& desc, const Options& options,
             project::Project& p, Diagnostics& diags);

// The passes, in the order analyse() runs them.
void check_project(const project::Description& d, const Options& o, project::Project& p,
                   Diagnostics& diags);
void check_tasks(const project::Description& d, project::Project& p, Diagnostics& diags);
void check_areas(const project::Description& d, project::Project& p, Diagnostics& diags);
void check_globals(const project::Description& d, project::Project& p, Diagnostics& diags);
void check_system_variables(const project::Description& d, project::Project& p, Diagnostics& diags);
void check_programs(const project::Description& d, project::Project& p, Diagnostics& diags);
void resolve_externals(project::Project& p, Diagnostics& diags);
void resolve_libraries(project::Project& p, Diagnostics& diags);
void check_locations(project::Project& p, Diagnostics& diags);
void check_tags(project::Project& p, Diagnostics& diags);
// The variable list, indexes and tags of a project without errors.
void number_variables(project::Project& p);
// Places the retained variables and decides the identifiers through the lock file.
void layout_retain(project::Project& p, SourceManager& sources, Diagnostics& diags);

bool is_identifier(std::string_view s);
// Identifier of a retain layout: the first 8 bytes (little-endian) of a SHA-256 of the
// image, resource and every item's name, type and offset; never 0.
uint64_t layout_id(const std::string& image, const std::string& resource,
                   const std::vector<project::LockItem>& items);

}  // namespace plcc::sema

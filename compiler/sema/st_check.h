// Syntax trees to the checked model: name resolution, types, constant folding, layouts and
// every check of the language, all errors of a run reported at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sema/st_types.h"
#include "source/diagnostics.h"
#include "st/ast.h"

namespace plcc::st {

// A global variable declared outside ST (project.toml): usable from ST like one of its own.
// `type` is an elementary type name (INT, REAL, STRING, ...).
struct ProjectGlobal {
  std::string name;
  std::string type;
  bool constant = false;
  bool retain = false;
  std::string location;
  SourcePos pos;
};

struct CheckOptions {
  std::vector<ProjectGlobal> project_globals;
  bool warn_unused = true;
};

// The units are annotated in place and must outlive the model. Never null; look at
// diags.has_errors() before generating code from it.
std::unique_ptr<CheckedModel> check(const std::vector<CompilationUnit*>& units,
                                    const CheckOptions& options, Diagnostics& diags);

}  // namespace plcc::st

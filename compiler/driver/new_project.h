// `plcc new DIR`: a starting project that builds against the installed runtime.
#pragma once

#include <string>

namespace plcc::driver {

struct NewProjectResult {
  bool ok = false;
  std::string name;
  std::string error;
};

// `self` is the path of the running plcc: installed as <prefix>/bin/plcc, the presets
// point at <prefix>.
// With `st`, the program is Structured Text (src/main.st) and the description names it.
NewProjectResult new_project(const std::string& directory, const std::string& name,
                             const std::string& self, bool st = false);

// The presets of a new project, for an installation at `prefix` of the package of kind
// `kind` (host or cortex-m7); an empty prefix: not run from an installation.
std::string new_presets(const std::string& prefix, const std::string& kind);

}  // namespace plcc::driver

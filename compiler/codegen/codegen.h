// The writers of the generated files, one per file, each a function of a checked model to
// the file's text. The text depends on the model alone (no time, no paths of this machine),
// so generating twice gives the same bytes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "project/model.h"

namespace plcc::codegen {

std::string render_mem_def(const project::Project& p);
std::string render_configuration_h(const project::Project& p);
std::string render_configuration_cpp(const project::Project& p);
std::string render_pous(const project::Project& p);
// One program's _init__ and _body__ (pous.inc holds those of the programs without a unit).
std::string render_program(const project::Project& p, const project::Program& prog);
// The generated units st_unit_0.cpp ... : unit k holds definitions[k] (C++ of the front
// end's blocks and functions, after st_pous.h) and the programs whose `unit` is k.
std::vector<std::string> render_units(const project::Project& p, int units,
                                      const std::vector<std::string>& definitions);
std::string render_plc_vars(const project::Project& p);
std::string render_vars_json(const project::Project& p);
std::string render_retain_lock(const project::Project& p);

// Every generated file of the output directory as (name, text), in writing order.
std::vector<std::pair<std::string, std::string>> render_all(const project::Project& p);

// Writes `text` unless the file already holds exactly it (so an unchanged description
// recompiles nothing); through a temporary file and a rename. False with *error set.
bool write_if_changed(const std::string& path, const std::string& text, std::string* error);

// A Make dependency file: `target: description lock bodies... inputs...`.
std::string render_depfile(const project::Project& p, const std::string& target);

}  // namespace plcc::codegen

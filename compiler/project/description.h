// Reading project.toml: the TOML document as tables of keys in the order written, each key
// and value with its position, so that every later message can point at what it is about.
#pragma once

#include <string>
#include <vector>

#include "project/model.h"
#include "source/diagnostics.h"

namespace plcc::project {

struct ProgramDecl {
  Table table;
  std::vector<Table> vars;  // [[program.var]]
};

struct Description {
  uint32_t file = 0;
  Table top;  // the top-level keys (tables among them), for unknown ones
  Table project, resource, areas;
  std::vector<Table> tasks, globals, systems;
  std::vector<ProgramDecl> programs;
};

// Parses a TOML text registered as `file`; a syntax error is reported at its position and
// gives false.
bool parse_toml(const SourceManager& sources, uint32_t file, Table& top, Diagnostics& diags);

// Reads a description: false (with the error reported) when it is not valid TOML or its
// sections have the wrong shape (a [[task]] written as [task]).
bool read_description(const SourceManager& sources, uint32_t file, Description& out,
                      Diagnostics& diags);

// Python-style text of a value in messages: 'text', 5, True, 1.5.
std::string repr(const Value& v);
// str() of a value: text as it is, numbers and booleans as repr.
std::string str(const Value& v);
// The shortest text that reads back as the same double, as Python's repr writes it.
std::string float_repr(double v);

}  // namespace plcc::project

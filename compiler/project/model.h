// The model of a project: what project.toml declares, with the position of every part, and
// what the checks derive from it (resolved types, converted initial values, locations, the
// variable list and the retain layout). The reader fills the declared part; the checks fill
// the rest; the writers only read a model that passed the checks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "source/source.h"

namespace plcc::project {

struct Key;

// A value as the description wrote it, before it is given a type. Integers keep 64 bits;
// `wide` marks a hex literal above the signed range (an unsigned 64-bit identifier), whose
// bits are in `i`.
struct Value {
  enum class Kind : uint8_t { none, boolean, integer, floating, string, array, table, other };
  Kind kind = Kind::none;
  bool b = false;
  int64_t i = 0;
  bool wide = false;
  double f = 0;
  std::string s;
  std::vector<Value> items;  // array elements
  std::vector<Key> fields;   // inline table keys, in the order written
  SourcePos pos;

  bool present() const { return kind != Kind::none; }
  bool truthy() const;
};

// A key of a table as written, for "unknown key" and "bad value" messages.
struct Key {
  std::string name;
  SourcePos key_pos;
  Value value;
};

// A declared table: its header position and its keys in the order written.
struct Table {
  SourcePos pos;
  std::vector<Key> keys;

  const Key* find(std::string_view name) const;
  const Value& get(std::string_view name) const;  // a Value of kind none when absent
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Where a message about `name` points: its value, else the table.
  SourcePos at(std::string_view name) const;
};

// Where a retained or monitored variable lives: %<area><size><element>[.<bit>], as a byte.
struct Location {
  char area = 'M';  // I, M, Q
  char size = 'X';  // X, B, W, D, L
  uint64_t byte = 0;
  int bit = -1;      // 0 to 7 for X
  std::string text;  // upper case, as messages and the variable list show it
};

enum class Owner : uint8_t { resource, system, program };

struct Var {
  std::string name;   // IEC path: A1, Main.Counter
  std::string ident;  // field name in its record
  std::string type;   // elementary type name, or AXIS_REF / AXES_GROUP_REF
  Owner owner = Owner::resource;
  std::string instance;  // the program instance for Owner::program
  std::string enumerator;
  std::string kind = "VAR";     // VAR, VAR_INPUT, VAR_OUTPUT of a program variable
  const Table* decl = nullptr;  // the declaring table, for positions
  bool has_init = false;
  std::string init_c;      // the initial value as a C expression
  bool init_true = false;  // a located BOOL's initial value
  std::optional<Location> at;
  bool retain = false;
  bool constant = false;
  std::optional<std::string> tag;
  std::string sys_id;
  // A member of an aggregate (structure field, array element, block member): plain storage
  // at this C lvalue inside the program instance, not a wrapper.
  std::string storage;
  // Such a member is forced through the image's table of forced members (its descriptor's
  // force flag is plc_forced_member); false for storage that cannot be forced.
  bool force_by_table = true;
  // A retained block instance: the whole record, of this size (`type` is the block).
  uint32_t record_size = 0;
  // Filled by the checks.
  uint32_t index = 0;
  uint32_t offset = 0;
  uint32_t offset_old = 0;

  uint32_t size() const;
  bool is_ref() const;
  bool is_sys() const { return owner == Owner::system; }
  uint8_t mask() const { return at && at->size == 'X' ? uint8_t(1u << at->bit) : 0; }
};

struct BlockParam {
  std::string field;
  std::string c_value;       // a literal's C expression
  const Var* ref = nullptr;  // or a global reference record
  SourcePos pos;
  Value value;
};

struct Block {
  std::string name;
  std::string type;
  std::vector<BlockParam> params;
  const Table* decl = nullptr;
};

// The declarations of a program in the order written: externals first as listed, then the
// variables and block instances. Its record and its body's accessors follow this order.
struct Member {
  enum class Kind : uint8_t { external, var, block };
  Kind kind;
  std::string name;
};

struct External {
  std::string name;
  SourcePos pos;
  bool is_name = true;       // written as a string (else it names nothing)
  const Var* var = nullptr;  // resolved by the checks
};

struct Program {
  std::string name;
  std::string task;
  std::string instance;
  std::string comment;
  const Table* decl = nullptr;
  std::vector<External> externals;
  std::vector<Var> vars;
  std::vector<Block> blocks;
  std::vector<Member> order;
  std::vector<Var> members;  // of its aggregates, listed after its variables
  // The body: a file of statements (another front end may fill body_text the same way), or
  // a complete body definition pasted as written.
  std::optional<std::string> raw_body;
  std::string body_text;
  std::string body_file;  // as #line names it
  std::string body_path;  // for the dependency file

  // Whether a member of the program is forced through the image's table.
  bool has_table_forces() const {
    for (const Var& v : members) {
      if (!v.storage.empty() && v.force_by_table) return true;
    }
    return false;
  }
  // The generated unit (st_unit_<n>.cpp) that holds its _init__ and _body__; -1: pous.inc.
  int unit = -1;
};

struct Task {
  std::string name;
  uint32_t priority = 1;
  int64_t interval_us = 1;
  // The host's watchdog of the task's cycles; -1 when the description leaves it to the host,
  // 0 when it turns the watchdog off.
  int64_t watchdog_us = -1;
  const Table* decl = nullptr;
  std::vector<const Program*> programs;  // in declaration order
};

struct LockItem {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<int64_t> offset;
  bool operator==(const LockItem&) const = default;
};

struct Project {
  std::string path;  // of the description, as given
  std::string base;  // its directory, absolute
  std::string image;
  std::string title;
  std::string resource = "default_resource";
  bool static_checks = true;
  std::optional<uint64_t> retain_pin;
  SourcePos retain_pin_pos;
  std::vector<std::string> declared_libraries = {"misc"};
  SourcePos libraries_pos;
  uint32_t area_size[3] = {0, 0, 0};  // I, M, Q; 0 until decided

  std::vector<Task> tasks;
  std::vector<Var> globals;
  std::vector<Var> sysvars;
  std::vector<Program> programs;
  // Headers configuration.cpp includes before its C linkage block (the ST helpers).
  std::vector<std::string> includes;
  // Headers configuration.h includes again after its records, for inline code that reaches
  // them (the ST function blocks and functions reach the resource's globals).
  std::vector<std::string> late_includes;
  // Structured Text: the (POU, file) pairs the run-time event counters number their sites
  // by, for the variable list.
  std::vector<std::pair<std::string, std::string>> st_sites;
  // Further files and directories the generation read (ST sources and their folders), for
  // the dependency file.
  std::vector<std::string> inputs;

  // Derived by the checks. The resource's names (globals, system variables, program
  // instances) with where each was declared.
  std::map<std::string, SourcePos, std::less<>> names;
  std::vector<std::string> libraries;  // in binding order
  std::vector<const Var*> var_list;    // index 1.. in order
  std::vector<const Var*> tags;        // in var_list order
  std::vector<const Var*> retained;
  uint64_t retain_id = 0;
  uint64_t retain_id_old = 0;
  std::string lock_path;
  std::vector<LockItem> lock_items;
  std::vector<LockItem> lock_previous_items;
};

}  // namespace plcc::project

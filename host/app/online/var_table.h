// The names and types of an image's variables, from its variable list `<image>.vars.json`
// (or --vars FILE), for every var_list index; without a list, `#<index>` names, sizes probed
// through the monitoring entries and unknown types (values then show as hex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/online/value_codec.h"
#include "core/image_access/image_access.h"

namespace plc::host::online {

struct VarInfo {
  uint32_t index = 0;
  std::string name;
  IecType type = IecType::kUnknown;
  std::string type_name;  // as the list gives it (kept for types the host does not decode)
  uint32_t size = 0;
  bool forceable = true;
  std::optional<std::string> location;  // "%MW0"
  bool retain = false;
  bool system = false;
  std::optional<std::string> tag;
};

struct TaskInfo {
  std::string name;
  uint32_t priority = 0;
  uint64_t interval_us = 0;
  // The project's watchdog of the task; none when the project leaves it to the host (0 turns
  // it off).
  std::optional<uint64_t> watchdog_us;
};

// A variable or one bit of it, as a request names it: "B1", "A1.%X3", "#11".
struct VarRef {
  const VarInfo* var = nullptr;
  int bit = -1;  // -1: the whole variable
  IecType type() const { return bit >= 0 ? IecType::kBool : var->type; }
};

class VarTable {
 public:
  // The largest variable a list may give (one monitoring read holds it), for a type the
  // host does not decode; a known type has its own size.
  static constexpr uint32_t kMaxVarSize = 4096;
  // Reads a variable list; an empty string or what is wrong (path, field, index).
  std::string load_file(const std::string& path);
  // No list: one entry per var_list index, sizes read through `online`.
  void probe(ImageAccess& online);

  const std::vector<VarInfo>& vars() const { return vars_; }
  const std::vector<TaskInfo>& tasks() const { return tasks_; }
  const std::string& source() const { return source_; }     // "file" or "probe"
  const std::string& image_name() const { return image_; }  // the list's "image", if any
  // Structured Text images: where their run-time events happen, by site number (the POU
  // and its .st file); empty for other lists.
  struct Site {
    std::string pou;
    std::string file;
  };
  const std::vector<Site>& st_sites() const { return st_sites_; }
  // Finds a variable by name, `#<index>` or the image's tag, with an optional `.%X<n>` bit;
  // an empty string or the reason ("no such variable", "bit 9 outside a 1-byte variable").
  std::string resolve(const std::string& name, ImageAccess& online, VarRef* out) const;
  // Names matching a shell glob (`*`, `?`, `[...]`); every name for an empty pattern.
  std::vector<const VarInfo*> match(const std::string& glob) const;

 private:
  std::vector<VarInfo> vars_;
  std::vector<TaskInfo> tasks_;
  std::string source_ = "probe";
  std::string image_;
  std::vector<Site> st_sites_;
};

// `<image path without .so>.vars.json`.
std::string default_vars_path(const std::string& image_path);

// The value of `ref` from one monitoring read of its whole variable (a bit selection taken
// from the variable's bytes).
nlohmann::json decode_ref(const VarRef& ref, const std::vector<uint8_t>& whole);

}  // namespace plc::host::online

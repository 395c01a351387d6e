// The retain lock's text, the dependency file, and writing files only when they change.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "codegen/codegen.h"
#include "codegen/text.h"

namespace plcc::codegen {

using namespace plcc::project;

namespace {
// Who keeps the lock, as its first comment says.
constexpr const char* kLockKeeper = "plcc";
}  // namespace

// Writes the current layout and the previous one, each with its identifier, in a fixed order. The
// text depends on the project alone, so an unchanged layout gives the same lock.
std::string render_retain_lock(const Project& p) {
  // The header names no image: several images may be built from one description and its lock.
  std::string o = std::string("# Retain layout of this project, kept by ") + kLockKeeper +
                  ": the identifier and offsets of\n"
                  "# the current layout and of the previous one, so storage saved by either is "
                  "recovered.\n"
                  "# Keep it under version control beside the description.\n";
  o += "id = " + hex16(p.retain_id) + "\n";
  o += "previous_id = " + hex16(p.retain_id_old) + "\n\n";
  // Writes one table entry per item under the given name. An item may lack a name or a type, which
  // is then written as null instead of a quoted string.
  auto table = [&](const char* name, const std::vector<LockItem>& items) {
    for (const LockItem& i : items) {
      o += std::string("[[") + name + "]]\n";
      o += "name = " + (i.name ? json_string(*i.name) : "null") + "\n";
      o += "type = " + (i.type ? json_string(*i.type) : "null") + "\n";
      o += "offset = " + (i.offset ? std::to_string(*i.offset) : "None") + "\n\n";
    }
  };
  table("items", p.lock_items);
  table("previous_items", p.lock_previous_items);
  while (!o.empty() && o.back() == '\n') o.pop_back();
  // Each entry ends in a blank line; with the trailing ones trimmed, the text ends in exactly one
  // newline.
  return o + "\n";
}

// Pairs each file name with its text. The names of the two .inc files must match the include lines
// that render_configuration_cpp writes.
std::vector<std::pair<std::string, std::string>> render_all(const Project& p) {
  return {
      {"configuration.cpp", render_configuration_cpp(p)},
      {"configuration.h", render_configuration_h(p)},
      {"pous.inc", render_pous(p)},
      {"plc_vars.inc", render_plc_vars(p)},
      {"mem_def.h", render_mem_def(p)},
      {p.image + ".vars.json", render_vars_json(p)},
  };
}

// Returns true if the file already holds the text or was replaced, and false with a message in
// error, which may be null, if writing failed. Leaving an equal file untouched keeps its
// modification time, so a build does not recompile what depends on it.
bool write_if_changed(const std::string& path, const std::string& text, std::string* error) {
  {
    // Binary mode compares the exact bytes, without line-end translation. The inner scope closes
    // the file before the rename below.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str() == text) return true;
    }
  }
  // The text goes to a neighbouring file first and is renamed over the target, so a failed write
  // leaves the old content in place.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the check brings out write errors, such as a full disk, that buffering would
    // otherwise hide until the stream closes.
    out.flush();
    if (!out) {
      if (error) *error = "cannot write " + tmp;
      std::remove(tmp.c_str());
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    if (error) *error = "cannot write " + path + ": " + ec.message();
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

namespace {
std::string esc_dep(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

std::string render_depfile(const Project& p, const std::string& target) {
  std::error_code ec;
  std::string desc = std::filesystem::absolute(p.path, ec).lexically_normal().string();
  std::string o = esc_dep(target) + ": " + esc_dep(desc) + " " + esc_dep(p.lock_path);
  // Shared by both loops, so a body used by several programs, or also listed among the inputs, is
  // named once.
  std::set<std::string> named;
  for (const Program& prog : p.programs) {
    if (!prog.body_path.empty() && named.insert(prog.body_path).second)
      o += " " + esc_dep(prog.body_path);
  }
  for (const std::string& in : p.inputs)
    if (named.insert(in).second) o += " " + esc_dep(in);
  return o + "\n";
}

}  // namespace plcc::codegen

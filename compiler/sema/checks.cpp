/*
 * Turns a parsed project description into a checked Project. analyse drives it: it runs the
 * section checks in a fixed order, since later ones look up the resource name, tasks and variables
 * that earlier ones stored. Problems go to Diagnostics and checking carries on, so one run can
 * show several errors; the stages after the checks run only when none was reported. The Project
 * keeps pointers into the Description's tables and into its own vectors, so the Description must
 * outlive it and those vectors must not grow once pointers into them have been taken.
 */
#include "sema/checks.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "project/types.h"
#include "sema/literals.h"
#include "source/reserved.h"

namespace plcc::sema {

using namespace plcc::project;
using K = Value::Kind;

namespace {

// Sizes in bytes. The default is the least size an area gets when the description gives none; the
// maximum bounds both declared and derived sizes.
constexpr uint32_t kAreaDefaultSize = 8;
constexpr uint32_t kAreaMaxSize = 65536;
// The position of a letter is the area's index: the same 0, 1, 2 selects the word in kAreaWords
// and the entry in Project::area_size, so the three must keep one order.
constexpr const char* kAreaLetters = "IMQ";
constexpr const char* kAreaWords[] = {"input", "marker", "output"};

void report(Diagnostics& diags, SourcePos pos, const std::string& what, const std::string& msg) {
  diags.error(pos, what + ": " + msg);
}

std::string q_name(const std::string& s) { return "'" + s + "'"; }

std::string line_of(SourcePos pos) { return std::to_string(pos.line); }

// The entries of [[section]] whose name is an identifier, each once its unknown keys are
// reported; others are reported and left out.
// A name the generated C++ cannot carry (a C++ keyword, a C library macro, two underscores).
bool reserved(Diagnostics& diags, SourcePos pos, const std::string& what, const std::string& name) {
  // True means the name was refused and the error already reported, so callers just drop the
  // entry.
  if (!reserved_in_generated_code(name)) return false;
  report(diags, pos, what,
         "'" + name + "' cannot be a name: the C++ the project is compiled to reserves it " +
             "(choose another, for example '" + name + "_1')");
  return true;
}

// Calls each(row, name, label with quoted name) for every row that has a usable name. An unknown
// key is reported but does not stop the row, so its other mistakes show up in the same run; a bad
// or reserved name does, because there would be nothing to file the entry under.
template <typename F>
void named_rows(const std::vector<Table>& rows, const std::string& label,
                std::initializer_list<std::string_view> keys, const std::string& hint,
                Diagnostics& diags, F&& each) {
  for (const Table& t : rows) {
    const Value& name = t.get("name");
    if (name.kind != K::string || !is_identifier(name.s)) {
      report(diags, t.pos, label, "'name' must be an identifier");
      continue;
    }
    if (reserved(diags, t.at("name"), label, name.s)) continue;
    std::string what = label + " " + q_name(name.s);
    for (const Key& k : t.keys) {
      if (std::find(keys.begin(), keys.end(), k.name) == keys.end()) {
        report(diags, k.key_pos, what, "unknown key '" + k.name + "'" + hint);
      }
    }
    each(t, name.s, what);
  }
}

// Takes a name in the project-wide table that globals, system variables and program instances
// share. The first declaration keeps the name and its position; a later one gets false and an
// error citing that first line.
bool claim(Project& p, const std::string& name, SourcePos pos, const std::string& what,
           Diagnostics& diags) {
  auto it = p.names.find(name);
  if (it != p.names.end()) {
    report(diags, pos, what + " " + q_name(name),
           "duplicate name (first declared at line " + line_of(it->second) + ")");
    return false;
  }
  p.names.emplace(name, pos);
  return true;
}

// Reads a located address into area, size letter, byte offset and, for X, bit. Letter case and
// surrounding blanks do not matter: " %ix0.3 " gives area I, byte 0, bit 3. On failure it returns
// nullopt and fills error; the caller does the reporting. Whether the address lies inside its area
// is left to check_locations.
std::optional<Location> parse_location(const std::string& text, std::string& error) {
  std::string up;
  for (char c : trim(text)) up += char(std::toupper(static_cast<unsigned char>(c)));
  static const std::regex re(R"(%([IMQ])([XBWDL])(\d+)(?:\.(\d+))?)");
  std::smatch m;
  // The length is tested first so that an overlong text never reaches the regex matcher.
  if (up.size() > 64 || !std::regex_match(up, m, re)) {
    error = "'" + text + "' is not a located address such as %IX0.3, %QW2, %MD4";
    return std::nullopt;
  }
  Location l;
  l.area = m[1].str()[0];
  l.size = m[2].str()[0];
  std::string digits = m[3];
  // Up to 15 digits always fit std::stoull, which throws on overflow. A longer index is replaced
  // by 2^50: times the largest unit, 8, that is 2^53, still inside 64 bits yet far beyond any
  // area, so check_locations reports it as out of range.
  uint64_t index = digits.size() > 15 ? uint64_t(1) << 50 : std::stoull(digits);
  if (l.size == 'X') {
    if (!m[4].matched) {
      error = "'" + text + "': a bit address needs its bit number, as in %" +
              std::string(1, l.area) + "X0.3";
      return std::nullopt;
    }
    std::string bit = m[4];
    // The digit count is tested before the conversion, because std::stoull throws on a number too
    // large for it, and 18 digits always fit.
    if (bit.size() > 18 || std::stoull(bit) > 7) {
      error = "'" + text + "': bit " + bit + " does not exist, bits are 0 to 7";
      return std::nullopt;
    }
    l.byte = index;
    l.bit = int(std::stoull(bit));
  } else {
    if (m[4].matched) {
      error = "'" + text + "': only X addresses take a bit number";
      return std::nullopt;
    }
    // The index counts units of the address's own size, not bytes: %QW3 starts at byte 3 * 2 = 6
    // and %MD4 at byte 4 * 4 = 16.
    uint32_t unit = l.size == 'B' ? 1 : l.size == 'W' ? 2 : l.size == 'D' ? 4 : 8;
    l.byte = index * unit;
  }
  // The trimmed upper-case spelling is kept, so later messages show one form however the address
  // was written.
  l.text = up;
  return l;
}

uint32_t unit_of(char size) {
  return size == 'X' || size == 'B' ? 1 : size == 'W' ? 2 : size == 'D' ? 4 : 8;
}

// Needs an elementary type name in canonical form, since the lookup result is used without a null
// test; common_var returns for reference records before it gets here. BOOL goes with X alone, and
// STRING fits no address at all.
bool location_fits(const std::string& type, char size) {
  if (size == 'X') return type == "BOOL";
  return type != "BOOL" && type != "STRING" && elementary(type)->size == unit_of(size);
}

// The type of a variable: elementary (any case, aliases), a reference record where allowed.
std::optional<std::string> resolve_type(const Value& type, SourcePos pos, const std::string& what,
                                        bool allow_ref, Diagnostics& diags) {
  // Returns the canonical name for an elementary type, so "time_of_day" becomes TOD, and the name
  // exactly as written for a reference record. Failure is reported here, so callers only have to
  // give up on the entry.
  if (type.kind != K::string) {
    report(diags, pos, what, "'type' is missing");
    return std::nullopt;
  }
  std::string t = canonical_type_name(type.s);
  if (elementary(t)) return t;
  if (allow_ref && is_ref_type(type.s)) return type.s;
  report(diags, pos, what, "unknown type '" + type.s + "'");
  return std::nullopt;
}

// An absent tag and a bad one both come back as nullopt; only the bad one leaves an error behind.
// A tag has 1 to 255 bytes and no NUL among them.
std::optional<std::string> check_tag(const Table& t, const std::string& what, Diagnostics& diags) {
  const Value& tag = t.get("tag");
  if (!tag.present()) return std::nullopt;
  if (tag.kind != K::string || tag.s.empty() || tag.s.size() > 255 ||
      tag.s.find('\0') != std::string::npos) {
    report(diags, t.at("tag"), what, "a tag is a non-empty name");
    return std::nullopt;
  }
  return tag.s;
}

// What globals and program variables share: type, init, location, retain, constant, tag.
std::optional<Var> common_var(const Table& d, const std::string& what, Owner owner,
                              const std::string& instance, const std::string& ident,
                              const std::string& path_name, const std::string& enumerator,
                              bool allow_located, Diagnostics& diags) {
  // Reference records are allowed for the resource's globals only; in a program variable the same
  // type name is reported as unknown. Without a type nothing else can be judged, so this is the
  // one failure that yields no variable. Later problems are reported and the variable is still
  // returned.
  auto t = resolve_type(d.get("type"), d.at("type"), what, owner == Owner::resource, diags);
  if (!t) return std::nullopt;
  Var v;
  v.name = path_name;
  v.ident = ident;
  v.type = *t;
  v.owner = owner;
  v.instance = instance;
  v.enumerator = enumerator;
  // A pointer to the row, not a copy: later checks use it to find the position of a key such as
  // 'at' or 'tag'.
  v.decl = &d;
  v.retain = d.get("retain").truthy();
  v.constant = d.get("constant").truthy();
  v.tag = check_tag(d, what, diags);
  // Reference records take their own path and return early, so the location, initial value and
  // constant rules below see elementary types only.
  if (is_ref_type(*t)) {
    for (const char* k : {"retain", "at", "constant"}) {
      if (d.get(k).truthy()) report(diags, d.at(k), what, "a " + *t + " cannot be " + k);
    }
    if (v.tag) {
      report(diags, d.at("tag"), what,
             "a tag on a non-monitorable variable (a " + *t +
                 " is a reference record, not in var_list)");
    }
    const Value& init = d.get("init");
    // Without an init the axis index is -1. Each negative index stands for a new axis, as the
    // message below says, so leaving init out asks for one.
    int64_t index = -1;
    if (init.present()) {
      if (init.kind == K::integer && !init.wide && init.i >= -128 && init.i <= 127) {
        index = init.i;
      } else {
        report(diags, d.at("init"), what,
               "the init of a " + *t + " is the axis index, -128 to 127 (negative: a new axis)");
      }
    }
    // Set even when no init was written, so a reference record always carries an initial text:
    // "-1" by default, "3" for init = 3.
    v.has_init = true;
    v.init_c = std::to_string(index);
    return v;
  }
  if (d.has("at")) {
    if (!allow_located) {
      report(diags, d.at("at"), what, "only global variables can be located");
    } else {
      std::string error;
      std::string text = str(d.get("at"));
      v.at = parse_location(text, error);
      if (!v.at) {
        report(diags, d.at("at"), what, error);
      } else if (!location_fits(*t, v.at->size)) {
        report(diags, d.at("at"), what,
               v.at->text + " does not fit a " + *t +
                   " (X holds a BOOL; B, W, D, L hold types of 1, 2, 4, 8 bytes)");
        // The location is dropped after the error so that check_locations does not go on to report
        // its range or overlaps as well.
        v.at.reset();
      }
    }
  }
  // The value is converted according to the type, and the resulting C text is stored for the
  // generator. After a failed conversion has_init stays false, so a constant with a bad value is
  // also told below that it needs one.
  if (d.has("init")) {
    Converted c = convert_value(*t, d.get("init"));
    if (!c.error.empty()) {
      report(diags, d.at("init"), what, "bad initial value: " + c.error);
    } else {
      v.has_init = true;
      v.init_c = c.c;
      v.init_true = c.truth;
    }
  }
  // Runs after the init and location steps because it relies on their results: has_init tells
  // whether a usable value exists, and v.at is withdrawn when a constant is located.
  if (v.constant) {
    if (!v.has_init) report(diags, d.pos, what, "a constant needs an initial value");
    for (const char* k : {"retain", "at"}) {
      if (d.get(k).truthy()) {
        report(diags, d.at(k), what, std::string("a constant cannot be ") + k);
        if (std::string(k) == "at") v.at.reset();
        if (std::string(k) == "retain") v.retain = false;
      }
    }
    if (v.tag) {
      report(diags, d.at("tag"), what,
             "a tag on a non-monitorable variable (a constant is not in var_list)");
      v.tag.reset();
    }
  }
  return v;
}

// The field a block parameter names (its case as the record spells it), or nullptr once
// reported: no such field, or one the runtime keeps to itself.
const BlockField* param_field(const std::string& block, const Key& pk, const std::string& what,
                              Diagnostics& diags) {
  // Looks for the exact spelling first and then ignores case, so a field whose case matches wins
  // over one that differs only in case. Hidden fields take part in the search, which gives them a
  // message of their own, but they are kept out of the suggestions and the list.
  const std::vector<BlockField>& fields = block_fields(block);
  const BlockField* found = nullptr;
  std::vector<std::string> settable;
  for (const BlockField& f : fields) {
    if (f.name == pk.name) found = &f;
    if (f.use != FieldUse::hidden) settable.emplace_back(f.name);
  }
  if (!found) {
    // canonical_type_name is used here for its upper-casing. Applying it to both sides keeps the
    // comparison even for the names it treats as aliases.
    std::string up = canonical_type_name(pk.name);
    for (const BlockField& f : fields) {
      if (canonical_type_name(f.name) == up) found = &f;
    }
  }
  if (!found) {
    std::string hint = closest_name(pk.name, settable);
    std::string list;
    for (const std::string& n : settable) list += (list.empty() ? "" : ", ") + n;
    report(diags, pk.key_pos, what,
           "a " + block + " has no field '" + pk.name + "'" +
               (hint.empty() ? "" : " (did you mean '" + hint + "'?)") + "; its fields are " +
               list);
    return nullptr;
  }
  if (found->use == FieldUse::hidden) {
    report(diags, pk.key_pos, what,
           "parameter " + std::string(found->name) + ": a " + std::string(found->type) +
               " field cannot be set through 'params'");
    return nullptr;
  }
  return found;
}

// Checks a parameter's value against its field's type, as an initial value is checked, and
// fills its C text or the reference it binds; the reason when it does not fit.
std::string param_value(const std::string& block, BlockParam& bp,
                        const std::unordered_map<std::string, const Var*>& by_name) {
  // bp.field was stored in the record's own spelling by check_programs, from what param_field
  // returned, so an exact comparison finds the type.
  std::string_view type;
  for (const BlockField& f : block_fields(block)) {
    if (f.name == bp.field) type = f.type;
  }
  const Value& v = bp.value;
  // Set only when the value is a string naming a reference-record global. A string that matches an
  // ordinary variable is still read as a literal.
  const Var* global = nullptr;
  if (v.kind == K::string) {
    auto it = by_name.find(v.s);
    if (it != by_name.end() && it->second->is_ref()) global = it->second;
  }
  // A reference field accepts nothing but the name of a global of exactly its type. The binding is
  // stored as a pointer in bp.ref and c_value is left alone; resolve_externals keeps a parameter
  // that has either of the two.
  if (is_ref_type(type)) {
    std::string want = "takes the name of an " + std::string(type) + " global (" + bp.field +
                       " = \"Axis1\"), not ";
    if (!global) return want + project::repr(v);
    if (global->type != type) return want + "'" + v.s + "', an " + global->type;
    bp.ref = global;
    return "";
  }
  // The name of a reference global is refused on every other field, STRING fields included: with a
  // global Axis1 declared, the text "Axis1" cannot be given to a STRING field.
  if (global) {
    return "'" + v.s + "' is an " + global->type + " global, and " + bp.field + " is a " +
           std::string(type);
  }
  const ElementaryType* e = elementary(type);
  if (!e) return "a " + std::string(type) + " field cannot be set through 'params'";
  // A bare number on a time field would be taken as microseconds: a duration is written with
  // its unit.
  bool timed = e->kind == TypeKind::time || e->kind == TypeKind::date || e->kind == TypeKind::tod ||
               e->kind == TypeKind::dt;
  if (timed && v.kind != K::string) {
    return e->kind == TypeKind::time
               ? project::repr(v) + " is not a duration literal such as T#5ms"
               : project::repr(v) + " is not a " + std::string(type) + " literal";
  }
  // This conversion decides whether the value is acceptable for the field's type. The untyped one
  // below only offers another spelling of a value that has already passed.
  Converted typed = convert_value(type, v);
  if (!typed.error.empty()) return typed.error;
  // The literal's own text where it has one, so that good descriptions generate what they
  // always have; the typed text for the rest (strings, the extremes of the 64-bit types).
  Converted plain = block_param_value(v);
  // Recognises the extremes by their typed text: one that opens with a parenthesis, or a "ull"
  // literal above INT64_MAX. 9223372036854775808ull is beyond and 9223372036854775807ull is not.
  // std::stoull stops at the suffix, and the length test makes sure something stands before it.
  bool beyond_int64 = typed.c[0] == '(' || (typed.c.size() > 3 && typed.c.ends_with("ull") &&
                                            std::stoull(typed.c) > uint64_t(INT64_MAX));
  bool plain_fits = plain.error.empty() && e->kind != TypeKind::string && !beyond_int64;
  bp.c_value = plain_fits ? plain.c : typed.c;
  return "";
}

}  // namespace

// Accepts a letter or underscore followed by letters, digits and underscores; the empty text is
// refused. C++ keywords pass here, which is why declared names also go through reserved().
bool is_identifier(std::string_view s) {
  // The cast matters: the <cctype> functions are undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Fills the project-wide settings. It has to run before the checks of globals and system
// variables, because p.resource becomes the prefix of their enumerators.
void check_project(const Description& d, const Options& o, Project& p, Diagnostics& diags) {
  const Table& proj = d.project;
  const Value& name = proj.get("name");
  // An image name from the options wins over the description's, and then 'name' may be missing.
  // After an error p.image falls back to "image", so that texts built from it, such as the default
  // title, still have something to show.
  p.image = !o.image.empty() ? o.image : name.kind == K::string ? name.s : "";
  if (!is_identifier(p.image) || (o.image.empty() && name.kind != K::string)) {
    report(diags, proj.at("name"), "project", "'name' must be an identifier (the image's name)");
    p.image = "image";
  }
  const Value& title = proj.get("title");
  if (!title.present()) {
    p.title = "project " + p.image;
  } else if (title.kind == K::string && !title.s.empty()) {
    p.title = title.s;
  } else {
    report(diags, proj.at("title"), "project", "'title' is a sentence naming the project");
  }
  const Value& sc = proj.get("static_checks");
  // On unless the description turns it off; leaving the key out counts as on.
  p.static_checks = !sc.present() || sc.truthy();
  const Value& pin = proj.get("retain_id");
  if (pin.present()) {
    // Zero is refused, and so is a negative number unless the value is marked wide. The cast below
    // then keeps the 64 bits as they are, read as unsigned.
    if (pin.kind != K::integer || (pin.i <= 0 && !pin.wide)) {
      report(diags, proj.at("retain_id"), "project",
             "retain_id must be a nonzero 64-bit integer such as 0x5A3C96E1D2B4F807");
    } else {
      p.retain_pin = uint64_t(pin.i);
      p.retain_pin_pos = pin.pos;
    }
  }
  const Value& libs = proj.get("libraries");
  p.libraries_pos = proj.at("libraries");
  if (libs.present()) {
    // A 'libraries' key replaces the preset list rather than adding to it. Libraries that blocks
    // or references need are added later by resolve_libraries, whatever the list says.
    p.declared_libraries.clear();
    if (libs.kind != K::array) {
      report(diags, proj.at("libraries"), "project", "'libraries' is a list");
    } else {
      for (const Value& l : libs.items) {
        if (l.kind != K::string || !library(l.s)) {
          report(diags, l.pos, "project",
                 "unknown library '" + str(l) + "' (misc, modbus, raw, motion)");
        } else {
          p.declared_libraries.push_back(l.s);
        }
      }
    }
  }
  for (const Key& k : proj.keys) {
    static const std::set<std::string> known = {"name", "title", "static_checks", "retain_id",
                                                "libraries"};
    if (!known.count(k.name)) report(diags, k.key_pos, "project", "unknown key '" + k.name + "'");
  }
  const Value& res = d.resource.get("name");
  if (res.present()) {
    if (res.kind != K::string || !is_identifier(res.s)) {
      report(diags, d.resource.at("name"), "resource", "'name' must be an identifier");
    } else {
      p.resource = res.s;
    }
  }
}

// Task names live in a map of their own, so a task may share its name with a global. A task with a
// bad priority, interval or watchdog is still stored; otherwise each program that names it would
// add an "unknown task" error to the real one.
void check_tasks(const Description& d, Project& p, Diagnostics& diags) {
  std::map<std::string, SourcePos> seen;
  // A misspelt key (`intervall`) is an error, never silently the default.
  named_rows(
      d.tasks, "task", {"name", "priority", "interval", "watchdog"}, "", diags,
      [&](const Table& t, const std::string& name, const std::string& what) {
        auto it = seen.find(name);
        if (it != seen.end()) {
          report(diags, t.pos, what,
                 "duplicate name (first declared at line " + line_of(it->second) + ")");
          return;
        }
        seen.emplace(name, t.pos);
        Task task;
        task.name = name;
        task.decl = &t;
        const Value& prio = t.get("priority");
        if (prio.present()) {
          // The wide and range tests come before the cast, so the value is known to lie in 0 to
          // UINT32_MAX and nothing is cut off.
          if (prio.kind != K::integer || prio.wide || prio.i < 0 || prio.i > int64_t(UINT32_MAX)) {
            report(diags, t.at("priority"), what, "priority must be an unsigned integer");
          } else {
            task.priority = uint32_t(prio.i);
          }
        }
        const Value& iv = t.get("interval");
        std::string text = iv.present() ? str(iv) : "";
        auto us = parse_duration_us(text);
        if (!us) {
          report(diags, t.at("interval"), what, duration_error(text));
        } else if (*us <= 0) {
          // Zero is an error for the interval but allowed for the watchdog below, where it means
          // switched off.
          report(diags, t.at("interval"), what, "the interval must be longer than 0");
        } else {
          task.interval_us = *us;
        }
        if (const Value& wd = t.get("watchdog"); wd.present()) {
          std::string wtext = str(wd);
          auto wus = parse_duration_us(wtext);
          if (!wus) {
            report(diags, t.at("watchdog"), what, duration_error(wtext));
          } else if (*wus < 0) {
            report(diags, t.at("watchdog"), what,
                   "the watchdog cannot be negative (T#0s turns it off)");
          } else {
            task.watchdog_us = *wus;
          }
        }
        p.tasks.push_back(std::move(task));
      });
  if (p.tasks.empty()) {
    report(diags, {d.file, 1, 1}, "project", "no [[task]]: a project needs at least one task");
  }
}

// Records only the sizes that are declared and valid. The entry of another area is left as it was,
// and check_locations takes a 0 there as a request to work the size out from the located
// variables.
void check_areas(const Description& d, Project& p, Diagnostics& diags) {
  for (int a = 0; a < 3; ++a) {
    const Value& v = d.areas.get(std::string(1, kAreaLetters[a]));
    if (!v.present()) continue;
    if (v.kind != K::integer || v.wide || v.i <= 0 || v.i % 8 || v.i > kAreaMaxSize) {
      report(diags, v.pos, "area '" + std::string(1, kAreaLetters[a]) + "'",
             "size must be a multiple of 8 bytes, 8 to " + std::to_string(kAreaMaxSize));
    } else {
      p.area_size[a] = uint32_t(v.i);
    }
  }
  for (const Key& k : d.areas.keys) {
    if (k.name != "I" && k.name != "M" && k.name != "Q") {
      report(diags, k.key_pos, "area '" + k.name + "'", "unknown area (I, M or Q)");
    }
  }
}

void check_globals(const Description& d, Project& p, Diagnostics& diags) {
  named_rows(d.globals, "global", {"name", "type", "init", "at", "retain", "constant", "tag"}, "",
             diags, [&](const Table& t, const std::string& name, const std::string& what) {
               // The name is claimed before the rest of the row is checked, so a global rejected
               // for its type still holds its name and a second one is reported as a duplicate.
               if (!claim(p, name, t.pos, "global", diags)) return;
               auto v = common_var(t, what, Owner::resource, "", name, name,
                                   p.resource + "_" + name, true, diags);
               if (v) p.globals.push_back(std::move(*v));
             });
}

// System variables share the name table with globals, so a program's external can mean only one of
// them. They are limited to four keys, and hence can be neither located, retained nor given an
// initial value.
void check_system_variables(const Description& d, Project& p, Diagnostics& diags) {
  named_rows(d.systems, "system variable", {"name", "type", "id", "tag"},
             " (a system variable has name, type, id, tag)", diags,
             [&](const Table& t, const std::string& name, const std::string& what) {
               if (!claim(p, name, t.pos, "system variable", diags)) return;
               const Value& id = t.get("id");
               // The host's name for the variable is the declared name unless 'id' gives another.
               std::string sid = name;
               if (id.present()) {
                 if (id.kind != K::string || id.s.empty()) {
                   report(diags, t.at("id"), what, "'id' is the host's name of the variable");
                   return;
                 }
                 sid = id.s;
               }
               auto type = resolve_type(t.get("type"), t.at("type"), what, false, diags);
               if (!type) return;
               if (*type == "STRING") {
                 report(diags, t.at("type"), what, "a system variable cannot be a STRING");
                 return;
               }
               Var v;
               v.name = v.ident = name;
               v.type = *type;
               v.owner = Owner::system;
               v.enumerator = p.resource + "_" + name;
               v.sys_id = sid;
               v.decl = &t;
               v.tag = check_tag(t, what, diags);
               p.sysvars.push_back(std::move(v));
             });
}

// Builds each program with its body text, externals, variables and blocks. Tasks, globals and
// system variables must be in place first, because task names and name clashes are looked up here.
// Values of block parameters and the targets of externals are only collected; resolve_externals
// settles them.
void check_programs(const Description& d, Project& p, Diagnostics& diags) {
  std::map<std::string, SourcePos> programs;
  for (const ProgramDecl& pd : d.programs) {
    const Table& t = pd.table;
    const Value& name_v = t.get("name");
    if (name_v.kind != K::string || !is_identifier(name_v.s)) {
      report(diags, t.pos, "program", "'name' must be an identifier");
      continue;
    }
    if (reserved(diags, t.at("name"), "program", name_v.s)) continue;
    const std::string& name = name_v.s;
    std::string what = "program " + q_name(name);
    static const std::set<std::string> keys = {"name",     "body",    "raw_body",  "task",
                                               "instance", "comment", "externals", "var"};
    for (const Key& k : t.keys) {
      if (!keys.count(k.name)) report(diags, k.key_pos, what, "unknown key '" + k.name + "'");
    }
    // Two lookups are needed because program names are kept out of p.names. The first finds an
    // earlier program, the second a global, a system variable or the instance of an earlier
    // program.
    auto prev = programs.find(name);
    auto prev_name = p.names.find(name);
    if (prev != programs.end() || prev_name != p.names.end()) {
      SourcePos first = prev != programs.end() ? prev->second : prev_name->second;
      report(diags, t.pos, what, "duplicate name (first declared at line " + line_of(first) + ")");
      continue;
    }
    programs.emplace(name, t.pos);
    Program prog;
    prog.name = name;
    prog.decl = &t;
    const Value& comment = t.get("comment");
    if (comment.present()) {
      if (comment.kind != K::string) {
        report(diags, t.at("comment"), what, "'comment' is a sentence");
      } else {
        prog.comment = comment.s;
      }
    }
    const Value& task = t.get("task");
    std::string task_name = task.present() ? str(task) : "None";
    bool found = false;
    // The value must be a string as well as match, so the "None" put in for a missing task can
    // never select a task that happens to be called None.
    for (const Task& tk : p.tasks) found = found || (task.kind == K::string && tk.name == task.s);
    if (!found) {
      report(diags, t.at("task"), what,
             task.truthy() ? "unknown task '" + task_name + "'"
                           : "'task' names the task that runs the program");
    } else {
      prog.task = task.s;
    }
    const Value& inst = t.get("instance");
    // Without an 'instance' key, program Main on task Fast becomes Fast_Main_1. The name is also
    // the prefix of the enumerators of its variables and block members.
    prog.instance = task_name + "_" + name + "_1";
    if (inst.present()) {
      if (inst.kind != K::string || !is_identifier(inst.s)) {
        report(diags, t.at("instance"), what, "'instance' must be an identifier");
        prog.instance = name + "_1";
      } else {
        prog.instance = inst.s;
      }
    }
    // The program's own name is already in the map, so an instance spelled like its program counts
    // as a duplicate too.
    if (p.names.count(prog.instance) || programs.count(prog.instance)) {
      report(diags, t.at("instance"), what, "duplicate name '" + prog.instance + "'");
    }
    // emplace leaves an existing entry untouched, so after a clash the table still points to the
    // first declaration.
    p.names.emplace(prog.instance, t.pos);
    // The body: a C++ file written against the accessors, or generated-form text.
    if (t.has("raw_body")) {
      const Value& raw = t.get("raw_body");
      if (raw.kind != K::string) {
        report(diags, t.at("raw_body"), what, "'raw_body' is the text of the body");
      } else {
        prog.raw_body = raw.s;
      }
    } else {
      const Value& body = t.get("body");
      if (body.kind != K::string || body.s.empty()) {
        report(diags, t.at("body"), what,
               "the program body is missing ('body' names its C++ file)");
      } else {
        // A relative path is taken from the directory of the description, not from the working
        // directory; analyse sets p.base before this runs.
        std::string path = body.s[0] == '/' ? body.s : p.base + "/" + body.s;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
          report(
              diags, t.at("body"), what,
              "the program body '" + body.s + "' is missing (no such file beside the description)");
        } else {
          std::ifstream in(path, std::ios::binary);
          std::stringstream ss;
          ss << in.rdbuf();
          std::string raw = ss.str();
          // Line ends as a text reader sees them: \r\n and \r are \n.
          std::string text;
          text.reserve(raw.size());
          for (size_t k = 0; k < raw.size(); ++k) {
            if (raw[k] == '\r') {
              text += '\n';
              // Skips the \n of a \r\n pair so that it gives one line end, not two: "a\r\nb\rc"
              // becomes "a\nb\nc". Line numbers in the body depend on this.
              if (k + 1 < raw.size() && raw[k + 1] == '\n') ++k;
            } else {
              text += raw[k];
            }
          }
          prog.body_text = std::move(text);
          prog.body_file = body.s;
          prog.body_path = path;
        }
      }
    }
    // One map for externals, variables and blocks, so none of them can hide another inside the
    // program. Externals are entered first, so a clash is reported at the variable.
    std::map<std::string, SourcePos> local;
    const Value& exts = t.get("externals");
    if (exts.present() && exts.kind != K::array) {
      report(diags, t.at("externals"), what, "'externals' is a list of names");
    }
    for (const Value& e : exts.items) {
      std::string ext = str(e);
      if (local.count(ext)) {
        report(diags, e.pos, what + " external " + q_name(ext), "duplicate name");
        continue;
      }
      local.emplace(ext, e.pos);
      // The entry remembers whether it was written as a string. Anything else is stored as text
      // for the message and refused in resolve_externals, where the null pointer is also filled.
      prog.externals.push_back({ext, e.pos, e.kind == K::string, nullptr});
      // prog.order records the sequence across the separate lists of externals, variables and
      // blocks: externals first, then the rest as declared.
      prog.order.push_back({Member::Kind::external, ext});
    }
    for (const Table& vt : pd.vars) {
      const Value& vn = vt.get("name");
      if (vn.kind != K::string || !is_identifier(vn.s)) {
        report(diags, vt.pos, what + " variable", "'name' must be an identifier");
        continue;
      }
      if (reserved(diags, vt.at("name"), what + " variable", vn.s)) continue;
      const std::string& vname = vn.s;
      std::string vwhat = "variable '" + name + "." + vname + "'";
      static const std::set<std::string> vkeys = {"name", "type",   "kind",     "init", "retain",
                                                  "tag",  "params", "constant", "at"};
      for (const Key& k : vt.keys) {
        if (!vkeys.count(k.name)) report(diags, k.key_pos, vwhat, "unknown key '" + k.name + "'");
      }
      auto dup = local.find(vname);
      if (dup != local.end()) {
        report(diags, vt.pos, vwhat,
               "duplicate name (first declared at line " + line_of(dup->second) + ")");
        continue;
      }
      local.emplace(vname, vt.pos);
      const Value& kind = vt.get("kind");
      std::string kind_s = "VAR";
      if (kind.present()) {
        kind_s = str(kind);
        if (kind.kind != K::string ||
            (kind.s != "VAR" && kind.s != "VAR_INPUT" && kind.s != "VAR_OUTPUT")) {
          report(diags, vt.at("kind"), vwhat,
                 "unknown kind '" + kind_s +
                     "' (VAR, VAR_INPUT, VAR_OUTPUT; globals are reached through 'externals')");
        }
      }
      const Value& type = vt.get("type");
      // A block type sends the entry down its own path, which ends in continue; everything else is
      // treated as a plain variable further on.
      if (type.kind == K::string && block_type(type.s)) {
        const LibraryType& lib = *block_type(type.s);
        // The presence of the key is enough here: on a block whose record holds pointers, even
        // retain = false is reported.
        if (vt.has("retain") && !lib.plain) {
          report(diags, vt.at("retain"), vwhat,
                 "a " + type.s +
                     " instance cannot take 'retain': its record holds pointers to the host's "
                     "objects, which do not survive a restart (retain the values it needs "
                     "through variables)");
        }
        for (const char* k : {"init", "at", "constant"}) {
          if (vt.has(k)) {
            report(diags, vt.at(k), vwhat,
                   std::string("a block instance cannot take '") + k +
                       "' (set its inputs through 'params')");
          }
        }
        if (vt.has("tag")) {
          report(
              diags, vt.at("tag"), vwhat,
              "a tag on a non-monitorable variable (a " + type.s + " instance is not in var_list)");
        }
        Block blk;
        blk.name = vname;
        blk.type = type.s;
        blk.decl = &vt;
        const Value& params = vt.get("params");
        if (params.present() && params.kind != K::table) {
          report(diags, vt.at("params"), vwhat, "'params' is a table");
        }
        for (const Key& pk : params.fields) {
          if (!is_identifier(pk.name)) {
            report(diags, pk.key_pos, vwhat, "parameter '" + pk.name + "' is not a field name");
            continue;
          }
          // Only the field name is settled now. The value travels with its position to
          // resolve_externals, where param_value can look up the globals it may name.
          const BlockField* f = param_field(type.s, pk, vwhat, diags);
          if (!f) continue;
          BlockParam bp;
          bp.field = std::string(f->name);
          bp.pos = pk.value.pos;
          bp.value = pk.value;
          blk.params.push_back(std::move(bp));
        }
        // The record itself, when retained: one item of the block's whole state.
        if (lib.plain && vt.get("retain").truthy()) {
          // Stands for the whole record: its storage is the block itself and its size is the
          // library's figure, as the type is not elementary. It joins prog.members, so
          // number_variables lists it like the fields below and, through its retain flag, among
          // the retained items.
          Var rec;
          rec.name = name + "." + vname;
          rec.ident = vname;
          rec.type = type.s;
          rec.owner = Owner::program;
          rec.instance = prog.instance;
          rec.enumerator = prog.instance + "_" + vname;
          rec.decl = &vt;
          rec.retain = true;
          rec.storage = vname;
          rec.force_by_table = false;
          rec.record_size = lib.size;
          prog.members.push_back(std::move(rec));
        }
        // Its inputs and outputs, by path: plain storage of the record.
        for (const BlockField& f : block_fields(type.s)) {
          // In-out and hidden fields, and those whose type is not elementary, get no entry of
          // their own.
          if ((f.use != FieldUse::input && f.use != FieldUse::output) || !elementary(f.type)) {
            continue;
          }
          Var m;
          // For output Q of block T1 in program Main with instance Fast_Main_1, the name is
          // Main.T1.Q, the storage T1.Q and the enumerator Fast_Main_1_T1_Q.
          m.name = name + "." + vname + "." + std::string(f.name);
          m.ident = std::string(f.name);
          m.type = std::string(f.type);
          m.owner = Owner::program;
          m.instance = prog.instance;
          m.enumerator = prog.instance + "_" + vname + "_" + std::string(f.name);
          m.decl = &vt;
          m.storage = vname + "." + std::string(f.name);
          prog.members.push_back(std::move(m));
        }
        prog.blocks.push_back(std::move(blk));
        prog.order.push_back({Member::Kind::block, vname});
        continue;
      }
      if (vt.has("params"))
        report(diags, vt.at("params"), vwhat, "only block instances take 'params'");
      // Program variables cannot be located, hence the false. Their enumerator starts with the
      // instance name, whereas their display name starts with the program's.
      auto v = common_var(vt, vwhat, Owner::program, prog.instance, vname, name + "." + vname,
                          prog.instance + "_" + vname, false, diags);
      if (!v) continue;
      v->kind = kind_s;
      prog.vars.push_back(std::move(*v));
      prog.order.push_back({Member::Kind::var, vname});
    }
    // Enumerators stay unique when a variable spells like a block's member (T_Q and T.Q).
    std::set<std::string> seen;
    // The variables' enumerators are entered first, so they keep their spelling and the members
    // give way. With a variable T_Q and a block T in instance Fast_Main_1, the member T.Q becomes
    // Fast_Main_1_T_Q_2; if that is taken too, the suffix goes on to _3.
    for (const Var& v : prog.vars) seen.insert(v.enumerator);
    for (Var& v : prog.members) {
      std::string e = v.enumerator;
      for (int k = 2; !seen.insert(e).second; ++k) e = v.enumerator + "_" + std::to_string(k);
      v.enumerator = e;
    }
    p.programs.push_back(std::move(prog));
  }
  // Each task runs its programs in declaration order.
  for (const Program& prog : p.programs) {
    // Done in a second pass because the tasks store pointers to the programs: taken while
    // p.programs was still growing, they would dangle after a reallocation.
    for (Task& tk : p.tasks) {
      if (!prog.task.empty() && tk.name == prog.task) tk.programs.push_back(&prog);
    }
  }
}

// Binds externals to the variables they name and block parameters to their values. What cannot be
// bound is reported and left out of the lists. The pointers stored lead into p.globals and
// p.sysvars, so neither vector may grow from here on.
void resolve_externals(Project& p, Diagnostics& diags) {
  std::unordered_map<std::string, const Var*> by_name;
  for (const Var& v : p.globals) by_name[v.name] = &v;
  for (const Var& v : p.sysvars) by_name[v.name] = &v;
  for (Program& prog : p.programs) {
    std::vector<External> resolved;
    for (External& e : prog.externals) {
      const std::string& shown = e.name;
      std::string what = "program '" + prog.name + "' external '" + shown + "'";
      // An entry that was not a string is sent straight to the "no such variable" error, even if
      // its text happens to spell a real name.
      auto it = e.is_name ? by_name.find(e.name) : by_name.end();
      if (it == by_name.end()) {
        report(diags, e.pos, what, "no global or system variable of that name");
        continue;
      }
      if (it->second->is_ref()) {
        report(diags, e.pos, what,
               "a " + it->second->type + " is bound to blocks through their 'params' (Axis = \"" +
                   shown + "\"), not used as an external");
        continue;
      }
      e.var = it->second;
      resolved.push_back(e);
    }
    prog.externals = std::move(resolved);
    for (Block& blk : prog.blocks) {
      std::vector<BlockParam> conv;
      // The parameters are rebuilt into a new list in their original order, holding just those
      // that have a reference or a C text.
      for (BlockParam& bp : blk.params) {
        std::string error = param_value(blk.type, bp, by_name);
        if (!error.empty()) {
          report(diags, bp.pos, "variable '" + prog.name + "." + blk.name + "'",
                 "parameter " + bp.field + ": " + error);
          continue;
        }
        if (bp.ref || !bp.c_value.empty()) conv.push_back(bp);
      }
      blk.params = std::move(conv);
    }
  }
}

// Collects what the project declares, what its blocks need and what its reference globals need.
// The set removes repeats.
void resolve_libraries(Project& p, Diagnostics&) {
  std::set<std::string> need(p.declared_libraries.begin(), p.declared_libraries.end());
  for (const Program& prog : p.programs) {
    for (const Block& b : prog.blocks) {
      // Used without a null test: check_programs creates a block only after block_type has found
      // its type.
      const LibraryType* t = block_type(b.type);
      if (!t->library.empty()) need.insert(std::string(t->library));
    }
  }
  for (const Var& g : p.globals) {
    if (g.is_ref()) need.insert(std::string(ref_type(g.type)->library));
  }
  p.libraries.clear();
  // Walking the library table, not the set, gives binding order instead of alphabetical order: a
  // project that needs motion and modbus gets modbus first.
  for (const Library& l : libraries()) {
    if (need.count(std::string(l.name))) p.libraries.emplace_back(l.name);
  }
}

// Works through the I, M and Q areas one by one: gathers the globals located there, settles the
// area's size, then checks range and overlap. Addresses in different areas never clash.
void check_locations(Project& p, Diagnostics& diags) {
  for (int a = 0; a < 3; ++a) {
    std::vector<const Var*> in_area;
    for (const Var& v : p.globals) {
      if (v.at && v.at->area == kAreaLetters[a]) in_area.push_back(&v);
    }
    // Ordered by address, so of two overlapping variables the one that starts later is reported
    // against the earlier. The stable sort leaves equal starts in declaration order, which puts
    // the error on the second declaration.
    std::stable_sort(in_area.begin(), in_area.end(), [](const Var* x, const Var* y) {
      return std::pair(x->at->byte, std::max(x->at->bit, 0)) <
             std::pair(y->at->byte, std::max(y->at->bit, 0));
    });
    // The first byte after the variable; a bit counts as taking its whole byte.
    auto end_of = [](const Var* v) { return v->at->byte + (v->at->size == 'X' ? 1 : v->size()); };
    uint64_t end = 0;
    for (const Var* v : in_area) end = std::max(end, end_of(v));
    if (p.area_size[a] == 0) {
      // The end is rounded up to a multiple of 8, and never below the default: a 2-byte variable
      // at %IW9 covers bytes 18 and 19, so end is 20 and the area gets (20 + 7) / 8 * 8 = 24
      // bytes.
      uint64_t size = std::max<uint64_t>(kAreaDefaultSize, (end + 7) / 8 * 8);
      // The cap also keeps the cast to 32 bits from cutting a huge offset. A variable past the
      // capped size is then reported by the range check below.
      p.area_size[a] = uint32_t(std::min<uint64_t>(size, kAreaMaxSize));
    }
    uint32_t size = p.area_size[a];
    for (const Var* v : in_area) {
      if (end_of(v) > size) {
        report(diags, v->decl->at("at"), "global '" + v->name + "'",
               v->at->text + " lies beyond the " + kAreaWords[a] + " area (" +
                   std::to_string(size) + " bytes)");
      }
    }
    // Overlaps: bits share a byte only with other bits of other numbers.
    std::unordered_map<uint64_t, const Var*> occupied;
    for (const Var* v : in_area) {
      // Occupation is tracked per bit, numbered byte * 8 + bit. %IX2.3 takes cell 19, while %IW1
      // starts at byte 2 and takes cells 16 to 31, so the two collide; %IX2.3 and %IX2.4 do not.
      std::vector<uint64_t> cells;
      if (v->at->size == 'X') {
        cells.push_back(v->at->byte * 8 + uint64_t(v->at->bit));
      } else {
        for (uint64_t b = v->at->byte; b < v->at->byte + v->size(); ++b) {
          for (uint64_t k = 0; k < 8; ++k) cells.push_back(b * 8 + k);
        }
      }
      for (uint64_t c : cells) {
        auto it = occupied.find(c);
        if (it != occupied.end() && it->second != v) {
          report(
              diags, v->decl->at("at"), "global '" + v->name + "'",
              v->at->text + " overlaps " + it->second->at->text + " of '" + it->second->name + "'");
          // One overlap is enough for a variable; going on would repeat the message for each
          // further shared bit.
          break;
        }
        occupied[c] = v;
      }
    }
  }
}

// Tags must be unique across the whole project: globals, system variables and the variables of all
// programs share one map. Block members are not visited, since check_programs gives them no tag.
void check_tags(Project& p, Diagnostics& diags) {
  std::map<std::string, const Var*> tags;
  auto check = [&](const Var& v) {
    // A tag on a constant or a reference record was already reported by common_var, so it neither
    // takes the name nor draws a second error.
    if (!v.tag || v.constant || v.is_ref()) return;
    auto it = tags.find(*v.tag);
    if (it != tags.end()) {
      report(diags, v.decl->at("tag"), "variable '" + v.name + "'",
             "tag '" + *v.tag + "' is already published by '" + it->second->name + "'");
      return;
    }
    tags.emplace(*v.tag, &v);
  };
  for (const Var& v : p.globals) check(v);
  for (const Var& v : p.sysvars) check(v);
  for (const Program& prog : p.programs) {
    for (const Var& v : prog.vars) check(v);
  }
}

// Builds the variable list and numbers it from 1: globals, then system variables, then for each
// program its variables followed by its block members. Constants and reference records are left
// out and do not use up a number. The list holds pointers into the project's vectors, so they must
// have their final contents by now.
void number_variables(Project& p) {
  p.var_list.clear();
  for (Var& v : p.globals) {
    if (!v.constant && !v.is_ref()) p.var_list.push_back(&v);
  }
  for (Var& v : p.sysvars) p.var_list.push_back(&v);
  for (Program& prog : p.programs) {
    for (Var& v : prog.vars) {
      if (!v.constant) p.var_list.push_back(&v);
    }
    for (Var& v : prog.members) p.var_list.push_back(&v);
  }
  uint32_t i = 1;
  for (const Var* v : p.var_list) const_cast<Var*>(v)->index = i++;
  p.tags.clear();
  p.retained.clear();
  std::set<std::string> seen;
  for (const Var* v : p.var_list) {
    // tags and retained follow the order of the list. Should two variables carry the same tag, the
    // first one in the list gets it.
    if (v->tag && seen.insert(*v->tag).second) p.tags.push_back(v);
    if (v->retain) p.retained.push_back(v);
  }
}

// Returns true only when no error stands in diags at the end. The order of the calls matters:
// project settings before anything that uses the resource name, tasks and globals before programs,
// and programs before the resolving steps, which need every declaration in place.
bool analyse(SourceManager& sources, const Description& desc, const Options& options, Project& p,
             Diagnostics& diags) {
  p.path = sources.path(desc.file);
  std::error_code ec;
  // The directory of the description as an absolute path without dot segments, from which body
  // files are found. With /work as working directory, "a/../b/p.toml" gives /work/b.
  p.base = std::filesystem::absolute(std::filesystem::path(p.path), ec)
               .lexically_normal()
               .parent_path()
               .string();
  check_project(desc, options, p, diags);
  check_tasks(desc, p, diags);
  check_areas(desc, p, diags);
  check_globals(desc, p, diags);
  check_system_variables(desc, p, diags);
  check_programs(desc, p, diags);
  resolve_externals(p, diags);
  resolve_libraries(p, diags);
  check_locations(p, diags);
  check_tags(p, diags);
  // The stages below take a consistent project for granted, so the first gate comes after all
  // checks and not after each one.
  if (diags.has_errors()) return false;
  // An optional hook that receives the project and may report errors of its own, hence the second
  // gate. It runs before the numbering, so the variable list is built from the project as the hook
  // leaves it.
  if (options.complete_programs) options.complete_programs(p, options.context);
  if (diags.has_errors()) return false;
  number_variables(p);
  p.lock_path = !options.lock_path.empty() ? options.lock_path : p.base + "/retain.lock";
  // Comes last because it works on the finished project, with the variables numbered, the retained
  // list built and the lock file's path set. Its errors decide the result too.
  layout_retain(p, sources, diags);
  return !diags.has_errors();
}

}  // namespace plcc::sema

/*
 * Holds the type and library tables of the project model and answers lookups by name. The block
 * tables are built from library_blocks.inc at compile time and put into maps on first use; the
 * other lookups scan short tables or compare names directly. Lookups match names exactly, so text
 * in another case or in a long form goes through canonical_type_name first. Results refer to
 * static data and stay valid for the rest of the run.
 */
#include "project/types.h"

#include <array>
#include <map>

#include "project/model.h"

namespace plcc::project {

namespace {

// The count is part of the type: a row too many does not compile, and a count too high leaves an
// empty entry at the end.
constexpr std::array<ElementaryType, 20> kElementary{{
    {"BOOL", 1, 1, TypeKind::boolean}, {"SINT", 1, 1, TypeKind::sint},
    {"INT", 2, 2, TypeKind::sint},     {"DINT", 4, 4, TypeKind::sint},
    {"LINT", 8, 8, TypeKind::sint},    {"USINT", 1, 1, TypeKind::uint},
    {"UINT", 2, 2, TypeKind::uint},    {"UDINT", 4, 4, TypeKind::uint},
    {"ULINT", 8, 8, TypeKind::uint},   {"BYTE", 1, 1, TypeKind::bits},
    {"WORD", 2, 2, TypeKind::bits},    {"DWORD", 4, 4, TypeKind::bits},
    {"LWORD", 8, 8, TypeKind::bits},   {"REAL", 4, 4, TypeKind::real},
    {"LREAL", 8, 8, TypeKind::real},   {"TIME", 8, 8, TypeKind::time},
    {"DATE", 8, 8, TypeKind::date},    {"TOD", 8, 8, TypeKind::tod},
    {"DT", 8, 8, TypeKind::dt},        {"STRING", 82, 1, TypeKind::string},
}};

// The runtime's block records, generated from its headers (the one table of library blocks;
// the Structured Text checker reads the same file).
struct BlockRow {
  const char* name;
  const char* header;
  const char* library;
  uint32_t size;
  bool plain;
};
struct FieldRow {
  const char* block;
  const char* field;
  const char* type;
  FieldUse use;
};
// ST_FIELD's d argument goes unquoted into FieldRow::use, where these short names can stand for
// the enumerators.
constexpr FieldUse in = FieldUse::input, out = FieldUse::output, in_out = FieldUse::in_out,
                   hidden = FieldUse::hidden;
// The same file is included twice, with a different macro producing rows each time and the others
// expanding to nothing. The #undef lines let the second inclusion define them anew.
constexpr BlockRow kBlockRows[] = {
#define ST_BLOCK(n, h, l, s, a, k) {#n, h, l, s, k != 0},
#define ST_FIELD(b, f, t, d, o)
#define ST_REF(n, s, a)
#include "project/library_blocks.inc"
#undef ST_BLOCK
#undef ST_FIELD
#undef ST_REF
};
constexpr FieldRow kFieldRows[] = {
#define ST_BLOCK(n, h, l, s, a, k)
#define ST_FIELD(b, f, t, d, o) {#b, #f, t, d},
#define ST_REF(n, s, a)
#include "project/library_blocks.inc"
#undef ST_BLOCK
#undef ST_FIELD
#undef ST_REF
};

std::map<std::string, LibraryType, std::less<>> make_blocks() {
  std::map<std::string, LibraryType, std::less<>> b;
  for (const BlockRow& r : kBlockRows) {
    // emplace keeps the first row if a name occurs twice.
    b.emplace(r.name, LibraryType{r.header, r.library, r.size, r.plain});
  }
  return b;
}

}  // namespace

// Gives the spelling that kElementary uses: "time_of_day" becomes "TOD" and "Int" becomes "INT".
// An unknown name is only put in upper case.
std::string canonical_type_name(std::string_view name) {
  std::string up(name);
  for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (up == "TIME_OF_DAY") return "TOD";
  if (up == "DATE_AND_TIME") return "DT";
  return up;
}

const ElementaryType* elementary(std::string_view name) {
  for (const ElementaryType& t : kElementary) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const LibraryType* block_type(std::string_view name) {
  static const auto blocks = make_blocks();
  auto it = blocks.find(name);
  return it == blocks.end() ? nullptr : &it->second;
}

const std::vector<BlockField>& block_fields(std::string_view block) {
  static const auto fields = [] {
    // The string_view keys are sound because they point at string literals. Each block's fields
    // keep the order of the table rows.
    std::map<std::string_view, std::vector<BlockField>, std::less<>> m;
    for (const FieldRow& r : kFieldRows) m[r.block].push_back({r.field, r.type, r.use});
    return m;
  }();
  // An unknown block and one without fields both give this empty list; block_type tells them
  // apart.
  static const std::vector<BlockField> none;
  auto it = fields.find(block);
  return it == fields.end() ? none : it->second;
}

const LibraryType* ref_type(std::string_view name) {
  // Both reference types share this one record.
  static const LibraryType motion{"sys_lib_motion.h", "motion"};
  return name == "AXIS_REF" || name == "AXES_GROUP_REF" ? &motion : nullptr;
}

bool is_ref_type(std::string_view name) { return ref_type(name) != nullptr; }

const std::vector<Library>& libraries() {
  static const std::vector<Library> libs = {
      {"misc", "sys_lib_load_misc", {"sys_lib_misc.h"}},
      {"modbus", "sys_lib_load_modbus", {"sys_lib_extension.h", "sys_lib_modbus.h"}},
      {"raw", "sys_lib_load_raw_api", {"sys_lib_raw.h"}},
      {"motion", "sys_lib_load_motion", {"sys_lib_motion.h"}},
  };
  return libs;
}

const Library* library(std::string_view name) {
  for (const Library& l : libraries()) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

}  // namespace plcc::project

namespace plcc::project {

uint32_t Var::size() const {
  // This comes first because a retained block's `type` names the block, for which elementary()
  // would give null.
  if (record_size != 0) return record_size;
  // References have no row in kElementary, so they must be sorted out before the dereference. Any
  // other type has to be a canonical elementary name.
  return is_ref() ? 0 : elementary(type)->size;
}
bool Var::is_ref() const { return is_ref_type(type); }

}  // namespace plcc::project

/*
 * Checks the meaning of parsed programs and writes what it learns back into their trees.
 * Declarations from all units are gathered first and turned into types, symbols and scopes; bodies
 * are then walked with these, and each expression receives its type, any constant value and any
 * conversion it needs. Calls noted on the way feed a later search for recursion. One shared error
 * type marks whatever has already been reported, so a single fault does not set off a chain of
 * messages. The resulting model points into the trees it was made from.
 */
#include "sema/st_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "st/lexer.h"

namespace plcc::st {

// These tests compare positions in TypeKind, so the enumeration must keep the signed integers,
// then the unsigned ones, next to each other with no other kind between. A new kind put in the
// wrong place would silently change the answers.
bool is_integer(TypeKind k) { return k >= TypeKind::sint && k <= TypeKind::ulint; }
bool is_signed(TypeKind k) { return k >= TypeKind::sint && k <= TypeKind::lint; }
bool is_unsigned_integer(TypeKind k) { return k >= TypeKind::usint && k <= TypeKind::ulint; }
// BOOL counts as a bit string of one bit. Places that want only the wider ones exclude it
// themselves.
bool is_bit_string(TypeKind k) {
  return k == TypeKind::boolean || (k >= TypeKind::byte && k <= TypeKind::lword);
}
bool is_real(TypeKind k) { return k == TypeKind::real || k == TypeKind::lreal; }
bool is_numeric(TypeKind k) { return is_integer(k) || is_real(k); }
bool is_time_like(TypeKind k) { return k >= TypeKind::time && k <= TypeKind::dt; }
// STRING is included here although it has no row in elementary_types and is missing from the
// elementary_ map.
bool is_elementary(TypeKind k) { return k >= TypeKind::boolean && k <= TypeKind::string; }
// The default covers the 64-bit kinds and also kinds with no width of their own, such as arrays,
// so callers test the kind before they trust the result.
uint32_t bit_width(TypeKind k) {
  switch (k) {
    case TypeKind::boolean:
      return 1;
    case TypeKind::sint:
    case TypeKind::usint:
    case TypeKind::byte:
      return 8;
    case TypeKind::int_:
    case TypeKind::uint:
    case TypeKind::word:
      return 16;
    case TypeKind::dint:
    case TypeKind::udint:
    case TypeKind::dword:
    case TypeKind::real:
      return 32;
    default:
      return 64;
  }
}

namespace {

// The size doubles as the alignment when the types are built. STRING is not in the table because
// its types are made for each length.
struct Elementary {
  TypeKind kind;
  const char* name;
  uint32_t size;
};
constexpr Elementary elementary_types[] = {
    {TypeKind::boolean, "BOOL", 1}, {TypeKind::sint, "SINT", 1},   {TypeKind::int_, "INT", 2},
    {TypeKind::dint, "DINT", 4},    {TypeKind::lint, "LINT", 8},   {TypeKind::usint, "USINT", 1},
    {TypeKind::uint, "UINT", 2},    {TypeKind::udint, "UDINT", 4}, {TypeKind::ulint, "ULINT", 8},
    {TypeKind::byte, "BYTE", 1},    {TypeKind::word, "WORD", 2},   {TypeKind::dword, "DWORD", 4},
    {TypeKind::lword, "LWORD", 8},  {TypeKind::real, "REAL", 4},   {TypeKind::lreal, "LREAL", 8},
    {TypeKind::time, "TIME", 8},    {TypeKind::date, "DATE", 8},   {TypeKind::tod, "TOD", 8},
    {TypeKind::dt, "DT", 8}};

}  // namespace

// Implicit conversions: only where every value of the source has the same value in the
// target.
bool widens(TypeKind from, TypeKind to) {
  using K = TypeKind;
  // Signed types do not widen to unsigned ones, and an unsigned type needs a larger signed one:
  // UDINT goes to LINT but not DINT. DINT goes to LREAL but not REAL, whose 24 significant bits
  // cannot hold every 32-bit integer.
  if (from == to) return true;
  switch (from) {
    case K::sint:
      return to == K::int_ || to == K::dint || to == K::lint || is_real(to);
    case K::int_:
      return to == K::dint || to == K::lint || is_real(to);
    case K::dint:
      return to == K::lint || to == K::lreal;
    case K::usint:
      return to == K::uint || to == K::udint || to == K::ulint || to == K::int_ || to == K::dint ||
             to == K::lint || is_real(to);
    case K::uint:
      return to == K::udint || to == K::ulint || to == K::dint || to == K::lint || is_real(to);
    case K::udint:
      return to == K::ulint || to == K::lint || to == K::lreal;
    case K::real:
      return to == K::lreal;
    case K::boolean:
      return to == K::byte || to == K::word || to == K::dword || to == K::lword;
    case K::byte:
      return to == K::word || to == K::dword || to == K::lword;
    case K::word:
      return to == K::dword || to == K::lword;
    case K::dword:
      return to == K::lword;
    default:
      return false;
  }
}

namespace {

const char* op_text(Op op) {
  switch (op) {
    case Op::neg:
      return "-";
    case Op::plus:
      return "+";
    case Op::not_:
      return "NOT";
    case Op::power:
      return "**";
    case Op::mul:
      return "*";
    case Op::div:
      return "/";
    case Op::mod:
      return "MOD";
    case Op::add:
      return "+";
    case Op::sub:
      return "-";
    case Op::lt:
      return "<";
    case Op::gt:
      return ">";
    case Op::le:
      return "<=";
    case Op::ge:
      return ">=";
    case Op::eq:
      return "=";
    case Op::ne:
      return "<>";
    case Op::and_:
      return "AND";
    case Op::xor_:
      return "XOR";
    case Op::or_:
      return "OR";
    default:
      return "?";
  }
}

// A standard function's parameter classes.
enum class Cls : uint8_t { any, any_elem, num, real, int_, bit, string, boolean, time, fixed };

// `fixed` names the one type accepted and is set just for Cls::fixed, since standard_function
// looks it up only then. `name` is null for the repeated parameters of an extensible function.
struct FnParam {
  const char* name;
  Cls cls;
  bool generic;  // takes the function's common type
  const char* fixed = nullptr;
};

// One row for each function: how arguments are matched, which of them decide the common type, and
// how the result type is found. Names are in upper case and compared exactly.
struct FnSpec {
  const char* name;
  std::vector<FnParam> params;
  bool extensible = false;  // the last parameter repeats: IN1, IN2, IN3...
  // Result: "" the common type, "BOOL", "INT", ...
  const char* result = "";
};

// Built at the first call and shared afterwards, so the pointers handed out by find_function stay
// valid.
const std::vector<FnSpec>& standard_functions() {
  static const std::vector<FnSpec> f = [] {
    std::vector<FnSpec> v;
    // Shorthand for functions with a single input called IN that takes part in the common type.
    auto one = [&](const char* n, Cls c, const char* res = "") {
      v.push_back({n, {{"IN", c, true}}, false, res});
    };
    for (const char* n : {"SQRT", "LN", "LOG", "EXP", "SIN", "COS", "TAN", "ASIN", "ACOS", "ATAN"})
      one(n, Cls::real);
    one("ABS", Cls::num);
    one("MOVE", Cls::any);
    one("NOT", Cls::bit);
    // The exponent stays out of the common type: a REAL base with an INT exponent gives REAL, and
    // the INT is not converted.
    v.push_back({"EXPT", {{"IN1", Cls::real, true}, {"IN2", Cls::num, false}}});
    for (const char* n : {"ADD", "MUL"})
      v.push_back({n, {{"IN1", Cls::num, true}, {"IN2", Cls::num, true}}, true});
    for (const char* n : {"SUB", "DIV"})
      v.push_back({n, {{"IN1", Cls::num, true}, {"IN2", Cls::num, true}}});
    v.push_back({"MOD", {{"IN1", Cls::int_, true}, {"IN2", Cls::int_, true}}});
    for (const char* n : {"AND", "OR", "XOR"})
      v.push_back({n, {{"IN1", Cls::bit, true}, {"IN2", Cls::bit, true}}, true});
    for (const char* n : {"SHL", "SHR", "ROL", "ROR"})
      v.push_back({n, {{"IN", Cls::bit, true}, {"N", Cls::int_, false}}});
    // The selector G has a type of its own; only IN0 and IN1 must agree, and their common type is
    // the result.
    v.push_back(
        {"SEL", {{"G", Cls::boolean, false}, {"IN0", Cls::any, true}, {"IN1", Cls::any, true}}});
    for (const char* n : {"MAX", "MIN"})
      v.push_back({n, {{"IN1", Cls::any_elem, true}, {"IN2", Cls::any_elem, true}}, true});
    v.push_back(
        {"LIMIT",
         {{"MN", Cls::any_elem, true}, {"IN", Cls::any_elem, true}, {"MX", Cls::any_elem, true}}});
    // K is an integer apart from the common type. The repeated parameter is IN1, so further inputs
    // follow its rules.
    v.push_back(
        {"MUX", {{"K", Cls::int_, false}, {"IN0", Cls::any, true}, {"IN1", Cls::any, true}}, true});
    for (const char* n : {"GT", "GE", "EQ", "LE", "LT"})
      v.push_back({n, {{"IN1", Cls::any_elem, true}, {"IN2", Cls::any_elem, true}}, true, "BOOL"});
    v.push_back(
        {"NE", {{"IN1", Cls::any_elem, true}, {"IN2", Cls::any_elem, true}}, false, "BOOL"});
    v.push_back({"LEN", {{"IN", Cls::string, false}}, false, "INT"});
    v.push_back({"LEFT", {{"IN", Cls::string, false}, {"L", Cls::int_, false}}, false, "STRING"});
    v.push_back({"RIGHT", {{"IN", Cls::string, false}, {"L", Cls::int_, false}}, false, "STRING"});
    v.push_back({"MID",
                 {{"IN", Cls::string, false}, {"L", Cls::int_, false}, {"P", Cls::int_, false}},
                 false,
                 "STRING"});
    v.push_back(
        {"CONCAT", {{"IN1", Cls::string, false}, {"IN2", Cls::string, false}}, true, "STRING"});
    v.push_back(
        {"INSERT",
         {{"IN1", Cls::string, false}, {"IN2", Cls::string, false}, {"P", Cls::int_, false}},
         false,
         "STRING"});
    v.push_back({"DELETE",
                 {{"IN", Cls::string, false}, {"L", Cls::int_, false}, {"P", Cls::int_, false}},
                 false,
                 "STRING"});
    v.push_back({"REPLACE",
                 {{"IN1", Cls::string, false},
                  {"IN2", Cls::string, false},
                  {"L", Cls::int_, false},
                  {"P", Cls::int_, false}},
                 false,
                 "STRING"});
    // As the runtime's FIND: the position as a DINT (0 when not found).
    v.push_back(
        {"FIND", {{"IN1", Cls::string, false}, {"IN2", Cls::string, false}}, false, "DINT"});
    // Shorthand for the time functions whose two inputs and result each have one set type.
    auto fixed2 = [&](const char* n, const char* a, const char* b, const char* r) {
      v.push_back({n, {{"IN1", Cls::fixed, false, a}, {"IN2", Cls::fixed, false, b}}, false, r});
    };
    fixed2("ADD_TIME", "TIME", "TIME", "TIME");
    fixed2("SUB_TIME", "TIME", "TIME", "TIME");
    fixed2("ADD_TOD_TIME", "TOD", "TIME", "TOD");
    fixed2("ADD_DT_TIME", "DT", "TIME", "DT");
    fixed2("SUB_TOD_TIME", "TOD", "TIME", "TOD");
    fixed2("SUB_DT_TIME", "DT", "TIME", "DT");
    fixed2("SUB_DATE_DATE", "DATE", "DATE", "TIME");
    fixed2("SUB_TOD_TOD", "TOD", "TOD", "TIME");
    fixed2("SUB_DT_DT", "DT", "DT", "TIME");
    fixed2("CONCAT_DATE_TOD", "DATE", "TOD", "DT");
    v.push_back({"MUL_TIME",
                 {{"IN1", Cls::fixed, false, "TIME"}, {"IN2", Cls::num, false}},
                 false,
                 "TIME"});
    v.push_back({"DIV_TIME",
                 {{"IN1", Cls::fixed, false, "TIME"}, {"IN2", Cls::num, false}},
                 false,
                 "TIME"});
    v.push_back({"TRUNC", {{"IN", Cls::real, false}}, false, "DINT"});
    return v;
  }();
  return f;
}

const FnSpec* find_function(const std::string& name) {
  for (const FnSpec& f : standard_functions())
    if (name == f.name) return &f;
  return nullptr;
}

// Long names of the time types as conversions spell them.
std::string canonical_type_name(const std::string& n) {
  // Only the two long spellings differ from the names used as keys; other names pass through
  // unchanged.
  if (n == "TIME_OF_DAY") return "TOD";
  if (n == "DATE_AND_TIME") return "DT";
  return n;
}

std::string conversion_name(const Type* from, const Type* to) {
  return from->name + "_TO_" + to->name;
}

// Looks through any number of signs, so -5 counts as well as 5. A literal with its type written,
// such as INT#5, does not count, because it must not take on another type.
bool is_untyped_number(const Expr* e) {
  if (e->kind == ExprKind::unary && (e->op == Op::neg || e->op == Op::plus))
    return is_untyped_number(e->args[0].get());
  return e->kind == ExprKind::literal &&
         (e->lit_kind == Tok::integer || e->lit_kind == Tok::real) && e->lit.type.empty();
}

// Sizes and alignments are taken from the table as they stand; a library block is not laid out by
// layout().
struct LibraryBlockRow {
  const char* name;
  const char* header;
  const char* library;
  uint32_t size, align;
};
struct LibraryFieldRow {
  const char* block;
  const char* field;
  const char* type;
  int direction;  // 0 in, 1 out, 2 in_out, 3 hidden
  uint32_t offset;
};
struct LibraryRefRow {
  const char* name;
  uint32_t size, align;
};

constexpr int in = 0, out = 1, in_out = 2, hidden = 3;
// The same table is included three times. Each time one macro yields rows and the other two expand
// to nothing, so blocks, fields and references come from a single source.
const LibraryBlockRow library_blocks[] = {
#define ST_BLOCK(n, h, l, s, a, k) {#n, h, l, s, a},
#define ST_FIELD(b, f, t, d, o)
#define ST_REF(n, s, a)
#include "project/library_blocks.inc"
#undef ST_BLOCK
#undef ST_FIELD
#undef ST_REF
};
// The rows must be grouped by block, in the order of library_blocks: builtin_types walks the two
// tables side by side to find where each block's fields begin and end.
const LibraryFieldRow library_fields[] = {
#define ST_BLOCK(n, h, l, s, a, k)
#define ST_FIELD(b, f, t, d, o) {#b, #f, t, d, o},
#define ST_REF(n, s, a)
#include "project/library_blocks.inc"
#undef ST_BLOCK
#undef ST_FIELD
#undef ST_REF
};
const LibraryRefRow library_refs[] = {
#define ST_BLOCK(n, h, l, s, a, k)
#define ST_FIELD(b, f, t, d, o)
#define ST_REF(n, s, a) {#n, s, a},
#include "project/library_blocks.inc"
#undef ST_BLOCK
#undef ST_FIELD
#undef ST_REF
};

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Rounds up to a multiple of `a`, which must not be 0: 5 with alignment 4 becomes 8. The result is
// cut to 32 bits.
uint32_t align_up(uint64_t v, uint32_t a) { return uint32_t((v + a - 1) / a * a); }

// ---- the checker ------------------------------------------------------------------------

class Checker {
 public:
  // The units, options and diagnostics are kept as references, so they must outlive the checker.
  Checker(const std::vector<CompilationUnit*>& units, const CheckOptions& opt, Diagnostics& d)
      : units_(units), opt_(opt), diags_(d), m_(std::make_unique<CheckedModel>()) {}

  // The order matters. Types come before globals because declarations name them, and interfaces
  // come before bodies because a call may refer to a POU further down. The recursion search needs
  // the calls recorded by the bodies. The model is moved out at the end, so run() works once per
  // checker.
  std::unique_ptr<CheckedModel> run() {
    builtin_types();
    collect();
    // Resolves every declared type, so a fault in one that no variable uses is reported too.
    for (auto& [name, td] : type_decls_) resolve_named(name, td.first->pos);
    globals();
    interfaces();
    for (PouModel& p : m_->pous) body(p);
    recursion();
    configurations();
    if (opt_.warn_unused) unused();
    return std::move(m_);
  }

 private:
  // ---- types ---------------------------------------------------------------------------
  Type* new_type() {
    // The address is kept by other types, fields and symbols, so the container must not move its
    // elements when it grows. Types are also compared by address.
    m_->types.emplace_back();
    return &m_->types.back();
  }

  void builtin_types() {
    for (const Elementary& e : elementary_types) {
      Type* t = new_type();
      t->kind = e.kind;
      t->name = e.name;
      t->size = e.size;
      t->align = e.size;
      elementary_[e.name] = t;
      m_->named_types[e.name] = t;
    }
    // The long names point to the same Type objects, so TIME_OF_DAY and TOD are equal by address.
    elementary_["TIME_OF_DAY"] = elementary_["TOD"];
    elementary_["DATE_AND_TIME"] = elementary_["DT"];
    m_->named_types["TIME_OF_DAY"] = elementary_["TOD"];
    m_->named_types["DATE_AND_TIME"] = elementary_["DT"];
    string_ = string_type(80);
    m_->named_types["STRING"] = string_;
    error_ = new_type();
    error_->name = "<error>";
    // Registered before any library block is made, because library_block looks up the types of its
    // fields among the named types.
    for (const LibraryRefRow& r : library_refs) {
      Type* t = new_type();
      t->kind = TypeKind::reference;
      t->name = r.name;
      t->c_name = r.name;
      t->size = r.size;
      t->align = r.align;
      t->library = true;
      t->header = "sys_lib_motion.h";
      t->library_name = "motion";
      m_->named_types[r.name] = t;
    }
    // The library's blocks become types when a program names one (most programs use few).
    size_t fi = 0;
    for (const LibraryBlockRow& b : library_blocks) {
      // `fi` only moves forward: each block takes the run of rows that carry its name, stored as a
      // half-open range. A block without fields gets an empty range.
      size_t first = fi;
      while (fi < field_count && std::strcmp(library_fields[fi].block, b.name) == 0) ++fi;
      library_index_[upper(b.name)] = {&b, first, fi};
    }
  }

  static constexpr size_t field_count = sizeof(library_fields) / sizeof(library_fields[0]);

  // Fields run from `first` up to but not including `end`.
  struct LibraryEntry {
    const LibraryBlockRow* row;
    size_t first, end;  // its fields in library_fields
  };

  // A library block's type, made on first use; null for other names.
  const Type* library_block(const std::string& upper_name) {
    auto li = library_index_.find(upper_name);
    if (li == library_index_.end()) return nullptr;
    // A block that has been made already is returned as it is, so each block has one Type and
    // comparison by address holds.
    auto made = m_->named_types.find(upper_name);
    if (made != m_->named_types.end()) return made->second;
    const LibraryBlockRow& b = *li->second.row;
    Type* t = new_type();
    t->kind = TypeKind::function_block;
    t->name = b.name;
    t->c_name = std::string(b.name) + "_t";
    t->header = b.header;
    t->library_name = b.library;
    t->size = b.size;
    t->align = b.align;
    t->library = true;
    for (size_t k = li->second.first; k < li->second.end; ++k) {
      const LibraryFieldRow& f = library_fields[k];
      Field fl;
      // Matching uses the upper-case name, while `spelling` keeps the library's own form for
      // messages.
      fl.name = upper(f.field);
      fl.spelling = f.field;
      fl.offset = f.offset;
      fl.direction = f.direction == in       ? VarKind::input
                     : f.direction == out    ? VarKind::output
                     : f.direction == in_out ? VarKind::in_out
                                             : VarKind::var;
      fl.hidden = f.direction == hidden;
      auto it = m_->named_types.find(f.type);
      // A field whose type is not among the named types gets the error type and is hidden, so
      // programs cannot reach it. Its offset and place in the list are kept.
      fl.type = it != m_->named_types.end() ? it->second : error_;
      if (fl.type == error_) fl.hidden = true;
      t->fields.push_back(std::move(fl));
    }
    m_->named_types[upper_name] = t;
    return t;
  }

  const Type* string_type(uint32_t n) {
    // One Type per length, so two variables declared STRING[20] have the same type by address.
    auto it = strings_.find(n);
    if (it != strings_.end()) return it->second;
    Type* t = new_type();
    t->kind = TypeKind::string;
    t->name = n == 80 ? "STRING" : "STRING[" + std::to_string(n) + "]";
    t->length = n;
    t->size = 82;  // the runtime's one string record: 81 bytes of text and a length byte
    t->align = 1;
    strings_[n] = t;
    return t;
  }

  const Type* elem(const char* n) { return elementary_.at(n); }

  void collect() {
    // All type names are gathered before the first POU name, so a clash between them is found
    // whatever the order of the units. The first declaration wins and later ones are left out of
    // the maps.
    for (CompilationUnit* u : units_) {
      for (TypeDecl& d : u->types) {
        if (m_->named_types.count(d.name) || library_index_.count(d.name) ||
            type_decls_.count(d.name)) {
          duplicate(d.pos, "type", d.spelling, prior_pos(d.name));
          continue;
        }
        type_decls_[d.name] = {&d, nullptr};
        decl_pos_[d.name] = d.pos;
      }
    }
    for (CompilationUnit* u : units_) {
      for (Pou& p : u->pous) {
        // A POU without a name cannot be looked up or called, so it is not recorded and later
        // passes skip it.
        if (p.name.empty()) continue;
        // Library names are refused with a message of their own, since there is no first
        // declaration in the sources to point at.
        bool library = find_function(p.name) || library_index_.count(p.name) ||
                       (m_->named_types.count(p.name) && m_->named_types[p.name]->library);
        if (library || m_->named_types.count(p.name) || type_decls_.count(p.name) ||
            pou_decls_.count(p.name)) {
          if (library) {
            diags_.error(p.pos, "'" + p.spelling +
                                    "' is the name of a library function or block: "
                                    "choose another name");
          } else {
            duplicate(p.pos, "name", p.spelling, prior_pos(p.name));
          }
          // The rejected POU stays out of pou_decls_; interfaces() sees this and gives it no
          // model, so its body is not checked.
          continue;
        }
        pou_decls_[p.name] = &p;
        decl_pos_[p.name] = p.pos;
      }
      for (Configuration& c : u->configurations) m_->configurations.push_back(&c);
    }
  }

  SourcePos prior_pos(const std::string& n) {
    // Built-in names have no position; duplicate() then leaves out the note about the first
    // declaration.
    auto it = decl_pos_.find(n);
    return it == decl_pos_.end() ? SourcePos{} : it->second;
  }

  void duplicate(SourcePos pos, const char* what, const std::string& name, SourcePos prior) {
    Diagnostic& d = diags_.error(pos, std::string(what) + " '" + name + "' is declared twice");
    if (prior.known()) Diagnostics::note(d, prior, "the first declaration is here");
  }

  // A named type: user TYPE, elementary, library block, user function block.
  const Type* resolve_named(const std::string& name, SourcePos use) {
    // The names are searched in turn: declared types, types already made, library blocks, then
    // function blocks of the program. Null means the name is unknown and nothing has been
    // reported; the caller words that message.
    auto td = type_decls_.find(name);
    if (td != type_decls_.end()) {
      if (td->second.second) return td->second.second;
      // The name is met again while its own definition is being resolved, as in a structure A with
      // a field of type A. Such a type would have no finite size.
      if (resolving_.count(name)) {
        diags_.error(use, "type '" + td->second.first->spelling + "' is defined through itself");
        return error_;
      }
      resolving_.insert(name);
      const Type* t = resolve_spec(*td->second.first->spec, td->second.first->spelling);
      resolving_.erase(name);
      // The result is stored before the initial value is checked, so an initial value that refers
      // to this type finds it finished instead of seeming to define itself.
      td->second.second = t;
      m_->named_types[name] = t;
      if (td->second.first->init) check_type_init(t, *td->second.first->init);
      return t;
    }
    auto it = m_->named_types.find(canonical_type_name(name));
    if (it != m_->named_types.end()) return it->second;
    if (const Type* lib = library_block(name)) return lib;
    auto p = pou_decls_.find(name);
    if (p != pou_decls_.end()) {
      // Function blocks become types on demand, so a block may hold an instance of one that is
      // declared later.
      if (p->second->kind == PouKind::function_block) return block_type(*p->second, use);
      diags_.error(use, "'" + p->second->spelling + "' is a " +
                            (p->second->kind == PouKind::function ? "FUNCTION" : "PROGRAM") +
                            ", not a type" +
                            (p->second->kind == PouKind::program
                                 ? ": programs are instantiated in a CONFIGURATION"
                                 : ""));
      return error_;
    }
    return nullptr;
  }

  // Suggested as declared (MC_MoveAbsolute, Recipe), not in the upper case names are kept in.
  std::vector<std::string> type_names() const {
    std::vector<std::string> v;
    // The map's key is used only when it is not simply the upper-case form of the type's own name,
    // as with the long names of TOD and DT.
    for (auto& [n, t] : m_->named_types) v.push_back(t && upper(t->name) == n ? t->name : n);
    for (auto& [n, e] : library_index_) v.push_back(e.row->name);
    for (auto& [n, t] : type_decls_) v.push_back(t.first->spelling);
    for (auto& [n, p] : pou_decls_)
      if (p->kind == PouKind::function_block) v.push_back(p->spelling);
    return v;
  }

  // Each written type is resolved once: a POU's variables are seen both as its instance's
  // record and as its scope.
  const Type* resolve_spec(const TypeSpec& s, const std::string& decl_name = "") {
    // Keyed by the address of the written type, so the trees must stay in place during the check.
    // It also means that a fault in a type is reported once however often it is asked for.
    auto it = spec_cache_.find(&s);
    if (it != spec_cache_.end()) return it->second;
    const Type* t = resolve_spec_uncached(s, decl_name);
    spec_cache_[&s] = t;
    return t;
  }

  const Type* resolve_spec_uncached(const TypeSpec& s, const std::string& decl_name) {
    switch (s.kind) {
      case TypeSpec::named: {
        const Type* t = resolve_named(s.name, s.pos);
        if (t) return t;
        std::string hint = suggest(s.name, type_names());
        diags_.error(s.pos, "unknown type '" + s.spelling + "'" +
                                (hint.empty() ? "" : ": did you mean '" + hint + "'?"));
        return error_;
      }
      case TypeSpec::string: {
        if (!s.length) return string_;
        // A bad length falls back to the plain STRING, so the variable still has a usable type and
        // its later uses are checked.
        std::optional<int64_t> n = const_int(s.length.get(), "the length of a STRING");
        if (!n) return string_;
        if (*n < 1 || *n > 80) {
          diags_.error(s.length->pos,
                       "STRING[" + std::to_string(*n) + "]: a STRING holds 1 to 80 characters");
          return string_;
        }
        return string_type(uint32_t(*n));
      }
      case TypeSpec::structure: {
        Type* t = new_type();
        t->kind = TypeKind::structure;
        t->name = decl_name.empty() ? "STRUCT" : decl_name;
        // A structure written in a declaration has no name of its own: the C++ one is made
        // up, in the order of the sources.
        if (decl_name.empty()) t->c_name = "st_struct_" + std::to_string(++anonymous_);
        t->pos = s.pos;
        std::set<std::string> seen;
        for (const VarDecl& f : s.fields) {
          // One type and one initial value serve all names of the declaration. The type is
          // resolved once, and each name then becomes a field of its own.
          const Type* ft = resolve_spec(*f.type);
          for (size_t k = 0; k < f.names.size(); ++k) {
            // A repeated field name is reported and left out; the first one keeps its place.
            if (!seen.insert(f.names[k]).second) {
              diags_.error(f.name_pos[k], "field '" + f.spellings[k] + "' is declared twice");
              continue;
            }
            Field fl;
            fl.name = f.names[k];
            fl.spelling = f.spellings[k];
            fl.type = ft;
            fl.pos = f.name_pos[k];
            fl.init = f.init.get();
            t->fields.push_back(fl);
          }
          if (f.init) check_init(ft, *f.init);
        }
        layout(*t);
        return t;
      }
      case TypeSpec::enumeration: {
        Type* t = new_type();
        t->kind = TypeKind::enumeration;
        t->name = decl_name.empty() ? "enumeration" : decl_name;
        t->pos = s.pos;
        const Type* base = elem("INT");
        if (!s.name.empty()) {
          const Type* b = resolve_named(s.name, s.pos);
          // BOOL counts as a bit string but is excluded as a base. After the error the base stays
          // INT.
          if (!b ||
              !(is_integer(b->kind) || (is_bit_string(b->kind) && b->kind != TypeKind::boolean))) {
            diags_.error(s.pos,
                         "an enumeration's values are of an integer or bit-string type, not '" +
                             s.spelling + "'");
          } else {
            base = b;
          }
        }
        t->base = base;
        // An item without a value takes the one after its predecessor, starting at 0: (A, B := 5,
        // C) gives 0, 5 and 6.
        int64_t next = 0;
        std::set<std::string> seen;
        for (const EnumItem& it : s.items) {
          int64_t v = next;
          if (it.value) {
            if (auto c = const_int(it.value.get(), "an enumeration value")) v = *c;
          }
          if (!seen.insert(it.name).second) {
            diags_.error(it.pos, "enumeration value '" + it.spelling + "' is declared twice");
            continue;
          }
          t->enumerators.emplace_back(it.name, v);
          t->enumerator_spellings.push_back(it.spelling);
          // Added as unsigned, because going past the largest int64 in signed arithmetic would be
          // undefined.
          next = int64_t(uint64_t(v) + 1);
          // Lets a value be written without its type. A list is kept because several enumerations
          // may use the same name; name() then decides between them.
          enum_values_[it.name].push_back(t);
        }
        t->size = base->size;
        t->align = base->align;
        return t;
      }
      case TypeSpec::subrange: {
        const Type* b = resolve_named(s.name, s.pos);
        if (!b || !is_integer(b->kind)) {
          diags_.error(s.pos, "a subrange is of an integer type, not '" + s.spelling + "'");
          return error_;
        }
        auto lo = const_int(s.low.get(), "a subrange bound");
        auto hi = const_int(s.high.get(), "a subrange bound");
        // The bounds have been reported as faulty already; the base type stands in so that
        // checking can go on.
        if (!lo || !hi) return b;
        if (*lo > *hi) {
          diags_.error(s.low->pos, "empty subrange " + std::to_string(*lo) + ".." +
                                       std::to_string(*hi) + ": the lower bound comes first");
          return b;
        }
        Type* t = new_type();
        t->kind = TypeKind::subrange;
        t->name = decl_name.empty()
                      ? b->name + " (" + std::to_string(*lo) + ".." + std::to_string(*hi) + ")"
                      : decl_name;
        t->base = b;
        t->low = *lo;
        t->high = *hi;
        // A subrange is stored like its base. Only the values allowed in it differ.
        t->size = b->size;
        t->align = b->align;
        return t;
      }
      case TypeSpec::array: {
        const Type* el = resolve_spec(*s.element);
        Type* t = new_type();
        t->kind = TypeKind::array;
        t->element = el;
        t->pos = s.pos;
        std::string dims;
        uint64_t count = 1;
        bool bad = false;
        for (const auto& [lo_e, hi_e] : s.dims) {
          auto lo = const_int(lo_e.get(), "an array bound");
          auto hi = const_int(hi_e.get(), "an array bound");
          if (!lo || !hi) {
            // The loop goes on after a bad bound, so the faults of the other dimensions are
            // reported in the same run.
            bad = true;
            continue;
          }
          if (*lo > *hi) {
            diags_.error(lo_e->pos, "array bounds " + std::to_string(*lo) + ".." +
                                        std::to_string(*hi) +
                                        " are empty: the lower bound comes "
                                        "first");
            bad = true;
            continue;
          }
          ArrayDim d{*lo, *hi};
          t->dims.push_back(d);
          // Saturate: anything past 2^32 elements is refused below.
          uint64_t n = d.count();
          count = (n == 0 || n > (uint64_t(1) << 32)) ? (uint64_t(1) << 32) : count * n;
          if (count > (uint64_t(1) << 32)) count = uint64_t(1) << 32;
          if (!dims.empty()) dims += ", ";
          dims += std::to_string(*lo) + ".." + std::to_string(*hi);
        }
        t->name = decl_name.empty() ? "ARRAY [" + dims + "] OF " + el->name : decl_name;
        if (bad) return error_;
        // Each element takes its size rounded up to its alignment: ARRAY [1..10] OF INT is 10 * 2
        // = 20 bytes.
        uint64_t bytes = count * align_up(el->size, el->align);
        // 2^24 bytes is the 16 MiB of the message.
        if (bytes > (uint64_t(1) << 24)) {
          diags_.error(s.pos, "array of " + std::to_string(bytes) +
                                  " bytes: a variable may take at most 16 MiB");
          return error_;
        }
        t->size = uint32_t(bytes);
        t->align = el->align;
        return t;
      }
    }
    return error_;
  }

  void layout(Type& t) {
    // Places fields in order, each at the next multiple of its alignment: BOOL, DINT, INT get
    // offsets 0, 4 and 8. The end at 10 is then rounded up to 12.
    uint64_t off = 0;
    uint32_t al = 1;
    for (Field& f : t.fields) {
      // An in-out is a reference to the caller's variable: a pointer on the 32-bit target.
      uint32_t size = f.direction == VarKind::in_out ? 4 : f.type->size;
      uint32_t align = f.direction == VarKind::in_out ? 4 : f.type->align;
      off = align_up(off, align);
      f.offset = uint32_t(off);
      off += size;
      al = std::max(al, align);
    }
    // The whole takes the strictest alignment of its fields. Rounding the size to it keeps the
    // elements of an array of these records aligned as well.
    t.align = al;
    t.size = align_up(off, al);
  }

  // The record of a user function block's instance (programs likewise).
  const Type* block_type(const Pou& p, SourcePos use) {
    auto it = block_types_.find(p.name);
    if (it != block_types_.end()) {
      // A null entry means the record is still being built further up the call chain, so the block
      // contains itself, directly or through another block.
      if (!it->second) {
        diags_.error(use, "function block '" + p.spelling + "' contains an instance of itself");
        return error_;
      }
      return it->second;
    }
    block_types_[p.name] = nullptr;
    // Lengths and bounds of the block's variables may use its own constants, so its scope is
    // active while they are resolved. The old scope is put back afterwards because one record may
    // be built in the middle of another. Before interfaces() has made this scope, only globals are
    // visible.
    auto saved_scope = decl_scope_;
    auto sc = scopes_.find(&p);
    decl_scope_ = sc == scopes_.end() ? nullptr : &sc->second;
    Type* t = new_type();
    t->kind = p.kind == PouKind::program ? TypeKind::program : TypeKind::function_block;
    t->name = p.spelling;
    t->pou = &p;
    t->pos = p.pos;
    std::set<std::string> seen;
    for (const VarBlock& b : p.blocks) {
      // Temporaries do not last between calls and externals live elsewhere, so neither takes space
      // in the instance.
      if (b.kind == VarKind::temp || b.kind == VarKind::external) continue;
      for (const VarDecl& v : b.vars) {
        const Type* vt = resolve_spec(*v.type);
        for (size_t k = 0; k < v.names.size(); ++k) {
          if (!seen.insert(v.names[k]).second) continue;  // reported with the locals
          Field f;
          f.name = v.names[k];
          f.spelling = v.spellings[k];
          f.type = vt;
          f.direction = b.kind;
          f.constant = b.constant;
          f.retain = b.retain;
          f.pos = v.name_pos[k];
          f.init = v.init.get();
          t->fields.push_back(f);
        }
      }
    }
    layout(*t);
    block_types_[p.name] = t;
    // Programs are left out of the named types, so a variable cannot be declared with one.
    if (p.kind == PouKind::function_block) m_->named_types[p.name] = t;
    decl_scope_ = saved_scope;
    return t;
  }

  // ---- constants -----------------------------------------------------------------------
  std::optional<int64_t> const_int(Expr* e, const char* what) {
    // LINT is the hint, so a plain number is not limited to a smaller type. The expression may
    // hold named constants and arithmetic, as long as it was folded. Each failure has been
    // reported when nullopt is returned.
    const Type* t = expr(e, elem("LINT"), nullptr);
    if (t == error_) return std::nullopt;
    if (!e->constant.known()) {
      diags_.error(e->pos, std::string(what) +
                               " must be a constant: a literal, a CONSTANT "
                               "variable or an expression of them");
      return std::nullopt;
    }
    // Reals, strings and BOOL constants are refused here; an enumeration value counts as its
    // number.
    if (e->constant.kind != Value::integer && e->constant.kind != Value::enumerator) {
      diags_.error(e->pos, std::string(what) + " must be an integer, not " + t->name);
      return std::nullopt;
    }
    return e->constant.i;
  }

  // Wraps an integer value to the width and signedness of its type.
  static int64_t wrap(int64_t v, const Type* t) {
    // Keeps the low bits of the type's width and extends the sign for signed types: 200 as SINT is
    // 16#C8 and becomes -56, 300 as USINT becomes 44. Types of 64 bits pass through unchanged.
    TypeKind k =
        t->kind == TypeKind::subrange || t->kind == TypeKind::enumeration ? t->base->kind : t->kind;
    uint32_t w = bit_width(k);
    if (w >= 64 || k == TypeKind::boolean) return k == TypeKind::boolean ? (v & 1) : v;
    uint64_t mask = (uint64_t(1) << w) - 1;
    uint64_t u = uint64_t(v) & mask;
    if (is_signed(k) && (u >> (w - 1)) != 0) u |= ~mask;
    return int64_t(u);
  }

  // ---- initialisers --------------------------------------------------------------------
  void check_type_init(const Type* t, Initializer& in) { check_init(t, in); }

  void check_init(const Type* t, Initializer& in) {
    // An unresolved type has been reported already, and nothing sensible can be checked against
    // it.
    if (t == error_) return;
    if (in.kind == Initializer::array) {
      if (t->kind != TypeKind::array) {
        diags_.error(in.pos, "an array initialiser [...] for a variable of type " + t->name);
        return;
      }
      // The initialiser is one flat list over all dimensions, so the total is the product of their
      // lengths.
      uint64_t total = 1;
      for (const ArrayDim& d : t->dims) total *= d.count();
      uint64_t given = 0;
      for (size_t k = 0; k < in.items.size(); ++k) {
        // An item counts once unless a repeat is written: [2(0), 5] gives three elements. Fewer
        // elements than the array holds are accepted; only too many are an error.
        uint64_t n = 1;
        if (in.repeat[k]) {
          auto c = const_int(in.repeat[k].get(), "a repeat count");
          n = c && *c > 0 ? uint64_t(*c) : 0;
        }
        // An item may be empty, as in a bare repeat; it counts towards the length but has no value
        // to check.
        if (in.items[k]) check_init(t->element, *in.items[k]);
        given += n;
      }
      if (given > total)
        diags_.error(in.pos, "initialiser of " + std::to_string(given) + " elements for " +
                                 t->name + " of " + std::to_string(total));
      return;
    }
    if (in.kind == Initializer::structure) {
      if (t->kind != TypeKind::structure && t->kind != TypeKind::function_block) {
        diags_.error(in.pos,
                     "a structure initialiser (a := ...) for a variable of type " + t->name);
        return;
      }
      for (size_t k = 0; k < in.fields.size(); ++k) {
        const Field* f = t->field(in.fields[k]);
        // An instance's initial values are those of its inputs and outputs (T : TON :=
        // (PT := T#1s)); its internals and in-outs are the block's own business.
        if (f && t->kind == TypeKind::function_block &&
            (f->hidden || (f->direction != VarKind::input && f->direction != VarKind::output))) {
          diags_.error(in.field_pos[k],
                       "'" + f->spelling + "' is " +
                           (f->direction == VarKind::in_out ? "an in-out of" : "internal to") +
                           " function block " + t->name +
                           ": an instance's initial value sets only its inputs and outputs");
          continue;
        }
        if (!f) {
          unknown_member(in.field_pos[k],
                         k < in.field_spellings.size() ? in.field_spellings[k] : in.fields[k], *t);
          continue;
        }
        // Goes down into the field with the field's own type, so nested initialisers follow the
        // same rules at each level.
        check_init(f->type, *in.items[k]);
      }
      return;
    }
    if (t->kind == TypeKind::array || t->kind == TypeKind::structure ||
        t->kind == TypeKind::function_block) {
      diags_.error(in.pos, "a variable of type " + t->name + " is initialised with " +
                               (t->kind == TypeKind::array ? "[...]" : "(field := ...)"));
      return;
    }
    // The type is checked first. The demand for a constant then applies only when the value has a
    // type, so a faulty expression does not get two messages.
    assign_value(in.value.get(), t, "initialise");
    if (!in.value->constant.known() && in.value->type != error_)
      diags_.error(in.value->pos, "an initial value must be a constant");
  }

  void unknown_member(SourcePos pos, const std::string& name, const Type& t) {
    // Hidden fields are left out of the suggestions, since a program could not use them.
    std::vector<std::string> names;
    for (const Field& f : t.fields)
      if (!f.hidden) names.push_back(f.spelling);
    std::string hint = suggest(name, names);
    diags_.error(pos, std::string(t.kind == TypeKind::structure ? "structure" : "function block") +
                          " " + t.name + " has no member '" + name + "'" +
                          (hint.empty() ? "" : ": did you mean '" + hint + "'?"));
  }

  // ---- globals and interfaces ----------------------------------------------------------
  Symbol* new_symbol() {
    // Scopes, models and expressions keep the address, so the symbols must stay in place as more
    // are added.
    m_->symbols.emplace_back();
    return &m_->symbols.back();
  }

  void declare_block_vars(const VarBlock& b, std::map<std::string, Symbol*>& scope,
                          const Pou* owner, std::vector<const Symbol*>* out) {
    // Type, initial value and address belong to the declaration and are checked once, even when it
    // lists several names. Each name then gets its own symbol.
    for (const VarDecl& v : b.vars) {
      const Type* t = resolve_spec(*v.type);
      if (v.init) check_init(t, *v.init);
      if (!v.location.empty()) check_location(v, t);
      for (size_t k = 0; k < v.names.size(); ++k) {
        // The first symbol stays in the scope, so later uses refer to it.
        if (scope.count(v.names[k])) {
          duplicate(v.name_pos[k], "variable", v.spellings[k], scope[v.names[k]]->pos);
          continue;
        }
        // A matching external puts the global's own symbol into the scope, so reads and writes
        // through it are marked on the global. When it does not match, a separate symbol is made
        // below, so that later uses do not also report an undeclared name.
        if (b.kind == VarKind::external) {
          auto g = globals_.find(v.names[k]);
          if (g == globals_.end()) {
            diags_.error(v.name_pos[k],
                         "VAR_EXTERNAL '" + v.spellings[k] + "' has no VAR_GLOBAL of that name");
          } else if (!same_type(g->second->type, t) && t != error_ && g->second->type != error_) {
            diags_.error(v.name_pos[k], "VAR_EXTERNAL '" + v.spellings[k] + "' is " + t->name +
                                            " but the global is " + g->second->type->name);
          } else {
            scope[v.names[k]] = g->second;
            continue;
          }
        }
        Symbol* s = new_symbol();
        s->kind = Symbol::variable;
        s->name = v.names[k];
        s->spelling = v.spellings[k];
        s->type = t;
        s->var_kind = b.kind;
        s->constant = b.constant;
        s->retain = b.retain;
        s->location = v.location;
        s->pos = v.name_pos[k];
        s->pou = owner;
        s->decl = &v;
        // The folded value is copied into the symbol; name() hands it to each expression that uses
        // the constant. Array and structure constants have no such value.
        if (b.constant && v.init && v.init->kind == Initializer::expr)
          s->value = v.init->value->constant;
        if (b.constant && !v.init)
          diags_.error(v.name_pos[k], "CONSTANT '" + v.spellings[k] + "' needs a value");
        // Reported for the first name only, because the one initial value is shared by the whole
        // declaration.
        if (b.kind == VarKind::in_out && v.init && k == 0)
          diags_.error(v.init->pos,
                       "a VAR_IN_OUT has no initial value: it is the variable the "
                       "caller gives");
        if (t->kind == TypeKind::program)
          diags_.error(v.name_pos[k], "a PROGRAM cannot be instantiated in a POU");
        if (owner && owner->kind == PouKind::function && b.kind != VarKind::in_out &&
            contains_block(t))
          diags_.error(v.name_pos[k],
                       "a FUNCTION keeps nothing between calls, so it cannot hold "
                       "the function block instance '" +
                           v.spellings[k] + "': declare it in a FUNCTION_BLOCK or PROGRAM");
        scope[s->name] = s;
        // `out` receives the symbols in the order they were declared, on which positional
        // arguments rely. Externals bound to a global are not in it.
        if (out) out->push_back(s);
      }
    }
  }

  static bool contains_block(const Type* t) {
    // Looks inside arrays and structures, so an instance wrapped in either is found as well.
    if (t->kind == TypeKind::function_block) return true;
    if (t->kind == TypeKind::array) return contains_block(t->element);
    if (t->kind == TypeKind::structure)
      for (const Field& f : t->fields)
        if (contains_block(f.type)) return true;
    return false;
  }

  void check_location(const VarDecl& v, const Type* t) {
    if (t == error_) return;
    std::string a = upper(v.location);
    // A '*' in third place, as in %I*, leaves the address open, so there is no width to compare.
    if (a.size() >= 3 && a[2] == '*') return;
    // Without a size letter the address means a single bit. Letters other than X, B, W and D count
    // as 64 bits wide.
    char size = a.size() > 2 && std::isalpha(static_cast<unsigned char>(a[2])) ? a[2] : 'X';
    uint32_t bits = size == 'X' ? 1 : size == 'B' ? 8 : size == 'W' ? 16 : size == 'D' ? 32 : 64;
    // A subrange is located as its base type.
    TypeKind k = t->kind == TypeKind::subrange ? t->base->kind : t->kind;
    // BOOL needs a bit address and other types their exact width: INT fits %MW10, DINT does not. A
    // STRING has no matching width.
    bool ok = is_elementary(k) && k != TypeKind::string &&
              (k == TypeKind::boolean ? bits == 1 : bit_width(k) == bits);
    if (!is_elementary(k) && t->kind != TypeKind::enumeration)
      diags_.error(v.location_pos, "a variable of type " + t->name + " cannot be located with " +
                                       "AT: only elementary variables have an address");
    else if (size == 'X' && a.find('.') == std::string::npos)
      diags_.error(v.location_pos, "bit address " + v.location + " needs a bit number: %" +
                                       std::string(1, a[1]) + "X" + a.substr(3) + ".0");
    else if (!ok)
      diags_.error(v.location_pos, "address " + v.location + " is " + std::to_string(bits) +
                                       " bits wide but the variable is " + t->name);
  }

  void globals() {
    // Globals of units, configurations and resources share one name space, so equal names in two
    // resources clash.
    for (CompilationUnit* u : units_) {
      for (VarBlock& b : u->globals) declare_globals(b);
      for (Configuration& c : u->configurations) {
        for (VarBlock& b : c.globals) declare_globals(b);
        for (Resource& r : c.resources)
          for (VarBlock& b : r.globals) declare_globals(b);
      }
    }
    // Globals declared outside the sources come last. A clash is therefore reported at the
    // declaration in the source, with a note at the outside one.
    for (const ProjectGlobal& g : opt_.project_globals) {
      std::string n = upper(g.name);
      if (globals_.count(n)) {
        duplicate(globals_[n]->pos, "global", g.name, g.pos);
        continue;
      }
      Symbol* s = new_symbol();
      s->kind = Symbol::variable;
      s->name = n;
      s->spelling = g.name;
      auto it = elementary_.find(upper(g.type));
      s->type = it != elementary_.end() ? it->second : upper(g.type) == "STRING" ? string_ : error_;
      if (s->type == error_)
        diags_.error(g.pos, "global '" + g.name + "' has unknown type '" + g.type + "'");
      s->var_kind = VarKind::global;
      s->constant = g.constant;
      s->retain = g.retain;
      s->location = g.location;
      s->pos = g.pos;
      // Marks the symbol as declared in the project and not in a source unit.
      s->project = true;
      globals_[n] = s;
      m_->globals.push_back(s);
    }
  }

  void declare_globals(VarBlock& b) {
    std::vector<const Symbol*> added;
    declare_block_vars(b, globals_, nullptr, &added);
    for (const Symbol* s : added) m_->globals.push_back(s);
  }

  void interfaces() {
    for (CompilationUnit* u : units_) {
      for (Pou& p : u->pous) {
        // Skips nameless and duplicate POUs: only the declaration that collect() recorded under
        // the name gets a model.
        if (pou_decls_.count(p.name) == 0 || pou_decls_[p.name] != &p) continue;
        PouModel pm;
        pm.pou = &p;
        pm.kind = p.kind;
        pm.name = p.name;
        auto& scope = scopes_[&p];
        if (p.kind == PouKind::function) {
          pm.result = p.result ? resolve_spec(*p.result) : error_;
          // A C++ function returns a structure by value, not an array, and a block instance
          // cannot live in a function.
          if (p.result && (pm.result->kind == TypeKind::array || contains_block(pm.result)))
            diags_.error(p.result->pos, "FUNCTION " + p.spelling + " returns " + pm.result->name +
                                            ": a function's result is of an elementary or "
                                            "structure type; give this back through a "
                                            "VAR_IN_OUT");
          // Inside the function its own name stands for the result. It is entered before the
          // variables, so a variable with the same name is reported as a duplicate.
          Symbol* r = new_symbol();
          r->kind = Symbol::variable;
          r->name = p.name;
          r->spelling = p.spelling;
          r->type = pm.result;
          r->var_kind = VarKind::output;
          r->pos = p.pos;
          r->pou = &p;
          r->used = true;
          pm.result_symbol = r;
          scope[p.name] = r;
        }
        // The scope is active while it is being filled, so a bound or length can use a constant
        // declared earlier in the same POU.
        decl_scope_ = &scope;
        for (const VarBlock& b : p.blocks) {
          if (b.kind == VarKind::global) {
            diags_.error(b.pos,
                         "VAR_GLOBAL belongs at the top level or in a CONFIGURATION, "
                         "not in a POU: declare it VAR_EXTERNAL here");
            continue;
          }
          if (p.kind == PouKind::function &&
              (b.kind == VarKind::external || b.kind == VarKind::temp) && false)
            continue;
          // Parameters and locals go into separate lists: calls are matched against the first, and
          // the warning about unused variables reads the second.
          bool param =
              b.kind == VarKind::input || b.kind == VarKind::output || b.kind == VarKind::in_out;
          declare_block_vars(b, scope, &p, param ? &pm.params : &pm.locals);
        }
        // The record is built after the declarations, when the scope holds the constants it may
        // need. Functions have no instance.
        if (p.kind != PouKind::function) pm.instance = block_type(p, p.pos);
        decl_scope_ = nullptr;
        m_->pous.push_back(std::move(pm));
      }
    }
    // Addresses are taken only when the list is complete, because adding to it might move earlier
    // elements.
    for (const PouModel& pm : m_->pous) m_->pou_by_name[pm.name] = &pm;
  }

  // ---- bodies --------------------------------------------------------------------------
  struct Ctx {
    PouModel* pou = nullptr;
    std::map<std::string, Symbol*>* scope = nullptr;
    int loops = 0;
    bool result_assigned = false;
    std::vector<std::string> for_vars;
  };

  void body(PouModel& p) {
    // The context lives on the stack and ctx_ points to it, so the pointer is cleared before
    // returning. While it is set, lookup() uses the POU's scope.
    Ctx c;
    c.pou = &p;
    c.scope = &scopes_[p.pou];
    ctx_ = &c;
    // The cast is needed because checking writes types, symbols and conversions into the tree.
    statements(const_cast<Pou*>(p.pou)->body);
    if (p.kind == PouKind::function && !c.result_assigned && p.result != error_)
      diags_.warning(p.pou->pos, "function '" + p.pou->spelling +
                                     "' never assigns its result: it "
                                     "returns the initial value of " +
                                     p.result->name + "; assign it with " + p.pou->spelling +
                                     " := ...;");
    ctx_ = nullptr;
  }

  void statements(StmtList& list) {
    for (StmtPtr& s : list)
      if (s) statement(*s);
  }

  void condition(Expr* e, const char* what) {
    // The BOOL hint lets plain literals and enumeration names settle, but the result is still
    // tested; nothing is converted to BOOL.
    const Type* t = expr(e, elem("BOOL"), nullptr);
    if (t != error_ && t->kind != TypeKind::boolean)
      diags_.error(e->pos, std::string(what) + " must be BOOL, not " + t->name);
  }

  void statement(Statement& s) {
    switch (s.kind) {
      case StmtKind::empty:
        return;
      case StmtKind::assign: {
        const Type* t = lvalue(s.target.get());
        // The value is still walked when the target is faulty, so its own errors are reported and
        // the variables in it count as used.
        if (t == error_) {
          expr(s.value.get(), nullptr, nullptr);
          return;
        }
        assign_value(s.value.get(), t, "assign");
        return;
      }
      case StmtKind::call: {
        // The flag allows a function block call, which is refused inside an expression.
        call(s.value.get(), true, nullptr);
        return;
      }
      case StmtKind::if_:
        for (size_t k = 0; k < s.conditions.size(); ++k) {
          condition(s.conditions[k].get(), "an IF condition");
          statements(s.bodies[k]);
        }
        statements(s.else_body);
        return;
      case StmtKind::case_:
        return case_stmt(s);
      case StmtKind::for_: {
        // The target is checked before its name joins for_vars, so the loop's own use of the
        // variable does not cause the warning about changing it in the loop.
        const Type* t = lvalue(s.target.get());
        TypeKind k = t->kind == TypeKind::subrange ? t->base->kind : t->kind;
        if (t != error_ && !is_integer(k))
          diags_.error(s.target->pos,
                       "the control variable of FOR must be of an integer type, "
                       "not " +
                           t->name);
        if (t != error_ && is_integer(k)) {
          // Start, end and step must all fit the type of the control variable.
          assign_value(s.value.get(), t, "start FOR with");
          assign_value(s.to.get(), t, "end FOR at");
          if (s.by) assign_value(s.by.get(), t, "step FOR by");
        } else {
          expr(s.value.get(), nullptr, nullptr);
          expr(s.to.get(), nullptr, nullptr);
          if (s.by) expr(s.by.get(), nullptr, nullptr);
        }
        ++ctx_->loops;
        ctx_->for_vars.push_back(s.target->name);
        statements(s.bodies[0]);
        ctx_->for_vars.pop_back();
        --ctx_->loops;
        return;
      }
      case StmtKind::while_:
        condition(s.value.get(), "a WHILE condition");
        ++ctx_->loops;
        statements(s.bodies[0]);
        --ctx_->loops;
        return;
      case StmtKind::repeat:
        ++ctx_->loops;
        statements(s.bodies[0]);
        --ctx_->loops;
        // Checked after the body and outside the loop count, in the order in which it is written.
        condition(s.value.get(), "an UNTIL condition");
        return;
      case StmtKind::exit:
      case StmtKind::continue_:
        if (ctx_->loops == 0)
          diags_.error(s.pos, std::string(s.kind == StmtKind::exit ? "EXIT" : "CONTINUE") +
                                  " outside a FOR, WHILE or REPEAT loop");
        return;
      case StmtKind::return_:
        return;
    }
  }

  void case_stmt(Statement& s) {
    const Type* t = expr(s.value.get(), nullptr, nullptr);
    // The branches are still walked, so faults in them are not hidden by a bad selector.
    if (t == error_) {
      for (CaseBranch& b : s.branches) statements(b.body);
      statements(s.else_body);
      return;
    }
    TypeKind k = t->kind == TypeKind::subrange ? t->base->kind : t->kind;
    if (!is_integer(k) && k != TypeKind::enumeration && !is_bit_string(k)) {
      diags_.error(s.value->pos,
                   "a CASE selector is of an integer, bit-string or enumeration "
                   "type, not " +
                       t->name);
      for (CaseBranch& b : s.branches) statements(b.body);
      statements(s.else_body);
      return;
    }
    struct Seen {
      int64_t lo, hi;
      SourcePos pos;
    };
    // Holds the accepted labels of all earlier branches, for both the overlap test and the
    // question whether an ELSE can be reached.
    std::vector<Seen> seen;
    // Labels of ULINT and LWORD beyond 2^63 are kept as negative int64: ordered unsigned.
    const bool uns64 = bit_width(k) == 64 && (is_unsigned_integer(k) || is_bit_string(k));
    // Flipping the top bit turns unsigned order into signed order: 0 becomes the smallest int64,
    // and 2^63, kept as the smallest int64, becomes 0. Other types keep their value.
    auto key = [&](int64_t v) { return uns64 ? int64_t(uint64_t(v) ^ (uint64_t(1) << 63)) : v; };
    for (CaseBranch& b : s.branches) {
      for (CaseLabel& l : b.labels) {
        auto value = [&](Expr* e) -> std::optional<int64_t> {
          // The selector's type is the hint, so a plain number takes that type and an enumeration
          // value may be written without its type.
          const Type* lt = expr(e, t, nullptr);
          if (lt == error_) return std::nullopt;
          if (!compatible(lt, t)) {
            diags_.error(e->pos,
                         "CASE label of type " + lt->name + " for a selector of type " + t->name);
            return std::nullopt;
          }
          if (!e->constant.known()) {
            diags_.error(e->pos, "a CASE label must be a constant");
            return std::nullopt;
          }
          return e->constant.i;
        };
        auto lo = value(l.low.get());
        // A single value is treated as a range with equal ends.
        auto hi = l.high ? value(l.high.get()) : lo;
        if (!lo || !hi) continue;
        if (key(*lo) > key(*hi)) {
          diags_.error(l.pos,
                       "empty CASE range " + std::to_string(*lo) + ".." + std::to_string(*hi));
          continue;
        }
        // The folded bounds are left in the label, so users of the tree need not evaluate it
        // again.
        l.low_value = *lo;
        l.high_value = *hi;
        for (const Seen& o : seen) {
          // Two closed ranges overlap when each starts no later than the other ends. The value
          // named is the larger of the two starts: 1..5 and 3..8 report 3.
          if (key(*lo) <= key(o.hi) && key(o.lo) <= key(*hi)) {
            int64_t v = key(*lo) > key(o.lo) ? *lo : o.lo;
            Diagnostic& d =
                diags_.error(l.pos, "CASE value " + case_value_text(v, t) + " appears twice");
            Diagnostics::note(d, o.pos, "it appears first here");
            // One message per label is enough. The label is still added below, so later labels are
            // compared with it too.
            break;
          }
        }
        seen.push_back({*lo, *hi, l.pos});
      }
      statements(b.body);
    }
    if (s.has_else) {
      // Does every value of the selector have a branch?
      int64_t lo, hi;
      bool finite = true;
      if (t->kind == TypeKind::enumeration) {
        std::vector<int64_t> vals;
        for (auto& e : t->enumerators) vals.push_back(e.second);
        bool all = std::all_of(vals.begin(), vals.end(), [&](int64_t v) {
          return std::any_of(seen.begin(), seen.end(),
                             [&](const Seen& x) { return x.lo <= v && v <= x.hi; });
        });
        // An enumeration counts as covered when each of its declared values lies in some label;
        // its values need not be adjacent, so the sweep below is not used.
        if (all) unreachable_else(s, t);
        finite = false;
      } else if (t->kind == TypeKind::subrange) {
        lo = t->low;
        hi = t->high;
      } else if (bit_width(k) <= 32 || k == TypeKind::boolean) {
        auto r = int_range(t->name);
        lo = r ? -int64_t(r->min_magnitude) : 0;
        hi = r ? int64_t(r->max) : 0;
      } else {
        // For the remaining 64-bit types, coverage is not examined.
        finite = false;
      }
      if (finite) {
        std::sort(seen.begin(), seen.end(),
                  [](const Seen& a, const Seen& b) { return a.lo < b.lo; });
        // `next` is the lowest value without a branch so far. For 0..10 with labels 0..4 and 5..10
        // it goes from 0 to 5 to 11, past the end, so all is covered. A label that starts above
        // `next` leaves a gap and ends the search.
        int64_t next = lo;
        bool covered = false;
        for (const Seen& x : seen) {
          if (x.lo > next) break;
          if (x.hi >= next) next = x.hi + 1;
          if (next > hi) {
            covered = true;
            break;
          }
        }
        if (covered) unreachable_else(s, t);
      }
    }
    statements(s.else_body);
  }

  std::string case_value_text(int64_t v, const Type* t) {
    // Enumeration values are shown by name, as in COLOR#RED; a number without a name is printed as
    // it is.
    if (t->kind == TypeKind::enumeration)
      for (auto& e : t->enumerators)
        if (e.second == v) return t->name + "#" + e.first;
    return std::to_string(v);
  }

  void unreachable_else(const Statement& s, const Type* t) {
    diags_.error(s.else_pos, "ELSE is unreachable: the CASE branches cover every value of " +
                                 t->name + "; remove the ELSE");
  }

  // Same type for comparison and CASE purposes (subranges count as their base).
  bool compatible(const Type* a, const Type* b) {
    if (a == b) return true;
    const Type* x = a->kind == TypeKind::subrange ? a->base : a;
    const Type* y = b->kind == TypeKind::subrange ? b->base : b;
    if (x == y) return true;
    // Widening in either direction is enough here, because the label is only compared with the
    // selector and not stored in it.
    if (is_elementary(x->kind) && is_elementary(y->kind))
      return widens(x->kind, y->kind) || widens(y->kind, x->kind) ||
             (x->kind == TypeKind::string && y->kind == TypeKind::string);
    return false;
  }

  // Checks `value` for storing into a place of type t (assignment, initial value, argument).
  void assign_value(Expr* value, const Type* t, const char* verb) {
    // The target type is passed as a hint, so a literal can take it directly and needs no
    // conversion.
    const Type* vt = expr(value, t, nullptr);
    if (vt == error_ || t == error_) return;
    if (!assignable(vt, t)) {
      // Set only around the message, so mismatch() can suggest a duration literal when the value
      // is a plain number.
      literal_number_ = is_untyped_number(value);
      mismatch(value->pos, vt, t, verb);
      literal_number_ = false;
      return;
    }
    // Notes the conversion on the expression for the code that generates from this tree. The types
    // differ by address here even when a subrange meets its own base.
    if (vt != t) value->convert_to = t;
    // Only a constant can be tested against the bounds at this point; nothing is reported for
    // values known at run time.
    if (t->kind == TypeKind::subrange && value->constant.kind == Value::integer &&
        (value->constant.i < t->low || value->constant.i > t->high))
      diags_.error(value->pos, "value " + std::to_string(value->constant.i) + " is outside " +
                                   t->name + " (" + std::to_string(t->low) + ".." +
                                   std::to_string(t->high) + ")");
  }

  // One type: the same declaration, or arrays written alike (ARRAY [1..3] OF INT twice).
  static bool same_type(const Type* a, const Type* b) {
    if (a == b) return true;
    if (a->kind != TypeKind::array || b->kind != TypeKind::array || !a->element || !b->element)
      return false;
    // Number of dimensions, bounds and element type must all agree; the check goes into nested
    // arrays. Structures match only by being the same declaration.
    if (a->dims.size() != b->dims.size()) return false;
    for (size_t k = 0; k < a->dims.size(); ++k)
      if (a->dims[k].low != b->dims[k].low || a->dims[k].high != b->dims[k].high) return false;
    return same_type(a->element, b->element);
  }

  bool assignable(const Type* from, const Type* to) {
    // Works in one direction only: INT may go into DINT but not back. A subrange counts as its
    // base on both sides, strings of any two lengths match, and enumerations and structures need
    // the same type.
    if (same_type(from, to)) return true;
    const Type* f = from->kind == TypeKind::subrange ? from->base : from;
    const Type* t = to->kind == TypeKind::subrange ? to->base : to;
    if (f == t) return true;
    if (f->kind == TypeKind::string && t->kind == TypeKind::string) return true;
    if (is_elementary(f->kind) && is_elementary(t->kind)) return widens(f->kind, t->kind);
    return false;
  }

  void mismatch(SourcePos pos, const Type* from, const Type* to, const char* verb) {
    const Type* f = from->kind == TypeKind::subrange ? from->base : from;
    const Type* t = to->kind == TypeKind::subrange ? to->base : to;
    std::string v = verb;
    std::string msg;
    // The verb selects the wording. Others, such as those used for FOR, get the general text.
    if (v == "assign")
      msg = "cannot assign a value of type " + from->name + " to " + to->name;
    else if (v == "initialise")
      msg = "cannot initialise " + to->name + " with a value of type " + from->name;
    else if (v == "pass")
      msg = "cannot pass a value of type " + from->name + " to a parameter of type " + to->name;
    else
      msg = "type mismatch: " + to->name + " expected, found " + from->name;
    if (t->kind == TypeKind::time && is_integer(f->kind) && literal_number_)
      msg += ": write a duration such as T#5s or T#100ms";
    else if (is_elementary(f->kind) && is_elementary(t->kind))
      msg += ": the conversion may lose information; write " + conversion_name(f, t) + "(...)";
    diags_.error(pos, msg);
  }

  // An assignable place: a variable, member, element or bit that may be written.
  const Type* lvalue(Expr* e) {
    const Type* t = expr(e, nullptr, nullptr);
    if (t == error_) return t;
    // Walk to the root variable.
    Expr* root = e;
    bool through_instance_output = false;
    while (root->kind == ExprKind::member || root->kind == ExprKind::index ||
           root->kind == ExprKind::bit) {
      // An output anywhere along the path makes the target read-only, even when a member or
      // element of that output is meant. Outputs read from the block's own body are plain names
      // and are not affected.
      if (root->kind == ExprKind::member) {
        const Type* owner = root->args[0]->type;
        if (owner && (owner->kind == TypeKind::function_block) && root->field_index >= 0 &&
            owner->fields[size_t(root->field_index)].direction == VarKind::output)
          through_instance_output = true;
      }
      root = root->args[0].get();
    }
    if (through_instance_output) {
      diags_.error(e->pos, "an output of a function block instance is read-only outside it: '" +
                               e->spelling + "' is set by the block");
      return error_;
    }
    // The path must end at a variable; the result of a call or a literal has no place to store
    // into.
    if (root->kind != ExprKind::name || !root->symbol || root->symbol->kind != Symbol::variable) {
      diags_.error(e->pos,
                   "this cannot be assigned: only variables, their members, elements "
                   "and bits can");
      return error_;
    }
    const Symbol* s = root->symbol;
    if (s->constant) {
      Diagnostic& d =
          diags_.error(e->pos, "cannot assign to '" + s->spelling + "': it is a CONSTANT");
      Diagnostics::note(d, s->pos, "declared here");
      return error_;
    }
    // Only inputs of the POU being checked are protected, since the symbol's owner is compared
    // with the current one.
    if (s->var_kind == VarKind::input && s->pou == ctx_->pou->pou) {
      Diagnostic& d = diags_.error(e->pos, "cannot assign to input '" + s->spelling +
                                               "': inputs are set by the caller; copy it into a "
                                               "VAR to change it");
      Diagnostics::note(d, s->pos, "declared here");
      return error_;
    }
    // Writing to a single member of the result counts as an assignment of it, so it also silences
    // the warning about a missing result.
    if (ctx_->pou->result_symbol == s) ctx_->result_assigned = true;
    if (std::find(ctx_->for_vars.begin(), ctx_->for_vars.end(), s->name) != ctx_->for_vars.end() &&
        root == e)
      diags_.warning(
          e->pos, "assignment to the control variable '" + s->spelling + "' inside its FOR loop");
    // Reached only when all checks have passed, so refused assignments do not mark the variable as
    // written.
    s->written = true;
    return t;
  }

  // ---- expressions ---------------------------------------------------------------------
  const Type* set(Expr* e, const Type* t) {
    // Stores the type in the node and returns it, so callers can end with one statement.
    e->type = t;
    return t;
  }

  const Type* expr(Expr* e, const Type* hint, const Type* /*unused*/) {
    // `hint` is the type the surroundings would like. It guides plain numbers and enumeration
    // names but is no demand: the caller must still compare the returned type.
    switch (e->kind) {
      case ExprKind::literal:
        return literal(e, hint);
      case ExprKind::name:
        return name(e, hint);
      case ExprKind::enum_value:
        return enum_value(e, hint);
      case ExprKind::member:
        return member(e);
      case ExprKind::bit:
        return bit(e);
      case ExprKind::index:
        return index(e);
      case ExprKind::call:
        return call(e, false, hint);
      case ExprKind::unary:
        return unary(e, hint);
      case ExprKind::binary:
        return binary(e, hint);
    }
    return set(e, error_);
  }

  // The type an untyped number takes: the hint when it fits, else the smallest of DINT,
  // LINT, ULINT (integers) or LREAL (reals).
  const Type* literal(Expr* e, const Type* hint, bool negative = false) {
    const Literal& l = e->lit;
    // A literal for a subrange takes the base type; assign_value tests the bounds afterwards.
    const Type* h = hint && hint->kind == TypeKind::subrange ? hint->base : hint;
    switch (e->lit_kind) {
      case Tok::invalid:
        return set(e, error_);
      case Tok::boolean:
        e->constant.kind = Value::boolean;
        e->constant.i = int64_t(l.magnitude);
        return set(e, elem("BOOL"));
      case Tok::string:
        e->constant.kind = Value::string;
        e->constant.s = l.text;
        return set(e, string_);
      case Tok::duration:
      case Tok::date:
      case Tok::tod:
      case Tok::dt: {
        // All time literals are held as whole microseconds, so the folding of time arithmetic can
        // treat them as integers.
        e->constant.kind = Value::integer;
        e->constant.i = l.micros;
        const char* n = e->lit_kind == Tok::duration ? "TIME"
                        : e->lit_kind == Tok::date   ? "DATE"
                        : e->lit_kind == Tok::tod    ? "TOD"
                                                     : "DT";
        if (l.truncated)
          diags_.warning(e->pos, "duration " + e->spelling +
                                     " is kept in whole microseconds: the rest is dropped");
        return set(e, elem(n));
      }
      case Tok::real: {
        e->constant.kind = Value::real;
        e->constant.r = negative ? -l.real : l.real;
        // A REAL literal's value is the binary32 value nearest to it.
        if (l.type == "REAL") e->constant.r = double(float(e->constant.r));
        if (!l.type.empty()) return set(e, elem(l.type.c_str()));
        if (h && h->kind == TypeKind::real) {
          // Tested on the written value before it is narrowed to binary32, where it would
          // otherwise become infinite.
          if (std::fabs(l.real) > std::numeric_limits<float>::max()) {
            diags_.error(
                e->pos, "literal " + e->spelling + " out of range of REAL (about -3.4e38..3.4e38)");
            return set(e, error_);
          }
          e->constant.r = double(float(e->constant.r));
          return set(e, h);
        }
        // A real literal where an integer was hinted becomes LREAL, and the caller's check then
        // reports the mismatch.
        return set(e, elem("LREAL"));
      }
      case Tok::integer: {
        // A minus applied from outside and one in the literal cancel each other.
        bool neg = negative != l.negative;
        uint64_t mag = l.magnitude;
        if (!l.type.empty()) {
          const Type* t = elem(l.type.c_str());
          e->constant.kind = Value::integer;
          e->constant.i = neg ? int64_t(0 - mag) : int64_t(mag);
          if (negative) {
            auto r = int_range(l.type);
            if (r && !r->contains(neg, mag)) {
              diags_.error(e->pos, "literal " + signed_text(neg, mag) + " out of range of " +
                                       l.type + " (" + range_text(*r) + ")");
              return set(e, error_);
            }
          }
          return set(e, t);
        }
        // Lets a whole number stand for a real, as in r := 1: the constant becomes a real and no
        // conversion is needed.
        if (h && is_real(h->kind)) {
          e->constant.kind = Value::real;
          e->constant.r = neg ? -double(mag) : double(mag);
          if (h->kind == TypeKind::real) e->constant.r = double(float(e->constant.r));
          return set(e, h);
        }
        e->constant.kind = Value::integer;
        // Kept as 64-bit two's complement, so a ULINT value from 2^63 upwards is held as a
        // negative int64. Code that compares constants has to allow for this.
        e->constant.i = neg ? int64_t(0 - mag) : int64_t(mag);
        if (h && (is_integer(h->kind) || (is_bit_string(h->kind)))) {
          auto r = int_range(h->name);
          // A number that does not fit the hinted type is an error and does not move on to a
          // larger type: 40000 for an INT is refused.
          if (r && !r->contains(neg, mag)) {
            diags_.error(e->pos, "literal " + signed_text(neg, mag) + " out of range of " +
                                     h->name + " (" + range_text(*r) + ")");
            return set(e, error_);
          }
          return set(e, h);
        }
        // Takes the first type that fits: 5 is DINT, 3000000000 is LINT and 2^63 is ULINT.
        for (const char* n : {"DINT", "LINT", "ULINT"}) {
          auto r = int_range(n);
          if (r->contains(neg, mag)) return set(e, elem(n));
        }
        // Only negative numbers arrive here, since ULINT holds any 64-bit magnitude; that is why
        // the message gives the range of LINT.
        diags_.error(e->pos, "literal " + signed_text(neg, mag) + " out of range of LINT (" +
                                 range_text(*int_range("LINT")) + ")");
        return set(e, error_);
      }
      default:
        return set(e, error_);
    }
  }

  // A did-you-mean suggestion: each compares the name with every candidate, so a run with
  // thousands of unknown names in a program of thousands of names would take quadratic time;
  // past a budget of comparisons the rest of the run's messages come without one.
  std::string suggest(std::string_view name, const std::vector<std::string>& candidates) {
    // With 2000 candidates the starting budget of 1000000 pays for 500 suggestions. The first list
    // that is too long sets the budget to 0, which ends them for good.
    if (candidates.size() > suggest_budget_) {
      suggest_budget_ = 0;
      return {};
    }
    suggest_budget_ -= candidates.size();
    return closest_name(name, candidates);
  }

  std::vector<std::string> visible_names() const {
    std::vector<std::string> v;
    // Suggested as the user wrote them, not in the upper case names are kept in.
    auto as_written = [](const std::string& n, const Symbol* s) {
      return s && !s->spelling.empty() ? s->spelling : n;
    };
    if (ctx_)
      for (auto& [n, s] : *ctx_->scope) v.push_back(as_written(n, s));
    for (auto& [n, s] : globals_) v.push_back(as_written(n, s));
    for (auto& [n, ts] : enum_values_) {
      // The map holds the upper-case name. Its position in the first type that has it leads to the
      // spelling, as the two lists run in parallel.
      const std::vector<std::pair<std::string, int64_t>>& en = ts[0]->enumerators;
      size_t k = 0;
      while (k < en.size() && en[k].first != n) ++k;
      v.push_back(k < ts[0]->enumerator_spellings.size() ? ts[0]->enumerator_spellings[k] : n);
    }
    for (auto& [n, p] : pou_decls_) v.push_back(p->spelling);
    return v;
  }

  const Symbol* lookup(const std::string& n) const {
    // Inside a body the scope comes from ctx_, while variables are being declared from
    // decl_scope_. In both cases the POU's own names hide globals; with neither set, only globals
    // are found.
    auto* scope = ctx_ ? ctx_->scope : decl_scope_;
    if (scope) {
      auto it = scope->find(n);
      if (it != scope->end()) return it->second;
    }
    auto g = globals_.find(n);
    if (g != globals_.end()) return g->second;
    return nullptr;
  }

  const Type* name(Expr* e, const Type* hint) {
    const Symbol* s = lookup(e->name);
    if (s) {
      // Each lookup through an expression counts as a use, which is what the warning about unused
      // variables goes by.
      s->used = true;
      e->symbol = s;
      // Copying the value is what makes a CONSTANT usable in array bounds, labels and folded
      // arithmetic.
      if (s->constant && s->value.known()) e->constant = s->value;
      return set(e, s->type);
    }
    // An enumeration value written without its type.
    auto ev = enum_values_.find(e->name);
    if (ev != enum_values_.end()) {
      // With several candidates the hinted type decides: if two enumerations have RED, assigning
      // it to a variable of one of them is clear. Without a matching hint the name must belong to
      // one type only.
      const Type* et = nullptr;
      if (hint && std::find(ev->second.begin(), ev->second.end(), hint) != ev->second.end())
        et = hint;
      else if (ev->second.size() == 1)
        et = ev->second[0];
      if (!et) {
        diags_.error(e->pos, "enumeration value '" + e->spelling +
                                 "' belongs to several types: "
                                 "write it as " +
                                 ev->second[0]->name + "#" + e->spelling);
        return set(e, error_);
      }
      return enumerator(e, et);
    }
    // The list of names is built only while there is budget left, because collecting it is itself
    // expensive.
    std::string hint_name = suggest_budget_ ? suggest(e->name, visible_names()) : "";
    diags_.error(e->pos, "'" + e->spelling + "' is not declared" +
                             (hint_name.empty() ? "" : ": did you mean '" + hint_name + "'?"));
    return set(e, error_);
  }

  const Type* enumerator(Expr* e, const Type* et) {
    for (auto& [n, v] : et->enumerators) {
      if (n == e->name) {
        e->constant.kind = Value::enumerator;
        e->constant.i = v;
        return set(e, et);
      }
    }
    // The suggestions offer the values as they were declared.
    std::vector<std::string> names = et->enumerator_spellings;
    std::string h = suggest(e->name, names);
    diags_.error(e->pos, "enumeration " + et->name + " has no value '" + e->spelling + "'" +
                             (h.empty() ? "" : ": did you mean '" + h + "'?"));
    return set(e, error_);
  }

  const Type* enum_value(Expr* e, const Type* hint) {
    if (e->qualifier.empty()) {
      // Without a type in front, a hinted enumeration is searched first. Otherwise the node is
      // turned into a plain name, so later users of the tree see it as one.
      if (hint && hint->kind == TypeKind::enumeration) return enumerator(e, hint);
      e->kind = ExprKind::name;
      return name(e, hint);
    }
    const Type* t = resolve_named(e->qualifier, e->pos);
    if (!t || t->kind != TypeKind::enumeration) {
      diags_.error(e->pos, "'" + e->qualifier + "' is not an enumeration type");
      return set(e, error_);
    }
    return enumerator(e, t);
  }

  const Type* member(Expr* e) {
    // The part before the dot is checked first; its type gives the fields to search.
    const Type* bt = expr(e->args[0].get(), nullptr, nullptr);
    if (bt == error_) return set(e, error_);
    if (bt->kind != TypeKind::structure && bt->kind != TypeKind::function_block &&
        bt->kind != TypeKind::program) {
      diags_.error(e->pos,
                   "'" + e->spelling + "': a value of type " + bt->name + " has no members");
      return set(e, error_);
    }
    for (size_t k = 0; k < bt->fields.size(); ++k) {
      const Field& f = bt->fields[k];
      // A hidden field is passed over, so it is reported as unknown instead of as internal.
      if (f.name != e->name || f.hidden) continue;
      if (bt->kind == TypeKind::function_block && !bt->library && f.direction == VarKind::var) {
        diags_.error(e->pos, "'" + f.spelling + "' is internal to function block " + bt->name +
                                 ": only its inputs and outputs can be used outside it");
        return set(e, error_);
      }
      if (bt->kind == TypeKind::function_block && !bt->library && f.direction == VarKind::in_out) {
        diags_.error(e->pos, "'" + f.spelling + "' is an in-out of function block " + bt->name +
                                 ": it stands for the caller's variable only during a call; "
                                 "use that variable");
        return set(e, error_);
      }
      // lvalue() uses the index to find the field's direction again.
      e->field_index = int(k);
      return set(e, f.type);
    }
    unknown_member(e->pos, e->spelling, *bt);
    return set(e, error_);
  }

  const Type* bit(Expr* e) {
    const Type* bt = expr(e->args[0].get(), nullptr, nullptr);
    if (bt == error_) return set(e, error_);
    TypeKind k = bt->kind == TypeKind::subrange ? bt->base->kind : bt->kind;
    if (!(is_bit_string(k) && k != TypeKind::boolean) && !is_integer(k)) {
      diags_.error(e->pos, "bit access ." + e->spelling +
                               " needs a bit string or an integer, not " + bt->name);
      return set(e, error_);
    }
    // Bits are numbered from 0, so an INT has bits 0 to 15.
    if (e->bit_index >= bit_width(k)) {
      diags_.error(e->pos, "bit " + e->spelling + " of " + bt->name + ": its bits are 0.." +
                               std::to_string(bit_width(k) - 1));
      return set(e, error_);
    }
    return set(e, elem("BOOL"));
  }

  const Type* index(Expr* e) {
    const Type* at = expr(e->args[0].get(), nullptr, nullptr);
    bool bad = at == error_;
    if (!bad && at->kind != TypeKind::array) {
      diags_.error(e->pos, "'[...]' on a value of type " + at->name + ", which is not an array");
      bad = true;
    }
    // args[0] is the array itself, so the indexes are the remaining arguments.
    if (!bad && e->args.size() - 1 != at->dims.size()) {
      diags_.error(e->pos, at->name + " takes " + std::to_string(at->dims.size()) +
                               " index(es), not " + std::to_string(e->args.size() - 1));
      bad = true;
    }
    // All indexes are checked even when the array is faulty, so that their own errors are reported
    // too.
    for (size_t k = 1; k < e->args.size(); ++k) {
      Expr* ix = e->args[k].get();
      const Type* it = expr(ix, elem("DINT"), nullptr);
      if (it == error_) continue;
      TypeKind ik = it->kind == TypeKind::subrange ? it->base->kind : it->kind;
      if (!is_integer(ik)) {
        diags_.error(ix->pos, "an array index must be an integer, not " + it->name);
        continue;
      }
      // Only constant indexes can be compared with the bounds here. The k-th argument belongs to
      // dimension k - 1.
      if (!bad && ix->constant.kind == Value::integer) {
        const ArrayDim& d = at->dims[k - 1];
        // A ULINT index beyond 2^63 is kept as a negative int64.
        const bool huge = ik == TypeKind::ulint && ix->constant.i < 0;
        if (huge || ix->constant.i < d.low || ix->constant.i > d.high)
          diags_.error(ix->pos, "index " +
                                    (huge ? std::to_string(uint64_t(ix->constant.i))
                                          : std::to_string(ix->constant.i)) +
                                    " is outside " + std::to_string(d.low) + ".." +
                                    std::to_string(d.high));
      }
    }
    return set(e, bad ? error_ : at->element);
  }

  const Type* unary(Expr* e, const Type* hint) {
    Expr* a = e->args[0].get();
    // The sign is read as part of the number: -2147483648 fits a DINT, while 2147483648 on its own
    // does not and would turn the whole into a LINT.
    if ((e->op == Op::neg || e->op == Op::plus) && a->kind == ExprKind::literal &&
        a->lit.type.empty() && (a->lit_kind == Tok::integer || a->lit_kind == Tok::real)) {
      const Type* t = literal(a, hint, e->op == Op::neg);
      e->constant = a->constant;
      return set(e, t);
    }
    const Type* t = expr(a, hint, nullptr);
    if (t == error_) return set(e, error_);
    TypeKind k = t->kind == TypeKind::subrange ? t->base->kind : t->kind;
    // The result has the base type, since the changed value may lie outside the subrange.
    const Type* rt = t->kind == TypeKind::subrange ? t->base : t;
    if (e->op == Op::not_) {
      if (!is_bit_string(k)) {
        diags_.error(e->pos,
                     "NOT needs BOOL or a bit string (BYTE, WORD, DWORD, LWORD), not " + t->name +
                         (is_integer(k) ? ": convert it, e.g. " + t->name + "_TO_" + int_bits(k)
                                        : std::string()));
        return set(e, error_);
      }
      if (a->constant.kind == Value::integer || a->constant.kind == Value::boolean) {
        e->constant = a->constant;
        // Inverting sets all upper bits as well, so the value is cut to the type: NOT of BYTE
        // 16#0F gives 240, and NOT TRUE gives FALSE.
        e->constant.i = wrap(~a->constant.i, rt);
      }
      return set(e, rt);
    }
    if (!(is_signed(k) || is_real(k) || k == TypeKind::time)) {
      diags_.error(e->pos, "unary '" + std::string(op_text(e->op)) +
                               "' needs a signed integer, a "
                               "real or a TIME, not " +
                               t->name);
      return set(e, error_);
    }
    if (a->constant.kind == Value::integer) {
      e->constant = a->constant;
      // Negated as unsigned to avoid signed overflow, then wrapped: the negative of SINT -128 is
      // 128, which becomes -128 again.
      if (e->op == Op::neg) e->constant.i = wrap(int64_t(0 - uint64_t(a->constant.i)), rt);
    } else if (a->constant.kind == Value::real) {
      e->constant = a->constant;
      if (e->op == Op::neg) e->constant.r = -a->constant.r;
    }
    return set(e, rt);
  }

  static std::string int_bits(TypeKind k) {
    switch (bit_width(k)) {
      case 8:
        return "BYTE";
      case 16:
        return "WORD";
      case 32:
        return "DWORD";
      default:
        return "LWORD";
    }
  }

  // The common type of two operands: the one the other widens to.
  const Type* common(const Type* a, const Type* b) {
    // One operand must widen to the other; no third type is looked for. INT and UINT therefore
    // have no common type, although DINT could hold both.
    const Type* x = a->kind == TypeKind::subrange ? a->base : a;
    const Type* y = b->kind == TypeKind::subrange ? b->base : b;
    if (x == y) return x;
    // Strings of different lengths meet in the plain STRING.
    if (x->kind == TypeKind::string && y->kind == TypeKind::string) return string_;
    if (!is_elementary(x->kind) || !is_elementary(y->kind)) return nullptr;
    if (widens(x->kind, y->kind)) return y;
    if (widens(y->kind, x->kind)) return x;
    return nullptr;
  }

  const Type* binary(Expr* e, const Type* hint) {
    Expr* a = e->args[0].get();
    Expr* b = e->args[1].get();
    // Relies on the comparison operators standing together in Op, from lt to ne.
    bool cmp = e->op >= Op::lt && e->op <= Op::ne;
    // The hint describes the result, which for a comparison is BOOL and says nothing about the
    // operands.
    const Type* operand_hint = cmp ? nullptr : hint;
    // A plain number as base would become an integer, which a power does not accept; so 2 ** 3 is
    // computed in LREAL unless a real type is hinted.
    if (e->op == Op::power && is_untyped_number(a) && !(hint && is_real(hint->kind)))
      operand_hint = elem("LREAL");
    // A literal side takes the type of the other side.
    const Type *ta, *tb;
    // In 5 + x the right side is checked first, so the 5 can take the type of x. In the other
    // order the left side's type is the hint for the right.
    if (is_untyped_number(a) && !is_untyped_number(b)) {
      tb = expr(b, e->op == Op::power ? nullptr : operand_hint, nullptr);
      ta = expr(a, tb == error_ || e->op == Op::power ? operand_hint : tb, nullptr);
    } else {
      ta = expr(a, operand_hint, nullptr);
      const Type* bh = ta == error_ ? operand_hint : ta;
      // The exponent keeps its own type, so the base gives it no hint.
      if (e->op == Op::power) bh = nullptr;
      tb = expr(b, bh, nullptr);
    }
    if (ta == error_ || tb == error_) return set(e, error_);
    return binary_typed(e, ta, tb, cmp);
  }

  // The rest of binary once both operands have their types: out of line, so that the
  // recursion through the operands keeps a small frame (a sanitizer build's frames here are
  // several KiB, and an expression may nest as deep as the parser's operator limit).
  [[gnu::noinline]] const Type* binary_typed(Expr* e, const Type* ta, const Type* tb, bool cmp) {
    // Expects both operands to have been checked without error. It finds the result type, marks
    // the conversions and folds constants; the groups of operators are tested from the most
    // special to the general.
    Expr* a = e->args[0].get();
    Expr* b = e->args[1].get();
    TypeKind ka = ta->kind == TypeKind::subrange ? ta->base->kind : ta->kind;
    TypeKind kb = tb->kind == TypeKind::subrange ? tb->base->kind : tb->kind;
    std::string ops = std::string("'") + op_text(e->op) + "'";

    if (e->op == Op::power) {
      if (!is_real(ka) || !is_numeric(kb)) {
        diags_.error(e->pos,
                     ops + " needs a REAL or LREAL base and a numeric exponent, not " + ta->name +
                         " ** " + tb->name +
                         (is_integer(ka) ? ": convert the base, e.g. " + ta->name + "_TO_LREAL"
                                         : std::string()));
        return set(e, error_);
      }
      // Folded in the precision of the base, which also sets the type of the result.
      fold_real(e, a, b, ta->kind == TypeKind::real);
      return set(e, ta);
    }
    // Time arithmetic.
    if ((e->op == Op::add || e->op == Op::sub) && (is_time_like(ka) || is_time_like(kb))) {
      // Two durations add and subtract to a duration; a time of day or date-and-time moves by a
      // duration on its right; two equal kinds of date or time subtract to a duration. A sum with
      // the duration on the left of a TOD is refused.
      const char* r = nullptr;
      if (ka == TypeKind::time && kb == TypeKind::time)
        r = "TIME";
      else if (e->op == Op::add && kb == TypeKind::time &&
               (ka == TypeKind::tod || ka == TypeKind::dt))
        r = ka == TypeKind::tod ? "TOD" : "DT";
      else if (e->op == Op::sub && kb == TypeKind::time &&
               (ka == TypeKind::tod || ka == TypeKind::dt))
        r = ka == TypeKind::tod ? "TOD" : "DT";
      else if (e->op == Op::sub && ka == kb && ka != TypeKind::time)
        r = "TIME";
      if (!r) {
        diags_.error(e->pos, ops + " is not defined between " + ta->name + " and " + tb->name);
        return set(e, error_);
      }
      // Both sides are counts of microseconds, so the integer folding applies as it is.
      fold_int(e, a, b, elem(r));
      return set(e, elem(r));
    }
    if ((e->op == Op::mul || e->op == Op::div) && ka == TypeKind::time && is_numeric(kb)) {
      // The result is not folded, so such a product or quotient cannot stand where a constant is
      // required.
      return set(e, elem("TIME"));
    }
    const Type* c = common(ta, tb);
    if (!c) {
      std::string msg = ops + " between " + ta->name + " and " + tb->name + ": ";
      if (is_elementary(ka) && is_elementary(kb) && ka != kb)
        msg += "convert one side with " + ta->name + "_TO_" + tb->name + " or " + tb->name +
               "_TO_" + ta->name;
      else
        msg += "the operands must be of one type";
      diags_.error(e->pos, msg);
      return set(e, error_);
    }
    TypeKind k = c->kind;
    // Operands meet in their common type: the generator converts the narrower one.
    if (ta != c && !(ta->kind == TypeKind::subrange && ta->base == c)) a->convert_to = c;
    // As on the left side, a subrange of the common type is already stored like it and needs no
    // conversion.
    if (tb != c && !(tb->kind == TypeKind::subrange && tb->base == c)) b->convert_to = c;
    if (cmp) {
      // Enumerations can be tested for equality but have no order here. Structures and arrays
      // cannot be compared at all.
      bool ok = is_elementary(k) || k == TypeKind::enumeration;
      if (!ok || ((e->op != Op::eq && e->op != Op::ne) && k == TypeKind::enumeration)) {
        diags_.error(e->pos, ops + " cannot compare values of type " + c->name);
        return set(e, error_);
      }
      fold_compare(e, a, b);
      return set(e, elem("BOOL"));
    }
    if (e->op == Op::and_ || e->op == Op::or_ || e->op == Op::xor_) {
      if (!is_bit_string(k)) {
        diags_.error(e->pos, ops + " needs BOOL or bit strings (BYTE, WORD, DWORD, LWORD), not " +
                                 c->name +
                                 (is_integer(k) ? ": convert with " + c->name + "_TO_" + int_bits(k)
                                                : std::string()));
        return set(e, error_);
      }
      fold_int(e, a, b, c);
      return set(e, c);
    }
    // + - * / MOD
    if (!is_numeric(k)) {
      diags_.error(e->pos, ops + " needs numbers, not " + c->name +
                               (is_bit_string(k) && k != TypeKind::boolean
                                    ? ": convert with " + c->name + "_TO_U" +
                                          (bit_width(k) == 8    ? "SINT"
                                           : bit_width(k) == 16 ? "INT"
                                           : bit_width(k) == 32 ? "DINT"
                                                                : "LINT")
                                    : std::string()));
      return set(e, error_);
    }
    // Reals have passed the numeric test above, so MOD has to refuse them separately.
    if (e->op == Op::mod && !is_integer(k)) {
      diags_.error(e->pos, "MOD needs integers, not " + c->name);
      return set(e, error_);
    }
    if (is_real(k))
      fold_real(e, a, b, k == TypeKind::real);
    else
      fold_int(e, a, b, c);
    return set(e, c);
  }

  // Folding follows the run-time rules: wrap-around, x / 0 = 0, x MOD 0 = 0.
  void fold_int(Expr* e, Expr* a, Expr* b, const Type* t) {
    // Enumeration values take part with their number. If either side has no such constant the
    // expression simply stays without a value, which is no error.
    auto is_int = [](const Value& v) {
      return v.kind == Value::integer || v.kind == Value::boolean || v.kind == Value::enumerator;
    };
    if (!is_int(a->constant) || !is_int(b->constant)) return;
    // Computed as unsigned, where overflow wraps by definition; wrap() then cuts the result to the
    // type, so INT 32767 + 1 gives -32768.
    uint64_t x = uint64_t(a->constant.i), y = uint64_t(b->constant.i);
    TypeKind k = t->kind;
    // Division and remainder depend on the sign, so TIME has to count as signed although it is no
    // integer kind.
    bool sgn = is_signed(k) || k == TypeKind::time;
    uint64_t r = 0;
    switch (e->op) {
      case Op::add:
        r = x + y;
        break;
      case Op::sub:
        r = x - y;
        break;
      case Op::mul:
        r = x * y;
        break;
      case Op::div:
        if (y == 0)
          r = 0;
        else if (sgn)
          r = (int64_t(y) == -1) ? 0 - x : uint64_t(int64_t(x) / int64_t(y));
        else
          r = x / y;
        break;
      case Op::mod:
        if (y == 0)
          r = 0;
        else if (sgn)
          r = (int64_t(y) == -1) ? 0 : uint64_t(int64_t(x) % int64_t(y));
        else
          r = x % y;
        break;
      case Op::and_:
        r = x & y;
        break;
      case Op::or_:
        r = x | y;
        break;
      case Op::xor_:
        r = x ^ y;
        break;
      default:
        return;
    }
    e->constant.kind = k == TypeKind::boolean ? Value::boolean : Value::integer;
    e->constant.i = wrap(int64_t(r), t);
  }

  // A REAL result is rounded to binary32 after each operation, as the run time computes it.
  void fold_real(Expr* e, Expr* a, Expr* b, bool single) {
    // Accepts an integer beside a real, as with an integer exponent; other constants leave the
    // expression unfolded.
    auto num = [](const Value& v, double& out) {
      if (v.kind == Value::real)
        out = v.r;
      else if (v.kind == Value::integer)
        out = double(v.i);
      else
        return false;
      return true;
    };
    double x, y;
    if (!num(a->constant, x) || !num(b->constant, y)) return;
    double r;
    switch (e->op) {
      case Op::add:
        r = x + y;
        break;
      case Op::sub:
        r = x - y;
        break;
      case Op::mul:
        r = x * y;
        break;
      case Op::div:
        r = x / y;
        break;
      case Op::power:
        r = std::pow(x, y);
        break;
      default:
        return;
    }
    e->constant.kind = Value::real;
    e->constant.r = single ? double(float(r)) : r;
  }

  void fold_compare(Expr* e, Expr* a, Expr* b) {
    const Value &x = a->constant, &y = b->constant;
    if (!x.known() || !y.known()) return;
    int c;
    if (x.kind == Value::string || y.kind == Value::string) {
      // A string and a value of another kind have no order, so nothing is folded.
      if (x.kind != y.kind) return;
      c = x.s < y.s ? -1 : x.s > y.s ? 1 : 0;
    } else if (x.kind == Value::real || y.kind == Value::real) {
      double p = x.kind == Value::real ? x.r : double(x.i);
      double q = y.kind == Value::real ? y.r : double(y.i);
      if (std::isnan(p) || std::isnan(q)) {  // unordered: only <> holds
        e->constant.kind = Value::boolean;
        e->constant.i = e->op == Op::ne;
        return;
      }
      c = p < q ? -1 : p > q ? 1 : 0;
    } else {
      // In the operands' common type: unsigned for the unsigned integers and bit strings.
      const Type* ct = a->convert_to ? a->convert_to : a->type;
      // An enumeration is compared by its base type, which decides whether the order is signed.
      if (ct && (ct->kind == TypeKind::subrange || ct->kind == TypeKind::enumeration) && ct->base)
        ct = ct->base;
      // Needed because large ULINT and LWORD constants are held as negative int64; compared as
      // signed, 2^63 would be less than 1.
      bool uns = ct && (is_unsigned_integer(ct->kind) || is_bit_string(ct->kind));
      if (uns)
        c = uint64_t(x.i) < uint64_t(y.i) ? -1 : uint64_t(x.i) > uint64_t(y.i) ? 1 : 0;
      else
        c = x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
    }
    bool r = false;
    switch (e->op) {
      case Op::lt:
        r = c < 0;
        break;
      case Op::gt:
        r = c > 0;
        break;
      case Op::le:
        r = c <= 0;
        break;
      case Op::ge:
        r = c >= 0;
        break;
      case Op::eq:
        r = c == 0;
        break;
      case Op::ne:
        r = c != 0;
        break;
      default:
        return;
    }
    e->constant.kind = Value::boolean;
    // A comparison of constants is itself a BOOL constant, so it can be used in an initial value.
    e->constant.i = r;
  }

  // ---- calls ---------------------------------------------------------------------------
  const Type* call(Expr* e, bool statement, const Type* hint) {
    // A variable of that name takes precedence over a function, as the first branch is entered
    // only when lookup() finds nothing. In the cases that fail, the arguments are still walked
    // through args_unchecked.
    Expr* callee = e->args[0].get();
    // A user function, a standard function, a conversion, or an instance.
    if (callee->kind == ExprKind::name && !lookup(callee->name)) {
      auto p = pou_decls_.find(e->name);
      if (p != pou_decls_.end()) {
        if (p->second->kind != PouKind::function) {
          diags_.error(e->pos,
                       "'" + e->spelling + "' is a " +
                           (p->second->kind == PouKind::program ? "PROGRAM" : "FUNCTION_BLOCK") +
                           " type: call an instance of it, declared in VAR");
          args_unchecked(e);
          return set(e, error_);
        }
        // Notes who calls whom, and where, for recursion(). Function block calls are noted further
        // down.
        calls_[ctx_pou()].push_back({p->second, e->pos});
        return user_function(e, *p->second);
      }
      // Standard functions come first, then names of the X_TO_Y form. conversion() returns null
      // when the name is not one, and the search goes on.
      if (const FnSpec* f = find_function(e->name)) return standard_function(e, *f, hint);
      if (const Type* r = conversion(e)) return r;
      // Looking the name up in the library gives a clearer message for someone who calls a block
      // type instead of an instance.
      const Type* named =
          m_->named_types.count(e->name) ? m_->named_types[e->name] : library_block(e->name);
      if (named && named->kind == TypeKind::function_block) {
        diags_.error(e->pos, "'" + e->spelling +
                                 "' is a function block type: declare an instance "
                                 "(VAR t : " +
                                 e->spelling + "; END_VAR) and call that");
        args_unchecked(e);
        return set(e, error_);
      }
      std::vector<std::string> names = visible_names();
      for (const FnSpec& f : standard_functions()) names.push_back(f.name);
      std::string h = suggest(e->name, names);
      diags_.error(e->pos, "'" + e->spelling + "' is not declared" +
                               (h.empty() ? "" : ": did you mean '" + h + "'?"));
      args_unchecked(e);
      return set(e, error_);
    }
    const Type* it = expr(callee, nullptr, nullptr);
    if (it == error_) {
      args_unchecked(e);
      return set(e, error_);
    }
    // Inside a function its own name finds the result variable, so a function that calls itself
    // directly is refused here and does not reach the recursion search.
    if (it->kind != TypeKind::function_block) {
      diags_.error(e->pos, "'" + callee->spelling + "' is a variable of type " + it->name +
                               ", which cannot be called");
      args_unchecked(e);
      return set(e, error_);
    }
    // A block call has no value of its own; the outputs are read from the instance afterwards.
    if (!statement) {
      diags_.error(e->pos, "a function block call is a statement of its own: call '" +
                               callee->spelling + "' and then read its outputs, e.g. " +
                               callee->spelling + ".Q");
      args_unchecked(e);
      return set(e, error_);
    }
    // Blocks without a POU, as those of the library, cannot lead back into the program and are
    // left out of the call graph.
    if (it->pou) calls_[ctx_pou()].push_back({it->pou, e->pos});
    block_call(e, *it);
    return set(e, it);
  }

  const Pou* ctx_pou() const { return ctx_ ? ctx_->pou->pou : nullptr; }

  void args_unchecked(Expr* e) {
    // Checks the arguments without parameter types after a failed call, so that their errors and
    // uses are not lost.
    for (CallArg& a : e->call_args)
      if (a.value) expr(a.value.get(), nullptr, nullptr);
  }

  void block_call(Expr* e, const Type& t) {
    std::set<std::string> given;
    size_t positional = 0;
    // Positional arguments go to inputs and in-outs in the order of declaration. Outputs must be
    // named.
    std::vector<const Field*> inputs;
    for (const Field& f : t.fields)
      if (!f.hidden && (f.direction == VarKind::input || f.direction == VarKind::in_out))
        inputs.push_back(&f);
    for (CallArg& a : e->call_args) {
      const Field* f = nullptr;
      if (a.name.empty()) {
        if (positional >= inputs.size()) {
          diags_.error(a.pos, "too many arguments: " + t.name + " has " +
                                  std::to_string(inputs.size()) + " inputs");
          expr(a.value.get(), nullptr, nullptr);
          continue;
        }
        f = inputs[positional++];
      } else {
        f = t.field(a.name);
        if (!f || f->hidden || f->direction == VarKind::var || f->direction == VarKind::temp) {
          std::vector<std::string> names;
          for (const Field& x : t.fields)
            if (!x.hidden && x.direction != VarKind::var) names.push_back(x.spelling);
          std::string h = suggest(a.name, names);
          diags_.error(a.pos, t.name + " has no parameter '" + a.spelling + "'" +
                                  (h.empty() ? "" : ": did you mean '" + h + "'?"));
          if (a.value) expr(a.value.get(), nullptr, nullptr);
          continue;
        }
      }
      // Also catches a parameter given once by position and once by name.
      if (!given.insert(f->name).second) {
        diags_.error(a.pos, "parameter '" + f->spelling + "' is given twice");
        continue;
      }
      param_arg(a, *f, t.name);
    }
    // An in-out has no value of its own to fall back on, so each one must be connected. An input
    // that is left out is not an error for a block.
    for (const Field& f : t.fields)
      if (!f.hidden && f.direction == VarKind::in_out && !given.count(f.name))
        diags_.error(e->pos, "missing in-out parameter '" + f.spelling + "' of " + t.name +
                                 ": a VAR_IN_OUT must be given in every call");
  }

  void param_arg(CallArg& a, const Field& f, const std::string& owner) {
    if (f.direction == VarKind::output) {
      if (!a.output) {
        diags_.error(a.pos, "'" + f.spelling + "' is an output of " + owner + ": connect it with " +
                                f.spelling + " => variable");
        if (a.value) expr(a.value.get(), nullptr, nullptr);
        return;
      }
      // An output written with => and no variable after it is accepted and ignored.
      if (!a.value) return;
      const Type* t = lvalue(a.value.get());
      // Here the value flows out of the call, so the parameter's type must fit the variable: an
      // INT output may go into a DINT, not the other way round.
      if (t != error_ && !assignable(f.type, t)) mismatch(a.value->pos, f.type, t, "assign");
      return;
    }
    if (a.output) {
      diags_.error(a.pos, "'" + f.spelling + "' is an input of " + owner + ": give it with " +
                              f.spelling + " := value");
      if (a.value) expr(a.value.get(), nullptr, nullptr);
      return;
    }
    if (f.direction == VarKind::in_out) {
      // The call works on the caller's variable itself, so it must be assignable and of the same
      // type; even a widening is refused.
      const Type* t = lvalue(a.value.get());
      if (t != error_ && !same_type(t, f.type))
        diags_.error(a.value->pos, "in-out parameter '" + f.spelling + "' is " + f.type->name +
                                       " and takes a variable of exactly that type, not " +
                                       t->name);
      return;
    }
    assign_value(a.value.get(), f.type, "pass");
  }

  const Type* user_function(Expr* e, const Pou& p) {
    // By name (a scan of every POU per call would make checking quadratic); a name
    // declared twice falls back to the scan.
    const PouModel* pm = m_->find_pou(p.name);
    if (pm && pm->pou != &p) {
      pm = nullptr;
      for (const PouModel& x : m_->pous)
        if (x.pou == &p) pm = &x;
    }
    if (!pm) {
      args_unchecked(e);
      return set(e, error_);
    }
    e->symbol = nullptr;
    std::vector<const Symbol*> inputs;
    // Outputs are taken out, so they do not count among positional arguments or missing
    // parameters.
    for (const Symbol* s : pm->params)
      if (s->var_kind != VarKind::output) inputs.push_back(s);
    std::set<std::string> given;
    size_t positional = 0;
    for (CallArg& a : e->call_args) {
      const Symbol* s = nullptr;
      if (a.name.empty()) {
        if (positional >= inputs.size()) {
          diags_.error(a.pos, "too many arguments: " + p.spelling + " has " +
                                  std::to_string(inputs.size()) + " inputs");
          expr(a.value.get(), nullptr, nullptr);
          continue;
        }
        s = inputs[positional++];
      } else {
        for (const Symbol* x : pm->params)
          if (x->name == a.name) s = x;
        if (!s) {
          std::vector<std::string> names;
          for (const Symbol* x : pm->params) names.push_back(x->spelling);
          std::string h = suggest(a.name, names);
          diags_.error(a.pos, p.spelling + " has no parameter '" + a.spelling + "'" +
                                  (h.empty() ? "" : ": did you mean '" + h + "'?"));
          if (a.value) expr(a.value.get(), nullptr, nullptr);
          continue;
        }
      }
      if (!given.insert(s->name).second) {
        diags_.error(a.pos, "parameter '" + s->spelling + "' is given twice");
        continue;
      }
      // A temporary field lets functions share param_arg with function blocks. Only name, type and
      // direction are needed there.
      Field f;
      f.name = s->name;
      f.spelling = s->spelling;
      f.type = s->type;
      f.direction = s->var_kind;
      param_arg(a, f, p.spelling);
    }
    for (const Symbol* s : inputs) {
      // Unlike a block, a function has no earlier value for an input, so one without an initial
      // value must be given.
      if (given.count(s->name)) continue;
      if (s->var_kind == VarKind::in_out || !s->decl || !s->decl->init)
        diags_.error(e->pos, "missing parameter '" + s->spelling + "' of " + p.spelling +
                                 (s->var_kind == VarKind::in_out ? " (VAR_IN_OUT)" : ""));
    }
    return set(e, pm->result);
  }

  // X_TO_Y for elementary X and Y, and TO_Y from any elementary type.
  const Type* conversion(Expr* e) {
    const std::string& n = e->name;
    // Splits at the first "_TO_": INT_TO_REAL gives INT and REAL. If either half is not an
    // elementary type or STRING, null lets call() try other meanings.
    size_t p = n.find("_TO_");
    if (p == std::string::npos) return nullptr;
    std::string from = canonical_type_name(n.substr(0, p));
    std::string to = canonical_type_name(n.substr(p + 4));
    auto fi = elementary_.find(from);
    auto ti = elementary_.find(to);
    const Type* ft = fi != elementary_.end() ? fi->second : from == "STRING" ? string_ : nullptr;
    const Type* tt = ti != elementary_.end() ? ti->second : to == "STRING" ? string_ : nullptr;
    if (!ft || !tt) return nullptr;
    // One value is taken, either by position or by the name IN.
    if (e->call_args.size() != 1 || e->call_args[0].output ||
        (!e->call_args[0].name.empty() && e->call_args[0].name != "IN")) {
      diags_.error(e->pos, e->spelling + " takes one input: " + e->spelling + "(value)");
      args_unchecked(e);
      return set(e, error_);
    }
    // Numbers and time types convert in both directions.
    bool time_num = (is_time_like(ft->kind) && is_numeric(tt->kind)) ||
                    (is_numeric(ft->kind) && is_time_like(tt->kind));
    // Between two different time types only DT to DATE and DT to TOD exist, as a date-and-time
    // contains both. Other pairs of elementary types are allowed.
    bool ok = (is_elementary(ft->kind) && is_elementary(tt->kind) &&
               !(is_time_like(ft->kind) && is_time_like(tt->kind) && ft != tt &&
                 !(ft->kind == TypeKind::dt &&
                   (tt->kind == TypeKind::date || tt->kind == TypeKind::tod)))) ||
              time_num;
    if (!ok) {
      diags_.error(e->pos, "there is no conversion " + e->spelling);
      args_unchecked(e);
      return set(e, error_);
    }
    // The argument need only be assignable to X, so DINT_TO_REAL accepts an INT, and a plain
    // number takes type X. The result is not folded into a constant.
    assign_value(e->call_args[0].value.get(), ft, "pass");
    return set(e, tt);
  }

  bool in_class(const Type* t, Cls c) {
    // A subrange belongs to the classes of its base type.
    TypeKind k = t->kind == TypeKind::subrange ? t->base->kind : t->kind;
    switch (c) {
      case Cls::any:
        return true;
      case Cls::any_elem:
        return is_elementary(k) || k == TypeKind::enumeration;
      case Cls::num:
        return is_numeric(k);
      case Cls::real:
        return is_real(k);
      case Cls::int_:
        return is_integer(k);
      case Cls::bit:
        return is_bit_string(k);
      case Cls::string:
        return k == TypeKind::string;
      case Cls::boolean:
        return k == TypeKind::boolean;
      case Cls::time:
        return k == TypeKind::time;
      case Cls::fixed:
        return true;
    }
    return false;
  }

  static const char* class_name(Cls c) {
    switch (c) {
      case Cls::any:
        return "any type";
      case Cls::any_elem:
        return "an elementary type";
      case Cls::num:
        return "a number (ANY_NUM)";
      case Cls::real:
        return "REAL or LREAL";
      case Cls::int_:
        return "an integer (ANY_INT)";
      case Cls::bit:
        return "BOOL or a bit string (ANY_BIT)";
      case Cls::string:
        return "STRING";
      case Cls::boolean:
        return "BOOL";
      case Cls::time:
        return "TIME";
      case Cls::fixed:
        return "";
    }
    return "";
  }

  const Type* standard_function(Expr* e, const FnSpec& f, const Type* hint) {
    // Map the arguments to parameters; extensible functions take IN1..INn (or INi for MUX).
    std::vector<std::pair<const FnParam*, Expr*>> bound;
    std::vector<FnParam> extra;
    // `bound` keeps pointers into this vector, so it must not be reallocated. An argument adds at
    // most one entry, which the reserve covers.
    extra.reserve(e->call_args.size() + 4);
    size_t positional = 0;
    std::set<std::string> given;
    bool bad = false;
    auto param_named = [&](const std::string& n) -> const FnParam* {
      for (const FnParam& p : f.params)
        if (n == p.name) return &p;
      // For an extensible function a name made of IN and digits is accepted beyond the declared
      // ones, so IN3 works for ADD. It follows the rules of the last parameter.
      if (f.extensible && n.size() > 2 && n.compare(0, 2, "IN") == 0 &&
          std::all_of(n.begin() + 2, n.end(), ::isdigit)) {
        const FnParam& last = f.params.back();
        extra.push_back({nullptr, last.cls, last.generic, last.fixed});
        return &extra.back();
      }
      return nullptr;
    };
    for (CallArg& a : e->call_args) {
      const FnParam* p = nullptr;
      if (a.output) {
        diags_.error(a.pos, std::string(f.name) + " has no outputs besides its result");
        bad = true;
        continue;
      }
      if (a.name.empty()) {
        if (positional < f.params.size()) {
          // Further positional arguments of an extensible function repeat the last parameter.
          p = &f.params[positional];
        } else if (f.extensible) {
          const FnParam& last = f.params.back();
          extra.push_back({nullptr, last.cls, last.generic, last.fixed});
          p = &extra.back();
        }
        ++positional;
        if (!p) {
          diags_.error(a.pos, "too many arguments: " + std::string(f.name) + " takes " +
                                  std::to_string(f.params.size()));
          expr(a.value.get(), nullptr, nullptr);
          bad = true;
          continue;
        }
      } else {
        p = param_named(a.name);
        if (!p) {
          std::vector<std::string> names;
          for (const FnParam& x : f.params) names.push_back(x.name);
          std::string h = suggest(a.name, names);
          diags_.error(a.pos, std::string(f.name) + " has no parameter '" + a.spelling + "'" +
                                  (h.empty() ? "" : ": did you mean '" + h + "'?"));
          expr(a.value.get(), nullptr, nullptr);
          bad = true;
          continue;
        }
        if (!given.insert(a.name).second) {
          diags_.error(a.pos, "parameter '" + a.spelling + "' is given twice");
          bad = true;
          continue;
        }
      }
      bound.emplace_back(p, a.value.get());
    }
    size_t needed = f.params.size();
    // Skipped after an earlier error, which would make parameters look missing. A parameter counts
    // as present when its place was filled by position or when it is bound by name.
    if (!bad && bound.size() < needed) {
      std::vector<std::string> missing;
      for (size_t k = 0; k < f.params.size(); ++k) {
        bool has = k < positional;
        for (auto& [p, x] : bound)
          if (p == &f.params[k]) has = true;
        if (!has) missing.push_back(f.params[k].name);
      }
      if (!missing.empty()) {
        diags_.error(e->pos, "missing parameter '" + missing[0] + "' of " + f.name);
        bad = true;
      }
    }
    // Non-literal generic arguments first: they decide the common type.
    const Type* c = nullptr;
    bool generic_bad = false;
    for (auto& [p, x] : bound) {
      // Plain numbers wait for the second pass, because they should adapt to the other arguments
      // and not decide the type.
      if (!p->generic || is_untyped_number(x)) continue;
      const Type* t = expr(x, nullptr, nullptr);
      if (t == error_) {
        generic_bad = true;
        continue;
      }
      // The first typed argument starts the common type and wider ones replace it: ADD of INT and
      // DINT works in DINT.
      if (!c) {
        c = t->kind == TypeKind::subrange ? t->base : t;
      } else if (const Type* w = common(c, t)) {
        c = w;
      } else if (!(c == t)) {
        diags_.error(x->pos, std::string(f.name) + ": arguments of types " + c->name + " and " +
                                 t->name + " do not share a type; convert one with " + t->name +
                                 "_TO_" + c->name);
        generic_bad = true;
      }
    }
    for (auto& [p, x] : bound) {
      if (!p->generic || !is_untyped_number(x)) continue;
      // Plain numbers take the common type if there is one. Otherwise a function of reals uses
      // LREAL, so SQRT(2) is computed in LREAL, and others follow the surrounding hint.
      const Type* h = c ? c : (f.params[0].cls == Cls::real ? elem("LREAL") : hint);
      // A hint that a number cannot take, such as TIME, is dropped.
      if (h && !is_numeric(h->kind) && !is_bit_string(h->kind)) h = nullptr;
      const Type* t = expr(x, h, nullptr);
      if (t == error_) {
        generic_bad = true;
        continue;
      }
      // A number may still raise the common type: MAX of an INT variable and 2.5 ends as LREAL.
      if (!c)
        c = t;
      else if (const Type* w = common(c, t))
        c = w;
    }
    if (c) {
      // Runs when the common type is final. The class is tested on that type and not on each
      // argument, and arguments of another type are marked for conversion to it.
      for (auto& [p, x] : bound) {
        if (!p->generic || !x->type || x->type == error_) continue;
        if (!in_class(c, p->cls)) {
          diags_.error(x->pos,
                       std::string(f.name) + " takes " + class_name(p->cls) + ", not " + c->name);
          generic_bad = true;
          break;
        }
        if (x->type != c) x->convert_to = c;
      }
    }
    // The other parameters.
    for (auto& [p, x] : bound) {
      // These parameters have a type of their own and do not affect the common one, like the shift
      // count of SHL.
      if (p->generic) continue;
      if (p->cls == Cls::fixed) {
        assign_value(x, elem(p->fixed), "pass");
        continue;
      }
      // Gives a plain number a suitable type; without a hint it would be sized by its value.
      const Type* h = p->cls == Cls::int_      ? elem("DINT")
                      : p->cls == Cls::boolean ? elem("BOOL")
                      : p->cls == Cls::real    ? elem("LREAL")
                                               : nullptr;
      const Type* t = expr(x, h, nullptr);
      if (t == error_) continue;
      if (!in_class(t, p->cls)) {
        diags_.error(x->pos, std::string(f.name) + " takes " + class_name(p->cls) + " as " +
                                 (p->name ? p->name : "input") + ", not " + t->name);
        generic_bad = true;
      }
    }
    if (bad || generic_bad) return set(e, error_);
    // A result named in the table takes precedence over the common type: GT compares in the common
    // type but yields BOOL.
    if (*f.result) {
      std::string r = f.result;
      return set(e, r == "STRING" ? string_ : elem(f.result));
    }
    return set(e, c ? c : error_);
  }

  // ---- whole-program checks ------------------------------------------------------------
  void recursion() {
    // Depth-first search over calls; a back edge is a cycle.
    std::map<const Pou*, int> state;  // 0 new, 1 on the stack, 2 done
    std::vector<const Pou*> stack;
    // Follows the calls of one POU after another. Reaching a POU that is still on the stack closes
    // a cycle, while one that is done needs no second visit.
    std::function<void(const Pou*)> visit = [&](const Pou* p) {
      state[p] = 1;
      stack.push_back(p);
      for (auto& [callee, pos] : calls_[p]) {
        if (state[callee] == 1) {
          std::string chain;
          // The chain starts where the repeated POU stands on the stack, leaving out the callers
          // that only lead there: A -> B -> A.
          auto it = std::find(stack.begin(), stack.end(), callee);
          for (; it != stack.end(); ++it) chain += (*it)->spelling + " -> ";
          chain += callee->spelling;
          diags_.error(pos, "recursion is not allowed: " + chain +
                                " (the image has a fixed stack; write it as a loop)");
        } else if (state[callee] == 0) {
          visit(callee);
        }
      }
      stack.pop_back();
      state[p] = 2;
    };
    // Starts from each POU not yet visited, so cycles that no program reaches are found as well.
    for (const PouModel& pm : m_->pous)
      if (state[pm.pou] == 0) visit(pm.pou);
  }

  void configurations() {
    for (const Configuration* c : m_->configurations) {
      for (const Resource& r : c->resources) {
        // Task names are local to their resource; the same name may appear in another one.
        std::set<std::string> tasks;
        for (const TaskDecl& t : r.tasks) {
          if (!tasks.insert(t.name).second)
            diags_.error(t.pos, "task '" + t.spelling + "' is declared twice");
          if (t.interval) {
            // No POU is active here, so names in these expressions can refer only to globals.
            const Type* it = expr(t.interval.get(), elem("TIME"), nullptr);
            if (it != error_ && it->kind != TypeKind::time)
              diags_.error(t.interval->pos, "INTERVAL is a TIME, as in T#10ms, not " + it->name);
            else if (it != error_ && t.interval->constant.known() && t.interval->constant.i <= 0)
              diags_.error(t.interval->pos, "INTERVAL must be longer than zero");
          } else if (!t.single) {
            diags_.error(t.pos, "task '" + t.spelling +
                                    "' needs an INTERVAL, as in "
                                    "TASK " +
                                    t.spelling + " (INTERVAL := T#10ms, PRIORITY := 1);");
          } else {
            // The host runs every task at its interval and never triggers one: an event
            // task has nothing to run it.
            diags_.error(t.pos, "task '" + t.spelling +
                                    "' is triggered by SINGLE, but this runtime runs only "
                                    "cyclic tasks: give it an INTERVAL (TASK " +
                                    t.spelling +
                                    " (INTERVAL := T#10ms, PRIORITY := 1);) and let the "
                                    "program act on the trigger's rising edge with R_TRIG");
          }
          if (t.interval && t.single)
            diags_.warning(t.single->pos,
                           "SINGLE is not used: a task with an INTERVAL runs "
                           "every interval");
          if (t.priority) {
            auto p = const_int(t.priority.get(), "PRIORITY");
            if (p && (*p < 0 || *p > 255)) diags_.error(t.priority->pos, "PRIORITY is 0 to 255");
          }
          if (t.single) expr(t.single.get(), elem("BOOL"), nullptr);
        }
        std::set<std::string> instances;
        for (const ProgramConfig& p : r.programs) {
          if (!instances.insert(p.instance).second)
            diags_.error(p.pos, "program instance '" + p.instance_spelling + "' is declared twice");
          // A program without a task is accepted here; only a name that matches no task of this
          // resource is an error.
          if (!p.task.empty() && !tasks.count(p.task)) {
            std::vector<std::string> names;
            for (const TaskDecl& t : r.tasks) names.push_back(t.spelling);
            std::string h = suggest(p.task, names);
            diags_.error(p.task_pos, "task '" + p.task + "' is not declared in this resource" +
                                         (h.empty() ? "" : ": did you mean '" + h + "'?"));
          }
          auto it = pou_decls_.find(p.type);
          if (it == pou_decls_.end() || it->second->kind != PouKind::program) {
            std::vector<std::string> names;
            for (auto& [n, q] : pou_decls_)
              if (q->kind == PouKind::program) names.push_back(q->spelling);
            std::string h = suggest(p.type, names);
            diags_.error(p.type_pos, "'" + p.type_spelling + "' is not a PROGRAM" +
                                         (h.empty() ? "" : ": did you mean '" + h + "'?"));
          } else {
            // The cast is needed because the arguments receive their symbol and type in place.
            program_args(const_cast<ProgramConfig&>(p), *it->second);
          }
        }
      }
    }
  }

  // PROGRAM i WITH t : P (X := g): each VAR_IN_OUT of P is connected to a global of exactly
  // its type, which the instance then reaches by reference. Inputs and outputs take no
  // arguments here (the program reads and writes globals directly).
  void program_args(ProgramConfig& pc, const Pou& p) {
    const PouModel* pm = nullptr;
    // Searched by address, so the parameters belong to exactly this declaration. Without a model
    // nothing can be compared.
    for (const PouModel& x : m_->pous)
      if (x.pou == &p) pm = &x;
    if (!pm) return;
    std::set<std::string> given;
    for (CallArg& a : pc.args) {
      const Symbol* s = nullptr;
      for (const Symbol* x : pm->params)
        if (x->name == a.name) s = x;
      if (a.name.empty() || !a.value) {
        diags_.error(a.pos, "an argument of a program instance is formal: X := global");
        continue;
      }
      if (!s) {
        std::vector<std::string> names;
        for (const Symbol* x : pm->params) names.push_back(x->spelling);
        std::string h = closest_name(a.name, names);
        diags_.error(a.pos, p.spelling + " has no parameter '" + a.spelling + "'" +
                                (h.empty() ? "" : ": did you mean '" + h + "'?"));
        continue;
      }
      if (s->var_kind != VarKind::in_out) {
        diags_.error(a.pos, "'" + s->spelling + "' is " +
                                (s->var_kind == VarKind::input ? "an input" : "an output") +
                                " of " + p.spelling +
                                ": a program instance connects only its VAR_IN_OUT; let the "
                                "program read or write the global itself");
        continue;
      }
      if (!given.insert(s->name).second) {
        diags_.error(a.pos, "parameter '" + s->spelling + "' is given twice");
        continue;
      }
      // Only the bare name of a global is accepted; a member, an element or an expression is
      // refused.
      if (a.output || a.value->kind != ExprKind::name || !globals_.count(a.value->name)) {
        diags_.error(a.value->pos, "in-out parameter '" + s->spelling + "' of " + p.spelling +
                                       " is connected to a global variable: " + s->spelling +
                                       " := <global>");
        continue;
      }
      const Symbol* g = globals_[a.value->name];
      // Filled in by hand because these arguments do not pass through expr().
      a.value->symbol = g;
      a.value->type = g->type;
      // The instance may read and write the global through the reference, so it counts as both
      // used and written.
      g->used = true;
      g->written = true;
      if (g->constant)
        diags_.error(a.value->pos, "in-out parameter '" + s->spelling + "' cannot take the " +
                                       "CONSTANT '" + g->spelling + "'");
      else if (!same_type(g->type, s->type) && g->type != error_ && s->type != error_)
        diags_.error(a.value->pos, "in-out parameter '" + s->spelling + "' is " + s->type->name +
                                       " and takes a variable of exactly that type, not " +
                                       g->type->name);
    }
    // Each in-out left unconnected is reported with the complete line to write.
    for (const Symbol* s : pm->params)
      if (s->var_kind == VarKind::in_out && !given.count(s->name))
        diags_.error(pc.pos, "in-out parameter '" + s->spelling + "' of " + p.spelling +
                                 " is not connected: write PROGRAM " + pc.instance_spelling +
                                 (pc.task.empty() ? "" : " WITH " + pc.task) + " : " +
                                 pc.type_spelling + " (" + s->spelling + " := <global>)");
  }

  void unused() {
    // Looks at locals only. Parameters belong to the interface, and their use is up to the caller
    // as well.
    for (const PouModel& pm : m_->pous)
      for (const Symbol* s : pm.locals)
        if (!s->used && s->var_kind != VarKind::external)
          diags_.warning(s->pos, "variable '" + s->spelling + "' is never used");
  }

  const std::vector<CompilationUnit*>& units_;
  const CheckOptions& opt_;
  Diagnostics& diags_;
  std::unique_ptr<CheckedModel> m_;
  // Holds the elementary types under short and long names. STRING is missing, so code that accepts
  // it tests for string_ separately.
  std::map<std::string, const Type*> elementary_;
  std::map<uint32_t, const Type*> strings_;
  const Type* string_ = nullptr;
  Type* error_ = nullptr;
  // The second half of the pair stays null until the type has been resolved.
  std::map<std::string, std::pair<TypeDecl*, const Type*>> type_decls_;
  // Accepted POUs by upper-case name; rejected duplicates are not in it.
  std::map<std::string, Pou*> pou_decls_;
  std::map<std::string, SourcePos> decl_pos_;
  // Names whose definition is being resolved at this moment, used to find types defined through
  // themselves.
  std::set<std::string> resolving_;
  // A null entry marks a record under construction, which is how a block that contains itself is
  // noticed.
  std::map<std::string, const Type*> block_types_;
  std::map<std::string, std::vector<const Type*>> enum_values_;
  std::map<std::string, Symbol*> globals_;
  // One scope per POU, filled by interfaces() and read again when the body is checked.
  std::map<const Pou*, std::map<std::string, Symbol*>> scopes_;
  // Call graph from caller to callee, with the position of each call for the message.
  std::map<const Pou*, std::vector<std::pair<const Pou*, SourcePos>>> calls_;
  std::map<std::string, LibraryEntry> library_index_;
  Ctx* ctx_ = nullptr;
  size_t suggest_budget_ = 1'000'000;
  bool literal_number_ = false;  // the value of the mismatch being reported is a plain number
  std::map<const TypeSpec*, const Type*> spec_cache_;
  int anonymous_ = 0;                                     // anonymous structures so far
  std::map<std::string, Symbol*>* decl_scope_ = nullptr;  // while declaring a POU's variables
};

}  // namespace

// The units are changed in place and the returned model points into them, so they must live as
// long as the model. A model is returned even after errors; the caller has to consult the
// diagnostics before using it.
std::unique_ptr<CheckedModel> check(const std::vector<CompilationUnit*>& units,
                                    const CheckOptions& options, Diagnostics& diags) {
  return Checker(units, options, diags).run();
}

}  // namespace plcc::st

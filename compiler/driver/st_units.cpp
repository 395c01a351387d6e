/*
 * Turns the checked Structured Text model into C++ text: records, init functions, function and
 * block bodies, and the storage of aggregate globals. The renderer first orders the records so
 * that a held record precedes its holder, then writes declarations to one string and code to
 * another, or spreads the code over generated units by name. Statement bodies come from the
 * emitter, which asks an access object how each variable is spelled in C++. Declarations, initial
 * values and the variable list share one storage layout, with array dimensions flattened, so a
 * change to that layout must be made in all three.
 */
#include "driver/st_units.h"

#include <functional>
#include <map>
#include <set>

#include "codegen/st_emit.h"

namespace plcc::driver {

using st::Type;
using st::TypeKind;

namespace {

// Library blocks are excluded because their struct, init and body come from their own header; only
// the records accepted here get generated code.
bool is_user_record(const Type& t) {
  return (t.kind == TypeKind::structure || t.kind == TypeKind::function_block) && !t.library;
}

// The C++ name of a user record: its IEC name, or the one made up for an anonymous structure.
const std::string& record_name(const Type& t) { return t.c_name.empty() ? t.name : t.c_name; }

// Library C names carry the struct suffix while their functions do not: "TON_t" gives "TON", from
// which "TON_init__" and "TON_body__" are built. A name without the suffix comes back unchanged.
std::string strip_t(std::string rec) {
  if (rec.size() > 2 && rec.compare(rec.size() - 2, 2, "_t") == 0) rec.resize(rec.size() - 2);
  return rec;
}

// The product over all dimensions, since an array is stored flat: [1..3, 0..4] gives 3 * 5 = 15.
uint64_t element_count(const Type& t) {
  uint64_t n = 1;
  for (const st::ArrayDim& d : t.dims) n *= d.count();
  return n;
}

std::string c_string(const std::string& s) {
  std::string o = "\"";
  char buf[8];
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // An octal escape takes at most three digits, so with all three written a digit that follows
      // in the text cannot be absorbed into it.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      o += buf;
    } else {
      o += char(c);
    }
  }
  return o + "\"";
}

std::string constant_of(const st::Value& v, const Type& t) {
  // The length is passed separately because the text may contain a zero byte, which would
  // otherwise end the literal early.
  if (v.kind == st::Value::string)
    return "st_rt::string_lit<IEC_STRING>(" + c_string(v.s) + ", " + std::to_string(v.s.size()) +
           ")";
  return st::StEmitter::constant(v, stored_type(t));
}

// Statements giving `lv` (of type t) its initial value: the type's, then `init`'s.
void init_code(const Type& t, const std::string& lv, const st::Initializer* init,
               std::string& out) {
  // Nothing is emitted without a known constant, so the storage must already be zeroed; callers
  // emit a memset or a {} initializer first.
  if (is_stored_elementary(t)) {
    if (init && init->kind == st::Initializer::expr && init->value && init->value->constant.known())
      out += "  " + lv + " = " + constant_of(init->value->constant, t) + ";\n";
    return;
  }
  if (t.kind == TypeKind::array && t.element) {
    uint64_t n = element_count(t);
    std::string inner;
    init_code(*t.element, lv + "[k]", nullptr, inner);
    // Element types with no initial value of their own, such as a plain INT, leave this text empty
    // and the loop is dropped.
    if (!inner.empty()) {
      out += "  for (size_t k = 0; k < " + std::to_string(n) + "u; ++k) {\n" + inner + "  }\n";
    }
    if (init && init->kind == st::Initializer::array) {
      uint64_t at = 0;
      // Explicit items overwrite what the element type's defaults set. For [2(5), 7] on four
      // elements, the 5 goes to offsets 0 and 1, the 7 to offset 2, and offset 3 keeps its
      // default. Items beyond the array's size are ignored, and a missing repeat count means once.
      for (size_t i = 0; i < init->items.size() && at < n; ++i) {
        int64_t times = 1;
        if (i < init->repeat.size() && init->repeat[i] && init->repeat[i]->constant.known())
          times = init->repeat[i]->constant.i;
        for (int64_t r = 0; r < times && at < n; ++r, ++at)
          init_code(*t.element, lv + "[" + std::to_string(at) + "]", init->items[i].get(), out);
      }
    }
    return;
  }
  if (t.kind == TypeKind::function_block && t.library) {
    out += "  " + strip_t(t.c_name) + "_init__(&" + lv + ");\n";
  } else if (is_user_record(t)) {
    out += "  " + record_name(t) + "_init__(&" + lv + ");\n";
  }
  // Runs after the record's own init call, so fields named in the initializer win and the others
  // keep the defaults of their type.
  if (init && init->kind == st::Initializer::structure) {
    for (size_t i = 0; i < init->fields.size() && i < init->items.size(); ++i) {
      const st::Field* f = t.field(init->fields[i]);
      if (f && f->type) init_code(*f->type, lv + "." + f->spelling, init->items[i].get(), out);
    }
  }
}

// How a body of a block or function reaches its variables: its own are plain storage.
class LocalAccess : public st::VarAccess {
 public:
  // With block true, variables are reached through the data__ pointer of the instance; with false,
  // they are parameters and locals of a C++ function.
  LocalAccess(const st::PouModel& pm, bool block) : pm_(pm), block_(block) {}
  static bool global(const st::Symbol& s) {
    return s.var_kind == st::VarKind::global || s.var_kind == st::VarKind::external;
  }
  std::string name(const st::Symbol& s) const {
    // A global: an aggregate is plain storage in st_globals, an elementary one is reached
    // through its accessor (forcing applies), as in a program.
    if (global(s)) {
      if (!is_stored_elementary(*s.type)) return "st_globals." + s.spelling;
      return "st_global_" + s.spelling + "()";
    }
    // Tested before the output case below, so a function's result is the local st_result and not a
    // dereferenced parameter.
    if (&s == pm_.result_symbol) return "st_result";
    if (s.var_kind == st::VarKind::in_out)
      return block_ ? "(*data__->" + s.spelling + ")" : "(*" + s.spelling + ")";
    if (!block_ && s.var_kind == st::VarKind::output) return "(*" + s.spelling + ")";
    // Temporaries are left out because the body declares them as C++ locals; the block's other
    // variables live in its record.
    if (block_ && s.var_kind != st::VarKind::temp) return "data__->" + s.spelling;
    return s.spelling;
  }
  std::string read(const st::Symbol& s) const override {
    // Known constants are written in place as literals, which is why a function body declares no
    // local for them.
    if (s.constant && s.value.known()) return constant_of(s.value, *s.type);
    if (global(s)) return name(s) + ".get()";
    return name(s);
  }
  std::string write(const st::Symbol& s, const std::string& v) const override {
    if (global(s)) return name(s) + ".set(" + v + ");";
    return name(s) + " = " + v + ";";
  }
  std::string place(const st::Symbol& s) const override { return name(s); }
  // In-outs and function outputs are already pointers, so their bare name is the address. An
  // elementary global is reached through its accessor and has no address to give, hence the empty
  // result.
  std::string address(const st::Symbol& s) const override {
    if (s.var_kind == st::VarKind::in_out) return block_ ? "data__->" + s.spelling : s.spelling;
    if (!block_ && s.var_kind == st::VarKind::output && &s != pm_.result_symbol) return s.spelling;
    if (global(s) && is_stored_elementary(*s.type)) return "";
    return "&" + name(s);
  }
  std::string call_block(const Type& b, const std::string& inst) const override {
    return (b.library ? strip_t(b.c_name) : b.name) + "_body__(&" + inst + ");";
  }
  std::string call_function(const st::PouModel& f,
                            const std::vector<std::string>& args) const override {
    // Arguments are joined in the order given, which has to match the parameter order of the
    // generated signature.
    std::string s = f.pou->spelling + "__(";
    for (size_t k = 0; k < args.size(); ++k) s += (k ? ", " : "") + args[k];
    return s + ")";
  }
  // A function must still hand back its result on an early return, while a block leaves its
  // results in its record.
  std::string return_statement() const override { return block_ ? "return;" : "return st_result;"; }

 private:
  const st::PouModel& pm_;
  bool block_;
};

}  // namespace

// Enumerations and subranges are stored as their base type. Only one level is unwrapped.
const Type& stored_type(const Type& t) {
  if ((t.kind == TypeKind::enumeration || t.kind == TypeKind::subrange) && t.base) return *t.base;
  return t;
}

bool is_stored_elementary(const Type& t) { return st::is_elementary(stored_type(t).kind); }

// The array suffix is added to the name before the element type is declared, so nesting works out
// in C order: an array [1..3] of arrays [0..4] becomes x[3][5], while a single array [1..3, 0..4]
// becomes x[15].
std::string declare(const Type& t, const std::string& name) {
  if (t.kind == TypeKind::array && t.element)
    return declare(*t.element, name + "[" + std::to_string(element_count(t)) + "]");
  if (is_stored_elementary(t)) return st::StEmitter::cpp_type(stored_type(t)) + " " + name;
  if (t.library) return t.c_name + " " + name;
  return record_name(t) + "_t " + name;
}

// A pointer to a value of `t` (arrays: a pointer to the whole C array).
std::string declare_pointer(const Type& t, const std::string& name) {
  // The parentheses matter: (*x)[15] is a pointer to an array, whereas *x[15] would be an array of
  // pointers.
  return declare(t, t.kind == TypeKind::array ? "(*" + name + ")" : "*" + name);
}

// Gives an index from 0 to units - 1, or -1 when the code is not split. The remainder is taken
// unsigned, so a large hash cannot turn into a negative index.
int unit_of(const std::string& name, int units) {
  // FNV-1a: the same name falls to the same unit on every run and machine.
  uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return units > 0 ? int(h % uint32_t(units)) : -1;
}

std::string render_st_pous(const st::CheckedModel& m, const std::vector<Aggregate>& aggregates,
                           const SourceManager& sources, Diagnostics& diags,
                           const std::map<uint32_t, std::string>* file_names,
                           const StGlobals& globals, int units,
                           std::vector<std::string>* definitions, st::StEmitter::Sites* sites) {
  // Without a vector to receive the definitions there is nowhere to split to, so everything stays
  // in the header.
  if (!definitions) units = 0;
  if (units > 0) definitions->assign(size_t(units), std::string());
  // With units, the blocks' and functions' definitions go to the unit of their name and the
  // header declares them; without, the header's code part defines them inline.
  const std::string inl = units > 0 ? "" : "inline ";
  // Included twice by configuration.h: first the types and declarations its records need,
  // then, after the records, the code, which reaches the resource's globals.
  std::string o =
      "/* Types, function blocks and functions of the project's Structured Text, the records\n"
      " * of its programs' aggregate variables and its aggregate globals. Generated; included\n"
      " * by configuration.h twice: the types before its records, the code after them. */\n"
      "#ifndef ST_POUS_H_TYPES\n#define ST_POUS_H_TYPES\n\n#include <string.h>\n\n"
      "#include \"common_def.h\"\n#include \"st_rt.h\"\n";
  std::string b;  // the code
  // The returned reference stays valid because the vector got its final size above and is not
  // resized afterwards.
  auto out_for = [&](const std::string& name) -> std::string& {
    return units > 0 ? (*definitions)[size_t(unit_of(name, units))] : b;
  };
  // The library blocks the records hold.
  std::set<std::string> headers;
  // Collecting into a set includes a header once, in sorted order, however many records use it.
  std::function<void(const Type&)> need = [&](const Type& t) {
    if (t.kind == TypeKind::array && t.element) need(*t.element);
    if (t.library && !t.header.empty()) headers.insert(t.header);
  };

  // Records in an order where each follows the records it holds.
  std::vector<const Type*> order;
  std::set<const Type*> done;
  std::function<void(const Type&)> visit = [&](const Type& t) {
    if (t.kind == TypeKind::array && t.element) return visit(*t.element);
    if (!is_user_record(t) || done.count(&t)) return;
    // Marked before its fields are walked and appended after them: if A holds B, the order is B,
    // A. A type reached again by another path is skipped, so its struct is defined once.
    done.insert(&t);
    for (const st::Field& f : t.fields)
      if (f.type) visit(*f.type);
    order.push_back(&t);
  };
  for (const Type& t : m.types) visit(t);
  for (const Type* t : order)
    for (const st::Field& f : t->fields)
      if (f.type) need(*f.type);
  // A program or global may use a library block that no record holds, so these types are searched
  // as well.
  for (const Aggregate& a : aggregates) need(*a.symbol->type);
  for (const st::Symbol* g : globals.aggregates) need(*g->type);
  for (const std::string& h : headers) o += "#include \"" + h + "\"\n";
  o += "\n";
  for (const Type* t : order) {
    o += "struct " + record_name(*t) + "_t {\n";
    // The two enable members exist only in blocks: the init sets EN, and the generated body tests
    // it and sets ENO.
    if (t->kind == TypeKind::function_block) o += "  bool EN;\n  bool ENO;\n";
    for (const st::Field& f : t->fields) {
      // An in-out points at the variable of the running call; every call sets it first.
      if (f.type && f.direction == st::VarKind::in_out)
        o += "  " + declare_pointer(*f.type, f.spelling) + ";\n";
      else if (f.type)
        o += "  " + declare(*f.type, f.spelling) + ";\n";
    }
    o += "};\nusing " + record_name(*t) + " = " + record_name(*t) + "_t;\n";
  }
  // All prototypes come before any definition because inits, bodies and functions call one
  // another, and with units they may sit in different units.
  for (const Type* t : order)
    o += inl + "void " + record_name(*t) + "_init__(" + record_name(*t) + "_t* p);\n";
  for (const Type* t : order)
    if (t->kind == TypeKind::function_block)
      o += inl + "void " + t->name + "_body__(" + t->name + "_t* data__);\n";
  // Functions: each a C++ function of its parameters in order, inputs by value, in-outs
  // and outputs as pointers to the caller's variables.
  auto parameter = [](const st::Symbol& s) {
    // Must stay the single source of parameter text: the prototype and the definition both use it,
    // and the access object relies on outputs and in-outs being pointers.
    if (s.var_kind == st::VarKind::input) return declare(*s.type, s.spelling);
    return declare_pointer(*s.type, s.spelling);
  };
  std::vector<const st::PouModel*> functions;
  for (const st::PouModel& pm : m.pous) {
    if (pm.kind != st::PouKind::function) continue;
    // A function without a result type gets neither prototype nor definition, since the
    // definitions below go through this same list.
    if (!pm.result) continue;
    functions.push_back(&pm);
    std::string sig =
        st::StEmitter::cpp_type(stored_type(*pm.result)) + " " + pm.pou->spelling + "__(";
    for (size_t k = 0; k < pm.params.size(); ++k) sig += (k ? ", " : "") + parameter(*pm.params[k]);
    o += inl + sig + ");\n";
  }
  // The accessors go ahead of the bodies in the code part, since bodies call them for elementary
  // globals.
  b += globals.accessors;
  for (const Type* t : order) {
    std::string& d = out_for(record_name(*t));
    // The record is zeroed first because the field initializers emit only values that are given.
    d += inl + "void " + record_name(*t) + "_init__(" + record_name(*t) +
         "_t* p) {\n  memset(p, 0, sizeof(*p));\n";
    // After the memset EN would be false, and the body would return at once on each call that did
    // not set it.
    if (t->kind == TypeKind::function_block) d += "  p->EN = true;\n";
    // In-outs stay null here; they have no storage of their own and point to something only once a
    // call sets them.
    for (const st::Field& f : t->fields)
      if (f.type && f.direction != st::VarKind::in_out)
        init_code(*f.type, "p->" + f.spelling, f.init, d);
    d += "}\n";
  }
  for (const st::PouModel* pm : functions) {
    LocalAccess access(*pm, false);
    st::StEmitter em(m, access, sources);
    em.name_files(file_names);
    em.record_sites(sites, pm->pou->spelling);
    std::string body = em.statements(pm->pou->body, 1);
    std::string& o = out_for(pm->pou->spelling);
    o += inl + st::StEmitter::cpp_type(stored_type(*pm->result)) + " " + pm->pou->spelling + "__(";
    for (size_t k = 0; k < pm->params.size(); ++k) o += (k ? ", " : "") + parameter(*pm->params[k]);
    o += ") {\n  " + declare(*pm->result, "st_result") + "{};\n";
    init_code(*pm->result, "st_result", nullptr, o);
    // Outputs start from their initial values on every call, as a function keeps nothing.
    for (const st::Symbol* s : pm->params) {
      if (s->var_kind != st::VarKind::output) continue;
      // The pointer is to the whole value, arrays included, so sizeof of what it points to covers
      // every element.
      o += "  memset(" + s->spelling + ", 0, sizeof(*" + s->spelling + "));\n";
      init_code(*s->type, "(*" + s->spelling + ")", s->decl ? s->decl->init.get() : nullptr, o);
    }
    for (const st::Symbol* s : pm->locals) {
      // The result is already declared as st_result, and constants are folded into the statements
      // where they are read.
      if (s == pm->result_symbol || s->constant) continue;
      o += "  " + declare(*s->type, s->spelling) + "{};\n";
      init_code(*s->type, s->spelling, s->decl ? s->decl->init.get() : nullptr, o);
    }
    o += body + "  return st_result;\n}\n";
    // Constructs the emitter could not translate are reported at the POU's position; the text is
    // still rendered, so the caller has to look at the diagnostics.
    for (const std::string& u : em.unsupported())
      diags.error(pm->pou->pos, "not compiled yet: " + u);
  }
  // A block type refers only to its syntax node, so this map leads from there to the model holding
  // its locals.
  std::map<const st::Pou*, const st::PouModel*> model_of;
  for (const st::PouModel& x : m.pous) model_of[x.pou] = &x;
  for (const Type* t : order) {
    if (t->kind != TypeKind::function_block || !t->pou) continue;
    auto found = model_of.find(t->pou);
    if (found == model_of.end()) continue;
    const st::PouModel* pm = found->second;
    LocalAccess access(*pm, true);
    st::StEmitter em(m, access, sources);
    em.name_files(file_names);
    em.record_sites(sites, pm->pou->spelling);
    std::string body = em.statements(pm->pou->body, 1);
    std::string& o = out_for(t->name);
    o += inl + "void " + t->name + "_body__(" + t->name + "_t* data__) {\n";
    // A disabled block reports ENO false and returns before its temporaries or statements, so its
    // stored values stay as the previous call left them.
    o +=
        "  if (!data__->EN) {\n    data__->ENO = false;\n    return;\n  }\n  data__->ENO = true;\n";
    for (const st::Symbol* s : pm->locals) {
      // Other variables are members of the record and keep their values between calls; temporaries
      // start again from {} on each call.
      if (s->var_kind != st::VarKind::temp) continue;
      o += "  " + declare(*s->type, s->spelling) + "{};\n";
      if (s->decl && s->decl->init) init_code(*s->type, s->spelling, s->decl->init.get(), o);
    }
    o += body + "}\n";
    for (const std::string& u : em.unsupported())
      diags.error(pm->pou->pos, "not compiled yet: " + u);
  }
  // The programs' aggregates.
  for (const Aggregate& a : aggregates) {
    const st::Symbol& s = *a.symbol;
    // Wrapping the value in a struct with the member v lets an array be zeroed and initialized
    // through one pointer, just like a record.
    o += "\nstruct " + a.record() + "_t {\n  " + declare(*s.type, "v") + ";\n};\n";
    o += "inline void " + a.record() + "_init__(" + a.record() + "_t* p);\n";
    // These inits go to the header's code part even when units are used, so they are always
    // inline.
    b += "inline void " + a.record() + "_init__(" + a.record() + "_t* p) {\n";
    b += "  memset(p, 0, sizeof(*p));\n";
    init_code(*s.type, "p->v", s.decl ? s.decl->init.get() : nullptr, b);
    b += "}\n";
  }
  // The aggregate globals: plain storage, set to their initial values by the init of the
  // hook record the first ST program holds (in the resource's init, before retain recovery).
  o += "\nstruct st_globals_t {\n";
  for (const st::Symbol* g : globals.aggregates) o += "  " + declare(*g->type, g->spelling) + ";\n";
  if (globals.aggregates.empty()) o += "  uint8_t unused__;\n";
  o += "};\ninline st_globals_t st_globals{};\n";
  o += "struct st_globals_hook_t {\n  uint8_t unused__;\n};\n";
  o += "inline void st_globals_hook_init__(st_globals_hook_t* p);\n";
  // The hook record carries no data: its init ignores the pointer and resets st_globals instead,
  // zeroing it before the initial values are written.
  b += "inline void st_globals_hook_init__(st_globals_hook_t* p) {\n  (void)p;\n";
  b += "  memset(&st_globals, 0, sizeof(st_globals));\n";
  for (const st::Symbol* g : globals.aggregates)
    init_code(*g->type, "st_globals." + g->spelling, g->decl ? g->decl->init.get() : nullptr, b);
  b += "}\n";
  // The first inclusion defines ST_POUS_H_TYPES and yields the types; the second therefore takes
  // the #else branch and yields the code; the inner guard makes any further inclusion empty.
  return o +
         "\n#else\n#ifndef ST_POUS_H_CODE\n#define ST_POUS_H_CODE\n\n#include "
         "\"plc_program.h\"\n\n" +
         b + "\n#endif\n#endif\n";
}

// Walks down to the elementary members and appends one variable for each, building the IEC path
// and the C++ lvalue side by side.
void add_members(const Type& t, const std::string& path, const std::string& lvalue,
                 const std::string& instance, bool retain, std::vector<project::Var>& out) {
  if (is_stored_elementary(t)) {
    project::Var v;
    v.name = path;
    const Type& b = stored_type(t);
    v.type = b.kind == TypeKind::string ? "STRING" : b.name;
    v.owner = project::Owner::program;
    v.instance = instance;
    v.storage = lvalue;
    v.retain = retain;
    std::string e = instance + "_";
    // The enumerator drops the path up to its first dot and becomes an identifier: instance MAIN
    // with path Main.box.a[-1,2] gives MAIN_box_a_m1_2. The minus turns into m so that indexes -1
    // and 1 stay apart. Without a dot the whole path is used.
    for (char c : path.substr(path.find('.') + 1)) {
      if (c == '.' || c == '[' || c == ',')
        e += '_';
      else if (c == '-')
        e += 'm';
      else if (c != ']')
        e += c;
    }
    v.enumerator = e;
    out.push_back(std::move(v));
    return;
  }
  if (t.kind == TypeKind::array && t.element) {
    uint64_t n = element_count(t);
    for (uint64_t k = 0; k < n; ++k) {
      // The IEC indexes of flat element k, row-major.
      std::vector<int64_t> ix(t.dims.size());
      uint64_t rest = k;
      // The last dimension varies fastest. For [1..3, 0..4] and k = 7, the last index is 0 + 7 % 5
      // = 2 with 1 left over, and the first is 1 + 1 = 2, so path [2,2] names storage [7].
      for (size_t d = t.dims.size(); d-- > 0;) {
        uint64_t c = t.dims[d].count();
        ix[d] = t.dims[d].low + int64_t(rest % c);
        rest /= c;
      }
      std::string idx;
      for (size_t d = 0; d < ix.size(); ++d) idx += (d ? "," : "") + std::to_string(ix[d]);
      add_members(*t.element, path + "[" + idx + "]", lvalue + "[" + std::to_string(k) + "]",
                  instance, retain, out);
    }
    return;
  }
  for (const st::Field& f : t.fields) {
    // An in-out is only a pointer to another variable, so it is not listed as storage of this
    // instance.
    if (f.hidden || !f.type || f.constant || f.direction == st::VarKind::in_out) continue;
    // Retain is inherited downwards: once an enclosing variable or field has it, all members below
    // have it too.
    add_members(*f.type, path + "." + f.spelling, lvalue + "." + f.spelling, instance,
                retain || f.retain, out);
  }
}

}  // namespace plcc::driver

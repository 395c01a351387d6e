#include "driver/st_units.h"

#include <functional>
#include <map>
#include <set>

#include "codegen/st_emit.h"

namespace plcc::driver {

using st::Type;
using st::TypeKind;

namespace {

bool is_user_record(const Type& t) {
  return (t.kind == TypeKind::structure || t.kind == TypeKind::function_block) && !t.library;
}

std::string strip_t(std::string rec) {
  if (rec.size() > 2 && rec.compare(rec.size() - 2, 2, "_t") == 0) rec.resize(rec.size() - 2);
  return rec;
}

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
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      o += buf;
    } else {
      o += char(c);
    }
  }
  return o + "\"";
}

std::string constant_of(const st::Value& v, const Type& t) {
  if (v.kind == st::Value::string)
    return "st_rt::string_lit<IEC_STRING>(" + c_string(v.s) + ", " + std::to_string(v.s.size()) +
           ")";
  return st::StEmitter::constant(v, stored_type(t));
}

// Statements giving `lv` (of type t) its initial value: the type's, then `init`'s.
void init_code(const Type& t, const std::string& lv, const st::Initializer* init,
               std::string& out) {
  if (is_stored_elementary(t)) {
    if (init && init->kind == st::Initializer::expr && init->value && init->value->constant.known())
      out += "  " + lv + " = " + constant_of(init->value->constant, t) + ";\n";
    return;
  }
  if (t.kind == TypeKind::array && t.element) {
    uint64_t n = element_count(t);
    std::string inner;
    init_code(*t.element, lv + "[k]", nullptr, inner);
    if (!inner.empty()) {
      out += "  for (size_t k = 0; k < " + std::to_string(n) + "u; ++k) {\n" + inner + "  }\n";
    }
    if (init && init->kind == st::Initializer::array) {
      uint64_t at = 0;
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
    out += "  " + t.name + "_init__(&" + lv + ");\n";
  }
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
  LocalAccess(const st::PouModel& pm, bool block, Diagnostics& diags)
      : pm_(pm), block_(block), diags_(diags) {}
  std::string name(const st::Symbol& s) const {
    if (s.var_kind == st::VarKind::global || s.var_kind == st::VarKind::external) {
      diags_.error(s.pos, "global " + s.spelling + " used in " + pm_.pou->spelling +
                              ": only programs reach globals so far (pass it as an input)");
      return "0";
    }
    if (&s == pm_.result_symbol) return "st_result";
    if (block_ && s.var_kind != st::VarKind::temp) return "data__->" + s.spelling;
    return s.spelling;
  }
  std::string read(const st::Symbol& s) const override {
    if (s.constant && s.value.known()) return constant_of(s.value, *s.type);
    return name(s);
  }
  std::string write(const st::Symbol& s, const std::string& v) const override {
    return name(s) + " = " + v + ";";
  }
  std::string place(const st::Symbol& s) const override { return name(s); }
  std::string call_block(const Type& b, const std::string& inst) const override {
    return (b.library ? strip_t(b.c_name) : b.name) + "_body__(&" + inst + ");";
  }
  std::string call_function(const st::PouModel& f,
                            const std::vector<std::string>& args) const override {
    std::string s = f.pou->spelling + "__(";
    for (size_t k = 0; k < args.size(); ++k) s += (k ? ", " : "") + args[k];
    return s + ")";
  }
  std::string return_statement() const override { return block_ ? "return;" : "return st_result;"; }

 private:
  const st::PouModel& pm_;
  bool block_;
  Diagnostics& diags_;
};

}  // namespace

const Type& stored_type(const Type& t) {
  if ((t.kind == TypeKind::enumeration || t.kind == TypeKind::subrange) && t.base) return *t.base;
  return t;
}

bool is_stored_elementary(const Type& t) { return st::is_elementary(stored_type(t).kind); }

std::string declare(const Type& t, const std::string& name) {
  if (t.kind == TypeKind::array && t.element)
    return declare(*t.element, name + "[" + std::to_string(element_count(t)) + "]");
  if (is_stored_elementary(t)) return st::StEmitter::cpp_type(stored_type(t)) + " " + name;
  if (t.library) return t.c_name + " " + name;
  return t.name + "_t " + name;
}

int unit_of(const std::string& name, int units) {
  // FNV-1a: the same name falls to the same unit on every run and machine.
  uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return units > 0 ? int(h % uint32_t(units)) : -1;
}

std::string render_st_pous(const st::CheckedModel& m, const std::vector<Aggregate>& aggregates,
                           const SourceManager& sources, Diagnostics& diags, int units,
                           std::vector<std::string>* definitions) {
  if (!definitions) units = 0;
  if (units > 0) definitions->assign(size_t(units), std::string());
  // With units, the blocks' and functions' definitions go to the unit of their name and the
  // header declares them; without, the header defines them inline.
  const std::string inl = units > 0 ? "" : "inline ";
  auto out_for = [&](const std::string& name, std::string& header) -> std::string& {
    return units > 0 ? (*definitions)[size_t(unit_of(name, units))] : header;
  };
  std::string o =
      "/* Types, function blocks and functions of the project's Structured Text, and the "
      "records\n * of its programs' aggregate variables. Generated; included by "
      "configuration.h. */\n#pragma once\n\n#include <string.h>\n\n#include \"common_def.h\"\n"
      "#include \"st_rt.h\"\n";
  // The library blocks the records hold.
  std::set<std::string> headers;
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
    done.insert(&t);
    for (const st::Field& f : t.fields)
      if (f.type) visit(*f.type);
    order.push_back(&t);
  };
  for (const Type& t : m.types) {
    if (t.kind == TypeKind::structure && t.name == "STRUCT") {
      diags.error(t.pos, "a structure without a type name: declare it in TYPE ... END_TYPE");
      continue;
    }
    visit(t);
  }
  for (const Type* t : order)
    for (const st::Field& f : t->fields)
      if (f.type) need(*f.type);
  for (const Aggregate& a : aggregates) need(*a.symbol->type);
  for (const std::string& h : headers) o += "#include \"" + h + "\"\n";
  o += "\n";
  for (const Type* t : order) {
    o += "struct " + t->name + "_t {\n";
    if (t->kind == TypeKind::function_block) o += "  bool EN;\n  bool ENO;\n";
    for (const st::Field& f : t->fields) {
      if (f.direction == st::VarKind::in_out) {
        diags.error(f.pos, "VAR_IN_OUT of a function block is not compiled yet");
        continue;
      }
      if (f.type) o += "  " + declare(*f.type, f.spelling) + ";\n";
    }
    o += "};\nusing " + t->name + " = " + t->name + "_t;\n";
  }
  for (const Type* t : order) o += inl + "void " + t->name + "_init__(" + t->name + "_t* p);\n";
  for (const Type* t : order)
    if (t->kind == TypeKind::function_block)
      o += inl + "void " + t->name + "_body__(" + t->name + "_t* data__);\n";
  // Functions: each a C++ function of its inputs.
  std::vector<const st::PouModel*> functions;
  for (const st::PouModel& pm : m.pous) {
    if (pm.kind != st::PouKind::function) continue;
    bool ok = true;
    for (const st::Symbol* s : pm.params)
      if (s->var_kind != st::VarKind::input) {
        diags.error(s->pos, "outputs and in-outs of functions are not compiled yet");
        ok = false;
      }
    if (!ok || !pm.result) continue;
    functions.push_back(&pm);
    std::string sig =
        st::StEmitter::cpp_type(stored_type(*pm.result)) + " " + pm.pou->spelling + "__(";
    for (size_t k = 0; k < pm.params.size(); ++k)
      sig += (k ? ", " : "") + declare(*pm.params[k]->type, pm.params[k]->spelling);
    o += inl + sig + ");\n";
  }
  o += "\n";
  for (const Type* t : order) {
    std::string& d = out_for(t->name, o);
    d += inl + "void " + t->name + "_init__(" + t->name + "_t* p) {\n  memset(p, 0, sizeof(*p));\n";
    if (t->kind == TypeKind::function_block) d += "  p->EN = true;\n";
    for (const st::Field& f : t->fields)
      if (f.type && f.direction != st::VarKind::in_out)
        init_code(*f.type, "p->" + f.spelling, f.init, d);
    d += "}\n";
  }
  for (const st::PouModel* pm : functions) {
    LocalAccess access(*pm, false, diags);
    st::StEmitter em(m, access, sources);
    std::string body = em.statements(pm->pou->body, 1);
    std::string& d = out_for(pm->pou->spelling, o);
    d += inl + st::StEmitter::cpp_type(stored_type(*pm->result)) + " " + pm->pou->spelling + "__(";
    for (size_t k = 0; k < pm->params.size(); ++k)
      d += (k ? ", " : "") + declare(*pm->params[k]->type, pm->params[k]->spelling);
    d += ") {\n  " + declare(*pm->result, "st_result") + "{};\n";
    for (const st::Symbol* s : pm->locals) {
      if (s == pm->result_symbol || s->constant) continue;
      if (!is_stored_elementary(*s->type)) {
        diags.error(s->pos, "a local of type " + s->type->name +
                                " in a function: only elementary locals are compiled so far");
        continue;
      }
      d += "  " + declare(*s->type, s->spelling) + "{};\n";
      if (s->decl && s->decl->init) init_code(*s->type, s->spelling, s->decl->init.get(), d);
    }
    d += body + "  return st_result;\n}\n";
    for (const std::string& u : em.unsupported())
      diags.error(pm->pou->pos, "not compiled yet: " + u);
  }
  std::map<const st::Pou*, const st::PouModel*> model_of;
  for (const st::PouModel& x : m.pous) model_of[x.pou] = &x;
  for (const Type* t : order) {
    if (t->kind != TypeKind::function_block || !t->pou) continue;
    auto found = model_of.find(t->pou);
    if (found == model_of.end()) continue;
    const st::PouModel* pm = found->second;
    LocalAccess access(*pm, true, diags);
    st::StEmitter em(m, access, sources);
    std::string body = em.statements(pm->pou->body, 1);
    std::string& d = out_for(t->name, o);
    d += inl + "void " + t->name + "_body__(" + t->name + "_t* data__) {\n";
    d +=
        "  if (!data__->EN) {\n    data__->ENO = false;\n    return;\n  }\n  data__->ENO = true;\n";
    for (const st::Symbol* s : pm->locals) {
      if (s->var_kind != st::VarKind::temp) continue;
      d += "  " + declare(*s->type, s->spelling) + "{};\n";
      if (s->decl && s->decl->init) init_code(*s->type, s->spelling, s->decl->init.get(), d);
    }
    d += body + "}\n";
    for (const std::string& u : em.unsupported())
      diags.error(pm->pou->pos, "not compiled yet: " + u);
  }
  // The programs' aggregates.
  for (const Aggregate& a : aggregates) {
    const st::Symbol& s = *a.symbol;
    o += "\nstruct " + a.record() + "_t {\n  " + declare(*s.type, "v") + ";\n};\n";
    o += "inline void " + a.record() + "_init__(" + a.record() + "_t* p) {\n";
    o += "  memset(p, 0, sizeof(*p));\n";
    init_code(*s.type, "p->v", s.decl ? s.decl->init.get() : nullptr, o);
    o += "}\n";
  }
  return o;
}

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
    if (f.hidden || !f.type || f.constant || f.direction == st::VarKind::in_out) continue;
    add_members(*f.type, path + "." + f.spelling, lvalue + "." + f.spelling, instance,
                retain || f.retain, out);
  }
}

}  // namespace plcc::driver

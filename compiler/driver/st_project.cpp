/*
 * Connects Structured Text sources to a project description. st_prepare parses and checks the
 * sources and rewrites their globals, tasks and programs as the tables a project.toml would hold,
 * so that sema can build one model from both. st_complete_programs then lists the members of
 * arrays, structures and blocks in that model, and st_finish generates the code and fills in
 * initial values. st_prepare has to run first, because the other two work from what it stored in
 * StProject. Symbols are kept there as plain pointers, so the checked model must live as long as
 * they are used.
 */
#include "driver/st_project.h"

#include <glob.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "codegen/st_emit.h"
#include "codegen/text.h"
#include "sema/st_check.h"
#include "st/parser.h"

namespace plcc::driver {

namespace fs = std::filesystem;
using project::Description;
using project::Key;
using project::ProgramDecl;
using project::Table;
using K = project::Value::Kind;

namespace {

// Structured Text ignores case in names, so lookups go by the upper-case form. The cast to
// unsigned char is needed because toupper is undefined for negative values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

project::Value text_value(const std::string& s, SourcePos pos) {
  project::Value v;
  v.kind = K::string;
  v.s = s;
  v.pos = pos;
  return v;
}

project::Value bool_value(bool b, SourcePos pos) {
  project::Value v;
  v.kind = K::boolean;
  v.b = b;
  v.pos = pos;
  return v;
}

// Appends without looking for a key of the same name; a caller that replaces one must call
// erase_key first. The key takes the position of its value, so an error about it points into the
// ST source.
void add_key(Table& t, const std::string& name, project::Value v) {
  Key k;
  k.name = name;
  k.key_pos = v.pos;
  k.value = std::move(v);
  t.keys.push_back(std::move(k));
}

// A name that is not in the table is no error, so callers need not test for it.
void erase_key(Table& t, const std::string& name) {
  t.keys.erase(
      std::remove_if(t.keys.begin(), t.keys.end(), [&](const Key& k) { return k.name == name; }),
      t.keys.end());
}

// The base of enumerations and subranges: the elementary type a variable is stored as.
const st::Type& stored(const st::Type& t) {
  // A type of another kind, or one without a base, is its own storage type. A subrange of INT
  // gives INT.
  if ((t.kind == st::TypeKind::enumeration || t.kind == st::TypeKind::subrange) && t.base)
    return *t.base;
  return t;
}

// The project's name of an elementary type (STRING[n] is a STRING).
std::string elementary_name(const st::Type& t) {
  const st::Type& b = stored(t);
  if (b.kind == st::TypeKind::string) return "STRING";
  return b.name;
}

// The globals a program body names, through VAR_EXTERNAL or directly.
void collect(const st::Expr* e, std::set<std::string>& out) {
  // Null is accepted, so the statement walk can pass its optional parts without testing them.
  if (!e) return;
  // The set holds the symbol's name, not its spelling, as that is the key of StProject::globals. A
  // global named directly and again through VAR_EXTERNAL ends up as one entry.
  if (e->symbol && e->symbol->kind == st::Symbol::variable &&
      (e->symbol->var_kind == st::VarKind::global || e->symbol->var_kind == st::VarKind::external))
    out.insert(e->symbol->name);
  for (const st::ExprPtr& a : e->args) collect(a.get(), out);
  for (const st::CallArg& a : e->call_args) collect(a.value.get(), out);
}

void collect(const st::StmtList& body, std::set<std::string>& out) {
  // Visits the expression slots without asking for the kind of statement. A new field that can
  // hold an expression has to be added here, or a global named only there would be missing from
  // the program's externals.
  for (const st::StmtPtr& s : body) {
    collect(s->target.get(), out);
    collect(s->value.get(), out);
    collect(s->to.get(), out);
    collect(s->by.get(), out);
    for (const st::ExprPtr& c : s->conditions) collect(c.get(), out);
    for (const st::StmtList& b : s->bodies) collect(b, out);
    collect(s->else_body, out);
    for (const st::CaseBranch& b : s->branches) collect(b.body, out);
  }
}

// The file names patterns match, relative to `base`, sorted; every pattern must match.
std::vector<std::string> expand(const project::Value& sources, const std::string& base,
                                Diagnostics& diags) {
  std::vector<std::string> files;
  if (sources.kind != K::array) {
    diags.error(sources.pos, "project: 'sources' is a list of file patterns (\"src/*.st\")");
    return files;
  }
  for (const project::Value& pat : sources.items) {
    if (pat.kind != K::string || pat.s.empty()) {
      diags.error(pat.pos, "project: a source is a file pattern such as \"src/*.st\"");
      continue;
    }
    std::string full = pat.s[0] == '/' ? pat.s : base + "/" + pat.s;
    glob_t g{};
    std::vector<std::string> found;
    // Both a failed search and one without a match return nonzero and leave found empty, which the
    // check below reports. Directories that match are passed over.
    if (glob(full.c_str(), 0, nullptr, &g) == 0) {
      for (size_t k = 0; k < g.gl_pathc; ++k) {
        std::error_code ec;
        if (fs::is_regular_file(g.gl_pathv[k], ec)) found.push_back(g.gl_pathv[k]);
      }
    }
    globfree(&g);
    if (found.empty()) {
      diags.error(pat.pos, "project: source pattern '" + pat.s +
                               "' matches no file (patterns are relative to the description)");
    }
    files.insert(files.end(), found.begin(), found.end());
  }
  // Two patterns may match the same file, and parsing it twice would declare its contents twice.
  // Sorting brings equal names together for unique and makes the order independent of the order of
  // the patterns.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// The ST program's variables as [[program.var]] tables; false when one cannot be one.
bool program_vars(const st::PouModel& pm, ProgramDecl& pd, Diagnostics& diags,
                  std::vector<Aggregate>& aggregates, bool configured) {
  // An error marks the result and the loop goes on, so one run can report several variables.
  bool ok = true;
  std::vector<const st::Symbol*> all = pm.params;
  all.insert(all.end(), pm.locals.begin(), pm.locals.end());
  for (const st::Symbol* s : all) {
    // These get no table: temporaries become C++ locals in st_finish, globals are reached through
    // their own accessors, and known constants are written as literals.
    if (s->var_kind == st::VarKind::temp || s->var_kind == st::VarKind::external ||
        s->var_kind == st::VarKind::global || s->constant)
      continue;
    if (s->var_kind == st::VarKind::in_out) {
      // A reference to the global the CONFIGURATION connects it to: no storage of its own.
      if (!configured) {
        diags.error(pd.table.pos, "VAR_IN_OUT '" + s->spelling + "' of program " +
                                      pm.pou->spelling +
                                      " is connected to a global only in an ST CONFIGURATION: "
                                      "PROGRAM inst WITH task : " +
                                      pm.pou->spelling + " (" + s->spelling + " := <global>)");
        ok = false;
      }
      continue;
    }
    const st::Type& t = *s->type;
    Table vt;
    vt.pos = s->pos;
    add_key(vt, "name", text_value(s->spelling, s->pos));
    if (t.kind == st::TypeKind::function_block && t.library) {
      // The record TON_t is entered as type TON. The size test leaves a name that is nothing but
      // the suffix alone.
      std::string rec = t.c_name;
      if (rec.size() > 2 && rec.compare(rec.size() - 2, 2, "_t") == 0) rec.resize(rec.size() - 2);
      add_key(vt, "type", text_value(rec, s->pos));
      // (KP := 1.0, PT := T#5s): the block's parameters, set after its _init__.
      const st::Initializer* init = s->decl ? s->decl->init.get() : nullptr;
      if (init && init->kind == st::Initializer::structure) {
        project::Value params;
        params.kind = K::table;
        params.pos = init->pos;
        // fields and items are parallel lists, paired by index: for (PT := T#5s) the first field
        // is PT and the first item its value. The loop ends with the shorter list.
        for (size_t k = 0; k < init->fields.size() && k < init->items.size(); ++k) {
          const st::Initializer* item = init->items[k].get();
          const st::Field* f = t.field(init->fields[k]);
          // The field must exist in the block, and the value must be a plain expression already
          // folded to a constant, because it is stored in a description value that holds no
          // expressions.
          if (!f || !item || item->kind != st::Initializer::expr || !item->value ||
              !item->value->constant.known()) {
            diags.error(item ? item->pos : init->pos,
                        "a parameter of a library block is a constant of the field's type");
            ok = false;
            continue;
          }
          const st::Value& c = item->value->constant;
          project::Value v;
          v.pos = item->pos;
          // Time types are tested first because their constant is an integer count of
          // microseconds: T#5s is entered as T#5000000us. Next, a real constant or a real field
          // gives a floating value, so an integer 1 given to a REAL field becomes 1.0.
          if (st::is_time_like(f->type->kind)) {
            v = text_value("T#" + std::to_string(c.i) + "us", item->pos);
          } else if (c.kind == st::Value::real || st::is_real(f->type->kind)) {
            v.kind = K::floating;
            v.f = c.kind == st::Value::real ? c.r : double(c.i);
          } else if (c.kind == st::Value::boolean) {
            v.kind = K::boolean;
            v.b = c.i != 0;
          } else {
            v.kind = K::integer;
            v.i = c.i;
          }
          Key key;
          key.name = f->spelling;
          key.key_pos = item->pos;
          key.value = v;
          params.fields.push_back(std::move(key));
        }
        add_key(vt, "params", params);
      } else if (init) {
        diags.error(init->pos,
                    "a library block's initial value is a list of its parameters "
                    "such as (PT := T#5s)");
        ok = false;
      }
    } else if (st::is_elementary(stored(t).kind)) {
      add_key(vt, "type", text_value(elementary_name(t), s->pos));
      if (s->var_kind == st::VarKind::input) add_key(vt, "kind", text_value("VAR_INPUT", s->pos));
      if (s->var_kind == st::VarKind::output) add_key(vt, "kind", text_value("VAR_OUTPUT", s->pos));
      if (s->retain) add_key(vt, "retain", bool_value(true, s->pos));
      // A location may be written in lower case in the source; %ix0.0 is entered as %IX0.0.
      if (!s->location.empty()) add_key(vt, "at", text_value(upper(s->location), s->pos));
    } else if (t.kind == st::TypeKind::array || t.kind == st::TypeKind::structure ||
               t.kind == st::TypeKind::function_block) {
      // No table is made for these. The symbol is noted under the program's name, which must
      // therefore be in pd.table already, and st_complete_programs turns it into a block with
      // members.
      aggregates.push_back({pd.table.get("name").s, s});
      continue;
    } else {
      diags.error(s->pos, "a variable of type " + t.name + " in a program is not compiled yet");
      ok = false;
      continue;
    }
    pd.vars.push_back(std::move(vt));
  }
  return ok;
}

// Reaches the variables of one program body through the accessors pous.inc declares.
class ProgramAccess : public st::VarAccess {
 public:
  // in_outs_ stays null for a program without connected in-outs. The object keeps a reference to
  // st and a pointer into its map, so st must outlive it.
  ProgramAccess(const StProject& st, const std::string& program) : st_(st) {
    auto it = st.in_outs.find(program);
    if (it != st.in_outs.end()) in_outs_ = &it->second;
  }

  // Gives the spelling under which the accessor was declared: a global declared Start is found
  // even if the body writes START. An in-out connected to Count resolves to the name of Count by
  // one more call.
  std::string name(const st::Symbol& s) const {
    if (s.var_kind == st::VarKind::global || s.var_kind == st::VarKind::external) {
      auto it = st_.globals.find(s.name);
      if (it != st_.globals.end()) return it->second;
    }
    if (s.var_kind == st::VarKind::in_out && in_outs_) {
      // The global the instance's CONFIGURATION connects the in-out to.
      auto b = in_outs_->find(&s);
      if (b != in_outs_->end()) return name(*b->second);
    }
    return s.spelling;
  }
  std::string read(const st::Symbol& s) const override {
    // A known constant is written as its literal and needs no accessor. A temporary is an ordinary
    // C++ local, and anything else goes through get().
    if (s.constant && s.value.known()) return st::StEmitter::constant(s.value, *s.type);
    if (s.var_kind == st::VarKind::temp) return s.spelling;
    return name(s) + ".get()";
  }
  std::string write(const st::Symbol& s, const std::string& value) const override {
    if (s.var_kind == st::VarKind::temp) return s.spelling + " = " + value + ";";
    return name(s) + ".set(" + value + ");";
  }
  // Where a value is stored, for access to its parts. A program's array Table gives Table.v, a
  // global structure Recipe gives st_globals.Recipe, and an in-out gives the place of the global
  // it is connected to.
  std::string place(const st::Symbol& s) const override {
    for (const Aggregate& a : st_.aggregates)
      if (a.symbol == &s) return s.spelling + ".v";
    if ((s.var_kind == st::VarKind::global || s.var_kind == st::VarKind::external) &&
        !st::is_elementary(stored(*s.type).kind))
      return "st_globals." + s.spelling;
    if (s.var_kind == st::VarKind::in_out && in_outs_) {
      auto b = in_outs_->find(&s);
      if (b != in_outs_->end()) return place(*b->second);
    }
    return name(s);
  }
  std::string address(const st::Symbol& s) const override {
    // Wrappers (program variables, globals) are reached through their accessors, so forcing
    // applies: only VAR_TEMP locals and aggregates are plain storage.
    if (s.var_kind == st::VarKind::temp) return "&" + s.spelling;
    // The empty string below tells the emitter that there is no address to take for an elementary
    // variable.
    if (!st::is_elementary(stored(*s.type).kind)) return "&" + place(s);
    return "";
  }
  std::string call_block(const st::Type& block, const std::string& instance) const override {
    // Both cases end in the same form: a block MOTOR without a C name becomes MOTOR_t, loses the
    // suffix again and is called as MOTOR_body__(&x); for the instance x.
    std::string rec = block.c_name.empty() ? block.name + "_t" : block.c_name;
    if (rec.size() > 2 && rec.compare(rec.size() - 2, 2, "_t") == 0) rec.resize(rec.size() - 2);
    return rec + "_body__(&" + instance + ");";
  }
  std::string call_function(const st::PouModel& f,
                            const std::vector<std::string>& args) const override {
    std::string s = f.pou->spelling + "__(";
    for (size_t k = 0; k < args.size(); ++k) s += (k ? ", " : "") + args[k];
    return s + ")";
  }

 private:
  const StProject& st_;
  const std::map<const st::Symbol*, const st::Symbol*>* in_outs_ = nullptr;
};

}  // namespace

// Returns true with st left inactive when the description has neither 'sources' nor a typed
// program, so a plain C++ project passes through unchanged.
bool st_prepare(SourceManager& sources, Description& d, Diagnostics& diags, StProject& st) {
  bool typed_program = false;
  for (const ProgramDecl& pd : d.programs) typed_program = typed_program || pd.table.has("type");
  const Key* src = d.project.find("sources");
  if (!src && !typed_program) return true;
  st.active = true;
  // Errors are counted from here, so the result speaks for this step only, whatever was reported
  // earlier.
  size_t errors_before = diags.error_count();
  // Made absolute because the found files are absolute too, and lexically_relative needs both
  // paths in the same form to give a short name such as src/main.st.
  std::string base = fs::absolute(fs::path(sources.path(d.file))).parent_path().string();
  std::vector<std::string> files;
  if (src) {
    files = expand(src->value, base, diags);
    // The key is used up here; later steps get a description without it.
    erase_key(d.project, "sources");
  } else {
    diags.error(d.project.pos,
                "project: a [[program]] names an ST program ('type') but [project] has no "
                "'sources' (such as sources = [\"src/*.st\"])");
  }
  std::vector<st::CompilationUnit*> units;
  for (const std::string& f : files) {
    std::string error;
    std::string shown = fs::path(f).lexically_relative(base).string();
    auto id = sources.load(f, &error);
    if (!id) {
      diags.error({}, shown + ": " + error);
      continue;
    }
    st.file_names[*id] = shown;
    // Each unit is held by its own unique_ptr, so the plain pointers collected in units stay valid
    // when the vector grows.
    st.units.push_back(std::make_unique<st::CompilationUnit>(st::parse_file(sources, *id, diags)));
    units.push_back(st.units.back().get());
  }
  st::CheckOptions opt;
  // Hands the description's own globals to the checker so that ST code can name them. An entry
  // whose name or type is not a string is left out.
  for (const Table& g : d.globals) {
    const project::Value& n = g.get("name");
    const project::Value& t = g.get("type");
    if (n.kind != K::string || t.kind != K::string) continue;
    st::ProjectGlobal pg;
    pg.name = n.s;
    pg.type = t.s;
    pg.constant = g.get("constant").truthy();
    pg.retain = g.get("retain").truthy();
    if (g.get("at").kind == K::string) pg.location = g.get("at").s;
    pg.pos = g.pos;
    opt.project_globals.push_back(pg);
    // Maps the upper-case name to the spelling in the description, which the accessors use.
    st.globals[upper(n.s)] = n.s;
  }
  st.model = st::check(units, opt, diags);
  // Stops before any table is made, because the code below relies on resolved symbols and types.
  if (diags.error_count() != errors_before) return false;

  // ST globals: the resource's, as if project.toml declared them.
  for (const st::Symbol* g : st.model->globals) {
    // These came from the description and are in d.globals already; another table would declare
    // them twice.
    if (g->project) continue;
    if (g->constant) continue;  // folded where used; not in the variable list
    // Arrays, structures and blocks do not fit a [[global]] table. They are kept apart and become
    // members of st_globals.
    if (!st::is_elementary(stored(*g->type).kind)) {
      st.global_aggregates.push_back(g);
      continue;
    }
    Table t;
    t.pos = g->pos;
    add_key(t, "name", text_value(g->spelling, g->pos));
    add_key(t, "type", text_value(elementary_name(*g->type), g->pos));
    if (g->retain) add_key(t, "retain", bool_value(true, g->pos));
    if (!g->location.empty()) add_key(t, "at", text_value(upper(g->location), g->pos));
    d.globals.push_back(std::move(t));
    // Has to happen before any program is bound: bind keeps only names found in this map as
    // externals.
    st.globals[g->name] = g->spelling;
    st.global_symbols[g->spelling] = g;
  }

  // Turns pd into a program backed by ST source: looks up the PROGRAM, works out its externals,
  // adds its variables and remembers its model for st_finish. The name key must be set beforehand,
  // as three of the maps and lists filled here go by it. pc is null for a program from the
  // description.
  auto bind = [&](ProgramDecl& pd, const std::string& type, SourcePos pos,
                  const st::ProgramConfig* pc) {
    const st::PouModel* pm = st.model->find_pou(upper(type));
    if (!pm || pm->kind != st::PouKind::program) {
      std::vector<std::string> names;
      for (const st::PouModel& x : st.model->pous)
        if (x.kind == st::PouKind::program) names.push_back(x.pou->spelling);
      std::string known;
      for (const std::string& n : names) known += (known.empty() ? "" : ", ") + n;
      diags.error(pos, "no ST PROGRAM '" + type + "' in the sources" +
                           (known.empty() ? std::string(" (they declare none)")
                                          : " (programs: " + known + ")"));
      return;
    }
    // An ordered set, so the externals come out once each and in the same order on each run.
    std::set<std::string> used;
    collect(pm->pou->body, used);
    if (pc) {
      // The globals its in-outs are connected to (the checker resolved each argument).
      auto& links = st.in_outs[pd.table.get("name").s];
      // Maps each in-out parameter to the global given for it. With Motor (Cnt := Count), Cnt
      // leads to Count, and Count joins the externals even if the body never names it, since the
      // generated code will use its accessor.
      for (const st::CallArg& a : pc->args) {
        if (!a.value || !a.value->symbol) continue;
        for (const st::Symbol* prm : pm->params)
          if (prm->name == a.name && prm->var_kind == st::VarKind::in_out) {
            links[prm] = a.value->symbol;
            used.insert(a.value->symbol->name);
          }
      }
    }
    project::Value ext;
    ext.kind = K::array;
    ext.pos = pos;
    // Constants and aggregate globals declared in ST were not entered in st.globals, so they drop
    // out here and get no accessor.
    for (const std::string& u : used) {
      auto it = st.globals.find(u);
      if (it != st.globals.end()) ext.items.push_back(text_value(it->second, pos));
    }
    // Both keys are dropped first because add_key only appends. The ST source decides what the
    // program uses and what its body is.
    erase_key(pd.table, "externals");
    erase_key(pd.table, "body");
    if (!ext.items.empty()) add_key(pd.table, "externals", ext);
    // Only a placeholder: st_finish clears raw_body and puts the generated text into body_text.
    add_key(pd.table, "raw_body", text_value("", pos));
    program_vars(*pm, pd, diags, st.aggregates, pc != nullptr);
    st.bodies[pd.table.get("name").s] = pm;
  };

  for (ProgramDecl& pd : d.programs) {
    if (!pd.table.has("type")) continue;
    const project::Value& type = pd.table.get("type");
    // The position has to be read before the type key is erased below.
    SourcePos pos = pd.table.at("type");
    std::string tname = type.kind == K::string ? type.s : "";
    erase_key(pd.table, "type");
    if (!pd.vars.empty()) {
      diags.error(pd.vars[0].pos,
                  "a [[program]] with an ST 'type' declares its variables in the ST source");
      pd.vars.clear();
    }
    if (pd.table.get("name").kind != K::string) continue;
    // Without a ProgramConfig nothing can be connected to an in-out, so program_vars reports any
    // the program declares.
    bind(pd, tname, pos, nullptr);
  }

  // CONFIGURATION: its tasks and program instances, as [[task]] and [[program]].
  for (const st::Configuration* c : st.model->configurations) {
    auto task_tables = [&](const std::vector<st::TaskDecl>& tasks) {
      for (const st::TaskDecl& tk : tasks) {
        Table t;
        t.pos = tk.pos;
        add_key(t, "name", text_value(tk.spelling, tk.pos));
        // A priority that is missing or not constant is left out of the table.
        if (tk.priority && tk.priority->constant.known()) {
          project::Value v;
          v.kind = K::integer;
          v.i = tk.priority->constant.i;
          v.pos = tk.priority->pos;
          add_key(t, "priority", v);
        }
        // The constant counts microseconds, so T#10ms is entered as T#10000us.
        if (tk.interval && tk.interval->constant.known()) {
          add_key(
              t, "interval",
              text_value("T#" + std::to_string(tk.interval->constant.i) + "us", tk.interval->pos));
        } else {
          diags.error(tk.pos, "task " + tk.spelling +
                                  ": only cyclic tasks (INTERVAL := ...) are supported");
        }
        d.tasks.push_back(std::move(t));
      }
    };
    auto programs = [&](const std::vector<st::ProgramConfig>& progs) {
      for (const st::ProgramConfig& pc : progs) {
        if (pc.task.empty()) {
          diags.error(pc.pos, "program " + pc.instance_spelling + " has no task: write PROGRAM " +
                                  pc.instance_spelling + " WITH <task> : " + pc.type_spelling);
          continue;
        }
        ProgramDecl pd;
        pd.table.pos = pc.pos;
        add_key(pd.table, "name", text_value(pc.instance_spelling, pc.pos));
        // The task's name as the TASK declared it.
        std::string task = pc.task;
        // Task names are compared without case, and the declared spelling is used: WITH main finds
        // Main. If nothing matches, the name stays as written.
        for (const Table& t : d.tasks)
          if (upper(t.get("name").s) == upper(pc.task)) task = t.get("name").s;
        add_key(pd.table, "task", text_value(task, pc.task_pos));
        // Needs the name key set above, and has to run before pd is moved into d.programs.
        bind(pd, pc.type_spelling, pc.type_pos, &pc);
        d.programs.push_back(std::move(pd));
      }
    };
    // Globals of a configuration or resource are among the model's globals already.
    for (const st::Resource& r : c->resources) task_tables(r.tasks);
    // A second loop, so that the tasks of all the configuration's resources are in d.tasks before
    // a program looks up the spelling of its task.
    for (const st::Resource& r : c->resources) programs(r.programs);
  }
  return diags.error_count() == errors_before;
}

namespace {

// st_global_<Name>(): the accessor of each global for the code of blocks and functions, the
// same a program body declares for its externals, so forcing and locations apply alike.
std::string global_accessors(const project::Project& p) {
  std::string o;
  for (const project::Var& g : p.globals) {
    // A reference gets no accessor here.
    if (g.is_ref()) continue;
    std::string head = "[[maybe_unused]] inline auto st_global_" + g.name + "() { ";
    if (g.constant) {
      // The returned object has get() but no set(), so generated code that tried to write to a
      // constant would not compile.
      o += head + "struct C { " + g.type + " get() const { return " + g.init_c +
           "; } }; return C{}; }\n";
      continue;
    }
    // The address of the global inside the resource object, which the three kinds of accessor
    // below share. A located one also gets its place in the I/O area: a byte and a mask for a bit,
    // a member named after the global for larger sizes.
    std::string ref = "&" + codegen::res_obj(p) + "." + g.ident;
    std::string acc;
    if (!g.at) {
      acc = "plc::Var<" + codegen::wrapper(g.type) + ">{" + ref + "}";
    } else if (g.at->size == 'X') {
      acc = "plc::LocatedBit{" + ref + ", &" + codegen::area_obj(g.at->area) + ".B[" +
            std::to_string(g.at->byte) + "], " + codegen::hex2(g.mask()) + "}";
    } else {
      acc = "plc::Located<" + codegen::wrapper(g.type) + ">{" + ref + ", &" +
            codegen::area_obj(g.at->area) + "." + g.ident + "}";
    }
    o += head + "return " + acc + "; }\n";
  }
  return o;
}

}  // namespace

bool st_finish(const SourceManager& sources, StProject& st, project::Project& p,
               Diagnostics& diags) {
  if (!st.active) return true;
  size_t errors_before = diags.error_count();
  p.includes.push_back("st_pous.h");
  p.late_includes.push_back("st_pous.h");
  StGlobals globals;
  globals.aggregates = st.global_aggregates;
  globals.accessors = global_accessors(p);
  // Fills pous_header, unit_definitions and the first part of sites. The program bodies below
  // record into the same sites, so the copy into p.st_sites has to wait until they are done.
  st.pous_header = render_st_pous(*st.model, st.aggregates, sources, diags, &st.file_names, globals,
                                  st.unit_count, &st.unit_definitions, &st.sites);
  // Every source and its folder (a file added to it), so that the build reruns plcc on an
  // edit of any of them.
  std::set<std::string> inputs;
  // The set keeps a folder once, however many sources lie in it.
  for (const auto& u : st.units) {
    fs::path f = fs::absolute(sources.path(u->file)).lexically_normal();
    inputs.insert(f.string());
    inputs.insert(f.parent_path().string());
  }
  p.inputs.assign(inputs.begin(), inputs.end());
  // Initial values of ST globals were not put into the tables st_prepare made, so they are set
  // here on the finished model. Globals from the description are not in global_symbols and keep
  // theirs.
  for (project::Var& g : p.globals) {
    auto it = st.global_symbols.find(g.name);
    if (it == st.global_symbols.end()) continue;
    const st::Symbol* s = it->second;
    if (!s->decl || !s->decl->init || !s->decl->init->value) continue;
    const st::Value& v = s->decl->init->value->constant;
    if (!v.known()) continue;
    // The value is written in the type the variable is stored as, so an enumeration over INT is
    // initialised as an INT.
    g.has_init = true;
    g.init_c = st::StEmitter::constant(v, stored(*s->type));
    g.init_true = v.kind == st::Value::boolean ? v.i != 0 : v.i != 0;
  }
  for (project::Program& prog : p.programs) {
    auto it = st.bodies.find(prog.name);
    if (it == st.bodies.end()) continue;
    ProgramAccess access(st, prog.name);
    const st::PouModel& pm = *it->second;
    std::vector<const st::Symbol*> all = pm.params;
    all.insert(all.end(), pm.locals.begin(), pm.locals.end());
    std::map<std::string, std::vector<project::Var*>> by_ident;
    // Several variables may share one ident, so each ident keeps a list and all of its entries
    // receive the initial value.
    for (project::Var& v : prog.vars) by_ident[v.ident].push_back(&v);
    std::string temps;
    for (const st::Symbol* s : all) {
      const st::Value* init = nullptr;
      if (s->decl && s->decl->init && s->decl->init->value &&
          s->decl->init->value->constant.known())
        init = &s->decl->init->value->constant;
      if (s->var_kind == st::VarKind::temp) {
        // Declared at the top of the body, so a temporary starts afresh each time the body runs:
        // with its constant if it has one, else with {}, which is zero for numbers.
        temps += "  " + st::StEmitter::cpp_type(stored(*s->type)) + " " + s->spelling + " = " +
                 (init ? st::StEmitter::constant(*init, stored(*s->type)) : "{}") + ";\n";
        continue;
      }
      if (!init) continue;
      auto named = by_ident.find(s->spelling);
      // Aggregates have no entry in prog.vars, so they are passed over here.
      if (named == by_ident.end()) continue;
      for (project::Var* v : named->second) {
        v->has_init = true;
        v->init_c = st::StEmitter::constant(*init, stored(*s->type));
      }
    }
    st::StEmitter em(*st.model, access, sources);
    // File names and the site list must be set before statements() is called, as that call
    // produces the text and the sites.
    em.name_files(&st.file_names);
    em.record_sites(&st.sites, pm.pou->spelling);
    prog.raw_body.reset();
    // The locals have to come before the statements that use them.
    prog.body_text = temps + em.statements(pm.pou->body, 1);
    prog.body_path = fs::absolute(sources.path(pm.pou->pos.file)).lexically_normal().string();
    auto shown = st.file_names.find(pm.pou->pos.file);
    prog.body_file = shown != st.file_names.end() ? shown->second : sources.path(pm.pou->pos.file);
    prog.unit = unit_of(prog.name, st.unit_count);
    // The list is complete only after statements() has run. Each construct that it could not
    // translate becomes an error at the program's position.
    for (const std::string& u : em.unsupported())
      diags.error(pm.pou->pos, "not compiled yet: " + u);
  }
  p.st_sites = st.sites;
  return diags.error_count() == errors_before;
}

namespace {
// Picks the one program that carries what exists once per project: the aggregate globals and the
// event counters. Null when no program is in ST. The caller compares addresses, so p.programs must
// not be resized meanwhile.
const project::Program* first_st_program(const project::Project& p, const StProject& st) {
  for (const project::Program& prog : p.programs)
    if (st.bodies.count(prog.name)) return &prog;
  return nullptr;
}
}  // namespace

// context must be the StProject that st_prepare filled, since the cast cannot check it.
void st_complete_programs(project::Project& p, void* context) {
  StProject& st = *static_cast<StProject*>(context);
  for (project::Program& prog : p.programs) {
    auto it = st.bodies.find(prog.name);
    if (it == st.bodies.end()) continue;
    const st::PouModel& pm = *it->second;
    // The members of its library blocks come below, in declaration order with the rest.
    prog.members.clear();
    // Each array, structure or ST block of this program becomes a block named after the variable.
    // It needs an entry in both blocks and order, with the same name in each.
    for (const Aggregate& a : st.aggregates) {
      if (a.program != prog.name) continue;
      project::Block b;
      b.name = a.symbol->spelling;
      b.type = a.record();
      prog.blocks.push_back(b);
      prog.order.push_back({project::Member::Kind::block, b.name});
    }
    std::vector<const st::Symbol*> all = pm.params;
    all.insert(all.end(), pm.locals.begin(), pm.locals.end());
    for (const st::Symbol* s : all) {
      // Skips what has no members to list: elementary variables are in prog.vars already, and the
      // others have no storage in the program.
      if (s->var_kind == st::VarKind::temp || s->var_kind == st::VarKind::external ||
          s->var_kind == st::VarKind::global || s->constant || is_stored_elementary(*s->type))
        continue;
      bool aggregate = false;
      // An aggregate keeps its value in a member v, as in ProgramAccess::place, while a library
      // block is addressed directly. Table of program Line is listed as Line.Table and stored in
      // Table.v.
      for (const Aggregate& a : st.aggregates) aggregate = aggregate || a.symbol == s;
      add_members(*s->type, prog.name + "." + s->spelling, s->spelling + (aggregate ? ".v" : ""),
                  prog.instance, s->retain, prog.members);
    }
    // Done for one program only; otherwise each ST program would initialise and list the same
    // globals again.
    if (&prog == first_st_program(p, st) && !st.global_aggregates.empty()) {
      // The aggregate globals: initialised by the hook this program holds, and listed with
      // it by their paths (Recipe.Temp, Table[3]).
      project::Block hook;
      hook.name = "st_globals__";
      hook.type = "st_globals_hook";
      prog.blocks.push_back(hook);
      prog.order.push_back({project::Member::Kind::block, hook.name});
      for (const st::Symbol* g : st.global_aggregates) {
        // Only members added from this index on belong to the current global; earlier ones keep
        // their enumerators.
        size_t first = prog.members.size();
        add_members(*g->type, g->spelling, g->spelling, "st_globals", g->retain, prog.members);
        for (size_t k = first; k < prog.members.size(); ++k) {
          std::string e = "st_global_";
          // Makes an identifier from a path: a closing bracket is marked with a null character and
          // removed afterwards, a minus becomes m and the other marks become underscores.
          // Table[-1,2].Temp gives st_global_Table_m1_2_Temp.
          for (char c : prog.members[k].name)
            e += c == '.' || c == '[' || c == ',' ? '_' : c == '-' ? 'm' : c == ']' ? '\0' : c;
          e.erase(std::remove(e.begin(), e.end(), '\0'), e.end());
          prog.members[k].enumerator = e;
        }
      }
    }
    if (&prog == first_st_program(p, st)) {
      // The run-time events the language gives a result for, for every host to read.
      // How often, the .st line of the first, and where it was (a number into the variable
      // list's "st_sites": the POU and its file).
      static const char* const events[][3] = {{"DivZero", "div_zero", "div_zero"},
                                              {"Bounds", "bounds", "bounds"},
                                              {"ForStep0", "for_step0", "for_step0"}};
      static const char* const parts[][3] = {
          {"", ".count", ""}, {"Line", ".line", "_line"}, {"Site", ".site", "_site"}};
      // Three events with three parts each give nine variables. ForStep0 with Line yields the name
      // StEvents.ForStep0Line, the storage for_step0.line and the enumerator
      // st_events_for_step0_line.
      for (const auto& e : events) {
        for (const auto& part : parts) {
          project::Var v;
          v.name = std::string("StEvents.") + e[0] + part[0];
          v.type = "UDINT";
          v.owner = project::Owner::program;
          v.instance = "st_rt::events";
          v.force_by_table = false;  // counted where the event happens
          v.storage = std::string(e[1]) + part[1];
          v.enumerator = std::string("st_events_") + e[2] + part[2];
          prog.members.push_back(std::move(v));
        }
      }
    }
    // Enumerators stay unique when two paths spell alike (A.B_C and A_B.C).
    std::set<std::string> seen;
    // The plain variables are entered first, so in a clash it is the member that gets renamed.
    for (const project::Var& v : prog.vars) seen.insert(v.enumerator);
    for (project::Var& v : prog.members) {
      std::string e = v.enumerator;
      // insert reports false while the name is taken, so the suffix counts up: if three members
      // share the enumerator X, they become X, X_2 and X_3.
      for (int k = 2; !seen.insert(e).second; ++k) e = v.enumerator + "_" + std::to_string(k);
      v.enumerator = e;
    }
  }
}

// The included text is the initialiser itself, so it has to be made of string literals. The driver
// writes it out as st_rt.h next to the generated files.
const char* const st_runtime_header =
#include "st_rt_text.inc"
    ;

}  // namespace plcc::driver

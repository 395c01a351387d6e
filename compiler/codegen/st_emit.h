// Checked Structured Text to C++: expressions and statements, free of undefined behaviour
// whatever the program does (the helpers of st_rt.h do the arithmetic), each statement
// preceded by a #line directive to its ST line. How variables are stored and reached is the
// caller's: a VarAccess turns a symbol into C++.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sema/st_types.h"
#include "source/source.h"
#include "st/ast.h"

namespace plcc::st {

class VarAccess {
 public:
  virtual ~VarAccess() = default;
  // An rvalue of an elementary variable (where forcing applies).
  virtual std::string read(const Symbol& s) const = 0;
  // A statement storing `value`, an rvalue of the variable's C++ type.
  virtual std::string write(const Symbol& s, const std::string& value) const = 0;
  // An lvalue of a variable's storage: structures, arrays and instances, whose members and
  // elements are plain storage.
  virtual std::string place(const Symbol& s) const = 0;
  // A pointer to the variable's storage, for an in-out of a user function block or
  // function; empty when it has none to give (a forceable wrapper): the call then passes a
  // copy and stores it back through `write` afterwards.
  virtual std::string address(const Symbol& s) const {
    (void)s;
    return "";
  }
  // The statement that runs an instance's body (`TON_body__(&inst);`).
  virtual std::string call_block(const Type& block, const std::string& instance) const = 0;
  // A call of a user function, the arguments in the order of its inputs.
  virtual std::string call_function(const PouModel& f,
                                    const std::vector<std::string>& args) const = 0;
  virtual std::string return_statement() const { return "return;"; }
};

class StEmitter {
 public:
  StEmitter(const CheckedModel& model, const VarAccess& access, const SourceManager& sources)
      : model_(model), access_(access), sources_(sources) {}

  // An rvalue of the expression's C++ type (or of the type the checker widened it to).
  std::string expression(const Expr& e);
  // The statements, each after a #line directive; `indent` levels of two spaces.
  std::string statements(const StmtList& body, int indent = 1);
  // The names #line directives and the variable list's sites give the files (by file id),
  // such as paths relative to the project; files not named go by their SourceManager path.
  void name_files(const std::map<uint32_t, std::string>* names) { file_names_ = names; }
  // Where a run-time event happened, by number: `sites` lists each (POU, file) pair once,
  // shared by every emitter of a project; this emitter's code belongs to `pou`. Without
  // sites, every event is at site 0.
  using Sites = std::vector<std::pair<std::string, std::string>>;
  void record_sites(Sites* sites, std::string pou) {
    sites_ = sites;
    pou_ = std::move(pou);
    site_ = kNoSite;
  }
  // Constructs this emitter cannot translate yet, as "file:line: what" (empty: all done).
  const std::vector<std::string>& unsupported() const { return unsupported_; }

  // The C++ type of a checked type: <cstdint> integers, float, double, bool; user types by
  // name; library blocks by their record. Enumerations and subranges are their base type.
  static std::string cpp_type(const Type& t);
  // A C++ constant of the type.
  static std::string constant(const Value& v, const Type& t);

 private:
  struct Loop {
    int id;
    bool exit_used = false;
    bool next_used = false;
  };
  std::string value(const Expr& e);  // without the widening of convert_to
  static std::string string_literal(const std::string& text);
  std::string as(const Expr& e, const Type& t);
  std::string place(const Expr& e);
  std::string binary(const Expr& e);
  std::string compare_call(Op op, const Expr& a, const Expr& b, const Type& c);
  static bool at_type_end(int64_t v, const Type& t, bool high);
  std::string call(const Expr& e);
  std::string standard(const Expr& e);
  std::string assign(const Expr& target, const std::string& v);
  std::string reference(const Expr& arg, std::string& before, std::string& after);
  static std::string declare_local(const Type& t, const std::string& name);
  std::string loc();  // site, line of the statement being emitted
  void statement(const Statement& s, int indent, std::string& out);
  void line(const SourcePos& p, std::string& out);
  void refuse(const SourcePos& p, const std::string& what);
  const std::string& file_name(uint32_t file) const;

  const CheckedModel& model_;
  const VarAccess& access_;
  const SourceManager& sources_;
  std::vector<Loop> loops_;
  int next_id_ = 0;
  std::string cur_file_;
  uint32_t cur_line_ = 0;
  std::vector<std::string> unsupported_;
  const std::map<uint32_t, std::string>* file_names_ = nullptr;
  Sites* sites_ = nullptr;
  std::string pou_;
  static constexpr size_t kNoSite = ~size_t{0};
  size_t site_ = kNoSite;  // the number of (pou_, site_file_), once looked up
  std::string site_file_;
};

}  // namespace plcc::st

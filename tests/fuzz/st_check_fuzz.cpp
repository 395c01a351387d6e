// The whole Structured Text pipeline (lex, parse, check) on arbitrary bytes: no crash, no
// hang, every diagnostic has a position in the text, and a program that compiles has a type
// on every expression the checker reached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "big_stack.h"
#include "sema/st_check.h"
#include "source/diagnostics.h"
#include "st/parser.h"

namespace {

// Aborting is what makes the fuzzer stop and keep the input as a failure.
void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Null passes, so callers need not test optional parts. The arguments of a call are skipped,
// though the call node itself must have a type.
void walk(const plcc::st::Expr* e) {
  if (!e) return;
  if (!e->type) fail("a checked expression without a type");
  for (const auto& a : e->args)
    if (e->kind != plcc::st::ExprKind::call) walk(a.get());
}

// Declared ahead because statements and lists call each other; the recursion goes as deep as the
// source nests.
void walk(const plcc::st::StmtList& l);
void walk(const plcc::st::Statement& s) {
  using plcc::st::StmtKind;
  switch (s.kind) {
    case StmtKind::assign:
      walk(s.target.get());
      walk(s.value.get());
      break;
    case StmtKind::if_:
      for (const auto& c : s.conditions) walk(c.get());
      for (const auto& b : s.bodies) walk(b);
      walk(s.else_body);
      break;
    case StmtKind::while_:
    case StmtKind::repeat:
      walk(s.value.get());
      walk(s.bodies[0]);
      break;
    case StmtKind::for_:
      walk(s.bodies[0]);
      break;
    case StmtKind::case_:
      walk(s.value.get());
      for (const auto& b : s.branches) walk(b.body);
      walk(s.else_body);
      break;
    default:
      break;
  }
}
void walk(const plcc::st::StmtList& l) {
  for (const auto& s : l)
    if (s) walk(*s);
}

}  // namespace

static int one_input(const uint8_t* data, size_t size) {
  plcc::SourceManager sm;
  // The explicit size keeps zero bytes in the text, where a C string would stop at the first.
  uint32_t f = sm.add("fuzz.st", std::string(reinterpret_cast<const char*>(data), size));
  plcc::Diagnostics d(sm);
  plcc::st::CompilationUnit u = plcc::st::parse_file(sm, f, d);
  plcc::st::CheckOptions opt;
  // Level gives the source a global it need not declare. Its position lies in the fuzzed file, so
  // a message placed there still meets the position test below.
  opt.project_globals = {{"Level", "REAL", false, false, "", {f, 1, 1}}};
  auto model = plcc::st::check({&u}, opt, d);
  for (const plcc::Diagnostic& x : d.all())
    if (!x.pos.known() || x.pos.file != f || sm.offset(x.pos) > size)
      fail(("diagnostic without a position in the text: " + x.message).c_str());
  // The model is dereferenced only when there are no errors, since a refused program may hold
  // expressions that never got a type.
  if (!d.has_errors())
    for (const auto& p : model->pous) walk(p.pou->body);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  on_big_stack([&] { one_input(data, size); });
  return 0;
}

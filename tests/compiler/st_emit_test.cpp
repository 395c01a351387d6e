// C++ emitted from Structured Text, compiled with the project's compiler (all warnings as
// errors, UBSan trapping) and run: the language's run-time rules hold whatever the values
// (wrap-around, division by zero, shifts, indexes outside the bounds, FOR with step 0 or at
// the end of its type), and every statement carries a #line to its ST line.
#include "codegen/st_emit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sema/st_check.h"
#include "st/parser.h"

namespace plcc::st {
namespace {

// Every variable a plain C++ global v_NAME; blocks run NAME_body(&instance).
class GlobalsAccess : public VarAccess {
 public:
  // Symbol names arrive in upper case whatever the ST spelling, so `i : INT` is read as v_I, and
  // the `print` lists of the tests have to use upper case too.
  std::string read(const Symbol& s) const override { return "v_" + s.name; }
  // Returns a whole statement with its semicolon, unlike read() and place(), which return
  // expressions.
  std::string write(const Symbol& s, const std::string& v) const override {
    return "v_" + s.name + " = " + v + ";";
  }
  // Same text as read(), because the name of a plain global serves both as a value and as
  // something to index, assign to or take the address of.
  std::string place(const Symbol& s) const override { return "v_" + s.name; }
  // The block runs on the instance itself through a pointer, so `inst` must be an lvalue and its
  // state carries over from one call to the next.
  std::string call_block(const Type& b, const std::string& inst) const override {
    return b.name + "_body(&" + inst + ");";
  }
  // Arguments are joined as given, and the hand-written Ratio has no C++ default for k. The list
  // must therefore arrive complete and in declaration order: Ratio(3.0) needs the ST default 2.0
  // filled in, and Ratio(k := 4.0, v := 2.0) needs v put first.
  std::string call_function(const PouModel& f,
                            const std::vector<std::string>& args) const override {
    std::string s = f.pou->spelling + "(";
    for (size_t k = 0; k < args.size(); ++k) s += (k ? ", " : "") + args[k];
    return s + ")";
  }
};

// A user block the tests call, written by hand as generated code would be.
constexpr const char* block_st = R"(FUNCTION_BLOCK Acc
  VAR_INPUT Add : DINT; END_VAR
  VAR_OUTPUT Sum : DINT; Big : BOOL; END_VAR
  Sum := Sum + Add; Big := Sum > 100;
END_FUNCTION_BLOCK FUNCTION Ratio : REAL VAR_INPUT v : REAL; k : REAL := 2.0; END_VAR
Ratio := v / k; END_FUNCTION )";
// C++ counterpart of block_st, to be changed together with it: the emitted code uses these field
// names, Acc_body and the parameter order of Ratio. Sum goes through st_rt::add so that it wraps
// as a DINT instead of overflowing a signed int.
constexpr const char* block_cpp = R"(struct Acc { int32_t Add; int32_t Sum; bool Big; };
inline void Acc_body(Acc* self) { self->Sum = st_rt::add<int32_t>(self->Sum, self->Add); self->Big = self->Sum > 100; }
inline float Ratio(float v, float k) { return v / k; }
)";

// Result of one run(). An empty `errors` means that every stage passed; `source` stays empty when
// parsing or checking fails, since nothing has been emitted by then.
struct Emitted {
  std::string output;  // what the program printed
  std::string source;  // the C++ emitted
  std::string errors;
};

// Compiles `PROGRAM P VAR <vars> END_VAR <body> END_PROGRAM` to C++, builds it and runs it;
// the program prints each variable of `print` as "NAME=value" and the event counters.
Emitted run(const std::string& vars, const std::string& body,
            const std::vector<std::string>& print) {
  Emitted r;
  SourceManager sm;
  std::string text =
      std::string(block_st) + "PROGRAM P\nVAR " + vars + " END_VAR\n" + body + "\nEND_PROGRAM\n";
  uint32_t f = sm.add("t.st", text);
  Diagnostics d(sm);
  CompilationUnit u = parse_file(sm, f, d);
  CheckOptions opt;
  opt.warn_unused = false;
  auto m = check({&u}, opt, d);
  if (d.has_errors()) {
    for (const Diagnostic& x : d.all()) r.errors += d.format(x);
    return r;
  }
  GlobalsAccess access;
  StEmitter em(*m, access, sm);
  const PouModel* p = m->find_pou("P");
  std::string cpp =
      "#include <cstdint>\n#include <cstdio>\n#include <cmath>\n#include \"st_rt.h\"\n"
      "#include \"iec_std_fc_character.h\"\n";
  cpp += block_cpp;
  // Each local becomes a zeroed global. Only `{}` is emitted, so an initial value written in
  // `vars` would not reach the program; the cases assign their values in the body.
  for (const Symbol* s : p->locals) {
    const Type* t = s->type;
    std::string dims;
    // An array of several dimensions is flattened to one C++ array: ARRAY [0..1, 1..2] gives 2 * 2
    // = 4 elements. The lower bounds do not appear in the declaration, so the emitted index has to
    // account for them.
    if (t->kind == TypeKind::array) {
      uint64_t n = 1;
      for (const ArrayDim& dd : t->dims) n *= dd.count();
      dims = "[" + std::to_string(n) + "]";
      t = t->element;
    }
    cpp += "static " + StEmitter::cpp_type(*t) + " v_" + s->name + dims + "{};\n";
  }
  // The closing #line ends the ST numbering, so a compiler message about the printing code below
  // is not attributed to a line of t.st.
  cpp += "int main() {\n" + em.statements(p->pou->body) + "#line 1000 \"main\"\n";
  // A STRING is printed by length and body between quotes. Anything else goes through
  // std::to_string, with unary + promoting narrow integers and BOOL to int, so TRUE prints as 1. A
  // name that matches no local takes the numeric branch and the build fails on an undeclared v_
  // variable.
  for (const std::string& v : print) {
    const Symbol* s = nullptr;
    for (const Symbol* x : p->locals)
      if (x->name == v) s = x;
    if (s && s->type->kind == TypeKind::string)
      cpp += "  std::printf(\"" + v + "='%.*s' \", int(v_" + v + ".len), v_" + v + ".body);\n";
    else
      cpp += "  std::printf(\"" + v + "=%s \", std::to_string(+v_" + v + ").c_str());\n";
  }
  // Each counter is printed as count@line, and 0@0 means that the event did not occur.
  cpp +=
      "  std::printf(\"div0=%u@%u bounds=%u@%u step0=%u@%u\", st_rt::events.div_zero.count, "
      "st_rt::events.div_zero.line, st_rt::events.bounds.count, st_rt::events.bounds.line, "
      "st_rt::events.for_step0.count, st_rt::events.for_step0.line);\n  return 0;\n}\n";
  cpp.insert(0, "#include <string>\n");
  r.source = cpp;
  // Asked after statements() has gone through the body. Only the first unsupported construct is
  // reported, and nothing is built.
  if (!em.unsupported().empty()) {
    r.errors = em.unsupported()[0];
    return r;
  }
  // Named by process: the presets' test runs may share the temporary directory.
  std::string dir = ::testing::TempDir() + "/st_emit_" + std::to_string(::getpid());
  // Despite its name, `dir` is a path prefix and also the executable's own name. Successive calls
  // in one process overwrite the same files, so calls must not overlap.
  std::string src = dir + ".cpp", exe = dir, log = dir + ".log";
  // The temporary stream is closed at the end of this statement, which puts the whole source on
  // disk before the compiler is started.
  std::ofstream(src) << cpp;
  // -ffp-contract=off stops the compiler from fusing a multiply and an add, which could change
  // REAL results. -fno-sanitize-recover=all makes undefined behaviour end the program with a
  // failing status, which the check after the run relies on. The runtime's character functions are
  // compiled in for the string cases.
  std::string cmd = std::string(PLC_ST_CXX) +
                    " -std=c++20 -Wall -Wextra -Werror -ffp-contract=off "
                    "-fsanitize=undefined -fno-sanitize-recover=all -I " PLC_ST_RT_DIR
                    " -I " PLC_RUNTIME_DIR " -I " PLC_RUNTIME_DIR "/contract -I " PLC_RUNTIME_DIR
                    "/iec -I " PLC_RUNTIME_DIR "/sys_lib " PLC_RUNTIME_DIR
                    "/iec/iec_std_fc_character.cpp " +
                    src + " -o " + exe + " > " + log + " 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    r.errors = "compile failed:\n" + ss.str() + "\n" + cpp;
    return r;
  }
  std::string out_file = dir + ".out";
  // There is no early return here: the output is still read, and it includes stderr, where a
  // sanitizer report would be.
  if (std::system((exe + " > " + out_file + " 2>&1").c_str()) != 0) {
    r.errors = "run failed\n" + cpp;
  }
  std::ifstream in(out_file);
  std::stringstream ss;
  ss << in.rdbuf();
  r.output = ss.str();
  return r;
}

// Some results traced: 65536 * 65536 + 7 wraps to 7 in a DINT. In the FOR case the step 0 loop
// adds nothing, 250..255 adds 6 and leaves b at 255, -120, -123 and -126 add 300, and i = 1, 2, 4
// add 3000, so N=3306. In the shift case w is 0 after SHL by 16, 8 after setting bit 3 and 16#8008
// = 32776 after the OR.
TEST(StEmit, RunTimeRulesHoldInTheGeneratedCode) {
  struct Case {
    const char* name;
    const char* vars;
    const char* body;
    std::vector<std::string> print;
    const char* output;
  } cases[] = {
      {"integer wrap",
       "i : INT; u : USINT; d : DINT; l : LINT;",
       "i := 32767; i := i + 1; u := 0; u := u - 1; d := 65536; d := d * d + 7;\n"
       "l := -9223372036854775807 - 1; l := -l;",
       {"I", "U", "D", "L"},
       "I=-32768 U=255 D=7 L=-9223372036854775808 div0=0@0 bounds=0@0 step0=0@0"},
      {"division by zero",
       "a, z, q, m : DINT; s : SINT;",
       "a := 7; z := 0;\nq := a / z;\nm := a MOD z; s := -128; s := s / -1; a := -7 MOD 2;",
       {"Q", "M", "S", "A"},
       "Q=0 M=0 S=-128 A=-1 div0=2@9 bounds=0@0 step0=0@0"},
      {"shifts and bits",
       "w, r : WORD; n : INT; b : BOOL;",
       "w := SHL(WORD#1, 16); r := ROL(WORD#16#8001, 1); n := 99; r := r OR SHR(WORD#16#F0, n);\n"
       "w.3 := TRUE; b := w.3 AND NOT w.%X4; w := w OR ROR(WORD#1, 1);",
       {"W", "R", "B"},
       "W=32776 R=3 B=1 div0=0@0 bounds=0@0 step0=0@0"},
      {"index outside the bounds",
       "a : ARRAY [1..3] OF INT; k, x, y : INT; g : ARRAY [0..1, 1..2] OF INT;",
       "a[2] := 5; k := 4;\na[k] := 9; x := a[k] + a[2]; k := 0; y := a[k];\n"
       "g[1, 2] := 4; k := 2; g[k, 1] := 8; x := x + g[1, 2];",
       {"X", "Y"},
       "X=9 Y=0 div0=0@0 bounds=4@9 step0=0@0"},
      {"ULINT index beyond 2^63",  // outside, not a negative index within [-2..0]
       "a : ARRAY [-2..0] OF INT; h : ULINT; x : INT;",
       "a[-2] := 5; h := 18446744073709551614;\nx := a[h]; a[h] := 7; x := x + a[-2];",
       {"X"},
       "X=5 div0=0@0 bounds=2@9 step0=0@0"},
      {"FOR loops",
       "i, n, s : INT; b : USINT; c : SINT;",
       "s := 0;\nFOR i := 1 TO 10 BY s DO n := n + 1; END_FOR;\n"
       "FOR b := 250 TO 255 DO n := n + 1; END_FOR;\n"
       "FOR c := -120 TO -128 BY -3 DO n := n + 100; END_FOR;\n"
       "FOR i := 1 TO 10 DO IF i = 3 THEN CONTINUE; END_IF; IF i = 5 THEN EXIT; END_IF; n := n + "
       "1000; END_FOR;",
       {"N", "I", "B"},
       "N=3306 I=5 B=255 div0=0@0 bounds=0@0 step0=1@9"},
      {"CASE, WHILE, REPEAT",
       "k, n : DINT; c : (Red, Green, Blue);",
       "k := 7; c := Blue;\n"
       "CASE k OF 1, 2: n := 1; 5..8: n := 2; ELSE n := 3; END_CASE;\n"
       "CASE c OF Red: n := n + 10; Green, Blue: n := n + 20; END_CASE;\n"
       "WHILE k > 0 DO k := k - 2; END_WHILE;\n"
       "REPEAT n := n + 100; k := k + 1; UNTIL k >= 3 END_REPEAT;",
       {"K", "N"},
       "K=3 N=422 div0=0@0 bounds=0@0 step0=0@0"},
      {"conversions",
       "a, b, c, d : INT; r : REAL; t : TIME; x : LREAL;",
       "r := 2.5; a := REAL_TO_INT(r); b := REAL_TO_INT(-r); r := 1.0E10; c := REAL_TO_INT(r);\n"
       "d := DINT_TO_INT(TRUNC(LREAL#-2.7)) + BOOL_TO_INT(TRUE) + DINT_TO_INT(DINT#65537);\n"
       "t := T#1s * 2.5 + T#1ms * 2 - T#2ms; x := 2.0 ** 10.0 + ABS(-3.5);",
       {"A", "B", "C", "D", "T", "X"},
       "A=3 B=-3 C=32767 D=0 T=2500000 X=1027.500000 div0=0@0 bounds=0@0 step0=0@0"},
      {"strings",
       "s : STRING; t : STRING[4]; n : INT; f : DINT; b, c : BOOL;",
       "s := 'ab$'c'; t := 'overflow'; s := CONCAT(s, '-', t, LEFT('xyz', 2));\n"
       "n := LEN(s); f := FIND(s, 'ov'); b := s > 'ab'; c := t = 'over';\n"
       "t := MID(s, 3, 2); s := CONCAT(t, DELETE('12345', 2, 2), REPLACE('abcde', 'XY', 2, 2));",
       {"S", "T", "N", "F", "B", "C"},
       "S='b'c145aXYde' T='b'c' N=11 F=6 B=1 C=1 div0=0@0 bounds=0@0 step0=0@0"},
      {"selection and blocks",
       "k : DINT; acc : Acc; big, small : BOOL; m : DINT; r : REAL;",
       "k := MAX(3, k, 9, 2) + MIN(5, 4) + LIMIT(0, 50, 10) + SEL(TRUE, 1, 2) + MUX(1, 10, 20, "
       "30);\n"
       "acc(Add := 60, NOT Big => small); acc(Add := k, Big => big); m := acc.Sum;\n"
       "r := Ratio(3.0) + Ratio(k := 4.0, v := 2.0);",
       {"K", "M", "BIG", "SMALL", "R"},
       "K=45 M=105 BIG=1 SMALL=1 R=2.000000 div0=0@0 bounds=0@0 step0=0@0"},
  };
  // Every case is built and run as its own program, so variables and event counters start from
  // zero each time.
  for (const Case& c : cases) {
    Emitted r = run(c.vars, c.body, c.print);
    // A case that fails to build or run ends the test, whereas a wrong output lets the remaining
    // cases run.
    ASSERT_TRUE(r.errors.empty()) << c.name << "\n" << r.errors;
    EXPECT_EQ(r.output, c.output) << c.name << "\n" << r.source;
  }
}

TEST(StEmit, StatementsCarryLineDirectives) {
  Emitted r = run("a : INT;", "a := 1;\n\nIF a = 1 THEN\n  a := 2;\nEND_IF;", {"A"});
  ASSERT_TRUE(r.errors.empty()) << r.errors;
  EXPECT_NE(r.source.find("#line 8 \"t.st\"\n  v_A = static_cast<int16_t>(1LL);"),
            std::string::npos)
      << r.source;
  EXPECT_NE(r.source.find("#line 10 \"t.st\"\n  if ("), std::string::npos) << r.source;
  EXPECT_NE(r.source.find("#line 11 \"t.st\"\n    v_A = static_cast<int16_t>(2LL);"),
            std::string::npos)
      << r.source;
}

}  // namespace
}  // namespace plcc::st

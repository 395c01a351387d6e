// Structured Text from text to the checked model: programs that compile and what the model
// says about them, programs that must not compile with each message and its position, and
// one run reporting every error of a file.
#include "sema/st_check.h"

#include <gtest/gtest.h>

#include "source/diagnostics.h"
#include "st/parser.h"

namespace plcc::st {
namespace {

// Keeps the sources, the syntax tree and the model together, because the model points into the
// tree: PouModel::pou leads back to statements in unit. The order of the members matters too,
// since destruction runs in reverse and the model goes before the tree it refers to.
struct Compiled {
  SourceManager sm;
  CompilationUnit unit;
  std::unique_ptr<CheckedModel> model;
  std::vector<std::string> errors;  // "line:col: message"
  std::vector<std::string> warnings;
};

// Runs one text through the parser and the checker as file t.st and turns the diagnostics into
// plain strings. The result lives on the heap, so the address of unit handed to check() stays the
// same when the pointer is returned to the test.
std::unique_ptr<Compiled> compile(const std::string& text, CheckOptions opt = {}) {
  auto c = std::make_unique<Compiled>();
  uint32_t f = c->sm.add("t.st", text);
  // The engine ends with this function. The loop below therefore copies position and message into
  // strings; pointers to its diagnostics must not be kept in the result.
  Diagnostics d(c->sm);
  c->unit = parse_file(c->sm, f, d);
  // The checker is called whatever the parser has reported, so a text with syntax errors goes
  // through it as well and must not bring it down.
  c->model = check({&c->unit}, opt, d);
  // Sorted order makes errors[0] the earliest error in the text and not the first one reported.
  // The tests that compare errors[0] depend on this. Notes attached to a diagnostic are not
  // copied.
  for (const Diagnostic* x : d.sorted()) {
    std::string s =
        std::to_string(x->pos.line) + ":" + std::to_string(x->pos.column) + ": " + x->message;
    (x->severity == Severity::error ? c->errors : c->warnings).push_back(s);
  }
  return c;
}

// Serves the failure messages of the assertions: one diagnostic per line, so that a failing case
// shows the whole list and not just the entry that differed.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// Finds a variable of a program unit, first among its locals and then among its parameters, or
// gives null if the unit or the name is missing. The comparison is exact and the model holds names
// in upper case, so a variable written as grid has to be asked for as GRID.
const Symbol* local(const CheckedModel& m, const std::string& pou, const std::string& name) {
  const PouModel* p = m.find_pou(pou);
  if (!p) return nullptr;
  for (const Symbol* s : p->locals)
    if (s->name == name) return s;
  for (const Symbol* s : p->params)
    if (s->name == name) return s;
  return nullptr;
}

// Every statement, declaration and type form of the language, in one project.
constexpr const char* full_program = R"(
TYPE
  Colour : (Red, Green := 5, Blue);
  Level : INT (0..100);
  Point : STRUCT x, y : REAL; END_STRUCT;
  Recipe : STRUCT
    name : STRING[16] := 'water';
    temp : LREAL := 20.5;
    where : Point;
    steps : ARRAY [1..3] OF INT := [1, 2(7)];
  END_STRUCT;
  Speed : DINT;
  Mode : BYTE (Off := 0, Running := 16#FF);
END_TYPE

VAR_GLOBAL CONSTANT
  N : INT := 4;
END_VAR
VAR_GLOBAL RETAIN
  Counter : UDINT;
END_VAR
VAR_GLOBAL
  Start AT %IX0.3 : BOOL;
  Out AT %QW2 : WORD;
  Mem AT %MD4 : DWORD;
END_VAR

FUNCTION Scale : REAL
  VAR_INPUT v : INT; k : REAL := 1.0; END_VAR
  Scale := INT_TO_REAL(v) * k;
END_FUNCTION

FUNCTION_BLOCK Filler
  VAR_INPUT Go : BOOL; Target : Level; END_VAR
  VAR_OUTPUT Done : BOOL; END_VAR
  VAR_IN_OUT Shared : INT; END_VAR
  VAR Timer : TON; Edge : R_TRIG; Count : CTU_DINT; END_VAR
  Edge(CLK := Go);
  Timer(IN := Go, PT := T#1.5s, Q => Done);
  Count(CU := Edge.Q, R := NOT Go, PV := 10);
  Shared := Shared + 1;
END_FUNCTION_BLOCK

PROGRAM Main
  VAR_EXTERNAL N : INT; END_VAR
  VAR
    i, total : DINT;
    c : Colour := Blue;
    r : Recipe := (temp := 60.0, where := (x := 1.0));
    grid : ARRAY [0..N - 1, 1..2] OF Point;
    fillers : ARRAY [1..2] OF Filler;
    shared : INT;
    w : WORD := WORD#16#F0F0;
    b : BOOL;
    t : TIME := T#1h_2m;
    s : STRING := 'abc';
    x : REAL;
    lv : Level := 50;
    sp : Speed;
    m : Mode := Mode#Running;
    pid : PID2;
    mv : MC_MoveAbsolute;
    ax : AXIS_REF;
    d : DATE := D#2024-01-31;
    dt1 : DT := DT#2024-01-31-12:30:00;
    tod1 : TOD := TOD#08:00:00;
    ls : LINT;
  END_VAR
  FOR i := 1 TO 10 BY 2 DO
    total := total + i;
    IF total > 20 THEN EXIT; ELSIF total = 3 THEN CONTINUE; ELSE ; END_IF;
  END_FOR;
  WHILE i > 0 DO i := i - 1; END_WHILE;
  REPEAT i := i + 1; UNTIL i >= 3 END_REPEAT;
  CASE c OF
    Red: total := 1;
    Colour#Green, Blue: total := 2;
  END_CASE;
  CASE total OF
    1..3, 5: b := TRUE;
    10: ;
  ELSE
    b := FALSE;
  END_CASE;
  fillers[1](Go := Start, Target := 80, Shared := shared);
  fillers[2](Go := fillers[1].Done, Shared := shared);
  b := fillers[1].Done AND w.3 OR w.%X15 XOR NOT b & Start;
  w := SHL(w, 2) OR Out;
  x := Scale(v := shared) + Scale(3, 2.5) + REAL#1.5 ** 2.0;
  total := MAX(i, 3, total, 7) + LIMIT(0, i, 10) + SEL(b, 1, 2) + MUX(1, 5, 6, 7);
  total := DINT#-5 + -total * 2 MOD 3 / 1;
  s := CONCAT(s, 'def', LEFT(s, 2));
  total := total + LEN(s);
  t := t + T#5ms - TIME#1s;
  grid[0, 1].x := r.where.x + LREAL_TO_REAL(r.temp);
  r.steps[2] := INT#3;
  lv := 100;
  sp := total;
  ls := total;
  pid(PV := x, SV := 50.0);
  x := pid.Yout;
  mv(Axis := ax, Execute := b, Position := 10.0);
  b := mv.Done OR (m = Mode#Off);
  Counter := Counter + 1;
  Mem := DWORD#0;
  d := DT_TO_DATE(dt1);
  tod1 := tod1 + T#1h;
  RETURN;
END_PROGRAM

CONFIGURATION Plant
  RESOURCE Cpu ON PLC
    TASK Fast (INTERVAL := T#5ms, PRIORITY := 1);
    PROGRAM Inst WITH Fast : Main;
  END_RESOURCE
END_CONFIGURATION
)";

// The program has to compile without a warning as well as without an error, so a variable added to
// it but left unused can fail this test. Many checks below go by index (globals[2], body[13]), so
// a declaration or statement inserted in the middle of the text shifts them; new forms are easiest
// to add at the end of a block.
TEST(StCheck, FullProgramCompilesIntoTheModel) {
  auto c = compile(full_program);
  // A fatal assertion, because the rest of the test follows pointers that exist only for a program
  // that compiled.
  ASSERT_TRUE(c->errors.empty()) << join(c->errors);
  EXPECT_TRUE(c->warnings.empty()) << join(c->warnings);
  const CheckedModel& m = *c->model;

  const Type* colour = m.find_type("COLOUR");
  ASSERT_TRUE(colour);
  EXPECT_EQ(colour->kind, TypeKind::enumeration);
  ASSERT_EQ(colour->enumerators.size(), 3u);
  EXPECT_EQ(colour->enumerators[2].second, 6);  // counts on from the explicit value
  EXPECT_EQ(m.find_type("MODE")->base->name, "BYTE");
  // Enumerators are pairs of name and value in the order written. Running is the second one, and
  // its 16#FF is 255, the largest value its base type BYTE can hold.
  EXPECT_EQ(m.find_type("MODE")->enumerators[1].second, 255);

  // Both bounds belong to the range: the program assigns 100 to lv, and that is accepted.
  const Type* level = m.find_type("LEVEL");
  EXPECT_EQ(level->kind, TypeKind::subrange);
  EXPECT_EQ(level->low, 0);
  EXPECT_EQ(level->high, 100);

  // Layouts on the 32-bit target: REAL 4, STRING 82, LREAL aligned to 8.
  const Type* recipe = m.find_type("RECIPE");
  ASSERT_TRUE(recipe);
  // The length is the declared 16, but it does not shrink the storage: the field still takes the
  // full 82 bytes, as the next offset shows.
  EXPECT_EQ(recipe->field("NAME")->type->length, 16u);
  // The string ends at 82, and the alignment of LREAL moves temp up to 88. It ends at 96, where
  // the Point of two REALs takes 8 bytes, so the array starts at 104.
  EXPECT_EQ(recipe->field("TEMP")->offset, 88u);
  EXPECT_EQ(recipe->field("WHERE")->offset, 96u);
  EXPECT_EQ(recipe->field("STEPS")->offset, 104u);
  EXPECT_EQ(recipe->field("STEPS")->type->size, 6u);
  // Three INTs of 2 bytes end the last field at 110. The size is then rounded up to a multiple of
  // the alignment, 112, so that in an array of recipes each temp is aligned too.
  EXPECT_EQ(recipe->size, 112u);
  EXPECT_EQ(recipe->align, 8u);

  // The array bound N - 1 is folded from the constant global.
  const Symbol* grid = local(m, "MAIN", "GRID");
  ASSERT_TRUE(grid);
  // The number of dimensions is asserted before dims is indexed; a wrong count would otherwise
  // read past the end of the vector.
  ASSERT_EQ(grid->type->dims.size(), 2u);
  // N is 4, so the first dimension runs 0..3.
  EXPECT_EQ(grid->type->dims[0].high, 3);
  EXPECT_EQ(grid->type->dims[1].low, 1);
  // Four rows of two give 8 elements, and a Point is 8 bytes, 64 in total.
  EXPECT_EQ(grid->type->size, 8u * 8u);

  // A user block's instance: its fields, with the library blocks at their runtime sizes.
  const Type* filler = m.find_type("FILLER");
  ASSERT_TRUE(filler);
  EXPECT_EQ(filler->kind, TypeKind::function_block);
  EXPECT_EQ(filler->field("GO")->direction, VarKind::input);
  EXPECT_EQ(filler->field("DONE")->direction, VarKind::output);
  EXPECT_EQ(filler->field("TIMER")->type->c_name, "TON_t");
  // Go 0, Target 2, Done 4, the in-out Shared a pointer at 8, the timer aligned to 8.
  EXPECT_EQ(filler->field("SHARED")->offset, 8u);
  // The pointer takes 4 bytes and ends at 12, so 4 bytes of padding come before the timer.
  EXPECT_EQ(filler->field("TIMER")->offset, 16u);
  EXPECT_EQ(filler->field("TIMER")->type->size, 48u);
  const Symbol* fillers = local(m, "MAIN", "FILLERS");
  // Types are compared by address: the array's element is the very object that find_type returns,
  // not an equal copy. Code that compares types by pointer needs a named type to exist once in the
  // model.
  EXPECT_EQ(fillers->type->element, filler);
  // A block's size already includes its trailing padding, so the array is exactly two instances
  // long with no further gap between them.
  EXPECT_EQ(fillers->type->size, 2 * filler->size);

  EXPECT_EQ(m.find_pou("SCALE")->result->name, "REAL");
  // The two parameters are v and k. The result is held apart from them, although the body assigns
  // to it under the function's own name.
  EXPECT_EQ(m.find_pou("SCALE")->params.size(), 2u);
  // Globals are kept in the order of declaration: N, Counter, Start, Out, Mem. The VAR_EXTERNAL N
  // in Main refers to the first of them and does not add a sixth.
  EXPECT_EQ(m.globals.size(), 5u);
  EXPECT_EQ(m.globals[1]->retain, true);
  EXPECT_EQ(m.globals[2]->location, "%IX0.3");
  ASSERT_EQ(m.configurations.size(), 1u);
  // A duration is folded into microseconds, so T#5ms becomes 5000.
  EXPECT_EQ(m.configurations[0]->resources[0].tasks[0].interval->constant.i, 5000);

  // The CASE labels are folded: Colour#Green is 5, Blue 6; 1..3 a range.
  const Pou* main = m.find_pou("MAIN")->pou;
  // The statements of Main are counted from 0: FOR, WHILE and REPEAT come first, so body[3] is the
  // CASE over c and body[4] the one over total. They are nodes of the syntax tree in which the
  // checker has filled in types and folded values.
  const Statement* case1 = main->body[3].get();
  ASSERT_EQ(case1->kind, StmtKind::case_);
  // This branch names one value with its type, Colour#Green, and one without, Blue. Both forms end
  // as plain numbers.
  EXPECT_EQ(case1->branches[1].labels[0].low_value, 5);
  EXPECT_EQ(case1->branches[1].labels[1].low_value, 6);
  const Statement* case2 = main->body[4].get();
  // The label 1..3 is kept as a pair of bounds and is not expanded into three labels; the 5 after
  // it is a label of its own.
  EXPECT_EQ(case2->branches[0].labels[0].high_value, 3);
  // Typed tree: total := total + i has DINT operands; sp := total widens nothing (alias).
  const Statement* loop = main->body[0].get();
  // bodies[0] is the body of the loop and its first statement is the assignment to total; the type
  // checked is that of the sum on its right side.
  EXPECT_EQ(loop->bodies[0][0]->value->type->name, "DINT");
  // total := total + LEN(s): LEN gives INT, which meets the DINT in DINT.
  const Statement* sum = main->body[13].get();
  ASSERT_EQ(sum->kind, StmtKind::assign);
  // The operands of a binary operator are its args, left then right, so args[1] of the sum is the
  // call of LEN.
  const Expr* len = sum->value->args[1].get();
  ASSERT_EQ(len->kind, ExprKind::call);
  EXPECT_EQ(len->type->name, "INT");
  ASSERT_TRUE(len->convert_to);
  // An implicit conversion is noted on the operand itself: the node keeps its own type INT and
  // convert_to names the type it is widened to. No extra node is put into the tree, so code that
  // walks it has to look at both fields.
  EXPECT_EQ(len->convert_to->name, "DINT");
  // Null means that the operand is used as it is: total is already a DINT.
  EXPECT_EQ(sum->value->args[0]->convert_to, nullptr);
}

// Each expression becomes the initial value of a constant in a small program, and the folded
// number is then read from the constant's symbol. Nothing is executed here; the expected values
// state the rules, such as wrapping and division by zero, that folding has to follow.
TEST(StCheck, ConstantsFoldWithTheRuntimeRules) {
  // Arithmetic wraps to the width of the type: 32767 + 1 is 32768, which as an INT is -32768, and
  // 0 - 1 as a USINT is 255. The last row goes one below the smallest LINT and comes out as the
  // largest. Division cuts towards zero, and MOD takes the sign of the dividend: -7 / 2 is -3 and
  // -7 MOD 2 is -1, so that -3 * 2 + -1 gives -7 again.
  struct Case {
    const char* expr;
    const char* type;
    // One signed 64-bit field serves all the types in the table: a BOOL is 0 or 1, a bit string
    // its unsigned value (0xF0 for the BYTE) and a TIME its microseconds, so 1.5 s is 1500000.
    int64_t value;
  } cases[] = {
      {"INT#32767 + INT#1", "INT", -32768},  // wraps at the width of the type
      {"USINT#0 - USINT#1", "USINT", 255},
      {"7 / 0", "DINT", 0},  // division by zero gives 0
      {"7 MOD 0", "DINT", 0},
      {"-7 / 2", "DINT", -3},
      {"-7 MOD 2", "DINT", -1},
      {"2 + 3 * 4", "DINT", 14},  // precedence
      {"(2 + 3) * 4", "DINT", 20},
      {"-2 * 3", "DINT", -6},
      {"WORD#16#FF00 OR WORD#16#00FF", "WORD", 0xFFFF},
      {"NOT BYTE#16#0F", "BYTE", 0xF0},
      {"1 < 2 AND 3 > 2", "BOOL", 1},
      {"TRUE XOR TRUE OR FALSE", "BOOL", 0},
      {"T#1s + T#500ms", "TIME", 1500000},
      {"LINT#-9223372036854775807 - 2", "LINT", 9223372036854775807},
  };
  for (const Case& k : cases) {
    // The constant and x have the same type, so the assignment needs no conversion and an error
    // can only come from the expression under test.
    std::string text = std::string("PROGRAM P VAR CONSTANT c : ") + k.type + " := " + k.expr +
                       "; END_VAR VAR x : " + k.type + "; END_VAR x := c; END_PROGRAM";
    auto c = compile(text);
    ASSERT_TRUE(c->errors.empty()) << k.expr << "\n" << join(c->errors);
    const Symbol* s = local(*c->model, "P", "C");
    // Some of the expected values are 0, so the test first asks whether the constant was folded at
    // all; a bare comparison could not tell a folded 0 from a value left unset.
    ASSERT_TRUE(s && s->value.known()) << k.expr;
    EXPECT_EQ(s->value.i, k.value) << k.expr;
  }
}

TEST(StCheck, RejectedProgramsWithMessageAndPosition) {
  struct Case {
    const char* name;
    const char* body;  // placed inside PROGRAM P ... (line 1 is the VAR block below)
    // Position and wording are compared in full. An error about a binary expression points at its
    // operator: in "r := r + lr;" the sum is LREAL, and the error is placed at the '+' in column
    // 8. For overlapping CASE ranges the first shared value is named: 1..5 and 4..9 give 4, at the
    // start of the second label.
    const char* error;
  } cases[] = {
      {"misspelt name", "cuont := 1;", "3:1: 'cuont' is not declared: did you mean 'count'?"},
      {"narrowing", "small := count;",
       "3:10: cannot assign a value of type DINT to SINT: the conversion may lose information; "
       "write DINT_TO_SINT(...)"},
      {"signed to unsigned", "u := small;",
       "3:6: cannot assign a value of type SINT to UDINT: the conversion may lose information; "
       "write SINT_TO_UDINT(...)"},
      {"real to int", "count := r;",
       "3:10: cannot assign a value of type REAL to DINT: the conversion may lose information; "
       "write REAL_TO_DINT(...)"},
      {"mixed operands", "r := r + lr;",
       "3:8: cannot assign a value of type LREAL to REAL: the conversion may lose information; "
       "write LREAL_TO_REAL(...)"},
      {"literal out of range", "small := 200;",
       "3:10: literal 200 out of range of SINT (-128..127)"},
      {"negative literal out of range", "small := -129;",
       "3:11: literal -129 out of range of SINT (-128..127)"},
      {"bool arithmetic", "flag := flag + 1;", "3:14: '+' needs numbers, not BOOL"},
      {"AND on integers", "count := count AND 1;",
       "3:16: 'AND' needs BOOL or bit strings (BYTE, WORD, DWORD, LWORD), not DINT: convert with "
       "DINT_TO_DWORD"},
      {"condition not BOOL", "IF count THEN ; END_IF;",
       "3:4: an IF condition must be BOOL, not DINT"},
      {"constant", "limit := 3;", "3:1: cannot assign to 'limit': it is a CONSTANT"},
      {"unknown formal", "t1(IN := flag, PX := T#1s);",
       "3:16: TON has no parameter 'PX': did you mean 'PT'?"},
      {"number for a TIME", "t1(IN := flag, PT := 5);",
       "3:22: cannot pass a value of type DINT to a parameter of type TIME: write a duration "
       "such as T#5s or T#100ms"},
      {"output as input", "t1(Q := flag);",
       "3:4: 'Q' is an output of TON: connect it with Q => variable"},
      {"missing function parameter", "r := Half();", "3:6: missing parameter 'v' of Half"},
      {"mixed types", "r := Half(count);",
       "3:11: cannot pass a value of type DINT to a parameter of type REAL: the conversion may "
       "lose information; write DINT_TO_REAL(...)"},
      {"unknown function parameter", "r := Half(v := 1.0, w := 1.0);",
       "3:21: Half has no parameter 'w': did you mean 'v'?"},
      {"instance output written", "t1.Q := TRUE;",
       "3:4: an output of a function block instance is read-only outside it: 'Q' is set by the "
       "block"},
      {"block call in expression", "flag := t1(IN := TRUE);",
       "3:9: a function block call is a statement of its own: call 't1' and then read its "
       "outputs, e.g. t1.Q"},
      {"constant index out of bounds", "arr[11] := 1;", "3:5: index 11 is outside 1..10"},
      {"wrong index count", "arr[1, 2] := 1;",
       "3:4: ARRAY [1..10] OF INT takes 1 index(es), not 2"},
      {"bit out of range", "flag := w.16;", "3:10: bit 16 of WORD: its bits are 0..15"},
      {"unknown member", "r := pt.z;", "3:9: structure Pt has no member 'z': did you mean 'x'?"},
      {"case twice", "CASE count OF 1: ; 2, 1: ; END_CASE;", "3:23: CASE value 1 appears twice"},
      {"case range overlap", "CASE count OF 1..5: ; 4..9: ; END_CASE;",
       "3:23: CASE value 4 appears twice"},
      {"unreachable else", "CASE flag OF TRUE: ; FALSE: ; ELSE ; END_CASE;",
       "3:31: ELSE is unreachable: the CASE branches cover every value of BOOL; remove the ELSE"},
      {"unreachable enum else", "CASE col OF Red, Green: ; Blue: ; ELSE ; END_CASE;",
       "3:35: ELSE is unreachable: the CASE branches cover every value of Col; remove the ELSE"},
      {"exit outside loop", "EXIT;", "3:1: EXIT outside a FOR, WHILE or REPEAT loop"},
      {"wrong enum value", "col := Col#Purple;", "3:8: enumeration Col has no value 'Col#Purple'"},
      {"enum from int", "col := 1;", "3:8: cannot assign a value of type DINT to Col"},
      {"string to int", "count := 'abc';",
       "3:10: cannot assign a value of type STRING to DINT: the conversion may lose information; "
       "write STRING_TO_DINT(...)"},
      {"function args mismatch", "count := MAX(count, r);",
       "3:21: MAX: arguments of types DINT and REAL do not share a type; convert one with "
       "REAL_TO_DINT"},
      {"unknown function", "count := MAXX(1, 2);",
       "3:10: 'MAXX' is not declared: did you mean 'MAX'?"},
      {"power of ints", "count := count ** 2;",
       "3:16: '**' needs a REAL or LREAL base and a numeric exponent, not DINT ** DINT: convert "
       "the base, e.g. DINT_TO_LREAL"},
      {"unsigned negation", "u := -u;",
       "3:6: unary '-' needs a signed integer, a real or a TIME, not UDINT"},
      {"type as call", "TON(IN := TRUE);",
       "3:1: 'TON' is a function block type: declare an instance (VAR t : TON; END_VAR) and call "
       "that"},
      {"subrange constant", "lv := 101;", "3:7: value 101 is outside Lvl (0..10)"},
  };
  const char* head =
      R"(TYPE Col : (Red, Green, Blue); Lvl : INT (0..10); Pt : STRUCT x : REAL; END_STRUCT; END_TYPE
FUNCTION Half : REAL VAR_INPUT v : REAL; END_VAR Half := v / 2.0; END_FUNCTION
)";
  for (const Case& k : cases) {
    std::string text = std::string(head) + k.body + "\nEND_PROGRAM\n";
    // The program's header sits on line 3 before the body so the body's column is 1.
    text = std::string(head) +
           "PROGRAM P VAR count : DINT; small : SINT; u : UDINT; r : REAL; "
           "lr : LREAL; flag : BOOL; t1 : TON; arr : ARRAY [1..10] OF INT; w : WORD; pt : Pt; "
           "col : Col; lv : Lvl; END_VAR VAR CONSTANT limit : INT := 5; END_VAR\n" +
           k.body + "\nEND_PROGRAM\n";
    // Lines: 1 TYPE, 2 FUNCTION, 3 PROGRAM header... shift so the body is line 3.
    text = std::string(
               "TYPE Col : (Red, Green, Blue); Lvl : INT (0..10); Pt : STRUCT x : REAL; "
               "END_STRUCT; END_TYPE FUNCTION Half : REAL VAR_INPUT v : REAL; END_VAR "
               "Half := v / 2.0; END_FUNCTION\n") +
           "PROGRAM P VAR count : DINT; small : SINT; u : UDINT; r : REAL; lr : LREAL; flag : "
           "BOOL; t1 : TON; arr : ARRAY [1..10] OF INT; w : WORD; pt : Pt; col : Col; lv : Lvl; "
           "END_VAR VAR CONSTANT limit : INT := 5; END_VAR\n" +
           k.body + "\nEND_PROGRAM\n";
    auto c = compile(text, CheckOptions{{}, false});
    // A fatal assertion guards errors[0]. It ends the whole test, so the cases after one that
    // compiles without an error are not run, whereas a wrong message below lets the loop go on.
    ASSERT_FALSE(c->errors.empty()) << k.name;
    EXPECT_EQ(c->errors[0], k.error) << k.name << "\n" << join(c->errors);
  }
}

// Here each case brings a complete text of its own, because the fault lies in the declarations
// that the table above shares between its cases. Each text is a single line, so the column counts
// from its very beginning.
TEST(StCheck, DeclarationErrors) {
  struct Case {
    // The pieces of a literal are joined by the C++ compiler, so how a text is split over source
    // lines does not matter to the columns, but a space lost at a joint does. For the first case,
    // counting through to the n in [1..n] gives column 38.
    const char* text;
    // The first error by position is the one compared, and a text may hold more. The case with
    // task U also names a program Mian that does not exist; the task stands earlier in the text,
    // so its message is the one expected. In the recursion case the error sits on the call that
    // closes the cycle, the F() inside G.
    const char* error;
  } cases[] = {
      {"PROGRAM P VAR n : INT; a : ARRAY [1..n] OF INT; END_VAR a[1] := n; END_PROGRAM",
       "1:38: an array bound must be a constant: a literal, a CONSTANT variable or an expression "
       "of them"},
      {"PROGRAM P VAR a : ARRAY [5..1] OF INT; END_VAR a[1] := 1; END_PROGRAM",
       "1:26: array bounds 5..1 are empty: the lower bound comes first"},
      {"PROGRAM P VAR s : STRING[81]; END_VAR s := ''; END_PROGRAM",
       "1:26: STRING[81]: a STRING holds 1 to 80 characters"},
      {"PROGRAM P VAR x : Tme; END_VAR x := 1; END_PROGRAM",
       "1:19: unknown type 'Tme': did you mean 'TIME'?"},
      {"PROGRAM P VAR x, x : INT; END_VAR x := 1; END_PROGRAM",
       "1:18: variable 'x' is declared twice"},
      // Names the generated C++ cannot carry, as spelt (C++ is case-sensitive: Long is free).
      {"PROGRAM P VAR long : INT; Long2 : INT; END_VAR long := 1; END_PROGRAM",
       "1:15: 'long' cannot be a variable name: the C++ the program is compiled to reserves it "
       "(rename it, for example to 'long_1')"},
      {"TYPE class : STRUCT a : INT; END_STRUCT; END_TYPE PROGRAM P END_PROGRAM",
       "1:6: 'class' cannot be a type name: the C++ the program is compiled to reserves it "
       "(rename it, for example to 'class_1')"},
      {"FUNCTION_BLOCK errno END_FUNCTION_BLOCK PROGRAM P END_PROGRAM",
       "1:16: 'errno' cannot be a name: the C++ the program is compiled to reserves it (rename "
       "it, for example to 'errno_1')"},
      {"PROGRAM P VAR Lim__Sw : BOOL; END_VAR Lim__Sw := TRUE; END_PROGRAM",
       "1:15: 'Lim__Sw' cannot be a variable name: two underscores in a row are not allowed in a "
       "name (rename it, for example to 'Lim_Sw')"},
      {"FUNCTION F : INT VAR st_result : INT; END_VAR F := 1; END_FUNCTION PROGRAM P END_PROGRAM",
       "1:22: 'st_result' cannot be a variable name: the C++ the program is compiled to reserves "
       "it (rename it, for example to 'st_result_1')"},
      {"FUNCTION F : INT VAR_INPUT a : INT; END_VAR a := 1; F := a; END_FUNCTION",
       "1:45: cannot assign to input 'a': inputs are set by the caller; copy it into a VAR to "
       "change it"},
      {"FUNCTION F : INT F := G(); END_FUNCTION FUNCTION G : INT G := F(); END_FUNCTION",
       "1:63: recursion is not allowed: F -> G -> F (the image has a fixed stack; write it as a "
       "loop)"},
      {"FUNCTION_BLOCK A VAR b : A; END_VAR END_FUNCTION_BLOCK",
       "1:26: function block 'A' contains an instance of itself"},
      {"PROGRAM P VAR x AT %IW0 : BOOL; END_VAR x := TRUE; END_PROGRAM",
       "1:20: address %IW0 is 16 bits wide but the variable is BOOL"},
      {"PROGRAM P VAR x : INT := 1.5; END_VAR x := 1; END_PROGRAM",
       "1:26: cannot initialise INT with a value of type LREAL: the conversion may lose "
       "information; write LREAL_TO_INT(...)"},
      {"TYPE T : STRUCT a : INT; END_STRUCT; END_TYPE PROGRAM P VAR x : T := (b := 1); END_VAR "
       "x.a := 1; END_PROGRAM",
       "1:71: structure T has no member 'b': did you mean 'a'?"},
      {"PROGRAM P VAR_EXTERNAL g : INT; END_VAR g := 1; END_PROGRAM",
       "1:24: VAR_EXTERNAL 'g' has no VAR_GLOBAL of that name"},
      {"CONFIGURATION C RESOURCE R ON PLC TASK T (INTERVAL := 5); PROGRAM I WITH T : Main; "
       "END_RESOURCE END_CONFIGURATION",
       "1:55: INTERVAL is a TIME, as in T#10ms, not DINT"},
      {"PROGRAM Main END_PROGRAM CONFIGURATION C TASK T (INTERVAL := T#1s); PROGRAM I WITH U : "
       "Mian; END_CONFIGURATION",
       "1:84: task 'U' is not declared in this resource: did you mean 'T'?"},
      {"FUNCTION F : INT VAR t : TON; END_VAR F := 1; END_FUNCTION",
       "1:22: a FUNCTION keeps nothing between calls, so it cannot hold the function block "
       "instance 't': declare it in a FUNCTION_BLOCK or PROGRAM"},
      {"PROGRAM TON END_PROGRAM",
       "1:1: 'TON' is the name of a library function or block: choose another name"},
      // Globals of any type, from any POU; VAR_EXTERNAL names one of exactly its type.
      {"VAR_GLOBAL g : ARRAY [1..3] OF INT; END_VAR FUNCTION_BLOCK F VAR_EXTERNAL g : ARRAY "
       "[1..2] OF INT; END_VAR g[1] := 1; END_FUNCTION_BLOCK",
       "1:75: VAR_EXTERNAL 'g' is ARRAY [1..2] OF INT but the global is ARRAY [1..3] OF INT"},
      {"VAR_GLOBAL g AT %MW0 : ARRAY [1..2] OF INT; END_VAR",
       "1:17: a variable of type ARRAY [1..2] OF INT cannot be located with AT: only elementary "
       "variables have an address"},
      // A task triggered by SINGLE alone: the runtime has cyclic tasks only.
      {"VAR_GLOBAL go : BOOL; END_VAR PROGRAM Main END_PROGRAM CONFIGURATION C TASK E (SINGLE "
       ":= go); PROGRAM I WITH E : Main; END_CONFIGURATION",
       "1:77: task 'E' is triggered by SINGLE, but this runtime runs only cyclic tasks: give it "
       "an INTERVAL (TASK E (INTERVAL := T#10ms, PRIORITY := 1);) and let the program act on "
       "the trigger's rising edge with R_TRIG"},
      // An instance's initial value sets its inputs and outputs only.
      {"FUNCTION_BLOCK F VAR_INPUT a : INT; END_VAR VAR n : INT; END_VAR n := a; "
       "END_FUNCTION_BLOCK PROGRAM P VAR f : F := (a := 1, n := 2); END_VAR f(); END_PROGRAM",
       "1:125: 'n' is internal to function block F: an instance's initial value sets only its "
       "inputs and outputs"},
      {"PROGRAM P VAR t : TON := (PT := 5); END_VAR t(IN := TRUE); END_PROGRAM",
       "1:33: cannot initialise TIME with a value of type DINT: write a duration such as T#5s "
       "or T#100ms"},
      // Suggestions as the declarations spell them.
      {"TYPE Recipe : STRUCT a : INT; END_STRUCT; END_TYPE PROGRAM P VAR r : Recipee; END_VAR "
       "r.a := 1; END_PROGRAM",
       "1:70: unknown type 'Recipee': did you mean 'Recipe'?"},
      {"TYPE Colour : (Red, DarkGreen); END_TYPE PROGRAM P VAR c : Colour; END_VAR "
       "c := Colour#DarkGren; END_PROGRAM",
       "1:81: enumeration Colour has no value 'Colour#DarkGren': did you mean 'DarkGreen'?"},
      {"PROGRAM P VAR m : MC_MoveAbsolut; END_VAR END_PROGRAM",
       "1:19: unknown type 'MC_MoveAbsolut': did you mean 'MC_MoveAbsolute'?"},
      {"FUNCTION_BLOCK Fb VAR_INPUT Speed : INT; END_VAR END_FUNCTION_BLOCK PROGRAM P VAR "
       "f : Fb; END_VAR f(Sped := 1); END_PROGRAM",
       "1:101: Fb has no parameter 'Sped': did you mean 'Speed'?"},
      // In-outs: the caller's variable of exactly the declared type, reached only in a call.
      {"FUNCTION_BLOCK F VAR_IN_OUT x : INT; END_VAR x := 1; END_FUNCTION_BLOCK PROGRAM P VAR "
       "f : F; v : INT; END_VAR f(x := v); v := f.x; END_PROGRAM",
       "1:129: 'x' is an in-out of function block F: it stands for the caller's variable only "
       "during a call; use that variable"},
      {"FUNCTION_BLOCK F VAR_IN_OUT x : INT; END_VAR x := 1; END_FUNCTION_BLOCK PROGRAM P VAR "
       "f : F; v : DINT; END_VAR f(x := v); END_PROGRAM",
       "1:119: in-out parameter 'x' is INT and takes a variable of exactly that type, not DINT"},
      {"FUNCTION_BLOCK F VAR_IN_OUT x : INT; END_VAR x := 1; END_FUNCTION_BLOCK PROGRAM P VAR "
       "f : F; v : INT; END_VAR f(x := v + 1); END_PROGRAM",
       "1:120: this cannot be assigned: only variables, their members, elements and bits can"},
      {"FUNCTION_BLOCK F VAR_IN_OUT x : INT; END_VAR x := 1; END_FUNCTION_BLOCK PROGRAM P VAR "
       "f : F; END_VAR f(); END_PROGRAM",
       "1:102: missing in-out parameter 'x' of F: a VAR_IN_OUT must be given in every call"},
      {"FUNCTION_BLOCK F VAR_IN_OUT x : INT := 1; END_VAR x := 1; END_FUNCTION_BLOCK",
       "1:40: a VAR_IN_OUT has no initial value: it is the variable the caller gives"},
      {"FUNCTION F : INT VAR_IN_OUT x : INT; END_VAR VAR_OUTPUT q : INT; END_VAR F := x; "
       "END_FUNCTION PROGRAM P VAR v : INT; END_VAR v := F(q => v); END_PROGRAM",
       "1:131: missing parameter 'x' of F (VAR_IN_OUT)"},
      {"FUNCTION F : INT VAR_OUTPUT q : INT; END_VAR F := 1; q := 2; END_FUNCTION PROGRAM P "
       "VAR v : SINT; END_VAR v := F(q => v); END_PROGRAM",
       "1:112: cannot assign a value of type INT to SINT: the conversion may lose information; "
       "write INT_TO_SINT(...)"},
      {"FUNCTION F : ARRAY [1..2] OF INT F[1] := 1; END_FUNCTION",
       "1:14: FUNCTION F returns ARRAY [1..2] OF INT: a function's result is of an elementary or "
       "structure type; give this back through a VAR_IN_OUT"},
      // A program's in-out is connected to a global by the configuration.
      {"VAR_GLOBAL g : INT; h : DINT; END_VAR PROGRAM M VAR_IN_OUT x : INT; END_VAR x := 1; "
       "END_PROGRAM CONFIGURATION C TASK T (INTERVAL := T#1s); PROGRAM I WITH T : M; "
       "END_CONFIGURATION",
       "1:148: in-out parameter 'x' of M is not connected: write PROGRAM I WITH T : M (x := "
       "<global>)"},
      {"VAR_GLOBAL g : INT; h : DINT; END_VAR PROGRAM M VAR_IN_OUT x : INT; END_VAR x := 1; "
       "END_PROGRAM CONFIGURATION C TASK T (INTERVAL := T#1s); PROGRAM I WITH T : M (x := h); "
       "END_CONFIGURATION",
       "1:167: in-out parameter 'x' is INT and takes a variable of exactly that type, not DINT"},
      {"VAR_GLOBAL g : INT; END_VAR PROGRAM M VAR_INPUT a : INT; END_VAR VAR_IN_OUT x : INT; "
       "END_VAR x := a; END_PROGRAM CONFIGURATION C TASK T (INTERVAL := T#1s); PROGRAM I WITH T "
       ": M (x := g, a := g); END_CONFIGURATION",
       "1:187: 'a' is an input of M: a program instance connects only its VAR_IN_OUT; let the "
       "program read or write the global itself"},
      {"VAR_GLOBAL g : INT; END_VAR PROGRAM M VAR_IN_OUT x : INT; END_VAR x := 1; END_PROGRAM "
       "CONFIGURATION C TASK T (INTERVAL := T#1s); PROGRAM I WITH T : M (x := 5); "
       "END_CONFIGURATION",
       "1:157: in-out parameter 'x' of M is connected to a global variable: x := <global>"},
  };
  for (const Case& k : cases) {
    // Warnings, for example about an unused variable, go into a list of their own and cannot take
    // the place of errors[0].
    auto c = compile(k.text, CheckOptions{{}, false});
    ASSERT_FALSE(c->errors.empty()) << k.text;
    EXPECT_EQ(c->errors[0], k.error) << k.text << "\n" << join(c->errors);
  }
}

// A function that leaves its result unassigned still compiles, because the result has an initial
// value to return; it is therefore a warning and the error list stays empty.
TEST(StCheck, WarningsForUnusedVariablesAndMissingResult) {
  auto c = compile(
      "FUNCTION F : INT VAR_INPUT a : INT; END_VAR VAR spare : INT; END_VAR "
      "END_FUNCTION PROGRAM P VAR x : INT; END_VAR x := F(1); END_PROGRAM");
  EXPECT_TRUE(c->errors.empty()) << join(c->errors);
  // The exact count also says what is not reported: the input a, which F does not read, and x,
  // which is assigned but not read afterwards. The order is by position, so the function at 1:1
  // comes before its variable at 1:49.
  ASSERT_EQ(c->warnings.size(), 2u) << join(c->warnings);
  EXPECT_EQ(c->warnings[0],
            "1:1: function 'F' never assigns its result: it returns the initial value of INT; "
            "assign it with F := ...;");
  EXPECT_EQ(c->warnings[1], "1:49: variable 'spare' is never used");
}

// These globals come in through the options and have no declaration in the text. The test covers
// reading one, the ban on assigning to a constant one, and their use as candidates for a spelling
// suggestion.
TEST(StCheck, ProjectGlobalsAreUsableFromSt) {
  CheckOptions opt;
  // The third field makes the global a constant: it is true for Limit, and the assignment to Limit
  // below is refused for that reason.
  opt.project_globals = {{"Level", "REAL", false, false, "", {}},
                         {"Limit", "INT", true, false, "", {}}};
  // Level is REAL and x is LREAL, so the supplied type takes part in the normal widening rules.
  auto ok = compile("PROGRAM P VAR x : LREAL; END_VAR x := Level; END_PROGRAM", opt);
  EXPECT_TRUE(ok->errors.empty()) << join(ok->errors);
  // The supplied global appears in the model's list like a declared one, and the project flag
  // tells the two kinds apart.
  EXPECT_TRUE(ok->model->globals[0]->project);
  // Both statements are wrong, and both have to be reported: the checker goes on with the next
  // statement after an error.
  auto bad = compile("PROGRAM P Limit := 2; Levle := 1.0; END_PROGRAM", opt);
  ASSERT_EQ(bad->errors.size(), 2u) << join(bad->errors);
  EXPECT_EQ(bad->errors[0], "1:11: cannot assign to 'Limit': it is a CONSTANT");
  EXPECT_EQ(bad->errors[1], "1:23: 'Levle' is not declared: did you mean 'Level'?");
}

// The program in the second file uses a type, a global and a function from the first without
// naming that file. The helper compile() takes a single text, so the steps are written out here.
TEST(StCheck, FilesOfOneRunShareTheirDeclarations) {
  SourceManager sm;
  uint32_t a = sm.add("types.st",
                      "TYPE Pt : STRUCT x : REAL; END_STRUCT; END_TYPE\n"
                      "VAR_GLOBAL Origin : Pt; END_VAR\n"
                      "FUNCTION Twice : REAL VAR_INPUT v : REAL; END_VAR Twice := v * 2.0; "
                      "END_FUNCTION\n");
  uint32_t b = sm.add("main.st",
                      "PROGRAM Main VAR p : Pt; END_VAR\n"
                      "p.x := Twice(Origin.x);\np.y := 1.0;\nEND_PROGRAM\n");
  // One source manager and one diagnostics engine serve both files, so that a position carries the
  // right file and the errors of the run are counted together.
  Diagnostics d(sm);
  // Both trees are declared before the model and so outlive it, which the model's pointers into
  // them require.
  CompilationUnit ua = parse_file(sm, a, d);
  CompilationUnit ub = parse_file(sm, b, d);
  auto m = check({&ua, &ub}, {}, d);
  // Exactly one error means that Pt, Twice and Origin were all found across the files; what is
  // left is the member y, which Pt really lacks.
  ASSERT_EQ(d.error_count(), 1u);
  // The column is that of the member and not of the variable: y is the third character of "p.y",
  // and the caret stands below it.
  EXPECT_EQ(d.format(d.all()[0]),
            "main.st:3:3: error: structure Pt has no member 'y': did you mean 'x'?\n"
            "p.y := 1.0;\n"
            "  ^\n");
  EXPECT_EQ(m->globals.size(), 1u);
  EXPECT_TRUE(m->find_pou("TWICE"));
}

// After each error the parser has to find a place to resume, close enough that the next mistake is
// still seen and far enough that the old one is not reported again. The last case lies outside the
// program and shows that parsing also carries on with the next unit.
TEST(StParse, EverySyntaxErrorOfAFileInOneRun) {
  auto c = compile(
      "PROGRAM P\n"
      "VAR x : INT; y : ; END_VAR\n"
      "x := 1 +;\n"
      "IF x THEN x := 2 END_IF;\n"
      "x = 3;\n"
      "WHILE x DO x := 1; END_FOR;\n"
      "END_PROGRAM\n"
      "FUNCTION : INT END_FUNCTION\n",
      CheckOptions{{}, false});
  std::vector<std::string> want = {
      "2:18: expected a type, found ';'",
      "3:9: expected an expression, found ';'",
      "4:18: expected ';', found keyword 'END_IF'",
      "5:3: expected ':=' for an assignment, found '='",
      "6:20: expected 'END_WHILE' to close the WHILE loop, found keyword 'END_FOR'",
      "8:10: expected a name, found ':'",
  };
  // Further errors may follow the six, but one placed between them would shift the list and fail
  // the loop below. For example, the INT used as the IF condition at 4:4 must not add an error of
  // its own ahead of the one at 4:18.
  ASSERT_GE(c->errors.size(), want.size()) << join(c->errors);
  for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(c->errors[k], want[k]) << join(c->errors);
}

// The missing semicolon is reported at the token found in its place, the b that opens the next
// line. The parser then goes on as if the semicolon had been there. The whole list is compared, so
// an error that merely follows from the first, such as b being undeclared, would fail the test.
TEST(StParse, AMissingSemicolonAtALineEndLosesNothing) {
  auto c = compile("PROGRAM P\nVAR a : INT\nb : INT; END_VAR\na := b\nb := a;\nEND_PROGRAM",
                   CheckOptions{{}, false});
  std::vector<std::string> want = {"3:1: expected ';', found 'b'", "5:1: expected ';', found 'b'"};
  EXPECT_EQ(c->errors, want) << join(c->errors);
}

// Deep input has to end in an error message and not exhaust the stack. Three shapes are tried:
// nested parentheses, nested statements and long rows of operators.
TEST(StParse, NestingLimitIsADiagnosticNotACrash) {
  std::string deep = "PROGRAM P VAR x : INT; END_VAR x := " + std::string(5000, '(') + "1" +
                     std::string(5000, ')') + "; END_PROGRAM";
  auto c = compile(deep, CheckOptions{{}, false});
  ASSERT_FALSE(c->errors.empty());
  // The test searches for a part of the message, so neither the depth allowed nor the column where
  // it is exceeded is fixed here.
  EXPECT_NE(c->errors[0].find("nested too deeply"), std::string::npos) << c->errors[0];
  std::string ifs;
  // The IFs are left open on purpose. The text also lacks 3000 END_IFs, but the nesting limit is
  // reached earlier in it and so must be the first error.
  for (int k = 0; k < 3000; ++k) ifs += "IF TRUE THEN ";
  auto d = compile("PROGRAM P " + ifs, CheckOptions{{}, false});
  ASSERT_FALSE(d->errors.empty());
  EXPECT_NE(d->errors[0].find("nested too deeply"), std::string::npos) << d->errors[0];
  // Operators in a row make a tree as deep as they are many, though no parenthesis nests:
  // 20000 of them overflowed the checker's stack. The limit counts the operators open on
  // the path, inside parentheses too; up to it, the checker takes them.
  auto chain = [](int n, const char* op) {
    // Gives n operators between n + 1 operands: n = 2 with "+" makes "x + x + x".
    std::string e = "x";
    for (int k = 0; k < n; ++k) e += std::string(" ") + op + " x";
    return "PROGRAM P VAR x : DINT; b : BOOL; END_VAR x := " + e + "; END_PROGRAM";
  };
  // The operators come from two levels of precedence, sums and products, so the limit is tried at
  // both. A row of exactly max_chain operators must pass, which fixes the limit as the last length
  // allowed.
  for (const char* op : {"+", "*", "MOD", "-"}) {
    auto ok = compile(chain(max_chain, op), CheckOptions{{}, false});
    EXPECT_TRUE(ok->errors.empty()) << op << ": " << join(ok->errors);
    auto many = compile(chain(20000, op), CheckOptions{{}, false});
    // One error for the whole row: the operators beyond the limit must not each add another.
    ASSERT_EQ(many->errors.size(), 1u) << op;
    EXPECT_EQ(many->errors[0].find("1:"), 0u) << many->errors[0];
    // The message is matched with its number written out, so a change of the limit that alters the
    // message has to be made here as well.
    EXPECT_NE(many->errors[0].find("expression too long: more than 1000 operators in a row"),
              std::string::npos)
        << many->errors[0];
  }
  std::string halves = "x";
  // Each group gets 600 operators, which is below the limit when it stands alone.
  for (int k = 0; k < 600; ++k) halves += " + x";
  // The innermost group opens while the 600 operators of the group around it and the '+' before it
  // are still open: 601 + 600 = 1201, more than the 1000 allowed. A count that started afresh at
  // each parenthesis would let this through.
  auto nested = compile("PROGRAM P VAR x : DINT; END_VAR x := (" + halves + ") * (" + halves +
                            " + (" + halves + ")); END_PROGRAM",
                        CheckOptions{{}, false});
  ASSERT_EQ(nested->errors.size(), 1u) << join(nested->errors);
  EXPECT_NE(nested->errors[0].find("expression too long"), std::string::npos);
}

// The operands are chosen so that another grouping gives another value. 2 * 3 MOD 4 is 6 MOD 4 = 2
// from left to right, but 2 * 3 = 6 if MOD bound tighter. TRUE XOR TRUE OR TRUE is 1 because XOR
// binds tighter than OR; the other way round it would be 0. 10 - 4 - 3 is 3, not 9.
TEST(StParse, PrecedenceFollowsTheStandard) {
  struct Case {
    const char* expr;
    int64_t value;
  } cases[] = {
      {"1 + 2 * 3", 7},
      {"10 - 4 - 3", 3},
      {"2 * 3 MOD 4", 2},
      {"1 + 2 = 3", 1},
      {"1 < 2 = TRUE", 1},
      {"TRUE OR TRUE AND FALSE", 1},
      {"TRUE XOR TRUE OR TRUE", 1},
      {"NOT FALSE AND FALSE", 0},
      {"-2 + 3", 1},
      {"TRUE & FALSE OR TRUE", 1},
  };
  for (const Case& k : cases) {
    auto c = compile(std::string("PROGRAM P VAR CONSTANT c : LINT := BOOL_TO_LINT(FALSE); END_VAR "
                                 "VAR x : LINT; b : BOOL; END_VAR ") +
                         "x := c; b := x = 0; END_PROGRAM",
                     CheckOptions{{}, false});
    (void)c;
    SourceManager sm;
    uint32_t f = sm.add(
        "e.st", std::string("PROGRAM P VAR x : LINT; END_VAR x := ") + k.expr + "; END_PROGRAM");
    // The engine is kept at hand, unlike in compile(), because the checks below need to ask it
    // whether errors were reported.
    Diagnostics d(sm);
    CompilationUnit u = parse_file(sm, f, d);
    auto m = check({&u}, CheckOptions{{}, false}, d);
    // The value is read from the expression's own node, where the checker leaves the folded
    // constant. The node belongs to u, and the access relies on the text having parsed into one
    // program with at least one statement.
    const Expr* e = u.pous[0].body[0]->value.get();
    // A BOOL result is compared without looking at the errors, because x is a LINT and assigning a
    // BOOL to it is itself an error; the constant on the node is still folded.
    if (e->type && e->type->kind == TypeKind::boolean) {
      EXPECT_EQ(e->constant.i, k.value) << k.expr;
    } else if (d.has_errors()) {
      // A numeric expression fits x, so here an error means that the expression itself was
      // refused, and the case fails even if the constant happens to hold the expected number.
      ADD_FAILURE() << k.expr;
    } else {
      EXPECT_EQ(e->constant.i, k.value) << k.expr;
    }
  }
}

}  // namespace
}  // namespace plcc::st

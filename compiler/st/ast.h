// The syntax tree of Structured Text: what the parser read, with a position on every node.
// The checker annotates expressions in place (type, symbol, constant value), so the tree it
// hands on is the typed tree a code generator walks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "source/source.h"
#include "st/token.h"

namespace plcc::st {

struct Type;    // sema: a resolved type
struct Symbol;  // sema: what a name stands for

// ---- expressions -----------------------------------------------------------------------

enum class ExprKind : uint8_t {
  literal,     // lit_kind + lit
  name,        // name
  enum_value,  // qualifier#name (Colour#Red)
  member,      // args[0].name
  bit,         // args[0].bit_index  (w.3, w.%X3)
  index,       // args[0][args[1], ...]
  call,        // name(call_args)
  unary,       // op args[0]
  binary,      // args[0] op args[1]
};

enum class Op : uint8_t {
  none,
  neg,
  plus,
  not_,
  power,
  mul,
  div,
  mod,
  add,
  sub,
  lt,
  gt,
  le,
  ge,
  eq,
  ne,
  and_,
  xor_,
  or_
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// One argument of a call: formal (IN := x, Q => y, NOT Q => y) or positional (name empty).
struct CallArg {
  SourcePos pos;
  std::string name;  // upper case; empty for a positional argument
  std::string spelling;
  bool output = false;   // =>
  bool negated = false;  // NOT Q => y
  ExprPtr value;         // null for an output argument left empty (Q => )
};

// A constant a checker folded (bounds, CASE labels, initial values, CONSTANT variables).
struct Value {
  enum Kind : uint8_t { none, integer, real, boolean, string, enumerator } kind = none;
  // Integers and enumerators: the two's-complement bits of the value at its type's width,
  // sign-extended for signed types, so int64 holds every signed value and uint64 every
  // unsigned one.
  int64_t i = 0;
  double r = 0;
  std::string s;
  bool known() const { return kind != none; }
};

struct Expr {
  ExprKind kind = ExprKind::literal;
  SourcePos pos;
  Tok lit_kind = Tok::end;
  Literal lit;
  std::string name;       // upper case (names, members, called function or block)
  std::string spelling;   // as written, for messages
  std::string qualifier;  // enum_value: the type (upper case); may be empty for #Red forms
  Op op = Op::none;
  uint32_t bit_index = 0;
  std::vector<ExprPtr> args;
  std::vector<CallArg> call_args;

  // Filled by the checker.
  const Type* type = nullptr;
  const Symbol* symbol = nullptr;    // names, calls (the function or block), members' field owner
  int field_index = -1;              // member: index of the field in its struct or block
  Value constant;                    // when the expression is a compile-time constant
  const Type* convert_to = nullptr;  // an implicit widening the checker inserted
};

// ---- types and initialisers ------------------------------------------------------------

struct Initializer;
using InitPtr = std::unique_ptr<Initializer>;

struct Initializer {
  enum Kind : uint8_t { expr, array, structure } kind = expr;
  SourcePos pos;
  ExprPtr value;                    // expr
  std::vector<InitPtr> items;       // array: elements, each repeated `repeat` times
  std::vector<ExprPtr> repeat;      // array: the count of each item (null = once)
  std::vector<std::string> fields;  // structure: field names (upper case)
  std::vector<std::string> field_spellings;
  std::vector<SourcePos> field_pos;
};

struct VarDecl;
struct TypeSpec;
using TypeSpecPtr = std::unique_ptr<TypeSpec>;

struct EnumItem {
  SourcePos pos;
  std::string name;  // upper case
  std::string spelling;
  ExprPtr value;  // explicit value or null
};

struct TypeSpec {
  enum Kind : uint8_t { named, string, structure, enumeration, subrange, array } kind = named;
  SourcePos pos;
  std::string name;  // named: upper case; subrange and enumeration: the base type or empty
  std::string spelling;
  ExprPtr length;                                 // string: STRING[n]
  std::vector<VarDecl> fields;                    // structure
  std::vector<EnumItem> items;                    // enumeration
  ExprPtr low, high;                              // subrange
  std::vector<std::pair<ExprPtr, ExprPtr>> dims;  // array: [low..high, ...]
  TypeSpecPtr element;                            // array
};

// ---- declarations ----------------------------------------------------------------------

enum class VarKind : uint8_t { var, input, output, in_out, temp, external, global };

struct VarDecl {
  SourcePos pos;
  std::vector<std::string> names;  // upper case
  std::vector<std::string> spellings;
  std::vector<SourcePos> name_pos;
  std::string location;  // AT %IX0.3 (as written), empty when not located
  SourcePos location_pos;
  TypeSpecPtr type;
  InitPtr init;
};

struct VarBlock {
  SourcePos pos;
  VarKind kind = VarKind::var;
  bool constant = false;
  bool retain = false;
  bool non_retain = false;
  std::vector<VarDecl> vars;
};

struct Statement;
using StmtPtr = std::unique_ptr<Statement>;
using StmtList = std::vector<StmtPtr>;

enum class PouKind : uint8_t { program, function_block, function };

struct Pou {
  SourcePos pos;
  SourcePos end_pos;
  PouKind kind = PouKind::program;
  std::string name;  // upper case
  std::string spelling;
  TypeSpecPtr result;  // functions
  std::vector<VarBlock> blocks;
  StmtList body;
};

struct TypeDecl {
  SourcePos pos;
  std::string name;
  std::string spelling;
  TypeSpecPtr spec;
  InitPtr init;
};

struct TaskDecl {
  SourcePos pos;
  std::string name;
  std::string spelling;
  ExprPtr interval;  // INTERVAL := T#5ms, or null
  ExprPtr priority;  // PRIORITY := 1, or null
  ExprPtr single;    // SINGLE := trigger, or null
};

struct ProgramConfig {
  SourcePos pos;
  std::string instance;
  std::string instance_spelling;
  std::string task;  // empty without WITH
  SourcePos task_pos;
  std::string type;
  std::string type_spelling;
  SourcePos type_pos;
  std::vector<CallArg> args;  // PROGRAM p WITH t : Main (In := x, Out => y)
};

struct Resource {
  SourcePos pos;
  std::string name;
  std::string spelling;
  std::string on;  // ON processor type, or empty
  std::vector<VarBlock> globals;
  std::vector<TaskDecl> tasks;
  std::vector<ProgramConfig> programs;
};

struct Configuration {
  SourcePos pos;
  std::string name;
  std::string spelling;
  std::vector<VarBlock> globals;
  std::vector<Resource> resources;
};

// One .st file.
struct CompilationUnit {
  uint32_t file = 0;
  std::vector<TypeDecl> types;
  std::vector<Pou> pous;
  std::vector<Configuration> configurations;
  std::vector<VarBlock> globals;  // VAR_GLOBAL at the top level of a file
};

// ---- statements ------------------------------------------------------------------------

enum class StmtKind : uint8_t {
  empty,
  assign,
  call,
  if_,
  case_,
  for_,
  while_,
  repeat,
  exit,
  continue_,
  return_
};

struct CaseLabel {
  SourcePos pos;
  ExprPtr low;
  ExprPtr high;  // null unless a range low..high
  // Filled by the checker.
  int64_t low_value = 0, high_value = 0;
};

struct CaseBranch {
  SourcePos pos;
  std::vector<CaseLabel> labels;
  StmtList body;
};

struct Statement {
  StmtKind kind = StmtKind::empty;
  SourcePos pos;
  ExprPtr target;  // assign: the left side; for_: the control variable (a name)
  ExprPtr value;   // assign: the right side; call: the call; case_/while_/repeat: condition
                   // or selector; for_: the start value
  ExprPtr to, by;  // for_
  std::vector<ExprPtr> conditions;  // if_: IF and each ELSIF
  std::vector<StmtList> bodies;     // if_: one per condition; loops: bodies[0]
  StmtList else_body;
  bool has_else = false;
  SourcePos else_pos;
  std::vector<CaseBranch> branches;  // case_
};

}  // namespace plcc::st

// The checked model of Structured Text: resolved types with their layouts, symbols, and the
// syntax trees annotated in place (each expression's type, symbol and constant value). A code
// generator walks CheckedModel::pous; the syntax trees it points at belong to the caller and
// must outlive the model.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "source/source.h"
#include "st/ast.h"

namespace plcc::st {

enum class TypeKind : uint8_t {
  error,  // the type of an expression that already has an error: no further messages
  boolean,
  sint,
  int_,
  dint,
  lint,
  usint,
  uint,
  udint,
  ulint,
  byte,
  word,
  dword,
  lword,
  real,
  lreal,
  time,
  date,
  tod,
  dt,
  string,
  enumeration,
  structure,
  array,
  subrange,
  function_block,
  program,
  reference
};

struct Field {
  std::string name;  // upper case
  std::string spelling;
  const Type* type = nullptr;
  uint32_t offset = 0;  // bytes from the start of the record, on the 32-bit target
  VarKind direction = VarKind::var;
  bool hidden = false;  // a library block's field ST cannot name (pointers, internal records)
  bool constant = false;
  bool retain = false;
  SourcePos pos;
  const Initializer* init = nullptr;
};

struct ArrayDim {
  int64_t low = 0;
  int64_t high = 0;
  uint64_t count() const { return uint64_t(high) - uint64_t(low) + 1; }  // 0: all 2^64
};

struct Pou;

struct Type {
  TypeKind kind = TypeKind::error;
  std::string name;   // IEC name: "INT", "STRING[10]", the user type's name, "ARRAY [1..3] OF INT"
  uint32_t size = 0;  // bytes on the 32-bit target
  uint32_t align = 1;
  uint32_t length = 0;                                       // string: the most characters it holds
  std::vector<std::pair<std::string, int64_t>> enumerators;  // in declaration order
  std::vector<std::string> enumerator_spellings;             // as declared, same order
  std::vector<Field> fields;                                 // structure, function block, program
  std::vector<ArrayDim> dims;
  const Type* element = nullptr;  // array
  const Type* base = nullptr;     // subrange and enumeration: the integer type of the values
  int64_t low = 0, high = 0;      // subrange
  // Library blocks and references: the runtime's record and where it is declared.
  bool library = false;
  std::string c_name;        // "TON_t"; an anonymous structure's made-up C++ name
  std::string header;        // "iec_std_fb_timers.h"
  std::string library_name;  // "motion" (empty for the IEC blocks every image has)
  const Pou* pou = nullptr;  // user function blocks and programs
  SourcePos pos;

  const Field* field(const std::string& upper_name) const {
    for (const Field& f : fields)
      if (f.name == upper_name) return &f;
    return nullptr;
  }
};

struct Symbol {
  enum Kind : uint8_t {
    variable,
    function,
    function_block,
    program,
    enumerator,
    type_name
  } kind = variable;
  std::string name;  // upper case
  std::string spelling;
  const Type* type = nullptr;  // variable: its type; function: its result; enumerator: the enum
  VarKind var_kind = VarKind::var;
  bool constant = false;
  bool retain = false;
  bool project = false;  // a global from project.toml
  std::string location;  // AT %IX0.3
  SourcePos pos;
  Value value;               // CONSTANT variables and enumerators
  const Pou* pou = nullptr;  // functions, blocks, programs; for variables: the owner
  const VarDecl* decl = nullptr;
  mutable bool used = false;
  mutable bool written = false;
};

// One function, function block or program, checked.
struct PouModel {
  const Pou* pou = nullptr;
  PouKind kind = PouKind::program;
  std::string name;
  const Type* result = nullptr;       // functions
  const Type* instance = nullptr;     // blocks and programs: the record of an instance
  std::vector<const Symbol*> params;  // VAR_INPUT, VAR_IN_OUT, VAR_OUTPUT in order
  std::vector<const Symbol*> locals;  // everything else, in order
  const Symbol* result_symbol = nullptr;
};

struct CheckedModel {
  std::deque<Type> types;
  std::deque<Symbol> symbols;
  std::vector<PouModel> pous;
  std::vector<const Symbol*> globals;  // ST's VAR_GLOBAL and the project's, in order
  std::vector<const Configuration*> configurations;
  std::map<std::string, const Type*> named_types;  // by upper-case name, user and library
  std::map<std::string, const PouModel*> pou_by_name;

  const Type* find_type(const std::string& upper_name) const {
    auto it = named_types.find(upper_name);
    return it == named_types.end() ? nullptr : it->second;
  }
  const PouModel* find_pou(const std::string& upper_name) const {
    auto it = pou_by_name.find(upper_name);
    return it == pou_by_name.end() ? nullptr : it->second;
  }
};

// Elementary type properties.
bool is_integer(TypeKind k);
bool is_signed(TypeKind k);
bool is_unsigned_integer(TypeKind k);
bool is_bit_string(TypeKind k);  // BOOL, BYTE, WORD, DWORD, LWORD
bool is_real(TypeKind k);
bool is_numeric(TypeKind k);
bool is_time_like(TypeKind k);  // TIME, DATE, TOD, DT
bool is_elementary(TypeKind k);
uint32_t bit_width(TypeKind k);  // of integers and bit strings (BOOL: 1)
// Whether a value of one elementary type converts implicitly (without loss) to another.
bool widens(TypeKind from, TypeKind to);

}  // namespace plcc::st

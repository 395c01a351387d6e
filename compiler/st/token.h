// Tokens of Structured Text. Keywords and identifiers are one kind of token: the lexer keeps
// the spelling and an upper-case form, and the parser decides which words are reserved where.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "source/source.h"

namespace plcc::st {

enum class Tok : uint8_t {
  end,
  identifier,
  integer,     // 42, 16#FF, INT#-5 (a typed literal keeps its type name in Literal::type)
  real,        // 1.5, 1e3, REAL#1.5
  boolean,     // TRUE, FALSE, BOOL#1
  duration,    // T#5s, TIME#-1.5h
  date,        // D#2024-01-31
  tod,         // TOD#12:30:00
  dt,          // DT#2024-01-31-12:30:00
  string,      // 'text' with the $ escapes resolved
  direct,      // %IX0.3, %QW2, %MD4, %X3 (bit access), %I* ; the text is the address
  assign,      // :=
  out_assign,  // =>
  colon,
  semicolon,
  comma,
  dot,
  dotdot,
  lparen,
  rparen,
  lbracket,
  rbracket,
  plus,
  minus,
  star,
  power,  // **
  slash,
  amp,
  eq,
  ne,
  lt,
  le,
  gt,
  ge,
  hash,
  invalid,  // a character no token starts with; already reported
};

std::string_view tok_name(Tok t);

// The value of a literal token. Integers keep their magnitude and sign apart so that both
// ULINT's largest value and LINT's smallest fit.
struct Literal {
  std::string type;  // upper-case type name of a typed literal (INT#5 -> "INT"), else empty
  uint64_t magnitude = 0;
  bool negative = false;
  bool based = false;  // written as 2#, 8# or 16#
  double real = 0;
  int64_t micros = 0;      // durations and instants: microseconds (instants from 1970-01-01)
  bool truncated = false;  // a duration had a part below one microsecond
  std::string text;        // the characters of a string literal
};

struct Token {
  Tok kind = Tok::end;
  SourcePos pos;
  std::string text;   // the spelling in the source
  std::string upper;  // identifiers: the spelling in upper case, for keywords and lookups
  Literal lit;

  bool is(std::string_view keyword) const { return kind == Tok::identifier && upper == keyword; }
};

}  // namespace plcc::st

// Structured Text to tokens. Every malformed piece is reported with its position and lexing
// goes on, so one run shows every lexical error; the token list always ends with Tok::end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/diagnostics.h"
#include "source/source.h"
#include "st/token.h"

namespace plcc::st {

std::vector<Token> lex(const SourceManager& sources, uint32_t file, Diagnostics& diags);

// The inclusive range of an integer type by upper-case name (BOOL, SINT..ULINT, BYTE..LWORD);
// nullopt for other names. The lower bound is kept as a magnitude so that both ends of LINT
// and ULINT fit without a 128-bit type (32-bit ARM has none).
struct IntRange {
  uint64_t min_magnitude;  // the lower bound is -min_magnitude
  uint64_t max;
  bool contains(bool negative, uint64_t magnitude) const {
    return negative ? magnitude <= min_magnitude : magnitude <= max;
  }
};
std::optional<IntRange> int_range(std::string_view type);

// "-32768..32767" for messages.
std::string range_text(const IntRange& r);
std::string signed_text(bool negative, uint64_t magnitude);

}  // namespace plcc::st

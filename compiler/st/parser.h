// Tokens to a syntax tree, by recursive descent. A syntax error is reported and the parser
// resumes at the next statement or declaration, so one run reports every syntax error.
// Nesting deeper than max_nesting (expressions, statements, types, initialisers) is
// reported once and ends the parse of that file, so no input can exhaust the stack; so is an
// expression of more than max_chain binary operators in a row.
#pragma once

#include <vector>

#include "source/diagnostics.h"
#include "st/ast.h"
#include "st/token.h"

namespace plcc::st {

inline constexpr int max_nesting = 200;
// Binary operators in a row (a + b + ...) open at once, summed over the nesting levels.
inline constexpr int max_chain = 1000;

CompilationUnit parse(std::vector<Token> tokens, uint32_t file, Diagnostics& diags);

// Lexes and parses one file of the manager.
CompilationUnit parse_file(const SourceManager& sources, uint32_t file, Diagnostics& diags);

// Whether an upper-case word is reserved (cannot name a variable, type or POU).
bool is_keyword(std::string_view upper);

}  // namespace plcc::st

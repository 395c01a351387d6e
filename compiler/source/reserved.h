// Names a program may not declare because the C++ it is compiled to gives them a meaning of
// its own: C++ keywords and alternative tokens, macros of the C library headers the generated
// code includes, and the namespaces it names. Names are matched as spelt (C++ is case-
// sensitive; `Long` is free, `long` is not). Names with two underscores in a row are
// refused too: C++ reserves them and the generated code uses them for its own records; and
// the generated code's own local names.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace plcc {

inline bool reserved_in_generated_code(std::string_view name) {
  static constexpr std::string_view words[] = {
      "alignas",    "alignof",     "and",       "and_eq",        "asm",
      "assert",     "auto",        "bitand",    "bitor",         "bool",
      "break",      "case",        "catch",     "char",          "char16_t",
      "char32_t",   "char8_t",     "class",     "co_await",      "co_return",
      "co_yield",   "compl",       "concept",   "const",         "const_cast",
      "consteval",  "constexpr",   "constinit", "continue",      "decltype",
      "default",    "delete",      "do",        "double",        "dynamic_cast",
      "else",       "enum",        "errno",     "explicit",      "export",
      "extern",     "false",       "float",     "for",           "friend",
      "goto",       "if",          "inline",    "int",           "long",
      "mutable",    "namespace",   "new",       "noexcept",      "not",
      "not_eq",     "nullptr",     "operator",  "or",            "or_eq",
      "private",    "protected",   "public",    "register",      "reinterpret_cast",
      "requires",   "return",      "short",     "signed",        "sizeof",
      "static",     "static_assert", "static_cast", "struct",    "switch",
      "template",   "this",        "thread_local", "throw",      "true",
      "try",        "typedef",     "typeid",    "typename",      "union",
      "unsigned",   "using",       "virtual",   "void",          "volatile",
      "wchar_t",    "while",       "xor",       "xor_eq",        "NULL",
      "EOF",        "offsetof",    "stdin",     "stdout",        "stderr",
      "NAN",        "INFINITY",    "HUGE_VAL",  "HUGE_VALF",     "FP_NAN",
      "std",        "st_rt",       "plc",       "main",          "TRUE",
      "FALSE",      "setjmp",      "va_arg"};
  if (name.find("__") != std::string_view::npos) return true;
  // The generated code's own locals: a loop's bound, step and next value, a call's instance,
  // a CASE selector, a function's result.
  static constexpr std::string_view own[] = {"st_i", "st_result", "st_rt_text"};
  static constexpr std::string_view own_prefixes[] = {"st_to_",   "st_by_",  "st_nx_",
                                                      "st_next_", "st_exit_", "st_sel_",
                                                      "st_events_"};
  if (std::find(std::begin(own), std::end(own), name) != std::end(own)) return true;
  for (std::string_view p : own_prefixes) {
    if (name.substr(0, p.size()) == p) return true;
  }
  return std::find(std::begin(words), std::end(words), name) != std::end(words);
}

}  // namespace plcc

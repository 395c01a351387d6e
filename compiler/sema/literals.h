// IEC literals of initial values, intervals and block parameters, and their C text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "project/model.h"

namespace plcc::sema {

// An integer wider than 64 bits, so that an out-of-range literal is named as written.
using Wide = __int128;
std::string wide_text(Wide v);

// T#1h2m3s, TIME#5ms, T#1.5s, T#-10ms in microseconds; nullopt when not a duration.
std::optional<int64_t> parse_duration_us(std::string_view text);
std::string duration_error(std::string_view text);
// 16#FF, 2#1010, INT#-5, 42 (underscores allowed); nullopt when not an integer literal.
std::optional<Wide> parse_int_literal(std::string_view text);
// A C integer constant of `type` (suffix and the most negative value as C needs them).
std::string c_int(Wide v, std::string_view type);
// A C string literal of Latin-1 bytes: printable ASCII as it is, others as octal escapes.
std::string c_string_bytes(std::string_view bytes);
// The same of a UTF-8 text (tags, names, ids), byte for byte.
std::string c_string(std::string_view utf8);
// UTF-8 to Latin-1 bytes; nullopt when a character is outside Latin-1 or the text is not
// UTF-8.
std::optional<std::string> to_latin1(std::string_view utf8);

struct Converted {
  std::string c;       // the C expression
  bool truth = false;  // a BOOL's value
  std::string error;   // the reason, when it does not convert
};
// An initial value for an elementary type.
Converted convert_value(std::string_view type, const project::Value& v);
// A block parameter's value, typed by its literal.
Converted block_param_value(const project::Value& v);

std::string trim(std::string_view s);

}  // namespace plcc::sema

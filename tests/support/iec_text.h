// Text to STRING and back for tests: a STRING made from text holds at most 80 characters
// and is zero beyond them, as every STRING the library writes.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "iec_std_types.h"

namespace plc::test {

inline void set_text(STRING* s, std::string_view text) {
  std::memset(s, 0, sizeof(*s));
  const size_t n = text.size() < IEC_STRING_MAX_LEN ? text.size() : IEC_STRING_MAX_LEN;
  std::memcpy(s->body, text.data(), n);
  s->len = static_cast<uint8_t>(n);
}

inline STRING text(std::string_view text) {
  STRING s;
  set_text(&s, text);
  return s;
}

inline std::string str(const STRING& s) {
  return std::string(s.body, s.len < IEC_STRING_MAX_LEN ? s.len : IEC_STRING_MAX_LEN);
}

}  // namespace plc::test

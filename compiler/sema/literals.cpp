/*
 * Turns literal text and parsed values into range-checked numbers and then into C source text. The
 * small parsers return nullopt for text they cannot read. The two converters choose a parser by
 * target type or by the literal's own shape, and put either C text or an error message into a
 * Converted. Integers travel as 128-bit values until the range check, so a message can show the
 * number as written. Dates, times of day and durations are carried as microseconds.
 */
#include "sema/literals.h"

#include <cctype>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "project/description.h"
#include "project/types.h"

namespace plcc::sema {

using project::Value;
using namespace plcc::project;

namespace {

constexpr Wide kWideCap = Wide(1) << 100;  // beyond every range; keeps arithmetic exact
// No literal is longer; longer text is refused before a regular expression sees it (their
// matching recurses per character).
constexpr size_t kMaxLiteral = 256;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

std::string lower(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = char(std::tolower(static_cast<unsigned char>(c)));
  return u;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// Letters count on from ten, so 'F' gives 15; a digit not below the base makes the whole text
// invalid, as in 2#12. Empty text has no value either.
std::optional<Wide> digits_in_base(std::string_view d, int base) {
  if (d.empty()) return std::nullopt;
  Wide v = 0;
  for (char c : d) {
    int x = std::isdigit(static_cast<unsigned char>(c))
                ? c - '0'
                : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (x < 0 || x >= base) return std::nullopt;
    // Once the value reaches 2^100 the remaining digits are checked but no longer added. The
    // largest step before that stays near 2^104, so the 128-bit arithmetic cannot overflow, and
    // the result still fails each later range check.
    if (v < kWideCap) v = v * base + x;
  }
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from 1 March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is shifted first to round down: January of
  // year 0 becomes y = -1 and belongs to era -1.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<int64_t> tod_us(const std::string& text) {
  static const std::regex re(R"((\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  int64_t h = std::stoll(m[1]), mi = std::stoll(m[2]), s = m[3].matched ? std::stoll(m[3]) : 0;
  std::string frac = m[4].matched ? m[4].str() : "0";
  // Pads the fraction on the right to six digits, so ".5" becomes 500000 microseconds and not 5.
  frac.resize(6, '0');
  // The last time accepted is 23:59:59.999999; 24:00 is refused. Seconds may be left out and then
  // count as 0.
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  return ((h * 60 + mi) * 60 + s) * 1000000 + std::stoll(frac);
}

std::optional<int64_t> date_us(const std::string& text) {
  static const std::regex re(R"((\d{4})-(\d{2})-(\d{2}))");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  int64_t y = std::stoll(m[1]), mo = std::stoll(m[2]), d = std::stoll(m[3]);
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  return days_from_civil(y, mo, d) * 86400000000LL;
}

// Python's float() of a text: decimal or special values, no hex.
std::optional<double> parse_float(std::string_view text) {
  if (text.size() > kMaxLiteral) return std::nullopt;
  std::string t = trim(text);
  static const std::regex re(
      R"([+-]?((\d+\.?\d*([eE][+-]?\d+)?)|(\.\d+([eE][+-]?\d+)?)|inf|infinity|nan))",
      std::regex::icase);
  // The pattern keeps out what strtod would also take, such as hexadecimal. It does let inf and
  // nan through; convert_value refuses them afterwards with a message of its own.
  if (!std::regex_match(t, re)) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

}  // namespace

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

std::string wide_text(Wide v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Negating the most negative 128-bit value directly would overflow, so one is added before the
  // negation and again after it, in unsigned arithmetic.
  unsigned __int128 u = neg ? (unsigned __int128)(-(v + 1)) + 1 : (unsigned __int128)v;
  std::string s;
  while (u) {
    s.insert(s.begin(), char('0' + int(u % 10)));
    u /= 10;
  }
  return neg ? "-" + s : s;
}

std::string duration_error(std::string_view text) {
  return "'" + std::string(text) + "' is not a duration literal such as T#5ms";
}

// Sums the number-and-unit parts from left to right: T#1h2m3s is 3600e6 + 120e6 + 3e6 =
// 3723000000. A minus sign is accepted only straight after the '#' and applies to the whole sum.
std::optional<int64_t> parse_duration_us(std::string_view text) {
  if (text.size() > kMaxLiteral) return std::nullopt;
  std::string t = trim(text);
  static const std::regex re(R"((?:T|TIME)#(-)?([0-9_.a-z]+))", std::regex::icase);
  std::smatch m;
  if (!std::regex_match(t, m, re)) return std::nullopt;
  std::string body = lower(without_underscores(m[2].str()));
  // The two-letter units come before "m" and "s" in the alternation. Otherwise "5ms" would match
  // as five minutes and leave an "s" that fits no part.
  static const std::regex part(R"(^([0-9]+(?:\.[0-9]+)?)(ms|us|ns|d|h|m|s))");
  double total = 0;
  bool seen = false;
  auto it = body.cbegin();
  while (it != body.cend()) {
    std::smatch n;
    // The anchor makes each part start where the last one ended, so stray characters between parts
    // refuse the text.
    if (!std::regex_search(it, body.cend(), n, part)) return std::nullopt;
    std::string u = n[2];
    double unit = u == "ms"   ? 1000
                  : u == "us" ? 1
                  : u == "ns" ? 0.001
                  : u == "d"  ? 86400e6
                  : u == "h"  ? 3600e6
                  : u == "m"  ? 60e6
                              : 1e6;
    total += std::strtod(n[1].str().c_str(), nullptr) * unit;
    it += n.length(0);
    seen = true;
  }
  // Keeps the cast to int64 below in range, since 9.2e18 is just under 2^63. Written as a negated
  // "less than", the test would refuse a NaN too.
  if (!seen || !(std::fabs(total) < 9.2e18)) return std::nullopt;
  // Half to even, as the duration's microseconds were always rounded.
  std::fesetround(FE_TONEAREST);
  // A tie goes to the even neighbour: T#2500ns is 2.5 microseconds and becomes 2.
  int64_t us = int64_t(std::nearbyint(total));
  return m[1].matched ? -us : us;
}

// A type prefix such as INT# is accepted but its range is not checked here; the caller compares
// the value with its own target type.
std::optional<Wide> parse_int_literal(std::string_view text) {
  if (text.size() > kMaxLiteral) return std::nullopt;
  std::string t = without_underscores(trim(text));
  static const std::regex based(R"((?:[A-Z]+#)?(16|8|2)#([0-9A-F]+))", std::regex::icase);
  static const std::regex plain(R"((?:[A-Z]+#)?([+-]?[0-9]+))", std::regex::icase);
  std::smatch m;
  // The pattern admits hexadecimal digits for all three bases; digits_in_base then refuses those
  // too large for the base. A based literal takes no sign.
  if (std::regex_match(t, m, based)) return digits_in_base(m[2].str(), std::stoi(m[1]));
  if (std::regex_match(t, m, plain)) {
    std::string d = m[1];
    bool neg = !d.empty() && d[0] == '-';
    if (d[0] == '+' || d[0] == '-') d.erase(0, 1);
    auto v = digits_in_base(d, 10);
    if (!v) return std::nullopt;
    return neg ? -*v : *v;
  }
  return std::nullopt;
}

// An unknown type name is treated as eight bytes and unsigned. The value must already lie in the
// type's range, as nothing is cut off here.
std::string c_int(Wide v, std::string_view type) {
  const ElementaryType* e = elementary(type);
  uint32_t size = e ? e->size : 8;
  bool is_signed = type == "SINT" || type == "INT" || type == "DINT" || type == "LINT" ||
                   type == "TIME" || type == "DATE" || type == "TOD" || type == "DT";
  if (size == 8) {
    // C has no negative constants: the minus is applied to 9223372036854775808, which does not fit
    // a long long. The expression reaches the same value through constants that do fit. DINT has
    // the same problem at 32 bits.
    if (is_signed && v == -(Wide(1) << 63)) return "(-9223372036854775807ll - 1)";
    return wide_text(v) + (is_signed ? "ll" : "ull");
  }
  if (type == "DINT" && v == -(Wide(1) << 31)) return "(-2147483647 - 1)";
  return !is_signed && size == 4 ? wide_text(v) + "u" : wide_text(v);
}

std::string c_string_bytes(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char buf[8];
      // Three digits are written each time because an octal escape ends after three at most. Byte
      // 10 followed by the text "1" gives \0121, which C reads as byte 10 and then '1'.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::optional<std::string> to_latin1(std::string_view s) {
  std::string out;
  for (size_t k = 0; k < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x80) {
      out += char(c);
      ++k;
    } else if ((c & 0xE0) == 0xC0 && k + 1 < s.size() && (s[k + 1] & 0xC0) == 0x80) {
      // Joins five bits of the lead byte and six of the next: C3 A9 gives 0xE9. Results below 0x80
      // are overlong forms and are refused along with those above 0xFF.
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[k + 1]) & 0x3Fu);
      if (cp > 0xFF || cp < 0x80) return std::nullopt;
      out += char(cp);
      k += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string c_string(std::string_view utf8) {
  auto l1 = to_latin1(utf8);
  // Text that fits Latin-1 is written one byte per character; other text keeps its bytes as given
  // instead of failing.
  return c_string_bytes(l1 ? *l1 : utf8);
}

// `type` must name a type that elementary() knows, since the result is used without a test. On
// failure only `error` is filled in and `c` stays empty.
Converted convert_value(std::string_view type, const Value& v) {
  const ElementaryType* e = elementary(type);
  Converted r;
  using K = Value::Kind;
  switch (e->kind) {
    case TypeKind::boolean: {
      bool b;
      // Left empty for values that are not strings, so the TRUE and FALSE comparisons below cannot
      // match them.
      std::string u = v.kind == K::string ? upper(trim(v.s)) : "";
      if (v.kind == K::boolean) {
        b = v.b;
      } else if (v.kind == K::integer && !v.wide && (v.i == 0 || v.i == 1)) {
        b = v.i == 1;
      } else if (u == "TRUE" || u == "FALSE") {
        b = u == "TRUE";
      } else {
        r.error = project::repr(v) + " is not a BOOL (true, false, TRUE, FALSE, 0, 1)";
        return r;
      }
      r.c = b ? "true" : "false";
      r.truth = b;
      return r;
    }
    case TypeKind::sint:
    case TypeKind::uint:
    case TypeKind::bits: {
      Wide x;
      if (v.kind == K::integer) {
        // A value marked wide holds the bits of an unsigned 64-bit number in its signed field: -1
        // there means 18446744073709551615.
        x = v.wide ? Wide(uint64_t(v.i)) : Wide(v.i);
      } else if (v.kind == K::string) {
        auto p = parse_int_literal(v.s);
        if (!p) {
          r.error = "'" + v.s + "' is not an integer literal";
          return r;
        }
        x = *p;
      } else {
        r.error = project::repr(v) + " is not an integer";
        return r;
      }
      Wide lo = 0, hi = 0;
      // The bounds follow from the size in bytes: one byte gives -128 to 127 when signed and 0 to
      // 255 otherwise. Even eight bytes fit, because the shift is done in 128 bits.
      if (e->kind == TypeKind::sint) {
        lo = -(Wide(1) << (8 * e->size - 1));
        hi = (Wide(1) << (8 * e->size - 1)) - 1;
      } else {
        hi = (Wide(1) << (8 * e->size)) - 1;
      }
      if (x < lo || x > hi) {
        r.error = wide_text(x) + " is outside " + std::string(type) + " (" + wide_text(lo) +
                  " to " + wide_text(hi) + ")";
        return r;
      }
      r.c = c_int(x, type);
      return r;
    }
    case TypeKind::real: {
      double x;
      if (v.kind == K::integer) {
        x = v.wide ? double(uint64_t(v.i)) : double(v.i);
      } else if (v.kind == K::floating) {
        x = v.f;
      } else if (v.kind == K::string) {
        std::string t = without_underscores(v.s);
        // Everything up to the last '#' is dropped, so LREAL#1.5 is read as 1.5. The prefix itself
        // is not compared with the type.
        size_t hash = t.rfind('#');
        auto p = parse_float(hash == std::string::npos ? t : t.substr(hash + 1));
        if (!p) {
          r.error = "'" + v.s + "' is not a real literal";
          return r;
        }
        x = *p;
      } else {
        r.error = project::repr(v) + " is not a number";
        return r;
      }
      if (!std::isfinite(x)) {
        r.error = project::repr(v) + " is not finite";
        return r;
      }
      if (type == "REAL" && std::fabs(x) > 3.4028234663852886e38) {
        r.error = project::float_repr(x) + " is outside REAL";
        return r;
      }
      std::string text = project::float_repr(x);
      // A text such as "5" needs the ".0": the suffix added for REAL would otherwise make "5f",
      // which is no C constant.
      if (text.find('e') == std::string::npos && text.find('.') == std::string::npos) {
        text += ".0";
      }
      r.c = type == "REAL" ? text + "f" : text;
      return r;
    }
    case TypeKind::string: {
      if (v.kind != K::string) {
        r.error = project::repr(v) + " is not a string";
        return r;
      }
      auto raw = to_latin1(v.s);
      if (!raw) {
        r.error = "a STRING holds Latin-1 characters only";
        return r;
      }
      // Counted after the conversion to Latin-1, so an accented letter that takes two UTF-8 bytes
      // counts as one character.
      if (raw->size() > 80) {
        r.error = std::to_string(raw->size()) + " characters, a STRING holds at most 80";
        return r;
      }
      r.c = "IEC_STRING{" + c_string_bytes(*raw) + ", " + std::to_string(raw->size()) + "}";
      return r;
    }
    default:
      break;
  }
  // The types not handled in the switch are stored as one 64-bit count. An integer is taken as
  // that count directly, a string must be a literal of the matching kind.
  if (v.kind != K::string && v.kind != K::integer) {
    r.error = project::repr(v) + " is not a " + std::string(type) + " literal";
    return r;
  }
  Wide x;
  if (v.kind == K::integer) {
    x = v.wide ? Wide(uint64_t(v.i)) : Wide(v.i);
  } else if (e->kind == TypeKind::time) {
    auto d = parse_duration_us(v.s);
    if (!d) {
      r.error = duration_error(v.s);
      return r;
    }
    x = *d;
  } else {
    static const std::regex re(R"(([A-Z_]+)#(.*))", std::regex::icase);
    std::string t = trim(v.s);
    std::smatch m;
    std::optional<int64_t> got;
    if (t.size() <= kMaxLiteral && std::regex_match(t, m, re)) {
      std::string prefix = upper(m[1].str()), body = m[2];
      if (e->kind == TypeKind::date && (prefix == "D" || prefix == "DATE")) {
        got = date_us(body);
      } else if (e->kind == TypeKind::tod && (prefix == "TOD" || prefix == "TIME_OF_DAY")) {
        got = tod_us(body);
      } else if (e->kind == TypeKind::dt && (prefix == "DT" || prefix == "DATE_AND_TIME")) {
        // The date takes the first ten characters and a '-' parts it from the time:
        // 1970-01-01-00:00:01 gives 0 + 1000000.
        if (body.size() > 10 && body[10] == '-') {
          auto d = date_us(body.substr(0, 10));
          auto tt = tod_us(body.substr(11));
          if (d && tt) got = *d + *tt;
        }
      }
    }
    if (!got) {
      r.error = "'" + v.s + "' is not a " + std::string(type) + " literal";
      return r;
    }
    x = *got;
  }
  // An integer marked wide can exceed the signed 64-bit range even though the parsed literals
  // cannot.
  if (x < -(Wide(1) << 63) || x >= (Wide(1) << 63)) {
    r.error = wide_text(x) + " is outside " + std::string(type);
    return r;
  }
  r.c = c_int(x, type);
  return r;
}

// There is no target type to convert to, so the shape of the literal decides what is written and
// no type's range is checked.
Converted block_param_value(const Value& v) {
  Converted r;
  using K = Value::Kind;
  if (v.kind == K::boolean) {
    r.c = v.b ? "true" : "false";
    return r;
  }
  if (v.kind == K::integer) {
    Wide x = v.wide ? Wide(uint64_t(v.i)) : Wide(v.i);
    r.c = x >= -(Wide(1) << 31) && x < (Wide(1) << 31) ? wide_text(x) : wide_text(x) + "ll";
    return r;
  }
  if (v.kind == K::floating) {
    if (!std::isfinite(v.f)) {
      r.error = project::repr(v) + " is not finite";
      return r;
    }
    r.c = project::float_repr(v.f);
    return r;
  }
  if (v.kind == K::string) {
    std::string t = trim(v.s);
    std::string u = upper(t);
    if (u == "TRUE" || u == "FALSE") {
      r.c = u == "TRUE" ? "true" : "false";
      return r;
    }
    // Five characters are enough to recognise "TIME#". Text with such a prefix is settled here: a
    // bad duration gets the duration message instead of being tried as a number.
    std::string head = upper(t.substr(0, 5));
    if (head.rfind("T#", 0) == 0 || head.rfind("TIME#", 0) == 0) {
      auto d = parse_duration_us(t);
      if (!d) {
        r.error = duration_error(t);
        return r;
      }
      r.c = std::to_string(*d) + "ll";
      return r;
    }
    // Integers are tried before reals because "42" would match both, and must stay an integer in
    // the C text.
    if (auto i = parse_int_literal(t)) {
      r.c = wide_text(*i);
      return r;
    }
    if (auto f = parse_float(t)) {
      r.c = project::float_repr(*f);
      return r;
    }
  }
  r.error = project::repr(v) + " is not a literal (a number, TRUE/FALSE or T#..)";
  return r;
}

}  // namespace plcc::sema

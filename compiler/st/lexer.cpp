#include "st/lexer.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace plcc::st {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new token kind; a value outside the enum falls through to the generic word at the end.
std::string_view tok_name(Tok t) {
  switch (t) {
    case Tok::end:
      return "end of file";
    case Tok::identifier:
      return "identifier";
    case Tok::integer:
      return "integer literal";
    case Tok::real:
      return "real literal";
    case Tok::boolean:
      return "boolean literal";
    case Tok::duration:
      return "duration literal";
    case Tok::date:
      return "date literal";
    case Tok::tod:
      return "time-of-day literal";
    case Tok::dt:
      return "date-and-time literal";
    case Tok::string:
      return "string literal";
    case Tok::direct:
      return "direct address";
    case Tok::assign:
      return "':='";
    case Tok::out_assign:
      return "'=>'";
    case Tok::colon:
      return "':'";
    case Tok::semicolon:
      return "';'";
    case Tok::comma:
      return "','";
    case Tok::dot:
      return "'.'";
    case Tok::dotdot:
      return "'..'";
    case Tok::lparen:
      return "'('";
    case Tok::rparen:
      return "')'";
    case Tok::lbracket:
      return "'['";
    case Tok::rbracket:
      return "']'";
    case Tok::plus:
      return "'+'";
    case Tok::minus:
      return "'-'";
    case Tok::star:
      return "'*'";
    case Tok::power:
      return "'**'";
    case Tok::slash:
      return "'/'";
    case Tok::amp:
      return "'&'";
    case Tok::eq:
      return "'='";
    case Tok::ne:
      return "'<>'";
    case Tok::lt:
      return "'<'";
    case Tok::le:
      return "'<='";
    case Tok::gt:
      return "'>'";
    case Tok::ge:
      return "'>='";
    case Tok::hash:
      return "'#'";
    case Tok::invalid:
      return "invalid character";
  }
  return "token";
}

// Names must already be upper case. The lower bound is kept as a magnitude because the one for
// LINT, 2^63, does not fit a positive int64. BOOL counts as 0..1, and names that are not integer
// or bit-string types, REAL among them, give nullopt.
std::optional<IntRange> int_range(std::string_view t) {
  constexpr uint64_t one = 1;
  if (t == "BOOL") return IntRange{0, 1};
  if (t == "SINT") return IntRange{128, 127};
  if (t == "INT") return IntRange{32768, 32767};
  if (t == "DINT") return IntRange{one << 31, (one << 31) - 1};
  if (t == "LINT") return IntRange{one << 63, (one << 63) - 1};
  if (t == "USINT" || t == "BYTE") return IntRange{0, 255};
  if (t == "UINT" || t == "WORD") return IntRange{0, 65535};
  if (t == "UDINT" || t == "DWORD") return IntRange{0, (one << 32) - 1};
  if (t == "ULINT" || t == "LWORD") return IntRange{0, ~uint64_t(0)};
  return std::nullopt;
}

// Zero never gets a sign, so a negated 0 prints as 0.
std::string signed_text(bool negative, uint64_t magnitude) {
  return (negative && magnitude != 0 ? "-" : "") + std::to_string(magnitude);
}

// Passing true for the sign works for unsigned types too, since their lower magnitude is 0: INT
// gives -32768..32767 and USINT gives 0..255.
std::string range_text(const IntRange& r) {
  return signed_text(true, r.min_magnitude) + ".." + std::to_string(r.max);
}

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The 99 for a non-digit is larger than any base used here, so one comparison with the base also
// rejects characters that are no digit at all.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Counts days from 1970-01-01, negative before it. The year is taken to start in March, so a leap
// day falls at the end and needs no special case; eras are blocks of 400 years, or 146097 days.
// For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080
// - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int64_t us_per_s = 1000000;
constexpr int64_t us_per_day = 86400 * us_per_s;

// i_ is the state the routines share: each starts reading there and must move it forward, even on
// an error, or run() would loop forever on the same character.
class Lexer {
 public:
  Lexer(const SourceManager& sm, uint32_t file, Diagnostics& d)
      : sm_(sm), file_(file), src_(sm.text(file)), diags_(d) {}

  // The reservation guesses about four characters per token; it only saves reallocations and sets
  // no limit. The token text is a copy, so it does not depend on the source buffer.
  std::vector<Token> run() {
    std::vector<Token> out;
    out.reserve(src_.size() / 4 + 1);
    for (;;) {
      skip_space_and_comments();
      Token t;
      t.pos = pos(i_);
      if (i_ >= src_.size()) {
        t.kind = Tok::end;
        out.push_back(std::move(t));
        return out;
      }
      size_t start = i_;
      lex_one(t);
      t.text = std::string(src_.substr(start, i_ - start));
      out.push_back(std::move(t));
    }
  }

 private:
  SourcePos pos(size_t offset) const { return sm_.position(file_, offset); }
  // Reading past the end yields NUL, so lookahead needs no bounds checks. A real NUL byte in the
  // file looks the same, which is why the end is detected by comparing i_ with the size.
  char at(size_t k) const { return k < src_.size() ? src_[k] : '\0'; }
  char cur() const { return at(i_); }

  void skip_space_and_comments() {
    for (;;) {
      while (i_ < src_.size() && std::isspace(static_cast<unsigned char>(src_[i_]))) ++i_;
      // This comment form nests: in (* a (* b *) c *) the depth goes 1, 2, 1, 0 and only the last
      // *) ends it. Both characters of an opener are consumed together, so (*) does not close
      // itself.
      if (cur() == '(' && at(i_ + 1) == '*') {
        size_t start = i_;
        int depth = 0;
        while (i_ < src_.size()) {
          if (cur() == '(' && at(i_ + 1) == '*') {
            ++depth;
            i_ += 2;
          } else if (cur() == '*' && at(i_ + 1) == ')') {
            i_ += 2;
            if (--depth == 0) break;
          } else {
            ++i_;
          }
        }
        if (depth != 0) diags_.error(pos(start), "comment '(*' is never closed with '*)'");
      } else if (cur() == '/' && at(i_ + 1) == '*') {
        size_t start = i_;
        size_t e = src_.find("*/", i_ + 2);
        if (e == std::string_view::npos) {
          diags_.error(pos(start), "comment '/*' is never closed with '*/'");
          i_ = src_.size();
        } else {
          i_ = e + 2;
        }
      } else if (cur() == '/' && at(i_ + 1) == '/') {
        while (i_ < src_.size() && cur() != '\n') ++i_;
      } else if (cur() == '{') {
        size_t start = i_;
        size_t e = src_.find('}', i_);
        if (e == std::string_view::npos) {
          diags_.error(pos(start), "pragma '{' is never closed with '}'");
          i_ = src_.size();
        } else {
          diags_.warning(pos(start), "pragma ignored: this compiler knows no pragmas");
          i_ = e + 1;
        }
      } else {
        return;
      }
    }
  }

  // Digits of a base with '_' between them; false (reported) when there is none or a digit
  // is not of the base. The magnitude saturates with *overflow set.
  bool digits(int base, uint64_t& value, bool& overflow, size_t at_pos) {
    size_t n = 0;
    // value is reset here but overflow is not, so the caller has to pass it in as false.
    value = 0;
    while (i_ < src_.size()) {
      char c = cur();
      // Underscores are skipped wherever they stand and do not count as digits, so 16#_ still
      // fails the check for at least one digit.
      if (c == '_') {
        ++i_;
        continue;
      }
      int v = digit_value(c);
      // The letter e has digit value 14, so without this stop the exponent of 1e5 would be
      // reported as a bad digit. The two errors below can therefore only arise for bases 2, 8 and
      // 16.
      if (base == 10 && v >= 10) break;  // an exponent or a suffix: the caller decides
      if (v == 99) {
        if (!ident_char(c)) break;
        diags_.error(pos(i_),
                     std::string("'") + c + "' is not a digit of base " + std::to_string(base));
        while (ident_char(cur())) ++i_;
        return false;
      }
      if (v >= base) {
        diags_.error(pos(i_),
                     std::string("'") + c + "' is not a digit of base " + std::to_string(base));
        while (ident_char(cur())) ++i_;
        return false;
      }
      uint64_t ub = uint64_t(base), uv = uint64_t(v);
      // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
      // 1844674407370955161 in base 10, a next digit 5 gives exactly 2^64-1 and is accepted, while
      // 6 sets overflow and leaves value as it was. Scanning continues so that the whole number is
      // consumed.
      if (value > (std::numeric_limits<uint64_t>::max() - uv) / ub) {
        overflow = true;
      } else {
        value = value * ub + uv;
      }
      ++n;
      ++i_;
    }
    if (n == 0) {
      diags_.error(pos(at_pos), "a number needs at least one digit here");
      return false;
    }
    return true;
  }

  // A number at i_: integer (optionally based) or real. Sets t.kind and t.lit.
  void number(Token& t) {
    size_t start = report_at_ != std::string_view::npos ? report_at_ : i_;
    uint64_t v = 0;
    bool overflow = false;
    // Kept apart from start, which may point at a type prefix: the text handed to strtod must
    // begin at the first digit.
    size_t first = i_;
    if (!digits(10, v, overflow, i_)) {
      t.kind = Tok::invalid;
      return;
    }
    // The number just read turns out to be the base: for 16#FF, v is 16 and the second call to
    // digits yields m = 255.
    if (cur() == '#') {
      if (overflow || (v != 2 && v != 8 && v != 16)) {
        diags_.error(pos(start), "a based number has base 2, 8 or 16");
        ++i_;
        while (ident_char(cur())) ++i_;
        t.kind = Tok::invalid;
        return;
      }
      ++i_;
      uint64_t m = 0;
      bool of = false;
      if (!digits(int(v), m, of, i_)) {
        t.kind = Tok::invalid;
        return;
      }
      if (of) {
        diags_.error(pos(start), "integer literal too large: the largest is 18446744073709551615");
        t.kind = Tok::invalid;
        return;
      }
      t.kind = Tok::integer;
      t.lit.magnitude = m;
      t.lit.based = true;
      return;
    }
    bool is_real = false;
    // A digit must follow the dot, so that the range 1..5 is read as 1, '..' and 5 and not as a
    // real number.
    if (cur() == '.' && digit(at(i_ + 1))) {
      is_real = true;
      ++i_;
      while (digit(cur()) || cur() == '_') ++i_;
    }
    // The e is taken only when an exponent really follows; otherwise it stays in place and the
    // next check reports it, as in 5e. Advancing by two passes the e and either the sign or the
    // first digit.
    if ((cur() == 'e' || cur() == 'E') &&
        (digit(at(i_ + 1)) || ((at(i_ + 1) == '+' || at(i_ + 1) == '-') && digit(at(i_ + 2))))) {
      is_real = true;
      i_ += 2;
      while (digit(cur())) ++i_;
    }
    if (ident_char(cur())) {
      diags_.error(pos(i_),
                   "a number cannot be followed directly by '" + std::string(1, cur()) + "'");
      while (ident_char(cur())) ++i_;
      t.kind = Tok::invalid;
      return;
    }
    // Handled before the overflow test, since a real may have more integer digits than 64 bits
    // hold. The text is converted afresh by strtod, which does not accept underscores, so they are
    // dropped first.
    if (is_real) {
      std::string s;
      for (size_t k = first; k < i_; ++k)
        if (src_[k] != '_') s += src_[k];
      t.kind = Tok::real;
      t.lit.real = std::strtod(s.c_str(), nullptr);
      if (!std::isfinite(t.lit.real)) {
        diags_.error(pos(start), "real literal out of range of LREAL (about -1.8e308..1.8e308)");
        t.kind = Tok::invalid;
      }
      return;
    }
    if (overflow) {
      diags_.error(pos(start), "integer literal too large: the largest is 18446744073709551615");
      t.kind = Tok::invalid;
      return;
    }
    t.kind = Tok::integer;
    t.lit.magnitude = v;
  }

  // T#1d2h3m4s5ms6us7ns, fractions on any part, '_' between parts, a leading sign.
  void duration(Token& t, size_t start) {
    bool neg = false;
    if (cur() == '-' || cur() == '+') {
      neg = cur() == '-';
      ++i_;
    }
    // Parts are summed in nanoseconds, in whatever order they come: T#1h30m adds 3600e9 and
    // 1800e9, which ends as 5400000000 microseconds.
    long double total_ns = 0;
    size_t parts = 0;
    while (digit(cur())) {
      size_t num_start = i_;
      while (digit(cur()) || cur() == '_') ++i_;
      if (cur() == '.' && digit(at(i_ + 1))) {
        ++i_;
        while (digit(cur())) ++i_;
      }
      std::string num;
      for (size_t k = num_start; k < i_; ++k)
        if (src_[k] != '_') num += src_[k];
      size_t unit_start = i_;
      while (std::isalpha(static_cast<unsigned char>(cur()))) ++i_;
      std::string unit = upper(src_.substr(unit_start, i_ - unit_start));
      long double scale = 0;
      if (unit == "D")
        scale = 86400e9L;
      else if (unit == "H")
        scale = 3600e9L;
      else if (unit == "M")
        scale = 60e9L;
      else if (unit == "S")
        scale = 1e9L;
      else if (unit == "MS")
        scale = 1e6L;
      else if (unit == "US")
        scale = 1e3L;
      else if (unit == "NS")
        scale = 1;
      // A scale still at zero means that no unit matched. The unit is the full run of letters, so
      // ms is never mistaken for m followed by s.
      if (scale == 0) {
        diags_.error(pos(unit_start),
                     unit.empty() ? "a duration part needs a unit: d, h, m, s, ms, us or ns"
                                  : "'" + std::string(src_.substr(unit_start, i_ - unit_start)) +
                                        "' is not a duration unit: use d, h, m, s, ms, us or ns");
        t.kind = Tok::invalid;
        return;
      }
      total_ns += std::strtold(num.c_str(), nullptr) * scale;
      ++parts;
      if (cur() == '_') ++i_;
    }
    if (parts == 0) {
      diags_.error(pos(start), "a duration needs a value such as T#5s or T#1h30m");
      while (ident_char(cur())) ++i_;
      t.kind = Tok::invalid;
      return;
    }
    long double us = total_ns / 1000;
    // The limit lies just under the int64 maximum of about 9.22e18, because casting a larger
    // floating value to int64 would be undefined.
    if (us > 9.2e18L) {
      diags_.error(pos(start), "duration out of range of TIME (about +-106751 days)");
      t.kind = Tok::invalid;
      return;
    }
    // The cast drops the fraction and the sign is applied afterwards, so both signs round toward
    // zero: T#1500ns gives 1 and T#-1500ns gives -1, each with truncated set.
    int64_t whole = static_cast<int64_t>(us);
    t.lit.truncated = static_cast<long double>(whole) != us;
    t.lit.micros = neg ? -whole : whole;
    t.kind = Tok::duration;
  }

  // Stops after n_max digits and leaves any others for the caller, whose separator check then
  // rejects them: a five-digit year fails because a digit stands where '-' is expected. out is
  // written even when the result is false.
  bool fixed_number(int n_min, int n_max, int64_t& out) {
    int n = 0;
    out = 0;
    while (digit(cur()) && n < n_max) {
      out = out * 10 + (cur() - '0');
      ++i_;
      ++n;
    }
    return n >= n_min;
  }

  bool date_part(int64_t& days, size_t start) {
    int64_t y, m, d;
    if (!fixed_number(4, 4, y) || cur() != '-') return bad_date(start);
    ++i_;
    if (!fixed_number(1, 2, m) || cur() != '-') return bad_date(start);
    ++i_;
    if (!fixed_number(1, 2, d)) return bad_date(start);
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first because it indexes the table. 2024-02-29 passes, as 28 + 1 days
    // are allowed, and 2023-02-29 does not.
    if (m < 1 || m > 12 || d < 1 || d > mdays[m - 1] + (m == 2 && leap(y) ? 1 : 0)) {
      diags_.error(pos(start), "no such date: " + std::to_string(y) + "-" + std::to_string(m) +
                                   "-" + std::to_string(d));
      return false;
    }
    days = days_from_civil(y, unsigned(m), unsigned(d));
    return true;
  }

  bool bad_date(size_t start) {
    diags_.error(pos(start), "a date is written YYYY-MM-DD, as in D#2024-01-31");
    return false;
  }

  // Seconds are optional, so 12:30 means 12:30:00. us is set only on success, and a false result
  // has already been reported.
  bool tod_part(int64_t& us, size_t start) {
    int64_t h, m, s;
    if (!fixed_number(1, 2, h) || cur() != ':') return bad_tod(start);
    ++i_;
    if (!fixed_number(1, 2, m)) return bad_tod(start);
    s = 0;
    int64_t frac_us = 0;
    if (cur() == ':') {
      ++i_;
      if (!fixed_number(1, 2, s)) return bad_tod(start);
      if (cur() == '.' && digit(at(i_ + 1))) {
        ++i_;
        // Each fraction digit is worth a tenth of the one before: .25 gives 2 * 100000 + 5 * 10000
        // = 250000 microseconds. After six digits scale is 0, so further digits are consumed but
        // add nothing.
        int64_t scale = 100000;
        while (digit(cur())) {
          frac_us += (cur() - '0') * scale;
          scale /= 10;
          ++i_;
        }
      }
    }
    if (h > 23 || m > 59 || s > 59) {
      diags_.error(pos(start), "no such time of day: hours 0..23, minutes and seconds 0..59");
      return false;
    }
    us = ((h * 60 + m) * 60 + s) * us_per_s + frac_us;
    return true;
  }

  bool bad_tod(size_t start) {
    diags_.error(pos(start), "a time of day is written HH:MM:SS[.fff], as in TOD#12:30:00");
    return false;
  }

  // Swallows the rest of a malformed literal so that its pieces do not come back as separate
  // tokens with errors of their own. The caller must have reported the problem already.
  void finish_bad(Token& t) {
    while (ident_char(cur()) || cur() == ':' || cur() == '-' || cur() == '.') ++i_;
    t.kind = Tok::invalid;
  }

  // A literal after TYPE# (the type name already read and upper-cased).
  void typed_literal(Token& t, const std::string& type, size_t start) {
    if (type == "T" || type == "TIME" || type == "LTIME") {
      duration(t, start);
      return;
    }
    if (type == "D" || type == "DATE") {
      int64_t days;
      if (!date_part(days, start)) return finish_bad(t);
      t.kind = Tok::date;
      // Dates are stored as microseconds since 1970-01-01: D#2024-01-31 is day 19753, or
      // 1706659200 seconds.
      t.lit.micros = days * us_per_day;
      return;
    }
    if (type == "TOD" || type == "TIME_OF_DAY") {
      int64_t us;
      if (!tod_part(us, start)) return finish_bad(t);
      t.kind = Tok::tod;
      t.lit.micros = us;
      return;
    }
    if (type == "DT" || type == "DATE_AND_TIME") {
      int64_t days, us;
      if (!date_part(days, start)) return finish_bad(t);
      if (cur() != '-') {
        diags_.error(pos(start),
                     "a date and time is written YYYY-MM-DD-HH:MM:SS, as in "
                     "DT#2024-01-31-12:30:00");
        return finish_bad(t);
      }
      ++i_;
      if (!tod_part(us, start)) return finish_bad(t);
      t.kind = Tok::dt;
      t.lit.micros = days * us_per_day + us;
      return;
    }
    t.lit.type = type;
    // Only the words are handled here; BOOL#0 and BOOL#1 take the number path below and become
    // boolean after the range check.
    if (type == "BOOL" && (ident_start(cur()))) {
      size_t w = i_;
      while (ident_char(cur())) ++i_;
      std::string word = upper(src_.substr(w, i_ - w));
      if (word != "TRUE" && word != "FALSE") {
        diags_.error(pos(w), "a BOOL literal is TRUE, FALSE, 0 or 1");
        t.kind = Tok::invalid;
        return;
      }
      t.kind = Tok::boolean;
      t.lit.magnitude = word == "TRUE";
      return;
    }
    bool neg = false;
    if (cur() == '-' || cur() == '+') {
      neg = cur() == '-';
      ++i_;
    }
    if (!digit(cur())) {
      diags_.error(pos(i_), "a number must follow '" + type + "#'");
      return finish_bad(t);
    }
    // Makes errors inside number() point at the type name. It has to be cleared before the early
    // return that follows, or later plain numbers would be reported at this literal.
    report_at_ = start;
    number(t);
    report_at_ = std::string_view::npos;
    if (t.kind == Tok::invalid) return;
    t.lit.negative = neg && (t.kind == Tok::real || t.lit.magnitude != 0);
    if (t.kind == Tok::real) {
      if (neg) t.lit.real = -t.lit.real;
      if (type != "REAL" && type != "LREAL") {
        diags_.error(pos(start), "'" + type + "#' takes an integer, not a real number");
        t.kind = Tok::invalid;
        return;
      }
      if (type == "REAL" && std::fabs(t.lit.real) > std::numeric_limits<float>::max()) {
        diags_.error(pos(start), "literal out of range of REAL (about -3.4e38..3.4e38)");
        t.kind = Tok::invalid;
      }
      return;
    }
    // An integer is accepted for a real type, so REAL#-5 becomes -5.0 with the sign carried by the
    // value itself.
    if (type == "REAL" || type == "LREAL") {
      t.kind = Tok::real;
      t.lit.real = double(t.lit.magnitude) * (neg ? -1 : 1);
      t.lit.negative = false;
      return;
    }
    // Dereferenced without a test: the prefixes that lex_one passes on and that have not returned
    // by now are all known to int_range. A new prefix must be added there or handled above.
    auto r = int_range(type);
    if (!r->contains(neg, t.lit.magnitude)) {
      diags_.error(pos(start), "literal " + signed_text(neg, t.lit.magnitude) +
                                   " out of range of " + type + " (" + range_text(*r) + ")");
      t.kind = Tok::invalid;
      return;
    }
    if (type == "BOOL") t.kind = Tok::boolean;
  }

  void string_literal(Token& t) {
    size_t start = i_;
    char q = cur();
    ++i_;
    std::string text;
    for (;;) {
      // A string cannot span lines. The newline is not consumed, so scanning resumes on the next
      // line after an unclosed string.
      if (i_ >= src_.size() || cur() == '\n') {
        diags_.error(pos(start), "string is never closed with " + std::string(1, q));
        t.kind = Tok::invalid;
        return;
      }
      char c = cur();
      if (c == q) {
        ++i_;
        break;
      }
      if (c == '$') {
        char e = at(i_ + 1);
        char eu = char(std::toupper(static_cast<unsigned char>(e)));
        if (e == '$' || e == '\'' || e == '"') {
          text += e;
          i_ += 2;
        } else if (eu == 'L' || eu == 'N') {
          text += '\n';
          i_ += 2;
        } else if (eu == 'P') {
          text += '\f';
          i_ += 2;
        } else if (eu == 'R') {
          text += '\r';
          i_ += 2;
        } else if (eu == 'T') {
          text += '\t';
          i_ += 2;
        } else if (digit_value(e) < 16 && digit_value(at(i_ + 2)) < 16) {
          text += char(digit_value(e) * 16 + digit_value(at(i_ + 2)));
          i_ += 3;
        } else {
          diags_.error(pos(i_),
                       "unknown escape in a string: use $$ $' $L $N $P $R $T or $hh "
                       "(two hex digits)");
          // Before a newline or the end only the $ is skipped, so the loop still sees the line end
          // and reports the missing quote. Otherwise the bad escape is left out of the text and
          // reading goes on.
          i_ += e == '\0' || e == '\n' ? 1 : 2;
        }
        continue;
      }
      text += c;
      ++i_;
    }
    // Rejected only after the closing quote is found, so the contents are not scanned as code.
    if (q == '"') {
      diags_.error(pos(start), "WSTRING literals are not supported: use '...' for a STRING");
      t.kind = Tok::invalid;
      return;
    }
    // The length is counted after escapes are resolved, so $41 counts as one character.
    if (text.size() > 80) {
      diags_.error(pos(start), "string literal of " + std::to_string(text.size()) +
                                   " characters: a STRING holds at most 80");
      t.kind = Tok::invalid;
      return;
    }
    t.kind = Tok::string;
    t.lit.text = std::move(text);
  }

  // Checks only the form of the address and decodes nothing; the characters stay available in the
  // token text that run() fills in.
  void direct(Token& t) {
    size_t start = i_;
    ++i_;
    char area = char(std::toupper(static_cast<unsigned char>(cur())));
    if (area == 'X' && digit(at(i_ + 1))) {  // bit access w.%X3
      ++i_;
      while (digit(cur())) ++i_;
      t.kind = Tok::direct;
      return;
    }
    if (area != 'I' && area != 'Q' && area != 'M') {
      diags_.error(pos(start), "a direct address starts %I, %Q or %M, as in %IX0.3 or %QW2");
      while (ident_char(cur()) || cur() == '.') ++i_;
      t.kind = Tok::invalid;
      return;
    }
    ++i_;
    if (cur() == '*') {
      ++i_;
      t.kind = Tok::direct;
      return;
    }
    char size = char(std::toupper(static_cast<unsigned char>(cur())));
    // The size letter is optional: both %IX0.3 and %I0.3 are accepted.
    if (size == 'X' || size == 'B' || size == 'W' || size == 'D' || size == 'L') ++i_;
    if (!digit(cur())) {
      diags_.error(pos(start), "a direct address needs a number, as in %IX0.3 or %QW2");
      while (ident_char(cur()) || cur() == '.') ++i_;
      t.kind = Tok::invalid;
      return;
    }
    while (digit(cur()) || (cur() == '.' && digit(at(i_ + 1)))) ++i_;
    t.kind = Tok::direct;
  }

  void lex_one(Token& t) {
    size_t start = i_;
    char c = cur();
    if (ident_start(c)) {
      while (ident_char(cur())) ++i_;
      t.upper = upper(src_.substr(start, i_ - start));
      if (t.upper == "TRUE" || t.upper == "FALSE") {
        t.kind = Tok::boolean;
        t.lit.magnitude = t.upper == "TRUE";
        return;
      }
      static const char* const prefixes[] = {
          "T",           "TIME", "LTIME",         "D",     "DATE",  "TOD",
          "TIME_OF_DAY", "DT",   "DATE_AND_TIME", "BOOL",  "SINT",  "INT",
          "DINT",        "LINT", "USINT",         "UINT",  "UDINT", "ULINT",
          "BYTE",        "WORD", "DWORD",         "LWORD", "REAL",  "LREAL"};
      // The # is consumed only directly after a known type name. For Colour#Red the identifier
      // ends here, and # and Red follow as tokens of their own.
      if (cur() == '#') {
        for (const char* p : prefixes) {
          if (t.upper == p) {
            ++i_;
            typed_literal(t, t.upper, start);
            // Cleared only now because typed_literal holds a reference to this very string as its
            // type argument.
            t.upper.clear();
            return;
          }
        }
      }
      // Keywords get no kind of their own: IF arrives as an identifier, recognisable by its
      // upper-case form.
      t.kind = Tok::identifier;
      return;
    }
    if (digit(c)) {
      number(t);
      return;
    }
    // Two-character operators must be tried before the single ones, or := would split into ':' and
    // '='.
    auto two = [&](char a, char b) { return c == a && at(i_ + 1) == b; };
    if (two(':', '=')) return op(t, Tok::assign, 2);
    if (two('=', '>')) return op(t, Tok::out_assign, 2);
    if (two('*', '*')) return op(t, Tok::power, 2);
    if (two('.', '.')) return op(t, Tok::dotdot, 2);
    if (two('<', '>')) return op(t, Tok::ne, 2);
    if (two('<', '=')) return op(t, Tok::le, 2);
    if (two('>', '=')) return op(t, Tok::ge, 2);
    switch (c) {
      case ':':
        return op(t, Tok::colon, 1);
      case ';':
        return op(t, Tok::semicolon, 1);
      case ',':
        return op(t, Tok::comma, 1);
      case '.':
        return op(t, Tok::dot, 1);
      case '(':
        return op(t, Tok::lparen, 1);
      case ')':
        return op(t, Tok::rparen, 1);
      case '[':
        return op(t, Tok::lbracket, 1);
      case ']':
        return op(t, Tok::rbracket, 1);
      case '+':
        return op(t, Tok::plus, 1);
      case '-':
        return op(t, Tok::minus, 1);
      case '*':
        return op(t, Tok::star, 1);
      case '/':
        return op(t, Tok::slash, 1);
      case '&':
        return op(t, Tok::amp, 1);
      case '=':
        return op(t, Tok::eq, 1);
      case '<':
        return op(t, Tok::lt, 1);
      case '>':
        return op(t, Tok::gt, 1);
      case '#':
        return op(t, Tok::hash, 1);
      case '\'':
      case '"':
        return string_literal(t);
      case '%':
        return direct(t);
      default:
        break;
    }
    unsigned char u = static_cast<unsigned char>(c);
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", u);
    diags_.error(pos(i_), std::isprint(u) ? "unexpected character '" + std::string(1, c) + "'"
                                          : std::string("unexpected byte ") + buf);
    // One byte is skipped per error, so a character encoded in several bytes outside a string or
    // comment is reported once for each byte.
    ++i_;
    t.kind = Tok::invalid;
  }

  void op(Token& t, Tok k, size_t n) {
    t.kind = k;
    i_ += n;
  }

  const SourceManager& sm_;
  uint32_t file_;
  // A view into the source manager's text, which must stay unchanged while the lexer runs.
  std::string_view src_;
  Diagnostics& diags_;
  size_t i_ = 0;
  size_t report_at_ = std::string_view::npos;  // where a typed literal's messages point
};

}  // namespace

std::vector<Token> lex(const SourceManager& sources, uint32_t file, Diagnostics& diags) {
  return Lexer(sources, file, diags).run();
}

}  // namespace plcc::st

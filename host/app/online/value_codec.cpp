/*
 * Converts the little-endian bytes of IEC variables to JSON and back, led by one table of type
 * names and sizes. decode_value gathers the bytes into a 64-bit word and picks a rendering by
 * type; encode_value goes the other way and writes its output only once the value has been
 * accepted. Literals of dates and times are read by small helpers that each take their part off
 * the front of a string_view, so a parse succeeds only when nothing is left over. No state is kept
 * between calls.
 */
#include "app/online/value_codec.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/civil_date.h"

namespace plc::host::online {
namespace {

struct TypeRow {
  IecType type;
  const char* name;
  uint32_t size;
};

// Names and sizes are looked up here, front to back. kUnknown has no row, so it gets an empty name
// and size 0. The time types are 64-bit counts of microseconds, hence 8 bytes; STRING is 81 bytes
// of body and one length byte, 82 in all.
constexpr TypeRow kTypes[] = {
    {IecType::kBool, "BOOL", 1},   {IecType::kSint, "SINT", 1},      {IecType::kInt, "INT", 2},
    {IecType::kDint, "DINT", 4},   {IecType::kLint, "LINT", 8},      {IecType::kUsint, "USINT", 1},
    {IecType::kUint, "UINT", 2},   {IecType::kUdint, "UDINT", 4},    {IecType::kUlint, "ULINT", 8},
    {IecType::kByte, "BYTE", 1},   {IecType::kWord, "WORD", 2},      {IecType::kDword, "DWORD", 4},
    {IecType::kLword, "LWORD", 8}, {IecType::kReal, "REAL", 4},      {IecType::kLreal, "LREAL", 8},
    {IecType::kTime, "TIME", 8},   {IecType::kDate, "DATE", 8},      {IecType::kTod, "TOD", 8},
    {IecType::kDt, "DT", 8},       {IecType::kString, "STRING", 82},
};

// Size of the body and, since the length byte follows it, also the index of that byte.
constexpr size_t kStringBody = 81;
// One less than the body, so even the longest text is followed by a zero byte.
constexpr size_t kStringMax = 80;
constexpr int64_t kUsPerDay = 86'400'000'000;

bool is_signed(IecType t) {
  return t == IecType::kSint || t == IecType::kInt || t == IecType::kDint || t == IecType::kLint;
}
// The bit strings BYTE to LWORD count as unsigned integers: a WORD takes 0 to 65535 just as a UINT
// does.
bool is_unsigned(IecType t) {
  switch (t) {
    case IecType::kUsint:
    case IecType::kUint:
    case IecType::kUdint:
    case IecType::kUlint:
    case IecType::kByte:
    case IecType::kWord:
    case IecType::kDword:
    case IecType::kLword:
      return true;
    default:
      return false;
  }
}
// These four share one storage form, a signed 64-bit count of microseconds, and differ in how it
// is written as text.
bool is_time_like(IecType t) {
  return t == IecType::kTime || t == IecType::kDate || t == IecType::kTod || t == IecType::kDt;
}

// Shifts by position, so the result does not depend on the host's byte order: 34 12 gives 0x1234.
// The caller must ensure that `b` holds n bytes and that n is at most 8, as neither is checked.
uint64_t load_le(const std::vector<uint8_t>& b, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}
// Replaces the old contents of *out. Bits above n bytes are dropped, which is what turns a
// negative number cast to 64 bits into its narrow form: -2 in two bytes is FE FF.
void store_le(uint64_t v, size_t n, std::vector<uint8_t>* out) {
  out->assign(n, 0);
  for (size_t i = 0; i < n; ++i) (*out)[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Flips the sign bit, then subtracts its weight. For one byte FE: 0xFE ^ 0x80 is 126, and 126 -
// 128 is -2. Bits of `v` above n bytes must be zero, as load_le leaves them.
int64_t sign_extend(uint64_t v, size_t n) {
  // At 8 bytes the cast alone gives the signed value; the subtraction below would overflow for a
  // negative one.
  if (n >= 8) return static_cast<int64_t>(v);
  const uint64_t sign = uint64_t{1} << (8 * n - 1);
  return static_cast<int64_t>((v ^ sign)) - static_cast<int64_t>(sign);
}

// Ignores case in the text, but the prefixes themselves must be given in capitals. Without a match
// the view stays as it was.
bool eat_prefix(std::string_view* t, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes) {
    const size_t n = std::strlen(p);
    if (t->size() < n) continue;
    bool eq = true;
    for (size_t i = 0; i < n; ++i) {
      if (std::toupper(static_cast<unsigned char>((*t)[i])) != p[i]) eq = false;
    }
    if (eq) {
      t->remove_prefix(n);
      return true;
    }
  }
  return false;
}

// Unsigned decimal digits (underscores between digits allowed, as IEC literals do). More
// digits than 64 bits hold are read to their end and set *overflow (the value saturates).
bool read_uint(std::string_view* t, uint64_t* out, size_t* digits = nullptr,
               bool* overflow = nullptr) {
  uint64_t v = 0;
  size_t n = 0;
  bool over = false;
  // An underscore belongs to the number once a digit has been read; one in front stops the loop
  // with n at 0, and the call fails.
  while (!t->empty() &&
         (std::isdigit(static_cast<unsigned char>((*t)[0])) || ((*t)[0] == '_' && n > 0))) {
    if ((*t)[0] != '_') {
      const uint64_t d = static_cast<uint64_t>((*t)[0] - '0');
      // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161 the
      // digit 5 still fits (it gives the 64-bit maximum) and 6 does not.
      if (over || v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        over = true;
        v = std::numeric_limits<uint64_t>::max();
      } else {
        v = v * 10 + d;
      }
      // Counts digits without the underscores; parse_time derives the scale of a fraction from it.
      ++n;
    }
    t->remove_prefix(1);
  }
  if (digits != nullptr) *digits = n;
  if (overflow != nullptr) *overflow = over;
  *out = v;
  // Overflow counts as failure only for a caller that passes no flag. One that does gets true and
  // must look at the flag before using the value.
  return n > 0 && (overflow != nullptr || !over);
}

// Fixed-width field of the date and time literals.
bool read_field(std::string_view* t, size_t width, int64_t min, int64_t max, int64_t* out) {
  // The exact width is demanded, so 2024-3-01 fails at its month. On failure neither the view nor
  // *out changes.
  if (t->size() < width) return false;
  int64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    if (!std::isdigit(static_cast<unsigned char>((*t)[i]))) return false;
    v = v * 10 + ((*t)[i] - '0');
  }
  if (v < min || v > max) return false;
  t->remove_prefix(width);
  *out = v;
  return true;
}

// Callers ignore the result where the character is optional, as parse_time does with '_'.
bool eat(std::string_view* t, char c) {
  if (t->empty() || (*t)[0] != c) return false;
  t->remove_prefix(1);
  return true;
}

// Division in C++ rounds toward zero, which would put times just before 1970 on day 0. One
// microsecond before it, -1 / kUsPerDay is 0 and the correction makes it day -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string two(int64_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(v));
  return buf;
}

// HH:MM:SS with the fraction of a second when nonzero (trailing zeros dropped).
std::string clock_text(int64_t us_of_day) {
  // The input must lie within one day and not be negative; format_tod tests that and split_days
  // ensures it. 45015250000 gives s = 45015 and frac = 250000, shown as 12:30:15.25.
  const int64_t s = us_of_day / 1'000'000;
  int64_t frac = us_of_day % 1'000'000;
  std::string out = two(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60);
  if (frac != 0) {
    char buf[8];
    // The leading zeros carry the value: 500 us becomes "000500" and then ".0005", where a plain
    // 500 would read as half a second.
    std::snprintf(buf, sizeof buf, "%06d", static_cast<int>(frac));
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// Takes whatever day a stored count gives, so the year may be outside 0000 to 9999. The extreme
// 64-bit counts are about 106.75 million days from 1970, a six-digit year, which the buffer holds.
// Such a text is for display and is not accepted back as a literal.
std::string date_text(int64_t days) {
  int64_t y, m, d;
  civil_from_days(days, &y, &m, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(y), static_cast<int>(m),
                static_cast<int>(d));
  return buf;
}

// A year beyond four digits or an hour beyond 23 is out of the type's range (*out_of_range),
// any other deviation a malformed literal.
bool read_date(std::string_view* t, int64_t* days, bool* out_of_range) {
  // The digits are counted first, so a year that is too long can be told from one that is
  // malformed.
  size_t year_digits = 0;
  while (year_digits < t->size() && std::isdigit(static_cast<unsigned char>((*t)[year_digits]))) {
    ++year_digits;
  }
  int64_t y = 0, m, d;
  if (year_digits > 4) {
    *out_of_range = true;
    // Reading goes on after the long year, so a bad month or day behind it still makes the literal
    // malformed rather than out of range.
    t->remove_prefix(year_digits);
  } else if (!read_field(t, 4, 0, 9999, &y)) {
    return false;
  }
  if (!eat(t, '-') || !read_field(t, 2, 1, 12, &m) || !eat(t, '-') ||
      !read_field(t, 2, 1, 31, &d)) {
    return false;
  }
  // True here means well formed only: *days has not been set, so the caller must test the flag
  // before using it.
  if (*out_of_range) return true;
  // Reject days a month does not have (2023-02-30).
  int64_t y2, m2, d2;
  const int64_t z = days_from_civil(y, m, d);
  civil_from_days(z, &y2, &m2, &d2);
  // A day past the end of its month comes back as another date, so comparing the fields finds it
  // without a table of month lengths.
  if (y2 != y || m2 != m || d2 != d) return false;
  *days = z;
  return true;
}

// Hours are read up to 99 so that 24:00:00 is reported as out of range, while minute or second 60
// is malformed. *us is set even when the flag is, and must not be used then.
bool read_clock(std::string_view* t, int64_t* us, bool* out_of_range) {
  int64_t h, mi, s;
  if (!read_field(t, 2, 0, 99, &h) || !eat(t, ':') || !read_field(t, 2, 0, 59, &mi) ||
      !eat(t, ':') || !read_field(t, 2, 0, 59, &s)) {
    return false;
  }
  if (h > 23) *out_of_range = true;
  int64_t frac = 0;
  if (eat(t, '.')) {
    size_t n = 0;
    // Weight of the next digit in microseconds: ".25" adds 2 * 100000 and 5 * 10000, which is
    // 250000.
    int64_t scale = 100'000;
    // A seventh digit is refused even if it is zero. parse_time differs: it takes up to nine
    // digits as long as the result is a whole microsecond.
    while (!t->empty() && std::isdigit(static_cast<unsigned char>((*t)[0]))) {
      if (n >= 6) return false;  // finer than a microsecond
      frac += ((*t)[0] - '0') * scale;
      scale /= 10;
      ++n;
      t->remove_prefix(1);
    }
    if (n == 0) return false;
  }
  *us = ((h * 60 + mi) * 60 + s) * 1'000'000 + frac;
  return true;
}

// The day and the microsecond of that day (0 <= us_of_day < one day) of any 64-bit count,
// without a product that could leave 64 bits.
void split_days(int64_t us, int64_t* days, int64_t* us_of_day) {
  // The remainder takes the sign of `us`, so a negative one is moved up by a day to match the
  // floored day: -1 becomes day -1 and 86399999999, the last microsecond of 1969.
  int64_t rem = us % kUsPerDay;
  if (rem < 0) rem += kUsPerDay;
  *days = floor_div(us, kUsPerDay);
  *us_of_day = rem;
}

// The result is false whatever is stored, so a parse function can set the flag and fail in one
// return statement. The flag pointer may be null.
bool set_range_flag(bool* flag, bool value) {
  if (flag != nullptr) *flag = value;
  return false;
}

}  // namespace

// The match is exact, including case. The two long names are aliases outside the table, so
// iec_type_name gives TOD and DT for them.
IecType iec_type_from_name(std::string_view name) {
  if (name == "TIME_OF_DAY") return IecType::kTod;
  if (name == "DATE_AND_TIME") return IecType::kDt;
  for (const TypeRow& r : kTypes) {
    if (name == r.name) return r.type;
  }
  return IecType::kUnknown;
}

const char* iec_type_name(IecType type) {
  for (const TypeRow& r : kTypes) {
    if (r.type == type) return r.name;
  }
  return "";
}

uint32_t iec_type_size(IecType type) {
  for (const TypeRow& r : kTypes) {
    if (r.type == type) return r.size;
  }
  return 0;
}

// True for all types but STRING and kUnknown. numeric_value depends on this: what passes is at
// most 8 bytes long and fits load_le.
bool iec_type_is_numeric(IecType type) {
  return type == IecType::kBool || is_signed(type) || is_unsigned(type) || type == IecType::kReal ||
         type == IecType::kLreal || is_time_like(type);
}

// Digits follow memory order, not value order: a two-byte 0x1234 lies as 34 12 and shows as
// "3412".
std::string hex_text(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

namespace {
template <typename T>
std::string shortest_text(T v) {
  // NaN and the infinities are handled first because to_chars would spell them in its own way, not
  // as the strings encode_value accepts.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating zero, so the end has to come from r.ptr.
  return std::string(buf, r.ptr);
}
}  // namespace

std::string format_real(float v) { return shortest_text(v); }
std::string format_lreal(double v) { return shortest_text(v); }

// Goes from float to its shortest digits and from those to double. The result may differ from the
// exact widening in its low bits, but the last check makes sure that it rounds back to `v`.
double real_as_double(float v) {
  if (!std::isfinite(v)) return v;
  const std::string text = shortest_text(v);
  double d = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  // Reading the text as a double and rounding that to float could, in principle, land on the
  // neighbour; then the exact widening is the value that still reads back right.
  if (r.ec != std::errc() || static_cast<float>(d) != v) return static_cast<double>(v);
  return d;
}

// Has no error result: a byte count that does not fit the type falls back to hex, so a caller can
// always show something.
nlohmann::json decode_value(IecType type, const std::vector<uint8_t>& bytes) {
  const uint32_t size = iec_type_size(type);
  if (type == IecType::kUnknown || bytes.size() != size) {
    return hex_text(bytes.data(), bytes.size());
  }
  // A STRING does not fit in 64 bits; `raw` stays 0 for it and its case reads the bytes directly.
  const uint64_t raw = size <= 8 ? load_le(bytes, size) : 0;
  switch (type) {
    case IecType::kBool:
      // Any bit set in the byte counts as true, though encode_value itself writes only 0 or 1.
      return raw != 0;
    case IecType::kLint:
      return std::to_string(static_cast<int64_t>(raw));
    case IecType::kUlint:
    case IecType::kLword:
      return std::to_string(raw);
    case IecType::kReal:
    case IecType::kLreal: {
      double v;
      if (type == IecType::kReal) {
        float f;
        // Narrowed to 32 bits before the copy, so that the four bytes copied are the right ones on
        // any host byte order.
        const uint32_t r32 = static_cast<uint32_t>(raw);
        std::memcpy(&f, &r32, 4);
        v = real_as_double(f);
      } else {
        std::memcpy(&v, &raw, 8);
      }
      // JSON has no such numbers and nlohmann would write null, so they go out as the strings that
      // encode_value reads back.
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
      return v;
    }
    case IecType::kTime:
      return format_time(static_cast<int64_t>(raw));
    case IecType::kDate:
      return format_date(static_cast<int64_t>(raw));
    case IecType::kTod:
      return format_tod(static_cast<int64_t>(raw));
    case IecType::kDt:
      return format_dt(static_cast<int64_t>(raw));
    case IecType::kString: {
      // The length byte comes from memory and can be up to 255, so it is capped at 80 before use.
      // The text also ends at the first zero byte, if that comes earlier.
      const size_t len = std::min<size_t>(bytes[kStringBody], kStringMax);
      size_t n = 0;
      while (n < len && bytes[n] != 0) ++n;
      // Bytes that are not valid UTF-8 would make the JSON writer throw: show them as \xNN.
      std::string s(reinterpret_cast<const char*>(bytes.data()), n);
      // The dump serves as the UTF-8 check alone; its text is thrown away.
      try {
        (void)nlohmann::json(s).dump();
        return s;
      } catch (const nlohmann::json::exception&) {
        std::string safe;
        // Once one sequence is invalid, all bytes from 0x80 up are escaped, also those of valid
        // characters in the same text. The escapes are plain characters, so writing this text back
        // does not restore the original bytes.
        for (unsigned char c : s) {
          if (c < 0x80) {
            safe += static_cast<char>(c);
          } else {
            safe += "\\x" + hex_text(&c, 1);
          }
        }
        return safe;
      }
    }
    default:
      // LINT has been handled above, so SINT, INT and DINT get here: an INT of FE FF becomes
      // 0xFFFE and then -2.
      if (is_signed(type)) return sign_extend(raw, size);
      return raw;
  }
}

std::string encode_value(IecType type, uint32_t size, const nlohmann::json& value,
                         std::vector<uint8_t>* out) {
  const char* name = iec_type_name(type);
  // A size that disagrees with the type is treated like an unknown type. From here on `size` is
  // therefore the table's size for `type`.
  if (type == IecType::kUnknown || iec_type_size(type) != size) {
    // Raw bytes as hex, exactly the variable's size.
    if (!value.is_string()) return "a hex string of " + std::to_string(size) + " bytes expected";
    const std::string& s = value.get_ref<const std::string&>();
    // Widened before doubling, so a large size cannot wrap in 32 bits.
    if (s.size() != 2 * static_cast<size_t>(size)) {
      return "a hex string of " + std::to_string(size) + " bytes expected";
    }
    std::vector<uint8_t> raw(size, 0);
    for (size_t i = 0; i < size; ++i) {
      unsigned v = 0;
      for (size_t k = 0; k < 2; ++k) {
        // The first character is the high half of the byte: "3F" gives 3 * 16 + 15 = 63.
        const char c = s[2 * i + k];
        const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                  : -1;
        if (d < 0) return "not a hex string";
        v = v * 16 + static_cast<unsigned>(d);
      }
      raw[i] = static_cast<uint8_t>(v);
    }
    *out = std::move(raw);
    return {};
  }
  if (type == IecType::kBool) {
    if (value.is_boolean()) {
      store_le(value.get<bool>() ? 1 : 0, 1, out);
      return {};
    }
    // The integers 0 and 1 are accepted as well; 2 is refused, and so is 1.0, which nlohmann holds
    // as a float.
    if (value.is_number_integer() && (value == 0 || value == 1)) {
      store_le(value.get<int64_t>() != 0, 1, out);
      return {};
    }
    return "not a BOOL (true or false)";
  }
  if (is_signed(type) || is_unsigned(type)) {
    // Integers as JSON integers or decimal strings; never a fraction or a wrapped value.
    const int bits = static_cast<int>(size * 8);
    std::string range;
    if (is_signed(type)) {
      // For INT, 1 << 15 gives -32768 to 32767. The 64-bit limits are taken separately because 1
      // << 63 does not fit int64_t.
      const int64_t lo =
          bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
      const int64_t hi =
          bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
      range = std::string("out of range for ") + name + " (" + std::to_string(lo) + " to " +
              std::to_string(hi) + ")";
      int64_t v = 0;
      // Must come before the test for integers, which is true for unsigned values too:
      // get<int64_t> would turn 2^63 into a negative number.
      if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(hi)) return range;
        v = static_cast<int64_t>(value.get<uint64_t>());
      } else if (value.is_number_integer()) {
        v = value.get<int64_t>();
      } else if (value.is_string()) {
        std::string_view t = value.get_ref<const std::string&>();
        const bool neg = eat(&t, '-');
        uint64_t mag = 0;
        bool over = false;
        // With a flag passed, too many digits still count as an integer, so a 30-digit number is
        // refused with the range and "12x" as not an integer.
        if (!read_uint(&t, &mag, nullptr, &over) || !t.empty()) {
          return std::string("not an integer for ") + name;
        }
        if (over) return range;
        // The negative side reaches one further: 2^63 is a valid magnitude after a minus sign
        // only.
        if (neg ? mag > uint64_t{1} << 63 : mag > static_cast<uint64_t>(INT64_MAX)) return range;
        // Negated as unsigned, so the magnitude 2^63 becomes the smallest int64_t without a signed
        // overflow.
        v = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
      } else {
        return std::string("not an integer for ") + name;
      }
      // The checks above cover 64 bits; this one applies the type's own width, so 40000 is refused
      // for an INT.
      if (v < lo || v > hi) return range;
      store_le(static_cast<uint64_t>(v), size, out);
    } else {
      const uint64_t hi =
          bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
      range = std::string("out of range for ") + name + " (0 to " + std::to_string(hi) + ")";
      uint64_t v = 0;
      if (value.is_number_unsigned()) {
        v = value.get<uint64_t>();
      } else if (value.is_number_integer()) {
        // A JSON value built in code can hold a positive number as signed, so only the sign
        // decides here.
        if (value.get<int64_t>() < 0) return range;
        v = static_cast<uint64_t>(value.get<int64_t>());
      } else if (value.is_string()) {
        std::string_view t = value.get_ref<const std::string&>();
        // A leading minus is answered with the range and not as a malformed number; "-0" is
        // refused too.
        if (!t.empty() && t[0] == '-') return range;
        bool over = false;
        if (!read_uint(&t, &v, nullptr, &over) || !t.empty()) {
          return std::string("not an integer for ") + name;
        }
        if (over) return range;
      } else {
        return std::string("not an integer for ") + name;
      }
      if (v > hi) return range;
      store_le(v, size, out);
    }
    return {};
  }
  if (type == IecType::kReal || type == IecType::kLreal) {
    double v = 0;
    // JSON integers are accepted as well; those past 2^53 may be rounded by the conversion to
    // double.
    if (value.is_number()) {
      v = value.get<double>();
    } else if (value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      // The three spellings are those decode_value emits, matched with their case. Digits inside a
      // string are refused.
      if (s == "NaN") {
        v = std::numeric_limits<double>::quiet_NaN();
      } else if (s == "Inf") {
        v = std::numeric_limits<double>::infinity();
      } else if (s == "-Inf") {
        v = -std::numeric_limits<double>::infinity();
      } else {
        return std::string("not a number for ") + name + " (a number, \"NaN\", \"Inf\", \"-Inf\")";
      }
    } else {
      return std::string("not a number for ") + name + " (a number, \"NaN\", \"Inf\", \"-Inf\")";
    }
    if (type == IecType::kReal) {
      // A number just above the largest REAL still rounds to it (3.4028235e+38, its shortest
      // text, reads as such a double); from halfway to the next power of two on it would be
      // infinite.
      constexpr double kRealRoundsToInfinity = 0x1.ffffffp+127;
      // Only finite input is tested, so an infinity asked for by name is still stored.
      if (std::isfinite(v) && std::fabs(v) >= kRealRoundsToInfinity) {
        return "out of range for REAL";
      }
      const float f = static_cast<float>(v);
      uint32_t r;
      std::memcpy(&r, &f, 4);
      store_le(r, 4, out);
    } else {
      uint64_t r;
      std::memcpy(&r, &v, 8);
      store_le(r, 8, out);
    }
    return {};
  }
  if (is_time_like(type)) {
    if (!value.is_string()) return std::string("not a ") + name + " literal";
    const std::string& s = value.get_ref<const std::string&>();
    int64_t us = 0;
    bool ok = false;
    bool out_of_range = false;
    const char* example = "";
    switch (type) {
      case IecType::kTime:
        ok = parse_time(s, &us, &out_of_range);
        example = "T#1s500ms";
        break;
      case IecType::kDate:
        ok = parse_date(s, &us, &out_of_range);
        example = "D#2024-03-01";
        break;
      case IecType::kTod:
        ok = parse_tod(s, &us, &out_of_range);
        example = "TOD#12:30:15.25";
        break;
      default:
        ok = parse_dt(s, &us, &out_of_range);
        example = "DT#2024-03-01-12:30:15";
        break;
    }
    // Tested before `ok`, because the parse functions return false for both kinds of failure and
    // only the flag tells them apart.
    if (out_of_range) {
      return std::string("out of range for ") + name + " (" + literal_range(type) + ")";
    }
    if (!ok) return std::string("not a ") + name + " literal (like " + example + ")";
    store_le(static_cast<uint64_t>(us), 8, out);
    return {};
  }
  // STRING: body of 81 bytes (text then zeros), then the length byte.
  if (!value.is_string()) return "not a STRING";
  const std::string& s = value.get_ref<const std::string&>();
  // The limit is in bytes, not characters: an accented letter in UTF-8 takes two or more.
  if (s.size() > kStringMax) {
    return "STRING longer than 80 bytes (" + std::to_string(s.size()) + ")";
  }
  // decode_value stops at the first zero, so text behind one could not be read back.
  if (s.find('\0') != std::string::npos) return "STRING with a zero byte";
  // Clears the whole variable first, so nothing undefined or left from an older text remains
  // behind the new one.
  out->assign(size, 0);
  std::memcpy(out->data(), s.data(), s.size());
  (*out)[kStringBody] = static_cast<uint8_t>(s.size());
  return {};
}

// Time types give their count of microseconds. A double is exact up to 2^53, so larger 64-bit
// integers are rounded.
std::optional<double> numeric_value(IecType type, const std::vector<uint8_t>& bytes) {
  const uint32_t size = iec_type_size(type);
  if (!iec_type_is_numeric(type) || bytes.size() != size) return std::nullopt;
  const uint64_t raw = load_le(bytes, size);
  if (type == IecType::kReal) {
    float f;
    const uint32_t r = static_cast<uint32_t>(raw);
    std::memcpy(&f, &r, 4);
    // This is the exact widening, not real_as_double: a REAL of 64.76 gives 64.76000213623047
    // here.
    return f;
  }
  if (type == IecType::kLreal) {
    double d;
    std::memcpy(&d, &raw, 8);
    return d;
  }
  if (is_signed(type) || is_time_like(type)) return static_cast<double>(sign_extend(raw, size));
  return static_cast<double>(raw);
}

std::string format_time(int64_t us) {
  std::string out = "T#";
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t mag = us < 0 ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  if (us < 0) out += '-';
  // Zero reaches none of the units below and would leave a bare "T#", which parse_time refuses.
  if (mag == 0) return out + "0s";
  struct Unit {
    uint64_t us;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{86'400'000'000, "d"}, {3'600'000'000, "h"}, {60'000'000, "m"},
                                    {1'000'000, "s"},      {1'000, "ms"},        {1, "us"}};
  // Takes out the largest unit first and skips those that are zero: 1500000 becomes 1s500ms. The
  // falling order is the one parse_time demands.
  for (const Unit& u : kUnits) {
    if (mag >= u.us) {
      out += std::to_string(mag / u.us) + u.name;
      mag %= u.us;
    }
  }
  return out;
}

bool parse_time(std::string_view t, int64_t* us, bool* out_of_range) {
  if (out_of_range != nullptr) *out_of_range = false;
  if (!eat_prefix(&t, {"TIME#", "T#"})) return false;
  // One sign covers the whole literal; a minus in front of a later unit fails as a missing digit.
  const bool neg = eat(&t, '-');
  if (t.empty()) return false;
  // Units in falling order, each at most once; a fraction only on the last one.
  struct Unit {
    const char* name;
    uint64_t us;
  };
  // Searched for the first name that fits, which is why ms stands before m. The falling order of
  // units in a literal is enforced through last_unit, not by this order.
  static constexpr Unit kUnits[] = {{"d", 86'400'000'000}, {"h", 3'600'000'000},
                                    {"ms", 1'000},         {"us", 1},
                                    {"m", 60'000'000},     {"s", 1'000'000}};
  // Every step is checked: a sum beyond 64 bits is out of range, never wrapped. The text is
  // read to its end first so that a malformed literal is reported as such.
  uint64_t total = 0;
  bool overflow = false;
  // Starts at the maximum so that whichever unit comes first is accepted.
  uint64_t last_unit = std::numeric_limits<uint64_t>::max();
  bool fraction_seen = false;
  while (!t.empty()) {
    // Text is left after a unit with a fraction, as in T#1.5s500ms.
    if (fraction_seen) return false;
    uint64_t whole = 0;
    bool too_many_digits = false;
    if (!read_uint(&t, &whole, nullptr, &too_many_digits)) return false;
    overflow = overflow || too_many_digits;
    uint64_t frac = 0, frac_scale = 1;
    if (eat(&t, '.')) {
      size_t n = 0;
      if (!read_uint(&t, &frac, &n) || n > 9) return false;
      // The scale comes from the number of digits, since 5 alone does not tell .5 (scale 10) from
      // .05 (scale 100).
      for (size_t i = 0; i < n; ++i) frac_scale *= 10;
      fraction_seen = true;
    }
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      const size_t n = std::strlen(u.name);
      if (t.size() >= n && std::equal(u.name, u.name + n, t.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
          })) {
        // "m" must not swallow the "m" of "ms".
        if (n == 1 && u.name[0] == 'm' && t.size() >= 2 && std::tolower(t[1]) == 's') continue;
        unit = &u;
        t.remove_prefix(n);
        break;
      }
    }
    // Refuses a unit that is unknown, repeated (1s2s) or larger than the one before it (5s1m).
    if (unit == nullptr || unit->us >= last_unit) return false;
    last_unit = unit->us;
    eat(&t, '_');
    // Whole microseconds only (frac < 10^9 and unit <= 8.64e10: the product fits 64 bits
    // only when checked).
    uint64_t frac_part = 0;
    // Multiplies before dividing to stay exact: for 1.5s, 5 * 1000000 / 10 is 500000. With 0.5us,
    // 5 is not divisible by 10 and the literal is refused.
    if (frac != 0) {
      if (__builtin_mul_overflow(frac, unit->us, &frac_part)) {
        overflow = true;
      } else {
        if (frac_part % frac_scale != 0) return false;
        frac_part /= frac_scale;
      }
    }
    uint64_t part = 0;
    // After an overflow `total` no longer means anything; the flag stays set and is tested before
    // the value is used.
    if (__builtin_mul_overflow(whole, unit->us, &part) ||
        __builtin_add_overflow(total, part, &total) ||
        __builtin_add_overflow(total, frac_part, &total)) {
      overflow = true;
    }
  }
  // A negative duration may be one microsecond longer than a positive one, as in two's complement.
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  if (overflow || total > limit) {
    if (out_of_range != nullptr) *out_of_range = true;
    return false;
  }
  *us = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return true;
}

// A DATE whose count is not a whole number of days shows the day it falls in, before 1970 too.
std::string format_date(int64_t us) { return "D#" + date_text(floor_div(us, kUsPerDay)); }

std::string format_tod(int64_t us) {
  if (us < 0 || us >= kUsPerDay) return format_time(us);  // not a time of day: show as duration
  return "TOD#" + clock_text(us);
}

std::string format_dt(int64_t us) {
  // clock_text needs a part that is not negative, so plain / and % would not do for times before
  // 1970.
  int64_t days = 0, clock = 0;
  split_days(us, &days, &clock);
  return "DT#" + date_text(days) + "-" + clock_text(clock);
}

bool parse_date(std::string_view t, int64_t* us, bool* out_of_range) {
  set_range_flag(out_of_range, false);
  if (!eat_prefix(&t, {"DATE#", "D#"})) return false;
  int64_t days = 0;
  bool oor = false;
  // Malformed text is refused before the range is looked at, so a long year followed by stray
  // characters does not set the flag.
  if (!read_date(&t, &days, &oor) || !t.empty()) return false;
  // From here the year has four digits, at most about 2.93 million days from 1970, so the product
  // stays near 2.5e17 and within 64 bits.
  if (oor) return set_range_flag(out_of_range, true);
  *us = days * kUsPerDay;
  return true;
}

bool parse_tod(std::string_view t, int64_t* us, bool* out_of_range) {
  set_range_flag(out_of_range, false);
  if (!eat_prefix(&t, {"TIME_OF_DAY#", "TOD#"})) return false;
  int64_t clock = 0;
  bool oor = false;
  if (!read_clock(&t, &clock, &oor) || !t.empty()) return false;
  if (oor) return set_range_flag(out_of_range, true);
  *us = clock;
  return true;
}

bool parse_dt(std::string_view t, int64_t* us, bool* out_of_range) {
  set_range_flag(out_of_range, false);
  if (!eat_prefix(&t, {"DATE_AND_TIME#", "DT#"})) return false;
  int64_t days = 0, clock = 0;
  bool oor = false;
  // Both halves report into the same flag, and it is tested only after the whole text has been
  // read. With a long year `days` is still 0 and goes unused.
  if (!read_date(&t, &days, &oor) || !eat(&t, '-') || !read_clock(&t, &clock, &oor) || !t.empty()) {
    return false;
  }
  if (oor) return set_range_flag(out_of_range, true);
  *us = days * kUsPerDay + clock;
  return true;
}

// The limits of TIME are those of the 64-bit count. DATE and DT are bounded by the four-digit year
// instead, and TOD by the day. Types without literals give an empty string.
const char* literal_range(IecType type) {
  switch (type) {
    case IecType::kTime:
      return "T#-106751991d4h54s775ms808us to T#106751991d4h54s775ms807us";
    case IecType::kDate:
      return "D#0000-01-01 to D#9999-12-31";
    case IecType::kTod:
      return "TOD#00:00:00 to TOD#23:59:59.999999";
    case IecType::kDt:
      return "DT#0000-01-01-00:00:00 to DT#9999-12-31-23:59:59.999999";
    default:
      return "";
  }
}

}  // namespace plc::host::online

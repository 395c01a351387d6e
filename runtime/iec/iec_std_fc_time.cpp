// Calendar arithmetic and the readers of time and date literals.
//
// The image has no heap, and newlib's strtod/strtol family allocates, so numbers are read
// here. Every reader works on a bounded view of its text and every conversion from double to
// an integer goes through one saturating helper: out-of-range and NaN values would otherwise
// be undefined behaviour on the untrusted paths (text readers, clock fields).
#include "iec_std_fc_time.h"

namespace iec {

namespace {

constexpr int64_t kUsPerDay = 86400000000LL;

bool is_leap(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int32_t floor_div(int32_t a, int32_t b) {
  int32_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// Truncation toward zero into 64 bits, saturating at the ends of the range; NaN gives 0.
int64_t trunc_to_i64(double v) {
  if (v != v) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

// A value that does not fit a 16-bit field keeps its low 16 bits.
int16_t low16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// Days from 1970-01-01, or false for a month outside 1..12 or a day past its month's end.
// The day of the year is summed in 32 bits: in 16 bits a day far beyond the end of the
// month could wrap around to a negative, and thus accepted, day of the year.
bool days_of_date(int16_t day, int16_t month, int16_t year, int32_t* days) {
  if (month < 1 || month > 12) return false;
  const int leap = is_leap(year) ? 1 : 0;
  const int32_t yday = day + __mon_yday[leap][month - 1];
  if (yday > __mon_yday[leap][month]) return false;
  const int32_t a4 = floor_div(year - 1, 4);
  const int32_t a100 = floor_div(a4, 25);
  const int32_t a400 = floor_div(a100, 4);
  // 477 is the same count for 1970 (492 - 19 + 4).
  const int32_t leap_days = a4 - a100 + a400 - 477;
  *days = 365 * (year - 1970) + leap_days + yday - 1;
  return true;
}

// The time of day of `rem` (below one day): 37 bits, split with 32-bit divisions only. A
// second is 2^6 x 15625 microseconds, so the seconds of the day are (rem >> 6) / 15625 with a
// dividend below 2^31.
void set_time_of_day(tm& t, uint64_t rem) {
  const uint32_t seconds = static_cast<uint32_t>(rem >> 6) / 15625u;
  const uint32_t us = static_cast<uint32_t>(rem - static_cast<uint64_t>(seconds) * 1000000u);
  t.tm_hour = static_cast<int16_t>(seconds / 3600u);
  t.tm_min = static_cast<int16_t>(seconds / 60u % 60u);
  t.tm_sec = static_cast<int16_t>(seconds % 60u);
  t.tm_msec = static_cast<int16_t>(us / 1000u);
  t.tm_usec = static_cast<int16_t>(us % 1000u);
}

// int64 to double, rounded once as the plain conversion rounds: the high word scaled by 2^32
// is exact, so only the sum rounds. Two 32-bit conversions where the controller would call
// libgcc's soft-float double addition.
double to_double(int64_t v) {
  return static_cast<double>(static_cast<int32_t>(v >> 32)) * 4294967296.0 +
         static_cast<double>(static_cast<uint32_t>(v));
}

double to_double(uint64_t v) {
  return static_cast<double>(static_cast<uint32_t>(v >> 32)) * 4294967296.0 +
         static_cast<double>(static_cast<uint32_t>(v));
}

// ---- Bounded text ----------------------------------------------------------------------

// What a reader may look at: up to the first zero byte, at most `str_len` characters, and
// never more than a STRING holds: callers pass a STRING's body with its length byte, which
// may be anything up to 255 while the body has only 81 bytes.
struct Text {
  const char* s;
  int32_t n;
};

Text bounded(const char* str, int str_len) {
  Text t{str, 0};
  if (str == nullptr || str_len <= 0) return t;
  const int32_t limit = str_len < IEC_STRING_MAX_LEN ? str_len : IEC_STRING_MAX_LEN;
  while (t.n < limit && str[t.n] != '\0') ++t.n;
  return t;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// White space, an optional sign, decimal digits; 0 without digits. Saturates like strtoll.
int64_t read_int(const Text& t, int32_t i) {
  while (i < t.n && is_space(t.s[i])) ++i;
  bool negative = false;
  if (i < t.n && (t.s[i] == '+' || t.s[i] == '-')) {
    negative = t.s[i] == '-';
    ++i;
  }
  const uint64_t limit = negative ? (static_cast<uint64_t>(INT64_MAX) + 1) : INT64_MAX;
  uint64_t mag = 0;
  for (; i < t.n && is_digit(t.s[i]); ++i) {
    const uint64_t d = static_cast<uint64_t>(t.s[i] - '0');
    // mag > (limit - d) / 10 without a 64-bit division: past limit / 10 (the same for both
    // limits) ten times mag would not fit; below it, ten times mag is exact.
    constexpr uint64_t kLimitTenth = static_cast<uint64_t>(INT64_MAX) / 10;
    mag = (mag > kLimitTenth || mag * 10 > limit - d) ? limit : mag * 10 + d;
  }
  if (!negative) return static_cast<int64_t>(mag);
  return mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// mant * 10^exp10. Exact (correctly rounded) when the mantissa has at most 15 digits and
// the power is one of the exactly representable ones, which covers every literal a
// project writes; otherwise within a few units in the last place.
double scale10(uint64_t mant, int32_t exp10, int32_t digits) {
  double v = to_double(mant);
  if (digits <= 15 && exp10 >= -22 && exp10 <= 22) {
    return exp10 < 0 ? v / kPow10[-exp10] : v * kPow10[exp10];
  }
  while (exp10 > 22 && v < 1e300) {
    v *= 1e22;
    exp10 -= 22;
  }
  while (exp10 < -22 && v > 1e-300) {
    v /= 1e22;
    exp10 += 22;
  }
  if (exp10 > 22) return v * 1e300 * 1e300;  // overflows to infinity as strtod does
  if (exp10 < -22) return 0.0;
  return exp10 < 0 ? v / kPow10[-exp10] : v * kPow10[exp10];
}

// The decimal fraction starting at the '.' at `i`, with an optional exponent, as strtod would
// read it there; 0 when no digit follows the point.
double read_fraction(const Text& t, int32_t i) {
  ++i;  // the point
  uint64_t mant = 0;
  int32_t digits = 0;  // significant digits kept in mant
  int32_t exp10 = 0;
  bool any = false;
  for (; i < t.n && is_digit(t.s[i]); ++i) {
    any = true;
    const uint64_t d = static_cast<uint64_t>(t.s[i] - '0');
    if (mant == 0 && d == 0) {
      --exp10;
    } else if (digits < 19) {
      mant = mant * 10 + d;
      ++digits;
      --exp10;
    }
  }
  if (!any || mant == 0) return 0.0;
  if (i < t.n && (t.s[i] == 'e' || t.s[i] == 'E')) {
    int32_t j = i + 1;
    bool negative = false;
    if (j < t.n && (t.s[j] == '+' || t.s[j] == '-')) {
      negative = t.s[j] == '-';
      ++j;
    }
    int32_t e = 0;
    for (; j < t.n && is_digit(t.s[j]); ++j) {
      if (e < 100000) e = e * 10 + (t.s[j] - '0');
    }
    // A sign without digits is not an exponent; the digits before it still count.
    exp10 += negative ? -e : e;
  }
  return scale10(mant, exp10, digits);
}

// Milliseconds of a fraction: times 1000, truncated, low 16 bits.
int16_t fraction_ms(const Text& t, int32_t i) {
  return low16(trunc_to_i64(read_fraction(t, i) * 1000.0));
}

int32_t count_up(int32_t c) { return c < 1000 ? c + 1 : c; }

}  // namespace

// One day is 2^13 x 10546875 microseconds. Flooring by 2^13 is an arithmetic shift; the
// shifted count, offset by a multiple of the divisor to make it non-negative (below 2^52), is
// divided by 10546875 in 32-bit steps: the top 28 bits, then one byte at a time, each partial
// dividend staying below 2^32 because the remainder is below 2^24.
DaySplit split_days(int64_t useconds) {
#if UINTPTR_MAX > 0xFFFFFFFFu
  // A 64-bit machine divides by the constant with one multiplication.
  int64_t days = useconds / kUsPerDay;
  int64_t rem = useconds % kUsPerDay;
  if (rem < 0) {
    rem += kUsPerDay;
    --days;
  }
  return DaySplit{static_cast<int32_t>(days), static_cast<uint64_t>(rem)};
#else
  constexpr uint32_t kDivisor = 10546875u;      // one day in units of 2^13 microseconds
  constexpr uint32_t kOffsetDays = 106751992u;  // kOffsetDays x kDivisor >= 2^50
  const int64_t shifted = useconds >> 13;       // -2^50 .. 2^50 - 1
  const uint64_t u = static_cast<uint64_t>(shifted + static_cast<int64_t>(kOffsetDays) * kDivisor);
  uint32_t r = static_cast<uint32_t>(u >> 24);  // below 2^28
  uint32_t q = r / kDivisor;
  r -= q * kDivisor;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const uint32_t t = (r << 8) | static_cast<uint32_t>((u >> shift) & 0xFFu);
    const uint32_t d = t / kDivisor;
    q = (q << 8) | d;
    r = t - d * kDivisor;
  }
  const int32_t days = static_cast<int32_t>(q) - static_cast<int32_t>(kOffsetDays);
  // In unsigned arithmetic: the product may lie below INT64_MIN, the difference never leaves
  // 0 .. one day.
  const uint64_t rem =
      static_cast<uint64_t>(useconds) -
      static_cast<uint64_t>(static_cast<int64_t>(days)) * static_cast<uint64_t>(kUsPerDay);
  return DaySplit{days, rem};
#endif
}

extern "C" {

const uint16_t __mon_yday[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

int64_t __date_to_timespec(int16_t day, int16_t month, int16_t year) {
  int32_t days;
  if (!days_of_date(day, month, year, &days)) return 0;
  return static_cast<int64_t>(days) * kUsPerDay;
}

int64_t __dt_to_timespec(double microsecond, double millisecond, double seconds, double minutes,
                         double hours, int16_t day, int16_t month, int16_t year) {
  const int64_t date = __date_to_timespec(day, month, year);
  const int64_t time =
      trunc_to_i64(((((hours * 60 + minutes) * 60 + seconds) * 1000 + millisecond) * 1000));
  return trunc_to_i64(to_double(sat_add(date, time)) + microsecond);
}

tm convert_useconds_to_time(int64_t useconds) {
  const DaySplit s = split_days(useconds);
  tm t{};
  set_time_of_day(t, s.rem);
  t.tm_day = low16(s.days);
  return t;
}

tm convert_useconds_to_date_and_time(int64_t useconds) {
  const DaySplit s = split_days(useconds);
  tm t{};
  set_time_of_day(t, s.rem);
  // The civil date in closed form over 400-year eras counted from 0000-03-01, so every date
  // costs the same. It equals the year-by-year walk from 1970 for all years of the field.
  // The day count of any 64-bit instant fits 32 bits, and so does every step below.
  const int32_t z = s.days + 719468;
  const int32_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint32_t doe = static_cast<uint32_t>(z - era * 146097);                // 0 .. 146096
  const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0 .. 399
  const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0 .. 365
  const uint32_t mp = (5 * doy + 2) / 153;                                     // 0 = March
  const uint32_t month = mp < 10 ? mp + 3 : mp - 9;
  const int32_t year = static_cast<int32_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  t.tm_day = static_cast<int16_t>(doy - (153 * mp + 2) / 5 + 1);
  t.tm_mon = static_cast<int16_t>(month);
  t.tm_year = low16(year);
  return t;
}

TIME __string_to_time(const char* str, int str_len) {
  const Text t = bounded(str, str_len);
  if (t.n < 2 || (t.s[0] != 'T' && t.s[0] != 't') || t.s[1] != '#') return 0;
  enum { kDay, kHour, kMinute, kSecond, kMs, kUnits };
  int64_t sum[kUnits] = {};
  int32_t start = 2;
  for (int32_t i = 2; i < t.n; ++i) {
    int unit = kDay;
    switch (t.s[i]) {
      case '#':
        start = i + 1;
        continue;
      case 'd':
        unit = kDay;
        break;
      case 'h':
        unit = kHour;
        break;
      case 's':
        unit = kSecond;
        break;
      case 'm':
        unit = kMinute;
        if (i + 1 < t.n && t.s[i + 1] == 's') {
          unit = kMs;
          ++i;  // "ms" is one unit; its "s" is not read again as seconds
        }
        break;
      default:
        continue;
    }
    sum[unit] = sat_add(sum[unit], read_int(t, start));
    start = i + 1;
  }
  const double v =
      (((to_double(sum[kDay]) * 24 + to_double(sum[kHour])) * 60 + to_double(sum[kMinute])) * 60 +
       to_double(sum[kSecond])) *
          1000 +
      to_double(sum[kMs]);
  return trunc_to_i64(v * 1000);
}

DATE __string_to_date(const char* str, int str_len) {
  const Text t = bounded(str, str_len);
  if (t.n < 2 || (t.s[0] != 'D' && t.s[0] != 'd') || t.s[1] != '#') return 0;
  int16_t year = 0;
  int16_t month = 0;
  int16_t day = 0;
  int32_t dashes = 0;
  for (int32_t i = 1; i < t.n; ++i) {
    if (t.s[i] == '#') {
      year = low16(read_int(t, i + 1));
    } else if (t.s[i] == '-') {
      dashes = count_up(dashes);
      if (dashes == 1) month = low16(read_int(t, i + 1));
      if (dashes == 2) day = low16(read_int(t, i + 1));
    }
  }
  return __date_to_timespec(day, month, year);
}

TOD __string_to_tod(const char* str, int str_len) {
  const Text t = bounded(str, str_len);
  if (t.n < 3 || lower(t.s[0]) != 't' || lower(t.s[1]) != 'o' || lower(t.s[2]) != 'd') return 0;
  int16_t hours = 0;
  int16_t minutes = 0;
  int16_t seconds = 0;
  int16_t ms = 0;
  int32_t colons = 0;
  for (int32_t i = 3; i < t.n; ++i) {
    const char c = t.s[i];
    if (c == '#') {
      hours = low16(read_int(t, i + 1));
    } else if (c == ':') {
      colons = count_up(colons);
      if (colons == 1) minutes = low16(read_int(t, i + 1));
      if (colons == 2) seconds = low16(read_int(t, i + 1));
    } else if (c == '.') {
      ms = fraction_ms(t, i);
      break;
    }
  }
  const double v = ((static_cast<double>(hours) * 60 + minutes) * 60 + seconds) * 1000 + ms;
  return trunc_to_i64(v * 1000);
}

DT __string_to_dt(const char* str, int str_len) {
  const Text t = bounded(str, str_len);
  if (t.n < 2 || lower(t.s[0]) != 'd' || lower(t.s[1]) != 't') return 0;
  int16_t year = 0;
  int16_t month = 0;
  int16_t day = 0;
  int16_t hours = 0;
  int16_t minutes = 0;
  int16_t seconds = 0;
  int16_t ms = 0;
  // One counter for both separators: after the hours it returns to 0 for the colons.
  int32_t seps = 0;
  for (int32_t i = 2; i < t.n; ++i) {
    const char c = t.s[i];
    if (c == '#') {
      year = low16(read_int(t, i + 1));
    } else if (c == '-') {
      seps = count_up(seps);
      if (seps == 1) month = low16(read_int(t, i + 1));
      if (seps == 2) day = low16(read_int(t, i + 1));
      if (seps == 3) {
        hours = low16(read_int(t, i + 1));
        seps = 0;
      }
    } else if (c == ':') {
      seps = count_up(seps);
      if (seps == 1) minutes = low16(read_int(t, i + 1));
      if (seps == 2) seconds = low16(read_int(t, i + 1));
    } else if (c == '.') {
      ms = fraction_ms(t, i);
      break;
    }
  }
  return __dt_to_timespec(0, ms, seconds, minutes, hours, day, month, year);
}

}  // extern "C"

}  // namespace iec

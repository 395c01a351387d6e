// Conversions to text. All formatting goes through the host's formatter: the image has no
// printf of its own (newlib's allocates). Arguments are passed with exactly the types their
// conversions name ("%u"/"%X" unsigned int, "%lu" unsigned long, "%llu" unsigned long long,
// and the signed ones alike), so a 64-bit host reads them as correctly as the target.
#include "iec_std_fc_conversion.h"

#include <string.h>

#include "iec_std_fc_time.h"

namespace iec::conversion {

namespace {

constexpr int32_t kLimit = IEC_STRING_MAX_LEN;  // size limit handed to the formatter
constexpr int64_t kLastTodUs = 86399999999LL;

// A result under construction. The formatter is trusted only as far as the body shows: a
// piece counts the characters up to its zero byte, never more than the formatter claims
// nor more than the room it was given.
struct Text {
  IEC_STRING s;
  int32_t n;
  bool failed;
};

template <typename... Args>
void append(Text& t, const char* format, Args... args) {
  if (t.failed) return;
  if (sys_lib_snprintf == nullptr) {
    t.failed = true;
    return;
  }
  const int32_t room = kLimit - t.n;
  if (room <= 1) return;  // only the terminating zero would fit
  const int r = sys_lib_snprintf(t.s.body + t.n, static_cast<uint32_t>(room), format, args...);
  if (r < 0) {
    t.failed = true;
    return;
  }
  const int32_t claimed = r < room ? r : room - 1;
  int32_t k = 0;
  while (k < claimed && t.s.body[t.n + k] != '\0') ++k;
  t.n += k;
}

IEC_STRING finish(Text& t) {
  if (t.failed) t.n = 0;
  // Whatever the formatter left after the text is cleared, so the body is zero after `len`.
  memset(t.s.body + t.n, 0, sizeof(t.s.body) - static_cast<size_t>(t.n));
  t.s.len = static_cast<uint8_t>(t.n);
  return t.s;
}

template <typename... Args>
IEC_STRING format(const char* f, Args... args) {
  Text t{};
  append(t, f, args...);
  return finish(t);
}

IEC_STRING unsigned_text(unsigned int v, BOOL is_hex) {
  return is_hex ? format("16#%X", v) : format("%u", v);
}

unsigned int nibble(uint32_t v, int shift) { return (v >> shift) & 0xFu; }

// Seconds with their fraction, summed in this order so the text matches the fields exactly.
double seconds_of(const tm& t) {
  return static_cast<double>(t.tm_sec) + t.tm_msec * 0.001 + t.tm_usec * 0.000001;
}

}  // namespace

extern "C" {

IEC_STRING __string_from_byte(BYTE data, BOOL is_hex) { return unsigned_text(data, is_hex); }

IEC_STRING __string_from_word(WORD data, BOOL is_hex) { return unsigned_text(data, is_hex); }

IEC_STRING __string_from_dword(DWORD data, BOOL is_hex) {
  return is_hex ? format("16#%X", static_cast<unsigned int>(data))
                : format("%lu", static_cast<unsigned long>(data));
}

IEC_STRING __string_from_lword(LWORD data, BOOL is_hex) {
  if (!is_hex) return format("%llu", static_cast<unsigned long long>(data));
  const uint32_t hi = static_cast<uint32_t>(data >> 32);
  const uint32_t lo = static_cast<uint32_t>(data);
  if (hi == 0) return format("16#%X", static_cast<unsigned int>(lo));
  // The formatter is relied on for plain "%X" only, so the low word goes out one digit at a
  // time to keep its leading zeros.
  return format("16#%X%X%X%X%X%X%X%X%X", static_cast<unsigned int>(hi), nibble(lo, 28),
                nibble(lo, 24), nibble(lo, 20), nibble(lo, 16), nibble(lo, 12), nibble(lo, 8),
                nibble(lo, 4), nibble(lo, 0));
}

IEC_STRING __string_from_usint(USINT data) { return format("%u", static_cast<unsigned int>(data)); }

IEC_STRING __string_from_uint(UINT data) { return format("%u", static_cast<unsigned int>(data)); }

IEC_STRING __string_from_udint(UDINT data) {
  return format("%lu", static_cast<unsigned long>(data));
}

IEC_STRING __string_from_ulint(ULINT data) {
  return format("%llu", static_cast<unsigned long long>(data));
}

IEC_STRING __string_from_sint(IEC_SINT data) { return format("%d", static_cast<int>(data)); }

IEC_STRING __string_from_int(IEC_INT data) { return format("%d", static_cast<int>(data)); }

IEC_STRING __string_from_dint(IEC_DINT data) { return format("%ld", static_cast<long>(data)); }

IEC_STRING __string_from_lint(IEC_LINT data) {
  return format("%lld", static_cast<long long>(data));
}

IEC_STRING __string_from_real(IEC_REAL data) { return format("%.7g", static_cast<double>(data)); }

IEC_STRING __string_from_lreal(IEC_LREAL data) { return format("%.7g", data); }

IEC_STRING __string_from_time(IEC_TIME data) {
  const tm t = convert_useconds_to_time(data);
  // tm_day keeps only 16 bits; the text carries the full count of the same floor division.
  const int32_t days = iec::split_days(data).days;
  Text out{};
  if (days == 0 && t.tm_hour == 0 && t.tm_min == 0 && t.tm_sec == 0 && t.tm_msec == 0) {
    append(out, "T#0ms");
    return finish(out);
  }
  append(out, "T#");
  if (days != 0) append(out, "%dd", static_cast<int>(days));
  if (t.tm_hour != 0) append(out, "%dh", static_cast<int>(t.tm_hour));
  if (t.tm_min != 0) append(out, "%dm", static_cast<int>(t.tm_min));
  if (t.tm_sec != 0) append(out, "%ds", static_cast<int>(t.tm_sec));
  if (t.tm_msec != 0) append(out, "%dms", static_cast<int>(t.tm_msec));
  return finish(out);
}

IEC_STRING __string_from_date(IEC_DATE data) {
  const tm t = convert_useconds_to_date_and_time(data);
  return format("D#%d-%2.2d-%2.2d", static_cast<int>(t.tm_year), static_cast<int>(t.tm_mon),
                static_cast<int>(t.tm_day));
}

IEC_STRING __string_from_tod(IEC_TOD data) {
  if (data > kLastTodUs) return format("TOD#ERROR");
  const tm t = convert_useconds_to_date_and_time(data);
  if (t.tm_msec != 0) {
    return format("TOD#%2.2d:%2.2d:%09.6f", static_cast<int>(t.tm_hour), static_cast<int>(t.tm_min),
                  seconds_of(t));
  }
  return format("TOD#%2.2d:%2.2d:%2.2d", static_cast<int>(t.tm_hour), static_cast<int>(t.tm_min),
                static_cast<int>(t.tm_sec));
}

IEC_STRING __string_from_dt(IEC_DT data) {
  const tm t = convert_useconds_to_date_and_time(data);
  if (t.tm_msec != 0 || t.tm_usec != 0) {
    return format("DT#%d-%2.2d-%2.2d-%2.2d:%2.2d:%09.6f", static_cast<int>(t.tm_year),
                  static_cast<int>(t.tm_mon), static_cast<int>(t.tm_day),
                  static_cast<int>(t.tm_hour), static_cast<int>(t.tm_min), seconds_of(t));
  }
  return format("DT#%d-%2.2d-%2.2d-%2.2d:%2.2d:%2.2d", static_cast<int>(t.tm_year),
                static_cast<int>(t.tm_mon), static_cast<int>(t.tm_day), static_cast<int>(t.tm_hour),
                static_cast<int>(t.tm_min), static_cast<int>(t.tm_sec));
}

}  // extern "C"

}  // namespace iec::conversion

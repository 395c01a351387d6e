// String functions on fixed-capacity STRING values. All counts are worked out in int32_t
// after clamping each input to 0..80, so sums of a position and a length cannot overflow
// and every copy stays within the 81 body bytes.
#include "iec_std_fc_character.h"

#include <stdarg.h>
#include <string.h>

namespace iec::character {

namespace {

constexpr int32_t kMax = IEC_STRING_MAX_LEN;

int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }

// A length field above the capacity comes from outside this library; the body holds at
// most kMax characters, so that is all that is used.
int32_t length_of(const IEC_STRING& s) { return min32(s.len, kMax); }

// Counts and positions brought into 0..limit; only their order relative to the input
// length matters, so nothing is lost for larger values.
int32_t clamp(DINT v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Builds a result: appends pieces, never beyond kMax, then zeroes everything after the
// text, so each of the 81 body bytes is written exactly once.
struct Builder {
  IEC_STRING out;
  int32_t n;

  void append(const char* from, int32_t count) {
    const int32_t take = min32(count, kMax - n);
    if (take <= 0) return;
    memcpy(out.body + n, from, static_cast<size_t>(take));
    n += take;
  }
  IEC_STRING done() {
    memset(out.body + n, 0, sizeof(out.body) - static_cast<size_t>(n));
    out.len = static_cast<uint8_t>(n);
    return out;
  }
};

Builder builder() {
  Builder b;
  b.n = 0;
  return b;
}

}  // namespace

extern "C" {

IEC_STRING _string_left(IEC_STRING in, DINT l) {
  Builder b = builder();
  b.append(in.body, min32(length_of(in), clamp(l, 0, kMax)));
  return b.done();
}

IEC_STRING _string_right(IEC_STRING in, DINT l) {
  const int32_t len = length_of(in);
  const int32_t n = min32(clamp(l, 0, kMax), len);
  Builder b = builder();
  b.append(in.body + (len - n), n);
  return b.done();
}

IEC_STRING _string_mid(IEC_STRING in, DINT l, DINT p) {
  const int32_t len = length_of(in);
  const int32_t pos = clamp(p, 1, kMax + 1);
  Builder b = builder();
  if (len >= pos) b.append(in.body + (pos - 1), min32(clamp(l, 0, kMax), len - pos + 1));
  return b.done();
}

IEC_STRING _string_concat(int count, ...) {
  Builder b = builder();
  va_list ap;
  va_start(ap, count);
  // Arguments after the result is full are not even fetched.
  for (int i = 0; i < count && b.n < kMax; ++i) {
    const IEC_STRING s = va_arg(ap, IEC_STRING);
    b.append(s.body, length_of(s));
  }
  va_end(ap);
  return b.done();
}

IEC_STRING _string_insert(IEC_STRING in1, IEC_STRING in2, DINT p) {
  const int32_t len1 = length_of(in1);
  const int32_t k = min32(clamp(p, 0, kMax), len1);
  Builder b = builder();
  b.append(in1.body, k);
  // When the total exceeds the capacity the inserted text is cut first, then the tail.
  b.append(in2.body, length_of(in2));
  b.append(in1.body + k, len1 - k);
  return b.done();
}

IEC_STRING _string_delete(IEC_STRING in, DINT l, DINT p) {
  const int32_t len = length_of(in);
  const int32_t pos = clamp(p, 1, kMax + 1);
  const int32_t k = len >= pos ? pos - 1 : len;
  const int32_t j = k + clamp(l, 0, kMax);
  Builder b = builder();
  b.append(in.body, k);
  if (j < len) b.append(in.body + j, len - j);
  return b.done();
}

IEC_STRING _string_replace(IEC_STRING in1, IEC_STRING in2, DINT l, DINT p) {
  const int32_t len1 = length_of(in1);
  const int32_t pos = clamp(p, 1, kMax + 1);
  const int32_t count = clamp(l, 0, kMax);
  const int32_t k = len1 >= pos ? pos - 1 : len1;
  Builder b = builder();
  b.append(in1.body, k);
  b.append(in2.body, min32(length_of(in2), count));
  if (k + count < len1) b.append(in1.body + k + count, len1 - (k + count));
  return b.done();
}

DINT _string_find(IEC_STRING in1, IEC_STRING in2) {
  const int32_t len1 = length_of(in1);
  const int32_t len2 = length_of(in2);
  if (len2 == 0) return 1;
  for (int32_t s = 0; s + len2 <= len1; ++s) {
    if (in1.body[s] == in2.body[0] &&
        memcmp(in1.body + s, in2.body, static_cast<size_t>(len2)) == 0) {
      return s + 1;
    }
  }
  return 0;
}

}  // extern "C"

}  // namespace iec::character

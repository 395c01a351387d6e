// Helpers that C++ generated from Structured Text calls: the language's arithmetic, written
// so that C++ defines every result whatever the operands (wrap-around through unsigned
// types, guarded division, shifts and indexes, saturating real-to-integer conversions), and
// the counters of the events the language defines a result for. Image rules: no heap, no
// exceptions, only constant initialisation.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace st_rt {

// Events with a defined result that a program should still hear about: how often, and where
// the first one was.
struct Event {
  uint32_t count;
  uint32_t site;  // the POU and .st file of the first: the variable list's "st_sites"[site]
  uint32_t line;
};
struct Events {
  Event div_zero;   // integer division or MOD by zero (gave 0)
  Event bounds;     // array index outside the bounds (read the initial value, wrote nothing)
  Event for_step0;  // FOR with BY 0 (did not loop)
};
inline Events events{};

// Out of line and cold: every guard's slow path is one call, and the fast paths stay short.
[[gnu::noinline, gnu::cold]] inline void note(Event& e, uint32_t site, uint32_t line) {
  if (e.count == 0) {
    e.site = site;
    e.line = line;
  }
  if (e.count != std::numeric_limits<uint32_t>::max()) ++e.count;
}

// A WHILE or REPEAT whose condition never changes must go on looping until the watchdog ends
// the cycle: C++ lets a compiler assume that a loop without side effects ends, so every
// iteration of those loops makes one volatile access, which counts as progress. (A FOR always
// ends: its variable never wraps.)
inline volatile unsigned char progress_mark{};
inline void progress() {
  unsigned char seen = progress_mark;
  static_cast<void>(seen);
}

// The unsigned type arithmetic on T is done in: at least `unsigned`, so that no operand is
// promoted to a signed int (whose overflow C++ leaves undefined).
template <class T>
using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

template <class T>
constexpr T add(T a, T b) {
  return static_cast<T>(static_cast<Wide<T>>(a) + static_cast<Wide<T>>(b));
}
template <class T>
constexpr T sub(T a, T b) {
  return static_cast<T>(static_cast<Wide<T>>(a) - static_cast<Wide<T>>(b));
}
// A difference of REALs or LREALs through a function: g++ 12 folds `0.0f - (float)i` to
// `-(float)i`, which gives -0.0 where IEEE 754 (and clang) give +0.0 for i = 0; with the
// operands in parameters no such fold applies, and the code is the same subtraction.
template <class T>
inline T real_sub(T a, T b) {
  return a - b;
}
template <class T>
constexpr T mul(T a, T b) {
  return static_cast<T>(static_cast<Wide<T>>(a) * static_cast<Wide<T>>(b));
}
template <class T>
constexpr T neg(T a) {
  return static_cast<T>(Wide<T>(0) - static_cast<Wide<T>>(a));
}
// Truncating division; by zero gives 0 (counted); the smallest value by -1 is itself.
template <class T>
T div(T a, T b, uint32_t site, uint32_t line) {
  if (b == 0) {
    note(events.div_zero, site, line);
    return 0;
  }
  if constexpr (std::is_signed_v<T>) {
    if (b == -1) return neg(a);
  }
  return static_cast<T>(a / b);
}
// The remainder takes the dividend's sign; by zero gives 0 (counted).
template <class T>
T mod(T a, T b, uint32_t site, uint32_t line) {
  if (b == 0) {
    note(events.div_zero, site, line);
    return 0;
  }
  if constexpr (std::is_signed_v<T>) {
    if (b == -1) return 0;
  }
  return static_cast<T>(a % b);
}
template <class T>
constexpr T abs(T a) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::fabs(a);
  } else if constexpr (std::is_signed_v<T>) {
    return a < 0 ? neg(a) : a;
  } else {
    return a;
  }
}

// Shifts by the width or more (or by a negative count) give 0; rotations take the count
// modulo the width.
template <class N>
constexpr bool count_outside(N n, int w) {
  if constexpr (std::is_signed_v<N>) {
    if (n < 0) return true;
  }
  return static_cast<uint64_t>(n) >= static_cast<uint64_t>(w);
}
template <class T, class N>
constexpr T shl(T a, N n) {
  constexpr int w = sizeof(T) * 8;
  if (count_outside(n, w)) return 0;
  return static_cast<T>(static_cast<Wide<T>>(a) << n);
}
template <class T, class N>
constexpr T shr(T a, N n) {
  constexpr int w = sizeof(T) * 8;
  if (count_outside(n, w)) return 0;
  return static_cast<T>(static_cast<Wide<T>>(a) >> n);
}
template <class N>
constexpr int count_mod(N n, int w) {
  if constexpr (std::is_signed_v<N>) {
    return static_cast<int>(((static_cast<int64_t>(n) % w) + w) % w);
  } else {
    return static_cast<int>(static_cast<uint64_t>(n) % static_cast<uint64_t>(w));
  }
}
template <class T, class N>
constexpr T rol(T a, N n) {
  constexpr int w = sizeof(T) * 8;
  const int k = count_mod(n, w);
  if (k == 0) return a;
  const auto u = static_cast<std::make_unsigned_t<T>>(a);
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>((static_cast<Wide<T>>(u) << k) |
                                                             (static_cast<Wide<T>>(u) >> (w - k))));
}
template <class T, class N>
constexpr T ror(T a, N n) {
  constexpr int w = sizeof(T) * 8;
  return rol(a, w - count_mod(n, w));
}
// AND, OR and XOR of BOOL: both operands are evaluated, as for every other operator.
constexpr bool band(bool a, bool b) { return (unsigned(a) & unsigned(b)) != 0; }
constexpr bool bor(bool a, bool b) { return (unsigned(a) | unsigned(b)) != 0; }
constexpr bool bxor(bool a, bool b) { return a != b; }

template <class T>
constexpr T bit_not(T a) {
  return static_cast<T>(~static_cast<Wide<T>>(a));
}
template <class T>
constexpr bool get_bit(T v, unsigned n) {
  return ((static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(v)) >> n) & 1u) != 0;
}
template <class T>
constexpr T set_bit(T v, unsigned n, bool on) {
  const auto u = static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(v));
  const uint64_t m = uint64_t(1) << n;
  return static_cast<T>(on ? (u | m) : (u & ~m));
}

// Conversions: integers keep their low bits; reals round to the nearest (halves away from
// zero) and saturate, NaN giving 0; anything to BOOL is "not zero".
template <class To, class From>
constexpr To conv(From v) {
  if constexpr (std::is_same_v<To, bool>) {
    return v != 0;
  } else if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(v);
  } else if constexpr (std::is_floating_point_v<From>) {
    if (std::isnan(v)) return 0;
    const From r = std::round(v);
    if (r <= static_cast<From>(std::numeric_limits<To>::min()))
      return std::numeric_limits<To>::min();
    if (r >= static_cast<From>(std::numeric_limits<To>::max()))
      return std::numeric_limits<To>::max();
    return static_cast<To>(r);
  } else {
    return static_cast<To>(v);
  }
}
// Toward zero, saturating, NaN giving 0: what the VFP's own conversion to a 32-bit integer
// does, so on Arm that one instruction does it (a narrower result is clamped after it).
template <class To, class From>
constexpr To trunc(From v) {
#if defined(__arm__) && defined(__ARM_FP)
  if constexpr (std::is_integral_v<To> && !std::is_same_v<To, bool> && sizeof(To) <= 4 &&
                (std::is_same_v<From, float> || std::is_same_v<From, double>)) {
    if (!std::is_constant_evaluated()) {
      using W = std::conditional_t<std::is_signed_v<To>, int32_t, uint32_t>;
      W w;
      if constexpr (std::is_same_v<From, float>) {
        float r;
        if constexpr (std::is_signed_v<To>)
          __asm__("vcvt.s32.f32 %0, %1" : "=t"(r) : "t"(v));
        else
          __asm__("vcvt.u32.f32 %0, %1" : "=t"(r) : "t"(v));
        __builtin_memcpy(&w, &r, sizeof w);
      } else if constexpr ((__ARM_FP & 8) != 0) {
        float r;
        if constexpr (std::is_signed_v<To>)
          __asm__("vcvt.s32.f64 %0, %P1" : "=t"(r) : "w"(v));
        else
          __asm__("vcvt.u32.f64 %0, %P1" : "=t"(r) : "w"(v));
        __builtin_memcpy(&w, &r, sizeof w);
      } else {
        return conv<To>(std::trunc(v));
      }
      if constexpr (sizeof(To) < 4) {
        if (w < static_cast<W>(std::numeric_limits<To>::min()))
          return std::numeric_limits<To>::min();
        if (w > static_cast<W>(std::numeric_limits<To>::max()))
          return std::numeric_limits<To>::max();
      }
      return static_cast<To>(w);
    }
  }
#endif
  return conv<To>(std::trunc(v));
}

template <class T>
inline T expt(T base, double e) {
  return static_cast<T>(std::pow(static_cast<double>(base), e));
}

// Comparisons: a side may be a constant outside the other side's range, which C++ compilers
// warn about in a plain comparison (not in a template's).
template <class T>
constexpr bool lt(T a, T b) {
  return a < b;
}
template <class T>
constexpr bool gt(T a, T b) {
  return a > b;
}
template <class T>
constexpr bool le(T a, T b) {
  return a <= b;
}
template <class T>
constexpr bool ge(T a, T b) {
  return a >= b;
}
template <class T>
constexpr bool eq(T a, T b) {
  return a == b;
}
template <class T>
constexpr bool ne(T a, T b) {
  return a != b;
}

template <class T>
constexpr T max(T a) {
  return a;
}
template <class T, class... R>
constexpr T max(T a, T b, R... rest) {
  return max<T>(a > b ? a : b, static_cast<T>(rest)...);
}
template <class T>
constexpr T min(T a) {
  return a;
}
template <class T, class... R>
constexpr T min(T a, T b, R... rest) {
  return min<T>(a < b ? a : b, static_cast<T>(rest)...);
}
template <class T>
constexpr T limit(T mn, T in, T mx) {
  return in < mn ? mn : (in > mx ? mx : in);
}
template <class T>
constexpr T sel(bool g, T in0, T in1) {
  return g ? in1 : in0;
}
// MUX: input K; a K outside the inputs gives the first.
template <class T, class K, class... R>
constexpr T mux(K k, T first, R... rest) {
  const T all[] = {first, static_cast<T>(rest)...};
  return count_outside(k, int(sizeof...(R) + 1)) ? first : all[k];
}

// Array elements: an index outside the bounds reads the element's initial value and writes
// nothing (the write goes to a scratch element reset on every use).
template <class T>
T& scratch() {
  static T s{};
  s = T{};
  return s;
}
template <class T, size_t N>
T& elem(T (&a)[N], int64_t flat, uint32_t site, uint32_t line) {
  if (flat >= 0 && static_cast<uint64_t>(flat) < N) return a[flat];
  note(events.bounds, site, line);
  return scratch<T>();
}
template <class T, size_t N>
void copy(T (&to)[N], const T (&from)[N]) {
  for (size_t k = 0; k < N; ++k) to[k] = from[k];
}

// Strings: S is the runtime's string record (`body` of 81 bytes, `len`). A literal of `len`
// characters (it may hold zero bytes); the value cut to `max` characters (STRING[n]); the
// length; a comparison of the texts byte by byte, as unsigned bytes.
template <class S, size_t N>
constexpr S string_lit(const char (&text)[N], size_t len) {
  S s{};
  const size_t cap = sizeof(s.body) - 1;
  const size_t n = len < cap ? (len < N ? len : N) : cap;
  for (size_t k = 0; k < n; ++k) s.body[k] = text[k];
  s.len = static_cast<decltype(s.len)>(n);
  return s;
}
template <class S>
constexpr size_t string_len(const S& s) {
  const size_t cap = sizeof(s.body) - 1;
  return s.len < cap ? s.len : cap;
}
template <class S>
constexpr S string_cut(S s, size_t max) {
  if (string_len(s) > max) {
    for (size_t k = max; k < sizeof(s.body); ++k) s.body[k] = 0;
    s.len = static_cast<decltype(s.len)>(max);
  }
  return s;
}
template <class S>
constexpr int string_cmp(const S& a, const S& b) {
  const size_t na = string_len(a), nb = string_len(b);
  for (size_t k = 0; k < na && k < nb; ++k) {
    const auto x = static_cast<unsigned char>(a.body[k]), y = static_cast<unsigned char>(b.body[k]);
    if (x != y) return x < y ? -1 : 1;
  }
  return na == nb ? 0 : (na < nb ? -1 : 1);
}

// The flat index of one dimension [low..low+count-1]; -1 when outside.
inline int64_t index1(int64_t i, int64_t low, int64_t count) {
  const uint64_t off = static_cast<uint64_t>(i) - static_cast<uint64_t>(low);
  return off < static_cast<uint64_t>(count) ? static_cast<int64_t>(off) : -1;
}
// A ULINT index beyond the range of int64_t is outside every array.
inline int64_t index1(uint64_t i, int64_t low, int64_t count) {
  return i > static_cast<uint64_t>(INT64_MAX) ? -1 : index1(static_cast<int64_t>(i), low, count);
}
// Row-major: the flat index so far times the next dimension's count plus its index.
inline int64_t index_next(int64_t flat, int64_t i, int64_t low, int64_t count) {
  const int64_t k = index1(i, low, count);
  return (flat < 0 || k < 0) ? -1 : flat * count + k;
}
inline int64_t index_next(int64_t flat, uint64_t i, int64_t low, int64_t count) {
  const int64_t k = index1(i, low, count);
  return (flat < 0 || k < 0) ? -1 : flat * count + k;
}

// FOR: whether the control variable may step from `cur` by `by` without passing `to` (or
// leaving its type); the next value in *next.
template <class T>
constexpr bool for_next(T cur, T by, T to, T* next) {
  using U = std::make_unsigned_t<T>;
  if (by > 0) {
    if (cur >= to) return false;
    if (static_cast<U>(by) > static_cast<U>(static_cast<U>(to) - static_cast<U>(cur))) return false;
  } else {
    if (cur <= to) return false;
    if (static_cast<U>(U(0) - static_cast<U>(by)) >
        static_cast<U>(static_cast<U>(cur) - static_cast<U>(to)))
      return false;
  }
  *next = static_cast<T>(static_cast<U>(cur) + static_cast<U>(by));
  return true;
}

}  // namespace st_rt

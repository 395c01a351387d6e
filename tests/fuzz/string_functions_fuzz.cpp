// The string functions on arbitrary bytes: any len byte (0 to 255), bodies that may hold no
// zero byte, any length and position. Each result must be a well-formed STRING (len at most
// 80, zeros after the text) and equal to a plain std::string model of the same rules, so a
// read beyond either body or beyond the text shows either to ASan or as a wrong result.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "iec_std_fc_character.h"

namespace {

// Fills the whole body, past len too, and leaves len unclamped, so other bytes can follow the end
// of the text. Once the input runs out the provider gives zeros, which no_zero turns into 0x7F.
IEC_STRING take_string(FuzzedDataProvider& in, bool no_zero) {
  IEC_STRING s;
  std::memset(&s, 0, sizeof(s));
  for (size_t i = 0; i < sizeof(s.body); ++i) {
    char c = static_cast<char>(in.ConsumeIntegral<uint8_t>());
    if (no_zero && c == 0) c = '\x7f';
    s.body[i] = c;
  }
  s.len = in.ConsumeIntegral<uint8_t>();
  return s;
}

// A len above 80 counts as 80, so len 200 gives the first 80 bytes. Zero bytes within the length
// stay part of the text.
std::string text(const IEC_STRING& s) { return std::string(s.body, std::min<int>(s.len, 80)); }

std::string cut(const std::string& s) { return s.substr(0, 80); }

// The length is tested first so that an oversized len cannot make the std::string read past the
// body. Every byte from len on must be zero.
void check(const IEC_STRING& r, const std::string& expected, const char* op) {
  bool ok = r.len <= 80 && std::string(r.body, r.len) == expected;
  for (size_t i = r.len; ok && i < sizeof(r.body); ++i) ok = r.body[i] == 0;
  if (!ok) {
    std::fprintf(stderr, "%s: len %d, expected %zu characters\n", op, r.len, expected.size());
    std::abort();
  }
}

// The rules in 64-bit arithmetic with the clamps of untrusted input.
int64_t at_least(int64_t v, int64_t lo) { return v < lo ? lo : v; }

std::string head(const std::string& s, int64_t n) {
  return s.substr(0, static_cast<size_t>(std::min<int64_t>(at_least(n, 0), s.size())));
}

// substr throws when it starts beyond the end, so that case returns early; i must not be negative,
// which the callers ensure by clamping.
std::string from(const std::string& s, int64_t i) {
  return i >= static_cast<int64_t>(s.size()) ? std::string() : s.substr(static_cast<size_t>(i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Bits 0 to 2 choose the function, bits 3 and 4 the number of strings for concat, and bit 7
  // bodies without zero bytes.
  const uint8_t op = in.ConsumeIntegral<uint8_t>();
  const bool no_zero = (op & 0x80) != 0;
  const DINT l = in.ConsumeIntegral<int32_t>();
  const DINT p = in.ConsumeIntegral<int32_t>();
  const IEC_STRING a = take_string(in, no_zero);
  const IEC_STRING b = take_string(in, no_zero);
  const IEC_STRING c = take_string(in, no_zero);
  const std::string ta = text(a);
  const std::string tb = text(b);
  const int64_t la = static_cast<int64_t>(ta.size());
  const int64_t lb = static_cast<int64_t>(tb.size());

  switch (op % 8) {
    case 0:
      check(_string_left(a, l), head(ta, l), "left");
      break;
    case 1: {
      const int64_t n = std::min<int64_t>(at_least(l, 0), la);
      check(_string_right(a, l), ta.substr(static_cast<size_t>(la - n)), "right");
      break;
    }
    case 2: {
      // With 5 characters, p 2 and l 10, four are left from position 2, so min(10, 4) takes
      // characters 2 to 5. A negative l passes the min and becomes 0 in head.
      const int64_t pos = at_least(p, 1);
      const std::string expected =
          la < pos ? std::string() : head(from(ta, pos - 1), std::min<int64_t>(l, la - pos + 1));
      check(_string_mid(a, l, p), expected, "mid");
      break;
    }
    case 3: {
      const int count = static_cast<int>((op >> 3) & 3) - 1;  // -1 to 2, plus 3 below
      std::string expected;
      IEC_STRING r;
      switch (count) {
        case -1:
          r = _string_concat(0);
          break;
        case 0:
          r = _string_concat(1, a);
          expected = ta;
          break;
        case 1:
          r = _string_concat(2, a, b);
          expected = ta + tb;
          break;
        default:
          r = _string_concat(3, a, b, c);
          expected = ta + tb + text(c);
          break;
      }
      check(r, cut(expected), "concat");
      break;
    }
    case 4: {
      // At p 0 or less b goes in front; at la or more it is appended.
      const int64_t k = std::min<int64_t>(at_least(p, 0), la);
      check(_string_insert(a, b, p), cut(head(ta, k) + tb + from(ta, k)), "insert");
      break;
    }
    case 5: {
      const int64_t pos = at_least(p, 1);
      // A position past the end sets k to la, so nothing is removed. The sum k + l needs 64 bits,
      // as an l near the 32-bit maximum would overflow a DINT.
      const int64_t k = la >= pos ? pos - 1 : la;
      check(_string_delete(a, l, p), head(ta, k) + from(ta, k + at_least(l, 0)), "delete");
      break;
    }
    case 6: {
      const int64_t pos = at_least(p, 1);
      const int64_t k = la >= pos ? pos - 1 : la;
      // l limits both what is removed and what b supplies: ABCDE with xyz, l 2 and p 2 gives A,
      // xy, DE.
      const int64_t n = std::min<int64_t>(lb, at_least(l, 0));
      const std::string expected = cut(head(ta, k) + head(tb, n) + from(ta, k + at_least(l, 0)));
      check(_string_replace(a, b, l, p), expected, "replace");
      break;
    }
    default: {
      // An empty b is found at offset 0, so 1 is expected even when a is empty too; 0 means not
      // found.
      const size_t at = ta.find(tb);
      const DINT expected = at == std::string::npos ? 0 : static_cast<DINT>(at + 1);
      if (_string_find(a, b) != expected) {
        std::fprintf(stderr, "find: expected %d\n", expected);
        std::abort();
      }
      break;
    }
  }
  return 0;
}

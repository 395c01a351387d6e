// The four time and date text readers on arbitrary bytes: a STRING body of 81 bytes that may
// hold no zero byte, any length byte (0 to 255), given as the generated code gives it (body
// and len). The body sits in a heap block of exactly 81 bytes, so a read past it shows to
// ASan; UBSan watches the arithmetic on the numbers read. Each result must also equal the
// result for a zero-terminated copy of what the reader may look at (the text up to its
// first zero byte, at most len and at most 80 characters), so a reader that looks beyond
// the end of its text shows as a different result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "iec_std_fc_time.h"

namespace {

using Reader = int64_t (*)(const char*, int);

constexpr Reader kReaders[] = {__string_to_time, __string_to_date, __string_to_tod, __string_to_dt};
constexpr const char* kNames[] = {"time", "date", "tod", "dt"};
constexpr size_t kBody = sizeof(IEC_STRING{}.body);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t which = data[0] % 4;
  const bool prefixed = (data[0] & 0x80) != 0;  // so the fuzzer gets past the prefix checks
  const bool with_zero = (data[0] & 0x40) != 0;
  const int len = data[1];
  const size_t zero_at = data[2] % kBody;
  data += 3;
  size -= 3;

  static const char* const kPrefixes[] = {"T#", "D#", "TOD#", "DT#"};
  std::unique_ptr<char[]> body(new char[kBody]);
  size_t n = 0;
  if (prefixed) {
    for (const char* p = kPrefixes[which]; *p != '\0'; ++p) body[n++] = *p;
  }
  for (size_t k = 0; n < kBody; ++n, ++k) {
    const char c = k < size ? static_cast<char>(data[k]) : '\x7f';
    body[n] = c == '\0' ? '\x7f' : c;
  }
  if (with_zero) body[zero_at] = '\0';

  const int64_t got = kReaders[which](body.get(), len);

  size_t visible = 0;
  const size_t limit = static_cast<size_t>(len) < 80 ? static_cast<size_t>(len) : 80;
  while (visible < limit && body[visible] != '\0') ++visible;
  char copy[kBody + 1];
  std::memcpy(copy, body.get(), visible);
  copy[visible] = '\0';
  const int64_t again = kReaders[which](copy, len);
  if (got != again) {
    std::fprintf(stderr, "%s: %lld with the body, %lld with the text alone\n", kNames[which],
                 static_cast<long long>(got), static_cast<long long>(again));
    std::abort();
  }
  return 0;
}

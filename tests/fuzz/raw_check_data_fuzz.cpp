// _raw_check_data with arbitrary check-point texts and messages. Invariants: it reads
// nothing outside the record (the sanitizers watch), and wherever the numbers fit a long it
// agrees with an oracle built on the standard strtol.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sys_lib_raw.h"

namespace {

// The byte check as the standard library reads it; false in *comparable when a number
// overflows (there the image keeps exact low bytes instead of a saturated value).
bool oracle_check(const STRING& text, const USINT* message, bool* comparable) {
  const std::string s(text.body, strnlen(text.body, sizeof(text.body)));
  if (s.empty()) return true;
  errno = 0;
  const long index = std::strtol(s.c_str(), nullptr, 10);
  long value = 0;
  if (const size_t hex = s.find("=16#"); hex != std::string::npos) {
    value = std::strtol(s.c_str() + hex + 4, nullptr, 16);
  } else if (const size_t eq = s.find('='); eq != std::string::npos) {
    value = std::strtol(s.c_str() + eq + 1, nullptr, 10);
  } else {
    return false;
  }
  if (errno == ERANGE) *comparable = false;
  return message[static_cast<uint8_t>(index)] == static_cast<uint8_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RECV_MSG_t record;
  RECV_MSG_init__(&record);
  // A length byte and that many message bytes (the rest of Tmp_Buff stays zero), then up to
  // three texts separated by newlines; a text may fill its body without a zero byte and
  // carry any `len`.
  if (size == 0) return 0;
  size_t message_size = data[0];
  if (message_size > size - 1) message_size = size - 1;
  std::memcpy(record.Tmp_Buff, data + 1, message_size);
  STRING* texts[] = {&record.CheckPoint1, &record.CheckPoint2, &record.CheckPoint3};
  size_t pos = 1 + message_size;
  for (STRING* t : texts) {
    if (pos >= size) break;
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + pos, '\n', size - pos));
    const size_t n = (end != nullptr ? static_cast<size_t>(end - data) : size) - pos;
    std::memcpy(t->body, data + pos, n < sizeof(t->body) ? n : sizeof(t->body));
    t->len = static_cast<uint8_t>(n);
    pos += n + 1;
  }

  const BOOL got = _raw_check_data(&record);
  bool comparable = true;
  bool want = true;
  for (const STRING* t : texts) {
    if (!oracle_check(*t, record.Tmp_Buff, &comparable)) {
      want = false;
      break;
    }
  }
  if (comparable && static_cast<bool>(got) != want) std::abort();
  return 0;
}

/*
 * Turns the outcome of each check into one console line and a pair of counters. The expect
 * functions compare, build a Line, emit it over semihosting and pass the result to record, which
 * hands it back so that callers can stop on a failure. verdict reads the same counters, so it
 * belongs after the last check.
 */
#include "report.h"

#include <string.h>

#include "semihosting.h"

namespace fw {
namespace {

uint32_t g_run;
uint32_t g_failed;

bool record(bool ok) {
  ++g_run;
  if (!ok) ++g_failed;
  return ok;
}

}  // namespace

void Line::put(char c) {
  // Drops what does not fit, which keeps len_ at 200 or below, as emit needs.
  if (len_ < kCapacity) buf_[len_++] = c;
}

Line& Line::str(const char* text) {
  if (text == nullptr) text = "(null)";
  while (*text != '\0') put(*text++);
  return *this;
}

Line& Line::dec(int64_t value) {
  char digits[20];
  uint32_t n = 0;
  // Work on the magnitude as unsigned so that INT64_MIN needs no special case.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Runs at least once, so 0 prints as "0". Digits come out lowest first: 42 is stored as '2', '4'
  // and written out backwards.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) put('-');
  while (n > 0) put(digits[--n]);
  return *this;
}

Line& Line::hex(uint32_t value) {
  put('0');
  put('x');
  // Always eight digits, highest first: 0x8F prints as 0x0000008f.
  for (int shift = 28; shift >= 0; shift -= 4) put("0123456789abcdef"[(value >> shift) & 0xF]);
  return *this;
}

Line& Line::bytes(const uint8_t* data, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    if (i != 0) put(' ');
    put("0123456789abcdef"[data[i] >> 4]);
    put("0123456789abcdef"[data[i] & 0xF]);
  }
  return *this;
}

void Line::emit() {
  // The two bytes beyond kCapacity are for this: a full line has its newline at index 200 and its
  // terminator at 201.
  buf_[len_] = '\n';
  buf_[len_ + 1] = '\0';
  fw_semihost_write0(buf_);
  len_ = 0;
}

bool expect_true(const char* name, bool ok) {
  Line().str(ok ? "PASS " : "FAIL ").str(name).emit();
  return record(ok);
}

bool expect_eq(const char* name, int64_t got, int64_t want) {
  const bool ok = got == want;
  Line line;
  line.str(ok ? "PASS " : "FAIL ").str(name);
  if (!ok) line.str(": got ").dec(got).str(", want ").dec(want);
  line.emit();
  return record(ok);
}

bool expect_hex(const char* name, uint32_t got, uint32_t want) {
  const bool ok = got == want;
  Line line;
  line.str(ok ? "PASS " : "FAIL ").str(name);
  if (!ok) line.str(": got ").hex(got).str(", want ").hex(want);
  line.emit();
  return record(ok);
}

bool expect_bytes(const char* name, const uint8_t* got, const uint8_t* want, uint32_t size) {
  const bool ok = memcmp(got, want, size) == 0;
  Line line;
  line.str(ok ? "PASS " : "FAIL ").str(name);
  if (!ok) line.str(": got ").bytes(got, size).str(", want ").bytes(want, size);
  line.emit();
  return record(ok);
}

bool expect_str(const char* name, const char* got, const char* want) {
  // strcmp must not see a null, so a null matches only another null.
  const bool ok = got != nullptr && want != nullptr ? strcmp(got, want) == 0 : got == want;
  Line line;
  line.str(ok ? "PASS " : "FAIL ").str(name);
  if (!ok) line.str(": got \"").str(got).str("\", want \"").str(want).str("\"");
  line.emit();
  return record(ok);
}

uint32_t checks_run() { return g_run; }
uint32_t checks_failed() { return g_failed; }

int verdict() {
  Line line;
  if (g_failed == 0) {
    line.str("verdict: PASS, ").dec(g_run).str(" checks").emit();
    return 0;
  }
  line.str("verdict: FAIL, ").dec(g_failed).str(" of ").dec(g_run).str(" checks failed").emit();
  return 1;
}

}  // namespace fw

// Check reporting of the QEMU firmware: one line per check ("PASS name" or "FAIL name: got
// ..., want ..."), counted for the verdict that becomes the exit status. No printf: numbers
// are formatted here.
#ifndef FW_REPORT_H
#define FW_REPORT_H

#include <stdint.h>

namespace fw {

// A line of at most kCapacity characters; longer text is cut, never overrun.
class Line {
 public:
  static constexpr uint32_t kCapacity = 200;
  Line& str(const char* text);
  Line& dec(int64_t value);
  Line& hex(uint32_t value);
  Line& bytes(const uint8_t* data, uint32_t size);
  // Writes the line with a newline to the console and empties it.
  void emit();

 private:
  void put(char c);
  char buf_[kCapacity + 2] = {};
  uint32_t len_ = 0;
};

bool expect_true(const char* name, bool ok);
bool expect_eq(const char* name, int64_t got, int64_t want);
bool expect_hex(const char* name, uint32_t got, uint32_t want);
bool expect_bytes(const char* name, const uint8_t* got, const uint8_t* want, uint32_t size);
bool expect_str(const char* name, const char* got, const char* want);

uint32_t checks_run();
uint32_t checks_failed();

// Prints the verdict line; returns the exit status (0 when every check passed).
int verdict();

}  // namespace fw

#endif

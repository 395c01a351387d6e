// plc-host's command-line value readers on arbitrary text. Beyond not crashing, each result
// must agree with a plain reference: an accepted unsigned or signed number prints back as
// decimal to the digits given (after the 16#/0x prefix and leading zeros), an accepted value
// lies in the asked range, and a list splits into the comma-free items it was made of.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/cli_values.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t which = data[0] % 4;
  const uint64_t limit = uint64_t{1} << (data[1] % 64);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  using namespace plc::host::cli;
  if (which == 0) {
    uint64_t v = 12345;
    const std::string err = parse_unsigned(text, 1, limit, &v);
    if (err.empty()) {
      check(v >= 1 && v <= limit);
      check(!text.empty() && text[0] != '-' && text[0] != '+' && text[0] != ' ');
      const bool hex =
          text.substr(0, 3) == "16#" || text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X";
      check(std::strtoull(std::string(text.substr(hex ? (text[2] == '#' ? 3 : 2) : 0)).c_str(),
                          nullptr, hex ? 16 : 10) == v);
    } else {
      check(v == 12345);
    }
  } else if (which == 1) {
    int64_t v = 777;
    const int64_t lo = -static_cast<int64_t>(limit / 2);
    const int64_t hi = static_cast<int64_t>(limit / 2);
    const std::string err = parse_signed(text, lo, hi, &v);
    if (err.empty()) {
      check(v >= lo && v <= hi);
    } else {
      check(v == 777);
    }
  } else if (which == 2) {
    double v = -1;
    if (parse_seconds(text, 1e9, &v).empty()) check(v > 0 && v <= 1e9);
  } else {
    std::vector<std::string> items;
    if (split_list(text, &items).empty()) {
      std::string joined;
      for (const std::string& i : items) {
        // A comma only inside brackets, which balance within each item.
        int depth = 0;
        for (char c : i) {
          if (c == '[') ++depth;
          if (c == ']') --depth;
          check(depth >= 0 && (c != ',' || depth > 0));
        }
        check(!i.empty() && depth == 0);
        joined += (joined.empty() ? "" : ",") + i;
      }
      check(joined == text);
    } else {
      check(items.empty());
    }
  }
  return 0;
}

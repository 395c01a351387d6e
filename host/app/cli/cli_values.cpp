/*
 * Turns command-line texts into range-checked numbers, durations and lists, reporting a mistake as
 * a message instead of throwing. The two integer readers share magnitude(), which handles the base
 * and the digits, and add sign and range themselves. An output is written only when the whole text
 * was accepted.
 */
#include "app/cli/cli_values.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace plc::host::cli {
namespace {

// Digits only, in the given base; the whole text must be consumed.
bool digits(std::string_view t, int base, uint64_t* out) {
  if (t.empty()) return false;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), *out, base);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// Magnitude of an unsigned text: decimal, or hex after 16# or 0x/0X.
std::string magnitude(std::string_view t, uint64_t* out) {
  int base = 10;
  if (t.substr(0, 3) == "16#") {
    t.remove_prefix(3);
    base = 16;
  } else if (t.substr(0, 2) == "0x" || t.substr(0, 2) == "0X") {
    t.remove_prefix(2);
    base = 16;
  }
  if (t.empty()) return "no digits";
  // Checking the characters first lets the message name the mistake. After that, digits() can fail
  // only for a value above 64 bits, hence "too large".
  for (char c : t) {
    const bool ok =
        base == 10 ? (c >= '0' && c <= '9')
                   : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!ok) return base == 10 ? "not a decimal number (hex needs 16# or 0x)" : "not a hex number";
  }
  if (!digits(t, base, out)) return "too large";
  return {};
}

}  // namespace

std::string parse_unsigned(std::string_view text, uint64_t min, uint64_t max, uint64_t* out) {
  uint64_t v = 0;
  if (!text.empty() && text[0] == '-') return "must not be negative";
  if (std::string err = magnitude(text, &v); !err.empty()) return err;
  if (v < min || v > max) {
    return "out of range " + std::to_string(min) + " to " + std::to_string(max);
  }
  *out = v;
  return {};
}

std::string parse_signed(std::string_view text, int64_t min, int64_t max, int64_t* out) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  uint64_t mag = 0;
  if (std::string err = magnitude(text, &mag); !err.empty()) return err;
  const std::string range = "out of range " + std::to_string(min) + " to " + std::to_string(max);
  int64_t v = 0;
  if (negative) {
    // The magnitude of the lowest int64_t is 2^63, one more than the type can hold as a positive
    // number, so that case is set directly instead of negated. The sign stands before a prefix:
    // -16#FF is -255.
    if (mag > uint64_t{1} << 63) return range;
    v = mag == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return range;
    v = static_cast<int64_t>(mag);
  }
  if (v < min || v > max) return range;
  *out = v;
  return {};
}

std::string parse_seconds(std::string_view text, double max, double* out) {
  // Digits, at most one '.', at least one digit: no exponents, signs, blanks or hex.
  bool dot = false;
  bool any = false;
  // from_chars() alone would also take 1e3, inf or nan, so the characters are limited first.
  for (char c : text) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      any = true;
    } else {
      return "not a number of seconds";
    }
  }
  if (!any) return "not a number of seconds";
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) {
    return "not a number of seconds";
  }
  if (v <= 0 || v > max) return "must be greater than 0 and at most " + std::to_string(max);
  *out = v;
  return {};
}

std::string split_list(std::string_view text, std::vector<std::string>* out) {
  // A comma inside brackets belongs to the item: a variable path names an element of a
  // multi-dimensional array as `Main.Grid[2,1]`.
  std::vector<std::string> items;
  std::string item;
  int depth = 0;
  // The step past the end acts as a closing comma and flushes the last item: `a,b[1,2]` gives `a`
  // and `b[1,2]`. An empty text or a trailing comma therefore ends in the empty-item error.
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ',';
    if (c == ',' && depth == 0) {
      if (item.empty()) return "an empty item in the list";
      items.push_back(std::move(item));
      item.clear();
      continue;
    }
    if (c == '[') ++depth;
    if (c == ']' && --depth < 0) return "a ']' without its '['";
    // Reached at the end only with a bracket still open, since the added comma separates nothing
    // then.
    if (i == text.size()) return "a '[' without its ']'";
    item += c;
  }
  // Appends to what the caller already has, and only now, so a bad text adds none of its items.
  out->insert(out->end(), items.begin(), items.end());
  return {};
}

}  // namespace plc::host::cli

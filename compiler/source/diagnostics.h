// The one diagnostics engine of a compiler run: every pass reports into it and goes on, so a
// run shows all of its errors at once. Printed sorted by position, as GCC and Clang print:
//
//   project.toml:16:6: error: global 'X': %MX3.7 overlaps %MW1 of 'W'
//   at = "%MX3.7"
//        ^
//
// or as one JSON document for tools (editors, CI annotations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "source/source.h"

namespace plcc {

enum class Severity : uint8_t { note, warning, error };

std::string_view severity_name(Severity s);

struct Diagnostic {
  Severity severity = Severity::error;
  SourcePos pos;
  std::string message;
  std::vector<Diagnostic> notes;  // printed right after their diagnostic, in order
};

enum class DiagnosticsFormat : uint8_t { text, json };

class Diagnostics {
 public:
  explicit Diagnostics(const SourceManager& sources) : sources_(sources) {}

  // The returned reference stays valid for the life of the engine (notes are added to it).
  Diagnostic& error(SourcePos pos, std::string message);
  Diagnostic& warning(SourcePos pos, std::string message);
  static void note(Diagnostic& to, SourcePos pos, std::string message);

  // With warnings as errors, every warning reported afterwards counts as an error.
  void set_warnings_as_errors(bool on) { werror_ = on; }

  bool has_errors() const { return errors_ != 0; }
  size_t error_count() const { return errors_; }
  size_t warning_count() const { return warnings_; }

  // In report order; sorted() orders by file, line, column, then report order.
  const std::deque<Diagnostic>& all() const { return list_; }
  std::vector<const Diagnostic*> sorted() const;

  // One diagnostic as text: the heading line, the source line and the caret, then its notes.
  std::string format(const Diagnostic& d) const;
  void print(std::ostream& out, DiagnosticsFormat format) const;
  // "2 errors and 1 warning generated." (nothing when there is nothing to say).
  std::string summary() const;

 private:
  void format_one(std::string& out, const Diagnostic& d) const;
  const SourceManager& sources_;
  std::deque<Diagnostic> list_;
  size_t errors_ = 0;
  size_t warnings_ = 0;
  bool werror_ = false;
};

// The candidate closest to a misspelt name (case-insensitive edit distance), for "did you
// mean"; empty when none is close enough to be a likely typo.
std::string closest_name(std::string_view name, const std::vector<std::string>& candidates);

}  // namespace plcc

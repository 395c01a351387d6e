// Source files of one compiler run and positions in them. Every token, node and diagnostic
// carries a SourcePos; the manager owns the texts so a diagnostic can show its line later.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plcc {

// File ids start at 1 so that a default SourcePos means "no position". Lines and columns are
// 1-based; a column counts bytes of the line (a tab is one column), as GCC and Clang do.
struct SourcePos {
  uint32_t file = 0;
  uint32_t line = 0;
  uint32_t column = 0;

  bool known() const { return line != 0; }
  auto operator<=>(const SourcePos&) const = default;
};

class SourceManager {
 public:
  // Registers a text under the path that messages show; returns its file id.
  uint32_t add(std::string path, std::string text);
  // Reads a file; nullopt with *error set to the system's reason when it cannot be read.
  std::optional<uint32_t> load(const std::string& path, std::string* error);

  const std::string& path(uint32_t file) const;
  const std::string& text(uint32_t file) const;
  // The text of a line without its end of line; empty for a line the file does not have.
  std::string_view line(uint32_t file, uint32_t line) const;
  // Line and column of a byte offset into a file's text (an offset past the end gives the
  // position just after the last byte).
  SourcePos position(uint32_t file, size_t offset) const;
  // Byte offset of a position, for tools that map positions back to text.
  size_t offset(SourcePos pos) const;
  size_t file_count() const { return files_.size(); }

 private:
  struct File {
    std::string path;
    std::string text;
    std::vector<size_t> line_starts;  // offset of the first byte of every line
  };
  const File* find(uint32_t file) const;
  std::deque<File> files_;
};

}  // namespace plcc

/*
 * Holds the source texts of a run and converts between byte offsets and line/column positions.
 * add() records where each line begins, and line(), position() and offset() work from that table
 * instead of rescanning the text. They look files up through find(), so an unknown id yields an
 * empty or zero result.
 */
#include "source/source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace plcc {

uint32_t SourceManager::add(std::string path, std::string text) {
  File f;
  f.path = std::move(path);
  f.text = std::move(text);
  f.line_starts.push_back(0);
  for (size_t i = 0; i < f.text.size(); ++i) {
    if (f.text[i] == '\n') f.line_starts.push_back(i + 1);
  }
  // Growing a deque at its end leaves earlier elements in place, so references and views handed
  // out stay valid.
  files_.push_back(std::move(f));
  return static_cast<uint32_t>(files_.size());
}

std::optional<uint32_t> SourceManager::load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  return add(path, std::move(s).str());
}

const SourceManager::File* SourceManager::find(uint32_t file) const {
  if (file == 0 || file > files_.size()) return nullptr;
  return &files_[file - 1];
}

const std::string& SourceManager::path(uint32_t file) const {
  static const std::string none;
  const File* f = find(file);
  return f ? f->path : none;
}

const std::string& SourceManager::text(uint32_t file) const {
  static const std::string none;
  const File* f = find(file);
  return f ? f->text : none;
}

std::string_view SourceManager::line(uint32_t file, uint32_t line) const {
  const File* f = find(file);
  if (!f || line == 0 || line > f->line_starts.size()) return {};
  size_t begin = f->line_starts[line - 1];
  // Stops before the '\n'; the last line has none and runs to the end of the text.
  size_t end = line < f->line_starts.size() ? f->line_starts[line] - 1 : f->text.size();
  std::string_view v(f->text.data() + begin, end - begin);
  if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
  return v;
}

SourcePos SourceManager::position(uint32_t file, size_t offset) const {
  const File* f = find(file);
  if (!f) return {};
  offset = std::min(offset, f->text.size());
  auto it = std::upper_bound(f->line_starts.begin(), f->line_starts.end(), offset);
  size_t line = static_cast<size_t>(it - f->line_starts.begin());
  return {file, static_cast<uint32_t>(line),
          static_cast<uint32_t>(offset - f->line_starts[line - 1] + 1)};
}

size_t SourceManager::offset(SourcePos pos) const {
  const File* f = find(pos.file);
  if (!f || pos.line == 0 || pos.line > f->line_starts.size()) return 0;
  // Column 0 counts as column 1.
  size_t o = f->line_starts[pos.line - 1] + (pos.column ? pos.column - 1 : 0);
  return std::min(o, f->text.size());
}

}  // namespace plcc

#include "source/diagnostics.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <ostream>

namespace plcc {

std::string_view severity_name(Severity s) {
  switch (s) {
    case Severity::note:
      return "note";
    case Severity::warning:
      return "warning";
    case Severity::error:
      return "error";
  }
  return "error";
}

Diagnostic& Diagnostics::error(SourcePos pos, std::string message) {
  ++errors_;
  list_.push_back({Severity::error, pos, std::move(message), {}});
  return list_.back();
}

Diagnostic& Diagnostics::warning(SourcePos pos, std::string message) {
  Severity s = werror_ ? Severity::error : Severity::warning;
  ++(werror_ ? errors_ : warnings_);
  list_.push_back({s, pos, std::move(message), {}});
  return list_.back();
}

void Diagnostics::note(Diagnostic& to, SourcePos pos, std::string message) {
  to.notes.push_back({Severity::note, pos, std::move(message), {}});
}

std::vector<const Diagnostic*> Diagnostics::sorted() const {
  std::vector<const Diagnostic*> v;
  v.reserve(list_.size());
  for (const Diagnostic& d : list_) v.push_back(&d);
  // Stable: diagnostics at one position keep the order in which the passes found them.
  std::stable_sort(v.begin(), v.end(),
                   [](const Diagnostic* a, const Diagnostic* b) { return a->pos < b->pos; });
  return v;
}

void Diagnostics::format_one(std::string& out, const Diagnostic& d) const {
  const std::string& path = sources_.path(d.pos.file);
  if (path.empty()) {
    out += "plcc";
  } else {
    out += path;
    if (d.pos.line) {
      out += ':' + std::to_string(d.pos.line);
      if (d.pos.column) out += ':' + std::to_string(d.pos.column);
    }
  }
  out += ": ";
  out += severity_name(d.severity);
  out += ": ";
  out += d.message;
  out += '\n';
  std::string_view line = sources_.line(d.pos.file, d.pos.line);
  if (d.pos.line && !line.empty()) {
    out += line;
    out += '\n';
    // The caret line copies the tabs before the column so the caret lands under it.
    size_t col = d.pos.column ? d.pos.column - 1 : 0;
    for (size_t i = 0; i < col && i < line.size(); ++i) out += line[i] == '\t' ? '\t' : ' ';
    for (size_t i = line.size(); i < col; ++i) out += ' ';
    out += "^\n";
  }
}

std::string Diagnostics::format(const Diagnostic& d) const {
  std::string out;
  format_one(out, d);
  for (const Diagnostic& n : d.notes) format_one(out, n);
  return out;
}

namespace {

nlohmann::json to_json(const Diagnostic& d, const SourceManager& sources) {
  nlohmann::json j;
  j["severity"] = severity_name(d.severity);
  j["file"] = sources.path(d.pos.file);
  j["line"] = d.pos.line;
  j["column"] = d.pos.column;
  j["message"] = d.message;
  if (!d.notes.empty()) {
    nlohmann::json notes = nlohmann::json::array();
    for (const Diagnostic& n : d.notes) notes.push_back(to_json(n, sources));
    j["notes"] = std::move(notes);
  }
  return j;
}

}  // namespace

void Diagnostics::print(std::ostream& out, DiagnosticsFormat fmt) const {
  auto list = sorted();
  if (fmt == DiagnosticsFormat::json) {
    nlohmann::json j;
    j["diagnostics"] = nlohmann::json::array();
    for (const Diagnostic* d : list) j["diagnostics"].push_back(to_json(*d, sources_));
    j["errors"] = errors_;
    j["warnings"] = warnings_;
    // Replacement keeps a message with a stray byte of a Latin-1 source printable.
    out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return;
  }
  for (const Diagnostic* d : list) out << format(*d);
  std::string s = summary();
  if (!s.empty()) out << s << '\n';
}

std::string Diagnostics::summary() const {
  auto count = [](size_t n, const char* what) {
    return std::to_string(n) + ' ' + what + (n == 1 ? "" : "s");
  };
  if (errors_ && warnings_) {
    return count(errors_, "error") + " and " + count(warnings_, "warning") + " generated.";
  }
  if (errors_) return count(errors_, "error") + " generated.";
  if (warnings_) return count(warnings_, "warning") + " generated.";
  return {};
}

namespace {

// Optimal string alignment distance of two lower-case texts, or more than `limit` as soon as
// every alignment needs more (a row's least value only grows), so that comparing a name with
// a long list of far-off ones costs little. A swap of two neighbours counts as one edit, as
// typing errors do.
size_t edit_distance(std::string_view a, std::string_view b, size_t limit,
                     std::vector<size_t> (&rows)[3]) {
  std::vector<size_t>& pp = rows[0];
  std::vector<size_t>& prev = rows[1];
  std::vector<size_t>& cur = rows[2];
  for (auto* r : {&pp, &prev, &cur}) r->assign(b.size() + 1, 0);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    size_t least = cur[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] =
          std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], pp[j - 2] + 1);
      }
      least = std::min(least, cur[j]);
    }
    // A swap reaches back two rows, so both must be past the limit.
    if (least > limit && i > 1 && *std::min_element(prev.begin(), prev.end()) > limit)
      return limit + 1;
    std::swap(pp, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string lower_text(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

}  // namespace

std::string closest_name(std::string_view name, const std::vector<std::string>& candidates) {
  // A third of the name's length (at least one edit) is about what a typo changes.
  size_t limit = std::max<size_t>(1, name.size() / 3);
  std::string best;
  size_t best_d = limit + 1;
  std::string low = lower_text(name);
  std::vector<size_t> rows[3];
  for (const std::string& c : candidates) {
    // Names far apart in length cannot be within the limit; skip the quadratic work.
    size_t diff = c.size() > name.size() ? c.size() - name.size() : name.size() - c.size();
    if (diff > limit) continue;
    size_t d = edit_distance(low, lower_text(c), best_d - 1, rows);
    if (d < best_d) {
      best_d = d;
      best = c;
      if (d == 0) break;
    }
  }
  return best;
}

}  // namespace plcc

/*
 * Turns the text of a project description into tables that keep the order and position of what was
 * written, and formats values for messages. read_description calls parse_toml, which runs prescan
 * on the original text, then widen_hex, then toml++, and copies the nodes through convert and
 * convert_table into Value, Key and Table. The positions collected by widen_hex tie the rewritten
 * text to convert, so both must belong to the same run. After that, read_description distributes
 * the top-level keys over the sections, reporting problems through the Diagnostics it is given.
 */
#include "project/description.h"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

namespace plcc::project {

// An empty string or array counts as false, but a table is true even without keys. NaN is true as
// well, since it compares unequal to 0.
bool Value::truthy() const {
  switch (kind) {
    case Kind::none:
      return false;
    case Kind::boolean:
      return b;
    case Kind::integer:
      return i != 0;
    case Kind::floating:
      return f != 0;
    case Kind::string:
      return !s.empty();
    case Kind::array:
      return !items.empty();
    case Kind::table:
    case Kind::other:
      return true;
  }
  return false;
}

// A linear scan for the exact name. The pointer leads into `keys`, so it holds only until that
// vector changes or goes away.
const Key* Table::find(std::string_view name) const {
  for (const Key& k : keys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

const Value& Table::get(std::string_view name) const {
  // Static because a reference is returned: the fallback has to outlive the call, and lookups of
  // absent names share it.
  static const Value absent;
  const Key* k = find(name);
  return k ? k->value : absent;
}

SourcePos Table::at(std::string_view name) const {
  const Key* k = find(name);
  return k ? k->value.pos : pos;
}

std::string float_repr(double v) {
  // NaN and the infinities leave here because their text has no exponent, which the code below
  // searches for.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument, to_chars picks the fewest digits that read back as the same
  // double, so what follows only has to place the point.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = 0; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp = std::stoi(sci.substr(e + 1));
  // decpt is how many digits stand before the point. 1234.5 arrives as 1.2345e+03: digits "12345",
  // exp 3, decpt 4, and the last branch gives "1234" + "." + "5".
  int decpt = exp + 1;
  int n = int(digits.size());
  std::string out;
  // Plain notation covers 0.0001 up to just below 1e16. 0.0001 has decpt -3 and stays plain,
  // 0.00001 has decpt -4 and becomes "1e-05", and 1e16 has decpt 17 and becomes "1e+16".
  if (decpt <= -4 || decpt > 16) {
    out = digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    int x = decpt - 1;
    out += x < 0 ? "e-" : "e+";
    std::string xs = std::to_string(std::abs(x));
    if (xs.size() < 2) xs = "0" + xs;
    out += xs;
  } else if (decpt <= 0) {
    // 0.00125 has digits "125" and decpt -2, so two zeros go between the point and the digits.
    out = "0." + std::string(size_t(-decpt), '0') + digits;
  } else if (decpt >= n) {
    // A whole number is padded with zeros and keeps ".0", so it still reads as floating: 1500 has
    // digits "15" and decpt 4 and gives "1500.0".
    out = digits + std::string(size_t(decpt - n), '0') + ".0";
  } else {
    out = digits.substr(0, size_t(decpt)) + "." + digits.substr(size_t(decpt));
  }
  return sign + out;
}

std::string repr(const Value& v) {
  switch (v.kind) {
    case Value::Kind::none:
      return "None";
    case Value::Kind::boolean:
      return v.b ? "True" : "False";
    case Value::Kind::integer:
      // A wide value is stored as a negative number of the same bits; the cast gives back the
      // unsigned one, so i = -1 prints as 18446744073709551615.
      return v.wide ? std::to_string(uint64_t(v.i)) : std::to_string(v.i);
    case Value::Kind::floating:
      return float_repr(v.f);
    case Value::Kind::string: {
      // Double quotes are used only when the text has a single quote and no double one; with both
      // present, the single quotes are escaped.
      char q =
          v.s.find('\'') != std::string::npos && v.s.find('"') == std::string::npos ? '"' : '\'';
      std::string out(1, q);
      // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative, pass
      // the c < 0x20 test and be escaped. This way UTF-8 text goes through unchanged.
      for (unsigned char c : v.s) {
        if (c == '\\' || c == q) {
          out += '\\';
          out += char(c);
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c == '\t') {
          out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
      }
      return out + q;
    }
    case Value::Kind::array: {
      std::string out = "[";
      for (size_t k = 0; k < v.items.size(); ++k) out += (k ? ", " : "") + repr(v.items[k]);
      return out + "]";
    }
    case Value::Kind::table:
      return "{...}";
    case Value::Kind::other:
      return v.s;
  }
  return "";
}

// Only an outermost string loses its quotes. An array goes through repr, so its strings keep
// theirs: ['a'].
std::string str(const Value& v) { return v.kind == Value::Kind::string ? v.s : repr(v); }

namespace {

// toml++ keeps integers as signed 64-bit values, but identifiers are unsigned 64-bit hex
// literals (id = 0xF2...). Such a literal is rewritten as the negative number of the same
// bits before parsing, and its position remembered, so it reads back as the unsigned value.
std::string widen_hex(const std::string& text, std::set<std::pair<uint32_t, uint32_t>>& wide) {
  std::string out;
  out.reserve(text.size());
  uint32_t line = 1, col = 1;
  size_t k = 0;
  // Moves k, line and col forward together. A branch that advances k by other means has to correct
  // col itself, or the recorded positions drift.
  auto copy = [&](size_t n) {
    for (size_t j = 0; j < n && k < text.size(); ++j, ++k) {
      out += text[k];
      if (text[k] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
  };
  while (k < text.size()) {
    char c = text[k];
    if (c == '#') {
      while (k < text.size() && text[k] != '\n') copy(1);
    } else if (c == '"' || c == '\'') {
      // Strings are copied whole so that hex digits inside quotes are never rewritten. An empty ""
      // is not triple: its second quote closes it at once.
      bool triple = text.compare(k, 3, std::string(3, c)) == 0;
      copy(triple ? 3 : 1);
      while (k < text.size()) {
        if (c == '"' && text[k] == '\\') {
          copy(2);
        } else if (triple && text.compare(k, 3, std::string(3, c)) == 0) {
          // A multi-line string may end in quotes of its own right before the closing three, so
          // the whole run of quotes belongs to it.
          copy(3);
          while (k < text.size() && text[k] == c) copy(1);
          break;
        } else if (!triple && (text[k] == c || text[k] == '\n')) {
          copy(1);
          break;
        } else {
          copy(1);
        }
      }
    } else if (c == '0' && k + 1 < text.size() && text[k + 1] == 'x' &&
               (k == 0 || std::string_view(" \t=[,{").find(text[k - 1]) != std::string::npos)) {
      // The test on the preceding character keeps a 0x within a longer word, such as a10x, from
      // being taken for a literal.
      size_t end = k + 2;
      uint64_t v = 0;
      bool overflow = false;
      int ndigits = 0;
      while (end < text.size() &&
             (std::isxdigit(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
        if (text[end] != '_') {
          // If the top four bits are already in use, another digit would push them out. Counting
          // bits rather than digits lets leading zeros through.
          if (v >> 60) overflow = true;
          v = v * 16 + uint64_t(std::stoi(std::string(1, text[end]), nullptr, 16));
          ++ndigits;
        }
        ++end;
      }
      // Literals that fit the signed range, or overflow 64 bits, are copied as written and left to
      // toml++. 0xFFFFFFFFFFFFFFFF becomes -1 and its position goes into `wide`.
      if (ndigits > 0 && !overflow && v > uint64_t(INT64_MAX)) {
        wide.insert({line, col});
        std::string dec = std::to_string(int64_t(v));
        out += dec;
        // Later columns of this line shift by the difference; the literal's own stays.
        col += uint32_t(dec.size());
        k = end;
      } else {
        copy(end - k);
      }
    } else {
      copy(1);
    }
  }
  return out;
}

// What the TOML reader (toml++ 3.3) does not survive, found here first: a table header
// without its name ("[" then the end of the line) trips an assertion instead of its error;
// so does a '}' where an array expects a value ("x = [1, }": in a release build the
// assertion is an assumption the optimiser may act on); and a character outside ASCII where
// it classifies whitespace (outside strings and comments, in a table header or a quoted key,
// after a backslash, in quotes that do not start a value) reaches an unreachable branch. None is
// valid TOML here. Gives the message and where, or an empty message.
struct Refusal {
  std::string message;
  uint32_t line = 0, column = 0;
};

// One pass with just enough state to tell headers, keys and values apart. Text that is wrong in
// other ways passes through, for toml++ to report.
Refusal prescan(const std::string& text) {
  uint32_t line = 1, col = 1;
  size_t k = 0;
  bool line_start = true, in_value = false;
  std::string open;  // the brackets open in the value, innermost last
  char prev = 0;     // the last character outside blanks, comments and strings
  auto step = [&] {
    if (text[k] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
    ++k;
  };
  auto non_ascii = [&](size_t at) { return at < text.size() && (text[at] & 0x80) != 0; };
  auto refuse = [&](const char* message) { return Refusal{message, line, col}; };
  const char* outside = "a character outside ASCII belongs in a string value or a comment";
  // A ']' is let through as well, so an empty header "[]" goes on to toml++.
  auto is_key_start = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '"' ||
           c == '\'' || c == ']';
  };
  while (k < text.size()) {
    char c = text[k];
    if (c == '\n') {
      // A newline ends a value only when no bracket is open, so an array running over several
      // lines stays a value and its '[' lines are not taken for headers.
      if (open.empty()) in_value = false;
      line_start = true;
      step();
    } else if (c == ' ' || c == '\t' || c == '\r') {
      step();
    } else if (c == '#') {
      while (k < text.size() && text[k] != '\n') step();
    } else if (c == '"' || c == '\'') {
      line_start = false;
      // Only a quote where a value starts opens a string for the reader ("x = -'...'" is no
      // string, and what follows is classified as outside one).
      bool value_string = in_value && (prev == '=' || prev == '[' || prev == ',' || prev == '{');
      prev = c;
      bool triple = text.compare(k, 3, std::string(3, c)) == 0;
      for (int j = 0; j < (triple ? 3 : 1); ++j) step();
      while (k < text.size()) {
        if (non_ascii(k) && !value_string) return refuse(outside);
        if (c == '"' && text[k] == '\\' && k + 1 < text.size()) {
          // Stepping over the backslash and the next character together keeps an escaped quote
          // from closing the string.
          step();
          if (non_ascii(k)) return refuse("an escape is a backslash and an ASCII character");
          step();
        } else if (triple && text.compare(k, 3, std::string(3, c)) == 0) {
          for (int j = 0; j < 3; ++j) step();
          break;
        } else if (!triple && (text[k] == c || text[k] == '\n')) {
          // The newline after an unclosed string is not consumed here: the main loop must see it
          // to reset line_start and in_value.
          if (text[k] == c) step();
          break;
        } else {
          step();
        }
      }
    } else if (c == '[' && line_start && !in_value) {
      line_start = false;
      step();
      // "[[" counts only when the brackets touch. In "[ [" the second one is left in place and
      // fails the name test below.
      bool ws = false;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) {
        ws = true;
        step();
      }
      if (k < text.size() && text[k] == '[' && !ws) {
        step();
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) step();
      }
      if (k >= text.size() || !is_key_start(text[k])) {
        return refuse("expected the name of the table after '['");
      }
    } else if (non_ascii(k)) {
      return refuse(outside);
    } else {
      line_start = false;
      prev = c;
      if (c == '=' && open.empty()) in_value = true;
      // Brackets are tracked only inside values, so those of a table header never reach `open`.
      // For {a = [1]} it goes "{", "{[", "{", empty.
      if (in_value && (c == '[' || c == '{')) open += c;
      if (in_value && (c == ']' || c == '}') && !open.empty()) {
        if (c == '}' && open.back() == '[') return refuse("'}' in an array: it ends with ']'");
        open.pop_back();
      }
      step();
    }
  }
  return {};
}

SourcePos pos_of(const toml::source_region& r, uint32_t file) {
  return {file, r.begin.line, r.begin.column};
}

// Declared ahead because convert and convert_table call each other for nested values.
Value convert(const toml::node& n, uint32_t file,
              const std::set<std::pair<uint32_t, uint32_t>>& wide);

Table convert_table(const toml::table& t, uint32_t file,
                    const std::set<std::pair<uint32_t, uint32_t>>& wide) {
  Table out;
  out.pos = pos_of(t.source(), file);
  for (auto&& [k, v] : t) {
    Key key;
    key.name = std::string(k.str());
    key.key_pos = pos_of(k.source(), file);
    key.value = convert(v, file, wide);
    out.keys.push_back(std::move(key));
  }
  // toml++ orders keys by name; messages and generated code follow the order written.
  std::stable_sort(out.keys.begin(), out.keys.end(),
                   [](const Key& a, const Key& b) { return a.key_pos < b.key_pos; });
  return out;
}

Value convert(const toml::node& n, uint32_t file,
              const std::set<std::pair<uint32_t, uint32_t>>& wide) {
  Value v;
  v.pos = pos_of(n.source(), file);
  if (auto b = n.as_boolean()) {
    v.kind = Value::Kind::boolean;
    v.b = b->get();
  } else if (auto i = n.as_integer()) {
    v.kind = Value::Kind::integer;
    v.i = i->get();
    // An ordinary -1 has no entry in `wide` and stays signed. The lookup relies on widen_hex
    // counting columns in the rewritten text, which is what toml++ reads.
    v.wide = v.i < 0 && wide.count({v.pos.line, v.pos.column}) != 0;
  } else if (auto f = n.as_floating_point()) {
    v.kind = Value::Kind::floating;
    v.f = f->get();
  } else if (auto s = n.as_string()) {
    v.kind = Value::Kind::string;
    v.s = s->get();
  } else if (auto a = n.as_array()) {
    v.kind = Value::Kind::array;
    for (const toml::node& e : *a) v.items.push_back(convert(e, file, wide));
  } else if (auto t = n.as_table()) {
    v.kind = Value::Kind::table;
    // Only the keys are kept; the table's position is already in v.pos, and read_description
    // rebuilds a Table from the two.
    v.fields = convert_table(*t, file, wide).keys;
  } else {
    v.kind = Value::Kind::other;
    v.s = "a date or time";
  }
  return v;
}

}  // namespace

bool parse_toml(const SourceManager& sources, uint32_t file, Table& top, Diagnostics& diags) {
  // This has to come before toml::parse, and it works on the original text, so a refusal points
  // into the file as written.
  Refusal refusal = prescan(sources.text(file));
  if (!refusal.message.empty()) {
    diags.error({file, refusal.line, refusal.column}, refusal.message);
    return false;
  }
  std::set<std::pair<uint32_t, uint32_t>> wide;
  std::string text = widen_hex(sources.text(file), wide);
  try {
    toml::table t = toml::parse(std::string_view(text), std::string_view(sources.path(file)));
    // `top` is assigned only after a successful parse; on failure the caller's table is unchanged.
    top = convert_table(t, file, wide);
    top.pos = {file, 1, 1};
    return true;
  } catch (const toml::parse_error& e) {
    SourcePos pos = pos_of(e.source(), file);
    // An error without a position of its own is reported at the start of the file.
    if (!pos.known()) pos = {file, 1, 1};
    diags.error(pos, std::string(e.description()));
    return false;
  }
}

}  // namespace plcc::project

namespace plcc::project {

bool read_description(const SourceManager& sources, uint32_t file, Description& out,
                      Diagnostics& diags) {
  out.file = file;
  if (!parse_toml(sources, file, out.top, diags)) return false;
  // A section of the wrong shape clears `ok` but does not stop the loop, so one run reports them
  // all.
  bool ok = true;
  auto table_of = [&](const Key& k, Table& into) {
    if (k.value.kind != Value::Kind::table) {
      diags.error(k.key_pos, "'" + k.name + "' must be a table ([" + k.name + "])");
      ok = false;
      return;
    }
    into.pos = k.value.pos;
    into.keys = k.value.fields;
  };
  auto tables_of = [&](const Key& k, std::vector<Table>& into) {
    if (k.value.kind != Value::Kind::array) {
      diags.error(k.key_pos, "'" + k.name + "' must be an array of tables ([[" + k.name + "]])");
      ok = false;
      return;
    }
    // An element that is no table is reported and skipped while the others are still taken. An
    // empty array gives no tables and no error.
    for (const Value& e : k.value.items) {
      if (e.kind != Value::Kind::table) {
        diags.error(e.pos, "'" + k.name + "' must be an array of tables ([[" + k.name + "]])");
        ok = false;
        continue;
      }
      Table t;
      t.pos = e.pos;
      t.keys = e.fields;
      into.push_back(std::move(t));
    }
  };
  for (const Key& k : out.top.keys) {
    if (k.name == "project") {
      table_of(k, out.project);
    } else if (k.name == "resource") {
      table_of(k, out.resource);
    } else if (k.name == "areas") {
      table_of(k, out.areas);
    } else if (k.name == "task") {
      tables_of(k, out.tasks);
    } else if (k.name == "global") {
      tables_of(k, out.globals);
    } else if (k.name == "system") {
      tables_of(k, out.systems);
    } else if (k.name == "program") {
      std::vector<Table> programs;
      tables_of(k, programs);
      for (Table& t : programs) {
        ProgramDecl p;
        const Key* vars = t.find("var");
        if (vars) {
          Key copy = *vars;
          tables_of(copy, p.vars);
        }
        // `vars` points into t, so the variables are read before t is moved. The "var" key also
        // stays in p.table.
        p.table = std::move(t);
        out.programs.push_back(std::move(p));
      }
    } else {
      // A table or an array of tables points at its (first) header, a key at itself.
      SourcePos pos = k.key_pos;
      if (k.value.kind == Value::Kind::table) pos = k.value.pos;
      if (k.value.kind == Value::Kind::array && !k.value.items.empty() &&
          k.value.items[0].kind == Value::Kind::table) {
        pos = k.value.items[0].pos;
      }
      // An unknown name is an error in diags but leaves `ok` as it is, so the return value alone
      // does not tell a caller about it.
      diags.error(pos, "table '" + k.name +
                           "': unknown table (expected one of areas, global, program, "
                           "project, resource, system, task)");
    }
  }
  // File 0 marks a section that was not filled. The project comes first because the other two fall
  // back on its position, which must be set by then.
  if (out.project.pos.file == 0) out.project.pos = {file, 1, 1};
  if (out.resource.pos.file == 0) out.resource.pos = out.project.pos;
  if (out.areas.pos.file == 0) out.areas.pos = out.project.pos;
  return ok;
}

}  // namespace plcc::project

/*
 * Builds the short texts a code generator puts into its output: wrapped comments, number and
 * duration wording, hex and JSON literals, and the identifiers derived from a project's resource
 * name, variables and memory areas. Functions keep no mutable state and return fresh values, so
 * they can be called in any order. The naming functions build on one another: a variable reference
 * starts from the same object name that other callers get for the resource, so a prefix has to
 * change in one place only.
 */
#include "codegen/text.h"

#include <cstdio>
#include <set>

#include "project/types.h"

namespace plcc::codegen {

using namespace plcc::project;

std::string wrap_comment(std::string_view text, size_t width) {
  std::vector<std::string> words;
  size_t k = 0;
  while (k < text.size()) {
    while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
    size_t b = k;
    while (k < text.size() && !std::isspace(static_cast<unsigned char>(text[k]))) ++k;
    if (k > b) words.emplace_back(text.substr(b, k - b));
  }
  std::string out, cur = "/*";
  for (const std::string& w : words) {
    // A line holding only its opening mark is never flushed, so a word longer than `width` gets a
    // line to itself instead of leaving an empty one before it.
    if (cur.size() + 1 + w.size() > width && cur != "/*" && cur != " *") {
      out += cur + "\n";
      cur = " *";
    }
    cur += " " + w;
  }
  return out + cur + " */\n";
}

std::string number_word(size_t n) {
  static const char* words[] = {"no",   "one", "two",   "three", "four",
                                "five", "six", "seven", "eight", "nine"};
  return n < 10 ? words[n] : std::to_string(n);
}

// Three names a, b, c give "a, b and c".
std::string join_names(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return names[0];
  std::string out;
  for (size_t k = 0; k + 1 < names.size(); ++k) out += (k ? ", " : "") + names[k];
  return out + " and " + names.back();
}

// Picks the largest unit that divides exactly, so nothing is rounded: 1500000 gives "1500 ms",
// 1500 gives "1500 us" and 0 gives "0 s".
std::string format_us(int64_t us) {
  if (us % 1000000 == 0) return std::to_string(us / 1000000) + " s";
  if (us % 1000 == 0) return std::to_string(us / 1000) + " ms";
  return std::to_string(us) + " us";
}

std::string hex16(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(v));
  return buf;
}

std::string hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  auto u16 = [&](unsigned cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp & 0xFFFFu);
    out += buf;
  };
  for (size_t k = 0; k < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x80) {
      ++k;
      if (c == '"')
        out += "\\\"";
      else if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else if (c == '\b')
        out += "\\b";
      else if (c == '\f')
        out += "\\f";
      else if (c < 0x20 || c == 0x7F) {
        if (c == 0x7F)
          out += char(c);
        else
          u16(c);
      } else
        out += char(c);
      continue;
    }
    int n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    unsigned cp = n == 2 ? c & 0x1Fu : n == 3 ? c & 0x0Fu : n == 4 ? c & 0x07u : c;
    // The size test stops a sequence cut off by the end of the text from reading past it; `k` may
    // then pass the end, which the outer loop accepts.
    for (int j = 1; j < n && k + size_t(j) < s.size(); ++j) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[k + size_t(j)]) & 0x3Fu);
    }
    k += size_t(n);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      u16(0xD800 + (cp >> 10));
      u16(0xDC00 + (cp & 0x3FF));
    } else {
      u16(cp);
    }
  }
  return out + "\"";
}

std::string res_obj(const Project& p) { return "resource_" + p.resource; }

// Drops a trailing "_resource" so the word is not repeated: "main_resource" gives
// "resource_main_init__". A name that is nothing but the suffix is kept whole.
std::string res_init(const Project& p) {
  std::string r = p.resource;
  const std::string suffix = "_resource";
  std::string shrt =
      r.size() >= suffix.size() && r.compare(r.size() - suffix.size(), suffix.size(), suffix) == 0
          ? r.substr(0, r.size() - suffix.size())
          : r;
  return "resource_" + (shrt.empty() ? r : shrt) + "_init__";
}

// The cast matters: std::toupper is undefined for negative char values.
static std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

std::string lower(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = char(std::tolower(static_cast<unsigned char>(c)));
  return u;
}

std::string res_type(const Project& p) { return "RESOURCE_" + upper(p.resource); }
std::string sys_obj(const Project& p) { return "resource_" + p.resource + "_sys"; }
std::string sys_type(const Project& p) { return "RESOURCE_" + upper(p.resource) + "_SYS"; }
std::string wrapper(std::string_view type, char form) {
  return "__IEC_" + std::string(type) + "_" + form;
}

int area_index(char area) { return area == 'I' ? 0 : area == 'M' ? 1 : 2; }
std::string area_obj(char area) {
  return area == 'I' ? "__mem_input" : area == 'M' ? "__mem" : "__mem_output";
}
std::string area_type(char area) { return std::string("Mem") + area; }
std::string area_word(char area) {
  return area == 'I' ? "input" : area == 'M' ? "marker" : "output";
}
// Size in bytes; X takes a whole byte like B, and any unlisted letter gives 8.
uint32_t unit_of(char size) {
  return size == 'X' || size == 'B' ? 1 : size == 'W' ? 2 : size == 'D' ? 4 : 8;
}

std::string value_ref(const Project& p, const Var& v) {
  if (v.owner == Owner::resource) return res_obj(p) + "." + v.ident;
  if (v.owner == Owner::system) return sys_obj(p) + "." + v.ident;
  return v.instance + "." + v.ident;
}

// The set removes duplicates and sorts, so the include order does not depend on the order of
// programs or blocks.
std::vector<std::string> block_headers(const Project& p) {
  std::set<std::string> inc;
  for (const Program& prog : p.programs) {
    for (const Block& b : prog.blocks) {
      // A block of the project's own (ST) is declared by a header of the includes.
      if (const auto* t = project::block_type(b.type)) inc.emplace(t->header);
    }
  }
  for (const Var& g : p.globals) {
    if (g.is_ref()) inc.emplace(project::ref_type(g.type)->header);
  }
  return {inc.begin(), inc.end()};
}

}  // namespace plcc::codegen

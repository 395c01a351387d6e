// Pieces of text the writers share: comments, names of the resource's objects, C and JSON
// literals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "project/model.h"

namespace plcc::codegen {

// A block comment, words filled up to `width` columns, the closing mark after the last word.
std::string wrap_comment(std::string_view text, size_t width = 91);
std::string number_word(size_t n);
// "A", "A and B", "A, B and C".
std::string join_names(const std::vector<std::string>& names);
// 5 ms, 1 s, 250 us.
std::string format_us(int64_t us);
std::string hex16(uint64_t v);  // 0x%016X
std::string hex2(unsigned v);   // 0x%02X
// A JSON string literal with every non-ASCII character escaped.
std::string json_string(std::string_view utf8);

std::string res_obj(const project::Project& p);
std::string res_init(const project::Project& p);
std::string res_type(const project::Project& p);
std::string sys_obj(const project::Project& p);
std::string sys_type(const project::Project& p);
std::string wrapper(std::string_view type, char form = 't');
std::string area_obj(char area);
std::string area_type(char area);
std::string area_word(char area);
int area_index(char area);
uint32_t unit_of(char size);
std::string value_ref(const project::Project& p, const project::Var& v);
std::string lower(std::string_view s);

// The headers of the libraries, blocks and reference records a project uses.
std::vector<std::string> block_headers(const project::Project& p);

}  // namespace plcc::codegen

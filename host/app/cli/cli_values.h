// Readers of the numbers and lists that plc-host takes on its command line. Decimal unless
// the text says otherwise (16#FF or 0xFF); no sign on unsigned values, no blanks, no
// leading '+', range-checked. Each returns an empty string or what is wrong with the text,
// for a message that also names the option.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plc::host::cli {

std::string parse_unsigned(std::string_view text, uint64_t min, uint64_t max, uint64_t* out);
std::string parse_signed(std::string_view text, int64_t min, int64_t max, int64_t* out);
// Seconds with an optional decimal fraction ("0.05", "2"), greater than 0, at most `max`.
std::string parse_seconds(std::string_view text, double max, double* out);
// Comma-separated items, none empty ("11,17,B1"); a comma inside brackets stays in its item
// ("Main.Grid[2,1],B1" is two items).
std::string split_list(std::string_view text, std::vector<std::string>* out);

}  // namespace plc::host::cli

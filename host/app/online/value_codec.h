// Values of IEC variables between the image's bytes (little-endian, as they lie in memory)
// and JSON: BOOL true/false; integers as numbers, the 64-bit ones as decimal strings (JSON
// readers lose digits past 2^53); REAL/LREAL as numbers or "NaN", "Inf", "-Inf"; TIME, DATE,
// TOD and DT as IEC literals; STRING as a JSON string of at most 80 bytes. A type the host
// does not know shows as a string of hex bytes. Input outside a type's range is refused,
// never wrapped.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plc::host::online {

enum class IecType : uint8_t {
  kUnknown,
  kBool,
  kSint,
  kInt,
  kDint,
  kLint,
  kUsint,
  kUint,
  kUdint,
  kUlint,
  kByte,
  kWord,
  kDword,
  kLword,
  kReal,
  kLreal,
  kTime,
  kDate,
  kTod,
  kDt,
  kString,
};

// From the IEC name ("INT", "TIME_OF_DAY" and "DATE_AND_TIME" too); kUnknown otherwise.
IecType iec_type_from_name(std::string_view name);
const char* iec_type_name(IecType type);
// Storage size in bytes; 0 for kUnknown.
uint32_t iec_type_size(IecType type);
bool iec_type_is_numeric(IecType type);

std::string hex_text(const uint8_t* bytes, size_t n);

// The shortest text that reads back to exactly the same value (std::to_chars): 64.76 for the
// REAL nearest 64.76, not the 64.76000213623047 of its double; "NaN", "Inf", "-Inf".
std::string format_real(float v);
std::string format_lreal(double v);
// A REAL as the double its shortest text reads as, so JSON writers print that text; the double
// converts back to exactly `v`.
double real_as_double(float v);

// Bytes to JSON. `bytes` must hold the type's size (else it shows as hex).
nlohmann::json decode_value(IecType type, const std::vector<uint8_t>& bytes);
// JSON to bytes for a variable of `type` and `size` bytes; returns an empty string or why the
// value is refused ("not a BOOL", "out of range for INT (-32768 to 32767)").
std::string encode_value(IecType type, uint32_t size, const nlohmann::json& value,
                         std::vector<uint8_t>* out);
// The value as a double, for trigger levels (BOOL 0/1); nullopt for strings and unknown.
std::optional<double> numeric_value(IecType type, const std::vector<uint8_t>& bytes);

// IEC duration literals: "T#1s500ms", "T#-2h", "TIME#0ms"; microsecond resolution. A
// literal beyond the 64-bit range is refused and, when `out_of_range` is given, sets it.
std::string format_time(int64_t us);
bool parse_time(std::string_view text, int64_t* us, bool* out_of_range = nullptr);
// "D#2024-03-01", "TOD#12:30:15.250", "DT#2024-03-01-12:30:15.250" (UTC, from 1970). Years
// 0000 to 9999; a longer year or an hour beyond 23 sets `out_of_range`.
std::string format_date(int64_t us);
std::string format_tod(int64_t us);
std::string format_dt(int64_t us);
bool parse_date(std::string_view text, int64_t* us, bool* out_of_range = nullptr);
bool parse_tod(std::string_view text, int64_t* us, bool* out_of_range = nullptr);
bool parse_dt(std::string_view text, int64_t* us, bool* out_of_range = nullptr);
// The range of TIME, DATE, TOD and DT as literals, for messages ("D#0000-01-01 to ...").
const char* literal_range(IecType type);

}  // namespace plc::host::online

// Values between the image's bytes and JSON, by IEC type: what a client reads, and what it
// may write (never wrapped, never truncated).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "online/value_codec.h"
#include "online/var_table.h"

namespace plc::host::online {
namespace {

using json = nlohmann::json;

std::vector<uint8_t> le(uint64_t v, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

std::vector<uint8_t> real_bytes(float f) {
  uint32_t r;
  std::memcpy(&r, &f, 4);
  return le(r, 4);
}

TEST(OnlineValues, EveryTypeRoundTripsThroughItsJsonForm) {
  struct Case {
    const char* type;
    std::vector<uint8_t> bytes;
    json shown;
  };
  std::vector<uint8_t> hello(82, 0);
  std::memcpy(hello.data(), "hello", 5);
  hello[81] = 5;
  const Case cases[] = {
      {"BOOL", {1}, true},
      {"SINT", {0x80}, -128},
      {"INT", le(0x8000, 2), -32768},
      {"UINT", le(0xFFFF, 2), 65535},
      {"DINT", le(0xFFFFFFFF, 4), -1},
      {"WORD", le(0xBEEF, 2), 0xBEEF},
      {"LINT", le(0x8000000000000000ull, 8), "-9223372036854775808"},
      {"ULINT", le(0xFFFFFFFFFFFFFFFFull, 8), "18446744073709551615"},
      {"REAL", real_bytes(1.5f), 1.5},
      {"REAL", real_bytes(std::nanf("")), "NaN"},
      {"REAL", real_bytes(-INFINITY), "-Inf"},
      {"TIME", le(1'500'000, 8), "T#1s500ms"},
      {"TIME", le(static_cast<uint64_t>(-int64_t{7'200'000'000}), 8), "T#-2h"},
      {"TIME", le(90'061'001'001, 8), "T#1d1h1m1s1ms1us"},
      {"TIME", le(0, 8), "T#0s"},
      {"DATE", le(uint64_t{19783} * 86'400'000'000, 8), "D#2024-03-01"},
      {"TOD", le(45'015'250'000, 8), "TOD#12:30:15.25"},
      {"DT", le(uint64_t{19783} * 86'400'000'000 + 45'015'000'000, 8), "DT#2024-03-01-12:30:15"},
      {"STRING", hello, "hello"},
  };
  for (const Case& c : cases) {
    const IecType t = iec_type_from_name(c.type);
    EXPECT_EQ(decode_value(t, c.bytes), c.shown) << c.type << " " << c.shown;
    std::vector<uint8_t> back;
    EXPECT_EQ(encode_value(t, iec_type_size(t), c.shown, &back), "") << c.type << " " << c.shown;
    if (c.shown != "NaN") {
      EXPECT_EQ(back, c.bytes) << c.type << " " << c.shown;
    }
  }
  // Unknown types show their bytes as hex and take hex of exactly their size.
  EXPECT_EQ(decode_value(IecType::kUnknown, {0xDE, 0xAD}), "DEAD");
  std::vector<uint8_t> raw;
  EXPECT_EQ(encode_value(IecType::kUnknown, 2, "beef", &raw), "");
  EXPECT_EQ(raw, (std::vector<uint8_t>{0xBE, 0xEF}));
}

// A REAL shows as the shortest text that reads back to the same REAL, in the JSON a client
// gets and in the text it prints; that text, written back, gives the same bits. LREAL alike.
TEST(OnlineValues, RealsPrintAsTheirShortestTextAndReadBackExactly) {
  struct RealCase {
    float value;
    const char* text;
  };
  const RealCase reals[] = {
      {64.76f, "64.76"},
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "16777216"},
      {1e-10f, "1e-10"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.17549435e-38f, "1.1754944e-38"},  // the smallest normal REAL
      {1e-45f, "1e-45"},                   // the smallest denormal
      {-0.0f, "-0"},
      {0.0f, "0"},
  };
  const IecType real = IecType::kReal;
  for (const RealCase& c : reals) {
    EXPECT_EQ(format_real(c.value), c.text);
    const json shown = decode_value(real, real_bytes(c.value));
    EXPECT_EQ(format_lreal(shown.get<double>()), c.text) << c.text;
    EXPECT_EQ(shown.get<double>(), json::parse(c.text).get<double>()) << c.text;
    std::vector<uint8_t> back;
    ASSERT_EQ(encode_value(real, 4, json::parse(shown.dump()), &back), "") << c.text;
    EXPECT_EQ(back, real_bytes(c.value)) << c.text;
  }
  // Every REAL near a few magnitudes, bit pattern by bit pattern, comes back exactly.
  for (const float base : {1.0f, 64.76f, 1e-30f, 1e30f}) {
    uint32_t bits;
    std::memcpy(&bits, &base, 4);
    for (uint32_t k = 0; k < 2000; ++k) {
      const uint32_t b = bits + k;
      float f;
      std::memcpy(&f, &b, 4);
      const json shown = decode_value(real, real_bytes(f));
      std::vector<uint8_t> back;
      ASSERT_EQ(encode_value(real, 4, json::parse(shown.dump()), &back), "");
      ASSERT_EQ(back, real_bytes(f)) << format_real(f);
      ASSERT_LE(format_lreal(shown.get<double>()).size(), format_real(f).size() + 0u);
    }
  }
  struct LrealCase {
    double value;
    const char* text;
  };
  const LrealCase lreals[] = {
      {0.1, "0.1"},
      {static_cast<double>(64.76f), "64.76000213623047"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
  };
  for (const LrealCase& c : lreals) {
    EXPECT_EQ(format_lreal(c.value), c.text);
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &c.value, 8);
    const json shown = decode_value(IecType::kLreal, bytes);
    std::vector<uint8_t> back;
    ASSERT_EQ(encode_value(IecType::kLreal, 8, json::parse(shown.dump()), &back), "");
    EXPECT_EQ(back, bytes) << c.text;
  }
  EXPECT_EQ(format_real(std::nanf("")), "NaN");
  EXPECT_EQ(format_lreal(-INFINITY), "-Inf");
}

TEST(OnlineValues, ValuesOutsideTheTypeAreRefusedNotWrapped) {
  struct Case {
    const char* type;
    json value;
    const char* why;
  };
  const Case cases[] = {
      {"BOOL", 2, "not a BOOL"},
      {"BOOL", "true", "not a BOOL"},
      {"SINT", 128, "out of range for SINT (-128 to 127)"},
      {"USINT", -1, "out of range for USINT (0 to 255)"},
      {"INT", 1.5, "not an integer for INT"},
      {"UDINT", 4294967296, "out of range for UDINT (0 to 4294967295)"},
      {"LINT", "9223372036854775808", "out of range for LINT"},
      {"ULINT", "-1", "out of range for ULINT"},
      {"LINT", "12x", "not an integer for LINT"},
      {"REAL", 1e39, "out of range for REAL"},
      {"REAL", 0x1.ffffffp+127, "out of range for REAL"},  // rounds to infinity
      {"REAL", "nan", "not a number for REAL"},
      {"TIME", "1s", "not a TIME literal"},
      {"TIME", "T#1ms1s", "not a TIME literal"},
      {"TIME", "T#0.5us", "not a TIME literal"},
      {"TIME", "T#106751992d", "not a TIME literal"},
      {"DATE", "D#2023-02-29", "not a DATE literal"},
      {"TOD", "TOD#24:00:00", "not a TOD literal"},
      {"DT", "DT#2024-03-01 12:00:00", "not a DT literal"},
      {"STRING", std::string(81, 'x'), "STRING longer than 80 bytes (81)"},
      {"STRING", 5, "not a STRING"},
  };
  for (const Case& c : cases) {
    const IecType t = iec_type_from_name(c.type);
    std::vector<uint8_t> out = {0x55};
    const std::string why = encode_value(t, iec_type_size(t), c.value, &out);
    EXPECT_NE(why.find(c.why), std::string::npos) << c.type << " " << c.value << ": " << why;
    EXPECT_EQ(out, std::vector<uint8_t>{0x55}) << "nothing written for " << c.value;
  }
  // Accepted spellings beyond the canonical ones.
  int64_t us = 0;
  EXPECT_TRUE(parse_time("TIME#1.5s", &us));
  EXPECT_EQ(us, 1'500'000);
  EXPECT_TRUE(parse_time("t#2m_30s", &us));
  EXPECT_EQ(us, 150'000'000);
  EXPECT_TRUE(parse_dt("DATE_AND_TIME#1969-12-31-23:59:59.5", &us));
  EXPECT_EQ(us, -500'000);
  EXPECT_EQ(format_dt(-500'000), "DT#1969-12-31-23:59:59.5");
}

TEST(OnlineValues, TheFixtureProjectsListDescribesItsVarList) {
  VarTable table;
  ASSERT_EQ(table.load_file(PLC_FIXTURE_VARS), "");
  ASSERT_EQ(table.vars().size(), 8u);
  const VarInfo& rb = table.vars()[2];
  EXPECT_EQ(rb.name, "RB");
  EXPECT_EQ(rb.type, IecType::kBool);
  EXPECT_EQ(rb.location.value_or(""), "%MX10.3");
  EXPECT_TRUE(rb.retain);
  EXPECT_TRUE(table.vars()[5].system);
  EXPECT_EQ(table.vars()[7].type, IecType::kString);
  EXPECT_EQ(table.tasks().at(0).name, "Fast");
  EXPECT_EQ(table.match("R*").size(), 4u);  // RI RB RD RNEW; globs are case-sensitive
}

}  // namespace
}  // namespace plc::host::online

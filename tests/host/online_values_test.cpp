// Values between the image's bytes and JSON, by IEC type: what a client reads, and what it
// may write (never wrapped, never truncated).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/online/value_codec.h"
#include "app/online/var_table.h"
#include "host_test_files.h"

namespace plc::host::online {
namespace {

using json = nlohmann::json;

// Writes the low n bytes of v, least significant first, and drops the rest: le(0x8000, 2) gives
// {0x00, 0x80}. Callers cast negative values to uint64_t first, so their two's complement bits
// come through. n must be at most 8, because a shift by 64 or more is undefined.
std::vector<uint8_t> le(uint64_t v, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// Copies the bit pattern through an integer instead of converting the value, so the sign of -0 and
// the bits of a NaN survive. 1.5f is 0x3FC00000 and becomes {0x00, 0x00, 0xC0, 0x3F}.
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
  // A STRING takes 82 bytes: 80 for the text, a byte at 80, and the length at byte 81. The unused
  // bytes are zero because the encoder's output is compared with the whole buffer below, not with
  // the text alone.
  std::vector<uint8_t> hello(82, 0);
  std::memcpy(hello.data(), "hello", 5);
  hello[81] = 5;
  // Times are signed 64-bit microseconds and dates count from 1970-01-01. 90'061'001'001 is 86400
  // + 3600 + 60 + 1 seconds plus 1 ms and 1 us, one of each unit. Day 19783 is 2024-03-01, just
  // after a leap day. 45'015.25 s is 12 h (43200) + 30 min (1800) + 15.25 s.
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
    // Many bit patterns are NaN and the text carries neither sign nor payload, so the bytes need
    // not match; encoding must still succeed.
    if (c.shown != "NaN") {
      EXPECT_EQ(back, c.bytes) << c.type << " " << c.shown;
    }
  }
  // Unknown types show their bytes as hex and take hex of exactly their size.
  EXPECT_EQ(decode_value(IecType::kUnknown, {0xDE, 0xAD}), "DEAD");
  // Hex digits are taken in either case, and the pairs follow memory order with no byte swap:
  // "beef" becomes BE EF, where the WORD 0xBEEF above is stored as EF BE.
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
  // The values need different digit counts: 1/3 takes eight digits to be told from its neighbours,
  // 64.76f takes four. 16777216 is 2^24, above which a REAL can no longer hold every integer. The
  // negative zero must keep its sign in the text.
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
    // The JSON number is the double nearest to the short text, not the widened float: for 64.76f
    // it must be 64.76, while plain widening would give 64.76000213623047. Formatting it as an
    // LREAL shows the difference.
    const json shown = decode_value(real, real_bytes(c.value));
    EXPECT_EQ(format_lreal(shown.get<double>()), c.text) << c.text;
    // Numeric comparison treats -0 and 0 as equal, so the sign is checked by the text comparison
    // before this and the byte comparison after it.
    EXPECT_EQ(shown.get<double>(), json::parse(c.text).get<double>()) << c.text;
    std::vector<uint8_t> back;
    // Dumping and parsing again sends the value through real JSON text, so digits lost in printing
    // would show up in the bytes.
    ASSERT_EQ(encode_value(real, 4, json::parse(shown.dump()), &back), "") << c.text;
    EXPECT_EQ(back, real_bytes(c.value)) << c.text;
  }
  // Every REAL near a few magnitudes, bit pattern by bit pattern, comes back exactly.
  for (const float base : {1.0f, 64.76f, 1e-30f, 1e30f}) {
    uint32_t bits;
    std::memcpy(&bits, &base, 4);
    // Adding 1 to the bits of a positive finite float gives the next larger one, so this walks
    // 2000 neighbouring REALs. From 1.0f it covers 0x3F800000 to 0x3F8007CF.
    for (uint32_t k = 0; k < 2000; ++k) {
      const uint32_t b = bits + k;
      float f;
      std::memcpy(&f, &b, 4);
      const json shown = decode_value(real, real_bytes(f));
      std::vector<uint8_t> back;
      ASSERT_EQ(encode_value(real, 4, json::parse(shown.dump()), &back), "");
      ASSERT_EQ(back, real_bytes(f)) << format_real(f);
      // The double handed to the client may not need a longer text than the REAL itself, which
      // rules out a widened float with its extra digits even where the bytes come back right.
      ASSERT_LE(format_lreal(shown.get<double>()).size(), format_real(f).size() + 0u);
    }
  }
  struct LrealCase {
    double value;
    const char* text;
  };
  // The widened 64.76f keeps its long tail here, since in an LREAL those digits are part of the
  // value. 5e-324 is the smallest denormal double.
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
    // This copies the host's own byte order, unlike real_bytes, which fixes little-endian order
    // through le. The two agree on a little-endian host.
    std::memcpy(bytes.data(), &c.value, 8);
    const json shown = decode_value(IecType::kLreal, bytes);
    std::vector<uint8_t> back;
    ASSERT_EQ(encode_value(IecType::kLreal, 8, json::parse(shown.dump()), &back), "");
    EXPECT_EQ(back, bytes) << c.text;
  }
  // JSON has no number for NaN or the infinities, so these texts are also the JSON form used in
  // the round-trip cases above.
  EXPECT_EQ(format_real(std::nanf("")), "NaN");
  EXPECT_EQ(format_lreal(-INFINITY), "-Inf");
}

// Each refusal is checked twice: the message must name the reason, and the output buffer must keep
// what it held before the call.
TEST(OnlineValues, ValuesOutsideTheTypeAreRefusedNotWrapped) {
  struct Case {
    const char* type;
    json value;
    const char* why;
  };
  // Several values are picked for what wrapping would produce. T#213503982.5d is
  // 18446744088000000000 us, which modulo 2^64 would be a plausible 3 h 58 min, and
  // T#18446744073709551.9ms would shrink to 284 us. 0x1.ffffffp+127 lies halfway between the
  // largest REAL and 2^128. A malformed literal is reported as such even when its number also
  // overflows, as with the unit x.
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
      {"TIME", "T#106751992d",
       "out of range for TIME (T#-106751991d4h54s775ms808us to "
       "T#106751991d4h54s775ms807us)"},
      // Sums past 64 bits are refused, never wrapped into a small duration.
      {"TIME", "T#213503982.5d", "out of range for TIME"},
      {"TIME", "T#18446744073709551.9ms", "out of range for TIME"},
      {"TIME", "T#106751991d4h54s775ms808us", "out of range for TIME"},
      {"TIME", "T#99999999999999999999999us", "out of range for TIME"},
      {"TIME", "T#18446744073709551615us", "out of range for TIME"},
      {"TIME", "T#-106751991d4h54s775ms809us", "out of range for TIME"},
      {"TIME", "T#99999999999999999999999x", "not a TIME literal"},
      {"LINT", "99999999999999999999999", "out of range for LINT"},
      {"ULINT", "18446744073709551616", "out of range for ULINT (0 to 18446744073709551615)"},
      {"DATE", "D#2023-02-29", "not a DATE literal"},
      {"DATE", "D#10000-01-01", "out of range for DATE (D#0000-01-01 to D#9999-12-31)"},
      {"TOD", "TOD#24:00:00", "out of range for TOD (TOD#00:00:00 to TOD#23:59:59.999999)"},
      {"DT", "DT#10000-01-01-00:00:00",
       "out of range for DT (DT#0000-01-01-00:00:00 to "
       "DT#9999-12-31-23:59:59.999999)"},
      {"DT", "DT#2024-01-01-24:00:00", "out of range for DT"},
      {"DT", "DT#2024-03-01 12:00:00", "not a DT literal"},
      {"STRING", std::string(81, 'x'), "STRING longer than 80 bytes (81)"},
      {"STRING", 5, "not a STRING"},
  };
  for (const Case& c : cases) {
    const IecType t = iec_type_from_name(c.type);
    // A known byte is placed in the buffer so that clearing, resizing or partly filling it before
    // the refusal would be noticed.
    std::vector<uint8_t> out = {0x55};
    const std::string why = encode_value(t, iec_type_size(t), c.value, &out);
    // The message is searched, not compared whole, because many cases give just its start and
    // leave out the range that follows.
    EXPECT_NE(why.find(c.why), std::string::npos) << c.type << " " << c.value << ": " << why;
    EXPECT_EQ(out, std::vector<uint8_t>{0x55}) << "nothing written for " << c.value;
  }
  // Accepted spellings beyond the canonical ones.
  int64_t us = 0;
  // The long prefix, a lower-case prefix and an underscore between parts are all accepted: 2 min
  // 30 s is 150'000'000 us.
  EXPECT_TRUE(parse_time("TIME#1.5s", &us));
  EXPECT_EQ(us, 1'500'000);
  EXPECT_TRUE(parse_time("t#2m_30s", &us));
  EXPECT_EQ(us, 150'000'000);
  EXPECT_TRUE(parse_dt("DATE_AND_TIME#1969-12-31-23:59:59.5", &us));
  EXPECT_EQ(us, -500'000);
  // Before 1970 the day must be rounded down, not towards zero. -500'000 us divided by a day
  // truncates to day 0, which would print a date in 1970; the right split is day -1 plus
  // 23:59:59.5.
  EXPECT_EQ(format_dt(-500'000), "DT#1969-12-31-23:59:59.5");
}

// The edges of the 64-bit range read back and, where they are literals the readers take, read
// in again to the same value; the sanitizer build checks that no step overflows.
TEST(OnlineValues, TimeAndDateReadersHoldAtTheEdgesOfTheRange) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* type;
    int64_t us;
    const char* shown;
    bool reads_back;
  };
  // Formatting covers all 64 bits, reading does not. Dates read back only for years 0000 to 9999,
  // and a TOD outside one day is shown as a T# duration, which the TOD reader refuses. For TIME at
  // kMin the magnitude is 9223372036854775808, one more than int64_t holds, so a reader or writer
  // cannot simply negate it.
  const Case cases[] = {
      {"TIME", kMax, "T#106751991d4h54s775ms807us", true},
      {"TIME", kMin, "T#-106751991d4h54s775ms808us", true},
      {"TIME", kMin + 1, "T#-106751991d4h54s775ms807us", true},
      {"TIME", -1, "T#-1us", true},
      {"DT", kMin, "DT#-290308-12-21-19:59:05.224192", false},
      {"DT", kMax, "DT#294247-01-10-04:00:54.775807", false},
      {"DT", -1, "DT#1969-12-31-23:59:59.999999", true},
      {"DT", 253402300799999999, "DT#9999-12-31-23:59:59.999999", true},
      {"DT", -62167219200000000, "DT#0000-01-01-00:00:00", true},
      {"DATE", kMin, "D#-290308-12-21", false},
      {"DATE", kMax, "D#294247-01-10", false},
      {"TOD", kMin, "T#-106751991d4h54s775ms808us", false},
      {"TOD", 86'399'999'999, "TOD#23:59:59.999999", true},
  };
  for (const Case& c : cases) {
    const IecType t = iec_type_from_name(c.type);
    // The cast to unsigned is defined modulo 2^64 and keeps the bits: -1 becomes eight 0xFF bytes.
    const json shown = decode_value(t, le(static_cast<uint64_t>(c.us), 8));
    EXPECT_EQ(shown, c.shown) << c.type << " " << c.us;
    std::vector<uint8_t> back;
    const std::string why = encode_value(t, 8, shown, &back);
    if (c.reads_back) {
      EXPECT_EQ(why, "") << c.shown;
      EXPECT_EQ(back, le(static_cast<uint64_t>(c.us), 8)) << c.shown;
    } else {
      EXPECT_NE(why, "") << c.shown << " is outside what the literal readers take";
    }
  }
  // The range quoted in refusals must match what the formatter prints for the two ends, so a
  // change to the TIME format has to reach both.
  EXPECT_EQ(std::string(literal_range(IecType::kTime)),
            format_time(kMin) + " to " + format_time(kMax));
}

// Each integer type at its two ends and one past them, written as a JSON number and as a
// decimal string: the ends go through exactly, one past is refused (never wrapped).
TEST(OnlineValues, IntegerRangeEndsAsNumbersAndAsStrings) {
  // The limits are kept as text because no single 64-bit type holds both -9223372036854775808 and
  // 18446744073709551615, let alone the values one past them.
  struct Case {
    const char* type;
    const char* lo;
    const char* hi;
    const char* below;
    const char* above;
  };
  const Case cases[] = {
      {"SINT", "-128", "127", "-129", "128"},
      {"INT", "-32768", "32767", "-32769", "32768"},
      {"DINT", "-2147483648", "2147483647", "-2147483649", "2147483648"},
      {"LINT", "-9223372036854775808", "9223372036854775807", "-9223372036854775809",
       "9223372036854775808"},
      {"USINT", "0", "255", "-1", "256"},
      {"BYTE", "0", "255", "-1", "256"},
      {"UINT", "0", "65535", "-1", "65536"},
      {"WORD", "0", "65535", "-1", "65536"},
      {"UDINT", "0", "4294967295", "-1", "4294967296"},
      {"DWORD", "0", "4294967295", "-1", "4294967296"},
      {"ULINT", "0", "18446744073709551615", "-1", "18446744073709551616"},
      {"LWORD", "0", "18446744073709551615", "-1", "18446744073709551616"},
  };
  for (const Case& c : cases) {
    const IecType t = iec_type_from_name(c.type);
    const uint32_t size = iec_type_size(t);
    // 64-bit integers are shown as strings because many JSON readers store numbers as doubles,
    // which lose exact integers above 2^53.
    const bool wide = size == 8;
    for (const char* text : {c.lo, c.hi}) {
      SCOPED_TRACE(std::string(c.type) + " " + text);
      const bool neg = text[0] == '-';
      // Each sign needs its own parser: 18446744073709551615 is beyond std::stoll, which would
      // throw. A negative value is widened to 64 bits and le then cuts it to size, so -128 becomes
      // the single byte 0x80.
      const uint64_t raw = neg ? static_cast<uint64_t>(std::stoll(text)) : std::stoull(text);
      const std::vector<uint8_t> bytes = le(raw, size);
      // Shown as a number up to 32 bits, as a decimal string beyond.
      const json shown = wide ? json(text) : json::parse(text);
      EXPECT_EQ(decode_value(t, bytes), shown);
      // A client may write either form whatever the width, even though reading returns just one of
      // them.
      for (const json& in : {json::parse(text), json(text)}) {
        std::vector<uint8_t> out;
        EXPECT_EQ(encode_value(t, size, in, &out), "") << in;
        EXPECT_EQ(out, bytes) << in;
      }
    }
    for (const char* text : {c.below, c.above}) {
      SCOPED_TRACE(std::string(c.type) + " " + text);
      for (const json& in : {json::parse(text), json(text)}) {
        std::vector<uint8_t> out = {0x55};
        const std::string why = encode_value(t, size, in, &out);
        EXPECT_NE(why, "") << in;
        // A JSON number past 64 bits is a floating-point number, not an integer.
        if (!wide || in.is_string() || in.is_number_integer()) {
          // ULINT's -1 still parses as an integer and must give the range message.
          // 18446744073709551616 parses as a double, so as a number it merely has to be refused;
          // as a string it must give the range message too.
          EXPECT_NE(why.find(std::string("out of range for ") + c.type), std::string::npos)
              << in << ": " << why;
        }
        EXPECT_EQ(out, std::vector<uint8_t>{0x55}) << in;
      }
    }
  }
  // Strings that are no decimal integer.
  for (const char* text : {"", "-", "+1", "1.0", "0x10", " 1", "1 ", "--1", "_1"}) {
    // Common C parsers would take several of these, such as the leading space and plus sign or the
    // digits before a trailing space. The encoder must match the whole string.
    std::vector<uint8_t> out;
    EXPECT_NE(encode_value(IecType::kInt, 2, text, &out).find("not an integer for INT"),
              std::string::npos)
        << "'" << text << "'";
    EXPECT_NE(encode_value(IecType::kUdint, 4, text, &out), "") << "'" << text << "'";
  }
  // A minus sign before zero is accepted and stores plain zero. An underscore may group digits, as
  // in 1_000 (0x3E8, stored E8 03 00 00), but may not lead them, as "_1" above shows.
  std::vector<uint8_t> out;
  EXPECT_EQ(encode_value(IecType::kInt, 2, "-0", &out), "");
  EXPECT_EQ(out, le(0, 2));
  EXPECT_EQ(encode_value(IecType::kDint, 4, "1_000", &out), "");
  EXPECT_EQ(out, le(1000, 4));
}

// The other types at the ends of what they take.
TEST(OnlineValues, RealTimeDateAndStringEnds) {
  struct Case {
    const char* type;
    json value;
    bool accepted;
  };
  // 3.4028234663852886e38 is the largest REAL written as a double. TIME resolves to 1 us, so
  // 1.000001s passes and a seventh decimal is refused rather than rounded; a repeated unit and a
  // bare number without a unit are refused too. The text with a zero byte is built with an
  // explicit length, as the plain constructor would stop after "a"; on reading, the zero would cut
  // the text short.
  const Case cases[] = {
      {"REAL", 3.4028234663852886e38, true},
      {"REAL", -3.4028234663852886e38, true},
      {"REAL", 3.5e38, false},
      {"REAL", -3.5e38, false},
      {"REAL", "Inf", true},
      {"REAL", "inf", false},
      {"REAL", true, false},
      {"LREAL", 1.7976931348623157e308, true},
      {"LREAL", "-Inf", true},
      {"TIME", "T#106751991d4h54s775ms807us", true},
      {"TIME", "T#106751991d4h54s775ms808us", false},
      {"TIME", "T#-106751991d4h54s775ms808us", true},
      {"TIME", "T#-106751991d4h54s775ms809us", false},
      {"TIME", "T#9223372036854775807us", true},
      {"TIME", "T#9223372036854775808us", false},
      {"TIME", "T#-9223372036854775808us", true},
      {"TIME", "T#-9223372036854775809us", false},
      {"TIME", "T#1.000001s", true},
      {"TIME", "T#1.0000001s", false},
      {"TIME", "T#1s1s", false},
      {"TIME", "T#", false},
      {"TIME", 1000, false},
      {"TOD", "TOD#23:59:59.999999", true},
      {"TOD", "TOD#00:00:00", true},
      {"TOD", "TOD#23:59:59.9999999", false},
      {"TOD", "TOD#23:60:00", false},
      {"TOD", "TOD#23:59:60", false},
      {"TOD", "TOD#12:00:00.", false},
      {"DATE", "D#0000-01-01", true},
      {"DATE", "D#9999-12-31", true},
      {"DATE", "D#2024-02-29", true},
      {"DATE", "D#2024-04-31", false},
      {"DATE", "D#2024-13-01", false},
      {"DATE", "D#2024-00-10", false},
      {"DATE", "D#2024-01-00", false},
      {"DATE", "D#10000-01-01", false},
      {"DT", "DT#1969-12-31-23:59:59.999999", true},
      {"DT", "DT#9999-12-31-23:59:59.999999", true},
      {"DT", "DT#2024-03-01-24:00:00", false},
      {"STRING", std::string(80, 'x'), true},
      {"STRING", "", true},
      {"STRING", std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    const IecType t = iec_type_from_name(c.type);
    std::vector<uint8_t> out = {0x55};
    const std::string why = encode_value(t, iec_type_size(t), c.value, &out);
    EXPECT_EQ(why.empty(), c.accepted) << c.type << " " << c.value << ": " << why;
    if (!c.accepted) {
      EXPECT_EQ(out, std::vector<uint8_t>{0x55}) << c.type << " " << c.value;
      continue;
    }
    // What is accepted reads back as the same value (canonical literals, finite numbers).
    if (c.value.is_string() && c.type != std::string("STRING") &&
        c.value.get<std::string>().find('.') == std::string::npos &&
        c.value.get<std::string>().find("us") == std::string::npos) {
      // Literals with a fraction or "us" are left out because they may be spelled differently on
      // reading: T#9223372036854775807us comes back as T#106751991d4h54s775ms807us. What remains
      // here are the infinities, the dates and midnight.
      EXPECT_EQ(decode_value(t, out), c.value) << c.type;
    }
    if (c.value.is_number() && t == IecType::kReal) {
      // A REAL reads back as its shortest text, the same float.
      EXPECT_EQ(static_cast<float>(decode_value(t, out).get<double>()),
                static_cast<float>(c.value.get<double>()));
    } else if (c.value.is_number()) {
      // An LREAL has the same precision as the JSON number, so unlike a REAL it must compare equal
      // without narrowing.
      EXPECT_EQ(decode_value(t, out), c.value) << c.type;
    }
  }
  int64_t us = 0;
  // The smallest TIME is accepted as one count of microseconds as well as split into units, and
  // both spellings mean the same value.
  ASSERT_TRUE(parse_time("T#-9223372036854775808us", &us));
  EXPECT_EQ(us, INT64_MIN);
  EXPECT_EQ(format_time(INT64_MIN), "T#-106751991d4h54s775ms808us");
  EXPECT_EQ(format_time(INT64_MAX), "T#106751991d4h54s775ms807us");
  ASSERT_TRUE(parse_dt("DT#1969-12-31-23:59:59.999999", &us));
  EXPECT_EQ(us, -1);
  EXPECT_EQ(format_dt(-1), "DT#1969-12-31-23:59:59.999999");
  // One microsecond before 1970 belongs to the previous day, so the date also rounds down.
  EXPECT_EQ(format_date(-1), "D#1969-12-31");
  EXPECT_EQ(format_tod(86'400'000'000 - 1), "TOD#23:59:59.999999");
  EXPECT_EQ(format_tod(86'400'000'000), "T#1d") << "not a time of day: shown as a duration";
  EXPECT_EQ(format_tod(-1), "T#-1us");
}

// A STRING's length byte is the image's: never trusted past the 80 bytes of the body, and a
// zero byte ends the text early. Bytes of another size show as hex.
TEST(OnlineValues, StringLengthByteAndWrongSizesAreNotTrusted) {
  struct Case {
    uint8_t length;
    size_t zero_at;  // 82: none
    size_t shown;
  };
  // The shown length is the smallest of the length byte, 80 and the position of the first zero: 81
  // and 255 are cut to 80, and length 10 with a zero at 4 gives 4.
  const Case cases[] = {{0, 82, 0},   {3, 82, 3},    {80, 82, 80},
                        {81, 82, 80}, {255, 82, 80}, {10, 4, 4}};
  for (const Case& c : cases) {
    // Every byte is filled with x, including the one at 80 after the text body, so reading a
    // single byte too far would show as an extra x.
    std::vector<uint8_t> bytes(82, 'x');
    bytes[81] = c.length;
    if (c.zero_at < 82) bytes[c.zero_at] = 0;
    EXPECT_EQ(decode_value(IecType::kString, bytes), std::string(c.shown, 'x')) << int{c.length};
  }
  // A value whose size does not fit its type is not interpreted. Its bytes appear in memory order,
  // two digits each, so 81 bytes give 162 characters.
  EXPECT_EQ(decode_value(IecType::kInt, {1, 2, 3}), "010203");
  EXPECT_EQ(decode_value(IecType::kString, std::vector<uint8_t>(81, 'x')).get<std::string>().size(),
            162u);
  std::vector<uint8_t> out = {0x55};
  // The four refusals are an odd digit count, too few digits, a character that is not hex, and a
  // number instead of a string. They share one buffer, so the check after them covers all four.
  EXPECT_NE(encode_value(IecType::kUnknown, 2, "beeff", &out), "");
  EXPECT_NE(encode_value(IecType::kUnknown, 2, "be", &out), "");
  EXPECT_NE(encode_value(IecType::kUnknown, 2, "bezf", &out), "");
  EXPECT_NE(encode_value(IecType::kUnknown, 2, 48879, &out), "");
  EXPECT_EQ(out, std::vector<uint8_t>{0x55});
  // A type whose size the list gives differently is written as raw hex of that size.
  EXPECT_EQ(encode_value(IecType::kInt, 4, "0A0B0C0D", &out), "");
  EXPECT_EQ(out, (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}));
  // Trigger levels read every numeric type; strings have none.
  EXPECT_EQ(numeric_value(IecType::kSint, {0x80}), -128.0);
  // The same byte 0x80 is -128 as SINT and 128 as USINT, so a level comparison depends on the
  // signedness of the type.
  EXPECT_EQ(numeric_value(IecType::kUsint, {0x80}), 128.0);
  EXPECT_EQ(numeric_value(IecType::kTime, le(static_cast<uint64_t>(-5), 8)), -5.0);
  EXPECT_EQ(numeric_value(IecType::kReal, real_bytes(-2.5f)), -2.5);
  EXPECT_EQ(numeric_value(IecType::kBool, {1}), 1.0);
  // A value with too few bytes gives no number at all instead of one built from the part that is
  // there.
  EXPECT_EQ(numeric_value(IecType::kInt, {1}), std::nullopt);
  EXPECT_EQ(numeric_value(IecType::kString, std::vector<uint8_t>(82, 0)), std::nullopt);
}

TEST(OnlineValues, TheFixtureProjectsListDescribesItsVarList) {
  VarTable table;
  ASSERT_EQ(table.load_file(PLC_FIXTURE_VARS), "");
  // The count is asserted, not just expected, because the lines below index into the list by
  // position.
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

// Every way a list can be damaged is an error naming the file and what is wrong; a refused
// list leaves the table as it was.
TEST(OnlineValues, AMalformedVariableListIsRefusedNamingWhatIsWrong) {
  // The two variables serve different damage. A has a known type, so its size must agree with INT;
  // S has a type the codec does not know, so its size can vary freely up to the general limit. The
  // extra braces around the task make an array holding one object, since nlohmann::json turns a
  // list of string and value pairs into an object.
  const json good = {{"version", 1},
                     {"image", "x"},
                     {"tasks", {{{"name", "Mast"}, {"priority", 15}, {"interval_us", 5000}}}},
                     {"vars",
                      {{{"index", 0},
                        {"name", "A"},
                        {"type", "INT"},
                        {"size", 2},
                        {"forceable", true},
                        {"location", "%MW0"},
                        {"retain", false},
                        {"system", false},
                        {"tag", nullptr}},
                       {{"index", 1},
                        {"name", "S"},
                        {"type", "MY_STRUCT"},
                        {"size", 12},
                        {"forceable", false},
                        {"location", nullptr},
                        {"retain", true},
                        {"system", true},
                        {"tag", "S_TAG"}}}}};
  struct Case {
    const char* what;
    std::function<void(json&)> damage;
    const char* why;  // empty: accepted
  };
  // Sizes are mostly damaged on the second variable, because on the INT any change would already
  // fail as a mismatch with the type. 4096 and 4097 sit on either side of the limit. Signs and
  // fractions are tested as well, since a silent conversion to unsigned would turn -12 into a huge
  // size.
  const Case cases[] = {
      {"as written", [](json&) {}, ""},
      {"no tasks", [](json& d) { d["tasks"] = json::array(); }, ""},
      {"version 2", [](json& d) { d["version"] = 2; }, "not version 1"},
      {"no version", [](json& d) { d.erase("version"); }, "not version 1"},
      {"an array", [](json& d) { d = json::array({d}); }, "not version 1"},
      {"no vars", [](json& d) { d.erase("vars"); }, "vars"},
      {"no tasks key", [](json& d) { d.erase("tasks"); }, "tasks"},
      {"first index 1", [](json& d) { d["vars"][0]["index"] = 1; },
       "out of index order at index 1"},
      {"index repeated", [](json& d) { d["vars"][1]["index"] = 0; },
       "out of index order at index 0"},
      {"index skipped", [](json& d) { d["vars"][1]["index"] = 2; },
       "out of index order at index 2"},
      {"negative index", [](json& d) { d["vars"][0]["index"] = -1; }, "index -1"},
      {"size of another type", [](json& d) { d["vars"][0]["size"] = 4; },
       "A: size 4 is not the size of INT"},
      {"fractional size", [](json& d) { d["vars"][1]["size"] = 12.5; }, "size 12.5"},
      {"negative size", [](json& d) { d["vars"][1]["size"] = -12; }, "size -12"},
      {"size 0", [](json& d) { d["vars"][1]["size"] = 0; }, "S: size 0"},
      {"size past a monitoring read", [](json& d) { d["vars"][1]["size"] = 4097; }, "size 4097"},
      {"largest size", [](json& d) { d["vars"][1]["size"] = 4096; }, ""},
      {"name a number", [](json& d) { d["vars"][0]["name"] = 5; }, "type must be string"},
      {"no forceable", [](json& d) { d["vars"][0].erase("forceable"); }, "forceable"},
      {"retain a number", [](json& d) { d["vars"][0]["retain"] = 1; }, "type must be boolean"},
      {"location a number", [](json& d) { d["vars"][0]["location"] = 7; }, "type must be string"},
      {"no tag", [](json& d) { d["vars"][0].erase("tag"); }, "tag"},
      {"negative interval", [](json& d) { d["tasks"][0]["interval_us"] = -5000; },
       "interval_us -5000"},
      {"priority a string", [](json& d) { d["tasks"][0]["priority"] = "15"; }, "priority \"15\""},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The damage works in place, so each case starts from its own copy and carries nothing over
    // from the one before.
    json doc = good;
    c.damage(doc);
    const std::string path = dir.file("x.vars.json");
    const std::string text = doc.dump();
    test::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    // A new table for each case means a refused list must leave it empty, with the source still
    // "probe"; "file" appears after a list has been accepted.
    VarTable table;
    const std::string why = table.load_file(path);
    if (*c.why == 0) {
      EXPECT_EQ(why, "");
      EXPECT_EQ(table.source(), "file");
      ASSERT_EQ(table.vars().size(), 2u);
      continue;
    }
    // Searching backwards from position 0 can match just at the start, so this requires the
    // message to begin with the file's path.
    EXPECT_EQ(why.rfind("variable list " + path + ": ", 0), 0u) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(table.source(), "probe");
    EXPECT_TRUE(table.vars().empty());
  }
  // One table goes through a missing file, a truncated document and then the good list, which
  // shows that earlier failures do not stop a later load.
  VarTable table;
  EXPECT_NE(table.load_file(dir.file("missing.json")).find("cannot be read"), std::string::npos);
  test::write_file(dir.file("bad.json"), {'{', '"'});
  EXPECT_NE(table.load_file(dir.file("bad.json")).find("not JSON"), std::string::npos);

  // What an accepted list gives.
  const std::string path = dir.file("good.vars.json");
  const std::string text = good.dump();
  test::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
  ASSERT_EQ(table.load_file(path), "");
  const VarInfo& s = table.vars()[1];
  // An unrecognised type name is no error: the type becomes kUnknown while the name and the listed
  // size are kept, which is what the hex form of such values relies on.
  EXPECT_EQ(s.type, IecType::kUnknown);
  EXPECT_EQ(s.type_name, "MY_STRUCT");
  EXPECT_EQ(s.size, 12u);
  EXPECT_FALSE(s.forceable);
  // A null location or tag is read as absent, not as an empty string. Leaving the tag key out
  // altogether is an error, as the "no tag" case shows.
  EXPECT_FALSE(s.location);
  EXPECT_TRUE(s.retain && s.system);
  EXPECT_EQ(s.tag.value_or(""), "S_TAG");
  EXPECT_EQ(table.vars()[0].location.value_or(""), "%MW0");
  EXPECT_FALSE(table.vars()[0].tag);
  EXPECT_EQ(table.tasks().at(0).interval_us, 5000u);
  EXPECT_EQ(table.tasks().at(0).priority, 15u);
  // The list sits beside the image: a .so ending is replaced, and a path without an extension just
  // gets .vars.json appended.
  EXPECT_EQ(default_vars_path("/a/b/app.so"), "/a/b/app.vars.json");
  EXPECT_EQ(default_vars_path("/a/b/app"), "/a/b/app.vars.json");
}

}  // namespace
}  // namespace plc::host::online

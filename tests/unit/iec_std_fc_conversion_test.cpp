// Conversions to text: through the fake host's real formatter (vsnprintf), and through a
// recording formatter that checks each call's format, size limit and the type each argument
// is read as, and that can misbehave to show how results are clamped.
#include "iec_std_fc_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fake_host.h"
#include "iec_std_fc_time.h"

namespace {

// Durations and dates here are counted in microseconds: 24 * 3600 * 1000000.
constexpr int64_t kDay = 86400000000LL;
constexpr int64_t kHour = 3600000000LL;

// The text of a result, after checking that it is a well-formed STRING: at most 80
// characters, no zero inside, zeros in every body byte after it.
std::string text_of(const IEC_STRING& s) {
  // EXPECT does not stop the function, so the length is limited again on the next line before it
  // is used to index the body.
  EXPECT_LE(s.len, 80);
  const size_t n = s.len <= 80 ? s.len : 80;
  for (size_t i = 0; i < n; ++i) EXPECT_NE(s.body[i], '\0') << "zero inside the text at " << i;
  for (size_t i = n; i < sizeof(s.body); ++i) EXPECT_EQ(s.body[i], '\0') << "byte " << i;
  // Built with an explicit length, so a zero byte inside the text would stay visible in the
  // comparison instead of ending it early.
  return std::string(s.body, n);
}

struct TextCase {
  const char* name;
  // The conversion is stored and run later, inside the test's loop, so that the formatter calls it
  // makes can be told apart from those of other rows.
  std::function<IEC_STRING()> call;
  const char* expected;
};

std::vector<TextCase> text_cases() {
  // Lambdas that use this date capture it by value, because they are run after this function has
  // returned.
  const int64_t mar5 = __date_to_timespec(5, 3, 2024);
  // Duration parts that are zero are left out, and a negative duration rounds its days down and
  // counts the rest upwards: -1000 us is -1 day plus 23h59m59s999ms. 90061001000 us is one day,
  // hour, minute, second and millisecond. For a time of day, 250 us alone shows no fraction, while
  // a date and time does show it. A full day gives TOD#ERROR, but -1 wraps to the last microsecond
  // of the day.
  return {
      {"byte hex", [] { return __string_from_byte(255, true); }, "16#FF"},
      {"byte", [] { return __string_from_byte(255, false); }, "255"},
      {"word hex 0", [] { return __string_from_word(0, true); }, "16#0"},
      {"word", [] { return __string_from_word(65535, false); }, "65535"},
      {"dword", [] { return __string_from_dword(0xFFFFFFFFu, false); }, "4294967295"},
      {"dword hex", [] { return __string_from_dword(0xDEADBEEFu, true); }, "16#DEADBEEF"},
      {"lword hex", [] { return __string_from_lword(0x123456789ABCDEF0ull, true); },
       "16#123456789ABCDEF0"},
      {"lword", [] { return __string_from_lword(0x123456789ABCDEF0ull, false); },
       "1311768467463790320"},
      {"lword hex zeros in low word", [] { return __string_from_lword(1ull << 32, true); },
       "16#100000000"},
      {"lword hex max", [] { return __string_from_lword(~0ull, true); }, "16#FFFFFFFFFFFFFFFF"},
      {"lword hex small", [] { return __string_from_lword(0xAB, true); }, "16#AB"},
      {"usint", [] { return __string_from_usint(255); }, "255"},
      {"uint", [] { return __string_from_uint(65535); }, "65535"},
      {"udint", [] { return __string_from_udint(4294967295u); }, "4294967295"},
      {"ulint", [] { return __string_from_ulint(~0ull); }, "18446744073709551615"},
      {"sint", [] { return __string_from_sint(-128); }, "-128"},
      {"int", [] { return __string_from_int(-32768); }, "-32768"},
      {"dint", [] { return __string_from_dint(std::numeric_limits<int32_t>::min()); },
       "-2147483648"},
      {"lint", [] { return __string_from_lint(std::numeric_limits<int64_t>::min()); },
       "-9223372036854775808"},
      {"real 0.1", [] { return __string_from_real(0.1f); }, "0.1"},
      {"real 7 digits", [] { return __string_from_real(1234567.8f); }, "1234568"},
      {"real exponent", [] { return __string_from_real(1.0e10f); }, "1e+10"},
      {"lreal", [] { return __string_from_lreal(3.14159265358979); }, "3.141593"},
      {"time 0", [] { return __string_from_time(0); }, "T#0ms"},
      {"time below 1 ms", [] { return __string_from_time(999); }, "T#0ms"},
      {"time all parts", [] { return __string_from_time(90061001000LL); }, "T#1d1h1m1s1ms"},
      {"time 1h", [] { return __string_from_time(kHour); }, "T#1h"},
      {"time 1.5s", [] { return __string_from_time(1500000); }, "T#1s500ms"},
      {"time negative", [] { return __string_from_time(-1000); }, "T#-1d23h59m59s999ms"},
      {"time 40000 days", [] { return __string_from_time(40000 * kDay); }, "T#40000d"},
      {"time max", [] { return __string_from_time(std::numeric_limits<int64_t>::max()); },
       "T#106751991d4h54s775ms"},
      {"time min", [] { return __string_from_time(std::numeric_limits<int64_t>::min()); },
       "T#-106751992d19h59m5s224ms"},
      {"date epoch", [] { return __string_from_date(0); }, "D#1970-01-01"},
      {"date of an afternoon", [=] { return __string_from_date(mar5 + 15 * kHour); },
       "D#2024-03-05"},
      {"date before epoch", [] { return __string_from_date(-1); }, "D#1969-12-31"},
      {"tod fraction", [] { return __string_from_tod(45045500000LL); }, "TOD#12:30:45.500000"},
      {"tod whole", [] { return __string_from_tod(kHour); }, "TOD#01:00:00"},
      {"tod last", [] { return __string_from_tod(86399999999LL); }, "TOD#23:59:59.999999"},
      {"tod full day", [] { return __string_from_tod(kDay); }, "TOD#ERROR"},
      {"tod microseconds only", [] { return __string_from_tod(250); }, "TOD#00:00:00"},
      {"tod negative", [] { return __string_from_tod(-1); }, "TOD#23:59:59.999999"},
      {"dt epoch", [] { return __string_from_dt(0); }, "DT#1970-01-01-00:00:00"},
      {"dt microseconds", [] { return __string_from_dt(250); }, "DT#1970-01-01-00:00:00.000250"},
      {"dt", [=] { return __string_from_dt(mar5 + 14 * kHour); }, "DT#2024-03-05-14:00:00"},
  };
}

TEST(IecConversionTest, TextThroughTheHostFormatter) {
  plc::test::FakeHost host;
  host.boot();
  for (const TextCase& c : text_cases()) {
    auto& calls = plc::test::device_fakes().format_calls;
    // Emptied for each row, so the first entry below belongs to this conversion and not to the one
    // before.
    calls.clear();
    EXPECT_EQ(text_of(c.call()), c.expected) << c.name;
    // ASSERT, because front() on an empty list is undefined.
    ASSERT_FALSE(calls.empty()) << c.name;
    // Only the first call is sure to get the whole 80 bytes; later pieces of a duration get what
    // is left.
    EXPECT_EQ(calls.front().size, 80u) << c.name;
  }
}

// ---- Recording formatter ----------------------------------------------------------------

enum class Kind { kInt, kLong, kLongLong, kUInt, kULong, kULongLong, kDouble };

// One argument as the formatter read it. The kind is kept beside the value so that a wrong length
// modifier shows even where two types have the same width.
struct Arg {
  Kind kind;
  uint64_t bits;  // integers, signed ones as their two's complement
  double real;
};

// Doubles are compared exactly, so an expected value has to be computed to the very same bits as
// the one passed.
bool operator==(const Arg& a, const Arg& b) {
  return a.kind == b.kind && (a.kind == Kind::kDouble ? a.real == b.real : a.bits == b.bits);
}

// GoogleTest prints mismatched arguments with this. Integers appear both as signed and as
// unsigned, since the bits alone do not say which was meant.
std::ostream& operator<<(std::ostream& os, const Arg& a) {
  os << "(kind " << static_cast<int>(a.kind) << ", ";
  if (a.kind == Kind::kDouble) return os << a.real << ")";
  return os << static_cast<int64_t>(a.bits) << " / " << a.bits << ")";
}

// Signed helpers widen to 64 bits with the sign, so i(-128) matches an int of -128 read from the
// argument list. The unsigned ones below fill with zeros.
Arg i(long long v) { return {Kind::kInt, static_cast<uint64_t>(v), 0}; }
Arg l(long long v) { return {Kind::kLong, static_cast<uint64_t>(v), 0}; }
Arg ll(long long v) { return {Kind::kLongLong, static_cast<uint64_t>(v), 0}; }
Arg u(unsigned long long v) { return {Kind::kUInt, v, 0}; }
Arg ul(unsigned long long v) { return {Kind::kULong, v, 0}; }
Arg ull(unsigned long long v) { return {Kind::kULongLong, v, 0}; }
Arg dbl(double v) { return {Kind::kDouble, 0, v}; }

struct Call {
  std::string format;
  uint32_t size;
  long offset;  // from the buffer of the conversion's first call
  std::vector<Arg> args;
};

struct Recorder {
  std::vector<Call> calls;
  // Buffer of the first call since the last reset, from which later offsets are measured.
  const char* first = nullptr;
  // Replaces the formatter's output when set: gets the destination, size limit and the
  // index of the call within the conversion, returns the result to report.
  std::function<int(char*, uint32_t, size_t)> behaviour;

  // Also drops the behaviour, so a test that replaces the formatter's output must set it after the
  // reset.
  void reset() {
    calls.clear();
    first = nullptr;
    behaviour = nullptr;
  }
};

// A single shared instance, because the recording function has the plain signature of a formatter
// and no parameter through which a test could hand it an object.
Recorder& recorder() {
  static Recorder r;
  return r;
}

// Reads each argument as the type its conversion names, as a real formatter does.
int recording_snprintf(char* buffer, uint32_t size, const char* format, ...) {
  Recorder& r = recorder();
  // An empty list marks the start of a conversion. Without a reset in between, the offsets of a
  // second conversion would be measured from the buffer of the first.
  if (r.calls.empty()) r.first = buffer;
  Call call{format, size, static_cast<long>(buffer - r.first), {}};
  va_list ap;
  va_start(ap, format);
  va_list out;
  // Reading the arguments in the loop uses up ap, so vsnprintf needs a copy that still stands at
  // the first one.
  va_copy(out, ap);
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    while (std::strchr("0123456789.#-+ ", *p) != nullptr) ++p;
    // The number of 'l' letters selects the type to read: %u is unsigned int, %lu unsigned long
    // and %llu unsigned long long. Reading another type than the one passed would be undefined and
    // could shift the arguments after it.
    int longs = 0;
    while (*p == 'l') {
      ++longs;
      ++p;
    }
    switch (*p) {
      case 'd':
        if (longs == 0) call.args.push_back(i(va_arg(ap, int)));
        if (longs == 1) call.args.push_back(l(va_arg(ap, long)));
        if (longs == 2) call.args.push_back(ll(va_arg(ap, long long)));
        break;
      case 'u':
      case 'X':
        if (longs == 0) call.args.push_back(u(va_arg(ap, unsigned int)));
        if (longs == 1) call.args.push_back(ul(va_arg(ap, unsigned long)));
        if (longs == 2) call.args.push_back(ull(va_arg(ap, unsigned long long)));
        break;
      case 'g':
      case 'f':
        // A float passed through an ellipsis arrives as a double, so both real types end up here.
        call.args.push_back(dbl(va_arg(ap, double)));
        break;
      default:
        ADD_FAILURE() << "conversion outside the formatter's contract in '" << format << "'";
        break;
    }
  }
  va_end(ap);
  // Taken before the call is added, so the first call of a conversion has index 0.
  const size_t index = r.calls.size();
  r.calls.push_back(call);
  int n;
  if (r.behaviour) {
    n = r.behaviour(buffer, size, index);
  } else {
    n = std::vsnprintf(buffer, size, format, out);
  }
  va_end(out);
  return n;
}

class RecordedConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder().reset();
    // Registered before boot, so that the conversions run by these tests reach the recorder
    // instead of the fake host's own formatter.
    host.registry.add_fn("PLC_Plugins_Device:snprintf", recording_snprintf);
    host.boot();
  }
  // The recorder outlives the fixture; resetting it here keeps a behaviour or a stale buffer
  // pointer from reaching the next test.
  void TearDown() override { recorder().reset(); }

  plc::test::FakeHost host;
};

struct RecordedCase {
  const char* name;
  std::function<IEC_STRING()> call;
  const char* format;
  std::vector<Arg> args;
};

TEST_F(RecordedConversionTest, FormatSizeAndWidenedArguments) {
  const int64_t jan15 = __date_to_timespec(15, 1, 2024);
  // An LWORD in hex with a non-zero upper half is passed as that half in one number and then the
  // eight lower digits one by one, which keeps their zeros: 1 << 32 must print a 1 and eight
  // zeros. With an upper half of zero a single %X is enough. Fractional seconds are written as the
  // sum 45 + 500 * 0.001 + 250 * 0.000001, since the comparison of doubles is exact.
  const RecordedCase cases[] = {
      {"byte hex", [] { return __string_from_byte(0xFF, true); }, "16#%X", {u(255)}},
      {"byte", [] { return __string_from_byte(0xFF, false); }, "%u", {u(255)}},
      {"word", [] { return __string_from_word(0xFFFF, false); }, "%u", {u(65535)}},
      {"word hex", [] { return __string_from_word(0xFFFF, true); }, "16#%X", {u(65535)}},
      {"dword", [] { return __string_from_dword(0xFFFFFFFFu, false); }, "%lu", {ul(4294967295u)}},
      {"dword hex",
       [] { return __string_from_dword(0x80000000u, true); },
       "16#%X",
       {u(0x80000000u)}},
      {"lword", [] { return __string_from_lword(~0ull, false); }, "%llu", {ull(~0ull)}},
      {"lword hex high",
       [] { return __string_from_lword(0x123456789ABCDEF0ull, true); },
       "16#%X%X%X%X%X%X%X%X%X",
       {u(0x12345678u), u(9), u(0xA), u(0xB), u(0xC), u(0xD), u(0xE), u(0xF), u(0)}},
      {"lword hex low",
       [] { return __string_from_lword(0xFFFFFFFFu, true); },
       "16#%X",
       {u(0xFFFFFFFFu)}},
      {"usint", [] { return __string_from_usint(200); }, "%u", {u(200)}},
      {"uint", [] { return __string_from_uint(65535); }, "%u", {u(65535)}},
      {"udint", [] { return __string_from_udint(4000000000u); }, "%lu", {ul(4000000000u)}},
      {"ulint", [] { return __string_from_ulint(1ull << 63); }, "%llu", {ull(1ull << 63)}},
      {"sint", [] { return __string_from_sint(-128); }, "%d", {i(-128)}},
      {"int", [] { return __string_from_int(-32768); }, "%d", {i(-32768)}},
      {"dint", [] { return __string_from_dint(-2147483647 - 1); }, "%ld", {l(-2147483647LL - 1)}},
      {"lint", [] { return __string_from_lint(-5000000000LL); }, "%lld", {ll(-5000000000LL)}},
      {"real", [] { return __string_from_real(0.1f); }, "%.7g", {dbl(static_cast<double>(0.1f))}},
      {"lreal", [] { return __string_from_lreal(-2.5); }, "%.7g", {dbl(-2.5)}},
      {"date",
       [=] { return __string_from_date(jan15 + kHour); },
       "D#%d-%2.2d-%2.2d",
       {i(2024), i(1), i(15)}},
      {"tod fraction",
       [] { return __string_from_tod(45045500250LL); },
       "TOD#%2.2d:%2.2d:%09.6f",
       {i(12), i(30), dbl(45 + 500 * 0.001 + 250 * 0.000001)}},
      {"tod whole",
       [] { return __string_from_tod(45045000250LL); },
       "TOD#%2.2d:%2.2d:%2.2d",
       {i(12), i(30), i(45)}},
      {"tod error", [] { return __string_from_tod(kDay); }, "TOD#ERROR", {}},
      {"dt fraction",
       [=] { return __string_from_dt(jan15 + 250); },
       "DT#%d-%2.2d-%2.2d-%2.2d:%2.2d:%09.6f",
       {i(2024), i(1), i(15), i(0), i(0), dbl(250 * 0.000001)}},
      {"dt whole",
       [=] { return __string_from_dt(jan15 + 13 * kHour + 5000000); },
       "DT#%d-%2.2d-%2.2d-%2.2d:%2.2d:%2.2d",
       {i(2024), i(1), i(15), i(13), i(0), i(5)}},
  };
  for (const RecordedCase& c : cases) {
    recorder().reset();
    const std::string text = text_of(c.call());
    // Everything but a duration is built by a single formatter call; ASSERT also protects the
    // index on the next line.
    ASSERT_EQ(recorder().calls.size(), 1u) << c.name;
    const Call& call = recorder().calls[0];
    EXPECT_EQ(call.format, c.format) << c.name;
    EXPECT_EQ(call.size, 80u) << c.name;
    EXPECT_EQ(call.args, c.args) << c.name;
    EXPECT_FALSE(text.empty()) << c.name;
  }
}

// A duration is one piece per non-zero part, each at the end of the text so far and limited
// to the room that is left.
TEST_F(RecordedConversionTest, DurationPieces) {
  const std::string text = text_of(__string_from_time(90061001000LL));
  EXPECT_EQ(text, "T#1d1h1m1s1ms");
  const std::vector<Call>& calls = recorder().calls;
  const char* formats[] = {"T#", "%dd", "%dh", "%dm", "%ds", "%dms"};
  ASSERT_EQ(calls.size(), 6u);
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].format, formats[k]);
    // Each piece before the last is two characters long, such as "T#" or "1d", so piece k starts
    // at 2 * k. The room shrinks equally, from 80 for the first to 70 for the sixth.
    EXPECT_EQ(calls[k].offset, static_cast<long>(2 * k));
    EXPECT_EQ(calls[k].size, 80u - 2 * k);
    // The "T#" prefix has no argument to compare.
    if (k > 0) {
      EXPECT_EQ(calls[k].args, std::vector<Arg>{i(1)});
    }
  }
  recorder().reset();
  // An exact number of days leaves the other parts zero, so only the prefix and the day piece are
  // formatted. -40000 does not fit 16 bits and would come out as 25536 if it were narrowed.
  text_of(__string_from_time(-40000 * kDay));
  ASSERT_EQ(recorder().calls.size(), 2u);
  EXPECT_EQ(recorder().calls[1].args, std::vector<Arg>{i(-40000)});
}

// Writes `text` clipped to the size limit with its zero byte, and reports `result`.
std::function<int(char*, uint32_t, size_t)> writes(std::string text, int result) {
  return [text, result](char* buffer, uint32_t size, size_t) {
    // With a size of 0, size - 1 would wrap to the largest uint32_t and the copy would run over
    // the buffer.
    if (size == 0) return result;
    const size_t n = std::min<size_t>(text.size(), size - 1);
    // Copies by length, so a zero byte inside the text reaches the buffer like any other
    // character.
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return result;
  };
}

TEST_F(RecordedConversionTest, FormatterResultsAreClamped) {
  struct Case {
    const char* name;
    std::function<int(char*, uint32_t, size_t)> behaviour;
    std::function<IEC_STRING()> call;
    std::string expected;
  };
  const std::string long_text(100, 'x');
  // The reported result and the written text disagree here on purpose. A result of 500 after seven
  // characters yields those seven, and a result of 5 with a zero byte in third place yields "ab".
  // A text of 100 is cut to 79 because the zero byte takes the last of the 80. In the duration
  // row, index 2 is the hour piece, after "T#" and the days, and its failure discards what was
  // already written.
  const Case cases[] = {
      {"negative result gives the empty string", writes("zz", -1),
       [] { return __string_from_int(5); }, ""},
      {"a later piece failing empties a duration",
       [](char* b, uint32_t s, size_t k) { return writes("12", k == 2 ? -1 : 2)(b, s, k); },
       [] { return __string_from_time(90061001000LL); }, ""},
      {"result beyond the limit: what was written", writes("1234567", 500),
       [] { return __string_from_udint(7); }, "1234567"},
      {"text cut at the limit", writes(long_text, 100), [] { return __string_from_real(1); },
       std::string(79, 'x')},
      {"result above what was written", writes(std::string("ab\0cd", 5), 5),
       [] { return __string_from_uint(1); }, "ab"},
      {"zero result", writes("", 0), [] { return __string_from_uint(1); }, ""},
  };
  for (const Case& c : cases) {
    recorder().reset();
    // Has to follow the reset, which clears it.
    recorder().behaviour = c.behaviour;
    EXPECT_EQ(text_of(c.call()), c.expected) << c.name;
  }
}

TEST_F(RecordedConversionTest, DurationPiecesOnlyGetTheRoomLeft) {
  // Every piece, the prefix included, claims 30 characters. The first two fit, the third has 20
  // bytes left and writes 19 plus the zero byte, which makes 30 + 30 + 19 = 79.
  recorder().behaviour = writes(std::string(30, 'y'), 30);
  const IEC_STRING s = __string_from_time(90061001000LL);
  EXPECT_EQ(text_of(s), std::string(79, 'y'));
  const std::vector<Call>& calls = recorder().calls;
  ASSERT_EQ(calls.size(), 3u);  // nothing but the zero byte would fit a fourth piece
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].offset, static_cast<long>(30 * k));
    EXPECT_EQ(calls[k].size, 80u - 30 * k);
    // The end of the offered room stays at byte 80 however far the text has grown: 0 + 80, 30 +
    // 50, 60 + 20.
    EXPECT_LE(calls[k].offset + static_cast<long>(calls[k].size), 80);
  }
}

TEST(IecConversionTest, WithoutAFormatterTheResultIsEmpty) {
  // The pointer is global, so it is saved and put back for the tests that follow. The checks
  // between are EXPECT, which carry on after a failure, so the restore is still reached.
  const ApiSnprintf saved = sys_lib_snprintf;
  sys_lib_snprintf = nullptr;
  EXPECT_EQ(text_of(__string_from_int(5)), "");
  EXPECT_EQ(text_of(__string_from_time(kHour)), "");
  sys_lib_snprintf = saved;
}

}  // namespace

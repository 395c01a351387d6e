// The Structured Text lexer: every literal form with its value, the range edges of typed
// literals, comments and pragmas, and the errors of malformed input with their positions.
#include <gtest/gtest.h>

#include "source/diagnostics.h"
#include "st/lexer.h"

namespace plcc::st {
namespace {

// Everything one lex() call yields, copied out so that a test can compare it after the source
// manager and diagnostics are gone.
struct Lexed {
  // Ends with a Tok::end token, also after an error, so a single literal gives two tokens.
  std::vector<Token> tokens;
  // Holds warnings as well as errors, in the order of the diagnostics list. An empty list
  // therefore means that neither was raised.
  std::vector<std::string> messages;  // "line:col: message"
  size_t warnings = 0;
};

Lexed lex_text(const std::string& text) {
  SourceManager sm;
  uint32_t f = sm.add("t.st", text);
  Diagnostics d(sm);
  Lexed out;
  out.tokens = lex(sm, f, d);
  for (const Diagnostic& x : d.all()) {
    if (x.severity == Severity::warning) ++out.warnings;
    out.messages.push_back(std::to_string(x.pos.line) + ":" + std::to_string(x.pos.column) + ": " +
                           x.message);
  }
  return out;
}

// Each text must lex without any message into exactly one literal. The rows sit on the edges of
// the typed ranges, where an error of one in a limit would show.
TEST(StLexer, LiteralTable) {
  constexpr uint64_t u64max = ~uint64_t(0);
  struct Case {
    const char* text;
    Tok kind;
    // The type prefix in upper case, so int#32767 gives "INT". It is empty for a literal without a
    // prefix, and also for durations, dates and times, whose kind already tells them apart.
    const char* type;
    // The absolute value, with the sign kept apart in `negative`. That way 64 unsigned bits hold
    // both the ULINT maximum and the lowest LINT, whose magnitude 2^63 does not fit in an int64_t.
    uint64_t magnitude;
    bool negative;
    // Microseconds: a signed length for durations, the time since midnight for TOD, and the time
    // since 1970-01-01 for dates and DT. T#2000ns gives 2, TOD#12:30:15.5 is 45015.5 s, and
    // 2024-02-29 is day 19782.
    int64_t micros;
  } cases[] = {
      {"42", Tok::integer, "", 42, false, 0},
      {"1_000_000", Tok::integer, "", 1000000, false, 0},
      {"2#1010_1010", Tok::integer, "", 170, false, 0},
      {"8#777", Tok::integer, "", 511, false, 0},
      {"16#FF", Tok::integer, "", 255, false, 0},
      {"16#ffff_FFFF_ffff_FFFF", Tok::integer, "", u64max, false, 0},
      {"18446744073709551615", Tok::integer, "", u64max, false, 0},
      {"INT#-5", Tok::integer, "INT", 5, true, 0},
      {"int#32767", Tok::integer, "INT", 32767, false, 0},
      {"INT#-32768", Tok::integer, "INT", 32768, true, 0},
      {"SINT#-128", Tok::integer, "SINT", 128, true, 0},
      {"USINT#255", Tok::integer, "USINT", 255, false, 0},
      {"WORD#16#FF", Tok::integer, "WORD", 255, false, 0},
      {"LINT#-9223372036854775808", Tok::integer, "LINT", uint64_t(1) << 63, true, 0},
      {"ULINT#18446744073709551615", Tok::integer, "ULINT", u64max, false, 0},
      {"DWORD#2#1", Tok::integer, "DWORD", 1, false, 0},
      {"BOOL#1", Tok::boolean, "BOOL", 1, false, 0},
      {"BOOL#FALSE", Tok::boolean, "BOOL", 0, false, 0},
      {"TRUE", Tok::boolean, "", 1, false, 0},
      {"false", Tok::boolean, "", 0, false, 0},
      {"T#5s", Tok::duration, "", 0, false, 5000000},
      {"TIME#1d2h3m4s5ms6us", Tok::duration, "", 0, false,
       ((((1LL * 24 + 2) * 60 + 3) * 60 + 4) * 1000 + 5) * 1000 + 6},
      {"t#1.5h", Tok::duration, "", 0, false, 5400000000LL},
      {"T#-250ms", Tok::duration, "", 0, false, -250000},
      {"T#1h_30m", Tok::duration, "", 0, false, 5400000000LL},
      {"T#2000ns", Tok::duration, "", 0, false, 2},
      {"LTIME#1us", Tok::duration, "", 0, false, 1},
      {"D#1970-01-02", Tok::date, "", 0, false, 86400000000LL},
      {"DATE#2024-02-29", Tok::date, "", 0, false, 19782LL * 86400000000LL},
      {"TOD#12:30:15.5", Tok::tod, "", 0, false, (45015LL * 1000 + 500) * 1000},
      {"TIME_OF_DAY#0:0:0", Tok::tod, "", 0, false, 0},
      {"DT#1970-01-01-00:00:01", Tok::dt, "", 0, false, 1000000},
      {"DATE_AND_TIME#2000-01-01-12:00:00", Tok::dt, "", 0, false,
       (10957LL * 86400 + 43200) * 1000000},
  };
  for (const Case& c : cases) {
    Lexed l = lex_text(c.text);
    // The streamed text is evaluated only when the assertion fails, so messages[0] exists whenever
    // it is read.
    ASSERT_EQ(l.messages.size(), 0u) << c.text << ": " << l.messages[0];
    // The literal and Tok::end. A third token would mean that the text had been split, for
    // instance at the underscore of T#1h_30m.
    ASSERT_EQ(l.tokens.size(), 2u) << c.text;
    const Token& t = l.tokens[0];
    EXPECT_EQ(t.kind, c.kind) << c.text;
    EXPECT_EQ(t.lit.type, c.type) << c.text;
    // Only the value fields that belong to the kind are compared; the zeros in the other columns
    // of the table are fillers and are not checked.
    if (c.kind == Tok::integer || c.kind == Tok::boolean) {
      EXPECT_EQ(t.lit.magnitude, c.magnitude) << c.text;
      EXPECT_EQ(t.lit.negative, c.negative) << c.text;
    } else {
      EXPECT_EQ(t.lit.micros, c.micros) << c.text;
    }
  }
}

TEST(StLexer, RealsAndStrings) {
  struct Case {
    const char* text;
    double value;
  } reals[] = {{"1.5", 1.5},      {"1e3", 1000},    {"2.5E-2", 0.025}, {"1_0.2_5", 10.25},
               {"REAL#1.5", 1.5}, {"LREAL#-2", -2}, {"REAL#3", 3}};
  // A REAL or LREAL prefix turns even an integer spelling into Tok::real, and the sign is then
  // part of the value: LREAL#-2 gives -2.0.
  for (const Case& c : reals) {
    Lexed l = lex_text(c.text);
    ASSERT_TRUE(l.messages.empty()) << c.text << ": " << l.messages[0];
    EXPECT_EQ(l.tokens[0].kind, Tok::real) << c.text;
    EXPECT_DOUBLE_EQ(l.tokens[0].lit.real, c.value) << c.text;
  }
  // Covers each escape once: $$ and $' stand for the characters themselves, $L and $N both give a
  // line feed, and $P, $R and $T give form feed, carriage return and tab. Two hex digits give a
  // character code, so $41 is 'A' and $0a another line feed.
  Lexed s = lex_text("'a$$b$'c$L$N$P$R$T$41$0a'");
  ASSERT_TRUE(s.messages.empty());
  EXPECT_EQ(s.tokens[0].kind, Tok::string);
  EXPECT_EQ(s.tokens[0].lit.text, "a$b'c\n\n\f\r\tA\n");
  EXPECT_EQ(lex_text("''").tokens[0].lit.text, "");
}

// Comments nest: if the first *) closed the outer one, `still comment` would come out as
// identifiers. The outer comment is 34 characters long and a space follows, which puts x at column
// 36.
TEST(StLexer, CommentsPragmasCaseAndOperators) {
  Lexed l = lex_text(
      "(* a (* nested *) still comment *) x /* c */ := // rest\n"
      "{pragma} Y ** 2 <> 3 <= 4 >= 5 => .. &");
  ASSERT_EQ(l.messages.size(), 1u);
  EXPECT_EQ(l.warnings, 1u);
  EXPECT_EQ(l.messages[0], "2:1: pragma ignored: this compiler knows no pragmas");
  std::vector<Tok> kinds;
  for (const Token& t : l.tokens) kinds.push_back(t.kind);
  std::vector<Tok> want = {Tok::identifier, Tok::assign, Tok::identifier, Tok::power,
                           Tok::integer,    Tok::ne,     Tok::integer,    Tok::le,
                           Tok::integer,    Tok::ge,     Tok::integer,    Tok::out_assign,
                           Tok::dotdot,     Tok::amp,    Tok::end};
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(l.tokens[0].pos.column, 36u);
  // `upper` is the folded spelling that lets names be compared without regard to case, as ST
  // requires.
  EXPECT_EQ(l.tokens[2].upper, "Y");
  EXPECT_EQ(lex_text("myVar").tokens[0].upper, "MYVAR");
  // A range is not a real: 1..10 is three tokens.
  Lexed r = lex_text("1..10");
  EXPECT_EQ(r.tokens[1].kind, Tok::dotdot);
  // The incomplete address %I* and the bit selector %X3, used as in w.%X4, share one token kind
  // with full addresses, so telling them apart is left to whoever reads the token.
  Lexed a = lex_text("%IX0.3 %QW2 %MD4 %I* %X3");
  for (int k = 0; k < 5; ++k) EXPECT_EQ(a.tokens[size_t(k)].kind, Tok::direct) << k;
  EXPECT_EQ(a.tokens[0].text, "%IX0.3");
}

// Columns count from 1. A value out of range is reported at the start of its literal, but a wrong
// character at its own place: 2#102 points at column 5, the digit 2, and T#5x at column 4, the x.
// Unclosed strings and comments are reported where they open.
TEST(StLexer, ErrorsWithPositions) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"INT#32768", "1:1: literal 32768 out of range of INT (-32768..32767)"},
      {"INT#-32769", "1:1: literal -32769 out of range of INT (-32768..32767)"},
      {"SINT#128", "1:1: literal 128 out of range of SINT (-128..127)"},
      {"USINT#-1", "1:1: literal -1 out of range of USINT (0..255)"},
      {"BYTE#256", "1:1: literal 256 out of range of BYTE (0..255)"},
      {"BOOL#2", "1:1: literal 2 out of range of BOOL (0..1)"},
      {"ULINT#18446744073709551616",
       "1:1: integer literal too large: the largest is 18446744073709551615"},
      {"x := 18446744073709551616;",
       "1:6: integer literal too large: the largest is 18446744073709551615"},
      {"REAL#1e39", "1:1: literal out of range of REAL (about -3.4e38..3.4e38)"},
      {"INT#1.5", "1:1: 'INT#' takes an integer, not a real number"},
      {"2#102", "1:5: '2' is not a digit of base 2"},
      {"3#12", "1:1: a based number has base 2, 8 or 16"},
      {"T#5x", "1:4: 'x' is not a duration unit: use d, h, m, s, ms, us or ns"},
      {"T#", "1:1: a duration needs a value such as T#5s or T#1h30m"},
      {"D#2023-02-29", "1:1: no such date: 2023-2-29"},
      {"TOD#24:00:00", "1:1: no such time of day: hours 0..23, minutes and seconds 0..59"},
      {"'abc", "1:1: string is never closed with '"},
      {"'a$Qb'",
       "1:3: unknown escape in a string: use $$ $' $L $N $P $R $T or $hh (two hex "
       "digits)"},
      {"\"wide\"", "1:1: WSTRING literals are not supported: use '...' for a STRING"},
      {"a (* open", "1:3: comment '(*' is never closed with '*)'"},
      {"\n  /* open", "2:3: comment '/*' is never closed with '*/'"},
      {"a ? b", "1:3: unexpected character '?'"},
      {"%Z1", "1:1: a direct address starts %I, %Q or %M, as in %IX0.3 or %QW2"},
      {"12abc", "1:3: a number cannot be followed directly by 'a'"},
  };
  for (const Case& c : cases) {
    Lexed l = lex_text(c.text);
    ASSERT_FALSE(l.messages.empty()) << c.text;
    // Only the first message is compared, so further ones caused by the same mistake do not fail
    // the case.
    EXPECT_EQ(l.messages[0], c.message) << c.text;
    // Even when a string or comment runs to the end of the text, the token list is still
    // terminated, which a reader looping until Tok::end depends on.
    EXPECT_EQ(l.tokens.back().kind, Tok::end);
  }
}

}  // namespace
}  // namespace plcc::st

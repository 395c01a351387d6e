// The eight string functions as case tables. Every result is also checked for zero bytes
// after its text. Inputs from outside (a len above 80, negative lengths and positions,
// bodies without a zero byte) get the clamping the header describes.
#include "iec_std_fc_character.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "iec_text.h"

namespace {

using plc::test::str;
using plc::test::text;

// A body with no zero byte at all and a length field that may lie.
IEC_STRING raw(char fill, uint8_t len) {
  IEC_STRING s;
  // Distinct printable characters, so a search can only match at one place.
  for (size_t i = 0; i < sizeof(s.body); ++i) {
    // 37 and 90 share no factor, so up to 90 consecutive indices give different remainders and no
    // character repeats. Values run from 33 to 122, so a zero byte cannot occur. The fill only
    // shifts the sequence: with 'a' (97) index 0 gives 33 + 97 % 90 = 40, which is '('.
    s.body[i] = static_cast<char>(33 + (i * 37 + static_cast<size_t>(fill)) % 90);
  }
  // Stored without a limit on purpose: a caller may pass 255, far more than the 80 characters a
  // text may have.
  s.len = len;
  return s;
}

::testing::AssertionResult is_string(const IEC_STRING& s, const std::string& expected) {
  // Tested before anything else, because with a len past the body the zero-byte loop would not run
  // at all and would wrongly pass.
  if (s.len > 80) return ::testing::AssertionFailure() << "len " << int(s.len);
  for (size_t i = s.len; i < sizeof(s.body); ++i) {
    if (s.body[i] != 0) return ::testing::AssertionFailure() << "body[" << i << "] not zero";
  }
  if (str(s) != expected) {
    return ::testing::AssertionFailure() << "'" << str(s) << "' != '" << expected << "'";
  }
  return ::testing::AssertionSuccess();
}

std::string rep(char c, size_t n) { return std::string(n, c); }
// Characters climb from '!' and repeat only after 90, so a text of up to 80 has no duplicates. A
// result that is cut or shifted by even one place therefore differs from the expected text.
std::string seq(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('!' + i % 90);
  return s;
}

enum class Op { kLeft, kRight, kMid, kInsert, kDelete, kReplace };

// One table serves six functions with different parameters. Left and right read only l, mid and
// delete read l and p, insert reads b and p, and replace reads everything. Fields an operation
// does not use are filled with kEmpty or 0.
struct Case {
  const char* name;
  Op op;
  IEC_STRING a;
  IEC_STRING b;
  DINT l;
  DINT p;
  std::string expected;
};

IEC_STRING apply(const Case& c) {
  switch (c.op) {
    case Op::kLeft:
      return _string_left(c.a, c.l);
    case Op::kRight:
      return _string_right(c.a, c.l);
    case Op::kMid:
      return _string_mid(c.a, c.l, c.p);
    case Op::kInsert:
      return _string_insert(c.a, c.b, c.p);
    case Op::kDelete:
      return _string_delete(c.a, c.l, c.p);
    case Op::kReplace:
      return _string_replace(c.a, c.b, c.l, c.p);
  }
  // Reached only if op holds a value outside the enumeration; each enumerator returns from the
  // switch.
  return IEC_STRING{};
}

const IEC_STRING kAbcde = text("ABCDE");
const IEC_STRING kAbcdef = text("ABCDEF");
const IEC_STRING kEmpty = text("");
const IEC_STRING kXy = text("XY");
const IEC_STRING kLong = raw('a', 255);  // taken as its 80 body characters
// Must stay below kLong, since constants in one file are initialised in the order they are
// written. The explicit 80 is needed because the body has no zero byte to stop at.
const std::string kLongText(kLong.body, 80);

const std::vector<Case>& cases() {
  // Positions count from 1 and lower ones act as 1, except for insert, where p is the number of
  // characters kept in front. Replace takes at most l characters of b: "ABCDE" with "XYZ", l 1 and
  // p 2 gives "AXCDE". Results are cut at 80: ten '#' inserted after 70 of 75 characters would
  // make 85, so the five-character tail is lost. Rows with INT_MAX for both l and p catch code
  // that adds the two in 32 bits.
  static const std::vector<Case> k = {
      {"LeftZero", Op::kLeft, kAbcde, kEmpty, 0, 0, ""},
      {"LeftSome", Op::kLeft, kAbcde, kEmpty, 2, 0, "AB"},
      {"LeftBeyond", Op::kLeft, kAbcde, kEmpty, 9, 0, "ABCDE"},
      {"LeftHuge", Op::kLeft, kAbcde, kEmpty, INT_MAX, 0, "ABCDE"},
      {"LeftNegative", Op::kLeft, kAbcde, kEmpty, -1, 0, ""},
      {"LeftOverlongInput", Op::kLeft, kLong, kEmpty, 200, 0, kLongText},
      {"RightSome", Op::kRight, kAbcde, kEmpty, 2, 0, "DE"},
      {"RightBeyond", Op::kRight, kAbcde, kEmpty, 6, 0, "ABCDE"},
      {"RightNegative", Op::kRight, kAbcde, kEmpty, INT_MIN, 0, ""},
      {"RightOverlongInput", Op::kRight, kLong, kEmpty, 3, 0, kLongText.substr(77)},
      {"MidAtLast", Op::kMid, kAbcde, kEmpty, 2, 5, "E"},
      {"MidPastEnd", Op::kMid, kAbcde, kEmpty, 2, 6, ""},
      {"MidWhole", Op::kMid, kAbcde, kEmpty, 10, 1, "ABCDE"},
      {"MidInside", Op::kMid, kAbcde, kEmpty, 3, 2, "BCD"},
      {"MidHugeBoth", Op::kMid, kAbcde, kEmpty, INT_MAX, INT_MAX, ""},
      {"MidPositionZero", Op::kMid, kAbcde, kEmpty, 2, 0, "AB"},
      {"MidPositionNegative", Op::kMid, kAbcde, kEmpty, 2, INT_MIN, "AB"},
      {"MidLengthNegative", Op::kMid, kAbcde, kEmpty, -3, 2, ""},
      {"MidOverlongInput", Op::kMid, kLong, kEmpty, 10, 79, kLongText.substr(78)},
      {"InsertInside", Op::kInsert, kAbcdef, kXy, 0, 2, "ABXYCDEF"},
      {"InsertFront", Op::kInsert, kAbcdef, kXy, 0, 0, "XYABCDEF"},
      {"InsertAppend", Op::kInsert, kAbcdef, kXy, 0, 9, "ABCDEFXY"},
      {"InsertNegative", Op::kInsert, kAbcdef, kXy, 0, -4, "XYABCDEF"},
      {"InsertIntoEmpty", Op::kInsert, kEmpty, kXy, 0, 3, "XY"},
      {"InsertCutsTailFirst", Op::kInsert, text(seq(75)), text(rep('#', 10)), 0, 70,
       seq(70) + rep('#', 10)},
      {"InsertCutsInsertedText", Op::kInsert, text(seq(75)), text(rep('#', 10)), 0, 75,
       seq(75) + rep('#', 5)},
      {"InsertCutsTailPartly", Op::kInsert, text(seq(75)), text(rep('#', 3)), 0, 70,
       seq(70) + "###" + seq(75).substr(70, 7)},
      {"InsertOverlongBoth", Op::kInsert, kLong, kLong, 0, 1,
       kLongText.substr(0, 1) + kLongText.substr(0, 79)},
      {"DeleteInside", Op::kDelete, kAbcdef, kEmpty, 2, 3, "ABEF"},
      {"DeletePastEnd", Op::kDelete, kAbcdef, kEmpty, 10, 3, "AB"},
      {"DeleteBeyond", Op::kDelete, kAbcdef, kEmpty, 2, 7, "ABCDEF"},
      {"DeleteFirst", Op::kDelete, kAbcdef, kEmpty, 1, 1, "BCDEF"},
      {"DeleteLast", Op::kDelete, kAbcdef, kEmpty, 1, 6, "ABCDE"},
      {"DeleteHuge", Op::kDelete, kAbcdef, kEmpty, INT_MAX, INT_MAX, "ABCDEF"},
      {"DeleteHugeLength", Op::kDelete, kAbcdef, kEmpty, INT_MAX, 2, "A"},
      {"DeletePositionZero", Op::kDelete, kAbcdef, kEmpty, 2, 0, "CDEF"},
      {"DeleteLengthNegative", Op::kDelete, kAbcdef, kEmpty, -2, 2, "ABCDEF"},
      {"DeleteOverlongInput", Op::kDelete, kLong, kEmpty, 79, 2, kLongText.substr(0, 1)},
      {"ReplaceShorter", Op::kReplace, kAbcde, text("X"), 2, 2, "AXDE"},
      {"ReplaceUsesOnlyL", Op::kReplace, kAbcde, text("XYZ"), 1, 2, "AXCDE"},
      {"ReplaceBeyondAppends", Op::kReplace, kAbcde, text("XYZ"), 2, 9, "ABCDEXY"},
      {"ReplaceToEnd", Op::kReplace, kAbcde, text("XYZ"), 9, 4, "ABCXYZ"},
      {"ReplaceHuge", Op::kReplace, kAbcde, text("XYZ"), INT_MAX, INT_MAX, "ABCDEXYZ"},
      {"ReplacePositionZero", Op::kReplace, kAbcde, text("XY"), 2, -5, "XYCDE"},
      {"ReplaceLengthNegative", Op::kReplace, kAbcde, text("XY"), -1, 3, "ABCDE"},
      {"ReplaceCutAt80", Op::kReplace, text(seq(79)), text("XYZ"), 3, 80, seq(79) + "X"},
      {"ReplaceOverlongBoth", Op::kReplace, kLong, kLong, 3, 79,
       kLongText.substr(0, 78) + kLongText.substr(0, 2)},
  };
  return k;
}

class StringOp : public ::testing::TestWithParam<Case> {};

TEST_P(StringOp, BuildsTheResult) {
  const Case& c = GetParam();
  // Copied before the call, so the byte comparison below has the original values, including body
  // bytes beyond len.
  const IEC_STRING a = c.a;
  const IEC_STRING b = c.b;
  EXPECT_TRUE(is_string(apply(c), c.expected));
  // Inputs are values; nothing of theirs changes.
  EXPECT_EQ(std::memcmp(&a, &c.a, sizeof(a)), 0);
  EXPECT_EQ(std::memcmp(&b, &c.b, sizeof(b)), 0);
}

// The name becomes part of the test's name, so each row needs a unique one made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Strings, StringOp, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The first argument is the number of strings that follow; zero or a negative count gives an empty
// result even when a string is passed. Two strings of 50 give 50 'a' and 30 'b', and a third adds
// nothing because the result is already full.
TEST(StringConcat, JoinsUpTo80Characters) {
  const IEC_STRING a = text(rep('a', 50));
  const IEC_STRING b = text(rep('b', 50));
  EXPECT_TRUE(is_string(_string_concat(0), ""));
  EXPECT_TRUE(is_string(_string_concat(-3, a), ""));
  EXPECT_TRUE(is_string(_string_concat(1, a), rep('a', 50)));
  EXPECT_TRUE(is_string(_string_concat(2, text("AB"), text("CDE")), "ABCDE"));
  EXPECT_TRUE(is_string(_string_concat(3, text("AB"), kEmpty, text("C")), "ABC"));
  EXPECT_TRUE(is_string(_string_concat(2, a, b), rep('a', 50) + rep('b', 30)));
  EXPECT_TRUE(is_string(_string_concat(3, a, b, text("Z")), rep('a', 50) + rep('b', 30)));
  EXPECT_TRUE(is_string(_string_concat(2, kLong, a), kLongText));
  // A len of 81 is just over the limit and counts as 80, so the first string fills the result and
  // the second leaves no trace.
  EXPECT_TRUE(is_string(_string_concat(2, raw('x', 81), raw('y', 200)),
                        std::string(raw('x', 81).body, 80)));
}

struct FindCase {
  IEC_STRING in1;
  IEC_STRING in2;
  // Position counted from 1; 0 means not found.
  DINT expected;
};

TEST(StringFind, ReturnsTheFirstPosition) {
  // "AB" in "AAB" needs a restart after a partial match at position 1. In 79 'a' plus "b", a
  // pattern of 39 'a' plus "b" fits only at 80 - 40 + 1 = 41. An empty pattern is found at 1, even
  // in an empty text. The last row searches for the fourth and fifth body characters while len is
  // 4, so the match would have to cross the end of the text.
  const std::vector<FindCase> cases = {
      {text("AAB"), text("AB"), 2},
      {text("ABCABC"), text("BC"), 2},
      {text("ABC"), text("X"), 0},
      {text("ABC"), text("ABCD"), 0},
      {text("ABC"), kEmpty, 1},
      {kEmpty, kEmpty, 1},
      {kEmpty, text("A"), 0},
      {text("ABC"), text("ABC"), 1},
      {text("ABCD"), text("CD"), 3},
      {text("ABCD"), text("D"), 4},
      {text(rep('a', 80)), text(rep('a', 39) + "b"), 0},
      {text(rep('a', 79) + "b"), text(rep('a', 39) + "b"), 41},
      {kLong, text(kLongText.substr(75)), 76},
      {kLong, raw('a', 255), 1},
      // Characters beyond len are not part of the text, even if the body holds them.
      {raw('a', 4), text(std::string(raw('a', 4).body + 3, 2)), 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(_string_find(cases[i].in1, cases[i].in2), cases[i].expected);
  }
}

}  // namespace

// Positions and the diagnostics engine of the project compiler.
#include "source/diagnostics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "source/source.h"

namespace plcc {
namespace {

// The text is 12 bytes long and mixes a CRLF, a plain LF and an empty line. Offset 4 is the 'c'
// after the CRLF, so 2:1; offset 12 is the end of the text and gets the column after the 't', 4:5.
// An offset past the end, such as 999, is clamped to that same place.
TEST(SourceManager, OffsetsMapToLinesAndColumnsAndBack) {
  SourceManager sm;
  uint32_t f = sm.add("a.st", "ab\r\ncd\n\nlast");
  struct Case {
    size_t offset;
    uint32_t line, column;
  } cases[] = {{0, 1, 1}, {1, 1, 2},  {4, 2, 1},  {6, 2, 3},  {7, 3, 1},
               {8, 4, 1}, {11, 4, 4}, {12, 4, 5}, {999, 4, 5}};
  for (const Case& c : cases) {
    SourcePos p = sm.position(f, c.offset);
    EXPECT_EQ(p.line, c.line) << c.offset;
    EXPECT_EQ(p.column, c.column) << c.offset;
    // A clamped position cannot lead back to its offset: 999 gives 4:5, which maps to 12.
    if (c.offset <= 12) {
      EXPECT_EQ(sm.offset(p), c.offset);
    }
  }
  EXPECT_EQ(sm.line(f, 1), "ab");  // the CR of a CRLF file is not part of the line
  EXPECT_EQ(sm.line(f, 3), "");
  EXPECT_EQ(sm.line(f, 4), "last");
  EXPECT_EQ(sm.line(f, 5), "");
  EXPECT_EQ(sm.line(f + 1, 1), "");  // an unknown file has no lines
  EXPECT_FALSE(sm.position(0, 0).known());
}

// The note stays under its error although its own position, 1:1, is earlier. The tab of the source
// line is copied into the caret line, so a tab and five spaces put the caret under column 7
// whatever the tab width.
TEST(Diagnostics, PrintsAllSortedByPositionWithSourceLineAndCaret) {
  SourceManager sm;
  uint32_t a = sm.add("p.toml", "[x]\n\tat = \"%MX3.7\"\n");
  uint32_t b = sm.add("q.st", "X := 1;\n");
  Diagnostics d(sm);
  d.warning({b, 1, 1}, "variable 'X' is never read");
  // The note is attached before the next diagnostic is reported, so the test does not rely on the
  // reference staying valid after that.
  Diagnostic& e = d.error({a, 2, 7}, "global 'X': %MX3.7 overlaps %MW1 of 'W'");
  Diagnostics::note(e, {a, 1, 1}, "'W' is declared here");
  d.error({a, 1, 2}, "first");
  d.error({}, "no position");
  std::ostringstream out;
  d.print(out, DiagnosticsFormat::text);
  EXPECT_EQ(out.str(),
            "plcc: error: no position\n"
            "p.toml:1:2: error: first\n"
            "[x]\n"
            " ^\n"
            "p.toml:2:7: error: global 'X': %MX3.7 overlaps %MW1 of 'W'\n"
            "\tat = \"%MX3.7\"\n"
            "\t     ^\n"
            "p.toml:1:1: note: 'W' is declared here\n"
            "[x]\n"
            "^\n"
            "q.st:1:1: warning: variable 'X' is never read\n"
            "X := 1;\n"
            "^\n"
            "3 errors and 1 warning generated.\n");
  EXPECT_EQ(d.error_count(), 3u);
  EXPECT_EQ(d.warning_count(), 1u);
}

// The message holds a quote and a byte that is not valid UTF-8. The parse below throws on either
// if the writer leaves it raw, so reaching the checks already proves the escaping.
TEST(Diagnostics, JsonCarriesEveryFieldAndNotes) {
  SourceManager sm;
  uint32_t a = sm.add("p.toml", "k = 1\n");
  Diagnostics d(sm);
  d.set_warnings_as_errors(true);
  Diagnostic& w = d.warning({a, 1, 5}, "odd \"value\"\x80");
  Diagnostics::note(w, {a, 1, 1}, "here");
  std::ostringstream out;
  d.print(out, DiagnosticsFormat::json);
  auto j = nlohmann::json::parse(out.str());
  ASSERT_EQ(j["diagnostics"].size(), 1u);
  const auto& e = j["diagnostics"][0];
  EXPECT_EQ(e["severity"], "error");  // warnings as errors
  EXPECT_EQ(e["file"], "p.toml");
  EXPECT_EQ(e["line"], 1);
  EXPECT_EQ(e["column"], 5);
  EXPECT_EQ(e["notes"][0]["message"], "here");
  EXPECT_EQ(j["errors"], 1);
  EXPECT_EQ(j["warnings"], 0);
}

TEST(ClosestName, SuggestsOnlyLikelyTypos) {
  std::vector<std::string> names = {"Level", "Pump", "HighAlarm", "interval"};
  EXPECT_EQ(closest_name("Levle", names), "Level");
  EXPECT_EQ(closest_name("highalarm", names), "HighAlarm");
  EXPECT_EQ(closest_name("intervall", names), "interval");
  EXPECT_EQ(closest_name("Valve", names), "");
  EXPECT_EQ(closest_name("X", names), "");
}

// The search stops comparing with a candidate once it cannot beat the best so far: the
// result is still the nearest, the first of equals, and a transposition still counts one.
TEST(ClosestName, TheNearestOfManyWhateverTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    const char* want;
  };
  // In the first row count99 is 3 edits away, coutn12 2, count12 and cuont1 1 each, and the
  // earlier of the equals wins; the second row swaps those two and the answer with them.
  const Case cases[] = {
      {"cuont12", {"count99", "coutn12", "count12", "cuont1"}, "count12"},
      {"cuont12", {"cuont1", "count12"}, "cuont1"},
      {"abcdefghijkl", {"abcdefghijkx", "bacdefghijkl", "abcdefghijkl"}, "abcdefghijkl"},
      {"ABCDEFGHIJKL", {"zzzzzzzzzzzz", "abcdefghijlk"}, "abcdefghijlk"},
      {"temperature", {"tempreature", "temperatur"}, "tempreature"},
      {"temperature", {"tmperatur", "temperatures"}, "temperatures"},
      {"motor", {"rotom", "motors"}, "motors"},
  };
  for (const Case& c : cases) EXPECT_EQ(closest_name(c.name, c.candidates), c.want) << c.name;
}

}  // namespace
}  // namespace plcc

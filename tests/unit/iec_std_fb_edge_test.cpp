// R_TRIG and F_TRIG as sequences of CLK values: one-evaluation pulses, the first call after
// init, and edges that come and go between evaluations.
#include "iec_std_fb_edge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Row {
  bool clk;
  bool rising;
  bool falling;
};

struct Case {
  const char* name;
  std::vector<Row> rows;
};

const Case kCases[] = {
    {"ClkHighAtFirstCall",
     {{true, true, false},
      {true, false, false},
      {false, false, true},
      {false, false, false},
      {true, true, false}}},
    {"ClkLowAtFirstCall",
     {{false, false, false},
      {false, false, false},
      {true, true, false},
      {false, false, true},
      {true, true, false},
      {true, false, false}}},
    // A pulse between two evaluations is invisible: only consecutive values are compared.
    {"AlternatingEveryCall",
     {{true, true, false}, {false, false, true}, {true, true, false}, {false, false, true}}},
};

class EdgeSequence : public ::testing::TestWithParam<Case> {};

TEST_P(EdgeSequence, PulsesForOneEvaluation) {
  R_TRIG_t r;
  F_TRIG_t f;
  std::memset(&r, 0xFF, sizeof(r));
  std::memset(&f, 0xFF, sizeof(f));
  r.M = true;
  f.M = true;
  R_TRIG_init__(&r);
  F_TRIG_init__(&f);
  EXPECT_TRUE(r.EN && r.ENO && !r.CLK && !r.Q && !r.M);
  EXPECT_TRUE(f.EN && f.ENO && !f.CLK && !f.Q && !f.M);
  const auto& rows = GetParam().rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    r.CLK = rows[i].clk;
    f.CLK = rows[i].clk;
    R_TRIG_body__(&r);
    F_TRIG_body__(&f);
    EXPECT_EQ(r.Q, rows[i].rising);
    EXPECT_EQ(f.Q, rows[i].falling);
    // The memory holds CLK itself, not its negation.
    EXPECT_EQ(r.M, rows[i].clk);
    EXPECT_EQ(f.M, rows[i].clk);
    EXPECT_TRUE(r.EN && r.ENO && f.EN && f.ENO);
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, EdgeSequence, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// SR and RS as sequences of evaluations: set, reset, both at once, and holding.
#include "iec_std_fb_bistable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The same input sequence for both blocks; they differ only when both inputs are TRUE.
struct Row {
  bool set;
  bool reset;
  bool sr_q1;
  bool rs_q1;
};

const std::vector<Row> kSequence = {
    {false, false, false, false},                              // starts FALSE
    {true, false, true, true},    {false, false, true, true},  // holds
    {false, false, true, true},   {true, true, true, false},   // set dominant / reset dominant
    {false, false, true, false},                               // each holds what the conflict left
    {false, true, false, false},  {false, false, false, false}, {true, true, true, false},
    {true, false, true, true},    {true, true, true, false},    {false, false, true, false},
};

TEST(Bistables, FollowTheirDominance) {
  SR_t sr;
  RS_t rs;
  std::memset(&sr, 0xFF, sizeof(sr));
  std::memset(&rs, 0xFF, sizeof(rs));
  sr.Q1 = true;
  rs.Q1 = true;
  SR_init__(&sr);
  RS_init__(&rs);
  EXPECT_TRUE(sr.EN && sr.ENO && !sr.S1 && !sr.R && !sr.Q1);
  EXPECT_TRUE(rs.EN && rs.ENO && !rs.S && !rs.R1 && !rs.Q1);

  for (size_t i = 0; i < kSequence.size(); ++i) {
    const Row& r = kSequence[i];
    SCOPED_TRACE("step " + std::to_string(i));
    sr.S1 = r.set;
    sr.R = r.reset;
    rs.S = r.set;
    rs.R1 = r.reset;
    SR_body__(&sr);
    RS_body__(&rs);
    EXPECT_EQ(sr.Q1, r.sr_q1);
    EXPECT_EQ(rs.Q1, r.rs_q1);
    EXPECT_TRUE(sr.EN && sr.ENO && rs.EN && rs.ENO);
  }
}

TEST(Bistables, BodiesIgnoreEn) {
  SR_t sr;
  SR_init__(&sr);
  sr.EN = false;
  sr.S1 = true;
  SR_body__(&sr);
  EXPECT_TRUE(sr.Q1);
  EXPECT_FALSE(sr.EN);
  EXPECT_TRUE(sr.ENO);
  RS_t rs;
  RS_init__(&rs);
  rs.EN = false;
  rs.S = true;
  RS_body__(&rs);
  EXPECT_TRUE(rs.Q1);
  EXPECT_TRUE(rs.ENO);
}

}  // namespace

// TP, TON and TOF driven as sequences of evaluations against the controllable clock. Each
// step gives the inputs, the clock, the expected outputs and how many clock reads the call
// may make, so a body that measures time on the wrong call is caught as well.
#include "iec_std_fb_timers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_host.h"

namespace {

using plc::test::FakeHost;

// Far from zero, so a body that uses the clock value instead of a difference fails.
constexpr uint64_t kBase = 5'000'000'000ull;
constexpr TIME kMs = 1000;

struct Step {
  bool in;
  TIME pt;
  uint64_t at_ms;  // clock, in ms after kBase
  bool q;
  TIME et;
  int reads;
};

enum class Kind { kTp, kTon, kTof };

struct Case {
  const char* name;
  Kind kind;
  std::vector<Step> steps;
};

template <typename Rec>
void run_steps(FakeHost& host, Rec* rec, void (*body)(Rec*), const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    host.clock.set_us(kBase + s.at_ms * 1000);
    rec->IN = s.in;
    rec->PT = s.pt;
    const uint64_t reads_before = host.clock.reads();
    body(rec);
    EXPECT_EQ(rec->Q, s.q);
    EXPECT_EQ(rec->ET, s.et);
    EXPECT_EQ(host.clock.reads() - reads_before, static_cast<uint64_t>(s.reads));
    EXPECT_TRUE(rec->EN);
    EXPECT_TRUE(rec->ENO);
  }
}

class TimerSequence : public ::testing::TestWithParam<Case> {};

TEST_P(TimerSequence, FollowsTheStateMachine) {
  FakeHost host;
  host.boot();
  const Case& c = GetParam();
  switch (c.kind) {
    case Kind::kTp: {
      TP_t t;
      TP_init__(&t);
      run_steps(host, &t, TP_body__, c.steps);
      break;
    }
    case Kind::kTon: {
      TON_t t;
      TON_init__(&t);
      run_steps(host, &t, TON_body__, c.steps);
      break;
    }
    case Kind::kTof: {
      TOF_t t;
      TOF_init__(&t);
      run_steps(host, &t, TOF_body__, c.steps);
      break;
    }
  }
}

const TIME P = 100 * kMs;

const Case kCases[] = {
    {"TpPulseIgnoresInWhileRunning",
     Kind::kTp,
     {
         {true, P, 0, true, 0, 1},           // rise at the first call: pulse at once
         {false, P, 30, true, 30 * kMs, 1},  // IN falls: pulse goes on
         {true, P, 60, true, 60 * kMs, 1},   // IN rises again: no restart
         {true, P, 100, false, P, 1},        // expiry with IN TRUE
         {true, P, 500, false, P, 0},        // state 2 keeps ET, no clock
         {false, P, 510, false, 0, 0},       // reset
         {true, P, 520, true, 0, 1},         // a new pulse
         {true, P, 619, true, 99 * kMs, 1},
     }},
    {"TpExpiryWithInLowResets",
     Kind::kTp,
     {
         {false, P, 0, false, 0, 0},
         {true, P, 10, true, 0, 1},
         {false, P, 40, true, 30 * kMs, 1},
         {false, P, 150, false, 0, 1},  // long gap: expired and IN low -> idle
         {false, P, 160, false, 0, 0},
     }},
    {"TpZeroPresetPulsesForOneCall",
     Kind::kTp,
     {
         {true, 0, 0, true, 0, 1},
         {true, 0, 0, false, 0, 1},
         {true, 0, 5, false, 0, 0},
     }},
    {"TpPresetChangedAndNegative",
     Kind::kTp,
     {
         {true, P, 0, true, 0, 1},
         {true, 50 * kMs, 40, true, 40 * kMs, 1},
         {true, 30 * kMs, 45, false, 30 * kMs, 1},  // new preset already passed
         {true, 90 * kMs, 60, false, 30 * kMs, 0},  // after expiry ET keeps its value
         {false, P, 70, false, 0, 0},
         {true, -7 * kMs, 80, true, 0, 1},
         {true, -7 * kMs, 80, false, -7 * kMs, 1},  // negative preset becomes ET
     }},
    {"TonDelaysAndHolds",
     Kind::kTon,
     {
         {false, P, 0, false, 0, 0},
         {true, P, 10, false, 0, 1},  // the rising call does not measure
         {true, P, 60, false, 50 * kMs, 1},
         {true, P, 109, false, 99 * kMs, 1},
         {true, P, 110, true, P, 1},
         {true, P, 900, true, P, 0},  // expired: nothing changes, no clock
         {false, P, 910, false, 0, 0},
         {true, P, 920, false, 0, 1},
         {false, P, 950, false, 0, 0},  // fall while timing: reset without clock
         {true, P, 960, false, 0, 1},
         {true, P, 5000, true, P, 1},  // long gap: ET is PT, never more
     }},
    {"TonZeroPresetNeedsTwoCalls",
     Kind::kTon,
     {
         {true, 0, 0, false, 0, 1},
         {true, 0, 0, true, 0, 1},
     }},
    {"TonPresetChangedAndNegative",
     Kind::kTon,
     {
         {true, P, 0, false, 0, 1},
         {true, P, 40, false, 40 * kMs, 1},
         {true, 20 * kMs, 41, true, 20 * kMs, 1},
         {true, 500 * kMs, 42, true, 20 * kMs, 0},
         {false, P, 50, false, 0, 0},
         {true, -3 * kMs, 60, false, 0, 1},
         {true, -3 * kMs, 60, true, -3 * kMs, 1},
     }},
    {"TofHoldsAfterFallAndRetriggers",
     Kind::kTof,
     {
         {true, P, 0, true, 0, 0},    // rise at the first call: Q at once, no clock
         {true, P, 10, true, 0, 0},   // IN high: nothing changes
         {false, P, 20, true, 0, 1},  // the falling call does not measure
         {false, P, 70, true, 50 * kMs, 1},
         {true, P, 80, true, 0, 0},   // retrigger: ET back to 0
         {false, P, 90, true, 0, 1},  // fresh interval
         {false, P, 189, true, 99 * kMs, 1},
         {false, P, 190, false, P, 1},
         {false, 30 * kMs, 200, false, 30 * kMs, 0},  // expired: ET follows PT
         {true, P, 210, true, 0, 0},
         {false, P, 220, true, 0, 1},
         {false, P, 9000, false, P, 1},  // long gap: ET is PT, never more
     }},
    {"TofZeroPresetFallsAtSecondCall",
     Kind::kTof,
     {
         {false, 0, 0, false, 0, 0},
         {true, 0, 0, true, 0, 0},
         {false, 0, 0, true, 0, 1},
         {false, 0, 0, false, 0, 1},
         {false, -2 * kMs, 0, false, -2 * kMs, 0},
     }},
};

INSTANTIATE_TEST_SUITE_P(Timers, TimerSequence, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A record that was never initialised or was overwritten: any state outside the machine
// resets the block without reading the clock, and the next call starts from idle.
template <typename Rec>
void expect_bad_state_resets(FakeHost& host, void (*init)(Rec*), void (*body)(Rec*),
                             BYTE bad_state) {
  Rec t;
  init(&t);
  t.state = bad_state;
  t.Q = true;
  t.ET = 42;
  t.IN = true;
  t.PT = P;
  const uint64_t reads = host.clock.reads();
  body(&t);
  EXPECT_FALSE(t.Q);
  EXPECT_EQ(t.ET, 0);
  EXPECT_EQ(t.state, 0);
  EXPECT_EQ(host.clock.reads(), reads);
}

TEST(Timers, StateOutsideTheMachineResets) {
  FakeHost host;
  host.boot();
  for (BYTE s : {BYTE{3}, BYTE{4}, BYTE{200}, BYTE{255}}) {
    SCOPED_TRACE(static_cast<int>(s));
    expect_bad_state_resets<TP_t>(host, TP_init__, TP_body__, s);
    expect_bad_state_resets<TON_t>(host, TON_init__, TON_body__, s);
    if (s != 3) expect_bad_state_resets<TOF_t>(host, TOF_init__, TOF_body__, s);
  }
}

TEST(Timers, InitClearsEverythingButEnAndEno) {
  TON_t t;
  std::memset(&t, 0x5A, sizeof(t));
  t.Q = true;
  t.IN = true;
  TON_init__(&t);
  TON_t expected;
  std::memset(&expected, 0, sizeof(expected));
  expected.EN = true;
  expected.ENO = true;
  EXPECT_EQ(std::memcmp(&t, &expected, sizeof(t)), 0);

  TP_t p;
  std::memset(&p, 0x5A, sizeof(p));
  p.IN = true;
  TP_init__(&p);
  EXPECT_TRUE(p.EN && p.ENO && !p.IN && !p.Q && p.PT == 0 && p.ET == 0 && p.state == 0 &&
              p.start_time == 0);
  TOF_t f;
  std::memset(&f, 0x5A, sizeof(f));
  f.IN = true;
  TOF_init__(&f);
  EXPECT_TRUE(f.EN && f.ENO && !f.IN && !f.Q && f.PT == 0 && f.ET == 0 && f.state == 0 &&
              f.start_time == 0);
}

}  // namespace

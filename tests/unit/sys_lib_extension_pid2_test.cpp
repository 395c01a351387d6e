// PID2: the block's mapping, the controller's modes, one execution of the PID law, the
// execution interval and the pulse-width output on the fake host's clock, and the relay
// autotuner against a process that mirrors the relay two executions late.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fake_host.h"
#include "sys_lib_extension.h"

namespace {

// Records are compared byte for byte, padding included, so snapshots are taken the same way.
template <typename T>
std::vector<uint8_t> bytes_of(const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  return std::vector<uint8_t>(p, p + sizeof v);
}

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

class Pid2 : public ::testing::Test {
 protected:
  void SetUp() override {
    host.boot();
    in.En = true;
  }
  void call_at_us(uint64_t t) {
    host.clock.set_us(t);
    do_pid(&in, &out);
  }

  plc::test::FakeHost host;
  PID_inputs in{};
  PID_outputs out{};
};

TEST_F(Pid2, BlockMapsItsInputsAndOutputsAndKeepsItsEno) {
  PID2_t b;
  std::memset(&b, 0xA5, sizeof b);
  PID2_init__(&b);
  PID2_t zero;
  std::memset(&zero, 0, sizeof zero);
  zero.EN = true;
  zero.ENO = true;
  EXPECT_EQ(std::memcmp(&b, &zero, sizeof b), 0);

  b.KP = 0.1f;  // not exact in binary: widened, never re-rounded
  b.SV = 10.0f;
  b.PV = 7.0f;
  b.Offset = 0.3f;
  b.CYCLE = 0.0f;
  PID2_body__(&b);  // first call: reset, the interval timer starts
  EXPECT_EQ(b.intput.KP, static_cast<double>(0.1f));
  EXPECT_EQ(b.intput.Offset, static_cast<double>(0.3f));
  EXPECT_EQ(b.Yout, 0.3f);
  host.clock.advance_ms(1);
  PID2_body__(&b);
  EXPECT_EQ(b.output.Yout, static_cast<double>(0.1f) * 3.0 + static_cast<double>(0.3f));
  EXPECT_EQ(b.Yout, static_cast<float>(b.output.Yout));
  EXPECT_FALSE(b.intput.AutoTune);
  EXPECT_EQ(b.intput.mode, 2);

  // Disabled: the controller reports it, the block's own ENO does not, outputs stay.
  b.EN = false;
  b.PV = 0.0f;
  const uint64_t reads = host.clock.reads();
  PID2_body__(&b);
  EXPECT_FALSE(b.output.ENO);
  EXPECT_TRUE(b.ENO);
  EXPECT_EQ(b.Yout, static_cast<float>(b.output.Yout));
  EXPECT_EQ(host.clock.reads(), reads);
}

TEST_F(Pid2, DisabledCallChangesNothingButEno) {
  in.KP = 1.0;
  in.SV = 5.0;
  call_at_us(0);
  call_at_us(1000);
  in.En = false;
  out.ENO = true;
  const auto in_before = bytes_of(in);
  PID_outputs expected_out;
  std::memcpy(&expected_out, &out, sizeof out);
  expected_out.ENO = false;
  const uint64_t reads = host.clock.reads();
  call_at_us(2000);
  EXPECT_EQ(bytes_of(in), in_before);
  EXPECT_EQ(bytes_of(out), bytes_of(expected_out));
  EXPECT_EQ(host.clock.reads(), reads);
}

// Executions are detected by the output: with a pure P law of gain 1 and a different error
// at every call, Yout equals this call's error only when the PID computed in it.
struct IntervalCase {
  const char* name;
  double cycle_s;
  uint64_t task_us;
  std::vector<uint64_t> executions_us;
};

class Pid2Interval : public Pid2, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(Pid2Interval, ComputesOncePerIntervalAtMicrosecondResolution) {
  const IntervalCase& c = GetParam();
  in.KP = 1.0;
  in.Offset = 0.5;
  in.Cycle = c.cycle_s;
  std::vector<uint64_t> executed;
  for (int i = 0; i < 60; ++i) {
    in.SV = 1000.0 + i;
    call_at_us(c.task_us * i);
    if (i == 0) {
      EXPECT_EQ(out.Yout, 0.5) << "the first call resets";
    }
    if (out.Yout == in.SV + 0.5) executed.push_back(c.task_us * i);
  }
  executed.resize(std::min(executed.size(), c.executions_us.size()));
  EXPECT_EQ(executed, c.executions_us);
}

// The interval counts from the instant it was due, so a Cycle that is no multiple of the
// task interval alternates between the neighbouring multiples and keeps its average.
INSTANTIATE_TEST_SUITE_P(
    Cycles, Pid2Interval,
    ::testing::Values(IntervalCase{"zero_every_call", 0.0, 100000, {100000, 200000, 300000}},
                      IntervalCase{"one_task_cycle", 0.01, 10000, {10000, 20000, 30000, 40000}},
                      IntervalCase{"three_task_cycles", 0.03, 10000, {30000, 60000, 90000, 120000}},
                      IntervalCase{"real_input_rounds_to_the_microsecond",
                                   static_cast<double>(0.03f),
                                   10000,
                                   {30000, 60000, 90000, 120000}},
                      IntervalCase{"half_second", 0.5, 100000, {500000, 1000000, 1500000}},
                      IntervalCase{"quarter_second_keeps_its_average",
                                   0.25,
                                   100000,
                                   {300000, 500000, 800000, 1000000, 1300000}},
                      IntervalCase{"fractional_seconds", 2.5, 500000, {2500000, 5000000, 7500000}},
                      IntervalCase{
                          "two_minutes", 120.0, 10000000, {120000000, 240000000, 360000000}},
                      IntervalCase{"negative_expires_at_once", -1.0, 100000, {100000, 200000}}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls that stop for longer than an interval (a stalled task, manual mode, a disabled block)
// give one execution when they resume and then the interval again, not a run of executions
// catching up; a call late by less than an interval keeps the phase.
TEST_F(Pid2, LateCallsRestartTheIntervalInsteadOfCatchingUp) {
  in.KP = 1.0;
  in.Cycle = 0.1;
  std::vector<uint64_t> executed;
  auto call = [&](uint64_t t) {
    in.SV = 1000.0 + static_cast<double>(t);
    call_at_us(t);
    if (out.Yout == in.SV) executed.push_back(t);
  };
  for (uint64_t t = 0; t <= 200000; t += 10000) call(t);
  call(370000);  // 70 ms late: the next is due at 400 ms
  for (uint64_t t = 400000; t <= 500000; t += 10000) call(t);
  call(1250000);  // 650 ms late
  for (uint64_t t = 1260000; t <= 1460000; t += 10000) call(t);
  EXPECT_EQ(executed, (std::vector<uint64_t>{100000, 200000, 370000, 400000, 500000, 1250000,
                                             1350000, 1450000}));
}

// The edges of the interval: a call late by an interval less a microsecond keeps the phase
// (the next execution comes at the grid point it caught up with), one exactly one or two
// intervals late starts afresh from itself; a Cycle that binary floating point cannot hold
// (a REAL 0.7 is 0.699999988) is the nearest microsecond, not one less.
TEST_F(Pid2, IntervalEdgesOfLatenessAndOfInexactCycles) {
  struct Case {
    const char* what;
    double cycle_s;
    std::vector<uint64_t> calls_us;
    std::vector<uint64_t> executions_us;
  };
  const Case cases[] = {
      {"late by an interval less 1 us",
       0.1,
       {0, 100000, 200000, 399999, 400000, 400001, 500000},
       {100000, 200000, 399999, 400000, 500000}},
      {"late by exactly one interval",
       0.1,
       {0, 100000, 200000, 400000, 400001, 499999, 500000},
       {100000, 200000, 400000, 500000}},
      {"late by exactly two intervals",
       0.1,
       {0, 100000, 200000, 500000, 500001, 599999, 600000},
       {100000, 200000, 500000, 600000}},
      {"late by two intervals less 1 us",
       0.1,
       {0, 100000, 399999, 400000, 500000},
       {100000, 399999, 500000}},
      {"due exactly at its instant", 0.1, {0, 99999, 100000, 199999, 200000}, {100000, 200000}},
      {"REAL 0.7",
       static_cast<double>(0.7f),
       {0, 699999, 700000, 1399999, 1400000},
       {700000, 1400000}},
      {"LREAL 0.7", 0.7, {0, 699999, 700000, 1399999, 1400000}, {700000, 1400000}},
      {"REAL 0.9", static_cast<double>(0.9f), {0, 899999, 900000}, {900000}},
      {"REAL 0.1", static_cast<double>(0.1f), {0, 99999, 100000, 199999, 200000}, {100000, 200000}},
      {"LREAL 0.3", 0.3, {0, 299999, 300000, 599999, 600000}, {300000, 600000}},
      {"below half a microsecond is every call", 0.0000004, {0, 1, 2, 3}, {1, 2, 3}},
      {"half a microsecond and more rounds up", 0.0000016, {0, 1, 2, 3, 4}, {2, 4}},
      {"NaN is every call", std::nan(""), {0, 10, 20}, {10, 20}},
      {"a Cycle before the clock's start is every call", -1e300, {0, 10, 20}, {10, 20}},
      {"a Cycle past the clock never comes", 1e300, {0, 10, 1000000000000}, {}},
      // 2^63 us exactly, one past the largest preset: saturated, not converted out of range.
      {"a Cycle of 2^63 us never comes", 0x1.0c6f7a0b5ed8dp+43, {0, 10, 1000000000000}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in = PID_inputs{};
    out = PID_outputs{};
    in.En = true;
    in.KP = 1.0;
    in.Cycle = c.cycle_s;
    in.TON_Cycle.ET = 777;  // left from a run before a stop: the first call starts afresh
    in.TON_Cycle.Q = true;
    std::vector<uint64_t> executed;
    for (size_t i = 0; i < c.calls_us.size(); ++i) {
      in.SV = 1000.0 + static_cast<double>(i);
      call_at_us(c.calls_us[i]);
      const bool now = i > 0 && out.Yout == in.SV;
      if (now) executed.push_back(c.calls_us[i]);
      // The timer reads as a running TON: Q in the executing call, ET from the interval's
      // start, 0 at the first call.
      const TON_t& t = in.TON_Cycle;
      EXPECT_TRUE(t.IN);
      if (!(c.cycle_s > 0.0)) {
        EXPECT_EQ(t.PT, 0) << "a negative or NaN Cycle is an interval of 0";
      }
      EXPECT_EQ(t.Q, now) << i;
      if (i == 0) {
        EXPECT_EQ(t.ET, 0) << "the first call starts the interval";
      }
      if (t.PT > 0) {
        EXPECT_TRUE(t.ET >= 0 && t.ET < t.PT) << i << ": " << t.ET;
      }
      if (i > 0 && !now && executed.empty()) {
        EXPECT_EQ(static_cast<uint64_t>(t.ET), c.calls_us[i] - c.calls_us[0]) << i;
      }
    }
    EXPECT_EQ(executed, c.executions_us);
  }
}

// One execution of the PID law from a prepared state (the interval timer started by a first
// call with Cycle 0, so the second call computes).
struct LawCase {
  const char* name;
  double kp, ti, td, err_thrd, y_min, y_max, offset, manual_previous;
  double sum0, errk0, last_out0, e;
  double yout, sum, iterm, errk;
  bool limit, over;
};

class Pid2Law : public Pid2, public ::testing::WithParamInterface<LawCase> {};

TEST_P(Pid2Law, OneExecution) {
  const LawCase& c = GetParam();
  in.mode = 2;
  in.KP = c.kp;
  in.TI = c.ti;
  in.TD = c.td;
  in.Err_thrd = c.err_thrd;
  in.Y_MIN = c.y_min;
  in.Y_MAX = c.y_max;
  in.Offset = c.offset;
  in.Y_Manual_Previous = c.manual_previous;
  in._sum = c.sum0;
  in._errk_1 = c.errk0;
  in._Last_Out = c.last_out0;
  in.SV = c.e;
  out.Yout = -777.0;
  do_pid_core(&in, &out);
  ASSERT_EQ(out.Yout, -777.0) << "starting the interval computes nothing";
  host.clock.advance_ms(10);
  do_pid_core(&in, &out);
  EXPECT_DOUBLE_EQ(out.Yout, c.yout);
  EXPECT_DOUBLE_EQ(in._sum, c.sum);
  EXPECT_DOUBLE_EQ(in.iterm, c.iterm);
  EXPECT_DOUBLE_EQ(in._errk_1, c.errk);
  EXPECT_EQ(out.Limit_Active, c.limit);
  EXPECT_EQ(out.Over_Flow, c.over);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pid2Law,
    ::testing::Values(
        // name                 kp   ti   td  thr  ymin ymax off  man  sum0  ek0 last   e
        //                      yout  sum  iterm errk limit over
        LawCase{"p_only", 2, 0, 0, 0, 0, 0, 1, 0, 9, 0, 0, 3, 7, 0, 0, 3, false, false},
        LawCase{"pi_accumulates", 2, 4, 0, 0, 0, 0, 0, 0, 5, 0, 0, 3, 10, 8, 4, 3, false, false},
        LawCase{"derivative_of_error", 1, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0, 3, 7, 0, 0, 3, false,
                false},
        LawCase{"manual_previous_added", 1, 0, 0, 0, 0, 0, 1, 40, 0, 0, 0, 0, 41, 0, 0, 0, false,
                false},
        LawCase{"band_exceeded_clears_integral", 1, 1, 0, 2, 0, 0, 0, 0, 5, 0, 0, 3, 3, 0, 0, 3,
                false, true},
        LawCase{"band_exceeded_below", 1, 1, 0, 2, 0, 0, 0, 0, 5, 0, 0, -3, -3, 0, 0, -3, false,
                true},
        LawCase{"band_edge_is_inside", 1, 1, 0, 2, 0, 0, 0, 0, 5, 0, 0, 2, 9, 7, 7, 2, false,
                false},
        LawCase{"clamped_high_keeps_previous_error", 50, 0, 0, 0, 0, 100, 0, 0, 0, 1.5, 0, 3, 100,
                0, 0, 1.5, true, false},
        LawCase{"clamped_low", 50, 0, 0, 0, 0, 100, 0, 0, 0, 1.5, 0, -3, 0, 0, 0, 1.5, true, false},
        LawCase{"zero_y_max_switches_limits_off", 50, 0, 0, 0, -10, 0, 0, 0, 0, 0, 0, 3, 150, 0, 0,
                3, false, false},
        LawCase{"limits_in_wrong_order_are_off", 50, 0, 0, 0, 100, 10, 0, 0, 0, 0, 0, 3, 150, 0, 0,
                3, false, false},
        // Anti-windup resets the accumulated error; this execution keeps the unclamped term.
        LawCase{"windup_small_ki", 1, 10, 0, 0, 0, 100, 0, 0, 2000, 0, 0, 10, 100, 100, 201, 0,
                true, false},
        LawCase{"windup_large_ki", 4, 2, 0, 0, 0, 100, 0, 0, 60, 0, 0, 5, 100, 50, 130, 0, true,
                false},
        LawCase{"windup_low", 1, 10, 0, 0, -50, 100, 0, 0, -600, 0, 0, -10, -50, -50, -61, 0, true,
                false},
        LawCase{"previous_output_beyond_limits", 1, 1, 0, 0, 0, 100, 0, 0, 5, 0, 150, 3, 3, 0, 0, 3,
                false, true},
        // The limits compare strictly: an output exactly at a limit is inside it, so it is not
        // reported as clamped and its error becomes the previous one; a previous output
        // exactly at a limit keeps the integral, and so does an integral exactly at one.
        LawCase{"output_at_max_is_inside", 50, 0, 0, 0, 0, 100, 0, 0, 0, 1.5, 0, 2, 100, 0, 0, 2,
                false, false},
        LawCase{"output_at_min_is_inside", 25, 0, 0, 0, -50, 100, 0, 0, 0, 1.5, 0, -2, -50, 0, 0,
                -2, false, false},
        LawCase{"previous_output_at_max", 1, 1, 0, 0, 0, 100, 0, 0, 5, 0, 100, 3, 11, 8, 8, 3,
                false, false},
        LawCase{"previous_output_at_min", 1, 1, 0, 0, -10, 100, 0, 0, 5, 0, -10, 3, 11, 8, 8, 3,
                false, false},
        LawCase{"integral_at_max_is_kept", 1, 10, 0, 0, 0, 100, 0, 0, 990, 0, 0, 10, 100, 1000, 100,
                0, true, false},
        LawCase{"integral_at_min_is_kept", 1, 10, 0, 0, -100, 100, 0, 0, -990, 0, 0, -10, -100,
                -1000, -100, 0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pid2, ManualBypassesTheIntervalAndCarriesItsOutputIntoAutomatic) {
  in.Manual = true;
  in.Y_Manual = 40.0;
  in.Offset = 1.0;
  in.Cycle = 0.0;
  call_at_us(0);
  EXPECT_EQ(out.Yout, 40.0);
  EXPECT_EQ(in.TON_Cycle.state, 0) << "the interval timer does not run in manual";
  in._sum = 3.0;
  in.Y_Manual = 45.0;
  call_at_us(10000);
  EXPECT_EQ(out.Yout, 45.0);
  EXPECT_EQ(in._sum, 0.0);

  // Zero gains and zero error: the automatic output is the offset plus the last manual one.
  in.Manual = false;
  in.Y_Manual = 0.0;
  call_at_us(20000);
  EXPECT_EQ(out.Yout, 45.0);
  call_at_us(30000);
  EXPECT_EQ(out.Yout, 46.0);
}

TEST_F(Pid2, ResetHeldKeepsTheControllerAtItsStartState) {
  in.KP = 3.0;
  in.TI = 5.0;
  in.SV = 10.0;
  in.Offset = 2.0;
  in.Y_MAX = 100.0;
  in.Period = 1.0;
  call_at_us(0);
  call_at_us(10000);
  ASSERT_NE(out.Yout, 2.0);
  out.Limit_Active = true;
  out.Over_Flow = true;
  const TON_t cycle_timer = in.TON_Cycle;

  in.Reset = true;
  for (uint64_t t : {0x123456789ull, 0x123556789ull}) {
    call_at_us(t);
    EXPECT_EQ(out.Yout, 2.0);
    EXPECT_FALSE(out.Yout_B);
    EXPECT_EQ(in.mode, 0);
    EXPECT_EQ(in._sum, 0.0);
    EXPECT_EQ(in.Tune_t1, static_cast<uint32_t>(t));
    EXPECT_EQ(in.Tune_t2, static_cast<uint32_t>(t));
    EXPECT_EQ(bits_of(in.Tune_max), 0xD368D4A5u);
    EXPECT_EQ(bits_of(in.Tune_min), 0x5368D4A5u);
  }
  EXPECT_EQ(in.KP, 3.0);
  EXPECT_EQ(in.TI, 5.0);
  EXPECT_TRUE(out.Limit_Active);
  EXPECT_TRUE(out.Over_Flow);
  EXPECT_EQ(std::memcmp(&in.TON_Cycle, &cycle_timer, sizeof cycle_timer), 0);

  // Released: the first call sees a change of mode, resets once more, then runs; the interval
  // has long passed, so it executes at once, from an integral the reset cleared.
  in.Reset = false;
  in._sum = 9.0;
  call_at_us(0x123656789ull);
  EXPECT_EQ(in.mode, 2);
  EXPECT_EQ(in._sum, 10.0);
}

TEST_F(Pid2, ModeSwitchesResetOnceAndNeedAutoTuneAtEveryCall) {
  in.Manual = true;
  in.Y_Manual = 30.0;
  in.Y_MAX = 100.0;
  in.Period = 1.0;
  in.SV = 50.0;
  in.PV = 20.0;
  call_at_us(0);
  ASSERT_EQ(in.mode, 2);

  // Selecting the tuner resets, clears AutoTune and still runs the PID in that call.
  in.AutoTune = true;
  out.Yout = -1.0;
  in.Y_Manual = 31.0;
  call_at_us(10000);
  EXPECT_EQ(in.mode, 1);
  EXPECT_FALSE(in.AutoTune);
  EXPECT_EQ(out.Yout, 31.0);

  // Set again, the tuner runs: with Cycle 0 its first execution is its second call, and the
  // process below the set point switches the relay high.
  in.AutoTune = true;
  call_at_us(20000);
  in.AutoTune = true;
  call_at_us(30000);
  EXPECT_EQ(out.Yout, 100.0);
  EXPECT_TRUE(out.Yout_B);
  EXPECT_EQ(out.Tune_CurrentCycle, 1);

  // A caller that stops setting it is back in the PID after one reset.
  in.AutoTune = false;
  call_at_us(40000);
  EXPECT_EQ(in.mode, 2);
  EXPECT_EQ(out.Tune_CurrentCycle, 0);
  EXPECT_EQ(out.Yout, 31.0);
}

TEST_F(Pid2, TuningWithoutLimitsOrPeriodDoesNothing) {
  struct {
    double y_max, period;
  } cases[] = {{0.0, 1.0}, {100.0, 0.0}, {100.0, -1.0}};
  for (const auto& c : cases) {
    in = PID_inputs{};
    out = PID_outputs{};
    in.En = true;
    in.Y_MAX = c.y_max;
    in.Period = c.period;
    in.Offset = 7.0;
    in.SV = 50.0;
    in.AutoTune = true;
    call_at_us(0);
    in.AutoTune = true;
    const uint64_t reads = host.clock.reads();
    const auto before = bytes_of(in);
    call_at_us(1000000);
    EXPECT_EQ(out.Yout, 7.0);
    EXPECT_EQ(bytes_of(in), before);
    EXPECT_EQ(host.clock.reads(), reads) << "no timer ran";
  }
}

// The pulse-width output in manual mode: the first edge and every change, in µs.
struct PulseCase {
  const char* name;
  double yout, y_min, y_max, period_s;
  uint64_t task_us, horizon_us;
  bool first;
  std::vector<uint64_t> edges_us;
};

class Pid2Pulse : public Pid2, public ::testing::WithParamInterface<PulseCase> {};

TEST_P(Pid2Pulse, PhasesFollowTheRate) {
  const PulseCase& c = GetParam();
  in.Manual = true;
  in.Y_Manual = c.yout;
  in.Y_MIN = c.y_min;
  in.Y_MAX = c.y_max;
  in.Period = c.period_s;
  std::vector<uint64_t> edges;
  bool last = false;
  for (uint64_t t = 0; t <= c.horizon_us; t += c.task_us) {
    call_at_us(t);
    if (t == 0) {
      EXPECT_EQ(out.Yout_B, c.first);
    } else if (out.Yout_B != last) {
      edges.push_back(t);
    }
    last = out.Yout_B;
  }
  EXPECT_EQ(edges, c.edges_us);
}

INSTANTIATE_TEST_SUITE_P(Rates, Pid2Pulse,
                         ::testing::Values(
                             // 2.5 s on, 7.5 s off: each phase ends at the first call after its
                             // time and the next timer starts one call later.
                             PulseCase{"quarter",
                                       25,
                                       0,
                                       100,
                                       10,
                                       500000,
                                       22000000,
                                       true,
                                       {2500000, 10500000, 13500000, 21500000}},
                             PulseCase{"sub_second_period",
                                       30,
                                       0,
                                       100,
                                       1,
                                       100000,
                                       2400000,
                                       true,
                                       {300000, 1100000, 1500000, 2300000}},
                             PulseCase{"full", 100, 0, 100, 1, 100000, 3000000, true, {}},
                             PulseCase{"above_max", 150, 0, 100, 1, 100000, 3000000, true, {}},
                             PulseCase{"zero", 0, 0, 100, 1, 100000, 3000000, false, {}},
                             PulseCase{"negative", -5, -10, 100, 1, 100000, 3000000, false, {}},
                             PulseCase{"limits_off", 50, 0, 0, 1, 100000, 3000000, false, {}},
                             PulseCase{"period_off", 50, 0, 100, 0, 100000, 3000000, false, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pid2, PulseWidthPresetsSaturateOnUnboundedOutputs) {
  in.Manual = true;
  in.Y_MAX = 100.0;
  in.Period = 1.0;
  for (double y : {1e300, -1e300, HUGE_VAL}) {
    in.Y_Manual = y;
    call_at_us(0);
    EXPECT_EQ(out.Yout_B, y > 0.0) << y;
  }
  in.Y_Manual = std::nan("");  // no phase compares: both timers run on a zero preset
  call_at_us(100000);
  EXPECT_EQ(in.TON_Ontime.PT, 0);
  EXPECT_EQ(in.TON_Offtime.PT, 0);
  in.Period = 1e300;  // phases far beyond any preset
  in.Y_Manual = 50.0;
  call_at_us(200000);
  EXPECT_EQ(in.TON_Ontime.PT, INT64_MAX);
  EXPECT_EQ(in.TON_Offtime.PT, INT64_MAX);
  in.Period = -1e300;
  in.Y_Manual = -50.0;  // a negative rate over a negative period: positive phases
  call_at_us(300000);
  EXPECT_EQ(in.TON_Ontime.PT, INT64_MAX);
}

struct YoutBCase {
  double yout, y_max, period;
  bool before, after;
};

TEST(Pid2Relay, YoutBFollowsTheRelayEnds) {
  const YoutBCase cases[] = {
      {100, 100, 1, false, true},                             // high end: on
      {0, 100, 1, true, false},                               // low end at zero: off
      {20, 100, 1, true, true},                               // between: left as the switch set it
      {20, 100, 1, false, false}, {-5, 100, 1, true, false},  // negative rate: no on-time
      {100, 100, 0, true, false},                             // no period: no on-time
  };
  for (const YoutBCase& c : cases) {
    PID_inputs in{};
    PID_outputs out{};
    in.Y_MAX = c.y_max;
    in.Period = c.period;
    out.Yout = c.yout;
    out.Yout_B = c.before;
    PIDAutotunerSetYoutB(&in, &out);
    EXPECT_EQ(out.Yout_B, c.after) << c.yout << " " << c.period << " " << c.before;
  }
}

// A process that mirrors the relay two executions late, ±amplitude around the set point:
// from the second switch to high on, every swing is exactly 2·amplitude and every phase two
// executions long, so the tuner's gains are known in closed form.
class Pid2Tuner : public Pid2 {
 protected:
  static constexpr uint64_t kTaskUs = 100000;
  static constexpr uint64_t kExecutionUs = 500000;  // Cycle 0.5 s: 5 task cycles
  static constexpr double kAmplitude = 5.0;

  void SetUp() override {
    Pid2::SetUp();
    in.SV = 50.0;
    in.Y_MIN = 0.0;
    in.Y_MAX = 100.0;
    in.Period = 1.0;
    in.Cycle = 0.5;
    in.KP = 123.0;  // whatever gain the PID had before
  }

  // One task cycle; the delay of 1 s is two executions.
  void tick() {
    const bool high = relay_.size() >= 10 ? relay_[relay_.size() - 10] : start_high_;
    in.PV = in.SV + (high ? kAmplitude : -kAmplitude);
    in.AutoTune = true;
    call_at_us(start_us_ + now_);
    relay_.push_back(out.Yout == in.Y_MAX);
    now_ += kTaskUs;
  }
  void run_until_finished() {
    for (int i = 0; i < 2000 && !out.Tune_Finished; ++i) tick();
    ASSERT_TRUE(out.Tune_Finished);
  }

  // The clock's low 32 bits wrap 5 s into the run, inside the summed cycles.
  uint64_t start_us_ = (1ull << 32) - 5000000;
  uint64_t now_ = 0;
  bool start_high_ = false;
  std::deque<bool> relay_;
};

TEST_F(Pid2Tuner, CycleCountIsNormalised) {
  const struct {
    int32_t counts, switches;
  } cases[] = {{0, 7}, {3, 5}, {4, 5}, {-2, 5}, {5, 5}, {6, 6}, {9, 9}};
  for (const auto& c : cases) {
    in.Tune_CycleCounts = c.counts;
    run_until_finished();
    EXPECT_EQ(out.Tune_CurrentCycle, c.switches) << c.counts;
    // Selecting the PID for one call resets the tuner for the next case.
    in.AutoTune = false;
    call_at_us(start_us_ + now_);
    now_ += kTaskUs;
    relay_.clear();
  }
}

struct RuleCase {
  ZNMode mode;
  double y_min;
  float kp, ti;
  double td;
};

class Pid2TunerRule : public Pid2Tuner, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(Pid2TunerRule, AveragedGainsFollowTheRule) {
  const RuleCase& r = GetParam();
  in.Tune_ZnMode = r.mode;
  in.Y_MIN = r.y_min;
  run_until_finished();
  EXPECT_EQ(in.Tune_tHigh, kExecutionUs * 2);
  EXPECT_EQ(in.Tune_tLow, kExecutionUs * 2);

  // ku = 4d/(πa) with d and a half the relay's and the process's swings.
  const double d = (100.0 - r.y_min) / 2.0;
  const double ku = 4.0 * d / (M_PI * kAmplitude);
  const double tu_us = 4.0 * kExecutionUs;
  const double cycle_us = 0.5e6;
  // The sums hold the five gains from the third switch on and are divided by five.
  EXPECT_NEAR(in.KP, r.kp * ku, 1e-5 * r.kp * ku);
  EXPECT_NEAR(in.TI, r.ti * tu_us / cycle_us, 1e-5);
  EXPECT_NEAR(in.TD, r.td * tu_us / cycle_us, 1e-5);

  // Finished with the relay low, and its pulse output off whatever Y_MIN is.
  EXPECT_EQ(out.Yout, r.y_min);
  EXPECT_FALSE(in.Tune_output);
  EXPECT_FALSE(out.Yout_B);

  // Later calls change nothing, not even Yout_B.
  out.Yout_B = true;
  const auto out_before = bytes_of(out);
  auto without_pv = [](const PID_inputs& v) {
    std::vector<uint8_t> b = bytes_of(v);
    std::fill(b.begin() + offsetof(PID_inputs, PV),
              b.begin() + offsetof(PID_inputs, PV) + sizeof v.PV, 0);
    return b;
  };
  const auto in_before = without_pv(in);
  for (int i = 0; i < 30; ++i) tick();
  EXPECT_EQ(without_pv(in), in_before);
  EXPECT_EQ(bytes_of(out), out_before);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Pid2TunerRule,
    ::testing::Values(RuleCase{ZNModeBasicPID, 0.0, 0.6f, 0.5f, 0.125},
                      RuleCase{ZNModeLessOvershoot, 0.0, 0.33f, 0.5f, static_cast<double>(0.33f)},
                      RuleCase{ZNModeNoOvershoot, 0.0, 0.2f, 0.5f, static_cast<double>(0.33f)},
                      RuleCase{static_cast<ZNMode>(9), 20.0, 0.2f, 0.5f,
                               static_cast<double>(0.33f)}));

TEST_F(Pid2Tuner, EachSwitchToHighTunesFromTheLastSwing) {
  // Symmetric ±5 around the set point with a relay 0..100: ku = 200/(5π) ≈ 12.73, and the
  // basic rule gives kp ≈ 7.64 at every switch to high from the second on.
  int switches = 0;
  while (switches < 4) {
    const int32_t before = out.Tune_CurrentCycle;
    tick();
    if (out.Tune_CurrentCycle == before) continue;
    ++switches;
    if (switches == 1) {
      // The first switch comes at the first execution, without a swing: undefined gain.
      EXPECT_TRUE(std::isinf(in.KP));
      continue;
    }
    EXPECT_NEAR(in.KP, 7.6394, 1e-4) << switches;
    EXPECT_FLOAT_EQ(in.Tune_min, 50.0f);
    if (switches >= 2) {
      EXPECT_NEAR(in.TI, 0.5 * 2.0e6 / 0.5e6, 1e-5);
      EXPECT_NEAR(in.TD, 0.125 * 2.0e6 / 0.5e6, 1e-5);
    }
  }
  EXPECT_FALSE(out.Tune_Finished);
}

TEST_F(Pid2Tuner, NotDueCallsOnlyRecomputeYoutB) {
  for (int i = 0; i < 48; ++i) tick();
  ASSERT_TRUE(in.Tune_output);
  ASSERT_EQ(in.Tune_TON_Cycle.Q, false);
  ASSERT_LT(in.Tune_TON_Cycle.ET + static_cast<int64_t>(kTaskUs), in.Tune_TON_Cycle.PT)
      << "the next call is not due";
  out.Yout_B = false;
  const PID_inputs in_before = in;
  const double yout = out.Yout;
  in.PV = -1000.0;  // would move the minimum in an executed call
  call_at_us(start_us_ + now_);
  EXPECT_TRUE(out.Yout_B);
  EXPECT_EQ(out.Yout, yout);
  EXPECT_EQ(in.Tune_min, in_before.Tune_min);
  EXPECT_EQ(in.Tune_output, in_before.Tune_output);
}

TEST_F(Pid2Tuner, ProcessAboveSetPointKeepsTheRelayLow) {
  in.Offset = 33.0;
  for (int i = 0; i < 100; ++i) {
    in.PV = in.SV + 1.0;
    in.AutoTune = true;
    call_at_us(start_us_ + kTaskUs * i);
  }
  EXPECT_FALSE(in.Tune_output);
  EXPECT_EQ(out.Tune_CurrentCycle, 0);
  EXPECT_EQ(out.Yout, 33.0);
  in.PV = in.SV - 1.0;
  for (int i = 100; i < 110; ++i) {
    in.AutoTune = true;
    call_at_us(start_us_ + kTaskUs * i);
  }
  EXPECT_TRUE(in.Tune_output);
  EXPECT_EQ(out.Yout, 100.0);
}

}  // namespace

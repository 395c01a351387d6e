// The PID2 controller closing the loop around a first-order-plus-dead-time process, in
// virtual time: one controller call per task cycle, the process advanced over the cycle
// with the output of that call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fake_host.h"
#include "fopdt_plant.h"
#include "sys_lib_extension.h"

namespace {

using plc::test::FopdtPlant;
using plc::test::relay_amplitude;
using plc::test::relay_period;

constexpr double kGain = 1.0;
constexpr double kTau = 10.0;
constexpr double kDeadTime = 3.0;
constexpr double kSetPoint = 50.0;  // the middle of the relay 0..100 at unit gain

struct Loop {
  explicit Loop(double task_s, double y0 = 0.0)
      : task_us(static_cast<uint64_t>(std::llround(task_s * 1e6))),
        plant(kGain, kTau, kDeadTime, task_s, y0) {
    host.boot();
    in.En = true;
    in.SV = kSetPoint;
    in.Y_MIN = 0.0;
    in.Y_MAX = 100.0;
    in.Cycle = 0.1;
  }

  double time_s() const { return static_cast<double>(now_us) * 1e-6; }

  // One task cycle; `input` maps the controller's outputs to the process input.
  template <typename Input>
  void tick(Input input) {
    host.clock.set_us(now_us);
    in.PV = plant.pv();
    do_pid(&in, &out);
    plant.step(input(out));
    now_us += task_us;
  }
  void tick() {
    tick([](const PID_outputs& o) { return o.Yout; });
  }

  plc::test::FakeHost host;
  uint64_t task_us;
  uint64_t now_us = 0;
  FopdtPlant plant;
  PID_inputs in{};
  PID_outputs out{};
};

// Gains for the test process in controller executions, one every Cycle of 0.1 s.
constexpr double kTask = 0.01;
constexpr double kExecution = 0.1;

void set_pid_gains(Loop& loop) {
  loop.in.KP = 2.0;
  loop.in.TI = 8.0 / kExecution;
  loop.in.TD = 0.5 / kExecution;
}

TEST(Pid2ClosedLoop, SettlesOnSetPointWithoutSteadyStateError) {
  Loop loop(kTask);
  set_pid_gains(loop);
  double worst_late_error = 0.0;
  while (loop.time_s() < 400.0) {
    loop.tick();
    if (loop.time_s() > 300.0) {
      worst_late_error = std::max(worst_late_error, std::fabs(loop.plant.pv() - kSetPoint));
    }
  }
  EXPECT_LT(worst_late_error, 1e-3);
  // At unit gain the process needs an input equal to the set point.
  EXPECT_NEAR(loop.out.Yout, kSetPoint, 1e-2);
  EXPECT_FALSE(loop.out.Limit_Active);
}

// A load that no output can compensate holds the output at its limit for 300 s; when the
// load goes, an unbounded integral has to unwind first and drives the process far above the
// set point.
double overshoot_after_saturation(bool limits_in_controller) {
  Loop loop(kTask);
  set_pid_gains(loop);
  if (!limits_in_controller) loop.in.Y_MAX = 0.0;  // the actuator alone saturates
  double overshoot = 0.0;
  while (loop.time_s() < 800.0) {
    const double t = loop.time_s();
    const double load = (t >= 200.0 && t < 500.0) ? -80.0 : 0.0;
    loop.tick([&](const PID_outputs& o) { return std::clamp(o.Yout, 0.0, 100.0) + load; });
    if (t >= 500.0) overshoot = std::max(overshoot, loop.plant.pv() - kSetPoint);
  }
  EXPECT_NEAR(loop.plant.pv(), kSetPoint, 0.05);
  return overshoot;
}

TEST(Pid2ClosedLoop, AntiWindupLimitsOvershootAfterLongSaturation) {
  const double with_anti_windup = overshoot_after_saturation(true);
  const double unclamped = overshoot_after_saturation(false);
  std::printf("overshoot after saturation: anti-windup %.2f, unclamped %.2f\n", with_anti_windup,
              unclamped);
  EXPECT_GT(unclamped, 20.0);
  EXPECT_LT(with_anti_windup, unclamped / 4.0);
}

// The measured on-time over each whole period against Yout/Y_MAX times the measured period.
// Each phase ends at the first task cycle after its timer has run out and the next phase's
// timer starts one call later, so with phases that are whole task cycles the on-time exceeds
// its share by (1 − 2·rate) task cycles.
struct DutyCase {
  double yout;
  double period_s;
  double task_s;
};

class Pid2Duty : public ::testing::TestWithParam<DutyCase> {};

TEST_P(Pid2Duty, OnTimeMatchesRateWithinOneTaskCyclePerPeriod) {
  const DutyCase c = GetParam();
  Loop loop(c.task_s);
  loop.in.Manual = true;
  loop.in.Y_Manual = c.yout;
  loop.in.Period = c.period_s;
  std::vector<double> rises;
  std::vector<double> falls;
  bool last = false;
  while (loop.time_s() < 20.0 * c.period_s) {
    const double t = loop.time_s();
    loop.tick();
    if (loop.out.Yout_B && !last) rises.push_back(t);
    if (!loop.out.Yout_B && last) falls.push_back(t);
    last = loop.out.Yout_B;
  }
  ASSERT_GE(rises.size(), 10u);
  const double rate = c.yout / 100.0;
  for (size_t i = 0; i + 1 < rises.size(); ++i) {
    const double period = rises[i + 1] - rises[i];
    const double on_time = falls[i] - rises[i];
    EXPECT_LE(std::fabs(on_time - rate * period), c.task_s + 1e-9) << "period " << i;
    EXPECT_LE(period - c.period_s, 2.0 * c.task_s + 1e-9) << "period " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, Pid2Duty,
                         ::testing::Values(DutyCase{25.0, 2.0, 0.01}, DutyCase{50.0, 1.0, 0.01},
                                           DutyCase{80.0, 2.0, 0.01}, DutyCase{5.0, 4.0, 0.02},
                                           DutyCase{40.0, 0.5, 0.01}, DutyCase{70.0, 10.0, 0.5}));

// Relay tuning. The relay decides only at executions (every h), so each switch comes up to
// one execution, plus the task cycle the output waits for the process, after the crossing:
// the process behaves as if its dead time lay between θ and θ + h + one task cycle, and the
// measured period lies between the exact periods of those dead times, give or take the one
// execution to which each phase is rounded. The extremes are sampled once per execution
// and the process turns at them with a slope of at most K·(d + a)/τ, so a sampled extreme
// lies up to h/2 of that slope inside the true one; no switch delay makes the swing smaller.
constexpr double kTuneCycle = 0.05;
constexpr double kTuneExecution = 0.05;  // 5 task cycles of 10 ms

struct RuleCase {
  ZNMode mode;
  float kp;
  double ti;
  double td;
};

class Pid2Tuning : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Pid2Tuning, MeasuresTheLimitCycleAndTunesAWorkingLoop) {
  const RuleCase rule = GetParam();
  Loop loop(kTask);
  loop.in.Cycle = kTuneCycle;
  loop.in.Period = 1.0;
  loop.in.Tune_ZnMode = rule.mode;
  loop.in.Tune_CycleCounts = 0;  // seven switches to high
  while (!loop.out.Tune_Finished && loop.time_s() < 600.0) {
    loop.in.AutoTune = true;
    loop.tick();
  }
  ASSERT_TRUE(loop.out.Tune_Finished);
  EXPECT_EQ(loop.out.Tune_CurrentCycle, 7);
  EXPECT_EQ(loop.out.Yout, loop.in.Y_MIN);

  const double d = 50.0;
  const double a = relay_amplitude(kGain, kTau, kDeadTime, d);
  const double period = relay_period(kTau, kDeadTime);
  const double h = kTuneExecution;
  const double a_late = relay_amplitude(kGain, kTau, kDeadTime + h + kTask, d);
  const double period_late = relay_period(kTau, kDeadTime + h + kTask);
  const double sampling = 0.5 * h * kGain * (d + a) / kTau;

  // What the tuner measured, recovered from its gains through the rule.
  const double ku = loop.in.KP / rule.kp;
  const double a_measured = 4.0 * d / (M_PI * ku);
  const double period_measured = loop.in.TI * kTuneCycle / rule.ti;
  const double period_from_td = loop.in.TD * kTuneCycle / rule.td;
  std::printf(
      "rule %d: amplitude %.4f (exact %.4f, %+.2f%%), period %.4f s (exact %.4f, "
      "%+.2f%%), KP %.4f TI %.2f TD %.2f\n",
      static_cast<int>(rule.mode), a_measured, a, 100.0 * (a_measured / a - 1.0), period_measured,
      period, 100.0 * (period_measured / period - 1.0), loop.in.KP, loop.in.TI, loop.in.TD);
  EXPECT_GT(a_measured, a - sampling);
  EXPECT_LT(a_measured, a_late);
  EXPECT_GT(period_measured, period - h);
  EXPECT_LT(period_measured, period_late + h);
  // TI and TD come from the same measured period.
  EXPECT_NEAR(period_from_td, period_measured, period_measured * 1e-5);

  // The tuned loop from rest, on a step of the set point.
  Loop tuned(kTask);
  tuned.in.Cycle = kTuneCycle;
  tuned.in.KP = loop.in.KP;
  tuned.in.TI = loop.in.TI;
  tuned.in.TD = loop.in.TD;
  double peak = 0.0;
  double settled_at = 0.0;
  while (tuned.time_s() < 400.0) {
    tuned.tick();
    const double pv = tuned.plant.pv();
    peak = std::max(peak, pv);
    if (std::fabs(pv - kSetPoint) > 0.02 * kSetPoint) settled_at = tuned.time_s();
  }
  std::printf("rule %d: tuned loop overshoot %.1f%%, settling time (2%%) %.1f s\n",
              static_cast<int>(rule.mode), 100.0 * (peak - kSetPoint) / kSetPoint, settled_at);
  EXPECT_NEAR(tuned.plant.pv(), kSetPoint, 1e-3);
  EXPECT_LT(settled_at, 120.0);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Pid2Tuning,
    ::testing::Values(RuleCase{ZNModeBasicPID, 0.6f, 0.5, 0.125},
                      RuleCase{ZNModeLessOvershoot, 0.33f, 0.5, static_cast<double>(0.33f)},
                      RuleCase{ZNModeNoOvershoot, 0.2f, 0.5, static_cast<double>(0.33f)}));

}  // namespace
namespace {

// The set point step of docs/pid.md: 0 to 60 % with KP 4 and TI 200 executions of 0.05 s
// (an integral time of 10 s). The output sits at Y_MAX while the process rises, the integral
// winds up until the integral term alone passes Y_MAX, the anti-windup then sets the sum to
// Y_MAX (KP/TI < 1), that is the term to 2 %, and it winds up again until the set point is
// crossed: what it holds there beyond the 60 % the process needs is the overshoot. An error
// band wider than the proportional band's steady error keeps the integral out of the rise;
// a narrower one keeps it out for ever and the process settles where the P term alone holds it.
struct StepResult {
  double peak;
  double final_pv;
  double iterm_at_crossing;
  int anti_windup_resets;  // before the crossing
};

StepResult set_point_step(double err_thrd) {
  Loop loop(kTask);
  loop.in.KP = 4.0;
  loop.in.TI = 200.0;
  loop.in.SV = 60.0;
  loop.in.Cycle = 0.05;
  loop.in.Err_thrd = err_thrd;
  StepResult r{0.0, 0.0, -1.0, 0};
  double sum_before = 0.0;
  while (loop.time_s() < 200.0) {
    loop.tick();
    if (r.iterm_at_crossing < 0.0) {
      if (loop.in._sum < sum_before) ++r.anti_windup_resets;
      if (loop.plant.pv() >= 60.0) r.iterm_at_crossing = loop.in.iterm;
    }
    sum_before = loop.in._sum;
    r.peak = std::max(r.peak, loop.plant.pv());
  }
  r.final_pv = loop.plant.pv();
  return r;
}

TEST(Pid2ClosedLoop, ASetPointStepOvershootsByWhatTheIntegralHoldsAtTheCrossing) {
  const StepResult plain = set_point_step(0.0);
  std::printf("step 0 -> 60 %%: peak %.2f %%, integral term %.2f %% at the crossing\n", plain.peak,
              plain.iterm_at_crossing);
  EXPECT_EQ(plain.anti_windup_resets, 1);
  EXPECT_NEAR(plain.iterm_at_crossing, 67.9, 0.1);
  EXPECT_NEAR(plain.peak, 67.4, 0.1);
  EXPECT_NEAR(plain.final_pv, 60.0, 1e-3);

  const StepResult banded = set_point_step(20.0);
  EXPECT_LT(banded.peak, 61.0);
  EXPECT_NEAR(banded.final_pv, 60.0, 1e-3);
  // KP·e = PV settles at e = 12: inside a band of 10 the integral never starts.
  EXPECT_NEAR(set_point_step(10.0).final_pv, 48.0, 1e-3);
}

}  // namespace

// A program that tunes its PID2 with the relay autotuner and then controls with the tuned
// gains, written as a project's program body would be (the worked example of docs/pid.md),
// on a first-order-plus-dead-time process in virtual time with Cycle at 1, 3 and 5 task
// cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "fake_host.h"
#include "fopdt_plant.h"
#include "sys_lib_extension.h"

namespace {

// ---- the program --------------------------------------------------------------------------

// The program's variables: the block instance, the process value and the actuator output,
// and the operator's command to tune.
struct LevelLoop {
  PID2_t pid;
  BOOL tune;   // set by the operator to start tuning; the program clears it when done
  REAL level;  // process value, in % of the tank
  REAL pump;   // actuator, 0..100 %
};

void level_loop_init(LevelLoop* p) {
  PID2_init__(&p->pid);
  p->tune = false;
  p->pid.SV = 50.0f;
  p->pid.Y_MIN = 0.0f;
  p->pid.Y_MAX = 100.0f;  // the tuner needs acting limits: its relay swings between them
  p->pid.CYCLE = 0.03f;   // seconds between executions, a multiple of the task interval
  p->pid.Period = 1.0f;   // the tuner needs a period above 0, even with Yout_B unused
  // Tuning parameters the block has no inputs for; set once, no reset touches them.
  p->pid.intput.Tune_ZnMode = ZNModeBasicPID;
  p->pid.intput.Tune_CycleCounts = 7;
}

void level_loop_body(LevelLoop* p) {
  p->pid.PV = p->level;
  // The tuner runs only while AutoTune is TRUE at the call: the block clears it when it
  // switches between PID and tuning, so it is set before every call.
  p->pid.intput.AutoTune = p->tune;
  PID2_body__(&p->pid);
  if (p->tune && p->pid.output.Tune_Finished) {
    // The block copies KP, TI and TD from its inputs at every call, which would overwrite
    // the tuned gains at the next one: take them into the inputs in this call.
    p->pid.KP = static_cast<REAL>(p->pid.intput.KP);
    p->pid.TI = static_cast<REAL>(p->pid.intput.TI);
    p->pid.TD = static_cast<REAL>(p->pid.intput.TD);
    // The next call selects the PID: one reset, then it runs with the tuned gains.
    p->tune = false;
  }
  p->pump = p->pid.Yout;
}

// ---- the test bench -----------------------------------------------------------------------

constexpr double kGain = 1.0;
constexpr double kTau = 10.0;
constexpr double kDeadTime = 3.0;
constexpr uint64_t kTaskUs = 10000;
constexpr double kTask = 1e-2;

struct Bench {
  explicit Bench(int cycle_tasks) : plant(kGain, kTau, kDeadTime, kTask) {
    host.boot();
    level_loop_init(&loop);
    loop.pid.CYCLE = static_cast<REAL>(cycle_tasks * kTask);
  }
  double time_s() const { return static_cast<double>(now_us) * 1e-6; }
  // One task cycle: the program reads the level, the process runs with the pump held.
  void cycle() {
    host.clock.set_us(now_us);
    loop.level = static_cast<REAL>(plant.pv());
    level_loop_body(&loop);
    plant.step(loop.pump);
    now_us += kTaskUs;
  }

  plc::test::FakeHost host;
  plc::test::FopdtPlant plant;
  LevelLoop loop;
  uint64_t now_us = 0;
};

class Pid2TuningProgram : public ::testing::TestWithParam<int> {};

// The tuned gains against the basic rule applied to the exact relay limit cycle of the
// process, with TI and TD in executions of the interval the controller actually ran at; then
// the loop the program closes with them settles.
TEST_P(Pid2TuningProgram, GainsFollowTheLimitCycleAtTheActualSampleTimeAndTheLoopSettles) {
  const int n = GetParam();
  Bench b(n);
  b.loop.tune = true;
  // The actual sample time: executions of the tuner, counted between its first and last.
  uint64_t executions = 0;
  double first = -1.0;
  double last = 0.0;
  while (b.loop.tune && b.time_s() < 600.0) {
    const double t = b.time_s();
    b.cycle();
    if (b.loop.pid.intput.Tune_TON_Cycle.Q) {
      if (first < 0.0) first = t;
      last = t;
      ++executions;
    }
  }
  ASSERT_FALSE(b.loop.tune) << "tuning did not finish";
  ASSERT_GT(executions, 100u);
  const double h = (last - first) / static_cast<double>(executions - 1);

  const double d = 50.0;
  const double a = plc::test::relay_amplitude(kGain, kTau, kDeadTime, d);
  const double pu = plc::test::relay_period(kTau, kDeadTime);
  const double kp = 0.6 * 4.0 * d / (M_PI * a);
  const double ti = 0.5 * pu / h;
  const double td = 0.125 * pu / h;
  std::printf(
      "Cycle %d task cycles: sample %.4f s; KP %.4f (rule %.4f), TI %.2f (%.2f), "
      "TD %.2f (%.2f) executions\n",
      n, h, b.loop.pid.KP, kp, b.loop.pid.TI, ti, b.loop.pid.TD, td);
  EXPECT_NEAR(h, n * kTask, 1e-9);
  EXPECT_NEAR(b.loop.pid.KP, kp, 0.1 * kp);
  EXPECT_NEAR(b.loop.pid.TI, ti, 0.1 * ti);
  EXPECT_NEAR(b.loop.pid.TD, td, 0.1 * td);

  // The program runs on with the tuned gains, from where tuning left the process.
  const double tuned_at = b.time_s();
  double outside_band_at = tuned_at;
  while (b.time_s() < tuned_at + 300.0) {
    b.cycle();
    if (std::fabs(b.plant.pv() - 50.0) > 1.0) outside_band_at = b.time_s();
  }
  std::printf("Cycle %d task cycles: within 2 %% of the set point %.1f s after tuning\n", n,
              outside_band_at - tuned_at);
  EXPECT_LT(outside_band_at - tuned_at, 120.0);
  EXPECT_NEAR(b.plant.pv(), 50.0, 1e-3);
  EXPECT_FALSE(b.loop.pid.intput.AutoTune);
  EXPECT_EQ(b.loop.pid.intput.mode, 2);
}

INSTANTIATE_TEST_SUITE_P(TaskCycles, Pid2TuningProgram, ::testing::Values(1, 3, 5),
                         [](const auto& info) { return std::to_string(info.param) + "_tasks"; });

}  // namespace

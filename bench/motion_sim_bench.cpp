// Cost of one kernel cycle of the motion simulator: with no axis, with 128 axes powered and
// at rest, and with 128 axes moving (trapezoidal moves back and forth, each re-commanded as
// it arrives, so the figure includes planning and queue work). The per-axis cost is the
// moving figure over 128; "core_pct_at_1ms" is the share of one core a 1 ms kernel cycle takes.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "services/motion/motion_kernel.h"

namespace {

using plc::host::motion::MotionKernel;

constexpr uint32_t kAxes = MotionKernel::kMaxAxes;

void power_all(MotionKernel& k, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    k.axis_control_set(k.axis_handle(i), kMcAxisCtrl_Enable, kMcAxisCtrl_Enable);
  }
  k.step();
}

McAxisCmd move_to(double target) {
  McAxisCmd c{};
  c.name = kMcAxisCmd_MoveAbsolute;
  c.move_absolute.position = target;
  c.move_absolute.velocity = 100.0;
  c.move_absolute.acceleration = 1000.0;
  c.move_absolute.deceleration = 1000.0;
  return c;
}

// kIsRate | kInvert turns a count into elapsed time per count: dividing the count by a
// scale gives the time in that unit.
void report(benchmark::State& state, uint32_t axes) {
  const double n = static_cast<double>(state.iterations());
  const auto kPer = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
  state.counters["cycle_ns"] = benchmark::Counter(n / 1e9, kPer);
  state.counters["core_pct_at_1ms"] = benchmark::Counter(n / 1e5, kPer);
  if (axes > 0) state.counters["per_axis_ns"] = benchmark::Counter(n * axes / 1e9, kPer);
}

void BM_CycleNoAxes(benchmark::State& state) {
  plc::host::motion::KernelConfig config;
  config.axes = 0;
  config.groups = 0;
  MotionKernel k(config);
  for (auto _ : state) k.step();
  report(state, 0);
}
BENCHMARK(BM_CycleNoAxes);

void BM_Cycle128AxesAtRest(benchmark::State& state) {
  plc::host::motion::KernelConfig config;
  config.axes = kAxes;
  MotionKernel k(config);
  power_all(k, kAxes);
  for (auto _ : state) k.step();
  report(state, kAxes);
}
BENCHMARK(BM_Cycle128AxesAtRest);

void BM_Cycle128AxesMoving(benchmark::State& state) {
  plc::host::motion::KernelConfig config;
  config.axes = kAxes;
  MotionKernel k(config);
  power_all(k, kAxes);
  uint32_t ids[kAxes];
  for (uint32_t i = 0; i < kAxes; ++i) {
    // Staggered distances, so the axes are in different phases of their profiles.
    const McAxisCmd c = move_to(20.0 + i);
    k.axis_cmd_write(k.axis_handle(i), &c, &ids[i]);
  }
  bool out[kAxes] = {};
  for (auto _ : state) {
    k.step();
    for (uint32_t i = 0; i < kAxes; ++i) {
      McCmdState s;
      s.contant = 0;
      k.axis_cmd_get_state(k.axis_handle(i), ids[i], &s);
      if (s.state == kMcCmd_Done) {
        out[i] = !out[i];
        const McAxisCmd c = move_to(out[i] ? 0.0 : 20.0 + i);
        k.axis_cmd_write(k.axis_handle(i), &c, &ids[i]);
      }
    }
  }
  report(state, kAxes);
}
BENCHMARK(BM_Cycle128AxesMoving);

}  // namespace

BENCHMARK_MAIN();

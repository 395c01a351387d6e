// Per-call cost of the PID2 block in automatic mode with its pulse-width output running, and
// of a relay-autotuner call, beside one TON evaluation (the block runs up to three). For
// repeatable instruction counts per call run under callgrind, for example
//   valgrind --tool=callgrind --toggle-collect=PID2_body__ ./pid2_bench
//       --benchmark_filter=BM_pid2_body_auto_pwm
// and divide the collected instructions by the iterations the benchmark reports (likewise
// --toggle-collect=PIDAutotunerTunePID with BM_pid2_tuner, --toggle-collect=TON_body__ with
// BM_ton_body).
#include <benchmark/benchmark.h>

#include <cstring>

#include "fake_host.h"
#include "iec_std_fb_timers.h"
#include "sys_lib_extension.h"

namespace {

constexpr uint64_t kTaskUs = 10000;

void BM_ton_body(benchmark::State& state) {
  plc::test::FakeHost host;
  host.boot();
  TON_t t;
  TON_init__(&t);
  t.PT = 50000;
  uint64_t now = 0;
  for (auto _ : state) {
    host.clock.set_us(now += kTaskUs);
    t.IN = !t.Q;
    TON_body__(&t);
    benchmark::DoNotOptimize(t.Q);
  }
}
BENCHMARK(BM_ton_body)->Iterations(100000);

// A PI-D loop at 10 ms task cycles, executing every 0.1 s, with a 2 s pulse-width period at
// 40 %: every call runs the interval timer and both pulse timers.
void BM_pid2_body_auto_pwm(benchmark::State& state) {
  plc::test::FakeHost host;
  host.boot();
  PID2_t b;
  PID2_init__(&b);
  b.KP = 2.0f;
  b.TI = 60.0f;
  b.TD = 4.0f;
  b.SV = 50.0f;
  b.PV = 48.0f;
  b.Y_MIN = 0.0f;
  b.Y_MAX = 100.0f;
  b.Offset = 40.0f;
  b.CYCLE = 0.1f;
  b.Period = 2.0f;
  uint64_t now = 0;
  for (auto _ : state) {
    host.clock.set_us(now += kTaskUs);
    PID2_body__(&b);
    benchmark::DoNotOptimize(b.Yout_B);
  }
}
BENCHMARK(BM_pid2_body_auto_pwm)->Iterations(100000);

// Tuner calls as a caller drives them (AutoTune at every call) against a process that follows
// the relay; most calls only run the interval timer, one in five executes the relay.
void BM_pid2_tuner(benchmark::State& state) {
  plc::test::FakeHost host;
  host.boot();
  PID_inputs in;
  PID_outputs out;
  std::memset(&in, 0, sizeof in);
  std::memset(&out, 0, sizeof out);
  in.En = true;
  in.SV = 50.0;
  in.Y_MIN = 0.0;
  in.Y_MAX = 100.0;
  in.Period = 1.0;
  in.Cycle = 0.05;
  in.Tune_CycleCounts = 0x7fffffff;  // never finishes
  uint64_t now = 0;
  for (auto _ : state) {
    host.clock.set_us(now += kTaskUs);
    in.PV = out.Yout > 50.0 ? 55.0 : 45.0;
    in.AutoTune = true;
    do_pid(&in, &out);
    benchmark::DoNotOptimize(out.Yout_B);
  }
}
BENCHMARK(BM_pid2_tuner)->Iterations(100000);

}  // namespace

BENCHMARK_MAIN();

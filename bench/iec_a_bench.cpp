// Costs of the string functions beside a plain copy of the bytes they move, and the
// per-call cost of the hot function block bodies. Run the block benchmarks under
//   valgrind --tool=callgrind --toggle-collect=TON_body__ ./iec_a_bench --benchmark_filter=TON
// (likewise CTU_body__, R_TRIG_body__) for repeatable instruction counts per call.
#include <benchmark/benchmark.h>

#include <cstring>

#include "fake_host.h"
#include "iec_std_fb_counters.h"
#include "iec_std_fb_edge.h"
#include "iec_std_fb_timers.h"
#include "iec_std_fc_character.h"

namespace {

// `n` copies of `fill`, the last one replaced by `last`.
IEC_STRING make(char fill, uint8_t n, char last) {
  IEC_STRING s;
  std::memset(&s, 0, sizeof(s));
  std::memset(s.body, fill, n);
  if (n > 0) s.body[n - 1] = last;
  s.len = n;
  return s;
}

// Worst case of the search: every one of the 41 starts matches 39 characters and fails on
// the 40th.
void BM_string_find_worst(benchmark::State& state) {
  const IEC_STRING text = make('a', 80, 'a');
  const IEC_STRING pattern = make('a', 40, 'b');
  for (auto _ : state) {
    benchmark::DoNotOptimize(_string_find(text, pattern));
  }
}
BENCHMARK(BM_string_find_worst);

// Baselines for the search: the 120 characters of its two inputs, and the 41 x 40 = 1640
// characters it compares.
template <size_t N>
void BM_memcpy(benchmark::State& state) {
  char from[N];
  char to[N];
  std::memset(from, 'a', N);
  for (auto _ : state) {
    benchmark::DoNotOptimize(from);
    std::memcpy(to, from, N);
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
  }
}
BENCHMARK_TEMPLATE(BM_memcpy, 80);
BENCHMARK_TEMPLATE(BM_memcpy, 120);
BENCHMARK_TEMPLATE(BM_memcpy, 1640);

// Two 50-character strings: 80 characters are moved into the result.
void BM_string_concat_50_50(benchmark::State& state) {
  const IEC_STRING a = make('a', 50, 'a');
  const IEC_STRING b = make('b', 50, 'b');
  for (auto _ : state) {
    IEC_STRING r = _string_concat(2, a, b);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_string_concat_50_50);

plc::test::FakeHost* host() {
  static plc::test::FakeHost* h = [] {
    auto* fake = new plc::test::FakeHost;
    fake->boot();
    return fake;
  }();
  return h;
}

// TON in its timing state: one clock read and one comparison per call.
void BM_TON_body(benchmark::State& state) {
  host();
  TON_t t;
  TON_init__(&t);
  t.IN = true;
  t.PT = INT64_MAX;
  TON_body__(&t);
  for (auto _ : state) {
    TON_body__(&t);
  }
  benchmark::DoNotOptimize(t.ET);
}
BENCHMARK(BM_TON_body);

// CU alternates, so every second call counts.
void BM_CTU_body(benchmark::State& state) {
  CTU_t c;
  CTU_init__(&c);
  c.PV = INT16_MAX;
  for (auto _ : state) {
    c.CU = !c.CU;
    if (c.CV == INT16_MAX) c.CV = 0;
    CTU_body__(&c);
  }
  benchmark::DoNotOptimize(c.CV);
}
BENCHMARK(BM_CTU_body);

void BM_R_TRIG_body(benchmark::State& state) {
  R_TRIG_t r;
  R_TRIG_init__(&r);
  for (auto _ : state) {
    r.CLK = !r.CLK;
    R_TRIG_body__(&r);
  }
  benchmark::DoNotOptimize(r.Q);
}
BENCHMARK(BM_R_TRIG_body);

}  // namespace

BENCHMARK_MAIN();

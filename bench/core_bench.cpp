// Costs of the runtime core's hot online entries beside the limit of the same work, measured
// in the same run (bench/fair_baselines.h): a loop that walks the same descriptors, makes the
// same per-item choice (the area of a located variable while it is not forced, else its own
// storage; a masked bit as 0 or 1) and copies each item inline, with no call per item:
//   - plc_trace_capture of 16 traced variables, 64 bytes (6 x the 8-byte retain identifier,
//     6 INTs, 4 BOOLs), against that loop over the same 16 slots (goal: within 1.3 times);
//   - plc_monitor_read_vars of all 21 example variables, against that loop over the same 21
//     descriptors with their index check (goal: within 1.25 times).
// Timings: ./core_bench. Repeatable instruction counts per call:
//   valgrind --tool=callgrind --collect-atstart=no ./core_bench --callgrind
// which writes one callgrind dump per case (see bench/callgrind_core.sh for the summary).
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>

#include "configuration.h"
#include "example_indexes.h"
#include "fair_baselines.h"
#include "fake_host.h"
#include "plc_abi.h"

namespace {

using namespace plc::example;
constexpr uint32_t kVarCount = kVarListSize;

plc::test::FakeHost& booted_host() {
  static plc::test::FakeHost* host = [] {
    auto* h = new plc::test::FakeHost();
    h->boot();
    return h;
  }();
  return *host;
}

using plc::bench::TraceItem;

struct TraceSetUp {
  TraceItem items[16];
  uint32_t count = 0;
};

const TraceSetUp& trace_setup() {
  static TraceSetUp s = [] {
    booted_host();
    TraceSetUp t;
    plc_app.trace_reset(nullptr, nullptr);
    for (int i = 0; i < 6; ++i) {
      MonitorVarMark m{kRetainId, 0, 0};
      plc_app.trace_add_var(&m);
      t.items[t.count++] = plc::bench::trace_item_of(kRetainId);
    }
    for (uint32_t i = 0; i < 6; ++i) {
      MonitorVarMark m{kA1 + i, 0, 0};
      plc_app.trace_add_var(&m);
      t.items[t.count++] = plc::bench::trace_item_of(kA1 + i);
    }
    for (uint32_t i = 0; i < 4; ++i) {
      MonitorVarMark m{kB1 + i, 0, 0};
      plc_app.trace_add_var(&m);
      t.items[t.count++] = plc::bench::trace_item_of(kB1 + i);
    }
    return t;
  }();
  return s;
}

__attribute__((noinline)) uint32_t capture_trace(uint8_t* out) {
  return static_cast<uint32_t>(plc_app.trace_capture(nullptr, out));
}

__attribute__((noinline)) uint32_t copy_trace_items(const TraceSetUp& t, uint8_t* out) {
  return plc::bench::trace_capture_limit(t.items, t.count, out);
}

struct MonitorSetUp {
  MonitorVarMark marks[kVarCount];
  uint32_t bytes = 0;
};

const MonitorSetUp& monitor_setup() {
  static MonitorSetUp s = [] {
    booted_host();
    MonitorSetUp m;
    for (uint32_t i = 0; i < kVarCount; ++i) {
      m.marks[i] = {i, 0, 0};
      m.bytes += var_list[i].size;
    }
    return m;
  }();
  return s;
}

__attribute__((noinline)) int32_t read_all_vars(MonitorSetUp& m, uint8_t* out) {
  uint32_t size = 64;
  return plc_app.monitor_read_vars(kMonitorType_Var, m.marks, kVarCount, out, &size);
}

__attribute__((noinline)) uint32_t copy_all_vars(const MonitorSetUp& m, uint8_t* out) {
  return plc::bench::monitor_read_limit(m.marks, kVarCount, out);
}

void BM_trace_capture_16_vars_64_bytes(benchmark::State& state) {
  trace_setup();
  uint8_t out[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(capture_trace(out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_trace_capture_16_vars_64_bytes);

void BM_limit_inline_16_slots_64_bytes(benchmark::State& state) {
  const TraceSetUp& t = trace_setup();
  uint8_t out[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(copy_trace_items(t, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_limit_inline_16_slots_64_bytes);

void BM_monitor_read_21_vars(benchmark::State& state) {
  MonitorSetUp m = monitor_setup();
  uint8_t out[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_all_vars(m, out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kVarCount);
}
BENCHMARK(BM_monitor_read_21_vars);

void BM_limit_inline_21_descriptors(benchmark::State& state) {
  const MonitorSetUp& m = monitor_setup();
  uint8_t out[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(copy_all_vars(m, out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kVarCount);
}
BENCHMARK(BM_limit_inline_21_descriptors);

// Fixed-count loops for callgrind: each case is collected on its own and dumped under its
// name, so the dump's total divided by kCalls is the instruction count of one call.
constexpr int kCalls = 10000;

template <typename Fn>
void collect(const char* name, Fn fn) {
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < kCalls; ++i) fn();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT(name);
}

int run_callgrind_cases() {
  const TraceSetUp& t = trace_setup();
  MonitorSetUp m = monitor_setup();
  uint8_t out[64];
  uint8_t check[64];
  // The baselines copy exactly what the entries return.
  if (capture_trace(out) != 64 || copy_trace_items(t, check) != 64 ||
      std::memcmp(out, check, 64) != 0) {
    std::fprintf(stderr, "trace sample differs from the baseline copy\n");
    return 1;
  }
  if (read_all_vars(m, out) != 0 || copy_all_vars(m, check) != m.bytes ||
      std::memcmp(out, check, m.bytes) != 0) {
    std::fprintf(stderr, "monitor read differs from the baseline copy\n");
    return 1;
  }
  collect("trace_capture", [&] { benchmark::DoNotOptimize(capture_trace(out)); });
  collect("trace_baseline", [&] { benchmark::DoNotOptimize(copy_trace_items(t, out)); });
  collect("monitor_read", [&] { benchmark::DoNotOptimize(read_all_vars(m, out)); });
  collect("monitor_baseline", [&] { benchmark::DoNotOptimize(copy_all_vars(m, out)); });
  std::printf("calls per case: %d; items: trace 16 (64 bytes), monitor %u (%u bytes)\n", kCalls,
              kVarCount, m.bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--callgrind") == 0) return run_callgrind_cases();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

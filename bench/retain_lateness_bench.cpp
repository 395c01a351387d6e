// Lateness of task Mast (the example image, every 5 ms, real time) while the retain file is
// saved every 10 ms, against the same run without retain, in one run. The goal: p99 with
// saving at most 1.2 times p99 without. A third run saves a 16 MiB store every second.
//
//   build/host/bench/retain_lateness_bench [--benchmark_min_time=...]   (each run: 10 s)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/host.h"

namespace plc::host {
namespace {

// Saves every period under the image lock the scheduler holds around ticks. The store saves
// only what changed, so each tick first changes a counter in the storage's last bytes, which
// the example's layout does not use.
class Saver final : public Service {
 public:
  Saver(ImageAccess& online, RetainStore& store, uint64_t period_us)
      : online_(online), store_(store), period_us_(period_us) {}
  void register_apis(Registry&) override {}
  uint64_t tick_period_us() const override { return period_us_; }
  void tick(uint64_t) override {
    ++ticks_;
    store_.begin_batch();
    store_.write(store_.size() - 4, 4, &ticks_);
    online_.retain_update_locked();
    store_.commit();
  }

 private:
  ImageAccess& online_;
  RetainStore& store_;
  uint64_t period_us_;
  uint32_t ticks_ = 0;
};

// Times are in microseconds, the rest are counts. Everything stays 0 if no task is named Mast.
struct Figures {
  uint64_t p50 = 0, p99 = 0, max = 0, overruns = 0, cycles = 0, saves = 0;
};
// Kept outside the benchmarks so that main can compare two of them once all have run.
Figures g_plain, g_saving, g_big;

Figures run(const std::string& retain, uint32_t size, uint64_t period_us, double seconds) {
  HostConfig c;
  c.image_path = PLC_BENCH_IMAGE;
  c.mode = Scheduler::Mode::kReal;
  c.retain_path = retain;
  c.retain_size = size;
  Host host(c);
  if (!retain.empty()) {
    host.add_service(std::make_unique<Saver>(host.image_access(), host.retain(), period_us));
  }
  const BootResult b = host.boot();
  if (!b.ok) {
    std::fprintf(stderr, "boot failed: %s\n", b.message.c_str());
    std::exit(1);
  }
  host.scheduler().start();
  host.scheduler().wait(host.scheduler().now_us() + static_cast<uint64_t>(seconds * 1e6));
  host.scheduler().stop();
  Figures f;
  for (const TaskReport& r : host.scheduler().reports()) {
    if (r.spec.name != "Mast") continue;
    f = {r.stats.lateness_p50_us(),
         r.stats.lateness_p99_us(),
         r.stats.lateness_max_us(),
         r.stats.overruns,
         r.stats.cycles,
         0};
  }
  host.retain().flush();
  if (auto* file = dynamic_cast<FileRetainStore*>(&host.retain())) f.saves = file->persist_count();
  return f;
}

// Each call makes a new directory, so a run does not start from the retain file of an earlier one.
// If mkdtemp fails, the path falls back to /tmp/retain.bin.
std::string temp_retain() {
  char tmpl[] = "/tmp/plc_retain_bench_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return std::string(d != nullptr ? d : "/tmp") + "/retain.bin";
}

void report(benchmark::State& state, const Figures& f) {
  state.counters["late_p50_us"] = static_cast<double>(f.p50);
  state.counters["late_p99_us"] = static_cast<double>(f.p99);
  state.counters["late_max_us"] = static_cast<double>(f.max);
  state.counters["overruns"] = static_cast<double>(f.overruns);
  state.counters["cycles"] = static_cast<double>(f.cycles);
  state.counters["saves"] = static_cast<double>(f.saves);
}

void BM_MastWithoutRetain(benchmark::State& state) {
  for (auto _ : state) g_plain = run("", RetainStore::kDefaultSize, 0, 10);
  report(state, g_plain);
}
void BM_MastSavingEvery10ms(benchmark::State& state) {
  // At 10 ms over 10 s this asks for about 1000 saves; the saves counter shows how many the store
  // counted.
  for (auto _ : state) g_saving = run(temp_retain(), RetainStore::kDefaultSize, 10'000, 10);
  report(state, g_saving);
}
void BM_MastSaving16MiBEverySecond(benchmark::State& state) {
  for (auto _ : state) g_big = run(temp_retain(), 16u * 1024u * 1024u, 1'000'000, 10);
  report(state, g_big);
}
// One iteration is already a full 10 s run, so the library must not repeat it to reach its minimum
// time. Real time is reported because the calling thread mostly waits and its CPU time would say
// little.
BENCHMARK(BM_MastWithoutRetain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MastSavingEvery10ms)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MastSaving16MiBEverySecond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace plc::host

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  using plc::host::g_plain;
  using plc::host::g_saving;
  if (g_plain.p99 != 0) {
    std::printf(
        "lateness p99 of Mast: %llu us without retain, %llu us saving every 10 ms: %.2fx "
        "(goal <= 1.2x)\n",
        static_cast<unsigned long long>(g_plain.p99), static_cast<unsigned long long>(g_saving.p99),
        static_cast<double>(g_saving.p99) / static_cast<double>(g_plain.p99));
  }
  benchmark::Shutdown();
  return 0;
}

// The scheduler: deterministic virtual time with interleaved service ticks, task
// registration rules, init-before-run, and the cycle statistics bookkeeping of both modes
// (no timing assertions: real time is only checked for counts).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/host.h"
#include "core/scheduler/scheduler.h"
#include "core/scheduler/task_stats.h"

namespace plc::host {
namespace {

// Task entries are plain functions without context, so the recording state is global.
std::vector<std::string> g_log;
const Scheduler* g_scheduler = nullptr;
int g_fast_inits = 0;

void log_event(const char* what) {
  g_log.push_back(std::string(what) + "@" + std::to_string(g_scheduler->now_us()));
}
PlcAppRet fast_init() {
  ++g_fast_inits;
  log_event("A.init");
  return {kPlcApp_Success, nullptr};
}
int32_t fast_run() {
  log_event("A");
  return 0;
}
PlcAppRet slow_init() {
  log_event("B.init");
  return {kPlcApp_Success, nullptr};
}
int32_t slow_run() {
  log_event("B");
  return 7;  // nonzero results are counted, not fatal
}
PlcAppRet failing_init() { return {kPlcApp_SysVarNotFound, "sys_var"}; }
int32_t never_run() {
  log_event("never");
  return 0;
}

class TickLogger final : public Service {
 public:
  explicit TickLogger(uint64_t period) : period_(period) {}
  void register_apis(Registry&) override {}
  uint64_t tick_period_us() const override { return period_; }
  void tick(uint64_t now) override { g_log.push_back("S@" + std::to_string(now)); }

 private:
  uint64_t period_;
};

class VirtualScheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    g_fast_inits = 0;
    g_scheduler = &scheduler;
  }
  ImageLock lock;
  Scheduler scheduler{Scheduler::Mode::kVirtual, lock};
};

TEST_F(VirtualScheduler, ReleasesAndTicksInterleaveInAFixedOrder) {
  ASSERT_EQ(scheduler.add_task({"A", 5, 3000, fast_init, fast_run, nullptr}), 0);
  ASSERT_EQ(scheduler.add_task({"B", 1, 5000, slow_init, slow_run, nullptr}), 0);
  TickLogger ticks(4000);
  scheduler.add_service(&ticks);

  scheduler.run_for(15'000);
  // At equal times: ticks first, then the higher priority (lower number); each task's init
  // once, right before its first run. [0, 15000) excludes the releases at 15000.
  const std::vector<std::string> expected = {"S@0",    "B.init@0", "B@0",     "A.init@0", "A@0",
                                             "A@3000", "S@4000",   "B@5000",  "A@6000",   "S@8000",
                                             "A@9000", "B@10000",  "S@12000", "A@12000"};
  EXPECT_EQ(g_log, expected);
  EXPECT_EQ(scheduler.now_us(), 15'000u);
  EXPECT_EQ(g_fast_inits, 1);

  // Continuing by cycles: the clock stops at the release of A's second further cycle.
  g_log.clear();
  ASSERT_TRUE(scheduler.run_cycles("A", 2));
  EXPECT_EQ(g_log, (std::vector<std::string>{"B@15000", "A@15000", "S@16000", "A@18000"}));
  EXPECT_EQ(scheduler.now_us(), 18'000u);

  const auto reports = scheduler.reports();
  EXPECT_EQ(reports[0].stats.cycles, 7u);
  EXPECT_EQ(reports[1].stats.cycles, 4u);
  EXPECT_EQ(reports[1].stats.nonzero_results, 4u);
  EXPECT_EQ(reports[0].stats.overruns, 0u);
  EXPECT_EQ(reports[0].stats.lateness_max_us(), 0u);
}

// Logs the hook calls; settle also records the published clock, which must stay at the
// cycle's instant while the hook settles.
class HookLogger final : public CycleHook {
 public:
  explicit HookLogger(const Scheduler& s) : s_(s) {}
  void before_cycle(const std::string& task, uint64_t now) override { log("before", task, now); }
  void after_cycle(const std::string& task, uint64_t now) override { log("after", task, now); }
  void settle(const std::string& task, uint64_t now) override {
    log("settle", task, now);
    const auto p = s_.published();
    g_log.push_back("pub@" + std::to_string(p.now_us) + "#" + std::to_string(p.cycles));
  }

 private:
  static void log(const char* what, const std::string& task, uint64_t now) {
    g_log.push_back(std::string(what) + ":" + task + "@" + std::to_string(now));
  }
  const Scheduler& s_;
};

TEST_F(VirtualScheduler, CycleHooksFrameEveryCycleAndSettleBeforeTheClockMoves) {
  ASSERT_EQ(scheduler.add_task({"A", 5, 3000, fast_init, fast_run, nullptr}), 0);
  HookLogger hook(scheduler);
  scheduler.add_cycle_hook(&hook);
  scheduler.run_for(6000);
  const std::vector<std::string> expected = {
      "A.init@0",      "before:A@0", "A@0",          "after:A@0",     "settle:A@0", "pub@0#1",
      "before:A@3000", "A@3000",     "after:A@3000", "settle:A@3000", "pub@3000#2"};
  EXPECT_EQ(g_log, expected);
  EXPECT_EQ(scheduler.published().now_us, 6000u);
}

// Cycle observers see every cycle in the order run, with the task's own count and the
// virtual instant it ran at (no time passes inside a cycle), and the published clock follows.
TEST_F(VirtualScheduler, CycleObserversSeeEveryCycleAndRunForEndsAtItsEnd) {
  ASSERT_EQ(scheduler.add_task({"A", 5, 3000, fast_init, fast_run, nullptr}), 0);
  ASSERT_EQ(scheduler.add_task({"B", 1, 5000, slow_init, slow_run, nullptr}), 0);
  ASSERT_EQ(scheduler.add_task({"F", 1, 1000, failing_init, never_run, nullptr}), 0);
  std::vector<std::string> events;
  scheduler.add_cycle_observer([&](const CycleEvent& e) {
    events.push_back(e.task + std::to_string(e.task_index) + "#" + std::to_string(e.cycles) + "@" +
                     std::to_string(e.release_us) + "-" + std::to_string(e.end_us));
  });
  ASSERT_TRUE(scheduler.run_cycles("B", 3));
  // B's third cycle is at 10000; F never runs and does not hold the run up.
  const std::vector<std::string> expected = {"B1#1@0-0",        "A0#1@0-0",       "A0#2@3000-3000",
                                             "B1#2@5000-5000",  "A0#3@6000-6000", "A0#4@9000-9000",
                                             "B1#3@10000-10000"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(scheduler.now_us(), 10'000u);
  EXPECT_EQ(scheduler.published().now_us, 10'000u);
  EXPECT_EQ(scheduler.published().cycles, 7u);
  for (const std::string& e : g_log) EXPECT_EQ(e.find("never"), std::string::npos) << e;

  // run_for ends exactly at its end, with the releases at that instant still to come.
  scheduler.run_for(2000);
  EXPECT_EQ(scheduler.now_us(), 12'000u);
  EXPECT_EQ(events.back(), "B1#3@10000-10000");
  scheduler.run_for(1);
  EXPECT_EQ(events.back(), "A0#5@12000-12000");
  EXPECT_EQ(scheduler.published().now_us, 12'001u);
  EXPECT_EQ(scheduler.published().cycles, 8u);
  // A real-time scheduler does not step virtual time.
  ImageLock other_lock;
  Scheduler real(Scheduler::Mode::kReal, other_lock);
  ASSERT_EQ(real.add_task({"A", 5, 3000, nullptr, fast_run, nullptr}), 0);
  EXPECT_FALSE(real.run_cycles("A", 1));
  real.run_for(1000);
  EXPECT_EQ(real.reports()[0].stats.cycles, 0u);
}

TEST_F(VirtualScheduler, TwoRunsOfTheSameSetUpAreIdentical) {
  auto run_once = [](Scheduler& s) {
    g_scheduler = &s;
    g_log.clear();
    s.add_task({"A", 5, 3000, fast_init, fast_run, nullptr});
    s.add_task({"B", 5, 7000, slow_init, slow_run, nullptr});
    TickLogger ticks(2500);
    s.add_service(&ticks);
    s.run_for(40'000);
    s.run_cycles("B", 3);
    return g_log;
  };
  Scheduler other(Scheduler::Mode::kVirtual, lock);
  const auto first = run_once(scheduler);
  const auto second = run_once(other);
  EXPECT_EQ(first, second);
  EXPECT_GT(first.size(), 20u);
}

TEST_F(VirtualScheduler, RegistrationRulesAndAFailedInit) {
  struct Case {
    TaskSpec spec;
    bool accepted;
  };
  const Case cases[] = {
      {{"A", 1, 1000, fast_init, fast_run, nullptr}, true},
      {{"A", 2, 2000, fast_init, fast_run, nullptr}, false},  // duplicate name
      {{"", 1, 1000, fast_init, fast_run, nullptr}, false},
      {{"Z", 1, 0, fast_init, fast_run, nullptr}, false},  // no interval
      {{"Y", 1, 1000, fast_init, nullptr, nullptr}, false},
      {{"N", 1, 1000, nullptr, fast_run, nullptr}, true},  // init is optional
      {{"F", 1, 1000, failing_init, never_run, nullptr}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheduler.add_task(c.spec) == 0, c.accepted) << c.spec.name;
  }
  EXPECT_EQ(scheduler.task_count(), 3u);
  EXPECT_FALSE(scheduler.run_cycles("F", 1));
  EXPECT_FALSE(scheduler.run_cycles("unknown", 1));
  ASSERT_TRUE(scheduler.run_cycles("A", 3));
  for (const std::string& e : g_log) EXPECT_EQ(e.find("never"), std::string::npos) << e;
  const auto reports = scheduler.reports();
  EXPECT_EQ(reports[2].init_result.code, kPlcApp_SysVarNotFound);
  EXPECT_STREQ(reports[2].init_result.msg, "sys_var");
  EXPECT_EQ(reports[2].stats.cycles, 0u);
  EXPECT_EQ(reports[1].stats.cycles, 3u);
}

TEST(TaskStats, CycleBookkeepingCountsOverrunsAndSkipsMissedReleases) {
  struct Case {
    uint64_t release, start, end;
    uint64_t next, overruns, skipped, lateness;
  };
  // Interval 1000.
  const Case cases[] = {
      {0, 0, 200, 1000, 0, 0, 0},
      {1000, 1040, 2000, 2000, 0, 0, 40},         // ending exactly at the next release is on time
      {2000, 2010, 2001 + 1000, 4000, 1, 1, 10},  // past 3000: 3000 skipped
      {4000, 4500, 7000, 7000, 1, 2, 500},        // 5000 and 6000 skipped, 7000 is due now
      {7000, 6990, 7100, 8000, 0, 0, 0},          // a start before the release is not late
  };
  TaskStats s;
  uint64_t overruns = 0, skipped = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(s.record_cycle(c.release, c.start, c.end, 1000, 0), c.next) << c.release;
    overruns += c.overruns;
    skipped += c.skipped;
    EXPECT_EQ(s.overruns, overruns) << c.release;
    EXPECT_EQ(s.skipped_releases, skipped) << c.release;
  }
  EXPECT_EQ(s.cycles, 5u);
  EXPECT_EQ(s.lateness_max_us(), 500u);
  EXPECT_EQ(s.lateness_us.count(), 5u);
  EXPECT_EQ(s.exec_max_us(), 2500u);  // 4500 to 7000
  EXPECT_EQ(s.exec_us.count(), 5u);
  EXPECT_EQ(s.nonzero_results, 0u);

  // Exactly two intervals and one past them; a result other than 0 is counted.
  TaskStats t;
  EXPECT_EQ(t.record_cycle(0, 0, 2000, 1000, -1), 2000u);
  EXPECT_EQ(t.overruns, 1u);
  EXPECT_EQ(t.skipped_releases, 1u);
  EXPECT_EQ(t.record_cycle(2000, 2000, 4001, 1000, 0), 5000u);
  EXPECT_EQ(t.skipped_releases, 3u);
  EXPECT_EQ(t.nonzero_results, 1u);
  EXPECT_EQ(t.exec_us.max(), 2001u);
  // A clock that went backwards books no negative time.
  EXPECT_EQ(t.record_cycle(5000, 5000, 4990, 1000, 0), 6000u);
  EXPECT_EQ(t.exec_us.percentile(1), 0u);
}

// The rank of a percentile rounds up (the smallest value with at least that share of the
// samples at or below it), never down; buckets above 1023 us report their floor.
TEST(TaskStats, PercentileRanksRoundUpAndBucketsReportTheirFloor) {
  struct Case {
    std::vector<uint64_t> values;
    uint32_t permille;
    uint64_t expected;
  };
  std::vector<uint64_t> thousand_and_one;
  for (uint64_t v = 1; v <= 1001; ++v) thousand_and_one.push_back(v);
  const Case cases[] = {
      {{10, 20, 30}, 500, 20},  // rank 1.5 -> 2
      {{10, 20, 30}, 990, 30},  // 2.97 -> 3
      {{10, 20, 30}, 333, 10},  // 0.999 -> 1
      {{10, 20, 30}, 334, 20},  // 1.002 -> 2
      {{10, 20}, 500, 10},      // exactly 1
      {{10, 20}, 501, 20},
      {{7}, 0, 7},  // rank 0 is the smallest
      {{5, 7}, 1000, 7},
      {thousand_and_one, 1, 2},       // 1.001 -> 2
      {thousand_and_one, 999, 1000},  // 999.999 -> 1000
      {thousand_and_one, 1000, 1001},
      {{1023}, 500, 1023},
      {{1024}, 500, 1024},
      {{1039}, 500, 1024},  // 16 us steps from 1024
      {{1040}, 500, 1040},
      {{2047}, 500, 2032},
      {{2048}, 500, 2048},  // 32 us steps from here
      {{1039, 1039, 5000}, 500, 1024},
      {{100, 1030}, 1000, 1024},  // the top bucket's floor too; max() is exact
  };
  for (const Case& c : cases) {
    LatencyHistogram h;
    for (uint64_t v : c.values) h.add(v);
    EXPECT_EQ(h.percentile(c.permille), c.expected)
        << c.values.size() << " values from " << c.values[0] << ", permille " << c.permille;
    EXPECT_EQ(h.count(), c.values.size());
  }
  struct Edge {
    uint64_t us;
    uint32_t bucket;
  };
  const Edge edges[] = {
      {0, 0},       {1023, 1023}, {1024, 1024}, {1039, 1024},
      {1040, 1025}, {2047, 1087}, {2048, 1088}, {UINT64_MAX, LatencyHistogram::kBuckets - 1}};
  for (const Edge& e : edges) {
    EXPECT_EQ(LatencyHistogram::bucket_of(e.us), e.bucket) << e.us;
    EXPECT_LE(LatencyHistogram::bucket_floor(e.bucket), e.us) << e.us;
  }
  EXPECT_EQ(LatencyHistogram::bucket_floor(1025), 1040u);
}

TEST(TaskStats, LatenessPercentiles) {
  LatencyHistogram h;
  EXPECT_EQ(h.percentile(500), 0u);
  for (uint64_t v = 1; v <= 100; ++v) h.add(v);
  EXPECT_EQ(h.percentile(500), 50u);
  EXPECT_EQ(h.percentile(990), 99u);
  EXPECT_EQ(h.percentile(1000), 100u);
  EXPECT_EQ(h.max(), 100u);

  // Above the exact range the error stays under 1/64, and max stays exact.
  LatencyHistogram big;
  const uint64_t values[] = {1500, 40'000, 123'456, 9'999'999, uint64_t{1} << 62};
  for (uint64_t v : values) {
    LatencyHistogram one;
    one.add(v);
    const uint64_t p = one.percentile(500);
    EXPECT_LE(p, v);
    EXPECT_GE(p, v - v / 64) << v;
    big.add(v);
  }
  EXPECT_EQ(big.max(), uint64_t{1} << 62);
  EXPECT_EQ(big.percentile(1000), uint64_t{1} << 62);
}

// Real time: counts only. Each task thread initialises its task once, before the first
// run, and stops after the requested cycles.
std::atomic<int> g_rt_inits{0};
std::atomic<int> g_rt_runs{0};
std::atomic<int> g_rt_runs_before_init{0};
PlcAppRet rt_init() {
  ++g_rt_inits;
  return {kPlcApp_Success, nullptr};
}
int32_t rt_run() {
  if (g_rt_inits == 0) ++g_rt_runs_before_init;
  ++g_rt_runs;
  return 0;
}
std::atomic<int> g_rt2_runs{0};
int32_t rt2_run() {
  ++g_rt2_runs;
  return 0;
}

TEST(RealTimeScheduler, RunsEachTaskOnItsOwnThreadAndKeepsStatistics) {
  ImageLock lock;
  Scheduler s(Scheduler::Mode::kReal, lock);
  ASSERT_EQ(s.add_task({"fast", 1, 1000, rt_init, rt_run, nullptr}), 0);
  ASSERT_EQ(s.add_task({"slow", 2, 2000, nullptr, rt2_run, nullptr}), 0);
  s.start(6);
  EXPECT_NE(s.add_task({"late", 1, 1000, nullptr, rt_run, nullptr}), 0);  // not while running
  EXPECT_TRUE(s.wait());
  s.stop();
  EXPECT_EQ(g_rt_inits, 1);
  EXPECT_EQ(g_rt_runs_before_init, 0);
  EXPECT_EQ(g_rt_runs, 6);
  EXPECT_EQ(g_rt2_runs, 6);
  for (const TaskReport& r : s.reports()) {
    EXPECT_EQ(r.stats.cycles, 6u) << r.spec.name;
    EXPECT_EQ(r.stats.lateness_us.count(), 6u);
    EXPECT_LE(r.stats.overruns, r.stats.cycles);
    EXPECT_LE(r.stats.lateness_p50_us(), r.stats.lateness_p99_us());
    EXPECT_LE(r.stats.lateness_p99_us(), r.stats.lateness_max_us());
  }
}

TEST(RealTimeScheduler, StopEndsAnUnboundedRun) {
  ImageLock lock;
  Scheduler s(Scheduler::Mode::kReal, lock);
  ASSERT_EQ(s.add_task({"t", 1, 1'000'000, nullptr, rt2_run, nullptr}), 0);
  s.start();
  s.request_stop();
  EXPECT_FALSE(s.wait());
  s.stop();
  EXPECT_FALSE(s.running());
  EXPECT_LE(s.reports()[0].stats.cycles, 1u);
}

// The tick thread's loop on a controllable clock: wait for the earliest tick, wake, fire what
// is due. The wake due at 2 ms comes at 5.5 ms (a stall): each service ticks once then and
// again on its own grid; the ticks the stall covered are not made up back to back.
TEST(RealTimeScheduler, ServiceTicksMissedInAStallAreSkipped) {
  struct Recorder final : Service {
    explicit Recorder(uint64_t period) : period(period) {}
    void register_apis(Registry&) override {}
    uint64_t tick_period_us() const override { return period; }
    void tick(uint64_t now) override { times.push_back(now); }
    uint64_t period;
    std::vector<uint64_t> times;
  };
  Recorder slow(1000);
  Recorder fast(300);
  std::vector<ServiceTick> ticks = {{&slow, 1000, 0}, {&fast, 300, 0}};
  VirtualClock clock;
  for (int wakes = 0; clock.now_us() < 7000 && wakes < 100; ++wakes) {
    uint64_t next = UINT64_MAX;
    for (const ServiceTick& t : ticks) next = std::min(next, t.next_us);
    clock.advance_to(next == 2000 ? 5500 : next);  // never earlier than due, never backwards
    fire_due_ticks(ticks, clock.now_us());
  }
  EXPECT_EQ(slow.times, (std::vector<uint64_t>{0, 1000, 5500, 6000, 7000}));
  EXPECT_EQ(fast.times, (std::vector<uint64_t>{0, 300, 600, 900, 1200, 1500, 1800, 5500, 5700, 6000,
                                               6300, 6600, 6900}));
}

}  // namespace
}  // namespace plc::host

// The trace recorder on its own, on the example image: each cycle event the test feeds is
// one sample of the values the test wrote before it, so every trigger, pre-trigger split
// and storage limit is reached exactly, with no task running.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/host.h"
#include "app/online/trace_recorder.h"
#include "app/online/var_table.h"

namespace plc::host::online {
namespace {

using json = nlohmann::json;

class TraceRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostConfig c;
    c.image_path = PLC_EXAMPLE_IMAGE;
    host = std::make_unique<Host>(c);
    const BootResult r = host->boot();
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_EQ(table.load_file(default_vars_path(PLC_EXAMPLE_IMAGE)), "");
    recorder = std::make_unique<TraceRecorder>(host->image_access());
  }

  VarRef ref(const std::string& name) {
    VarRef r;
    EXPECT_EQ(table.resolve(name, host->image_access(), &r), "") << name;
    return r;
  }
  // A1..A10 are INTs, B1..B10 BOOLs.
  void set(const std::string& name, int value) {
    const VarRef r = ref(name);
    std::vector<uint8_t> bytes(r.var->size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    ASSERT_EQ(host->image_access().write_var(r.var->index, bytes), 0) << name;
  }
  TraceConfig config(std::vector<std::string> names, uint32_t samples = 10) {
    TraceConfig c;
    for (const std::string& n : names) c.refs.push_back(ref(n));
    c.names = std::move(names);
    c.samples = samples;
    return c;
  }
  void trigger_on(TraceConfig& c, const std::string& name, TraceEdge edge,
                  std::optional<double> level = std::nullopt) {
    c.trigger = ref(name);
    c.trigger_name = name;
    c.edge = edge;
    c.level = level;
  }
  std::string start(TraceConfig c) {
    return recorder->start(std::move(c), [this] { ++done_calls; }).message;
  }
  // One cycle of task `task` ending at 1000 us per cycle.
  void cycle(uint64_t n, size_t task = 0) {
    static const std::string kName = "Mast";
    recorder->on_cycle(CycleEvent{kName, task, n, n * 1000, n * 1000 + 10});
  }
  std::vector<uint64_t> fetched_cycles() {
    std::vector<uint64_t> out;
    const json f = recorder->fetch();
    for (const json& s : f["samples"]) out.push_back(s["cycle"].get<uint64_t>());
    return out;
  }

  std::unique_ptr<Host> host;
  VarTable table;
  std::unique_ptr<TraceRecorder> recorder;
  int done_calls = 0;
};

TEST_F(TraceRecorderTest, EachTriggerFiresAtItsEdgeOrLevelAndNotBeforeOrOnAStartValue) {
  struct Case {
    const char* what;
    const char* var;
    TraceEdge edge;
    std::optional<double> level;
    std::vector<int> values;  // one a cycle, from cycle 1
    int fires_at;             // the cycle of the trigger sample; 0: stays armed
  };
  const auto kR = TraceEdge::kRising, kF = TraceEdge::kFalling, kE = TraceEdge::kEither;
  const Case cases[] = {
      {"bool rising", "B1", kR, {}, {0, 0, 1, 1}, 3},
      {"bool rising, true at start", "B1", kR, {}, {1, 1, 1, 1}, 0},
      {"bool rising, true at start, again later", "B1", kR, {}, {1, 0, 1}, 3},
      {"bool rising ignores a fall", "B1", kR, {}, {1, 0, 0}, 0},
      {"bool falling", "B1", kF, {}, {1, 1, 0}, 3},
      {"bool falling, false at start", "B1", kF, {}, {0, 0, 0}, 0},
      {"bool either, up", "B1", kE, {}, {0, 1}, 2},
      {"bool either, down", "B1", kE, {}, {1, 0}, 2},
      {"bool either, constant", "B1", kE, {}, {1, 1, 1}, 0},
      {"int truth rising", "A1", kR, {}, {0, 7}, 2},
      {"int truth: nonzero to nonzero is no edge", "A1", kR, {}, {7, -3, 5}, 0},
      {"int truth falling", "A1", kF, {}, {-3, 0}, 2},
      {"a bit of an int", "A2.%X3", kR, {}, {7, 8}, 2},
      {"a bit: other bits change", "A2.%X3", kR, {}, {0, 7, 0x17}, 0},
      {"level rising: reaching it", "A1", kR, 5.0, {4, 5}, 2},
      {"level rising: passing it", "A1", kR, 5.0, {4, 6}, 2},
      {"level rising: below", "A1", kR, 5.0, {3, 4, 4}, 0},
      {"level rising: above at start", "A1", kR, 5.0, {6, 7, 9}, 0},
      {"level rising: at it at start", "A1", kR, 5.0, {5, 5, 6}, 0},
      {"level rising: from at it, down and back", "A1", kR, 5.0, {5, 4, 5}, 3},
      {"level falling: below it", "A1", kF, 5.0, {5, 4}, 2},
      {"level falling: from above to at it", "A1", kF, 5.0, {6, 5}, 0},
      {"level falling: below at start", "A1", kF, 5.0, {4, 3, 2}, 0},
      {"level either", "A1", kE, 5.0, {6, 6, 4}, 3},
      {"level either, up", "A1", kE, 5.0, {4, 4, 5}, 3},
      {"fractional level", "A1", kR, 2.5, {2, 3}, 2},
      {"negative level", "A1", kR, -1.0, {-2, -1}, 2},
      {"level on a bool", "B1", kR, 1.0, {0, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set(c.var == std::string("A2.%X3") ? "A2" : c.var, c.values[0]);
    TraceConfig cfg = config({"A3"});
    trigger_on(cfg, c.var, c.edge, c.level);
    ASSERT_EQ(start(std::move(cfg)), "");
    for (size_t i = 0; i < c.values.size(); ++i) {
      set(c.var == std::string("A2.%X3") ? "A2" : c.var, c.values[i]);
      cycle(i + 1);
    }
    const json f = recorder->fetch();
    if (c.fires_at == 0) {
      EXPECT_EQ(f["state"], "armed");
      EXPECT_TRUE(f["trigger_index"].is_null());
    } else {
      ASSERT_EQ(f["state"], "triggered");
      const size_t at = f["trigger_index"].get<size_t>();
      EXPECT_EQ(f["samples"][at]["cycle"], c.fires_at);
    }
    recorder->stop();
  }
}

TEST_F(TraceRecorderTest, NoTriggerStartsWithTheFirstSample) {
  ASSERT_EQ(start(config({"A1"}, 3)), "");
  EXPECT_EQ(recorder->status()["state"], "armed");
  cycle(5);
  EXPECT_EQ(recorder->status()["state"], "triggered");
  cycle(6);
  EXPECT_EQ(done_calls, 0);
  cycle(7);
  EXPECT_EQ(done_calls, 1);
  cycle(8);  // done: nothing more is kept
  const json f = recorder->fetch();
  EXPECT_EQ(f["state"], "done");
  EXPECT_EQ(f["trigger_index"], 0);
  EXPECT_EQ(fetched_cycles(), (std::vector<uint64_t>{5, 6, 7}));
  EXPECT_EQ(done_calls, 1);
}

// B1 rises at cycle 10; the trace keeps `pre` percent of its samples from before it.
TEST_F(TraceRecorderTest, PreTriggerShareOfTheSamples) {
  struct Case {
    uint32_t samples, pre;
    uint32_t pre_kept;  // samples before the trigger in the finished trace
    uint64_t done_at;   // the cycle whose sample completes it
  };
  const Case cases[] = {
      {4, 0, 0, 13},    // the trigger sample and three after
      {4, 100, 3, 10},  // at most samples - 1 before: the trigger sample completes it
      {4, 50, 2, 11},  {10, 75, 7, 12},   // 7.5 rounds down
      {1, 100, 0, 10}, {20, 100, 9, 10},  // fewer cycles before the trigger than asked: only those
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, pre " << c.pre);
    done_calls = 0;
    set("B1", 0);
    TraceConfig cfg = config({"A1", "B1"}, c.samples);
    cfg.pre_percent = c.pre;
    trigger_on(cfg, "B1", TraceEdge::kRising);
    ASSERT_EQ(start(std::move(cfg)), "");
    uint64_t n = 0;
    while (done_calls == 0 && n < 40) {
      ++n;
      set("A1", static_cast<int>(n));
      set("B1", n >= 10);
      cycle(n);
    }
    EXPECT_EQ(n, c.done_at);
    const json f = recorder->fetch();
    EXPECT_EQ(f["state"], "done");
    EXPECT_EQ(f["pre_samples"], c.pre_kept);
    EXPECT_EQ(f["trigger_index"], c.pre_kept);
    ASSERT_EQ(f["count"], c.pre_kept + (c.done_at - 10 + 1));
    const json& s = f["samples"];
    // Oldest first and consecutive, ending at the last one taken; the values are those the
    // program had at each cycle.
    for (size_t i = 0; i < s.size(); ++i) {
      const uint64_t cyc = 10 - c.pre_kept + i;
      EXPECT_EQ(s[i]["cycle"], cyc);
      EXPECT_EQ(s[i]["time_us"], cyc * 1000 + 10);
      EXPECT_EQ(s[i]["values"], json::array({cyc, cyc >= 10}));
    }
    EXPECT_EQ(f["samples"][f["trigger_index"].get<size_t>()]["cycle"], 10);
    recorder->stop();
  }
}

TEST_F(TraceRecorderTest, ArmedStatusCountsThePreTriggerSamplesKept) {
  TraceConfig cfg = config({"A1"}, 10);
  cfg.pre_percent = 30;
  trigger_on(cfg, "B1", TraceEdge::kRising);
  set("B1", 0);
  ASSERT_EQ(start(std::move(cfg)), "");
  json st = recorder->status();
  EXPECT_EQ(st["samples"], 0);
  EXPECT_EQ(st["requested"], 10);
  EXPECT_EQ(st["sample_bytes"], 2);
  for (uint64_t n = 1; n <= 2; ++n) cycle(n);
  EXPECT_EQ(recorder->status()["pre_samples"], 2);
  for (uint64_t n = 3; n <= 8; ++n) cycle(n);
  st = recorder->status();
  EXPECT_EQ(st["state"], "armed");
  EXPECT_EQ(st["pre_samples"], 3);
  EXPECT_EQ(st["samples"], 3);
  EXPECT_EQ(fetched_cycles(), (std::vector<uint64_t>{6, 7, 8}));
  set("B1", 1);
  cycle(9);
  st = recorder->status();
  EXPECT_EQ(st["state"], "triggered");
  EXPECT_EQ(st["samples"], 4);
  recorder->stop();
  st = recorder->status();
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["samples"], 0);
  EXPECT_FALSE(st.contains("requested"));
  cycle(10);
  EXPECT_EQ(recorder->status()["state"], "idle") << "a stopped trace takes no samples";
  EXPECT_EQ(recorder->fetch()["samples"], json::array());
}

// The storage holds `capacity` records; a trace of exactly that many wraps its pre-trigger
// ring over the storage many times and still comes back in order, whole.
TEST_F(TraceRecorderTest, SamplesAtAndPastTheStorageCapacity) {
  ASSERT_EQ(start(config({"A1", "A2"}, 10)), "");
  const uint32_t capacity = recorder->status()["capacity"].get<uint32_t>();
  recorder->stop();
  ASSERT_GT(capacity, 100u);
  const std::string refused = start(config({"A1", "A2"}, capacity + 1));
  EXPECT_NE(refused.find("samples must be 1 to " + std::to_string(capacity) + " for 4 bytes"),
            std::string::npos)
      << refused;
  EXPECT_NE(start(config({"A1", "A2"}, 0)), "");

  TraceConfig cfg = config({"A1", "A2"}, capacity);
  cfg.pre_percent = 50;
  trigger_on(cfg, "B1", TraceEdge::kRising);
  set("B1", 0);
  ASSERT_EQ(start(std::move(cfg)), "");
  const uint64_t trigger_at = 3 * uint64_t{capacity} + 7;
  uint64_t n = 0;
  while (done_calls == 0 && n < 5 * uint64_t{capacity}) {
    ++n;
    set("A1", static_cast<int>(n & 0x7FFF));
    set("A2", static_cast<int>(n >> 15));
    if (n == trigger_at) set("B1", 1);
    cycle(n);
  }
  const uint32_t pre = capacity / 2;
  EXPECT_EQ(n, trigger_at + (capacity - pre) - 1);
  const json f = recorder->fetch();
  ASSERT_EQ(f["count"], capacity);
  EXPECT_EQ(f["trigger_index"], pre);
  for (uint32_t i = 0; i < capacity; ++i) {
    const uint64_t cyc = trigger_at - pre + i;
    ASSERT_EQ(f["samples"][i]["cycle"], cyc) << i;
    ASSERT_EQ(f["samples"][i]["values"], json::array({cyc & 0x7FFF, cyc >> 15})) << i;
  }
}

TEST_F(TraceRecorderTest, EveryNthCycleOfTheChosenTaskOnly) {
  TraceConfig cfg = config({"A1"}, 4);
  cfg.every = 3;
  trigger_on(cfg, "B1", TraceEdge::kRising);
  set("B1", 0);
  ASSERT_EQ(start(std::move(cfg)), "");
  for (uint64_t n = 1; n <= 24; ++n) {
    // Cycles of another task neither sample nor count towards `every`.
    cycle(n, 1);
    set("A1", static_cast<int>(n));
    // High at cycle 4 and 5 only, between two samples (3 and 6): not seen, then again from 10.
    set("B1", (n >= 4 && n <= 5) || n >= 10);
    cycle(n);
  }
  const json f = recorder->fetch();
  EXPECT_EQ(f["state"], "done");
  EXPECT_EQ(fetched_cycles(), (std::vector<uint64_t>{12, 15, 18, 21}));
}

// The trigger variable is the image's trigger signal 0; when the image's capture no longer
// has the traced slots (someone reset the image's trace), samples come from a monitoring read
// of the same variables.
TEST_F(TraceRecorderTest, TriggerSignalZeroAndTheMonitoringReadFallback) {
  TraceConfig cfg = config({"A1", "B2"}, 4);
  trigger_on(cfg, "A4", TraceEdge::kRising, 10.0);
  set("A4", 3);
  ASSERT_EQ(start(std::move(cfg)), "");
  std::vector<uint8_t> signal;
  ASSERT_EQ(host->image_access().trace_read_trigger(0, signal), 0);
  EXPECT_EQ(signal, (std::vector<uint8_t>{3, 0})) << "A4 is bound to signal 0";
  set("A1", 11);
  set("B2", 1);
  cycle(1);
  ASSERT_EQ(host->image_access().trace_reset(), 0);
  set("A1", 12);
  set("A4", 10);
  cycle(2);
  set("A1", -13);
  set("B2", 0);
  cycle(3);
  const json f = recorder->fetch();
  EXPECT_EQ(f["state"], "triggered");
  EXPECT_EQ(f["trigger_index"], 0);
  ASSERT_EQ(f["count"], 2);
  EXPECT_EQ(f["samples"][0]["values"], json::array({12, true}));
  EXPECT_EQ(f["samples"][1]["values"], json::array({-13, false}));
}

TEST_F(TraceRecorderTest, StartRefusesWhatTheTraceCannotHold) {
  // A list that does not match the image: sizes as the recorder checks them.
  VarInfo wide = *ref("A1").var;
  wide.size = 9;
  VarInfo text = *ref("A1").var;
  text.type = IecType::kString;
  struct Case {
    const char* what;
    std::vector<std::string> vars;
    const char* why;
  };
  const std::vector<std::string> nine(9, "retain_unique_id");
  std::vector<std::string> seventeen(17, "A1");
  const Case cases[] = {
      {"no variables", {}, "no variables to trace"},
      {"17 variables", seventeen, "at most 16 variables"},
      // the image's own limit of 64 bytes, at the variable past it
      {"9 of 8 bytes", nine, "retain_unique_id: the image refused to trace it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string why = start(config(c.vars));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(recorder->status()["state"], "idle");
  }
  std::vector<std::string> eight(8, "retain_unique_id");
  EXPECT_EQ(start(config(eight)), "") << "8 x 8 bytes is the limit";
  EXPECT_EQ(recorder->status()["sample_bytes"], 64);
  std::vector<std::string> sixteen_small(16, "B1");
  EXPECT_EQ(start(config(sixteen_small)), "") << "16 variables is the limit";

  TraceConfig too_wide = config({"A1"});
  too_wide.refs[0].var = &wide;
  EXPECT_NE(start(std::move(too_wide)).find("A1: a traced variable has at most 8 bytes"),
            std::string::npos);
  TraceConfig string_level = config({"A1"});
  trigger_on(string_level, "A2", TraceEdge::kRising, 1.0);
  string_level.trigger->var = &text;
  string_level.trigger_name = "S";
  EXPECT_NE(start(std::move(string_level)).find("S: a level needs a numeric variable"),
            std::string::npos);
  EXPECT_EQ(recorder->status()["state"], "idle");
}

// A variable list that disagrees with the image (a stale list beside a rebuilt image) is
// refused at the start, naming the variable, before anything is recorded.
TEST_F(TraceRecorderTest, AVariableListThatDisagreesWithTheImageIsRefused) {
  const VarInfo a1 = *ref("A1").var;  // an INT: 2 bytes
  struct Case {
    const char* what;
    uint32_t index;
    uint32_t size;
    const char* message;
  };
  const Case cases[] = {
      {"a size the image does not have", a1.index, 4, "A1: traced size differs from the list's"},
      {"a size of one byte less", a1.index, 1, "A1: traced size differs from the list's"},
      {"more than 8 bytes", a1.index, 9, "A1: a traced variable has at most 8 bytes"},
      {"an index past the image's variables", 1u << 30, 2, "A1: the image refused to trace it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VarInfo v = a1;
    v.index = c.index;
    v.size = c.size;
    TraceConfig t;
    t.refs.push_back(VarRef{&v, -1});
    t.names = {"A1"};
    t.samples = 4;
    EXPECT_EQ(start(t), c.message);
    EXPECT_EQ(recorder->status()["state"], "idle");
  }
  // The same variable as the list gives it is traced.
  EXPECT_EQ(start(config({"A1"}, 4)), "");
}

// A sample keeps the whole 64-bit cycle count and end time, high bytes included.
TEST_F(TraceRecorderTest, SamplesKeepTheWholeCycleCountAndTime) {
  ASSERT_EQ(start(config({"A1"}, 3)), "");
  const std::vector<uint64_t> counts = {0x0102030405060708ull, 0xFF00000000000001ull, UINT64_MAX};
  static const std::string kName = "Mast";
  for (uint64_t n : counts) recorder->on_cycle(CycleEvent{kName, 0, n, n - 7, n ^ 0xA5A5u});
  const json f = recorder->fetch();
  ASSERT_EQ(f["samples"].size(), counts.size());
  for (size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(f["samples"][i]["cycle"].get<uint64_t>(), counts[i]) << i;
    EXPECT_EQ(f["samples"][i]["time_us"].get<uint64_t>(), counts[i] ^ 0xA5A5u) << i;
  }
}

}  // namespace
}  // namespace plc::host::online

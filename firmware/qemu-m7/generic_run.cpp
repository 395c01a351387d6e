// The generic mode of the firmware, for any image: place it, init and start it through its
// header, call each registered task's init, run every task for N cycles in virtual time
// (earliest deadline first, the clock jumping to it), then read variables through the
// monitoring entry: every var_list index ("all"), "#<index>", or tag names looked up with
// monitor_find_vars. One line per result; a failed start, task init or cycle is a FAIL.
#include "generic_run.h"

#include <string.h>

#include "plc_abi.h"
#include "report.h"
#include "rte_host.h"

namespace fw {
namespace {

constexpr uint32_t kMaxRead = 128;  // bytes shown of one variable
constexpr uint32_t kMaxIndexes = 4096;

const PlcAppAbi& app() { return image(); }

bool parse_u32(const char* s, uint32_t* out) {
  if (s == nullptr || *s == '\0') return false;
  uint64_t v = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + static_cast<uint32_t>(*s - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

void print_read(const char* what, uint32_t index_or_none, const MonitorVarMark& m) {
  uint8_t buf[kMaxRead];
  uint32_t size = sizeof buf;
  MonitorVarMark mark = m;
  const int32_t r = app().monitor_read_vars(kMonitorType_Var, &mark, 1, buf, &size);
  Line line;
  line.str("READ ").str(what);
  if (index_or_none != 0xFFFFFFFFu) line.dec(index_or_none);
  if (r != 0) {
    line.str(" error ").dec(r).emit();
    return;
  }
  line.str(" size ").dec(size).str(" = ").bytes(buf, size).emit();
}

// Runs every task `cycles` times; false at the first failed cycle.
bool run_tasks(uint32_t cycles) {
  uint64_t next[kMaxTasks] = {};
  uint32_t done[kMaxTasks] = {};
  bool ok = true;
  for (;;) {
    int32_t pick = -1;
    for (uint32_t i = 0; i < rte.task_count; ++i) {
      if (done[i] >= cycles) continue;
      if (pick < 0 || next[i] < next[pick] ||
          (next[i] == next[pick] && rte.tasks[i].priority < rte.tasks[pick].priority)) {
        pick = static_cast<int32_t>(i);
      }
    }
    if (pick < 0) break;
    const TaskRecord& t = rte.tasks[pick];
    if (next[pick] > rte.now_us) rte_advance(next[pick] - rte.now_us);
    const int32_t r = t.run();
    if (r != 0) {
      Line()
          .str("FAIL cycle ")
          .dec(done[pick] + 1)
          .str(" of task ")
          .str(t.name)
          .str(": run returned ")
          .dec(r)
          .emit();
      ok = false;
    }
    ++done[pick];
    next[pick] += t.interval_us == 0 ? 1 : t.interval_us;
  }
  for (uint32_t i = 0; i < rte.task_count; ++i) {
    Line().str("CYCLES ").str(rte.tasks[i].name).str(" ").dec(done[i]).emit();
  }
  return ok;
}

}  // namespace

int generic_run(int argc, char** argv) {
  uint32_t cycles = 0;
  if (argc < 1 || !parse_u32(argv[0], &cycles)) {
    Line().str("FAIL usage: run CYCLES [all] [#INDEX|TAG...]").emit();
    return verdict();
  }
  const char* fault = image_layout_fault(app());
  if (!expect_true("header: layout words lie in the image and its RAM window", fault == nullptr)) {
    Line().str("     ").str(fault).emit();
    return verdict();
  }
  rte_reset(nullptr);
  place_image(app());
  const PlcRteAbi abi = rte_abi();
  app().init(&abi);
  const PlcAppRet started = app().start(0, nullptr);
  Line line;
  line.str("START code ").dec(started.code);
  if (started.msg != nullptr) line.str(" ").str(started.msg);
  line.emit();
  if (!expect_eq("start", started.code, kPlcApp_Success)) return verdict();
  Line().str("TASKS ").dec(rte.task_count).emit();
  for (uint32_t i = 0; i < rte.task_count; ++i) {
    const TaskRecord& t = rte.tasks[i];
    Line()
        .str("TASK ")
        .str(t.name)
        .str(" priority ")
        .dec(t.priority)
        .str(" interval_us ")
        .dec(static_cast<int64_t>(t.interval_us))
        .emit();
    const PlcAppRet r = t.init();
    if (r.code != kPlcApp_Success) {
      Line().str("FAIL task ").str(t.name).str(" init code ").dec(r.code).emit();
      return verdict();
    }
  }
  expect_true("cycles", run_tasks(cycles));
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    uint32_t index = 0;
    if (strcmp(a, "all") == 0) {
      for (uint32_t k = 0; k < kMaxIndexes; ++k) {
        uint8_t probe[kMaxRead];
        uint32_t size = sizeof probe;
        MonitorVarMark m{k, 0, 0};
        if (app().monitor_read_vars(kMonitorType_Var, &m, 1, probe, &size) == -2) break;
        print_read("var ", k, m);
      }
    } else if (a[0] == '#' && parse_u32(a + 1, &index)) {
      print_read("var ", index, MonitorVarMark{index, 0, 0});
    } else {
      const char* names[1] = {a};
      MonitorVarMark m{};
      if (!expect_eq("find tag", app().monitor_find_vars(names, 1, &m), 0)) {
        Line().str("     no tag ").str(a).emit();
        continue;
      }
      Line l;
      l.str("TAG ").str(a).str(" index ").dec(m.index).emit();
      char what[96] = "tag ";
      strncat(what, a, sizeof what - strlen(what) - 1);
      print_read(what, 0xFFFFFFFFu, m);
    }
  }
  return verdict();
}

}  // namespace fw

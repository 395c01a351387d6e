// Cost of a motion block body while it follows a command, beside the bare kernel query it
// makes. The kernel is a stub bound straight into the library's operation variables, so the
// figure is the library's own work plus one indirect call.
//
// For a repeatable instruction count:
//   valgrind --tool=callgrind --toggle-collect=MC_MoveAbsolute_body__
//       ./motion_lib_bench --calls=100000
// and divide the collected Ir by the number of calls.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "sys_lib_motion.h"

extern "C" {
extern ApiMotionAxisCmdGetState _mc_axis_cmd_get_state;
}

namespace {

McAxisObjectList g_objects;
int g_axis_storage;

McRet stub_get_state(McAxis, uint32_t, McCmdState* state) {
  state->state = kMcCmd_Active;
  return kMc_Success;
}

MC_MoveAbsolute_t following_block() {
  _mc_axis_cmd_get_state = stub_get_state;
  MC_MoveAbsolute_t fb;
  MC_MoveAbsolute_init__(&fb);
  fb.Axis.handle = &g_axis_storage;
  fb.Axis.object = &g_objects;
  fb.Execute = true;
  fb.execute_d = true;
  fb.Busy = true;
  fb.cmd_id = 1;
  return fb;
}

void BM_MoveAbsoluteFollowing(benchmark::State& state) {
  MC_MoveAbsolute_t fb = following_block();
  for (auto _ : state) {
    MC_MoveAbsolute_body__(&fb);
    benchmark::DoNotOptimize(fb.Active);
  }
}
BENCHMARK(BM_MoveAbsoluteFollowing);

// Baseline: the one kernel query the body makes, called the same way.
void BM_StateQueryAlone(benchmark::State& state) {
  _mc_axis_cmd_get_state = stub_get_state;
  McAxis axis = reinterpret_cast<McAxis>(&g_axis_storage);
  for (auto _ : state) {
    McCmdState s;
    s.contant = 0;
    benchmark::DoNotOptimize(axis);
    _mc_axis_cmd_get_state(axis, 1, &s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StateQueryAlone);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strncmp(argv[1], "--calls=", 8) == 0) {
    const long calls = strtol(argv[1] + 8, nullptr, 10);
    MC_MoveAbsolute_t fb = following_block();
    for (long i = 0; i < calls; ++i) MC_MoveAbsolute_body__(&fb);
    return fb.Active ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

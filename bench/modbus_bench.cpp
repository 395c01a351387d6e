// Modbus figures, each beside its baseline in the same run (the request path against its
// limit: see BM_RequestPath_EdgeToDone below):
//  - MODBUS_RW_body__ while a request is in flight (it only looks at the request-state byte)
//    against the body of a block that has nothing to do;
//  - a 120-register read through MODBUS_RW_WORD on loopback, from the rising edge to DONE
//    with one task cycle subtracted, against mbpoll reading the same registers from the same
//    pymodbus server (mbpoll's time is its whole run: start, connect, request, exit; the
//    block's first request includes the connect, later ones reuse the connection).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <cstring>
#include <memory>
#include <string>

#include "fake_host.h"
#include "iec_text.h"
#include "local_modbus_server.h"
#include "modbus_service.h"
#include "peer_process.h"
#include "sys_api_names.h"
#include "sys_lib_extension.h"

namespace {

using plc::test::set_text;
using Clock = std::chrono::steady_clock;
using plc::host::modbus::ModbusConfig;
using plc::host::modbus::ModbusService;

int accept_and_never_finish(void*, uint8_t, uint8_t, uint8_t, uint16_t, uint32_t, void*, int,
                            const char*, uint8_t*) {
  return 0;
}

void BM_RwBodyInFlight(benchmark::State& state) {
  plc::test::FakeHost host;
  host.registry.add_fn(plc::sys_api::name(kPlcSysApi_client_send_req), accept_and_never_finish);
  host.boot();
  static uint16_t words[120];
  static MODBUS_RW_t rw;
  MODBUS_RW_init__(&rw);
  rw.Execute = TRUE;
  rw.IsRead = TRUE;
  rw.Port = 1;
  rw.StationID = 1;
  rw.AddrType = kMbAddrType_4x;
  rw.Quantity = 120;
  set_text(&rw.IP, "127.0.0.1");
  rw.DataAddr = words;
  MODBUS_RW_body__(&rw);
  if (!rw.busy) state.SkipWithError("request not in flight");
  for (auto _ : state) {
    MODBUS_RW_body__(&rw);
    benchmark::DoNotOptimize(rw.DONE);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RwBodyInFlight);

void BM_Baseline_IdleBlockBody(benchmark::State& state) {
  static MODBUS_SET_ETH_t eth;
  MODBUS_SET_ETH_init__(&eth);
  for (auto _ : state) {
    MODBUS_SET_ETH_body__(&eth);
    benchmark::DoNotOptimize(eth.DONE);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Baseline_IdleBlockBody);

// One pymodbus server for the round-trip figures.
struct Server {
  std::unique_ptr<plc::peers::PeerProcess> process;
  int port = 0;
  static Server& get() {
    static Server s;
    if (s.process == nullptr) {
      s.process = std::make_unique<plc::peers::PeerProcess>(std::vector<std::string>{
          "/usr/bin/python3", PLC_PEERS_DIR "/modbus_server.py", "tcp"});
      const std::string line = s.process->read_line(std::chrono::seconds(10));
      if (std::sscanf(line.c_str(), "PORT %d", &s.port) != 1 ||
          !plc::peers::wait_for_tcp(s.port)) {
        s.port = 0;
      }
    }
    return s;
  }
};

constexpr auto kCycle = std::chrono::microseconds(100);

void BM_RwWordRead120RoundTrip(benchmark::State& state) {
  Server& server = Server::get();
  if (server.port == 0) return state.SkipWithError("no pymodbus server");
  plc::test::FakeHost host;
  ModbusConfig config;
  config.tcp_port = static_cast<uint16_t>(server.port);
  ModbusService service(config);
  plc::host::Registry registry;
  service.register_apis(registry);
#define PLC_BENCH_FORWARD(lib, op, Type, var, ctx, name) \
  {                                                      \
    void* context = nullptr;                             \
    void* fn = registry.find_api(name, &context);        \
    host.registry.add(name, fn, context);                \
  }
  PLC_SYS_API_MODBUS(PLC_BENCH_FORWARD)
#undef PLC_BENCH_FORWARD
  host.boot();
  static uint16_t words[120];
  static MODBUS_RW_WORD_t b;
  MODBUS_RW_WORD_init__(&b);
  b.IsRead = TRUE;
  b.Port = 1;
  b.StationId = 1;
  b.AddrType = kMbAddrType_4x;
  b.StartAddress = 0;
  b.Quantity = 120;
  b.Timeout = 1000;
  set_text(&b.IP, "127.0.0.1");
  b.Addr = words;
  for (auto _ : state) {
    // A task with a 100 us cycle: evaluate, then the service delivers between cycles.
    b.Execute = TRUE;
    const auto edge = Clock::now();
    auto next = edge;
    for (;;) {
      MODBUS_RW_WORD_body__(&b);
      if (b.Done || b.Error) break;
      service.tick(0);
      next += kCycle;
      while (Clock::now() < next) {
      }
    }
    const auto done = Clock::now();
    if (b.Error) return state.SkipWithError("transfer failed");
    state.SetIterationTime(std::chrono::duration<double>(done - edge - kCycle).count());
    b.Execute = FALSE;
    MODBUS_RW_WORD_body__(&b);
  }
  service.shutdown();
}
BENCHMARK(BM_RwWordRead120RoundTrip)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

void BM_Baseline_Mbpoll120(benchmark::State& state) {
  Server& server = Server::get();
  if (server.port == 0) return state.SkipWithError("no pymodbus server");
  for (auto _ : state) {
    const auto start = Clock::now();
    std::string out;
    const int rc = plc::peers::run_program(
        {"/usr/bin/mbpoll", "-m", "tcp", "-p", std::to_string(server.port), "-a", "1", "-0",
         "-t", "4", "-r", "0", "-c", "120", "-1", "-q", "127.0.0.1"},
        &out);
    const auto end = Clock::now();
    if (rc != 0) return state.SkipWithError("mbpoll failed");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_Baseline_Mbpoll120)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

// --- The request path against its limit --------------------------------------------------
// Limit: modbus_read_registers of the same 120 registers in a loop, on one kept connection,
// against the same local libmodbus server (BM_RequestPathLimit_PlainLoop). The path: a
// MODBUS_RW_WORD read from its rising edge to DONE, in a task whose cycles are released at
// a fixed period (busy-waited, so the figure is the path's and not the OS's sleep jitter),
// with the host's work before each cycle (what the scheduler's cycle hook does), less the
// one task period the cyclic model needs. Period 0: cycles back to back. Median and p99
// over 2000 requests are reported as counters (us).
plc::peers::LocalModbusServer& local_server() {
  static plc::peers::LocalModbusServer server;
  return server;
}

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["requests"] = static_cast<double>(us.size());
}

constexpr int kPathRequests = 2000;

void BM_RequestPathLimit_PlainLoop(benchmark::State& state) {
  auto& server = local_server();
  if (server.port() == 0) return state.SkipWithError("no local server");
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", server.port());
  if (ctx == nullptr || modbus_connect(ctx) != 0) return state.SkipWithError("no connection");
  uint16_t regs[120];
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kPathRequests; ++i) {
      const auto start = Clock::now();
      if (modbus_read_registers(ctx, 0, 120, regs) != 120) return state.SkipWithError("read");
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  modbus_close(ctx);
  modbus_free(ctx);
  report(state, us);
}
BENCHMARK(BM_RequestPathLimit_PlainLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RequestPath_EdgeToDone(benchmark::State& state) {
  auto& server = local_server();
  if (server.port() == 0) return state.SkipWithError("no local server");
  const auto period = std::chrono::microseconds(state.range(0));
  plc::test::FakeHost host;
  ModbusConfig config;
  config.tcp_port = static_cast<uint16_t>(server.port());
  ModbusService service(config);
  plc::host::Registry registry;
  service.register_apis(registry);
  for (const char* name : {"Modbus:client_send_req", "Modbus:set_serial", "Modbus:set_eth"}) {
    void* context = nullptr;
    void* fn = registry.find_api(name, &context);
    host.registry.add(name, fn, context);
  }
  host.boot();
  static uint16_t words[120];
  static MODBUS_RW_WORD_t b;
  MODBUS_RW_WORD_init__(&b);
  b.IsRead = TRUE;
  b.Port = 1;
  b.StationId = 1;
  b.AddrType = kMbAddrType_4x;
  b.Quantity = 120;
  b.Timeout = 1000;
  set_text(&b.IP, "127.0.0.1");
  b.Addr = words;
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    auto release = Clock::now();
    Clock::time_point began;
    // One cycle: the host's work before it, then the program.
    auto cycle = [&] {
      while ((began = Clock::now()) < release) {
      }
      service.tick(0);
      MODBUS_RW_WORD_body__(&b);
      release += period;
    };
    for (int i = -1; i < kPathRequests; ++i) {  // the first request connects: not counted
      b.Execute = TRUE;
      cycle();
      const auto edge = began;
      while (!b.Done && !b.Error) cycle();
      const auto done = Clock::now();
      if (b.Error) return state.SkipWithError("transfer failed");
      const double t = std::chrono::duration<double, std::micro>(done - edge - period).count();
      if (i >= 0) us.push_back(t);
      b.Execute = FALSE;
      cycle();
    }
  }
  service.shutdown();
  report(state, us);
}
BENCHMARK(BM_RequestPath_EdgeToDone)
    ->Arg(0)
    ->Arg(10)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The Modbus server's cost to the program, beside its baseline in the same run:
//  - lateness p99 of task Mast (real time, the example's 5 ms) while 8 clients poll 100
//    holding registers each as fast as they can, against the same run with no client. The
//    limit of the work is the no-client run: the server adds only a queue swap before and a
//    copy of the areas after each cycle, so the goal is at most 1.1 times its lateness;
//  - requests per second the server answers to those 8 clients.
// The task threads ask for SCHED_FIFO (as plc-host --realtime does) in both runs; where that
// is refused the figures are those of the normal policy on a shared machine.
// Each figure is one run of kSeconds, reported as counters.
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/host.h"
#include "services/modbus_server/modbus_server.h"

namespace {

using plc::host::Host;
using plc::host::HostConfig;
using plc::host::Scheduler;
using plc::host::modbus_server::ModbusServer;
using plc::host::modbus_server::ServerConfig;

constexpr double kSeconds = 3.0;

struct Run {
  uint64_t late_p99_us = 0;
  uint64_t late_p50_us = 0;
  uint64_t requests = 0;
};

Run run_host(int clients) {
  HostConfig c;
  c.image_path = PLC_EXAMPLE_IMAGE;
  c.mode = Scheduler::Mode::kReal;
  Host host(c);
  ServerConfig sc;
  sc.tcp = true;
  sc.port = 0;
  auto s = std::make_unique<ModbusServer>(sc, host.image());
  ModbusServer* server = s.get();
  host.add_service(std::move(s));
  if (!host.boot().ok) return {};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int i = 0; i < clients; ++i) {
    pollers.emplace_back([&] {
      modbus_t* m = modbus_new_tcp("127.0.0.1", server->port());
      if (m == nullptr || modbus_connect(m) != 0) return;
      uint16_t regs[100];
      while (!stop)
        modbus_read_registers(m, plc::host::modbus_server::kMarkerRegisterBase, 100, regs);
      modbus_close(m);
      modbus_free(m);
    });
  }
  // The task threads run SCHED_FIFO where permitted, as with plc-host --realtime, in both runs.
  host.scheduler().set_realtime(true);
  host.scheduler().start();
  host.scheduler().wait(host.scheduler().now_us() + static_cast<uint64_t>(kSeconds * 1e6));
  host.scheduler().request_stop();
  stop = true;
  for (auto& t : pollers) t.join();
  host.scheduler().stop();
  const auto reports = host.scheduler().reports();
  Run r;
  r.late_p99_us = reports.at(0).stats.lateness_p99_us();
  r.late_p50_us = reports.at(0).stats.lateness_p50_us();
  r.requests = server->stats().requests;
  host.shutdown();
  return r;
}

void BM_ModbusServerLateness(benchmark::State& state) {
  Run idle, loaded;
  for (auto _ : state) {
    idle = run_host(0);
    loaded = run_host(8);
  }
  state.counters["late_p99_us_no_clients"] = static_cast<double>(idle.late_p99_us);
  state.counters["late_p99_us_8_clients"] = static_cast<double>(loaded.late_p99_us);
  state.counters["late_p99_ratio"] =
      idle.late_p99_us == 0
          ? 0.0
          : static_cast<double>(loaded.late_p99_us) / static_cast<double>(idle.late_p99_us);
  state.counters["late_p50_us_8_clients"] = static_cast<double>(loaded.late_p50_us);
  state.counters["requests_per_s"] = static_cast<double>(loaded.requests) / kSeconds;
}
BENCHMARK(BM_ModbusServerLateness)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

// Modbus figures, each beside the limit of the same work in the same run (the request path
// against its limit: see BM_RequestPath_EdgeToDone below):
//  - MODBUS_RW_body__ while a request is in flight (it only looks at the request-state byte)
//    against the body of a block that has nothing to do;
//  - a 120-register read through MODBUS_RW_WORD on loopback, from the rising edge to DONE
//    with one task cycle subtracted. Its limit is one request and its response on an open
//    connection: modbus_read_registers in a loop, in the calling thread, against the same
//    pymodbus server, and against a libmodbus server that the bench runs in a thread of its
//    own (the fastest server at hand, so the figure is the client's and the socket's cost).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "iec_text.h"
#include "local_modbus_server.h"
#include "peer_process.h"
#include "services/modbus/modbus_service.h"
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
      s.process = std::make_unique<plc::peers::PeerProcess>(
          std::vector<std::string>{"/usr/bin/python3", PLC_PEERS_DIR "/modbus_server.py", "tcp"});
      const std::string line = s.process->read_line(std::chrono::seconds(10));
      if (std::sscanf(line.c_str(), "PORT %d", &s.port) != 1 || !plc::peers::wait_for_tcp(s.port)) {
        s.port = 0;
      }
    }
    return s;
  }
};

constexpr auto kCycle = std::chrono::microseconds(100);

// The host's Modbus service bound into a fake host's registry, for a client at `port`.
struct ServiceOnHost {
  explicit ServiceOnHost(int port) : service(config_for(port)) {
    service.register_apis(registry);
    for (const PlcSysApiId id :
         {kPlcSysApi_client_send_req, kPlcSysApi_set_serial, kPlcSysApi_set_eth}) {
      const char* name = plc::sys_api::name(id);
      void* context = nullptr;
      void* fn = registry.find_api(name, &context);
      host.registry.add(name, fn, context);
    }
    host.boot();
  }
  static ModbusConfig config_for(int port) {
    ModbusConfig config;
    config.tcp_port = static_cast<uint16_t>(port);
    return config;
  }
  plc::test::FakeHost host;
  ModbusService service;
  plc::host::Registry registry;
};

// A read of 120 holding registers from 127.0.0.1, station 1, into `words`.
void setup_read120(MODBUS_RW_WORD_t* b, uint16_t* words) {
  MODBUS_RW_WORD_init__(b);
  b->IsRead = TRUE;
  b->Port = 1;
  b->StationId = 1;
  b->AddrType = kMbAddrType_4x;
  b->StartAddress = 0;
  b->Quantity = 120;
  b->Timeout = 1000;
  set_text(&b->IP, "127.0.0.1");
  b->Addr = words;
}

void BM_RwWordRead120RoundTrip(benchmark::State& state) {
  Server& server = Server::get();
  if (server.port == 0) return state.SkipWithError("no pymodbus server");
  ServiceOnHost on_host(server.port);
  ModbusService& service = on_host.service;
  static uint16_t words[120];
  static MODBUS_RW_WORD_t b;
  setup_read120(&b, words);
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

// A libmodbus server on an ephemeral loopback port: 125 holding registers, one client at a
// time, answered in its own thread for the life of the bench.
struct LocalServer {
  int port = 0;
  static LocalServer& get() {
    static LocalServer s;
    static bool started = false;
    if (!started) {
      started = true;
      s.start();
    }
    return s;
  }

 private:
  void start() {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
    if (ctx == nullptr) return;
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 125, 0);
    const int listener = modbus_tcp_listen(ctx, 1);
    if (map == nullptr || listener < 0) return;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    for (int i = 0; i < 125; ++i) map->tab_registers[i] = static_cast<uint16_t>(i);
    port = ntohs(addr.sin_port);
    std::thread([ctx, map, listener] {
      int socket = listener;
      for (;;) {
        if (modbus_tcp_accept(ctx, &socket) < 0) return;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
          const int n = modbus_receive(ctx, query);
          if (n < 0) break;
          if (n > 0) modbus_reply(ctx, query, n, map);
        }
        close(modbus_get_socket(ctx));
        socket = listener;
      }
    }).detach();
  }
};

// The limit: modbus_read_registers of the same 120 registers in a loop on one connection.
void read_registers_loop(benchmark::State& state, int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr || modbus_connect(ctx) != 0) {
    if (ctx != nullptr) modbus_free(ctx);
    return state.SkipWithError("cannot connect");
  }
  modbus_set_slave(ctx, 1);
  uint16_t words[120];
  for (auto _ : state) {
    if (modbus_read_registers(ctx, 0, 120, words) != 120) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(words);
  }
  modbus_close(ctx);
  modbus_free(ctx);
}

void BM_Limit_ReadRegisters120_PymodbusServer(benchmark::State& state) {
  Server& server = Server::get();
  if (server.port == 0) return state.SkipWithError("no pymodbus server");
  read_registers_loop(state, server.port);
}
BENCHMARK(BM_Limit_ReadRegisters120_PymodbusServer)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1000);

void BM_Limit_ReadRegisters120_LibmodbusServer(benchmark::State& state) {
  LocalServer& server = LocalServer::get();
  if (server.port == 0) return state.SkipWithError("no libmodbus server");
  read_registers_loop(state, server.port);
}
BENCHMARK(BM_Limit_ReadRegisters120_LibmodbusServer)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1000);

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
  ServiceOnHost on_host(server.port());
  ModbusService& service = on_host.service;
  static uint16_t words[120];
  static MODBUS_RW_WORD_t b;
  setup_read120(&b, words);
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

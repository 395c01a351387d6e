// Lockstep virtual time: the closed-loop fixture project (PID2 reading and writing a plant
// over Modbus TCP) against a plant in a local libmodbus server that steps its model to the
// virtual time the host publishes. Three runs of 60 s of virtual time must give
// byte-identical trace CSVs and the same final values, and every transfer must end in the
// cycle after it started, however fast the simulation runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/host.h"
#include "closed_loop_project/closed_loop_project.h"
#include "local_modbus_server.h"
#include "services/modbus/modbus_service.h"

namespace {

using plc::host::Host;
using plc::host::HostConfig;
using plc::host::Scheduler;

// A tank whose level follows the inflow (the controller output, percent) with a time
// constant of 5 s, in 1 ms steps up to the instant of each request.
struct Plant {
  double level = 20.0;
  double inflow = 0.0;
  uint64_t t_us = 0;

  void on_request(uint64_t now_us, const uint8_t* q, int n, modbus_mapping_t* m) {
    while (t_us + 1000 <= now_us) {
      level += (inflow - level) * 0.001 / 5.0;
      t_us += 1000;
    }
    // Write multiple registers to register 1: the new inflow, from this instant on.
    if (n >= 15 && q[7] == 16 && q[8] == 0 && q[9] == 1) inflow = ((q[13] << 8) | q[14]) / 100.0;
    m->tab_registers[0] = static_cast<uint16_t>(level * 100.0 + 0.5);
  }
};

struct LoopRun {
  std::string csv;
  std::vector<uint8_t> last;
  uint64_t requests = 0;
};

LoopRun run_loop(uint64_t cycles) {
  LoopRun out;
  Plant plant;
  Host* host_ptr = nullptr;
  plc::peers::LocalModbusServer server(
      std::chrono::milliseconds(0), [&](const uint8_t* q, int n, modbus_mapping_t* m) {
        plant.on_request(host_ptr->scheduler().published().now_us, q, n, m);
      });
  EXPECT_NE(server.port(), 0);
  HostConfig config;
  config.image_path = PLC_CLOSED_LOOP_IMAGE;
  config.mode = Scheduler::Mode::kVirtual;
  Host host(config);
  host_ptr = &host;
  plc::host::modbus::ModbusConfig mc;
  mc.tcp_port = static_cast<uint16_t>(server.port());
  auto& service = static_cast<plc::host::modbus::ModbusService&>(
      host.add_service(std::make_unique<plc::host::modbus::ModbusService>(mc)));
  const auto boot = host.boot();
  EXPECT_TRUE(boot.ok) << boot.message;
  if (!boot.ok) return out;
  EXPECT_EQ(host.image_access().trace_reset(), 0);
  for (uint32_t i : {closed_loop::kLevel, closed_loop::kOutput, closed_loop::kReads,
                     closed_loop::kWrites, closed_loop::kErrors}) {
    EXPECT_EQ(host.image_access().trace_add_var({i, 0, 0}), 4);
  }
  out.csv = "time_us,cycles,level,output,reads,writes,errors\n";
  for (uint64_t c = 0; c < cycles; ++c) {
    if (!host.scheduler().run_cycles("Loop", 1)) break;
    std::vector<uint8_t> sample;
    EXPECT_EQ(host.image_access().trace_capture(sample), 20);
    const auto pub = host.scheduler().published();
    char row[160];
    float level, output;
    uint32_t counts[3];
    std::memcpy(&level, sample.data(), 4);
    std::memcpy(&output, sample.data() + 4, 4);
    std::memcpy(counts, sample.data() + 8, 12);
    std::snprintf(row, sizeof(row), "%llu,%llu,%a,%a,%u,%u,%u\n",
                  static_cast<unsigned long long>(pub.now_us),
                  static_cast<unsigned long long>(pub.cycles), level, output, counts[0], counts[1],
                  counts[2]);
    out.csv += row;
    out.last = sample;
  }
  out.requests = service.stats().requests;
  host.shutdown();
  return out;
}

TEST(ClosedLoopLockstep, ThreeRunsInVirtualTimeAreIdentical) {
  constexpr uint64_t kCycles = 60'000'000 / closed_loop::kIntervalUs;  // 60 s
  const LoopRun first = run_loop(kCycles);
  ASSERT_EQ(first.last.size(), 20u);
  float level;
  uint32_t reads, writes, errors;
  std::memcpy(&level, first.last.data(), 4);
  std::memcpy(&reads, first.last.data() + 8, 4);
  std::memcpy(&writes, first.last.data() + 12, 4);
  std::memcpy(&errors, first.last.data() + 16, 4);
  // Each transfer: started in one cycle, DONE in the next, Execute cleared in the third.
  EXPECT_EQ(reads, kCycles / 3);
  EXPECT_EQ(writes, kCycles / 3);
  EXPECT_EQ(errors, 0u);
  EXPECT_NEAR(level, 50.0, 2.0);  // the loop has settled on its set point
  for (int run = 2; run <= 3; ++run) {
    const LoopRun again = run_loop(kCycles);
    EXPECT_TRUE(again.csv == first.csv) << "run " << run << " differs";
    EXPECT_EQ(again.last, first.last);
    EXPECT_EQ(again.requests, first.requests);
  }
}

}  // namespace

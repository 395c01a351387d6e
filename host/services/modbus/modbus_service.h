// The host's Modbus service "Modbus": client transfers for the image's MODBUS_RW blocks and
// the serial line settings of MODBUS_SET_SERIAL.
//
// Ports: 2 ("Serial:Local_1") speaks RTU on a configured serial device or pseudo-terminal;
// 1, 3, 4 and 10 speak TCP to the address each request names, on one TCP port number.
// Each port has a worker thread that runs its requests in order; client_send_req only
// queues (it never waits on the line). Results are written into the image in tick(), which
// the scheduler calls with image entries serialised: read values first, then the request
// state, so a task never sees half a transfer.
//
// Values of set_serial: baud one of the standard rates 1200 to 230400; data bits 7 or 8, 0 =
// keep the current; stop bits 1 or 2; parity 0 none, 1 odd, 2 even (3 mark and 4 space are
// refused, as the line driver cannot make them). The node address is recorded only: the
// host is a client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modbus_link.h"
#include "services/service.h"

namespace plc::host::modbus {

struct ModbusConfig {
  std::string rtu_device;  // empty: port 2 has no line and refuses requests
  uint16_t tcp_port = 502;
  SerialSettings serial;
  int default_timeout_ms = 1000;  // for a request with time-out 0
  int max_timeout_ms = 10000;     // longer time-outs are cut, so shutdown stays bounded
  uint64_t tick_period_us = 1000;
  // Tests replace the links; by default TCP and RTU links of this build.
  std::function<std::unique_ptr<Link>(uint8_t port, const std::string& device,
                                      const SerialSettings& settings, uint16_t tcp_port)>
      make_link;
};

class ModbusService final : public Service {
 public:
  static constexpr uint8_t kSerialPort = 2;
  static constexpr size_t kMaxQueued = 64;  // per port

  explicit ModbusService(ModbusConfig config);
  ~ModbusService() override;

  void register_apis(Registry& registry) override;
  uint64_t tick_period_us() const override { return config_.tick_period_us; }
  void tick(uint64_t now_us) override;
  void shutdown() override;

  // The host functions, as the image calls them (C entries forward here).
  int send_req(uint8_t port, uint8_t station, uint8_t function, uint16_t start,
               uint32_t quantity, void* data, int timeout_ms, const char* remote,
               uint8_t* req_state);
  int set_serial(const char* peri_name, uint8_t node_addr, uint32_t baud, uint8_t data_bits,
                 uint8_t stop_bits, uint8_t parity);

  SerialSettings serial_settings() const;
  // Blocks until at least `n` ended transfers wait for the next tick, or `limit` has passed;
  // returns how many there are. For tests that wait on the workers without polling.
  size_t wait_completed(size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Request {
    Transfer transfer;
    void* data = nullptr;
    uint8_t* req_state = nullptr;
    uint8_t state = 0;
  };
  struct Worker {
    uint8_t port = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Request> queue;
    bool stop = false;
    std::thread thread;
  };

  void run_worker(Worker* worker);
  std::unique_ptr<Link> new_link(uint8_t port, const SerialSettings& settings) const;
  Worker* worker_for(uint8_t port);

  ModbusConfig config_;
  std::map<uint8_t, std::unique_ptr<Worker>> workers_;
  mutable std::mutex mutex_;  // serial settings, completed, in_flight_, shut_down_
  SerialSettings serial_;
  uint64_t serial_generation_ = 0;
  uint8_t node_addr_ = 0;
  std::vector<Request> completed_;
  mutable std::condition_variable completed_cv_;  // signalled when a transfer ends
  std::set<uint8_t*> in_flight_;
  bool started_ = false;
  bool shut_down_ = false;
};

}  // namespace plc::host::modbus

// The host's Modbus service "Modbus": client transfers for the image's MODBUS_RW blocks and
// the serial line settings of MODBUS_SET_SERIAL.
//
// Ports: 2 ("Serial:Local_1") speaks RTU on a configured serial device or pseudo-terminal;
// 1, 3, 4 and 10 speak TCP to the address each request names, on one TCP port number.
// Each port runs one transfer at a time, in the order requested (at most kMaxQueued wait).
// client_send_req never waits on the line: on a TCP port that is idle with its connection
// open it writes the request itself, without a hand-over; otherwise (first connect,
// reconnect, RTU, a port already busy) the port's worker thread sends it. The answer is
// taken by whichever comes first: the worker, which waits on the socket, or the host right
// before a task cycle, which reads a complete answer already waiting. Results are written
// into the image only before a task cycle (the scheduler's cycle hook) or in tick(), both
// with image entries serialised: read values first, then the request state, so a task
// never sees half a transfer, and an answer that arrived during a cycle is seen by the next.
//
// Virtual time (lockstep): after each cycle the scheduler lets the service settle: it waits
// in wall time until every transfer that the cycle started has ended, each bounded by its
// own time-out (a wall-time time-out is the outcome the task sees); the clock does not move
// meanwhile.
//
// A kept TCP connection that the station closed while idle is redialled once, before the
// request is sent on it or when it turns out closed before any byte of the answer; stats()
// counts these reconnects.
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

#include "core/rte/registry.h"
#include "core/scheduler/cycle_hook.h"
#include "core/service.h"
#include "services/modbus/modbus_link.h"

namespace plc::host::modbus {

struct ModbusConfig {
  std::string rtu_device;  // empty: port 2 has no line and refuses requests
  uint16_t tcp_port = 502;
  SerialSettings serial;
  int default_timeout_ms = 1000;  // for a request with time-out 0
  int max_timeout_ms = 10000;     // longer time-outs are cut, so shutdown stays bounded
  // Results are handed over before every task cycle; a tick is for a host without cycles.
  uint64_t tick_period_us = 0;
  // Tests replace the links; by default TCP and RTU links of this build.
  std::function<std::unique_ptr<Link>(uint8_t port, const std::string& device,
                                      const SerialSettings& settings, uint16_t tcp_port)>
      make_link;
};

struct ModbusStats {
  uint64_t requests = 0;      // accepted by client_send_req
  uint64_t direct_sends = 0;  // written by client_send_req itself
  uint64_t reconnects = 0;    // kept connections found closed and redialled
  uint64_t timeouts = 0;
};

class ModbusService final : public Service, public CycleHook {
 public:
  static constexpr uint8_t kSerialPort = 2;
  static constexpr size_t kMaxQueued = 64;  // per port

  explicit ModbusService(ModbusConfig config);
  ~ModbusService() override;

  void register_apis(Registry& registry) override;
  uint64_t tick_period_us() const override { return config_.tick_period_us; }
  void tick(uint64_t now_us) override;
  void shutdown() override;
  CycleHook* cycle_hook() override { return this; }
  void before_cycle(const std::string& task, uint64_t now_us) override;
  void settle(const std::string& task, uint64_t now_us) override;

  // The host functions, as the image calls them (C entries forward here).
  int send_req(uint8_t port, uint8_t station, uint8_t function, uint16_t start, uint32_t quantity,
               void* data, int timeout_ms, const char* remote, uint8_t* req_state);
  int set_serial(const char* peri_name, uint8_t node_addr, uint32_t baud, uint8_t data_bits,
                 uint8_t stop_bits, uint8_t parity);

  SerialSettings serial_settings() const;
  // Blocks until at least `n` ended transfers wait for the next tick, or `limit` has passed;
  // returns how many there are. For tests that wait on the workers without polling.
  size_t wait_completed(size_t n, std::chrono::milliseconds limit) const;
  // Waits until no accepted transfer is still on its way (ended ones may wait for delivery),
  // at most `limit` without progress; true when none is.
  bool wait_idle(std::chrono::milliseconds limit);
  ModbusStats stats() const;
  const char* stats_name() const override { return "modbus_client"; }
  std::vector<std::pair<std::string, uint64_t>> counters() const override {
    const ModbusStats s = stats();
    return {{"requests", s.requests},
            {"direct_sends", s.direct_sends},
            {"reconnects", s.reconnects},
            {"timeouts", s.timeouts}};
  }

 private:
  using SteadyClock = std::chrono::steady_clock;
  struct Request {
    Transfer transfer;
    void* data = nullptr;
    uint8_t* req_state = nullptr;
    uint8_t state = 0;
    bool retried = false;  // sent again on a new connection already
    SteadyClock::time_point deadline;
  };
  // One port. `mutex` guards the fields and is only ever held for work that does not
  // block; blocking work on the line (connect, an RTU transfer) is done by the worker
  // alone, with `worker_on_line` set, during which nobody else touches the link.
  struct Channel {
    uint8_t port = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Request> queue;
    std::unique_ptr<Request> current;  // on the wire, its answer awaited
    uint64_t generation = 0;           // of `current`
    bool worker_on_line = false;
    bool reset_line = false;     // drop the connection before its next use
    std::unique_ptr<Link> link;  // made, replaced and dropped by the worker only
    uint64_t link_serial_generation = 0;
    bool stop = false;
    std::thread thread;
  };

  void run_worker(Channel* c);
  // The worker's turn with a transfer on the wire.
  void await_answer(Channel* c, std::unique_lock<std::mutex>& lock);
  // Takes an answer already waiting on the socket (never blocks).
  void drain(Channel* c);
  void finish_locked(Channel* c, Request r, uint8_t state);
  void deliver();
  std::unique_ptr<Link> new_link(uint8_t port, const SerialSettings& settings) const;
  Channel* channel_for(uint8_t port);

  ModbusConfig config_;
  std::map<uint8_t, std::unique_ptr<Channel>> channels_;
  // serial settings, completed, in_flight_, outstanding_, stats_, shut_down_; taken after a
  // channel's mutex, never before
  mutable std::mutex mutex_;
  SerialSettings serial_;
  uint64_t serial_generation_ = 0;
  uint8_t node_addr_ = 0;
  std::vector<Request> completed_;
  mutable std::condition_variable completed_cv_;  // signalled when a transfer ends
  std::set<uint8_t*> in_flight_;
  size_t outstanding_ = 0;  // accepted, not yet ended
  ModbusStats stats_;
  bool started_ = false;
  bool shut_down_ = false;
};

}  // namespace plc::host::modbus

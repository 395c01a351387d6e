// plc-host's Modbus server: the image's located areas open to HMIs, SCADA packages and plant
// simulators over Modbus TCP (and optionally RTU), with libmodbus doing the protocol.
//
// Determinism: a client never touches the areas directly. Writes are staged in arrival order
// and applied to the areas right before the next cycle of the server's task; reads are served
// from a snapshot of the areas taken right after each cycle of that task. So a read never sees
// half a cycle, and a write acknowledged before a cycle starts is seen by that cycle.
// Forcing is unaffected: the program reads a forced variable's forced value whatever lies in
// its area.
//
// Threads: one accept thread, one thread per TCP client (at most max_clients), one for the
// RTU line. Client threads share only the published snapshot (taken by pointer under a short
// mutex) and the staging queue, so a slow or stuck client never holds up the task or another
// client.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/image/image.h"
#include "core/rte/registry.h"
#include "core/scheduler/cycle_hook.h"
#include "core/service.h"
#include "services/modbus_server/server_map.h"

namespace plc::host::modbus_server {

struct ServerConfig {
  bool tcp = false;
  std::string address = "127.0.0.1";  // IPv4
  uint16_t port = 502;                // 0: any free port (see ModbusServer::port())
  std::string rtu_device;             // empty: no RTU line
  int rtu_baud = 19200;
  char rtu_parity = 'N';  // 'N', 'E' or 'O'
  int unit = 1;           // TCP also answers unit 0 and 255 ("not used")
  std::string task;       // empty: the first task that runs a cycle
  WriteSet writes;
  uint32_t idle_timeout_ms = 60'000;  // an idle client is closed after this; 0: never
  uint32_t max_clients = 16;
  // At max_clients a new connection closes the client silent the longest: one that never sent
  // a complete request, or one whose last request is at least this old; else it is refused.
  uint32_t evict_silent_ms = 1'000;
  size_t max_pending_writes = 4096;  // beyond: exception 6 (server busy) until the next cycle
};

struct ServerStats {
  uint64_t requests = 0;
  uint64_t exceptions = 0;      // exception responses sent
  uint64_t writes_applied = 0;  // staged writes applied at cycle boundaries
  uint64_t clients_accepted = 0;
  uint64_t clients_refused = 0;  // over max_clients
  uint64_t clients_garbage = 0;  // disconnected for a malformed frame
  uint64_t clients_idle = 0;     // disconnected after idle_timeout_ms
  uint64_t clients_evicted = 0;  // closed, silent, to make room for a new client
  uint64_t frames_dropped = 0;   // function codes 128 to 255, left unanswered
  uint32_t clients_connected = 0;
};

class ModbusServer final : public Service, private CycleHook {
 public:
  ModbusServer(ServerConfig config, Image& image);
  ~ModbusServer() override;
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  // After the image is loaded and before its tasks run: lays out the tables from the area
  // sizes, takes the first snapshot, binds the listener / opens the line and starts the
  // threads. A failure names the address or device and the system's error text.
  Status open();
  // At boot: picks the task (the first registered one unless configured; an unknown name is
  // an error about the setting "task" that lists the tasks), then open().
  Status after_start(const Scheduler& scheduler) override;
  uint16_t port() const { return bound_port_; }  // the bound TCP port, after open()
  const std::vector<Window>& windows() const { return windows_; }
  const std::string& task() const { return config_.task; }

  void register_apis(Registry& registry) override { (void)registry; }
  CycleHook* cycle_hook() override { return this; }
  // The exception state: reads show the areas as they are now (the outputs in their safe
  // state); every write is refused with exception 4 (server device failure).
  void on_exception() override;
  void shutdown() override;
  std::string summary() const override;

  ServerStats stats() const;
  // For tests: the snapshots made so far. Only snapshots that a client still shows, the
  // published one and the one being written are held, so this stays at clients + 2 at most
  // however many cycles run.
  size_t snapshot_pool_size() const;
  const char* stats_name() const override { return "modbus_server"; }
  std::vector<std::pair<std::string, uint64_t>> counters() const override;

  // One request read from `fd` (a socket) and answered there exactly as a TCP client's thread
  // does; for the fuzz harness, which feeds frames through a socket pair. False when a client
  // thread would drop the connection.
  bool serve_one_tcp(int fd);

 private:
  // Applies the staged writes before, and takes the snapshot after, each cycle of the task.
  void before_cycle(const std::string& task, uint64_t now_us) override;
  void after_cycle(const std::string& task, uint64_t now_us) override;

  struct Snapshot {
    std::vector<uint8_t> inputs, markers, outputs;
    uint64_t time_us = 0;
    uint32_t cycles = 0;
    uint16_t state = 0;  // 1: the exception state
    const std::vector<uint8_t>& of(Area a) const {
      return a == Area::kInputs ? inputs : a == Area::kMarkers ? markers : outputs;
    }
  };
  struct PendingWrite {
    Area area;
    bool bits;
    uint32_t first;  // bit address or word index in the area
    std::vector<uint16_t> values;
  };
  struct Connection;
  struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> evicted{false};
    std::atomic<bool> requested{false};       // has sent a complete request
    std::atomic<int64_t> last_request_ms{0};  // monotonic; the accept time before one
  };
  // Under clients_mutex_: the client to close for a newcomer at the limit, or null.
  Client* silent_victim(int64_t now_ms);

  void take_snapshot(uint64_t now_us, uint32_t cycles);
  std::shared_ptr<const Snapshot> snapshot() const;
  void accept_loop();
  enum class Step : uint8_t { kAnswered, kIgnored, kClosed, kGarbage, kIdle };
  Step step_tcp(Connection& conn, int fd, Client* client = nullptr);
  Step step_unsupported(int fd, const uint8_t* head);
  void client_loop(Client* client);
  void rtu_loop();
  // One request on `conn`: picks the window, refuses writes outside the writable ranges, has
  // libmodbus answer, stages what a write changed, sends the answer to `fd` (a socket, or
  // the serial line). False when the answer could not be sent.
  bool serve(Connection& conn, int fd, bool socket, const uint8_t* req, int length);
  void reap_clients(bool all);

  ServerConfig config_;
  Image& image_;
  std::vector<Window> windows_;
  uint16_t bound_port_ = 0;
  bool opened_ = false;
  uint32_t cycles_ = 0;  // cycles of the server's task
  std::atomic<bool> exception_{false};

  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const Snapshot> snapshot_;
  // Every snapshot ever made (a few: one per client holding an old one, plus the current);
  // use_count() 1 means nobody else holds it, read under snapshot_mutex_, where clients take
  // theirs.
  std::vector<std::shared_ptr<Snapshot>> pool_;

  std::mutex pending_mutex_;
  std::vector<PendingWrite> pending_;

  mutable std::mutex stats_mutex_;
  ServerStats stats_;

  std::atomic<bool> stop_{false};
  int listen_fd_ = -1;
  void* listen_ctx_ = nullptr;  // modbus_t of the listener
  void* rtu_ctx_ = nullptr;     // modbus_t of the RTU line
  std::thread accept_thread_;
  std::thread rtu_thread_;
  std::mutex clients_mutex_;
  std::list<Client> clients_;
  std::unique_ptr<Connection> probe_;  // serve_one_tcp's
};

}  // namespace plc::host::modbus_server

// A Modbus TCP server on libmodbus in a thread of the test (or bench) process, on a free
// loopback port: 1000 coils, discrete inputs, holding and input registers from address 0.
// It can close connections that stay idle, as many stations do, and lets a plant model
// look at every request before it is answered.
#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace plc::peers {

class LocalModbusServer {
 public:
  // Called with the tables locked before each request is answered: the request frame
  // (function code at index 7) and the tables.
  using OnRequest = std::function<void(const uint8_t* request, int length, modbus_mapping_t*)>;

  explicit LocalModbusServer(std::chrono::milliseconds idle_close = std::chrono::milliseconds(0),
                             OnRequest on_request = nullptr);
  ~LocalModbusServer();
  LocalModbusServer(const LocalModbusServer&) = delete;
  LocalModbusServer& operator=(const LocalModbusServer&) = delete;

  int port() const { return port_; }  // 0 when it could not listen
  // Connections accepted and connections this server closed for idleness so far.
  int accepted() const { return accepted_; }
  int idle_closed() const { return idle_closed_; }
  // Requests answered so far (counted once the answer is on its way).
  int answered() const { return answered_; }
  // Runs `f` on the tables with the server held.
  void with_tables(const std::function<void(modbus_mapping_t*)>& f);

 private:
  void run();

  std::chrono::milliseconds idle_close_;
  OnRequest on_request_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> idle_closed_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace plc::peers

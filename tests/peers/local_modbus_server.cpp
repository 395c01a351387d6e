/*
 * Serves Modbus TCP from one thread, which polls the listener and the connected sockets and points
 * a single libmodbus context at whichever socket is ready. The constructor starts that thread as
 * its last step, so the tables and port_ are set before run() begins. The mutex is held both while
 * a request is answered and while with_tables() runs, so neither sees the tables half changed.
 */
#include "local_modbus_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <vector>

namespace plc::peers {

LocalModbusServer::LocalModbusServer(std::chrono::milliseconds idle_close, OnRequest on_request)
    : idle_close_(idle_close), on_request_(std::move(on_request)) {
  ctx_ = modbus_new_tcp("127.0.0.1", 0);
  map_ = modbus_mapping_new(1000, 1000, 1000, 1000);
  if (ctx_ == nullptr || map_ == nullptr) return;
  for (int i = 0; i < 1000; ++i) {
    // Known contents for the tests: input bits 0, 3, 6 and so on are on, and input register 119
    // reads 1119.
    map_->tab_input_bits[i] = i % 3 == 0 ? 1 : 0;
    map_->tab_input_registers[i] = static_cast<uint16_t>(1000 + i);
  }
  listen_fd_ = modbus_tcp_listen(ctx_, 8);
  if (listen_fd_ < 0) return;
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

LocalModbusServer::~LocalModbusServer() {
  stop_ = true;
  // run() uses the listener, the tables and the context, so the thread must end before they are
  // released.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (map_ != nullptr) modbus_mapping_free(map_);
  if (ctx_ != nullptr) modbus_free(ctx_);
}

void LocalModbusServer::with_tables(const std::function<void(modbus_mapping_t*)>& f) {
  std::lock_guard<std::mutex> lock(mutex_);
  f(map_);
}

void LocalModbusServer::run() {
  using Clock = std::chrono::steady_clock;
  std::map<int, Clock::time_point> clients;  // socket, time of its last request
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!stop_) {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    for (const auto& [fd, last] : clients) fds.push_back({fd, POLLIN, 0});
    // The 5 ms limit bounds how long stop_ and the idle check wait when no socket stirs.
    if (::poll(fds.data(), fds.size(), 5) < 0) continue;
    const auto now = Clock::now();
    if ((fds[0].revents & POLLIN) != 0) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) {
        clients[fd] = now;
        ++accepted_;
      }
    }
    // Entry 0 is the listener; a client accepted above joins the poll set on the next pass.
    for (size_t i = 1; i < fds.size(); ++i) {
      const int fd = fds[i].fd;
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        modbus_set_socket(ctx_, fd);
        const int n = modbus_receive(ctx_, query);
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (on_request_) on_request_(query, n, map_);
          modbus_reply(ctx_, query, n, map_);
          ++answered_;
          clients[fd] = Clock::now();
        } else if (n < 0) {
          ::close(fd);
          clients.erase(fd);
        }
        continue;
      }
      if (idle_close_.count() > 0 && now - clients[fd] >= idle_close_) {
        ::close(fd);
        clients.erase(fd);
        ++idle_closed_;
      }
    }
  }
  for (const auto& [fd, last] : clients) ::close(fd);
}

}  // namespace plc::peers

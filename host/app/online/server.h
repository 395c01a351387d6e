// The online service's Unix domain socket: JSON-RPC 2.0, one JSON message per line, on a
// Boost.Asio io_context that one thread of plc-host runs. The socket's directory is 0700 and
// the socket 0600; a stale socket of a dead host is replaced, a live one refused. At most 16
// clients, at most 1 MiB a request line.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "app/online/dispatcher.h"
#include "core/status/status.h"

namespace plc::host::online {

constexpr size_t kMaxClients = 16;
constexpr size_t kMaxRequestBytes = 1024 * 1024;

// $XDG_RUNTIME_DIR/plc-host/<image>.sock, or /tmp/plc-host-<uid>/<image>.sock without it.
std::string default_socket_path(const std::string& image_name);
// "app_image" from "/path/app_image.so".
std::string image_name_of(const std::string& image_path);

class UnixServer {
 public:
  UnixServer(boost::asio::io_context& io, Dispatcher& dispatcher);
  ~UnixServer();
  // Creates the directory when it is the default one, binds and listens; a failure names the
  // path and the system's error.
  Status listen(const std::string& path, bool create_dir);
  // Stops accepting, closes every client after its queued replies are written; the
  // io_context then runs out of work. Call on the io thread (or before it runs).
  void close();
  size_t clients() const;
  const std::string& path() const { return path_; }

 private:
  class Session;
  struct State;
  void accept();

  boost::asio::io_context& io_;
  Dispatcher& dispatcher_;
  std::shared_ptr<State> state_;
  std::string path_;
};

}  // namespace plc::host::online

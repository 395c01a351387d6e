// The monitor page's endpoint in plc-host: the HTTP and WebSocket server on the online
// service's io_context, each WebSocket a Peer of the same dispatcher as the Unix socket's
// clients, with the same bounded queue (oldest notifications dropped and counted).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/http/http_server.h"
#include "app/online/dispatcher.h"

namespace plc::host {

class WebMonitor final : public http::MessageHandler {
 public:
  WebMonitor(online::Dispatcher& dispatcher, http::HttpConfig config);
  ~WebMonitor() override;

  // Binds; an empty string or what failed.
  Status start() { return server_.start(); }
  void stop() { server_.stop(); }
  size_t clients() const { return server_.websockets(); }
  const http::HttpServer& server() const { return server_; }

  void on_message(const std::shared_ptr<http::Connection>& connection,
                  std::string_view text) override;
  void on_close(const http::Connection* connection) override;

 private:
  class WsPeer;
  online::Dispatcher& dispatcher_;
  http::HttpServer server_;
  std::map<const http::Connection*, std::shared_ptr<WsPeer>> peers_;  // io thread only
};

// Where the token file goes: beside the online socket, "<image>.http" for "<image>.sock".
std::string token_file_beside(const std::string& socket_path);

}  // namespace plc::host

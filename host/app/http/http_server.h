// The monitor's HTTP and WebSocket endpoint (Boost.Beast on a caller's Boost.Asio loop): the
// page's static files from a read-only web root, and a WebSocket at /ws whose text messages go
// to a MessageHandler, the online service's dispatcher in plc-host. Nothing is served without
// the token: the URL that start() returns carries it once, the page then holds it in an
// HttpOnly, SameSite=Strict cookie.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/http/http_access.h"

namespace plc::host::http {

// One WebSocket client, as the handler sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Queues one text message (see SendQueue). Callable from any thread; never blocks.
  virtual void send(std::string text) = 0;
  // `n` messages meant for the client were given up before send(); the queue may report them.
  virtual void dropped(uint64_t n) { (void)n; }
  // True while the queue says that more messages of the droppable kind would only replace
  // older ones (see SendQueue::congested); callable from any thread.
  virtual bool congested() const { return false; }
};

// What waits to be sent to one client. push() returns false when the client is to be
// disconnected (it reads nothing while more piles up); a queue may also drop what it can lose.
class SendQueue {
 public:
  virtual ~SendQueue() = default;
  virtual bool push(std::string text) = 0;
  virtual bool empty() const = 0;
  virtual std::string pop() = 0;                 // not empty
  virtual void dropped(uint64_t n) { (void)n; }  // see Connection::dropped
  virtual bool congested() const { return false; }
};

// Called on the loop's thread, one call at a time per connection.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void on_message(const std::shared_ptr<Connection>& connection, std::string_view text) = 0;
  // The connection is gone; on_message is not called for it again.
  virtual void on_close(const Connection* connection) = 0;
};

struct HttpConfig {
  ListenAddress listen;
  bool allow_remote = false;            // needed for an address outside loopback
  std::string web_root;                 // the build's copy of web/
  std::string token;                    // empty: a fresh random one
  size_t max_frame_bytes = 1 << 20;     // one WebSocket message from a client
  size_t max_queued_bytes = 16u << 20;  // waiting to be sent to one client
  size_t max_connections = 32;          // authenticated, HTTP and WebSocket together
  size_t max_websockets = 16;           // of those, upgraded; more get 503
  // Connections that have not yet shown the token have slots of their own: at most this many
  // (a new one beyond closes the oldest), each with unauthenticated_timeout to send a complete
  // request, and closed after a refusal.
  size_t max_unauthenticated = 64;
  std::chrono::seconds unauthenticated_timeout{3};
  // Each WebSocket's queue; empty: first in, first out, up to max_queued_bytes.
  std::function<std::unique_ptr<SendQueue>()> make_queue;
  std::chrono::seconds request_timeout{30};
};

class HttpServer {
 public:
  static constexpr const char* kContentSecurityPolicy = "default-src 'self'";
  static constexpr const char* kWebSocketPath = "/ws";

  HttpServer(boost::asio::io_context& io, MessageHandler& handler, HttpConfig config);
  // Stops; the loop must no longer run handlers of this server (stopped, or drained after stop).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Checks the address (outside loopback only with allow_remote), makes the token if the
  // config has none, binds and starts accepting. A failure names the address and, in
  // setting(), the config's field it is about ("listen", "allow_remote", "web_root", "token").
  Status start();
  // Closes the listener and every connection. Callable from any thread.
  void stop();

  uint16_t port() const;             // the bound port, after start()
  size_t websockets() const;         // open WebSocket connections
  const std::string& token() const;  // after start()
  // http://ADDR:PORT/?token=TOKEN
  std::string url() const;

  struct State;  // shared with the connections, which may outlive a stop()

 private:
  std::shared_ptr<State> state_;
};

// The token kept beside the online socket: reused when the file is a regular file of ours with
// mode 0600 holding a well-formed token (so a page left open reconnects after a restart of the
// host), else empty.
std::string read_token_file(const std::string& path);
// Writes the URL (with its token) to `path` with mode 0600, replacing the file. Returns an empty
// string or what failed.
std::string write_token_file(const std::string& path, const std::string& url);

}  // namespace plc::host::http

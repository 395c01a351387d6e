#include "app/web_monitor.h"

namespace plc::host {
namespace {

// The online service's queue behind the WebSocket: replies are kept, the oldest
// notifications give way, and a client that never reads is disconnected.
class OnlineQueue final : public http::SendQueue {
 public:
  explicit OnlineQueue(std::shared_ptr<online::ServiceCounters> counters)
      : queue_(std::move(counters)) {}
  bool push(std::string text) override { return queue_.push(std::move(text)); }
  bool empty() const override { return queue_.empty(); }
  std::string pop() override { return queue_.pop(); }
  void dropped(uint64_t n) override { queue_.add_dropped(n); }
  bool congested() const override { return queue_.congested(); }

 private:
  online::OutboundQueue queue_;
};

}  // namespace

// The dispatcher keeps Peers by shared_ptr (subscriptions by weak_ptr); the connection may be
// gone before the dispatcher lets go of its Peer, so the Peer holds it weakly.
class WebMonitor::WsPeer final : public online::Peer {
 public:
  explicit WsPeer(std::weak_ptr<http::Connection> c) : connection_(std::move(c)) {}
  void send(std::string message) override {
    if (auto c = connection_.lock()) c->send(std::move(message));
  }
  void dropped(uint64_t n) override {
    if (auto c = connection_.lock()) c->dropped(n);
  }
  bool congested() const override {
    auto c = connection_.lock();
    return c && c->congested();
  }

 private:
  std::weak_ptr<http::Connection> connection_;
};

WebMonitor::WebMonitor(online::Dispatcher& dispatcher, http::HttpConfig config)
    : dispatcher_(dispatcher), server_(dispatcher.io(), *this, [&config, &dispatcher] {
        config.make_queue = [counters = dispatcher.counters()] {
          return std::make_unique<OnlineQueue>(counters);
        };
        return std::move(config);
      }()) {}

WebMonitor::~WebMonitor() { server_.stop(); }

void WebMonitor::on_message(const std::shared_ptr<http::Connection>& connection,
                            std::string_view text) {
  auto& peer = peers_[connection.get()];
  if (!peer) peer = std::make_shared<WsPeer>(connection);
  dispatcher_.handle(peer, text);
}

void WebMonitor::on_close(const http::Connection* connection) {
  auto it = peers_.find(connection);
  if (it == peers_.end()) return;
  dispatcher_.detach(it->second.get());
  peers_.erase(it);
}

std::string token_file_beside(const std::string& socket_path) {
  const size_t slash = socket_path.rfind('/');
  const size_t dot = socket_path.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_ext ? socket_path.substr(0, dot) : socket_path) + ".http";
}

}  // namespace plc::host

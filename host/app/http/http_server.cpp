/*
 * Accepts TCP connections and takes each from an unproven HTTP session to file replies or a
 * WebSocket. State::do_accept() gives a new socket its own strand and an HttpSession, whose
 * on_read() checks framing, Host and token in that order before it looks at method or path. An
 * accepted upgrade moves the socket into a WsSession, which passes text to the MessageHandler and
 * writes queued messages one at a time. State is shared by all of them; its mutex guards the
 * connection tables because sessions run on different strands. start() fills in the port, root and
 * token that sessions read, so accepting begins last.
 */
#include "app/http/http_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace plc::host::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Bounds what a peer can make the parser buffer before its token is checked; a longer header is a
// parse error and gets a 400.
constexpr size_t kHeaderLimit = 8 * 1024;
// read_below() loads a file whole into memory, so a larger one is treated as absent and gets a
// 404. 8u << 20 is 8,388,608 bytes, and a file of exactly that size still passes.
constexpr size_t kMaxFileBytes = 8u << 20;

// First in, first out, bounded in bytes.
class ByteQueue final : public SendQueue {
 public:
  explicit ByteQueue(size_t max) : max_(max) {}
  bool push(std::string text) override {
    // Tested before anything changes, so a refused message leaves the queue as it was. With max_
    // 100 and 90 bytes waiting, 10 more fit and 11 are refused, on which WsSession::enqueue()
    // closes the connection.
    if (bytes_ + text.size() > max_) return false;
    bytes_ += text.size();
    items_.push_back(std::move(text));
    return true;
  }
  bool empty() const override { return items_.empty(); }
  // The queue must not be empty. The message stops counting towards max_ as soon as it is taken,
  // even while it is still being written.
  std::string pop() override {
    std::string t = std::move(items_.front());
    items_.pop_front();
    bytes_ -= t.size();
    return t;
  }

 private:
  size_t max_;
  size_t bytes_ = 0;
  std::deque<std::string> items_;
};

// What every live connection offers the server when it stops.
class Closable {
 public:
  virtual ~Closable() = default;
  // Called from other threads and strands, so both implementations post the socket work to the
  // connection's own executor and return without waiting.
  virtual void close_now() = 0;
};

}  // namespace

// Sessions and posted handlers hold a shared_ptr to this, so it can outlive the HttpServer; io and
// handler are plain references and must outlive them all. Port, loopback, root and the token are
// written by start() before accepting begins and only read by the sessions, which is why they need
// no lock.
struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::io_context& io_in, MessageHandler& handler_in, HttpConfig config_in)
      : io(io_in),
        handler(handler_in),
        config(std::move(config_in)),
        acceptor(asio::make_strand(io)) {}

  asio::io_context& io;
  MessageHandler& handler;
  HttpConfig config;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  bool loopback = true;
  std::string root;  // real path of the web root

  std::mutex mutex;  // guards the fields below; connections live on strands of their own
  bool stopped = false;
  // The raw pointer is only a key. The weak one lets stop() skip a connection that is already
  // being destroyed.
  std::unordered_map<Closable*, std::weak_ptr<Closable>> live;  // have shown the token
  // Still proving themselves, oldest first; kept apart so that they never take the slots of
  // authenticated peers.
  std::list<std::pair<Closable*, std::weak_ptr<Closable>>> unproven;
  // Counts slots from reserve_websocket(), taken before the handshake, until remove_websocket()
  // gives them back.
  size_t websockets = 0;

  // A new connection starts unproven; at the limit the oldest unproven one gives way. False
  // when stopped: the caller closes the connection at once.
  bool add(const std::shared_ptr<Closable>& c) {
    // Declared outside the locked block so that close_now() is called, and perhaps the last
    // reference dropped, with the mutex free.
    std::shared_ptr<Closable> evicted;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped) return false;
      // With a limit of 64, the 65th connection pushes out the oldest. The test for an empty list
      // keeps a limit of 0 from calling front() on nothing.
      if (unproven.size() >= config.max_unauthenticated && !unproven.empty()) {
        evicted = unproven.front().second.lock();
        unproven.pop_front();
      }
      unproven.emplace_back(c.get(), c);
    }
    if (evicted) evicted->close_now();
    return true;
  }
  // The connection showed the token: it moves to the authenticated slots. False when they
  // are full.
  bool authenticate(Closable* c) {
    std::lock_guard<std::mutex> lock(mutex);
    // Later requests on a kept-alive connection come through here again and keep the slot they
    // have.
    if (live.count(c) != 0) return true;
    if (live.size() >= config.max_connections) return false;
    for (auto it = unproven.begin(); it != unproven.end(); ++it) {
      if (it->first == c) {
        live.emplace(c, it->second);
        unproven.erase(it);
        return true;
      }
    }
    return false;  // evicted meanwhile
  }
  void remove(Closable* c) {
    std::lock_guard<std::mutex> lock(mutex);
    // The connection may be in either table or, after an eviction, in neither; both removals
    // tolerate that.
    live.erase(c);
    unproven.remove_if([c](const auto& e) { return e.first == c; });
  }
  // False when there are as many WebSockets as allowed; else one more is counted.
  bool reserve_websocket() {
    std::lock_guard<std::mutex> lock(mutex);
    if (websockets >= config.max_websockets) return false;
    ++websockets;
    return true;
  }
  // Hands a connection from its HTTP session to its WebSocket session.
  void upgrade(Closable* from, const std::shared_ptr<Closable>& to) {
    std::lock_guard<std::mutex> lock(mutex);
    // Both steps happen under one lock, so no other connection can take the slot between them.
    live.erase(from);
    live.emplace(to.get(), to);
  }
  void remove_websocket(Closable* c) {
    std::lock_guard<std::mutex> lock(mutex);
    live.erase(c);
    --websockets;
  }
  void do_accept();
};

namespace {

using Request = bhttp::request<bhttp::empty_body>;
using Response = bhttp::response<bhttp::string_body>;

// The start URL carries the token in its query: no-store and no-referrer keep browsers from
// storing the response or passing that URL on in a Referer header.
void add_common_headers(Response& res) {
  res.set("Content-Security-Policy", HttpServer::kContentSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set(bhttp::field::cache_control, "no-store");
}

Response text_response(const Request& req, bhttp::status status, std::string text) {
  Response res{status, req.version()};
  add_common_headers(res);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(text);
  // Sets Content-Length from the body, so the body has to be in place first.
  res.prepare_payload();
  return res;
}

// Reads a file below `root` (a real path); nullopt unless it is a regular file that resolves
// inside the root.
std::optional<std::string> read_below(const std::string& root, const std::string& relative) {
  const std::string joined = root + "/" + relative;
  char resolved[PATH_MAX];
  // Resolves symbolic links before the prefix test, so a link below the root that points outside
  // is judged by its real target. A missing file fails here too.
  if (::realpath(joined.c_str(), resolved) == nullptr) return std::nullopt;
  const std::string real(resolved);
  // The slash belongs to the comparison: with the root /srv/web, the path /srv/web2/a matches in
  // the first eight characters but not in the ninth.
  if (real.compare(0, root.size() + 1, root + "/") != 0) return std::nullopt;
  const int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // Type and size come from the open descriptor, so they describe the very file that is read
  // below.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) <= kMaxFileBytes) {
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // read() may return less than asked for. A file that shrinks meanwhile ends the loop early and
    // yields nullopt, not a truncated body.
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == data.size()) out = std::move(data);
  }
  ::close(fd);
  return out;
}

// Runs on the socket's strand, so its flags need no lock: send(), dropped() and close_now() post
// to the strand, and congested() reads an atomic. Each pending operation holds a shared_ptr, which
// keeps the session alive until its last handler has run.
class WsSession final : public Connection,
                        public Closable,
                        public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::shared_ptr<HttpServer::State> state)
      : ws_(std::move(socket)),
        state_(std::move(state)),
        queue_(state_->config.make_queue
                   ? state_->config.make_queue()
                   : std::make_unique<ByteQueue>(state_->config.max_queued_bytes)) {}

  void run(Request req) {
    // The WebSocket stream brings its own timeouts; the timer of the tcp_stream below would
    // interfere with them.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.idle_timeout = std::chrono::seconds(30);  // a ping at half of it; no pong closes
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(state_->config.max_frame_bytes);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set("Content-Security-Policy", HttpServer::kContentSecurityPolicy);
    }));
    // The handshake answers the request that HttpSession has already parsed, so it is not read
    // from the socket again.
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
  }

  void send(std::string text) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), t = std::move(text)]() mutable {
      self->enqueue(std::move(t));
    });
  }

  void dropped(uint64_t n) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), n] { self->queue_->dropped(n); });
  }
  bool congested() const override { return congested_; }

  void close_now() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return finish();
    // enqueue() does not write before open_ is set; messages queued during the handshake start
    // from here.
    open_ = true;
    if (!queue_->empty()) do_write();
    do_read();
  }

  void do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, size_t) {
    if (ec) return finish();
    if (!ws_.got_text()) {
      // The protocol is JSON text; binary frames are a client's mistake.
      ws_.async_close(websocket::close_reason(websocket::close_code::unknown_data, "text only"),
                      [self = shared_from_this()](beast::error_code) { self->finish(); });
      return;
    }
    // Copied out and consumed before the next read, which would otherwise append its message to
    // this one.
    const std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    state_->handler.on_message(shared_from_this(), text);
    do_read();
  }

  void enqueue(std::string text) {
    if (finished_) return;
    if (!queue_->push(std::move(text))) {
      // A client that reads nothing would hold memory without bound.
      close_now();
      return;
    }
    congested_ = queue_->congested();
    // Beast allows one outstanding write per stream. While one runs, the message just waits, and
    // on_write() picks it up.
    if (open_ && !writing_) do_write();
  }

  void do_write() {
    writing_ = true;
    // current_ owns the bytes until on_write() runs, since asio::buffer() only points at them.
    current_ = queue_->pop();
    congested_ = queue_->congested();
    ws_.text(true);
    ws_.async_write(asio::buffer(current_),
                    beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, size_t) {
    writing_ = false;
    if (ec) return finish();
    if (!queue_->empty()) do_write();
  }

  void finish() {
    // A failed read and a failed write can both end here; without the flag the WebSocket count
    // would be lowered twice.
    if (finished_) return;
    finished_ = true;
    state_->handler.on_close(this);
    state_->remove_websocket(this);
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::shared_ptr<HttpServer::State> state_;
  std::unique_ptr<SendQueue> queue_;
  std::string current_;                 // being written
  std::atomic<bool> congested_{false};  // the queue's, for other threads
  bool writing_ = false;
  bool open_ = false;
  bool finished_ = false;
};

// Loops through do_read(), on_read(), reply() and on_write() for as long as keep-alive holds. The
// pending operation's handler is what keeps the session alive, as the tables hold only weak
// pointers.
class HttpSession final : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<HttpServer::State> state)
      : stream_(std::move(socket)), state_(std::move(state)) {}

  void run() {
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
  }

  void close_now() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.socket().close(ec);
    });
  }

 private:
  void do_read() {
    // A Beast parser handles a single message, so each request needs a new one. buffer_ stays,
    // because it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(0);
    // The whole request within the deadline, however slowly its bytes drip in.
    stream_.expires_after(authenticated_ ? state_->config.request_timeout
                                         : state_->config.unauthenticated_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, size_t) {
    if (ec) {
      // A request Beast could not parse gets its 400; a timeout or an end of input, nothing.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        Request bad;
        bad.version(11);
        return refuse(text_response(bad, bhttp::status::bad_request, "bad request\n"));
      }
      return close();
    }
    Request& req = parser_->get();
    // One framing only: a second Host, Content-Length or Transfer-Encoding, or a coding other
    // than chunked, lets two readers of the stream disagree on where a request ends. (The
    // parser has taken the blanks around a field's value off already.)
    if (req.count(bhttp::field::host) > 1 || req.count(bhttp::field::content_length) > 1 ||
        req.count(bhttp::field::transfer_encoding) > 1 ||
        (req.count(bhttp::field::transfer_encoding) == 1 &&
         !beast::iequals(req[bhttp::field::transfer_encoding], "chunked"))) {
      return refuse(text_response(req, bhttp::status::bad_request, "bad request framing\n"));
    }
    const std::string host(req[bhttp::field::host]);
    if (!host_allowed(host, state_->port, state_->loopback)) {
      return refuse(text_response(req, bhttp::status::forbidden, "unknown Host\n"));
    }
    const Target target = split_target(req.target());
    const std::string& token = state_->config.token;
    const auto query_token = query_value(target.query, "token");
    const auto cookie_token = cookie_value(req[bhttp::field::cookie], cookie_name(state_->port));
    const bool by_query = query_token && token_equal(*query_token, token);
    const bool by_cookie = cookie_token && token_equal(*cookie_token, token);
    // A readable token in the query decides alone: a wrong one is refused even if the cookie is
    // right.
    if (!(by_query || (!query_token && by_cookie))) {
      return refuse(text_response(req, bhttp::status::unauthorized,
                                  "401 Unauthorized: open the URL with ?token=... that plc-host "
                                  "printed at start\n"));
    }
    // Also fails for a connection that was evicted from the unproven list while its request was
    // being read.
    if (!state_->authenticate(this)) {
      return refuse(
          text_response(req, bhttp::status::service_unavailable, "too many connections\n"));
    }
    authenticated_ = true;
    if (websocket::is_upgrade(req)) {
      if (target.path != HttpServer::kWebSocketPath) {
        return reply(text_response(req, bhttp::status::not_found, "not found\n"));
      }
      if (!origin_allowed(req[bhttp::field::origin], host)) {
        return reply(text_response(req, bhttp::status::forbidden, "foreign Origin\n"));
      }
      // Reserved after all other checks, because only a WsSession gives the slot back.
      if (!state_->reserve_websocket()) {
        return reply(
            text_response(req, bhttp::status::service_unavailable, "too many WebSocket clients\n"));
      }
      stream_.expires_never();
      auto ws = std::make_shared<WsSession>(stream_.release_socket(), state_);
      state_->upgrade(this, ws);
      ws->run(parser_->release());
      return;
    }
    if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
      Response res = text_response(req, bhttp::status::method_not_allowed, "GET or HEAD only\n");
      res.set(bhttp::field::allow, "GET, HEAD");
      return reply(std::move(res));
    }
    if (by_query) {
      // Out of the address bar and the history: the cookie carries the token from now on.
      Response res = text_response(req, bhttp::status::see_other, "");
      // The path and any other parameters are dropped; the browser asks for / next, this time with
      // the cookie.
      res.set(bhttp::field::location, "/");
      res.set(bhttp::field::set_cookie,
              cookie_name(state_->port) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      return reply(std::move(res));
    }
    const auto file = relative_file(target.path);
    if (!file) return reply(text_response(req, bhttp::status::bad_request, "bad path\n"));
    auto data = read_below(state_->root, *file);
    if (!data) return reply(text_response(req, bhttp::status::not_found, "not found\n"));
    Response res{bhttp::status::ok, req.version()};
    add_common_headers(res);
    res.set(bhttp::field::content_type, mime_type(*file));
    res.keep_alive(req.keep_alive());
    if (req.method() == bhttp::verb::head) {
      // HEAD reports the length that GET would send. prepare_payload() would set it to 0 from the
      // empty body.
      res.content_length(data->size());
    } else {
      res.body() = std::move(*data);
      res.prepare_payload();
    }
    reply(std::move(res));
  }

  // Answers and closes: a refused peer gets no second request on this connection.
  void refuse(Response res) {
    res.keep_alive(false);
    reply(std::move(res));
  }

  void reply(Response res) {
    // The asynchronous write refers to the response, so it must be a member, and on_write() still
    // needs its keep-alive flag.
    res_ = std::move(res);
    bhttp::async_write(stream_, res_,
                       beast::bind_front_handler(&HttpSession::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, size_t) {
    if (ec || !res_.keep_alive()) return close();
    do_read();
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
    state_->remove(this);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<HttpServer::State> state_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  Response res_;
  bool authenticated_ = false;
};

}  // namespace

void HttpServer::State::do_accept() {
  // The session inherits this new strand as its executor: handlers of one connection never run
  // side by side, those of different connections may.
  acceptor.async_accept(
      asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
        if (ec) {
          if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
          return self->do_accept();  // a failed accept (no descriptors) is not the end
        }
        auto session = std::make_shared<HttpSession>(std::move(s), self);
        if (self->add(session)) {
          session->run();
        } else {
          session->close_now();
        }
        self->do_accept();
      });
}

HttpServer::HttpServer(asio::io_context& io, MessageHandler& handler, HttpConfig config)
    : state_(std::make_shared<State>(io, handler, std::move(config))) {}

HttpServer::~HttpServer() { stop(); }

Status HttpServer::start() {
  State& s = *state_;
  const std::string where = s.config.listen.address + ":" + std::to_string(s.config.listen.port);
  s.loopback = is_loopback_address(s.config.listen.address);
  if (!s.loopback && !s.config.allow_remote) {
    return Status::error(where + ": an address outside loopback is refused without allow_remote",
                         "allow_remote");
  }
  char resolved[PATH_MAX];
  if (::realpath(s.config.web_root.c_str(), resolved) == nullptr) {
    return Status::error("web root " + s.config.web_root + ": " + std::strerror(errno), "web_root");
  }
  s.root = resolved;
  if (s.config.token.empty()) {
    Result<std::string> token = make_token();
    if (!token.ok()) return Status::error("token: " + token.status().message(), "token");
    s.config.token = std::move(token.value());
  }
  beast::error_code ec;
  const auto address = asio::ip::make_address(s.config.listen.address, ec);
  if (ec) return Status::error(where + ": " + ec.message(), "listen");
  const tcp::endpoint endpoint(address, s.config.listen.port);
  s.acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure.
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Saved first, because close(ec) overwrites ec.
    const std::string why = ec.message();
    s.acceptor.close(ec);
    return Status::error(where + ": " + why, "listen");
  }
  // For a configured port 0 the system has picked one. The Host check, the cookie name and url()
  // need the real number, so it is read before the first accept.
  s.port = s.acceptor.local_endpoint().port();
  asio::dispatch(s.acceptor.get_executor(), [st = state_] { st->do_accept(); });
  return {};
}

void HttpServer::stop() {
  // Strong references are collected under the lock and used after it, so no connection can be
  // destroyed in between.
  std::vector<std::shared_ptr<Closable>> open;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& [key, weak] : state_->live) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& [key, weak] : state_->unproven) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  asio::post(state_->acceptor.get_executor(), [st = state_] {
    beast::error_code ec;
    st->acceptor.close(ec);
  });
  for (auto& c : open) c->close_now();
}

uint16_t HttpServer::port() const { return state_->port; }

size_t HttpServer::websockets() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->websockets;
}
const std::string& HttpServer::token() const { return state_->config.token; }

std::string HttpServer::url() const {
  std::string host = state_->config.listen.address;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(state_->port) + "/?token=" + token();
}

std::string read_token_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st {};
  std::string text(512, '\0');
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 0777) == 0600) {
    n = ::read(fd, text.data(), text.size());
  }
  ::close(fd);
  if (n <= 0) return {};
  text.resize(static_cast<size_t>(n));
  const size_t at = text.find("?token=");
  if (at == std::string::npos) return {};
  // Seven is the length of "?token=". What follows the 32 digits, such as the newline from
  // write_token_file(), is ignored.
  std::string token = text.substr(at + 7, 32);
  if (token.size() != 32 || token.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return {};
  }
  return token;
}

std::string write_token_file(const std::string& path, const std::string& url) {
  // The text goes to a temporary file that is renamed over the target, so a reader finds the old
  // content or the new, not a part. A leftover is unlinked first because O_EXCL refuses an
  // existing name.
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return path + ": " + std::strerror(errno);
  const std::string text = url + "\n";
  // The umask may take bits from the mode given to open(); fchmod() sets exactly the 0600 that
  // read_token_file() insists on.
  bool ok = ::fchmod(fd, 0600) == 0;
  ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close() stands first so that the descriptor is closed even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string err = path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return err;
  }
  return {};
}

}  // namespace plc::host::http

// The monitor's HTTP and WebSocket endpoint with a stub message handler, driven by a Beast
// client as an attacker would: requests and upgrades without the token, with a wrong one, from
// a foreign Origin or Host, targets that climb out of the web root (raw and percent-encoded),
// oversized and binary frames, more connections than allowed, and a bind outside loopback.
#include "app/http/http_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "host_test_files.h"

namespace plc::host::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Answers every message with "echo:" + text from a thread of its own (as the dispatcher's
// notifications come from the sampling side) and counts closed connections.
class EchoHandler final : public MessageHandler {
 public:
  // The thread gets its own copy of the text and is joined before the call returns. The caller is
  // blocked meanwhile, so send must be able to finish without waiting for it.
  void on_message(const std::shared_ptr<Connection>& c, std::string_view text) override {
    std::thread([c, t = std::string(text)] { c->send("echo:" + t); }).join();
  }
  // Closes are reported while the test thread may be waiting in wait_closed, so the count changes
  // under the mutex.
  void on_close(const Connection*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closed_;
    cv_.notify_all();
  }
  // Waits (bounded) until `n` connections have closed.
  bool wait_closed(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false after ten seconds without enough closes. The count is never reset, so callers
    // pass a running total and not the number since their last wait.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int closed_ = 0;
};

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a request can ask for it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Starts with the default configuration; a test that needs other limits calls start_server
  // again, which replaces this server.
  void SetUp() override { start_server(HttpConfig{}); }

  void start_server(HttpConfig config) {
    stop_server();
    ::mkdir(dir_.file("web").c_str(), 0755);
    ::mkdir(dir_.file("web/sub").c_str(), 0755);
    write_file(dir_.file("web/index.html"), "<!doctype html><title>monitor</title>");
    write_file(dir_.file("web/app.js"), "export const x = 1;\n");
    write_file(dir_.file("web/sub/inner.css"), "body{}\n");
    write_file(dir_.file("secret.txt"), "SECRET");
    ::symlink(dir_.file("secret.txt").c_str(), dir_.file("web/link.txt").c_str());
    config.web_root = dir_.file("web");
    config.listen.port = 0;
    server_ = std::make_unique<HttpServer>(io_, handler_, config);
    start_error_ = server_->start().message();
    thread_ = std::thread([this] { io_.run(); });
  }

  void stop_server() {
    if (!server_) return;
    // The order matters: stop the server, drop the work guard so that run() can return, join the
    // thread, and only then destroy the server, when no handler is running on that thread any
    // more.
    server_->stop();
    work_.reset();
    thread_.join();
    server_.reset();
    // A context whose run() has returned stays stopped until it is restarted; without this the
    // next server's run() would return at once.
    io_.restart();
    // A fresh guard keeps the next run() alive while there is nothing to do.
    work_.emplace(io_.get_executor());
  }

  // The thread has to be joined before the fixture is destroyed, because destroying a joinable
  // std::thread ends the program.
  void TearDown() override { stop_server(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  // The cookie name depends on the port because browsers do not separate cookies by port; two
  // monitors on one host would otherwise overwrite each other's token.
  std::string cookie() const { return cookie_name(server_->port()) + "=" + server_->token(); }

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    return s;
  }

  // Sends one HTTP/1.1 request on a connection of its own and reads one response. Nothing carries
  // over between calls, so a cookie is sent only when the caller lists it.
  bhttp::response<bhttp::string_body> get(
      const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
      bhttp::verb verb = bhttp::verb::get) {
    beast::tcp_stream stream(connect());
    bhttp::request<bhttp::string_body> req{verb, target, 11};
    req.set(bhttp::field::host, host());
    // set replaces a field of the same name, so a case can override the Host written above.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    return res;
  }

  // The upgrade's status (101 when accepted); `ws` is open afterwards only then.
  int upgrade(websocket::stream<tcp::socket>& ws, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers) {
    // The decorator runs when the handshake request is built, which is the way to add a Cookie or
    // Origin to it.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    // The asynchronous handshake hands back the response also when the upgrade is declined.
    websocket::response_type res;
    // The error is ignored because the status in res tells the outcome. If the connection drops
    // before any answer, res keeps its default status, which is not 101.
    ws.async_handshake(res, host(), target, [](beast::error_code) {});
    // The previous upgrade left client_io_ stopped, so it is restarted before it runs. run()
    // returns when the handshake is over, so res is still alive when it is filled.
    client_io_.restart();
    client_io_.run();
    return static_cast<int>(res.result_int());
  }

  // Declared first and so destroyed last: the files outlive the server that reads them, as do io_
  // and handler_, which the server uses.
  test::TempDir dir_;
  asio::io_context io_;
  // Optional, so that stop_server can drop the guard and create a new one.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  asio::io_context client_io_;
  EchoHandler handler_;
  std::unique_ptr<HttpServer> server_;
  std::string start_error_;
  std::thread thread_;
};

TEST_F(HttpServerTest, EveryRequestNeedsTheTokenAndNoResponseCarriesCors) {
  ASSERT_EQ(start_error_, "");
  const std::string wrong_cookie = cookie_name(server_->port()) + "=" + std::string(32, '0');
  const std::string other_port_cookie = cookie_name(server_->port() + 1) + "=" + server_->token();
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const std::string origin = "http://evil.example";
  const Case cases[] = {
      {"no token", "/", {}, 401},
      {"no token, a file", "/app.js", {}, 401},
      {"wrong token in the query", "/?token=" + std::string(32, 'a'), {}, 401},
      {"token as a prefix", "/?token=" + server_->token().substr(0, 16), {}, 401},
      {"wrong cookie", "/", {{"Cookie", wrong_cookie}}, 401},
      {"another port's cookie", "/", {{"Cookie", other_port_cookie}}, 401},
      {"good cookie, wrong query token", "/?token=x", {{"Cookie", cookie()}}, 401},
      {"good cookie", "/", {{"Cookie", cookie()}}, 200},
      {"good cookie among others", "/app.js", {{"Cookie", "a=b; " + cookie() + "; c=d"}}, 200},
      {"a cross-site fetch", "/app.js", {{"Cookie", cookie()}, {"Origin", origin}}, 200},
      {"a foreign Host", "/", {{"Cookie", cookie()}, {"Host", "evil.example:80"}}, 403},
      {"a name that resolves to us",
       "/",
       {{"Cookie", cookie()}, {"Host", "evil.example:" + std::to_string(server_->port())}},
       403},
      {"localhost is ours",
       "/",
       {{"Cookie", cookie()}, {"Host", "localhost:" + std::to_string(server_->port())}},
       200},
      {"any 127 address is ours",
       "/",
       {{"Cookie", cookie()}, {"Host", "127.1.2.3:" + std::to_string(server_->port())}},
       200},
      {"so is [::1]",
       "/",
       {{"Cookie", cookie()}, {"Host", "[::1]:" + std::to_string(server_->port())}},
       200},
      {"another port is not",
       "/",
       {{"Cookie", cookie()}, {"Host", "127.0.0.1:" + std::to_string(server_->port() + 1)}},
       403},
      {"nor no port", "/", {{"Cookie", cookie()}, {"Host", "127.0.0.1"}}, 403},
      {"nor a 128 address",
       "/",
       {{"Cookie", cookie()}, {"Host", "128.0.0.1:" + std::to_string(server_->port())}},
       403},
  };
  for (const Case& c : cases) {
    const auto res = get(c.target, c.headers);
    EXPECT_EQ(res.result_int(), c.status) << c.what;
    EXPECT_EQ(res["Content-Security-Policy"], "default-src 'self'") << c.what;
    for (const auto& field : res) {
      EXPECT_EQ(std::string(field.name_string()).rfind("Access-Control-", 0), std::string::npos)
          << c.what << ": " << field.name_string();
    }
  }
}

TEST_F(HttpServerTest, TheTokenInTheQuerySetsAStrictCookieAndLeavesTheAddressBar) {
  ASSERT_EQ(start_error_, "");
  const auto res = get("/?token=" + server_->token(), {});
  // The redirect moves the browser on to "/", whose address no longer contains the token; from
  // then on the cookie carries it.
  EXPECT_EQ(res.result_int(), 303u);
  EXPECT_EQ(res[bhttp::field::location], "/");
  const std::string set_cookie(res[bhttp::field::set_cookie]);
  EXPECT_EQ(set_cookie.rfind(cookie() + ";", 0), 0u) << set_cookie;
  // HttpOnly keeps the cookie from page scripts, and SameSite=Strict keeps the browser from
  // sending it with requests that start on another site.
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("Path=/"), std::string::npos) << set_cookie;

  const auto page = get("/", {{"Cookie", cookie()}});
  EXPECT_EQ(page.body(), "<!doctype html><title>monitor</title>");
  EXPECT_EQ(page[bhttp::field::content_type], "text/html; charset=utf-8");
  // The content type follows the file that is served, here in a subdirectory of the root.
  EXPECT_EQ(get("/sub/inner.css", {{"Cookie", cookie()}})[bhttp::field::content_type],
            "text/css; charset=utf-8");
}

TEST_F(HttpServerTest, NothingOutsideTheWebRootIsServedAndNothingIsWritten) {
  ASSERT_EQ(start_error_, "");
  struct Case {
    std::string target;
    unsigned status;
  };
  // Targets that climb or are malformed give 400, while well-formed ones that name no servable
  // file give 404. The check has to look at the decoded path: "%2e%2e" becomes ".." and "%5c" a
  // backslash, and "%00" would end the name early in a C string, turning "/index.html%00.js" into
  // "/index.html".
  const Case cases[] = {
      {"/../secret.txt", 400},
      {"/sub/../../secret.txt", 400},
      {"/%2e%2e/secret.txt", 400},
      {"/%2E%2E%2Fsecret.txt", 400},
      {"/..%2fsecret.txt", 400},
      {"/sub/%2e%2e/%2e%2e/secret.txt", 400},
      {"/.%2e/secret.txt", 400},
      {"/..\\secret.txt", 400},
      {"/%5c..%5csecret.txt", 400},
      {"/index.html%00.js", 400},
      {"/%zz", 400},
      {"/%2", 400},
      {"/%252e%252e/secret.txt", 404},  // decoded once: a file named "%2e%2e" that is not there
      {"//secret.txt", 404},
      {"/link.txt", 404},  // a link out of the root
      {"/sub", 404},       // a directory is not a file
      {"/missing.js", 404},
      {"secret.txt", 400},
  };
  for (const Case& c : cases) {
    const auto res = get(c.target, {{"Cookie", cookie()}});
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    // The body is checked besides the status, so a refusal that still carried the file's content
    // would fail too.
    EXPECT_EQ(res.body().find("SECRET"), std::string::npos) << c.target;
  }
  // The requests carry a good cookie, so the 405 comes from the method and not from a missing
  // token.
  for (bhttp::verb verb : {bhttp::verb::put, bhttp::verb::post, bhttp::verb::delete_}) {
    const auto res = get("/app.js", {{"Cookie", cookie()}}, verb);
    EXPECT_EQ(res.result_int(), 405u) << bhttp::to_string(verb);
  }
  // Read from disk and not through the server, to show that the refused methods left the file as
  // it was.
  std::ifstream in(dir_.file("web/app.js"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "export const x = 1;\n");
}

// Browsers let a page open a WebSocket to another site, so the cookie alone is not enough and the
// Origin has to match as well.
TEST_F(HttpServerTest, TheUpgradeNeedsTheTokenAndOurOrigin) {
  ASSERT_EQ(start_error_, "");
  const std::string ours = "http://" + host();
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"no token", "/ws", {{"Origin", ours}}, 401},
      {"wrong token", "/ws?token=" + std::string(32, 'f'), {{"Origin", ours}}, 401},
      {"wrong cookie",
       "/ws",
       {{"Origin", ours}, {"Cookie", cookie_name(server_->port()) + "=x"}},
       401},
      {"foreign Origin", "/ws", {{"Origin", "http://evil.example"}, {"Cookie", cookie()}}, 403},
      {"Origin of another port",
       "/ws",
       {{"Origin", "http://127.0.0.1:1"}, {"Cookie", cookie()}},
       403},
      {"https Origin", "/ws", {{"Origin", "https://" + host()}, {"Cookie", cookie()}}, 403},
      {"no Origin", "/ws", {{"Cookie", cookie()}}, 403},
      {"another path", "/socket", {{"Origin", ours}, {"Cookie", cookie()}}, 404},
      {"cookie and Origin", "/ws", {{"Origin", ours}, {"Cookie", cookie()}}, 101},
      {"token in the query", "/ws?token=" + server_->token(), {{"Origin", ours}}, 101},
  };
  for (const Case& c : cases) {
    // A new connection per case, so a declined upgrade cannot affect the next one.
    websocket::stream<tcp::socket> ws(connect());
    ASSERT_EQ(upgrade(ws, c.target, c.headers), c.status) << c.what;
    if (c.status != 101) continue;
    // The echo shows that the accepted connection works in both directions, through the handler
    // and back.
    ws.write(asio::buffer(std::string("{\"jsonrpc\":\"2.0\"}")));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:{\"jsonrpc\":\"2.0\"}") << c.what;
  }
}

TEST_F(HttpServerTest, OversizedAndBinaryFramesCloseTheConnection) {
  HttpConfig config;
  config.max_frame_bytes = 4096;
  // Replaces the server from SetUp. The port and with it the cookie name may change, so the
  // headers below are built after this call.
  start_server(config);
  ASSERT_EQ(start_error_, "");
  const std::vector<std::pair<std::string, std::string>> ok = {{"Origin", "http://" + host()},
                                                               {"Cookie", cookie()}};
  struct Case {
    const char* what;
    std::string payload;
    bool binary;
    websocket::close_code code;
  };
  // With a limit of 4096, a payload of 4097 bytes is the smallest that is refused. The binary
  // frame holds only two bytes, so its type and not its size must cause the close.
  const Case cases[] = {
      {"one byte over the limit", std::string(4097, 'x'), false, websocket::close_code::too_big},
      {"a megabyte", std::string(1 << 20, 'x'), false, websocket::close_code::too_big},
      {"binary", "{}", true, websocket::close_code::unknown_data},
  };
  int closed = 0;
  for (const Case& c : cases) {
    websocket::stream<tcp::socket> ws(connect());
    ASSERT_EQ(upgrade(ws, "/ws", ok), 101) << c.what;
    // At the limit a message still gets through.
    ws.write(asio::buffer(std::string(4096, 'y')));
    beast::flat_buffer buffer;
    ws.read(buffer);
    // The answer is the 5 bytes of "echo:" plus 4096, together 4101. That is over the limit, which
    // therefore applies to incoming messages and not to outgoing ones.
    EXPECT_EQ(buffer.size(), 5u + 4096u) << c.what;
    // Empties the buffer, since a read appends to what is already there.
    buffer.consume(buffer.size());
    // Sets the type of the messages written from here on; the one at the limit above was still
    // text.
    ws.binary(c.binary);
    beast::error_code ec;
    ws.write(asio::buffer(c.payload), ec);  // the server may close before it has read it all
    // This read overwrites the result of the write. It has to fail whether or not the write got
    // through, because no echo may come back.
    ws.read(buffer, ec);
    EXPECT_TRUE(ec) << c.what;
    // When the close comes while the client still writes, the client's write fails first and
    // the close frame is never read; the connection is closed either way.
    if (ec == websocket::error::closed) {
      EXPECT_EQ(ws.reason().code, c.code) << c.what;
    }
    // The handler counts closes over the whole test, so the number expected grows by one with each
    // case.
    EXPECT_TRUE(handler_.wait_closed(++closed)) << c.what;
  }
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  HttpConfig config;
  config.max_connections = 2;
  start_server(config);
  ASSERT_EQ(start_error_, "");
  const std::vector<std::pair<std::string, std::string>> ok = {{"Origin", "http://" + host()},
                                                               {"Cookie", cookie()}};
  websocket::stream<tcp::socket> a(connect());
  websocket::stream<tcp::socket> b(connect());
  ASSERT_EQ(upgrade(a, "/ws", ok), 101);
  ASSERT_EQ(upgrade(b, "/ws", ok), 101);
  // The TCP connection itself may still succeed, since the system accepts it before the server
  // sees it; the limit shows in the upgrade that gets no 101.
  websocket::stream<tcp::socket> c(connect());
  EXPECT_NE(upgrade(c, "/ws", ok), 101);
  a.close(websocket::close_code::normal);
  // Waits until the server has noticed the close. Without this, d could arrive while a still takes
  // up one of the two places.
  ASSERT_TRUE(handler_.wait_closed(1));
  websocket::stream<tcp::socket> d(connect());
  EXPECT_EQ(upgrade(d, "/ws", ok), 101);
}

// Everything the server sends on a raw connection until it closes it (bounded by `limit`).
std::string read_until_closed(tcp::socket& s, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  s.non_blocking(true);
  while (std::chrono::steady_clock::now() < end) {
    char buf[4096];
    beast::error_code ec;
    const size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (ec) return out;
    out.append(buf, n);
  }
  return out + "<still open>";
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two readers of one stream must never disagree on where a request ends: a second Host,
// Content-Length or Transfer-Encoding, or a coding other than chunked, is refused with 400 and
// the connection closed, so bytes after it are never taken for a second request.
TEST_F(HttpServerTest, DuplicatedFramingHeadersAndUnknownCodingsAreRefusedAndCloseTheConnection) {
  ASSERT_EQ(start_error_, "");
  const std::string h = "Host: " + host() + "\r\n";
  const std::string c = "Cookie: " + cookie() + "\r\n";
  const std::string smuggled = "GET /app.js HTTP/1.1\r\n" + h + c + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"a plain request", "GET / HTTP/1.1\r\n" + h + c + "Connection: close\r\n\r\n", "200"},
      {"two Host headers, ours first",
       "GET / HTTP/1.1\r\n" + h + "Host: evil.example\r\n" + c + "\r\n", "400"},
      {"two equal Host headers", "GET / HTTP/1.1\r\n" + h + h + c + "\r\n", "400"},
      {"two Content-Length headers",
       "GET / HTTP/1.1\r\n" + h + c + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n", "400"},
      {"two different Content-Length headers",
       "GET / HTTP/1.1\r\n" + h + c + "Content-Length: 0\r\nContent-Length: 7\r\n\r\n", "400"},
      {"xchunked, then a request",
       "GET / HTTP/1.1\r\n" + h + c + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, "400"},
      {"gzip", "GET / HTTP/1.1\r\n" + h + c + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, "400"},
      {"two Transfer-Encoding headers",
       "GET / HTTP/1.1\r\n" + h + c +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "400"},
      {"a malformed header line", "GET / HTTP/1.1\r\n" + h + c + "No colon here\r\n\r\n", "400"},
  };
  for (const Case& k : cases) {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(k.request));
    const std::string answer = read_until_closed(s, std::chrono::seconds(5));
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + k.status) << k.what << "\n"
                                                                         << answer;
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << k.what << ": one answer, then closed\n"
                                                 << answer;
  }
}

// Connections that never show the token (idle, dripping a header, refused) cannot lock out
// the page: they have slots of their own, a short deadline for a complete request and are
// closed after their 401, and a client with the token gets in during such a flood.
TEST_F(HttpServerTest, AFloodWithoutTheTokenLeavesRoomForAClientWithIt) {
  HttpConfig config;
  config.unauthenticated_timeout = std::chrono::seconds(1);
  start_server(config);
  ASSERT_EQ(start_error_, "");
  // Twice as many idle connections as there are slots for them, and more than the limit for
  // authenticated ones.
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 2 * 64; ++i) idle.push_back(connect());
  // A header dripped byte by byte.
  tcp::socket drip = connect();
  asio::write(drip, asio::buffer(std::string("GET / HT")));

  const auto start = std::chrono::steady_clock::now();
  const auto page = get("/", {{"Cookie", cookie()}});
  EXPECT_EQ(page.result_int(), 200u);
  websocket::stream<tcp::socket> ws(connect());
  EXPECT_EQ(upgrade(ws, "/ws", {{"Origin", "http://" + host()}, {"Cookie", cookie()}}), 101);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // The oldest idle connections gave way to the newer ones at once.
  EXPECT_EQ(read_until_closed(idle.front(), std::chrono::seconds(1)), "");
  // The rest, and the dripping one, are closed at their deadline however slowly they send.
  for (int i = 0; i < 10; ++i) {
    beast::error_code ec;
    asio::write(drip, asio::buffer(std::string("T")), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(read_until_closed(drip, std::chrono::seconds(3)), "");
  EXPECT_EQ(read_until_closed(idle.back(), std::chrono::seconds(3)), "");

  // A 401 closes its connection, even one that asked to be kept alive.
  tcp::socket refused = connect();
  asio::write(refused, asio::buffer("GET / HTTP/1.1\r\nHost: " + host() +
                                    "\r\nConnection: keep-alive\r\n\r\n"));
  const std::string answer = read_until_closed(refused, std::chrono::seconds(2));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 401") << answer;
  EXPECT_EQ(answer.find("<still open>"), std::string::npos) << answer;
  // The WebSocket opened during the flood still works.
  ws.write(asio::buffer(std::string("ping")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:ping");
}

TEST(HttpListen, AddressesOutsideLoopbackNeedAllowRemote) {
  test::TempDir dir;
  asio::io_context io;
  EchoHandler handler;
  struct Case {
    const char* address;
    bool allow_remote;
    bool refused;
  };
  const Case cases[] = {
      {"0.0.0.0", false, true},    {"::", false, true},   {"192.0.2.1", false, true},
      {"127.0.0.1", false, false}, {"::1", false, false},
  };
  for (const Case& c : cases) {
    HttpConfig config;
    config.web_root = dir.path();
    config.listen.address = c.address;
    config.allow_remote = c.allow_remote;
    HttpServer server(io, handler, config);
    const Status st = server.start();
    const std::string& err = st.message();
    if (c.refused) {
      EXPECT_EQ(st.setting(), "allow_remote") << c.address << err;
      EXPECT_NE(err.find("outside loopback"), std::string::npos) << c.address << err;
      // The library names its setting, not a command-line option.
      EXPECT_EQ(err.find("--"), std::string::npos) << c.address << err;
    } else if (!st.ok()) {
      // ::1 may be missing in a container; anything but the remote refusal is fine then.
      EXPECT_NE(st.setting(), "allow_remote") << c.address << err;
    }
  }
}

TEST(HttpListen, ParsesAddrPort) {
  struct Case {
    const char* text;
    const char* address;  // null: refused
    uint16_t port;
  };
  // A bare port means loopback, and "localhost" becomes the numeric address, while another host
  // name is refused. Brackets are for IPv6 only and need a port after them. 65536 is one more than
  // a uint16_t can hold, and "8080x" shows that the whole text must be a number.
  const Case cases[] = {
      {"8080", "127.0.0.1", 8080},
      {"0", "127.0.0.1", 0},
      {"127.0.0.1:80", "127.0.0.1", 80},
      {"localhost:9000", "127.0.0.1", 9000},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"[::1]:8080", "::1", 8080},
      {"65536", nullptr, 0},
      {"-1", nullptr, 0},
      {"host.example:80", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {":80", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"[1.2.3.4]:80", nullptr, 0},
      {"", nullptr, 0},
      {"127.0.0.1:8080x", nullptr, 0},
  };
  for (const Case& c : cases) {
    ListenAddress out;
    const std::string err = parse_listen_address(c.text, &out);
    if (c.address == nullptr) {
      EXPECT_NE(err, "") << c.text;
      // After a refusal the contents of out are not checked, so callers should not rely on them.
      continue;
    }
    EXPECT_EQ(err, "") << c.text;
    EXPECT_EQ(out.address, c.address) << c.text;
    EXPECT_EQ(out.port, c.port) << c.text;
  }
}

TEST(HttpToken, FreshTokensAreRandomAndTheFileIsOwnerOnly) {
  const std::string a = make_token().value();
  const std::string b = make_token().value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);

  test::TempDir dir;
  const std::string path = dir.file("img.http");
  EXPECT_EQ(read_token_file(path), "");
  ASSERT_EQ(write_token_file(path, "http://127.0.0.1:8080/?token=" + a), "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_token_file(path), a);

  // Readable by others: not ours to trust any more.
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(read_token_file(path), "");
  // A link planted where the file goes is not followed.
  ASSERT_EQ(write_token_file(dir.file("real"), "http://x/?token=" + b), "");
  ::unlink(path.c_str());
  ::symlink(dir.file("real").c_str(), path.c_str());
  EXPECT_EQ(read_token_file(path), "");
}

// Upgraded connections have a limit of their own below the connection limit: one more is
// answered 503 and closed; a closed WebSocket frees its place.
TEST_F(HttpServerTest, WebSocketsBeyondTheirLimitGet503UntilOneCloses) {
  HttpConfig config;
  config.max_websockets = 2;
  start_server(config);
  ASSERT_EQ(start_error_, "");
  const std::vector<std::pair<std::string, std::string>> ok = {{"Origin", "http://" + host()},
                                                               {"Cookie", cookie()}};
  websocket::stream<tcp::socket> a(connect());
  websocket::stream<tcp::socket> b(connect());
  ASSERT_EQ(upgrade(a, "/ws", ok), 101);
  ASSERT_EQ(upgrade(b, "/ws", ok), 101);
  {
    websocket::stream<tcp::socket> c(connect());
    EXPECT_EQ(upgrade(c, "/ws", ok), 503);
  }
  // A plain request still gets in: only upgrades are limited.
  EXPECT_EQ(get("/app.js", {{"Cookie", cookie()}}).result_int(), 200u);
  a.close(websocket::close_code::normal);
  ASSERT_TRUE(handler_.wait_closed(1));
  // The place is given back right after the handler hears of the close: a bounded wait.
  std::optional<websocket::stream<tcp::socket>> d;
  for (int i = 0; i < 100; ++i) {
    d.emplace(connect());
    if (upgrade(*d, "/ws", ok) == 101) break;
    d.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(d.has_value()) << "no place freed by the close";
  d->write(asio::buffer(std::string("{}")));
  beast::flat_buffer buffer;
  d->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:{}");
}

// The one coding allowed may come with blanks around it, as a header value may.
TEST_F(HttpServerTest, ChunkedWithBlanksAroundItIsTheChunkedCoding) {
  ASSERT_EQ(start_error_, "");
  for (const char* coding : {"chunked", " chunked", "chunked\t", "CHUNKED "}) {
    tcp::socket s = connect();
    asio::write(s, asio::buffer("GET /app.js HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " +
                                cookie() + "\r\nConnection: close\r\nTransfer-Encoding: " + coding +
                                "\r\n\r\n0\r\n\r\n"));
    const std::string answer = read_until_closed(s, std::chrono::seconds(5));
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << "[" << coding << "]\n" << answer;
  }
}

}  // namespace
}  // namespace plc::host::http

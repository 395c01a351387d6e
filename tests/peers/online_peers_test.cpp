// plc-host's online service from the outside: plc-host runs the example image in stepped
// virtual time (it runs cycles only when a client sends time.step), and the tests talk to it
// through socat with hand-written JSON lines and through plc-host's own client subcommands.
// Every wait is on an answer, a line or a process end, never on a sleep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "peer_process.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using plc::peers::PeerProcess;

// Owns a fresh directory under /tmp for a test's sockets and files, and deletes it with its
// contents at the end. If mkdtemp fails, path_ stays empty and the destructor runs no rm.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/plc_online_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) (void)!std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string file(const std::string& n) const { return path_ + "/" + n; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// socat - UNIX-CONNECT:PATH with our pipes on its stdin and stdout.
class RawPeer {
 public:
  explicit RawPeer(const std::string& socket) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/socat", "socat", "-t", "5", "-", ("UNIX-CONNECT:" + socket).c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~RawPeer() { kill(); }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    to_ = from_ = -1;
  }
  // False, and a failure of the calling test, when socat has gone (EPIPE).
  bool send_line(const std::string& line) {
    const std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
      const ssize_t n = write(to_, l.data() + off, l.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "cannot send to the host (" << std::strerror(errno) << "): " << line;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // The next line from the host, parsed; nullopt after `timeout` or at its end.
  std::optional<json> next(std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line, nullptr, false);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // A request; the notifications that come before its answer are kept in `notes`.
  json call(const std::string& method, const json& params = nullptr) {
    const int id = next_id_++;
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    send_line(req.dump());
    return answer(id);
  }
  json answer(const json& id) {
    for (;;) {
      auto m = next();
      if (!m) return json{{"timeout", true}};
      if (m->contains("id") && (*m)["id"] == id) return *m;
      notes.push_back(*m);
    }
  }
  std::vector<json> notes;

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  int next_id_ = 1;
};

// plc-host run in stepped virtual time, serving at `socket`; ready once it says so.
std::unique_ptr<PeerProcess> start_host(const std::string& socket,
                                        std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {PLC_HOST_BIN, "run", "--image", PLC_EXAMPLE_IMAGE,
                                   "--virtual-time", "--stepped", "--online", socket};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = std::make_unique<PeerProcess>(argv);
  // Waiting for this line keeps the caller from connecting before the host serves. A wrong line is
  // recorded as a failure, but the process is still returned.
  const std::string line = p->read_line(10s);
  EXPECT_NE(line.find("online service at " + socket), std::string::npos) << line;
  return p;
}

struct ClientRun {
  int status;
  std::string out;
};
// Runs one plc-host subcommand to its end and returns its exit status and output. Because it
// blocks, a watch or trace that needs cycles stepped meanwhile has to be started as a PeerProcess
// instead.
ClientRun client(std::vector<std::string> args) {
  args.insert(args.begin(), PLC_HOST_BIN);
  ClientRun r{};
  r.status = plc::peers::run_program(args, &r.out);
  return r;
}

// Gives each test its own directory, a host at virtual time zero and one connected peer. Cycles
// run only when a test steps them, so cycle numbers and times can be compared exactly: cycle n
// runs at (n - 1) * 5000 us.
class OnlinePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!plc::peers::have_program("/usr/bin/socat")) GTEST_SKIP() << "socat missing";
    socket_ = dir_.file("host.sock");
    host_ = start_host(socket_);
    peer_ = std::make_unique<RawPeer>(socket_);
  }
  // The tests count on the answer coming after the cycles and their notifications, so that `notes`
  // is complete when this returns.
  json step(int cycles) { return peer_->call("time.step", {{"cycles", cycles}}); }
  // Unwraps a reply. An error or a timeout is recorded as a failure and gives an empty object, and
  // the test carries on.
  json result(const json& reply) {
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.value("result", json::object());
  }
  // The order of these members matters: they are destroyed in reverse, so the peer goes first,
  // then the host, and the directory last.
  TempDir dir_;
  std::string socket_;
  std::unique_ptr<PeerProcess> host_;
  std::unique_ptr<RawPeer> peer_;
};

// Every peer test program ignores SIGPIPE (peer_process.cpp): a write to a peer that ended
// is an error the test reports, and the cases after it still run.
TEST(PeerWrites, AWriteToAnEndedPeerFailsInsteadOfEndingTheProgram) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

TEST_F(OnlinePeers, ListReadWriteForceAndUnforceByName) {
  json info = result(peer_->call("info"));
  EXPECT_EQ(info["image"], "app_image");
  EXPECT_EQ(info["abi_version"], "0xAA550702");
  EXPECT_EQ(info["vars_source"], "file");
  EXPECT_EQ(info["tasks"][0]["name"], "Mast");
  EXPECT_EQ(info["tasks"][0]["interval_us"], 5000);

  json list = result(peer_->call("vars.list", {{"pattern", "B*"}}));
  ASSERT_EQ(list["vars"].size(), 10u);
  EXPECT_EQ(list["vars"][0], json::parse(R"({"index":11,"name":"B1","type":"BOOL","size":1,
      "forceable":true,"location":"%MX4096.0","retain":false,"system":false})"));

  // B7 follows B1 in the program: force B1 and see B7 on the next cycle.
  EXPECT_EQ(result(peer_->call("vars.force", {{"values", {{"B1", true}}}}))["forced"],
            json::array({"B1"}));
  EXPECT_EQ(result(peer_->call("vars.read", {{"names", {"B7"}}}))["values"]["B7"], false);
  step(1);
  EXPECT_EQ(result(peer_->call("vars.read", {{"names", {"B1", "B7"}}}))["values"],
            json::parse(R"({"B1":true,"B7":true})"));
  EXPECT_EQ(result(peer_->call("vars.forced"))["forced"], json::parse(R"({"B1":true})"));

  // Integers as numbers, a bit of a word by NAME.%Xn.
  result(peer_->call("vars.write", {{"values", {{"A1", -1234}, {"A2", 0}}}}));
  result(peer_->call("vars.write", {{"values", {{"A2.%X3", true}}}}));
  EXPECT_EQ(result(peer_->call("vars.read", {{"names", {"A1", "A2", "A2.%X3", "A2.%X2"}}}))["values"],
            json::parse(R"({"A1":-1234,"A2":8,"A2.%X3":true,"A2.%X2":false})"));

  // Released, B1 keeps its value until someone writes it; a write then reaches B7.
  result(peer_->call("vars.unforce", {{"names", {"B1"}}}));
  EXPECT_EQ(result(peer_->call("vars.forced"))["forced"], json::object());
  result(peer_->call("vars.write", {{"values", {{"B1", false}}}}));
  step(1);
  EXPECT_EQ(result(peer_->call("vars.read", {{"names", {"B7"}}}))["values"]["B7"], false);

  // The same through the client.
  ClientRun r = client({"force", "B1=true", "--connect", socket_});
  EXPECT_EQ(r.status, 0) << r.out;
  step(1);
  r = client({"get", "B7", "A1", "--connect", socket_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "B7 = true\nA1 = -1234\n");
  r = client({"set", "A1=42", "--connect", socket_});
  EXPECT_EQ(r.status, 0) << r.out;
  r = client({"get", "A1", "--json", "--connect", socket_});
  EXPECT_EQ(json::parse(r.out)["values"]["A1"], 42) << r.out;
  r = client({"unforce", "--all", "--connect", socket_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(result(peer_->call("vars.forced"))["forced"], json::object());
  r = client({"ls", "A*", "--connect", socket_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("A10"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("B1"), std::string::npos) << r.out;
}

TEST_F(OnlinePeers, BadNamesValuesAndJsonGetErrorsAndTheConnectionStaysUsable) {
  struct Case {
    std::string line;
    int code;
    std::string message_part;
  };
  const Case cases[] = {
      {"this is not json", -32700, "parse error"},
      {R"({"jsonrpc":"2.0","id":1,"method":"vars.read","params":{"names":["B99"]}})", -32001,
       "B99: no such variable"},
      {R"({"jsonrpc":"2.0","id":2,"method":"vars.write","params":{"values":{"A1":70000}}})",
       -32002, "A1: out of range for INT (-32768 to 32767)"},
      {R"({"jsonrpc":"2.0","id":3,"method":"vars.write","params":{"values":{"A1":1.5}}})", -32002,
       "A1: not an integer for INT"},
      {R"({"jsonrpc":"2.0","id":4,"method":"vars.write","params":{"values":{"B1":"yes"}}})",
       -32002, "B1: not a BOOL"},
      {R"({"jsonrpc":"2.0","id":5,"method":"vars.force","params":{"values":{"retain_unique_id":"0"}}})",
       -32003, "retain_unique_id: variable cannot be forced"},
      {R"({"jsonrpc":"2.0","id":6,"method":"vars.write","params":{"values":{"retain_unique_id":"1"}}})",
       -32000, "retain_unique_id: write refused"},
      {R"({"jsonrpc":"2.0","id":7,"method":"vars.read","params":{"names":["A1.%X16"]}})", -32001,
       "A1.%X16: bit 16 outside a 2-byte variable"},
      {R"({"jsonrpc":"2.0","id":8,"method":"nope"})", -32601, "method not found: nope"},
      {R"({"jsonrpc":"2.0","id":9,"method":"vars.read","params":[1]})", -32602, "params"},
      {R"({"id":10,"method":"info"})", -32600, "invalid request"},
      {R"([{"jsonrpc":"2.0","id":11,"method":"info"}])", -32600, "no batches"},
      {R"({"jsonrpc":"2.0","id":12,"method":"trace.start","params":{"vars":["A1"],"samples":0}})",
       -32602, "samples"},
  };
  for (const Case& c : cases) {
    peer_->send_line(c.line);
    auto reply = peer_->next();
    ASSERT_TRUE(reply) << c.line;
    ASSERT_TRUE(reply->contains("error")) << reply->dump();
    EXPECT_EQ((*reply)["error"]["code"], c.code) << reply->dump();
    EXPECT_NE((*reply)["error"]["message"].get<std::string>().find(c.message_part),
              std::string::npos)
        << reply->dump();
  }
  // A refusal by the image carries the image's code.
  json refused = peer_->call("vars.write", {{"values", {{"retain_unique_id", "1"}}}});
  EXPECT_TRUE(refused["error"]["data"].contains("code")) << refused.dump();
  // Nothing of a refused write was stored: A1 keeps 0 although A2 came first and was fine.
  peer_->call("vars.write", {{"values", {{"A2", 5}, {"A1", 70000}}}});
  EXPECT_EQ(result(peer_->call("vars.read", {{"names", {"A1", "A2"}}}))["values"],
            json::parse(R"({"A1":0,"A2":0})"));

  // The client: 1 when refused, 2 for a bad command line, 3 without a host.
  EXPECT_EQ(client({"set", "A1=70000", "--connect", socket_}).status, 1);
  EXPECT_EQ(client({"get", "B99", "--connect", socket_}).status, 1);
  EXPECT_EQ(client({"set", "A1", "--connect", socket_}).status, 2);
  EXPECT_EQ(client({"get", "--connect", socket_}).status, 2);
  EXPECT_EQ(client({"watch", "A1", "--every", "0x", "--connect", socket_}).status, 2);
  EXPECT_EQ(client({"get", "A1", "--connect", dir_.file("nobody.sock")}).status, 3);
}

TEST_F(OnlinePeers, WatchSendsTheWatchedTasksCycleAtThePeriod) {
  json sub = result(peer_->call("watch.subscribe", {{"names", {"B7", "A1"}}, {"period_ms", 10}}));
  EXPECT_EQ(sub["task"], "Mast");
  step(1);  // cycle 1 at 0 us: the first cycle after subscribing samples
  result(peer_->call("vars.force", {{"values", {{"B1", true}, {"A1", 7}}}}));
  step(5);  // cycles 2..6 at 5000..25000 us: samples every 10 ms
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  for (const json& n : peer_->notes) {
    ASSERT_EQ(n["method"], "watch.update") << n.dump();
    seen.emplace_back(n["params"]["cycle"], n["params"]["time_us"]);
  }
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{1, 0}, {3, 10000}, {5, 20000}};
  EXPECT_EQ(seen, expected);
  ASSERT_FALSE(peer_->notes.empty());
  EXPECT_EQ(peer_->notes.back()["params"]["values"], json::parse(R"({"A1":7,"B7":true})"));
  peer_->notes.clear();
  result(peer_->call("watch.unsubscribe", {{"id", sub["id"]}}));
  step(4);
  EXPECT_TRUE(peer_->notes.empty());

  // The client prints one line per sample when its output is not a terminal.
  auto watcher = std::make_unique<PeerProcess>(std::vector<std::string>{
      PLC_HOST_BIN, "watch", "B7", "A1", "--every", "5", "--count", "2", "--connect", socket_});
  // It is subscribed once the host counts its subscription (connected is not enough: the
  // steps below would run before the subscription arrives).
  ASSERT_TRUE(plc::peers::wait_until(
      [&] { return result(peer_->call("stats"))["online"]["subscriptions"] == 1; }));
  step(2);
  std::string out;
  EXPECT_EQ(watcher->wait(10s, &out), 0) << out;
  EXPECT_NE(out.find("cycle=11 time_us=50000 B7=true A1=7\ncycle=12 time_us=55000 B7=true A1=7\n"),
            std::string::npos)
      << out;
}

TEST_F(OnlinePeers, TraceOfB1WithARisingTriggerKeepsPreTriggerSamples) {
  json started = result(peer_->call(
      "trace.start", {{"vars", {"B1", "B7", "A1"}},
                      {"trigger", {{"var", "B1"}, {"edge", "rising"}}},
                      {"pre", 50},
                      {"samples", 6}}));
  EXPECT_EQ(started["state"], "armed");
  step(4);  // four samples with B1 FALSE; only the last three are kept
  EXPECT_EQ(result(peer_->call("trace.status"))["state"], "armed");
  result(peer_->call("vars.force", {{"values", {{"B1", true}}}}));
  step(2);
  EXPECT_EQ(result(peer_->call("trace.status"))["state"], "triggered");
  step(2);
  ASSERT_FALSE(peer_->notes.empty());
  EXPECT_EQ(peer_->notes.back()["method"], "trace.done");
  json f = result(peer_->call("trace.fetch"));
  EXPECT_EQ(f["state"], "done");
  EXPECT_EQ(f["vars"], json::array({"B1", "B7", "A1"}));
  EXPECT_EQ(f["trigger_index"], 3);
  ASSERT_EQ(f["samples"].size(), 6u);
  const uint64_t cycles[] = {2, 3, 4, 5, 6, 7};
  const bool b1[] = {false, false, false, true, true, true};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(f["samples"][i]["cycle"], cycles[i]) << f.dump();
    EXPECT_EQ(f["samples"][i]["time_us"], (cycles[i] - 1) * 5000) << f.dump();
    EXPECT_EQ(f["samples"][i]["values"][0], b1[i]) << f.dump();
    EXPECT_EQ(f["samples"][i]["values"][1], b1[i]) << "B7 follows B1 in the same cycle";
  }
  result(peer_->call("trace.stop"));
  result(peer_->call("vars.unforce", {{"all", true}}));
  result(peer_->call("vars.write", {{"values", {{"B1", false}}}}));

  // The client arms, waits for the end, writes CSV.
  const std::string csv = dir_.file("trace.csv");
  auto tracer = std::make_unique<PeerProcess>(std::vector<std::string>{
      PLC_HOST_BIN, "trace", "B1", "B7", "--trigger", "B1 rising", "--pre", "25%", "--samples",
      "4", "--csv", csv, "--connect", socket_});
  ASSERT_TRUE(plc::peers::wait_until(
      [&] { return result(peer_->call("trace.status"))["state"] == "armed"; }));
  step(2);
  result(peer_->call("vars.write", {{"values", {{"B1", true}}}}));
  step(3);
  std::string out;
  EXPECT_EQ(tracer->wait(10s, &out), 0) << out;
  std::ifstream in(csv);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Cycles 9 and 10 with B1 FALSE (one kept before the trigger), then 11 to 13.
  EXPECT_EQ(text, "time_us,cycle,B1,B7\n45000,10,false,false\n50000,11,true,true\n"
                  "55000,12,true,true\n60000,13,true,true\n");
}

TEST_F(OnlinePeers, StatsAndStopEndTheHostCleanly) {
  step(3);
  json stats = result(peer_->call("stats"));
  EXPECT_EQ(stats["tasks"][0]["name"], "Mast");
  EXPECT_EQ(stats["tasks"][0]["cycles"], 3);
  EXPECT_EQ(stats["clients"], 1);
  const ClientRun r = client({"stats", "--connect", socket_});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Mast           15      5000         3"), std::string::npos) << r.out;

  EXPECT_EQ(result(peer_->call("host.stop"))["stopping"], true);
  std::string out;
  EXPECT_EQ(host_->wait(10s, &out), 0) << out;
  EXPECT_NE(out.find("Mast           15      5000         3"), std::string::npos) << out;
  struct stat st {};
  EXPECT_NE(lstat(socket_.c_str(), &st), 0) << "the socket is removed at exit";
}

TEST_F(OnlinePeers, ASecondHostIsRefusedAStaleSocketReplaced) {
  // The directory and socket are the owner's only.
  struct stat st {};
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string out;
  const int status = plc::peers::run_program(
      {PLC_HOST_BIN, "run", "--image", PLC_EXAMPLE_IMAGE, "--virtual-time", "--stepped",
       "--online", socket_},
      &out);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("online socket " + socket_ + ": another plc-host is serving there"),
            std::string::npos)
      << out;

  // A host killed outright leaves its socket; the next one replaces it.
  peer_.reset();
  host_->kill();
  // Checks that the killed host did leave its socket behind; without it the restart below would
  // prove nothing about replacing one.
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  host_ = start_host(socket_);
  RawPeer again(socket_);
  EXPECT_EQ(again.call("info")["result"]["image"], "app_image");

  // Something else at the path is never removed.
  const std::string file = dir_.file("plain");
  std::ofstream(file) << "x";
  EXPECT_EQ(plc::peers::run_program({PLC_HOST_BIN, "run", "--image", PLC_EXAMPLE_IMAGE,
                                     "--virtual-time", "--stepped", "--online", file},
                                    &out),
            1);
  EXPECT_NE(out.find("exists and is not a socket"), std::string::npos) << out;

  // The default place: $XDG_RUNTIME_DIR/plc-host/<image>.sock in a directory of mode 0700.
  TempDir runtime;
  // The new host inherits this process's environment, so the variable is set just for its start
  // and removed again before anything else is launched.
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto second = std::make_unique<PeerProcess>(std::vector<std::string>{
      PLC_HOST_BIN, "run", "--image", PLC_EXAMPLE_IMAGE, "--virtual-time", "--stepped"});
  unsetenv("XDG_RUNTIME_DIR");
  const std::string expected = runtime.path() + "/plc-host/app_image.sock";
  // Reading the first line also waits until the host serves, which the stop request below depends
  // on.
  EXPECT_NE(second->read_line(10s).find(expected), std::string::npos);
  ASSERT_EQ(lstat((runtime.path() + "/plc-host").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(client({"stop", "--connect", expected}).status, 0);
  EXPECT_EQ(second->wait(10s), 0);
}

// Without --connect the client takes the only host of this user; with several it names them
// and asks which; `ps` lists them; a socket left by a dead host counts for nothing.
TEST(OnlineClient, FindsTheOnlyHostAsksAmongSeveralAndListsThem) {
  TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const std::string dir = runtime.path() + "/plc-host";
  ClientRun r = client({"get", "B1"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("no plc-host is running for this user"), std::string::npos) << r.out;

  auto first = std::make_unique<PeerProcess>(std::vector<std::string>{
      PLC_HOST_BIN, "run", "--image", PLC_EXAMPLE_IMAGE, "--virtual-time", "--stepped"});
  EXPECT_NE(first->read_line(10s).find("online service at"), std::string::npos);
  // A stale socket: bound, then its owner gone.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir + "/dead.sock").c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(stale);

  r = client({"force", "B1=true"});
  EXPECT_EQ(r.status, 0) << r.out;
  r = client({"forced"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "B1 = true\n");
  r = client({"ps"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("app_image"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" " + std::to_string(first->pid()) + " "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("running"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("dead"), std::string::npos) << r.out;

  auto second = std::make_unique<PeerProcess>(
      std::vector<std::string>{PLC_HOST_BIN, "run", "--image", PLC_EXAMPLE_IMAGE, "--virtual-time",
                               "--stepped", "--online", dir + "/other.sock"});
  EXPECT_NE(second->read_line(10s).find("online service at"), std::string::npos);
  r = client({"get", "B1"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("2 plc-hosts are running; choose one with --image NAME or --connect PATH"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("app_image  (pid " + std::to_string(first->pid())), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("other.sock"), std::string::npos) << r.out;
  r = client({"get", "B1", "--image", "other"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "B1 = false\n");
  r = client({"ps", "--json"});
  ASSERT_EQ(r.status, 0) << r.out;
  const json hosts = json::parse(r.out);
  ASSERT_EQ(hosts.size(), 2u) << r.out;
  EXPECT_EQ(hosts[0]["pid"], first->pid());
  EXPECT_EQ(hosts[1]["pid"], second->pid());
  EXPECT_GE(hosts[1]["uptime_s"].get<double>(), 0.0);
  // A host that accepts but does not answer does not hold up the list.
  second->pause();
  r = client({"ps"});
  second->resume();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("no-answer"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("running"), std::string::npos) << r.out;
  EXPECT_EQ(client({"stop", "--image", "app_image"}).status, 0);
  EXPECT_EQ(first->wait(10s), 0);
  r = client({"forced"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "no variable is forced\n");
  EXPECT_EQ(client({"stop"}).status, 0);
  EXPECT_EQ(second->wait(10s), 0);
  unsetenv("XDG_RUNTIME_DIR");
}

int connect_raw(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by socat
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(OnlinePeers, KilledSlowAndGreedyClientsNeverHoldUpTheHost) {
  // A client killed in the middle of a stream of notifications.
  {
    RawPeer doomed(socket_);
    result(doomed.call("watch.subscribe", {{"names", {"B1", "A1"}}, {"period_ms", 1}}));
    doomed.send_line(R"({"jsonrpc":"2.0","id":99,"method":"time.step","params":{"cycles":500}})");
    ASSERT_TRUE(doomed.next());  // the stream has begun
    doomed.kill();
  }
  // A client that reads nothing while thousands of notifications queue up.
  RawPeer slow(socket_);
  result(slow.call("watch.subscribe", {{"names", {"B1", "A1", "A2", "A3"}}, {"period_ms", 1}}));
  step(20000);
  EXPECT_EQ(result(peer_->call("vars.read", {{"names", {"A1"}}}))["values"]["A1"], 0);
  bool dropped = false;
  for (int i = 0; i < 100000 && !dropped; ++i) {
    auto m = slow.next(5s);
    if (!m) break;
    dropped = m->value("method", "") == "notifications.dropped";
  }
  EXPECT_TRUE(dropped) << "the slow client is told that notifications were dropped";

  // At most 16 clients: the seventeenth is told and closed.
  std::vector<int> fds;
  for (int i = 0; i < 15; ++i) fds.push_back(connect_raw(socket_));  // + peer_ and slow = 17
  ASSERT_TRUE(plc::peers::wait_until([&] { return result(peer_->call("stats"))["clients"] == 16; }))
      << result(peer_->call("stats")).dump();
  const int extra = fds.back();
  char buf[256] = {};
  pollfd p{extra, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_NE(std::string(buf, static_cast<size_t>(read(extra, buf, sizeof buf - 1))).find("too many clients"),
            std::string::npos);
  for (int fd : fds) close(fd);

  // A request line over 1 MiB is refused.
  const int big = connect_raw(socket_);
  ASSERT_GE(big, 0);
  const std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"info","params":{"x":")" +
                           std::string(1100 * 1024, 'a') + "\"}}\n";
  std::string answer;
  size_t off = 0;
  while (answer.find('\n') == std::string::npos) {
    pollfd q{big, static_cast<short>(POLLIN | (off < huge.size() ? POLLOUT : 0)), 0};
    ASSERT_GT(poll(&q, 1, 10000), 0);
    if ((q.revents & POLLOUT) && off < huge.size()) {
      const ssize_t n = send(big, huge.data() + off, huge.size() - off, MSG_NOSIGNAL);
      if (n > 0) off += static_cast<size_t>(n);
      // The host closes after refusing; what it sent before is still to be read.
      if (n < 0 && errno != EINTR && errno != EAGAIN) off = huge.size();
    }
    if (q.revents & (POLLIN | POLLHUP)) {
      const ssize_t n = read(big, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(big);
  EXPECT_NE(answer.find("request longer than 1 MiB"), std::string::npos) << answer;

  // The host still answers and nothing stayed locked.
  step(1);
  EXPECT_EQ(result(peer_->call("vars.read", {{"names", {"B7"}}}))["values"]["B7"], false);
}

// Writes all of `data` to a socket nobody reads from this side; false when the host closed it.
bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Whether `peer` answers `info` within a second, which is what the host's control requests
// must keep doing under every flood below.
bool answers_within_a_second(RawPeer& peer) {
  const auto start = std::chrono::steady_clock::now();
  const json reply = peer.call("info");
  return reply.contains("result") && std::chrono::steady_clock::now() - start < 1s;
}

// The same on a connection of its own, straight on the socket (no socat in between).
bool answers_within_a_second(const std::string& socket) {
  const int fd = connect_raw(socket);
  if (fd < 0) return false;
  const auto start = std::chrono::steady_clock::now();
  const std::string req = "{\"jsonrpc\":\"2.0\",\"id\":\"ctl\",\"method\":\"info\"}\n";
  bool ok = send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string in;
  while (ok && in.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  return in.find("\"result\"") != std::string::npos && took < 1s;
}

std::string nested(const std::string& open, const std::string& close, size_t depth,
                   const std::string& inner) {
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// Values and ids nested far deeper than anything a client needs are refused before they are
// parsed (copying or printing them recursed once per level, off the end of the stack); any
// number is an id, and comes back as given; a refused value is never echoed whole.
TEST_F(OnlinePeers, DeepNestingIsRefusedBeforeParsingAndAnyNumberIsAnId) {
  const std::string deep_array = nested("[", "]", 100000, "");
  struct Case {
    std::string line;
    json id;   // expected in the reply
    int code;  // 0: a result
    std::string message_part;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"vars.write","params":{"values":{"A1":)" + deep_array +
           "}}}",
       nullptr, -32700, "nested deeper than 64 levels"},
      {R"({"jsonrpc":"2.0","id":2,"method":"vars.force","params":{"values":{"A1":)" + deep_array +
           "}}}",
       nullptr, -32700, "nested deeper than 64 levels"},
      {R"({"jsonrpc":"2.0","id":)" + nested("[", "]", 500000, "") + R"(,"method":"info"})", nullptr,
       -32700, "nested deeper than 64 levels"},
      {R"({"jsonrpc":"2.0","id":3,"method":"info","params":{"x":)" +
           nested(R"({"a":)", "}", 63, "1") + "}}",
       nullptr, -32700, "nested deeper than 64 levels"},
      // 64 levels in all is still a request: its own error, not a parse error.
      {R"({"jsonrpc":"2.0","id":4,"method":"vars.write","params":{"values":{"A1":)" +
           nested("[", "]", 61, "") + "}}}",
       4, -32002, "A1: not an integer for INT"},
      // Brackets inside strings do not count.
      {R"({"jsonrpc":"2.0","id":")" + std::string(200, '[') + R"(","method":"stats"})",
       std::string(200, '['), 0, ""},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"info"})", 1.5, 0, ""},
      {R"({"jsonrpc":"2.0","id":-0.25,"method":"info"})", -0.25, 0, ""},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"info"})", nullptr, -32600, "bad id"},
  };
  for (const Case& c : cases) {
    peer_->send_line(c.line);
    auto reply = peer_->next();
    ASSERT_TRUE(reply) << c.line.substr(0, 120);
    EXPECT_EQ((*reply)["id"], c.id) << reply->dump().substr(0, 300);
    if (c.code == 0) {
      EXPECT_TRUE(reply->contains("result")) << reply->dump().substr(0, 300);
    } else {
      EXPECT_EQ((*reply)["error"]["code"], c.code) << reply->dump().substr(0, 300);
      EXPECT_NE((*reply)["error"]["message"].get<std::string>().find(c.message_part),
                std::string::npos)
          << reply->dump().substr(0, 300);
    }
  }
  // The id comes back in the text exactly as it was written.
  const int fd = connect_raw(socket_);
  ASSERT_TRUE(write_all(fd, "{\"jsonrpc\":\"2.0\",\"id\":1.5,\"method\":\"info\"}\n"));
  char buf[256] = {};
  ASSERT_GT(read(fd, buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf).substr(0, 10), "{\"id\":1.5,") << buf;
  close(fd);

  // A refused value is named, not copied back: a short scalar is quoted, a long one is not.
  const json short_refused = peer_->call("vars.write", {{"values", {{"A1", "abc"}}}});
  EXPECT_EQ(short_refused["error"]["data"]["value"], "abc") << short_refused.dump();
  const json long_refused =
      peer_->call("vars.write", {{"values", {{"A1", std::string(100000, 'x')}}}});
  EXPECT_EQ(long_refused["error"]["code"], -32002);
  EXPECT_FALSE(long_refused["error"]["data"].contains("value"));
  EXPECT_LT(long_refused.dump().size(), 512u);

  EXPECT_TRUE(answers_within_a_second(*peer_));
  EXPECT_EQ(result(peer_->call("stats"))["online"]["too_deep"], 4);
}

// Fourteen clients with 64 subscriptions of every variable at 1 ms that never read: what waits
// for them is bounded by their subscriptions and the queue limits, not by how long the flood
// lasts, and another client's requests keep their answers.
TEST_F(OnlinePeers, AWatchFloodStaysWithinItsLimitsAndControlRequestsStillAnswer) {
  json names = json::array();
  const json list = result(peer_->call("vars.list"));
  for (const json& v : list["vars"]) names.push_back(v["name"]);
  std::string subscribe;
  for (int i = 0; i < 64; ++i) {
    subscribe += json{{"jsonrpc", "2.0"},
                      {"id", i},
                      {"method", "watch.subscribe"},
                      {"params", {{"names", names}, {"period_ms", 1}}}}
                     .dump() +
                 "\n";
  }
  std::vector<int> flood;
  for (int i = 0; i < 14; ++i) {
    flood.push_back(connect_raw(socket_));
    ASSERT_TRUE(write_all(flood.back(), subscribe));
  }
  ASSERT_TRUE(plc::peers::wait_until([&] {
    return result(peer_->call("stats"))["online"]["subscriptions"] == 14 * 64;
  })) << result(peer_->call("stats")).dump();
  // However long the flood lasts, what waits stays under the same bounds.
  for (int round = 0; round < 2; ++round) {
    peer_->send_line(
        R"({"jsonrpc":"2.0","id":"step","method":"time.step","params":{"cycles":150}})");
    EXPECT_TRUE(answers_within_a_second(socket_)) << "round " << round;
    EXPECT_TRUE(peer_->answer("step").contains("result"));
    const json online = result(peer_->call("stats"))["online"];
    // Per client at most 256 samples wait to be encoded and its queue holds at most 4 MiB.
    EXPECT_LE(online["pending_samples_peak"].get<uint64_t>(), 14u * 256);
    EXPECT_LE(online["queued_bytes_peak"].get<uint64_t>(), 14u * (4u << 20));
    EXPECT_GT(online["notifications_dropped"].get<uint64_t>(), 0u);
  }
  peer_->notes.clear();
  for (int fd : flood) close(fd);
  ASSERT_TRUE(plc::peers::wait_until([&] {
    return result(peer_->call("stats"))["online"]["subscriptions"] == 0;
  })) << result(peer_->call("stats")).dump();
  EXPECT_EQ(result(peer_->call("stats"))["online"]["queued_bytes"], 0);
}

// Bytes, not only messages, bound each client: unread replies of a third of a megabyte close
// their client at 4 MiB, and megabyte requests behind a running time.step are refused beyond
// 4 MiB. The step itself ends at host.stop, at the next cycle boundary.
TEST_F(OnlinePeers, UnreadRepliesAndWaitingRequestsAreBoundedInBytesAndStopEndsALongStep) {
  json names = json::array();
  for (int i = 1; i <= 10; ++i) names.push_back("B" + std::to_string(i));
  for (int i = 1; i <= 6; ++i) names.push_back("A" + std::to_string(i));
  result(peer_->call("trace.start", {{"vars", names}, {"samples", 3000}}));
  step(3000);
  const size_t reply_bytes = result(peer_->call("trace.fetch")).dump().size();
  ASSERT_GT(reply_bytes, 300u * 1024);

  const int reader_never = connect_raw(socket_);
  std::string fetches;
  for (int i = 0; i < 1000; ++i) {
    fetches += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
               R"(,"method":"trace.fetch"})"
               "\n";
  }
  write_all(reader_never, fetches);  // the host may close it before it has taken them all
  // Each reply takes a while to build (longer in the sanitizer build): a bounded wait.
  ASSERT_TRUE(plc::peers::wait_until(
      [&] { return result(peer_->call("stats"))["online"]["clients_closed"] == 1; }, 60s))
      << result(peer_->call("stats")).dump();
  EXPECT_LE(result(peer_->call("stats"))["online"]["queued_bytes_peak"].get<uint64_t>(),
            (4u << 20) + reply_bytes);
  close(reader_never);

  // A step that would run for most of an hour, with megabyte requests behind it.
  RawPeer stepper(socket_);
  stepper.send_line(
      R"({"jsonrpc":"2.0","id":"long","method":"time.step","params":{"cycles":1000000000}})");
  ASSERT_TRUE(plc::peers::wait_until(
      [&] { return result(peer_->call("info"))["clock"]["cycles"].get<uint64_t>() > 3001; }));
  const std::string big = R"({"jsonrpc":"2.0","id":0,"method":"info","params":{"x":")" +
                          std::string(1000 * 1000, 'a') + "\"}}";
  for (int i = 0; i < 10; ++i) stepper.send_line(big);
  for (int refused = 0; refused == 0;) {
    auto m = stepper.next(10s);
    ASSERT_TRUE(m) << "no refusal";
    if ((*m)["error"]["message"] == "too many requests waiting") ++refused;
  }
  EXPECT_TRUE(answers_within_a_second(*peer_));
  const json online = result(peer_->call("stats"))["online"];
  EXPECT_GT(online["requests_refused"].get<uint64_t>(), 0u);
  EXPECT_LE(online["waiting_bytes_peak"].get<uint64_t>(), 4u << 20);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(result(peer_->call("host.stop"))["stopping"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Ended at a cycle boundary, not after the hour the step asked for; the bound is generous
  // for a loaded sanitizer build (the shutdown also waits up to a second for slow clients).
  std::string out;
  EXPECT_EQ(host_->wait(20s, &out), 0) << out;
}

// The page's WebSocket reaches the same dispatcher: the same nesting limit, the same ids.
TEST(OnlinePeersWeb, TheWebSocketRefusesDeepNestingLikeTheSocket) {
  TempDir dir;
  const std::string socket = dir.file("host.sock");
  PeerProcess host({PLC_HOST_BIN, "run", "--image", PLC_EXAMPLE_IMAGE, "--virtual-time",
                    "--stepped", "--online", socket, "--http", "0"});
  std::string url;
  for (int i = 0; i < 4 && url.empty(); ++i) {
    const std::string line = host.read_line(10s);
    const size_t at = line.find("monitor page at http://");
    if (at != std::string::npos) url = line.substr(at + 16, line.find(' ', at + 16) - at - 16);
  }
  ASSERT_FALSE(url.empty());
  // http://127.0.0.1:PORT/?token=TOKEN
  const std::string hostport = url.substr(7, url.find('/', 7) - 7);
  const std::string port = hostport.substr(hostport.find(':') + 1);
  const std::string token = url.substr(url.find("?token=") + 7);

  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                  static_cast<uint16_t>(std::stoi(port))));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(boost::beast::http::field::origin, "http://" + hostport);
    req.set(boost::beast::http::field::cookie, "plc_token_" + port + "=" + token);
  }));
  ws.handshake(hostport, "/ws");
  ws.read_message_max(8u << 20);
  auto exchange = [&](const std::string& text) {
    ws.write(asio::buffer(text));
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    return json::parse(boost::beast::buffers_to_string(buffer.data()));
  };
  const json deep =
      exchange(R"({"jsonrpc":"2.0","id":1,"method":"vars.force","params":{"values":{"A1":)" +
               nested("[", "]", 100000, "") + "}}}");
  EXPECT_EQ(deep["error"]["code"], -32700) << deep.dump();
  const json odd_id = exchange(R"({"jsonrpc":"2.0","id":1.5,"method":"info"})");
  EXPECT_EQ(odd_id["id"], 1.5);
  EXPECT_TRUE(odd_id.contains("result"));
  ws.close(websocket::close_code::normal);
  RawPeer peer(socket);
  EXPECT_EQ(peer.call("stats")["result"]["online"]["too_deep"], 1);
  EXPECT_TRUE(peer.call("host.stop").contains("result"));
  EXPECT_EQ(host.wait(10s), 0);
}

TEST_F(OnlinePeers, SigtermAndSigintEndALongStep) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    RawPeer stepper(socket_);
    stepper.send_line(
        R"({"jsonrpc":"2.0","id":"long","method":"time.step","params":{"cycles":1000000000}})");
    ASSERT_TRUE(plc::peers::wait_until(
        [&] { return result(peer_->call("info"))["clock"]["cycles"].get<uint64_t>() > 10; }));
    const auto start = std::chrono::steady_clock::now();
    host_->signal(sig);
    std::string out;
    EXPECT_EQ(host_->wait(10s, &out), 0) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    stepper.kill();
    peer_.reset();
    host_ = start_host(socket_);
    peer_ = std::make_unique<RawPeer>(socket_);
  }
}

}  // namespace

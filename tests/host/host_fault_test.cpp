// Faulting programs on plc-host: each row runs the faults image (tests/project/faults) with
// one fault selected, in its own process, and checks the exception state through the online
// service and the Modbus server, the answers' delays, and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#ifdef PLC_HOST_HAVE_MODBUS_SERVER
#include <modbus/modbus.h>
#endif
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/plc_host_cli.h"
#include "core/fault/image_fault.h"
#include "host_test_files.h"

namespace plc::host::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint32_t var_index(const std::string& name) {
  const json vars = json::parse(read_file(PLC_FAULTS_VARS));
  for (const json& v : vars["vars"]) {
    if (v["name"] == name) return v["index"].get<uint32_t>();
  }
  ADD_FAILURE() << "no variable " << name;
  return 0;
}

// One JSON-RPC exchange per call on the host's socket.
class Rpc {
 public:
  bool connect(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Rpc() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The reply's "result" (or "error"), empty after `timeout_ms` without an answer.
  std::optional<json> call(const std::string& method, const json& params = json::object(),
                           int timeout_ms = 5000) {
    const json req = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    const std::string line = req.dump() + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        const json r = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (!r.contains("id")) continue;  // a notification
        return r.contains("result") ? r["result"] : r["error"];
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  int id_ = 0;
  std::string buffer_;
};

// plc-host run in a child process of this test (the same program: the child calls the
// command line's entry), its output in files.
class HostProcess {
 public:
  HostProcess(const TempDir& dir, std::vector<std::string> args) : dir_(dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      args.insert(args.begin(), "plc-host");
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int status =
          cli::plc_host_main(static_cast<int>(args.size()), argv.data(), PLC_FAULTS_IMAGE);
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(status);
    }
  }
  ~HostProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when the process did not end in time (or died of a signal).
  int wait(int timeout_ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string err() const { return read_file(dir_.file("err.txt")); }
  std::string out() const { return read_file(dir_.file("out.txt")); }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Overwrites the first instructions of function `name` in the image file with undefined
// instructions, as damaged code would be.
bool damage_function(const std::string& path, const std::string& name) {
  std::string file = read_file(path);
  using Ehdr = ElfW(Ehdr);
  using Shdr = ElfW(Shdr);
  using Sym = ElfW(Sym);
  if (file.size() < sizeof(Ehdr)) return false;
  const auto* eh = reinterpret_cast<const Ehdr*>(file.data());
  const auto* sh = reinterpret_cast<const Shdr*>(file.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    const auto* syms = reinterpret_cast<const Sym*>(file.data() + sh[i].sh_offset);
    const char* names = file.data() + sh[sh[i].sh_link].sh_offset;
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Sym); ++k) {
      if (name != names + syms[k].st_name) continue;
      const uintptr_t value = syms[k].st_value;
      const Shdr& text = sh[syms[k].st_shndx];
      const bool thumb = (value & 1) != 0;
      const size_t at = text.sh_offset + ((value & ~uintptr_t{1}) - text.sh_addr);
#if defined(__x86_64__) || defined(__i386__)
      const unsigned char undefined[] = {0x0f, 0x0b, 0x0f, 0x0b};  // ud2, ud2
#else
      const unsigned char thumb_udf[] = {0x00, 0xde, 0x00, 0xde};
      const unsigned char arm_udf[] = {0xf0, 0x00, 0xf0, 0xe7};
      const unsigned char* undefined = thumb ? thumb_udf : arm_udf;
#endif
      (void)thumb;
      std::memcpy(file.data() + at, undefined, 4);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
      return true;
    }
  }
  return false;
}

// The port the Modbus server took, from its start line.
[[maybe_unused]] int modbus_port(const std::string& err) {
  const std::string key = "Modbus server on 127.0.0.1:";
  const size_t at = err.find(key);
  return at == std::string::npos ? 0 : std::atoi(err.c_str() + at + key.size());
}

// Under ASan the wild write faults in its shadow check, at the shadow address.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLC_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(PLC_TEST_ASAN)
constexpr const char* kWildAddress = nullptr;
#else
constexpr const char* kWildAddress = "0xdead0000";
#endif

struct Row {
  const char* name;
  int mode;      // Mode of the Faulty program
  bool damaged;  // the image's body damaged in the file instead
  const char* cause;
  const char* symbol;   // part of the function the exception names ('|' between alternatives;
                        // null: any)
  bool body_line;       // the line lies in the program body's own file
  const char* address;  // the faulting address, when known in advance
};

class FaultTable : public ::testing::TestWithParam<Row> {};

TEST_P(FaultTable, EntersTheExceptionStateAndStaysReachable) {
  const Row& row = GetParam();
#if defined(__arm__)
  if (row.mode == 1) {
    GTEST_SKIP() << "ARM integer division by zero does not trap (the quotient is 0)";
  }
#endif
  TempDir dir;
  std::string image = PLC_FAULTS_IMAGE;
  if (row.damaged) {
    // A copy without its manifest: the damage passes the file checks.
    image = dir.file("faults.so");
    std::ofstream(image, std::ios::binary) << read_file(PLC_FAULTS_IMAGE);
    std::ofstream(dir.file("faults.vars.json")) << read_file(PLC_FAULTS_VARS);
    ASSERT_TRUE(damage_function(image, "faulty_body__"));
  }
  const std::string sock = dir.file("host.sock");
  std::vector<std::string> args = {
      "run",
      "--image",
      image,
      "--online",
      sock,
      "--force",
      std::to_string(var_index("Mode")) + "=" + std::to_string(row.mode),
      "--watchdog",
      "Work=100",
      "--duration",
      "60",
      "--retain",
      dir.file("retain.bin")};
#ifdef PLC_HOST_HAVE_MODBUS_SERVER
  args.insert(args.end(), {"--modbus-server", "127.0.0.1:0"});
#endif
  HostProcess host(dir, args);
  Rpc rpc;
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!rpc.connect(sock)) {
    ASSERT_LT(Clock::now(), until) << "no online service\n" << host.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  json info;
  for (;;) {
    const std::optional<json> r = rpc.call("info");
    ASSERT_TRUE(r.has_value()) << host.err();
    info = *r;
    if (info["state"] == "exception") break;
    ASSERT_LT(Clock::now(), until) << "no exception state\n" << info.dump() << "\n" << host.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const json& x = info["exception"];
  EXPECT_EQ(x["task"], "Work");
  EXPECT_EQ(x["cause"], row.cause) << x.dump();
  if (row.address != nullptr) {
    EXPECT_EQ(x["address"], row.address) << x.dump();
  }
  if (PLC_HOST_HAVE_LIBDW) {
    const std::string symbol = x["symbol"].get<std::string>();
    bool named = row.symbol == nullptr;
    std::stringstream alternatives(row.symbol != nullptr ? row.symbol : "");
    for (std::string part; std::getline(alternatives, part, '|');) {
      named = named || symbol.find(part) != std::string::npos;
    }
    EXPECT_TRUE(named) << x.dump();
    EXPECT_EQ(x["program"], "faulty_body__") << x.dump();
    if (row.body_line) {
      const std::string file = x["file"].get<std::string>();
      EXPECT_EQ(file.substr(file.size() >= 10 ? file.size() - 10 : 0), "faulty.cpp") << x.dump();
      EXPECT_GT(x["line"].get<int>(), 0) << x.dump();
    }
  }
  EXPECT_EQ(x["outputs"], "cleared");
  EXPECT_EQ(x["retain"].get<std::string>().rfind("saved", 0), 0u) << x.dump();

  // Each request answers within a second, and the outputs read as their safe state.
  auto timed = [&](const std::string& method, const json& params) {
    const auto t0 = Clock::now();
    std::optional<json> r = rpc.call(method, params, 1000);
    EXPECT_TRUE(r.has_value()) << method << " did not answer within a second";
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1)) << method;
    return r.value_or(json());
  };
  const json stats = timed("stats", json::object());
  EXPECT_EQ(stats["state"], "exception");
  EXPECT_EQ(stats["exception"]["task"], "Work");
  const json read = timed("vars.read", {{"names", {"Out", "Beat"}}});
  EXPECT_EQ(read["values"]["Out"], 0) << read.dump();
  EXPECT_EQ(read["values"]["Beat"], 0) << read.dump();

#ifdef PLC_HOST_HAVE_MODBUS_SERVER
  // Modbus: reads answer with the safe state, writes are refused.
  if (const int port = modbus_port(host.err()); port != 0) {
    modbus_t* mb = modbus_new_tcp("127.0.0.1", port);
    ASSERT_NE(mb, nullptr);
    ASSERT_EQ(modbus_connect(mb), 0);
    uint16_t regs[2] = {1, 1};
    EXPECT_EQ(modbus_read_registers(mb, 0, 2, regs), 2);
    EXPECT_EQ(regs[0], 0);
    EXPECT_EQ(regs[1], 0);
    uint16_t state = 0;
    EXPECT_EQ(modbus_read_input_registers(mb, 65030, 1, &state), 1);
    EXPECT_EQ(state, 1) << "the clock block's state register";
    EXPECT_EQ(modbus_write_register(mb, 16384, 7), -1);
    EXPECT_EQ(errno, EMBXSFAIL);
    modbus_close(mb);
    modbus_free(mb);
  } else {
    ADD_FAILURE() << "no Modbus server port in\n" << host.err();
  }
#endif

  timed("host.stop", json::object());
  EXPECT_EQ(host.wait(10'000), 3) << host.err();
  const std::string err = host.err();
  EXPECT_NE(err.find("plc-host: exception: task Work: " + std::string(row.cause)),
            std::string::npos)
      << err;
  EXPECT_NE(host.out().find("state: exception: task Work"), std::string::npos) << host.out();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FaultTable,
    ::testing::Values(
        Row{"DivisionByZero", 1, false, "SIGFPE", "faulty_body__", true, nullptr},
        Row{"NullWrite", 2, false, "SIGSEGV", "faulty_body__", true, "0x0"},
        Row{"WildWrite", 3, false, "SIGSEGV", "faulty_body__", true, kWildAddress},
        // Without optimisation the loop may stand in the variable's accessor.
        Row{"EndlessLoop", 4, false, "watchdog", "faulty_body__|::get()", false, nullptr},
        // The loop calls get_system_time (through it, a host callback) every time round; the
        // task leaves when a call returns into the image: into the body, the runtime service,
        // or a stub of the image's own, depending on the build; the program is named.
        Row{"EndlessLoopCallingTheHost", 5, false, "watchdog", nullptr, false, nullptr},
        Row{"StackOverflow", 6, false, "SIGSEGV", "down", true, nullptr},
        Row{"DamagedCode", 0, true, "SIGILL", "faulty_body__", false, nullptr}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace plc::host::test

namespace plc::host::test {
namespace {

// Under --realtime, task Fast (priority 1, every 10 ms) preempts task Work (priority 5),
// whose cycles take about 30 ms: Fast misses no release. Without preemption every Work
// cycle would hold Fast up by up to 30 ms.
TEST(Preemption, FastMeetsItsDeadlinesBesideALongWorkCycle) {
  TempDir dir;
  HostProcess host(dir, {"run", "--force", std::to_string(var_index("Mode")) + "=7", "--realtime",
                         "--duration", "2", "--no-online", "--stats-json", dir.file("stats.json")});
  ASSERT_EQ(host.wait(30'000), 0) << host.err();
  const json stats = json::parse(read_file(dir.file("stats.json")));
  if (!stats["realtime_policy"].get<bool>()) {
    GTEST_SKIP() << "the real-time policy is not permitted here: " << host.err();
  }
  EXPECT_TRUE(stats["preemptive"].get<bool>());
  const json* fast = nullptr;
  const json* work = nullptr;
  for (const json& t : stats["tasks"]) (t["name"] == "Fast" ? fast : work) = &t;
  ASSERT_TRUE(fast != nullptr && work != nullptr);
  EXPECT_GE((*work)["exec_us"]["p50"].get<uint64_t>(), 25'000u) << "Work's cycles are not long";
  EXPECT_EQ((*fast)["skipped_releases"], 0) << stats.dump();
  EXPECT_EQ((*fast)["overruns"], 0) << stats.dump();
  EXPECT_LT((*fast)["lateness_us"]["max"].get<uint64_t>(), 10'000u) << stats.dump();
  EXPECT_GE((*fast)["cycles"].get<uint64_t>(), 150u) << stats.dump();
}

// With preemption a fault of Fast stops Work inside its 200 ms cycle, not after it: Work's
// Result still says its cycle was unfinished.
TEST(Preemption, AFaultOfFastStopsWorkInsideItsCycle) {
  TempDir dir;
  const std::string result = std::to_string(var_index("Result"));
  HostProcess host(
      dir, {"run", "--force", std::to_string(var_index("Mode")) + "=8", "--realtime", "--duration",
            "1", "--no-online", "--watch", result, "--stats-json", dir.file("stats.json")});
  ASSERT_EQ(host.wait(30'000), 3) << host.err();
  const json stats = json::parse(read_file(dir.file("stats.json")));
  if (!stats["realtime_policy"].get<bool>()) {
    GTEST_SKIP() << "the real-time policy is not permitted here: " << host.err();
  }
  EXPECT_EQ(stats["exception"]["task"], "Fast") << stats.dump();
  EXPECT_EQ(stats["exception"]["cause"], "SIGSEGV") << stats.dump();
  EXPECT_NE(host.out().find("exit Result = 1 "), std::string::npos) << host.out();
}

}  // namespace
}  // namespace plc::host::test

namespace plc::host::test {
namespace {

// Virtual time: the watchdog is wall time (the virtual clock stands still inside a cycle),
// and --fault-outputs keep leaves the outputs as the program wrote them.
TEST(ExceptionOptions, VirtualTimeWatchdogAndKeptOutputs) {
  struct Case {
    const char* name;
    int mode;
    bool keep;
    const char* cause;
    const char* out;  // the exit watch line of Out
  };
#if defined(__arm__)
  const int write_fault = 2;  // integer division does not trap on ARM
#else
  const int write_fault = 1;
#endif
  for (const Case& c : {Case{"endless loop", 4, false, "watchdog", "= 0 (00 00)"},
                        Case{"fault, outputs kept", write_fault, true, "SIG", "= 1234 (D2 04)"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {
        "run",        "--virtual-time",
        "--duration", "5",
        "--force",    std::to_string(var_index("Mode")) + "=" + std::to_string(c.mode),
        "--watchdog", "Work=100",
        "--watch",    std::to_string(var_index("Out"))};
    if (c.keep) args.insert(args.end(), {"--fault-outputs", "keep"});
    HostProcess host(dir, args);
    ASSERT_EQ(host.wait(30'000), 3) << host.err();
    EXPECT_NE(host.err().find(std::string("exception: task Work: ") + c.cause), std::string::npos)
        << host.err();
    EXPECT_NE(host.err().find(c.keep ? "outputs kept" : "outputs cleared"), std::string::npos);
    EXPECT_NE(host.out().find(std::string("exit Out ") + c.out), std::string::npos) << host.out();
  }
}

// A --watchdog for a task the image does not have is refused at start, naming the tasks.
TEST(ExceptionOptions, WatchdogOfAnUnknownTask) {
  TempDir dir;
  HostProcess host(dir, {"run", "--virtual-time", "--cycles", "1", "--watchdog", "Nope=10"});
  EXPECT_EQ(host.wait(30'000), 2);
  EXPECT_NE(host.err().find("--watchdog Nope=10: the image registered no such task (tasks: Fast, "
                            "Work)"),
            std::string::npos)
      << host.err();
}

// The description's watchdog of a task reaches the host through the variable list (Fast:
// 400 ms); a task without one gets the default (Work: 10 intervals); --watchdog overrides.
TEST(ExceptionOptions, TheProjectsWatchdogAndItsOverride) {
  struct Case {
    std::vector<std::string> extra;
    uint64_t fast_us, work_us;
  };
  for (const Case& c : {Case{{}, 400'000, 500'000},
                        Case{{"--watchdog", "Fast=0", "--watchdog", "Work=120"}, 0, 120'000}}) {
    TempDir dir;
    std::vector<std::string> args = {
        "run",          "--virtual-time",      "--cycles", "2", "--no-online",
        "--stats-json", dir.file("stats.json")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    HostProcess host(dir, args);
    ASSERT_EQ(host.wait(30'000), 0) << host.err();
    const json stats = json::parse(read_file(dir.file("stats.json")));
    std::map<std::string, uint64_t> wd;
    for (const json& t : stats["tasks"]) wd[t["name"].get<std::string>()] = t["watchdog_us"];
    EXPECT_EQ(wd["Fast"], c.fast_us) << stats.dump();
    EXPECT_EQ(wd["Work"], c.work_us) << stats.dump();
  }
}

}  // namespace
}  // namespace plc::host::test

namespace plc::host::test {
namespace {

int* volatile g_nowhere = nullptr;

void write_nowhere(void*) { *g_nowhere = 1; }

// Only image code is caught: a fault in the host's own code inside a guarded call still ends
// the process (by the signal, or by a sanitizer's report).
TEST(HostFaults, AFaultInTheHostsOwnCodeIsNotHidden) {
  TempDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int err = ::open(dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    fault::install();
    fault::FaultRecord record;
    fault::run_guarded(&write_nowhere, nullptr, &record);
    ::_exit(0);  // the fault was swallowed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const bool died = WIFSIGNALED(status) ? WTERMSIG(status) == SIGSEGV : WEXITSTATUS(status) != 0;
  EXPECT_TRUE(died) << "status " << status << "\n" << read_file(dir.file("err.txt"));
}

}  // namespace
}  // namespace plc::host::test

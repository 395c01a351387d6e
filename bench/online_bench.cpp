// The online service's cost to the program, measured (not a test): task Mast's lateness p99
// in a real-time run of plc-host without clients, then in a run with 8 clients each watching
// 20 variables at 100 Hz; and the round trip of vars.read of 20 variables, median and p99.
//
//   build/host/bench/online_bench [SECONDS_PER_RUN]   (default 10)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Both the watchers and the vars.read loop send this whole list, and the printed results say 20
// variables, so a change in its length must be carried into those texts.
const char* const kVars[] = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "A10",
                             "B1", "B2", "B3", "B4", "B5", "B6", "B7", "B8", "B9", "B10"};

// Retries up to 500 times with 10 ms pauses, so a host that has just been forked gets about 5 s to
// open its socket. Each attempt uses a fresh descriptor, because a socket's state after a failed
// connect is unspecified. The caller owns the returned descriptor; -1 means every attempt failed.
int connect_to(const std::string& path) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the host is starting
  }
  return -1;
}

void send_line(int fd, const std::string& s) {
  const std::string l = s + "\n";
  (void)!write(fd, l.data(), l.size());
}

// Reads until a line holding `"id":id`; returns false on a closed socket.
bool await_reply(int fd, std::string& buf, int id) {
  // The trailing comma keeps id 1 from matching id 12. The comparison is anchored at the start of
  // the line, so a reply is recognised only if id is its first member and is written without
  // spaces.
  const std::string key = "\"id\":" + std::to_string(id) + ",";
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      const bool mine = buf.compare(0, key.size() + 1, "{" + key) == 0;
      // Lines with another id are dropped too; bytes after the matching line stay in buf for the
      // next call, so one buffer must serve the whole connection.
      buf.erase(0, nl + 1);
      if (mine) return true;
    }
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

pid_t start_host(const std::string& socket, const std::string& stats, double seconds) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string d = std::to_string(seconds);
    execl(PLC_HOST_BIN, PLC_HOST_BIN, "run", "--image", PLC_EXAMPLE_IMAGE, "--duration", d.c_str(),
          "--online", socket.c_str(), "--stats-json", stats.c_str(), "--realtime",
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the stdio flush, so text the parent had buffered
    // before the fork is not printed twice.
    _exit(127);
  }
  return pid;
}

// Blocks until the host has run its full duration. Parsing is told not to throw, so a missing or
// malformed file yields a discarded value, which main checks before using any figure.
json finish(pid_t pid, const std::string& stats) {
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(stats);
  return json::parse(in, nullptr, false);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  char tmpl[] = "/tmp/online_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string sock = dir + "/h.sock";
  std::printf("online_bench: %.1f s per run, task Mast every 5 ms\n", seconds);

  // 1. No clients.
  pid_t pid = start_host(sock, dir + "/quiet.json", seconds);
  // The quiet run has ended before the busy one starts, so the two never compete for the processor
  // and can use the same socket path.
  const json quiet = finish(pid, dir + "/quiet.json");

  // 2. Eight clients watching twenty variables at 100 Hz, and the round trips.
  pid = start_host(sock, dir + "/busy.json", seconds);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> notes{0};
  std::vector<std::thread> watchers;
  for (int c = 0; c < 8; ++c) {
    watchers.emplace_back([&] {
      const int fd = connect_to(sock);
      if (fd < 0) return;
      json names = json::array();
      for (const char* v : kVars) names.push_back(v);
      send_line(fd, json{{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "watch.subscribe"},
                         {"params", {{"names", names}, {"period_ms", 10}}}}
                        .dump());
      char chunk[65536];
      while (!stop) {
        // The 100 ms timeout lets an idle watcher see stop; a plain blocking read could hold up
        // the join.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        // Messages end in a newline, so counting those bytes works even when a message is split
        // across two reads.
        for (ssize_t i = 0; i < n; ++i) notes += chunk[i] == '\n';
      }
      close(fd);
    });
  }
  std::vector<double> rtt_us;
  {
    const int fd = connect_to(sock);
    json names = json::array();
    for (const char* v : kVars) names.push_back(v);
    std::string buf;
    // Stops after 80 % of the run time, for example 8 s of 10 s, which leaves room for the host's
    // start-up before it exits by itself.
    const auto end = Clock::now() + std::chrono::duration<double>(seconds * 0.8);
    for (int id = 1; Clock::now() < end; ++id) {
      const std::string req = json{
          {"jsonrpc", "2.0"},
          {"id", id},
          {"method", "vars.read"},
          {"params",
           {{"names", names}}}}.dump();
      // The request is already serialised here, so the figure covers sending, the host's work and
      // finding the reply, but not building the JSON.
      const auto t0 = Clock::now();
      send_line(fd, req);
      if (!await_reply(fd, buf, id)) break;
      rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a polling client's pace
    }
    close(fd);
  }
  // The watchers keep reading until the host exits, so their load lasts through the measured run;
  // stop is set only afterwards.
  const json busy = finish(pid, dir + "/busy.json");
  stop = true;
  for (auto& t : watchers) t.join();
  (void)!std::system(("rm -rf '" + dir + "'").c_str());

  auto p99 = [](const json& j) { return j["tasks"][0]["lateness_us"]["p99"].get<double>(); };
  if (quiet.is_discarded() || busy.is_discarded()) {
    std::fprintf(stderr, "online_bench: a run wrote no statistics\n");
    return 1;
  }
  std::sort(rtt_us.begin(), rtt_us.end());
  // Needs rtt_us sorted. The index is q times the count, rounded down: with 250 samples the median
  // is element 125 and p99 element 247. The min keeps q = 1 inside the vector.
  const auto pct = [&](double q) {
    return rtt_us.empty()
               ? 0.0
               : rtt_us[std::min(rtt_us.size() - 1, static_cast<size_t>(q * rtt_us.size()))];
  };
  std::printf("real-time policy: %s / %s\n", quiet["realtime_policy"] == true ? "yes" : "no",
              busy["realtime_policy"] == true ? "yes" : "no");
  std::printf(
      "Mast lateness p99, no clients:            %8.0f us (max %llu, %llu cycles)\n", p99(quiet),
      static_cast<unsigned long long>(quiet["tasks"][0]["lateness_us"]["max"].get<uint64_t>()),
      static_cast<unsigned long long>(quiet["tasks"][0]["cycles"].get<uint64_t>()));
  std::printf(
      "Mast lateness p99, 8 clients x 20 @100Hz: %8.0f us (max %llu, %llu notifications)\n",
      p99(busy),
      static_cast<unsigned long long>(busy["tasks"][0]["lateness_us"]["max"].get<uint64_t>()),
      static_cast<unsigned long long>(notes.load()));
  // A quiet p99 of 0 prints a ratio of 0.00 instead of dividing by zero; 100 us quiet and 120 us
  // busy print 1.20, above the goal.
  std::printf("ratio: %.2f (goal <= 1.10)\n", p99(quiet) > 0 ? p99(busy) / p99(quiet) : 0.0);
  std::printf("vars.read of 20 variables, %zu round trips: median %.0f us, p99 %.0f us\n",
              rtt_us.size(), pct(0.5), pct(0.99));
  return 0;
}

/*
 * Runs the plc-host subcommands that talk to an already running host over its Unix socket, in
 * JSON-RPC messages of one line each. The constructor binds the options to fields of Impl; once
 * the command line is parsed, run_client() finds the subcommand given and Impl::run() follows its
 * table row: check the typed values, choose a socket, connect, send. Connection does the framing
 * and matches answers to requests. Plain commands are one request and one printout through
 * simple(), while watch and trace go on reading notifications. The results are exit statuses, or
 * -1 when no client command was given.
 */
#include "app/client/client.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/cli/cli_values.h"
#include "app/online/server.h"
#include "app/online/value_codec.h"
#include "app/st_events.h"

namespace plc::host::client {
// The client speaks the online service's protocol: its socket paths and value codec.
using namespace plc::host::online;  // NOLINT(google-build-using-namespace)
namespace {

using json = nlohmann::json;
using stream_protocol = boost::asio::local::stream_protocol;

// Set by the SIGINT handler and tested in Connection::next(). A signal handler may do little more
// than store into such a flag, so ending the wait is left to the loop.
volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

// One connection to a host, without locking. Bytes read past the end of a line stay in buffer_ for
// the next call, so nothing but next() should read from the socket.
class Connection {
 public:
  Connection() : socket_(io_) {}
  // 0, or kClientNoHost with the message in `err`.
  int connect(const std::string& path, std::string* err) {
    boost::system::error_code ec;
    socket_.connect(stream_protocol::endpoint(path), ec);
    if (ec) {
      *err = "no plc-host is serving at " + path + " (" + ec.message() + ")";
      return kClientNoHost;
    }
    return 0;
  }
  bool send(const json& message) {
    // The newline ends the message for the reader. dump() without an indent puts none inside,
    // because line breaks within strings are escaped.
    const std::string text = message.dump() + "\n";
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(text), ec);
    return !ec;
  }
  // The next message; nullopt on a closed connection, a timeout (ms, -1: none) or Ctrl-C.
  std::optional<json> next(int timeout_ms, bool* closed) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      // Buffered lines are handed out before the flag, the time or the socket is looked at, so one
      // read that brought three messages serves three calls. A message that came in pieces stays
      // here until its newline arrives.
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        try {
          return json::parse(line);
        } catch (const json::exception&) {
          // A line that is not JSON is dropped, and the wait goes on under the same deadline.
          continue;
        }
      }
      if (g_interrupted) return std::nullopt;
      // Short slices bound how long a Ctrl-C goes unnoticed when it lands between the flag test
      // and poll(). With a timeout of 250 and 180 spent, the slice is 70 ms.
      int wait = 100;
      if (timeout_ms >= 0) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        if (spent >= timeout_ms) return std::nullopt;
        wait = static_cast<int>(std::min<long>(100, timeout_ms - spent));
      }
      pollfd p{socket_.native_handle(), POLLIN, 0};
      const int r = ::poll(&p, 1, wait);
      // Zero is a slice that ran out, and a negative result includes a wait broken by a signal.
      // Both go back to the tests of flag and deadline.
      if (r <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(socket_.native_handle(), chunk, sizeof chunk);
      // Zero bytes mean that the peer closed. `closed` is set only here and not cleared anywhere
      // in next(), so the caller sets it to false first and can then tell this end from a timeout
      // or Ctrl-C.
      if (n <= 0) {
        *closed = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The process at the other end of the socket (the host that listens there), or -1.
  long peer_pid() {
    // The kernel supplies these credentials, so the pid is known even for a host that does not
    // answer requests.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return cred.pid;
  }
  // One request; notifications that arrive meanwhile go to `on_note`.
  // `timeout_ms` bounds each wait for a message (-1: none).
  std::optional<json> request(const std::string& method, const json& params,
                              const std::function<void(const json&)>& on_note = {},
                              int timeout_ms = -1) {
    // Ids count up from 1 on each connection, which tells the answer from notifications and from a
    // late answer to an earlier request. Messages that are neither the answer nor taken by
    // `on_note` are dropped.
    const int64_t id = next_id_++;
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    if (!send(req)) return std::nullopt;
    bool closed = false;
    for (;;) {
      auto m = next(timeout_ms, &closed);
      // Callers get the same nullopt for a closed connection, a timeout and Ctrl-C.
      if (!m) return std::nullopt;
      if (m->contains("id") && (*m)["id"] == id) return m;
      if (on_note && m->contains("method")) on_note(*m);
    }
  }

 private:
  boost::asio::io_context io_;
  stream_protocol::socket socket_;
  std::string buffer_;
  int64_t next_id_ = 1;
};

// A VALUE as typed: JSON when it reads as JSON (true, 12, 1.5, "text"), else the text itself
// (T#1s, NaN, hello).
json value_of(const std::string& text) {
  // Quotes decide the type: 12 becomes a number, "12" with its quotes a string. An empty text is
  // not JSON and so becomes the empty string.
  try {
    return json::parse(text);
  } catch (const json::exception&) {
    return text;
  }
}

// Numbers with a fraction print as the shortest text that reads back to the same double; the
// host sends a REAL as the double of its own shortest text, so 64.76 prints as 64.76.
std::string show(const json& v) {
  // dump() would add quotes and escapes to a string, so strings are taken out as they are.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return format_lreal(v.get<double>());
  return v.dump();
}

// The directory where hosts of this user put their default sockets.
std::string socket_dir() {
  // Builds the path for a dummy name and cuts it at the last slash, so that the rule for the
  // directory stays in default_socket_path() alone.
  const std::string any = default_socket_path("x");
  return any.substr(0, any.find_last_of('/'));
}

// Seconds since process `pid` started, from /proc; negative when unknown.
double uptime_of(long pid) {
  // A process that is gone has no such file; the text is then empty, holds no ')' and gives -1.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain blanks or ')', so the split
  // starts after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the command's ')': state is field 3, starttime field 22.
  std::vector<std::string> fields;
  // Skipping the ')' and the blank after it puts field 3 at index 0 and field 22 at index 19,
  // hence the 20 fields required below.
  size_t pos = close + 2;
  while (pos < text.size()) {
    const size_t sp = text.find(' ', pos);
    fields.push_back(text.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (fields.size() < 20) return -1;
  double since_boot = 0;
  std::ifstream up("/proc/uptime");
  if (!(up >> since_boot)) return -1;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return -1;
  // The start time counts clock ticks since boot. With 100 ticks a second, a start at 95000 and
  // 1000 s since boot, the process has run for 1000 - 950 = 50 s.
  return since_boot - std::stod(fields[19]) / static_cast<double>(ticks);
}

// Shows the two largest units and drops the rest: 93784 s is 1d02h, 3725 s is 1h02m, 125 s is
// 2m05s. Below a minute there are only seconds.
std::string show_uptime(double s) {
  if (s < 0) return "?";
  const auto t = static_cast<unsigned long long>(s);
  char buf[48];
  if (t >= 86400) {
    std::snprintf(buf, sizeof buf, "%llud%02lluh", t / 86400, t % 86400 / 3600);
  } else if (t >= 3600) {
    std::snprintf(buf, sizeof buf, "%lluh%02llum", t / 3600, t % 3600 / 60);
  } else if (t >= 60) {
    std::snprintf(buf, sizeof buf, "%llum%02llus", t / 60, t % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%llus", t);
  }
  return buf;
}

// One live host as the listing shows it. pid and uptime_s are -1 when unknown, and state stays
// empty unless running_hosts() is called with `with_info`.
struct RunningHost {
  std::string socket;
  std::string image;
  long pid = -1;
  double uptime_s = -1;
  std::string state;
};

// The hosts of this user serving at their default sockets: every socket in the directory that
// this user owns and that accepts a connection (a refusing one is left from a dead host).
// `with_info` also asks each for its image and state.
std::vector<RunningHost> running_hosts(bool with_info) {
  std::vector<RunningHost> hosts;
  const std::string dir = socket_dir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return hosts;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    // The size test leaves out a file named just ".sock", which would give an empty image name.
    // The name is copied because readdir() may reuse its entry.
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".sock") == 0) names.push_back(n);
  }
  ::closedir(d);
  // readdir() promises no order; sorting keeps the list steady from one call to the next.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    // lstat() does not follow links, so a symbolic link is skipped even when it points at a
    // socket.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
      continue;
    }
    Connection c;
    std::string err;
    if (c.connect(path, &err) != 0) continue;
    RunningHost h;
    h.socket = path;
    // The file name without ".sock" serves as the image name until the host's own answer replaces
    // it, and remains if no answer comes.
    h.image = n.substr(0, n.size() - 5);
    h.pid = c.peer_pid();
    h.uptime_s = h.pid > 0 ? uptime_of(h.pid) : -1;
    if (with_info) {
      // A host that accepts but does not answer (stopped, stuck) must not hold up the list.
      if (auto r = c.request("info", nullptr, {}, 1000); r && r->contains("result")) {
        const json& res = (*r)["result"];
        h.image = res.value("image", h.image);
        h.state = res.value("state", "?");
      } else {
        h.state = "no-answer";
      }
    }
    hosts.push_back(h);
  }
  return hosts;
}

}  // namespace

// Holds the typed options and the code of the commands. The parser keeps references to these
// fields, so the object must stay at one address while the app can still parse. Numbers are kept
// as text and read by the check functions, which can then quote the value as typed in their
// message.
struct ClientCommands::Impl {
  std::string connect;
  std::string image;
  bool json_out = false;
  // The positional arguments of whichever subcommand was given: variable names, or NAME=VALUE
  // texts for set and force.
  std::vector<std::string> names;
  std::string glob;
  bool all = false;
  // The --every of watch, in milliseconds. The --every of trace counts cycles and has its own
  // field, `every`.
  std::string every_ms = "100";
  std::string count;
  std::string trigger, pre = "0", samples = "100", every = "1", csv, timeout, task, cycles, us;
  // From a subcommand's name to its parser object; run_client() searches it for the one that was
  // given.
  std::map<std::string, CLI::App*> subs;

  // Returns the status it was given, so a caller can report and leave in one statement. The text
  // goes to stderr and stays out of results that are piped on.
  int fail(int status, const std::string& msg) {
    std::fprintf(stderr, "plc-host: %s\n", msg.c_str());
    return status;
  }

  // Sends one request and prints either the raw answer (--json) or via `print`.
  int simple(Connection& c, const std::string& method, const json& params,
             const std::function<void(const json&)>& print) {
    auto r = c.request(method, params);
    if (!r) return fail(kClientNoHost, "the host closed the connection");
    if (json_out) {
      // With --json an error object goes to stdout as well and no text is added on stderr; the
      // status alone then tells a refusal from success.
      std::printf("%s\n", (r->contains("error") ? (*r)["error"] : (*r)["result"]).dump(2).c_str());
    }
    if (r->contains("error")) {
      if (!json_out) return fail(kClientRefused, (*r)["error"].value("message", "refused"));
      return kClientRefused;
    }
    if (!json_out) print((*r)["result"]);
    return 0;
  }

  std::string parse_assignments(json* values) {
    *values = json::object();
    for (const std::string& a : names) {
      // The first '=' splits, so S=a=b assigns the text a=b to S. A name given twice keeps its
      // last value, and `X=` assigns the empty string.
      const size_t eq = a.find('=');
      if (eq == std::string::npos || eq == 0) return "'" + a + "' is not NAME=VALUE";
      (*values)[a.substr(0, eq)] = value_of(a.substr(eq + 1));
    }
    return {};
  }

  // The socket to use: --connect, else --image's default socket, else the only host of this
  // user that is running. 0, or the status with the message in `err`.
  int choose_socket(std::string* path, std::string* err) {
    if (!connect.empty() && !image.empty()) {
      *err = "give --connect PATH or --image NAME, not both";
      return kClientBadCommandLine;
    }
    if (!connect.empty()) {
      *path = connect;
      return 0;
    }
    // The path is only derived from the name here; whether a host serves there shows when run()
    // connects.
    if (!image.empty()) {
      *path = default_socket_path(image_name_of(image));
      return 0;
    }
    // Goes without info, because socket, image name and pid are enough here and a host that does
    // not answer could cost a second of waiting.
    const std::vector<RunningHost> hosts = running_hosts(false);
    if (hosts.size() == 1) {
      *path = hosts[0].socket;
      return 0;
    }
    if (hosts.empty()) {
      *err = "no plc-host is running for this user (no live socket in " + socket_dir() +
             "; --connect PATH names another)";
      return kClientNoHost;
    }
    *err = std::to_string(hosts.size()) + " plc-hosts are running; choose one with --image NAME " +
           "or --connect PATH:";
    // Each host is listed with its image and socket, the two values that the message asks the user
    // to choose by.
    for (const RunningHost& h : hosts) {
      *err += "\n  " + h.image + "  (pid " + std::to_string(h.pid) + ", " + h.socket + ")";
    }
    return kClientBadCommandLine;
  }

  // Having no host to list is not an error: the status is 0 in both forms, and --json prints an
  // empty array.
  int ps() {
    const std::vector<RunningHost> hosts = running_hosts(true);
    if (json_out) {
      json list = json::array();
      for (const RunningHost& h : hosts) {
        list.push_back({{"image", h.image},
                        {"pid", h.pid},
                        {"uptime_s", h.uptime_s},
                        {"state", h.state},
                        {"socket", h.socket}});
      }
      std::printf("%s\n", list.dump(2).c_str());
      return 0;
    }
    if (hosts.empty()) {
      std::printf("no plc-host is running for this user (%s)\n", socket_dir().c_str());
      return 0;
    }
    std::printf("%-24s %8s %10s %-10s %s\n", "image", "pid", "uptime", "state", "socket");
    for (const RunningHost& h : hosts) {
      std::printf("%-24s %8ld %10s %-10s %s\n", h.image.c_str(), h.pid,
                  show_uptime(h.uptime_s).c_str(), h.state.c_str(), h.socket.c_str());
    }
    return 0;
  }

  // What a command's check found on the command line, for its request.
  struct Parsed {
    json assignments;
    // In count, timeout, cycles and us, zero stands for "not given". The checks accept nothing
    // below 1 for these, so a typed value cannot be mistaken for it.
    uint64_t every_ms = 0, count = 0, timeout = 0, cycles = 0, us = 0;
    json trace_params;
  };
  // One row per client command: `check` (optional) reads the command line before any
  // connection, so a bad one is status 2 with or without a host; `send` talks to the host;
  // `local` (instead of send) needs no host.
  struct Command {
    const char* name;
    int (Impl::*check)(const std::string& cmd, Parsed& p);
    // A row needs either this or `local`: run() tests `local` first and then calls `send` without
    // a null test.
    int (Impl::*send)(const std::string& cmd, Connection& c, Parsed& p);
    int (Impl::*local)();
  };
  static const std::vector<Command>& commands();

  // Returns -1 for a name without a row, so a subcommand added in the constructor needs its entry
  // in commands() too.
  int run(const std::string& cmd) {
    for (const Command& command : commands()) {
      if (cmd != command.name) continue;
      if (command.local != nullptr) return (this->*command.local)();
      Parsed parsed;
      if (command.check != nullptr) {
        if (int s = (this->*command.check)(cmd, parsed); s != 0) return s;
      }
      Connection c;
      std::string err;
      std::string path;
      // The search for live hosts makes connections of its own and closes them again; the one used
      // for the command is opened afterwards.
      if (int s = choose_socket(&path, &err); s != 0) return fail(s, err);
      if (int s = c.connect(path, &err); s != 0) return fail(s, err);
      return (this->*command.send)(cmd, c, parsed);
    }
    return -1;
  }

  int check_assignments(const std::string& cmd, Parsed& p) {
    if (std::string e = parse_assignments(&p.assignments); !e.empty()) {
      return fail(kClientBadCommandLine, cmd + ": " + e);
    }
    return 0;
  }

  int check_unforce(const std::string&, Parsed&) {
    // The two sides are equal when neither names nor --all were given and also when both were, so
    // exactly one of them gets through.
    if (names.empty() == !all) return fail(kClientBadCommandLine, "unforce: give NAME... or --all");
    return 0;
  }

  int check_watch(const std::string&, Parsed& p) {
    uint64_t& every_ms_v = p.every_ms;
    uint64_t& count_v = p.count;
    // The upper limit is one hour in milliseconds.
    if (auto e = cli::parse_unsigned(every_ms, 1, 3'600'000, &every_ms_v); !e.empty()) {
      return fail(kClientBadCommandLine, "invalid value '" + every_ms + "' for --every: " + e);
    }
    if (!count.empty()) {
      if (auto e = cli::parse_unsigned(count, 1, UINT32_MAX, &count_v); !e.empty()) {
        return fail(kClientBadCommandLine, "invalid value '" + count + "' for --count: " + e);
      }
    }
    return 0;
  }

  int check_trace(const std::string&, Parsed& parsed) {
    uint64_t pre_v = 0, samples_v = 0, every_v = 0;
    uint64_t& timeout_v = parsed.timeout;
    json& trace_params = parsed.trace_params;
    std::string p = pre;
    // 25 and 25% mean the same. The sign is taken off a copy, so that an error message still
    // quotes the text as typed; a lone % leaves an empty text, which parse_unsigned() refuses.
    if (!p.empty() && p.back() == '%') p.pop_back();
    if (auto e = cli::parse_unsigned(p, 0, 100, &pre_v); !e.empty()) {
      return fail(kClientBadCommandLine, "invalid value '" + pre + "' for --pre: " + e);
    }
    if (auto e = cli::parse_unsigned(samples, 1, 1'000'000, &samples_v); !e.empty()) {
      return fail(kClientBadCommandLine, "invalid value '" + samples + "' for --samples: " + e);
    }
    if (auto e = cli::parse_unsigned(every, 1, 1'000'000, &every_v); !e.empty()) {
      return fail(kClientBadCommandLine, "invalid value '" + every + "' for --every: " + e);
    }
    if (!timeout.empty()) {
      // The limit of one day also keeps the conversion to int milliseconds in run_trace() within
      // range.
      if (auto e = cli::parse_unsigned(timeout, 1, 86'400, &timeout_v); !e.empty()) {
        return fail(kClientBadCommandLine, "invalid value '" + timeout + "' for --timeout: " + e);
      }
    }
    trace_params = {{"vars", names}, {"samples", samples_v}, {"pre", pre_v}, {"every", every_v}};
    if (!task.empty()) trace_params["task"] = task;
    if (!trigger.empty()) {
      // "B1 rising", "A1 falling 100"
      std::vector<std::string> words;
      size_t pos = 0;
      // Splits at blanks and skips empty pieces, so extra blanks between the words do no harm. "A1
      // falling 100" gives three words, and the third is the level.
      while (pos < trigger.size()) {
        const size_t sp = trigger.find(' ', pos);
        const std::string w = trigger.substr(pos, sp == std::string::npos ? sp : sp - pos);
        if (!w.empty()) words.push_back(w);
        if (sp == std::string::npos) break;
        pos = sp + 1;
      }
      if (words.size() < 2 || words.size() > 3 ||
          (words[1] != "rising" && words[1] != "falling" && words[1] != "either")) {
        return fail(kClientBadCommandLine, "invalid value '" + trigger +
                                               "' for --trigger: 'NAME rising|falling|either "
                                               "[LEVEL]'");
      }
      json t = {{"var", words[0]}, {"edge", words[1]}};
      if (words.size() == 3) {
        // value_of() turns text that is not JSON into a string, so a level such as T#1s or abc
        // fails the number test, while 100 and -2.5 pass.
        const json level = value_of(words[2]);
        if (!level.is_number()) {
          return fail(kClientBadCommandLine, "invalid level '" + words[2] + "' for --trigger");
        }
        t["level"] = level;
      }
      trace_params["trigger"] = t;
    }
    return 0;
  }

  int check_step(const std::string&, Parsed& p) {
    uint64_t& cycles_v = p.cycles;
    uint64_t& us_v = p.us;
    // Equal means that both or neither were given; exactly one has to be.
    if (cycles.empty() == us.empty())
      return fail(kClientBadCommandLine, "step: give --cycles or --us");
    if (!cycles.empty()) {
      if (auto e = cli::parse_unsigned(cycles, 1, 1'000'000'000, &cycles_v); !e.empty()) {
        return fail(kClientBadCommandLine, "invalid value '" + cycles + "' for --cycles: " + e);
      }
    } else if (auto e = cli::parse_unsigned(us, 1, uint64_t{1} << 50, &us_v); !e.empty()) {
      return fail(kClientBadCommandLine, "invalid value '" + us + "' for --us: " + e);
    }
    return 0;
  }

  int send_ls(const std::string&, Connection& c, Parsed&) {
    json p = json::object();
    // Without a pattern the key is left out of the request instead of being sent empty.
    if (!glob.empty()) p["pattern"] = glob;
    return simple(c, "vars.list", p, [](const json& r) {
      std::printf("%5s  %-24s %-8s %4s  %-5s %-8s %s\n", "index", "name", "type", "size", "force",
                  "location", "flags");
      for (const json& v : r["vars"]) {
        std::string flags;
        if (v["retain"] == true) flags += "retain ";
        if (v["system"] == true) flags += "system";
        std::printf("%5llu  %-24s %-8s %4llu  %-5s %-8s %s\n",
                    static_cast<unsigned long long>(v["index"].get<uint64_t>()),
                    v["name"].get<std::string>().c_str(),
                    v["type"].is_null() ? "?" : v["type"].get<std::string>().c_str(),
                    static_cast<unsigned long long>(v["size"].get<uint64_t>()),
                    v["forceable"] == true ? "yes" : "no",
                    v["location"].is_null() ? "-" : v["location"].get<std::string>().c_str(),
                    flags.c_str());
      }
    });
  }

  int send_get(const std::string&, Connection& c, Parsed&) {
    return simple(c, "vars.read", {{"names", names}}, [this](const json& r) {
      // Goes by the typed names and not by the reply, so the output keeps the order of the command
      // line.
      for (const std::string& n : names)
        std::printf("%s = %s\n", n.c_str(), show(r["values"][n]).c_str());
    });
  }

  int send_assignments(const std::string& cmd, Connection& c, Parsed& parsed) {
    const json& assignments = parsed.assignments;
    // set and force differ only in the method called and in the wording of the output.
    return simple(c, cmd == "set" ? "vars.write" : "vars.force", {{"values", assignments}},
                  [&](const json&) {
                    // Prints the values that were sent, not a value read back. A json object
                    // iterates in key order, so the lines may come in a different order than
                    // typed.
                    for (auto it = assignments.begin(); it != assignments.end(); ++it) {
                      std::printf("%s %s %s\n", it.key().c_str(),
                                  cmd == "set" ? "set to" : "forced to", show(it.value()).c_str());
                    }
                  });
  }

  int send_forced(const std::string&, Connection& c, Parsed&) {
    return simple(c, "vars.forced", nullptr, [](const json& r) {
      const json& forced = r["forced"];
      if (forced.empty()) std::printf("no variable is forced\n");
      for (auto it = forced.begin(); it != forced.end(); ++it) {
        std::printf("%s = %s\n", it.key().c_str(), show(it.value()).c_str());
      }
    });
  }

  int send_unforce(const std::string&, Connection& c, Parsed&) {
    // check_unforce() has let through only one of the two forms, so `all` alone decides.
    json p = all ? json{{"all", true}} : json{{"names", names}};
    return simple(c, "vars.unforce", p, [&](const json&) {
      if (all) {
        std::printf("all forces released\n");
      } else {
        for (const std::string& n : names) std::printf("%s released\n", n.c_str());
      }
    });
  }

  int send_stats(const std::string&, Connection& c, Parsed&) {
    return simple(c, "stats", nullptr, [](const json& r) {
      std::printf("%-12s %4s %9s %9s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "task", "prio",
                  "period_us", "cycles", "exec_p50", "exec_p99", "exec_max", "late_p50", "late_p99",
                  "late_max", "overruns", "skipped", "nonzero");
      for (const json& t : r["tasks"]) {
        // %llu needs an unsigned long long, which uint64_t is not on every platform, so each
        // counter is converted.
        auto u = [&](const json& v) { return static_cast<unsigned long long>(v.get<uint64_t>()); };
        std::printf(
            "%-12s %4llu %9llu %9llu %8llu %8llu %8llu %8llu %8llu %8llu %8llu %8llu %8llu\n",
            t["name"].get<std::string>().c_str(), u(t["priority"]), u(t["interval_us"]),
            u(t["cycles"]), u(t["exec_us"]["p50"]), u(t["exec_us"]["p99"]), u(t["exec_us"]["max"]),
            u(t["lateness_us"]["p50"]), u(t["lateness_us"]["p99"]), u(t["lateness_us"]["max"]),
            u(t["overruns"]), u(t["skipped_releases"]), u(t["nonzero_results"]));
      }
      std::printf("(times in microseconds; %llu client(s) connected)\n",
                  static_cast<unsigned long long>(r.value("clients", 0)));
      if (const std::string t = StEventCounters::text(r.value("st_events", json())); !t.empty())
        std::printf("%s\n", t.c_str());
      // A missing or null exception prints no line.
      if (r.contains("exception") && r["exception"].is_object()) {
        std::printf("state: exception: %s\n", r["exception"].value("text", "").c_str());
      }
    });
  }

  int send_stop(const std::string&, Connection& c, Parsed&) {
    return simple(c, "host.stop", nullptr, [](const json&) { std::printf("host stopping\n"); });
  }

  int send_step(const std::string&, Connection& c, Parsed& parsed) {
    const uint64_t cycles_v = parsed.cycles, us_v = parsed.us;
    // check_step() accepts one of the two with a minimum of 1, so zero cycles here means that --us
    // was given.
    json p = cycles_v != 0 ? json{{"cycles", cycles_v}} : json{{"us", us_v}};
    if (!task.empty()) p["task"] = task;
    return simple(c, "time.step", p, [](const json& r) {
      std::printf("time_us %llu\n", static_cast<unsigned long long>(r["time_us"].get<uint64_t>()));
    });
  }

  int send_watch(const std::string&, Connection& c, Parsed& p) {
    return watch(c, p.every_ms, p.count);
  }
  int send_trace(const std::string&, Connection& c, Parsed& p) {
    return run_trace(c, p.trace_params, p.timeout);
  }

  // Subscribes once and then prints notifications until `count_v` samples were shown, the host
  // closes the connection or Ctrl-C is pressed. A `count_v` of 0 sets no limit.
  int watch(Connection& c, uint64_t every_ms_v, uint64_t count_v) {
    auto r = c.request("watch.subscribe", {{"names", names}, {"period_ms", every_ms_v}});
    if (!r) return fail(kClientNoHost, "the host closed the connection");
    if (r->contains("error")) {
      if (json_out) std::printf("%s\n", (*r)["error"].dump().c_str());
      return fail(kClientRefused, (*r)["error"].value("message", "refused"));
    }
    // Cursor movements make sense only on a terminal; a pipe or file gets one plain line per
    // sample.
    const bool tty = !json_out && ::isatty(STDOUT_FILENO);
    uint64_t seen = 0;
    bool closed = false;
    bool drawn = false;
    while (count_v == 0 || seen < count_v) {
      auto m = c.next(-1, &closed);
      if (!m) break;
      const std::string method = m->value("method", "");
      // The notice goes to stderr and does not count as a sample, so --count 3 still prints three
      // samples when one arrives in between.
      if (method == "notifications.dropped") {
        if (!json_out) {
          std::fprintf(stderr, "plc-host: %llu sample(s) dropped (this client read too slowly)\n",
                       static_cast<unsigned long long>((*m)["params"].value("dropped", 0)));
        }
        continue;
      }
      if (method != "watch.update") continue;
      ++seen;
      const json& p = (*m)["params"];
      if (json_out) {
        std::printf("%s\n", p.dump().c_str());
      } else if (tty) {
        // A table refreshed in place.
        if (drawn) std::printf("\x1b[%zuA", names.size() + 1);
        // The table is a heading and one line per name, so with two names the cursor goes up three
        // lines before a redraw. Each line is cleared first, or a shorter value would leave the
        // end of a longer one behind.
        std::printf("\x1b[2Kcycle %llu  time_us %llu\n",
                    static_cast<unsigned long long>(p.value("cycle", 0)),
                    static_cast<unsigned long long>(p.value("time_us", 0)));
        for (const std::string& n : names) {
          std::printf("\x1b[2K  %-24s %s\n", n.c_str(),
                      p.contains("values") ? show(p["values"][n]).c_str() : "?");
        }
        drawn = true;
      } else {
        std::string line = "cycle=" + std::to_string(p.value("cycle", 0)) +
                           " time_us=" + std::to_string(p.value("time_us", 0));
        for (const std::string& n : names) {
          line += " " + n + "=" + (p.contains("values") ? show(p["values"][n]) : "?");
        }
        std::printf("%s\n", line.c_str());
      }
      // Output to a pipe or file is normally buffered in blocks; without the flush its reader
      // would get the samples late and in bursts.
      std::fflush(stdout);
    }
    // Ctrl-C and a reached count leave `closed` false and are a normal end with status 0.
    if (closed) return fail(kClientNoHost, "the host closed the connection");
    return 0;
  }

  int run_trace(Connection& c, const json& params, uint64_t timeout_s) {
    if (csv.empty() && !json_out) return fail(kClientBadCommandLine, "trace: --csv FILE needed");
    auto r = c.request("trace.start", params);
    if (!r) return fail(kClientNoHost, "the host closed the connection");
    if (r->contains("error")) {
      if (json_out) std::printf("%s\n", (*r)["error"].dump().c_str());
      return fail(kClientRefused, (*r)["error"].value("message", "refused"));
    }
    // If the first answer already says done, there is nothing to wait for and the fetch follows at
    // once.
    if (r->contains("result") && (*r)["result"].value("state", "") != "done") {
      bool closed = false;
      const int timeout_ms = timeout_s == 0 ? -1 : static_cast<int>(timeout_s * 1000);
      const auto start = std::chrono::steady_clock::now();
      for (;;) {
        int left = -1;
        if (timeout_ms >= 0) {
          // next() counts its timeout from its own call, so the rest is worked out anew in each
          // round; otherwise other notifications would keep moving the deadline. With 5000 ms
          // allowed and 3200 gone, 1800 are left.
          left =
              timeout_ms - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
          if (left <= 0) break;
        }
        auto m = c.next(left, &closed);
        if (!m) break;
        if (m->value("method", "") == "trace.done") break;
      }
      // A timeout is no failure at this point: the code goes on to fetch what the host has, and
      // the state in that answer decides the status.
      if (closed) return fail(kClientNoHost, "the host closed the connection");
    }
    auto f = c.request("trace.fetch", nullptr);
    // Sent before the answer to the fetch is examined, so the stop request goes out after a
    // refused fetch too. Its own answer is not used.
    c.request("trace.stop", nullptr);
    if (!f || f->contains("error")) return fail(kClientRefused, "trace.fetch refused");
    const json& res = (*f)["result"];
    if (json_out) std::printf("%s\n", res.dump(2).c_str());
    if (!csv.empty()) {
      std::ofstream out(csv, std::ios::trunc);
      out << "time_us,cycle";
      // The columns follow the names as typed, which is also the order sent in `vars`. The values
      // of a row are written in the order of the reply, so the two orders have to agree.
      for (const std::string& n : names) out << "," << n;
      out << "\n";
      for (const json& s : res["samples"]) {
        out << s["time_us"].get<uint64_t>() << "," << s["cycle"].get<uint64_t>();
        for (const json& v : s["values"]) out << "," << show(v);
        out << "\n";
      }
      // A stream keeps its error state, so this one test also catches a file that could not be
      // opened.
      if (!out) return fail(kClientRefused, "--csv " + csv + ": cannot write the file");
    }
    if (!json_out) {
      std::printf("trace %s: %zu sample(s)%s\n", res.value("state", "").c_str(),
                  res["samples"].size(), csv.empty() ? "" : (" written to " + csv).c_str());
    }
    // Samples are printed or written even when the trace did not finish; the status is what tells
    // a script that it is incomplete.
    return res.value("state", "") == "done" ? 0 : kClientRefused;
  }
};

// The row order is name, check, send, local. set and force share both handlers, which get the
// command name to tell them apart. The names must match those given to add_subcommand() in the
// constructor, as run() compares the two.
const std::vector<ClientCommands::Impl::Command>& ClientCommands::Impl::commands() {
  static const std::vector<Command> table = {
      {"ps", nullptr, nullptr, &Impl::ps},
      {"ls", nullptr, &Impl::send_ls, nullptr},
      {"get", nullptr, &Impl::send_get, nullptr},
      {"set", &Impl::check_assignments, &Impl::send_assignments, nullptr},
      {"force", &Impl::check_assignments, &Impl::send_assignments, nullptr},
      {"forced", nullptr, &Impl::send_forced, nullptr},
      {"unforce", &Impl::check_unforce, &Impl::send_unforce, nullptr},
      {"stats", nullptr, &Impl::send_stats, nullptr},
      {"stop", nullptr, &Impl::send_stop, nullptr},
      {"step", &Impl::check_step, &Impl::send_step, nullptr},
      {"watch", &Impl::check_watch, &Impl::send_watch, nullptr},
      {"trace", &Impl::check_trace, &Impl::send_trace, nullptr},
  };
  return table;
}

// Only describes the command line; the fields are filled when the caller parses `app`, which has
// to happen before run_client(). An option that is not given leaves its field at the initial
// value, so the defaults named in the help texts have to agree with Impl.
ClientCommands::ClientCommands(CLI::App& app) : impl_(new Impl) {
  Impl& m = *impl_;
  // Adds the options for choosing a host and enters the subcommand in `subs`. A subcommand missing
  // there would parse but not be found by run_client().
  auto common = [&](CLI::App* s) {
    s->add_option("--connect", m.connect,
                  "socket of the running host (default: the only host of this user running)")
        ->type_name("PATH");
    s->add_option("--image", m.image, "the host running this image (a name, or the image's path)")
        ->type_name("NAME");
    s->add_flag("--json", m.json_out, "print the raw JSON result");
    m.subs[s->get_name()] = s;
  };
  CLI::App* s = app.add_subcommand("ls", "list the variables of a running host");
  s->add_option("glob", m.glob, "shell pattern of names (B*, Main.*)");
  common(s);
  s = app.add_subcommand("get", "read variables");
  s->add_option("names", m.names, "NAME or NAME.%Xn")->required();
  common(s);
  s = app.add_subcommand("set", "write variables (releases their forces)");
  s->add_option("assignments", m.names, "NAME=VALUE")->required();
  common(s);
  s = app.add_subcommand("force", "force variables to values");
  s->add_option("assignments", m.names, "NAME=VALUE")->required();
  common(s);
  s = app.add_subcommand("forced", "list the forced variables and their forced values");
  common(s);
  s = app.add_subcommand("unforce", "release forces");
  // Not marked as required, because --all goes without names; check_unforce() tests the
  // combination.
  s->add_option("names", m.names, "NAME");
  s->add_flag("--all", m.all, "release every force");
  common(s);
  s = app.add_subcommand("watch", "show variables live until Ctrl-C");
  s->add_option("names", m.names, "NAME")->required();
  s->add_option("--every", m.every_ms, "sampling period in milliseconds (default 100)")
      ->type_name("MS");
  s->add_option("--count", m.count, "end after N samples")->type_name("N");
  common(s);
  s = app.add_subcommand("trace", "record a triggered trace into a CSV file");
  s->add_option("names", m.names, "NAME (up to 16, at most 8 bytes each)")->required();
  s->add_option("--trigger", m.trigger, "'NAME rising|falling|either [LEVEL]'")->type_name("SPEC");
  s->add_option("--pre", m.pre, "share of samples from before the trigger (0 to 100%)")
      ->type_name("P%");
  s->add_option("--samples", m.samples, "samples in all (default 100)")->type_name("N");
  s->add_option("--every", m.every, "a sample after every N-th cycle (default 1)")->type_name("N");
  s->add_option("--task", m.task, "the task whose cycles are sampled (default: the first)")
      ->type_name("NAME");
  s->add_option("--csv", m.csv, "write the samples here")->type_name("FILE");
  s->add_option("--timeout", m.timeout, "give up waiting after SECONDS")->type_name("SECONDS");
  common(s);
  // Registered by hand instead of through common(): ps goes through all default sockets, so
  // --connect and --image have no use here.
  s = app.add_subcommand("ps", "list this user's running hosts: image, pid, uptime, state");
  s->add_flag("--json", m.json_out, "print the list as JSON");
  m.subs[s->get_name()] = s;
  s = app.add_subcommand("stats", "task statistics of a running host");
  common(s);
  s = app.add_subcommand("stop", "stop a running host");
  common(s);
  s = app.add_subcommand("step", "advance a host in stepped virtual time");
  // Neither option is marked as required, since either one will do; check_step() tests that.
  s->add_option("--cycles", m.cycles, "cycles of the task")->type_name("N");
  s->add_option("--us", m.us, "microseconds")->type_name("US");
  s->add_option("--task", m.task, "the task (default: the first)")->type_name("NAME");
  common(s);
}

// The app given to the constructor still refers to fields of this object, so it must not parse
// again afterwards.
ClientCommands::~ClientCommands() { delete impl_; }

// Returns -1 when the command line held none of the subcommands registered here, which lets the
// caller go on with other work. The signal handling is changed only while the command runs.
int ClientCommands::run_client() {
  for (const auto& [name, sub] : impl_->subs) {
    if (sub->parsed()) {
      // Cleared before the handler is installed, so that a Ctrl-C from an earlier run does not end
      // this one at once.
      g_interrupted = 0;
      struct sigaction sa {};
      sa.sa_handler = &on_interrupt;
      sigemptyset(&sa.sa_mask);
      struct sigaction old_int {
      }, old_pipe{};
      ::sigaction(SIGINT, &sa, &old_int);
      struct sigaction ign {};
      // With SIGPIPE ignored, writing to a connection whose other end is gone returns an error
      // that the code can report, instead of ending the process.
      ign.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ign, &old_pipe);
      // The status is kept in a variable so that both signal actions can be put back before
      // returning.
      const int status = impl_->run(name);
      ::sigaction(SIGINT, &old_int, nullptr);
      ::sigaction(SIGPIPE, &old_pipe, nullptr);
      return status;
    }
  }
  return -1;
}

}  // namespace plc::host::client

#include "plc_host_cli.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "plc_host_services.h"

namespace plc::host::cli {
namespace {

volatile sig_atomic_t g_stop_signal = 0;

void on_signal(int sig) { g_stop_signal = sig; }

struct Force {
  uint32_t index;
  std::string text;  // as given, for messages
  int64_t value;
};

struct RunOptions {
  std::string image;
  uint64_t cycles = 0;    // 0: no limit
  double duration_s = 0;  // 0: no limit
  bool virtual_time = false;
  std::string retain_file;
  uint32_t retain_size = RetainStore::kDefaultSize;
  uint64_t retain_period_ms = 0;
  bool retain_strict = false;
  bool verify_image = true;
  int64_t rtc_offset_s = 0;
  std::vector<uint32_t> watch;
  uint64_t watch_every = 0;  // 0: at exit only
  std::vector<Force> forces;
  ServiceArgs service_args;
};

void print_help(FILE* out, const char* default_image) {
  std::fprintf(out,
               "usage: plc-host run [options]\n"
               "\n"
               "Loads a PLC image, starts it and runs its tasks at their intervals (the\n"
               "example image registers task Mast every 5 ms) until Ctrl-C, --cycles or\n"
               "--duration; then prints each task's cycle statistics.\n"
               "\n"
               "options:\n"
               "  --image PATH           image to run (default: %s)\n"
               "  --cycles N             stop after every task ran N cycles\n"
               "  --duration SECONDS     stop after this much time (decimals allowed)\n"
               "  --virtual-time         deterministic time that jumps from deadline to\n"
               "                         deadline (needs --cycles or --duration)\n"
               "  --retain FILE          retain storage file: recovered after start, saved at\n"
               "                         exit (created when missing)\n"
               "  --retain-size BYTES    size of the retain storage (default %u)\n"
               "  --retain-period MS     also save every MS milliseconds\n"
               "  --retain-strict        refuse to start when the retain file is damaged or\n"
               "                         holds a layout the image cannot recover (default:\n"
               "                         set it aside and start with fresh values)\n"
               "  --no-verify            do not check the image against its manifest\n"
               "  --rtc-offset SECONDS   real-time clock = system clock + SECONDS\n"
               "  --watch I[,I...]       print the variables with these descriptor indexes\n"
               "                         at exit (example: 11 = B1, 17 = B7, 1 = A1)\n"
               "  --watch-every N        ... and every N cycles of the first task\n"
               "  --force I=VALUE        force variable I to VALUE (integer, 0x.. hex) before\n"
               "                         the first cycle; repeatable\n"
               "  --help                 this text\n",
               default_image, static_cast<unsigned>(RetainStore::kDefaultSize));
  if (!service_options().empty()) {
    std::fprintf(out, "\nservice options:\n");
    for (const ServiceOption& o : service_options()) {
      std::string left =
          std::string(o.name) + (o.value_name ? std::string(" ") + o.value_name : "");
      std::fprintf(out, "  %-22s %s\n", left.c_str(), o.help);
    }
  }
}

bool parse_u64(const std::string& s, uint64_t* out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

bool parse_i64(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

bool parse_index_list(const std::string& s, std::vector<uint32_t>* out) {
  size_t pos = 0;
  while (pos <= s.size()) {
    const size_t comma = s.find(',', pos);
    const std::string item =
        s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    uint64_t v = 0;
    if (!parse_u64(item, &v) || v > UINT32_MAX) return false;
    out->push_back(static_cast<uint32_t>(v));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

// Returns an empty string or the error message.
std::string parse_args(int argc, char** argv, RunOptions* o, bool* help) {
  if (argc < 2) return "missing command (try: plc-host run, or plc-host --help)";
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    *help = true;
    return {};
  }
  if (cmd != "run") return "unknown command '" + cmd + "' (try: plc-host --help)";
  for (int i = 2; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      *help = true;
      return {};
    }
    if (opt == "--virtual-time") {
      o->virtual_time = true;
      continue;
    }
    if (opt == "--retain-strict") {
      o->retain_strict = true;
      continue;
    }
    if (opt == "--no-verify") {
      o->verify_image = false;
      continue;
    }
    const ServiceOption* service = nullptr;
    for (const ServiceOption& so : service_options()) {
      if (opt == so.name) service = &so;
    }
    if (service != nullptr && service->value_name == nullptr) {
      o->service_args.add(opt, "1");
      continue;
    }
    static const char* const kWithValue[] = {
        "--image",         "--cycles",     "--duration", "--retain",      "--retain-size",
        "--retain-period", "--rtc-offset", "--watch",    "--watch-every", "--force"};
    bool known = service != nullptr;
    for (const char* k : kWithValue) known = known || opt == k;
    if (!known) return "unknown option '" + opt + "' (try: plc-host --help)";
    if (i + 1 >= argc) return "option " + opt + " needs a value";
    const std::string v = argv[++i];
    const std::string bad = "invalid value '" + v + "' for " + opt;
    if (service != nullptr) {
      o->service_args.add(opt, v);
    } else if (opt == "--image") {
      o->image = v;
    } else if (opt == "--cycles") {
      if (!parse_u64(v, &o->cycles) || o->cycles == 0) return bad + " (a positive integer)";
    } else if (opt == "--duration") {
      char* end = nullptr;
      errno = 0;
      o->duration_s = std::strtod(v.c_str(), &end);
      if (errno != 0 || end == v.c_str() || *end != '\0' || !std::isfinite(o->duration_s) ||
          o->duration_s <= 0 || o->duration_s > 1e9) {
        return bad + " (seconds, greater than 0)";
      }
    } else if (opt == "--retain") {
      if (v.empty()) return bad;
      o->retain_file = v;
    } else if (opt == "--retain-size") {
      uint64_t n = 0;
      if (!parse_u64(v, &n) || n < 8 || n > 64u * 1024u * 1024u) {
        return bad + " (8 to 67108864 bytes)";
      }
      o->retain_size = static_cast<uint32_t>(n);
    } else if (opt == "--retain-period") {
      if (!parse_u64(v, &o->retain_period_ms) || o->retain_period_ms == 0 ||
          o->retain_period_ms > 86'400'000u) {
        return bad + " (milliseconds, 1 to 86400000)";
      }
    } else if (opt == "--rtc-offset") {
      if (!parse_i64(v, &o->rtc_offset_s) || o->rtc_offset_s > 400LL * 366 * 86400 ||
          o->rtc_offset_s < -400LL * 366 * 86400) {
        return bad + " (whole seconds, at most 400 years either way)";
      }
    } else if (opt == "--watch") {
      if (!parse_index_list(v, &o->watch)) return bad + " (indexes like 11,17)";
    } else if (opt == "--watch-every") {
      if (!parse_u64(v, &o->watch_every) || o->watch_every == 0) {
        return bad + " (a positive integer)";
      }
    } else if (opt == "--force") {
      const size_t eq = v.find('=');
      uint64_t index = 0;
      Force f{};
      if (eq == std::string::npos || !parse_u64(v.substr(0, eq), &index) || index > UINT32_MAX ||
          !parse_i64(v.substr(eq + 1), &f.value)) {
        return bad + " (INDEX=VALUE, e.g. 11=1)";
      }
      f.index = static_cast<uint32_t>(index);
      f.text = v;
      o->forces.push_back(f);
    }
  }
  if (o->retain_period_ms != 0 && o->retain_file.empty()) {
    return "--retain-period needs --retain FILE";
  }
  if (o->virtual_time && o->cycles == 0 && o->duration_s == 0) {
    return "--virtual-time needs --cycles or --duration (virtual time would never end)";
  }
  return {};
}

std::string hex_bytes(const std::vector<uint8_t>& b) {
  std::string s;
  char buf[4];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02X", v);
    if (!s.empty()) s += ' ';
    s += buf;
  }
  return s;
}

void print_watch(Online& online, const std::vector<uint32_t>& watch, const char* when) {
  for (uint32_t index : watch) {
    std::vector<uint8_t> bytes;
    const int32_t r = online.read_var(index, bytes);
    if (r != 0) {
      std::printf("%s var[%" PRIu32 "]: read failed (%" PRId32 ")\n", when, index, r);
      continue;
    }
    std::string value;
    if (bytes.size() <= 8) {
      // Little-endian, sign-extended from the variable's width.
      int64_t v = 0;
      for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<int64_t>(bytes[i]) << (8 * i);
      if (!bytes.empty() && bytes.size() < 8 && (bytes.back() & 0x80)) {
        v -= static_cast<int64_t>(1) << (8 * bytes.size());
      }
      value = std::to_string(v);
    }
    std::printf("%s var[%" PRIu32 "] = %s (%s)\n", when, index, value.c_str(),
                hex_bytes(bytes).c_str());
  }
  std::fflush(stdout);
}

// Forces take the variable's own width, learnt by reading it.
std::string apply_forces(Online& online, const std::vector<Force>& forces) {
  for (const Force& f : forces) {
    std::vector<uint8_t> current;
    if (online.read_var(f.index, current) != 0 || current.empty() || current.size() > 8) {
      return "--force " + f.text + ": no forcible variable with index " + std::to_string(f.index);
    }
    const size_t n = current.size();
    if (n < 8) {
      const int64_t lo = -(int64_t{1} << (8 * n - 1));
      const int64_t hi = (int64_t{1} << (8 * n)) - 1;
      if (f.value < lo || f.value > hi) {
        return "--force " + f.text + ": value does not fit the variable's " + std::to_string(n) +
               " byte(s)";
      }
    }
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
      bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(f.value) >> (8 * i));
    const int32_t r = online.force_var(f.index, bytes);
    if (r != 0) return "--force " + f.text + ": refused by the image (" + std::to_string(r) + ")";
  }
  return {};
}

void print_stats(const Scheduler& scheduler) {
  std::printf("%-12s %5s %12s %10s %9s %12s %12s %12s\n", "task", "prio", "interval_us", "cycles",
              "overruns", "late_p50_us", "late_p99_us", "late_max_us");
  for (const TaskReport& r : scheduler.reports()) {
    std::printf("%-12s %5" PRIu32 " %12" PRIu64 " %10" PRIu64 " %9" PRIu64 " %12" PRIu64
                " %12" PRIu64 " %12" PRIu64 "\n",
                r.spec.name.c_str(), r.spec.priority, r.spec.interval_us, r.stats.cycles,
                r.stats.overruns, r.stats.lateness_p50_us(), r.stats.lateness_p99_us(),
                r.stats.lateness_max_us());
    if (r.initialised && r.init_result.code != kPlcApp_Success) {
      std::printf("  init failed: code %d (%s), %s\n", static_cast<int>(r.init_result.code),
                  plc_app_code_name(r.init_result.code),
                  r.init_result.msg != nullptr ? r.init_result.msg : "(no name)");
    }
  }
  const InterruptStats irq = interrupt_stats();
  if (irq.misuses() != 0) {
    std::printf("interrupt masking misuse: %" PRIu64 " nested disable, %" PRIu64
                " enable without disable, %" PRIu64 " left masked after a task entry\n",
                irq.nested_disables, irq.unpaired_enables, irq.left_open);
  }
  std::fflush(stdout);
}

// Saves retained variables every period, between task cycles.
class RetainSaver final : public Service {
 public:
  RetainSaver(Online& online, RetainStore& retain, uint64_t period_us)
      : online_(online), retain_(retain), period_us_(period_us) {}
  void register_apis(Registry&) override {}
  uint64_t tick_period_us() const override { return period_us_; }
  void tick(uint64_t now_us) override {
    if (now_us == 0) return;  // nothing ran yet at the first tick
    // The scheduler holds the image lock around every tick.
    const int32_t r = online_.retain_update_locked();
    if (r != 0 && !reported_) {
      const std::string why = retain_.last_error();
      std::fprintf(stderr, "plc-host: saving the retain file failed: %s\n",
                   why.empty() ? ("the image's retain update returned " + std::to_string(r)).c_str()
                               : why.c_str());
      reported_ = true;
    }
  }

 private:
  Online& online_;
  RetainStore& retain_;
  uint64_t period_us_;
  bool reported_ = false;
};

uint64_t first_task_cycles(const Scheduler& scheduler) {
  const auto reports = scheduler.reports();
  return reports.empty() ? 0 : reports.front().stats.cycles;
}

// True when every task that can run has run at least n cycles.
bool all_tasks_reached(const Scheduler& scheduler, uint64_t n) {
  for (const TaskReport& r : scheduler.reports()) {
    const bool failed = r.initialised && r.init_result.code != kPlcApp_Success;
    if (!failed && r.stats.cycles < n) return false;
  }
  return true;
}

void run_virtual(Host& host, const RunOptions& o) {
  Scheduler& s = host.scheduler();
  const uint64_t end_us =
      o.duration_s > 0 ? s.now_us() + static_cast<uint64_t>(std::llround(o.duration_s * 1e6)) : 0;
  const auto reports = s.reports();
  // Slices of the first task's interval hold exactly one of its releases each, so the
  // cycle limit and --watch-every are checked after every one of its cycles.
  const uint64_t slice = reports.empty() ? 1'000'000 : reports.front().spec.interval_us;
  uint64_t next_watch = o.watch_every;
  for (;;) {
    if (g_stop_signal != 0) return;
    if (o.cycles != 0 && all_tasks_reached(s, o.cycles)) return;
    if (end_us != 0 && s.now_us() >= end_us) return;
    if (reports.empty() && end_us == 0) return;
    s.run_for(end_us != 0 ? std::min(slice, end_us - s.now_us()) : slice);
    const uint64_t cycles = first_task_cycles(s);
    if (o.watch_every != 0 && cycles >= next_watch) {
      print_watch(host.online(), o.watch, ("cycle " + std::to_string(cycles)).c_str());
      next_watch += o.watch_every;
    }
  }
}

void run_real(Host& host, const RunOptions& o) {
  Scheduler& s = host.scheduler();
  const uint64_t end_us =
      o.duration_s > 0 ? s.now_us() + static_cast<uint64_t>(std::llround(o.duration_s * 1e6)) : 0;
  s.start(o.cycles);
  uint64_t next_watch = o.watch_every;
  for (;;) {
    if (g_stop_signal != 0) break;
    if (end_us != 0 && s.now_us() >= end_us) break;
    uint64_t slice_end = s.now_us() + 20'000;
    if (end_us != 0 && end_us < slice_end) slice_end = end_us;
    if (s.wait(slice_end)) break;  // every task reached --cycles
    if (o.watch_every != 0 && first_task_cycles(s) >= next_watch) {
      print_watch(host.online(), o.watch,
                  ("cycle " + std::to_string(first_task_cycles(s))).c_str());
      while (next_watch <= first_task_cycles(s)) next_watch += o.watch_every;
    }
  }
  s.stop();
}

int run(const RunOptions& o) {
  HostConfig config;
  config.image_path = o.image;
  config.mode = o.virtual_time ? Scheduler::Mode::kVirtual : Scheduler::Mode::kReal;
  config.retain_path = o.retain_file;
  config.retain_size = o.retain_size;
  config.retain_strict = o.retain_strict;
  config.verify_image = o.verify_image;
  config.rtc_offset_s = o.rtc_offset_s;
  Host host(config);

  for (const ServiceBuilder& b : service_builders()) {
    const std::string err = b.build(o.service_args, host);
    if (!err.empty()) {
      std::fprintf(stderr, "plc-host: %s\n", err.c_str());
      return 2;
    }
  }
  if (!o.retain_file.empty() && o.retain_period_ms != 0) {
    host.add_service(std::make_unique<RetainSaver>(host.online(), host.retain(),
                                                  o.retain_period_ms * 1000));
  }

  const BootResult boot = host.boot();
  for (const std::string& n : boot.notices) std::fprintf(stderr, "plc-host: %s\n", n.c_str());
  if (!boot.ok) {
    std::fprintf(stderr, "plc-host: %s\n", boot.message.c_str());
    return 1;
  }
  if (const std::string err = apply_forces(host.online(), o.forces); !err.empty()) {
    std::fprintf(stderr, "plc-host: %s\n", err.c_str());
    return 2;
  }
  if (host.scheduler().task_count() == 0) {
    std::fprintf(stderr, "plc-host: the image registered no task\n");
  }

  g_stop_signal = 0;
  struct sigaction sa {};
  sa.sa_handler = &on_signal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int {};
  struct sigaction old_term {};
  ::sigaction(SIGINT, &sa, &old_int);
  ::sigaction(SIGTERM, &sa, &old_term);

  if (o.virtual_time) {
    run_virtual(host, o);
  } else {
    run_real(host, o);
  }

  int status = 0;
  if (!o.watch.empty()) print_watch(host.online(), o.watch, "exit");
  if (!o.retain_file.empty()) {
    const int32_t r = host.online().retain_update();
    const int f = host.retain().flush();
    if (r != 0 || f != 0) {
      const std::string why = host.retain().last_error();
      std::fprintf(stderr, "plc-host: saving retain file %s failed: %s\n", o.retain_file.c_str(),
                   !why.empty() ? why.c_str()
                                : ("the image's retain update returned " + std::to_string(r)).c_str());
      status = 1;
    }
  }
  print_stats(host.scheduler());
  for (const auto& service : host.services()) {
    const std::string text = service->summary();
    if (!text.empty()) std::fprintf(stderr, "%s", text.c_str());
  }
  host.shutdown();
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  return status;
}

}  // namespace

int plc_host_main(int argc, char** argv, const char* default_image) {
  RunOptions options;
  options.image = default_image;
  bool help = false;
  const std::string err = parse_args(argc, argv, &options, &help);
  if (help) {
    print_help(stdout, default_image);
    return 0;
  }
  if (!err.empty()) {
    std::fprintf(stderr, "plc-host: %s\n", err.c_str());
    return 2;
  }
  return run(options);
}

}  // namespace plc::host::cli

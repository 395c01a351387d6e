// The composition root of `plc-host run`: what the command line asked for (RunOptions, already
// checked), and run_session, which builds the Host and everything around it, runs it and takes it
// down again. The command line only parses and hands over.
//
// The order, which run_session keeps, and why:
//   start
//     1. real-time preparation (--realtime): the SCHED_FIFO probe and the single core, before any
//        thread exists, so that every thread the host starts inherits them;
//     2. the Host with its services (the services table) and the retain saver, then Host::boot:
//        image loaded, checked and initialised, retained values recovered, tasks registered;
//     3. what reads or writes the image before the first cycle: the variable list, --watch names,
//        --force values, --watchdog limits, the --watch-every observer;
//     4. the online service (Unix socket), then the HTTP monitor on the same dispatcher, then the
//        io thread that runs both: each endpoint is complete before any client can reach it;
//     5. signal handlers, then the run loop: stepped, virtual or real time (task threads).
//   stop (the reverse)
//     6. the scheduler stops (task threads joined), so no cycle runs while anything below ends;
//     7. the io thread ends: queued replies are written, the monitor and the socket close,
//        sessions that read nothing are cut off after a second;
//     8. results: the --watch values at exit, the retain file saved, statistics, --stats-json,
//        each service's summary;
//     9. Host::shutdown (services stopped, the image unloaded), signal handlers restored. A task
//        thread that never left the image ends the process instead (unloading would crash it).
// Services with endpoints of their own (the Modbus server among them) start in Host::boot and
// stop in Host::shutdown, inside this order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/http/http_server.h"
#include "app/plc_host_services.h"
#include "core/retain/retain_store.h"
#include "core/retain_saver/retain_saver.h"

namespace plc::host::cli {

struct Force {
  uint32_t index;
  std::string text;  // as given, for messages
  int64_t value;
  // NAME=VALUE: the variable by its name (resolved once the variable list is loaded) and the
  // value as typed, read by the variable's type (T#1s, 1.5, true, -3); empty for INDEX=VALUE.
  std::string name;
  std::string value_text;
};

struct Watchdog {
  std::string task;
  uint64_t ms;
};

struct RunOptions {
  std::string image;
  uint64_t cycles = 0;    // 0: no limit
  double duration_s = 0;  // 0: no limit
  bool virtual_time = false;
  bool realtime = false;
  std::string retain_file;
  uint32_t retain_size = RetainStore::kDefaultSize;
  uint64_t retain_period_ms = RetainSaver::kDefaultIntervalMs;  // 0: at exit only
  bool retain_period_given = false;
  bool retain_strict = false;
  bool no_verify = false;
  int64_t rtc_offset_s = 0;
  std::vector<std::string> watch;  // names, "#<index>", or bare indexes as given
  uint64_t watch_every = 0;        // 0: at exit only
  std::string watch_task;          // empty: the first task
  std::vector<Force> forces;
  std::vector<Watchdog> watchdogs;
  bool keep_outputs = false;  // --fault-outputs keep
  std::string stats_json;
  std::string online_path;  // empty: the default path
  bool no_online = false;
  std::string http;  // --http [ADDR:]PORT; empty: no page
  http::ListenAddress http_listen;
  bool http_allow_remote = false;
  std::string http_root;  // empty: the installed page beside the program, else the build's copy
  std::string vars_file;  // empty: <image>.vars.json when it exists
  ServiceArgs service_args;

  // --stepped: virtual time that runs only when a client asks (time.step).
  bool step_by_requests = false;
  bool stepped() const { return virtual_time && step_by_requests; }
  // Real time and stepped virtual time serve by default; a virtual run that ends by itself
  // serves only at an explicit --online PATH.
  bool serve() const { return !no_online && (!virtual_time || stepped() || !online_path.empty()); }
};

constexpr const char* kHostVersion = "plc-host 1.1";
// The run ended in the exception state (a fault or a watchdog stopped the application).
constexpr int kExitException = 3;

// Runs the host as `o` says, in the order above; the process's exit status (0 clean, 1 the image
// or an endpoint could not start or the retain file not be saved, 2 a request the image cannot
// meet, kExitException).
int run_session(const RunOptions& o);

}  // namespace plc::host::cli

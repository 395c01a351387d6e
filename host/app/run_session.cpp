/*
 * Runs one plc-host session from parsed options to exit status: it boots an image, resolves
 * watches and forces against it, sets watchdogs and, on request, serves online clients from a
 * separate io thread. The calling thread then drives the scheduler in one of three loops: stepped
 * by clients, free-running virtual time, or real time. Clients and signals reach that loop through
 * shared stop flags and a queue of steps, while cycle observers hand data the other way. The order
 * matters: services are added before boot, names are resolved after it, and observers are
 * registered before the first cycle. At the end the scheduler stops first, then the io thread, and
 * only then are final values, retained data and statistics taken, before the host shuts down.
 */
#include "app/run_session.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/cli_values.h"
#include "app/host.h"
#include "app/online/dispatcher.h"
#include "app/online/server.h"
#include "app/online/value_codec.h"
#include "app/online/var_table.h"
#include "app/plc_host_services.h"
#include "app/st_events.h"
#include "app/web_monitor.h"
#include "core/retain_saver/retain_saver.h"

#ifndef PLC_WEB_ROOT
// A relative default, so is_directory() looks for it from the working directory unless the build
// defines an absolute path.
#define PLC_WEB_ROOT "web"
#endif
#ifndef PLC_WEB_FROM_BIN
// Relative to the directory of the executable, not to the working directory.
#define PLC_WEB_FROM_BIN "../share/plc_runtime/web"
#endif

namespace plc::host::cli {
namespace {

// Written by the signal handler and polled by the run loops. volatile sig_atomic_t is the type a
// handler may store to without a lock; the loops need no more than zero or non-zero.
volatile sig_atomic_t g_stop_signal = 0;

// Only stores the number: printing, locking or notifying a condition variable is not allowed in a
// handler, so the loops have to look at the flag themselves.
void on_signal(int sig) { g_stop_signal = sig; }

// stat() follows symbolic links, so a link to a directory counts; a path that cannot be examined
// counts as no directory.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The page's files: an installed plc-host (<prefix>/bin) finds them at
// <prefix>/share/plc_runtime/web, one run from the build tree at the build's copy. An empty
// string with the message in `err` when neither exists.
std::string default_web_root(std::string* err) {
  std::string exe_dir;
  char buf[4096];
  // readlink() does not terminate the string, so the length it returns is what bounds the copy. A
  // failure leaves exe_dir empty, which skips the installed location below.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    exe_dir.assign(buf, static_cast<size_t>(n));
    // Cuts the program's name off: /opt/plc/bin/plc-host becomes /opt/plc/bin. The link holds an
    // absolute path, so there is a slash to find.
    exe_dir.resize(exe_dir.find_last_of('/'));
  }
  const std::string installed = exe_dir + "/" + PLC_WEB_FROM_BIN;
  if (!exe_dir.empty() && is_directory(installed)) return installed;
  if (is_directory(PLC_WEB_ROOT)) return PLC_WEB_ROOT;
  *err = "the monitor page's files are neither at " + installed + " (installed) nor at " +
         PLC_WEB_ROOT + " (the build tree); --http-root DIR names them";
  return {};
}

// Two upper-case digits per byte in memory order, separated by blanks: the bytes 10 and 255 give
// "0A FF". No bytes give an empty string.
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

// A watched variable, resolved through the variable list (or the probed one: `#<index>`).
struct WatchItem {
  std::string name;  // as the list names it (`B7`, `A2.%X3`), or `#11` without a list
  uint32_t index = 0;
  online::IecType type = online::IecType::kUnknown;
  // Bit number within the variable, counted from 0 at the lowest bit of the first byte; -1 stands
  // for the whole variable.
  int bit = -1;
};

// One watch line per variable, formatted from bytes read already: `NAME = VALUE (HEX)`,
// the value decoded by the variable's type.
std::string watch_lines(const std::vector<WatchItem>& watch,
                        const std::vector<std::vector<uint8_t>>& values, const std::string& when) {
  std::string out;
  for (size_t k = 0; k < watch.size(); ++k) {
    const std::vector<uint8_t>& bytes = values[k];
    const WatchItem& item = watch[k];
    std::string value;
    if (item.bit >= 0) {
      // Bit 11 is bit 3 of byte 1. A bit beyond the bytes that were read shows as false instead of
      // reading past the vector.
      const size_t byte = static_cast<size_t>(item.bit / 8);
      value = byte < bytes.size() && (bytes[byte] >> (item.bit % 8) & 1) != 0 ? "true" : "false";
    } else if (item.type != online::IecType::kUnknown &&
               bytes.size() == online::iec_type_size(item.type)) {
      // Reached only when the byte count matches the type's size; a variable of another length
      // falls through to the plain integer form. Strings are taken out of the JSON value so that
      // they print without its quotes.
      const nlohmann::json v = online::decode_value(item.type, bytes);
      value = v.is_string()         ? v.get<std::string>()
              : v.is_number_float() ? online::format_lreal(v.get<double>())
                                    : v.dump();
    } else if (bytes.size() <= 8) {
      // Little-endian, sign-extended from the variable's width.
      int64_t v = 0;
      // Two bytes FE FF build up 65534; the top bit of the last byte is set, so 65536 is taken off
      // and -2 is shown. Eight bytes need no correction, since they fill the int64_t. Longer
      // values skip this branch and show only their hex bytes.
      for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<int64_t>(bytes[i]) << (8 * i);
      if (!bytes.empty() && bytes.size() < 8 && (bytes.back() & 0x80)) {
        v -= static_cast<int64_t>(1) << (8 * bytes.size());
      }
      value = std::to_string(v);
    }
    out += when + " " + item.name + " = " + value + " (" + hex_bytes(bytes) + ")\n";
  }
  return out;
}

// Entry k of the result belongs to watch[k]; watch_lines() relies on the two vectors having the
// same length and order.
std::vector<std::vector<uint8_t>> read_watch(ImageAccess& online,
                                             const std::vector<WatchItem>& watch) {
  std::vector<std::vector<uint8_t>> values(watch.size());
  for (size_t k = 0; k < watch.size(); ++k) online.read_var(watch[k].index, values[k]);
  return values;
}

// Number of var_list entries: an index not below it reads as -2.
uint32_t var_count(ImageAccess& online) {
  // Doubles hi until a read reports -2, then bisects. With 5 entries, indices 0, 1 and 3 exist and
  // 7 does not, leaving lo = 4 and hi = 8; index 5 is missing, so hi = 6; index 4 exists, so lo =
  // 5, and 5 is returned. An empty list stops at index 0 and returns 0. Any result other than -2
  // counts as an existing index.
  std::vector<uint8_t> bytes;
  // 64 bits wide, so that doubling past UINT32_MAX ends the loop instead of wrapping round to 0.
  uint64_t lo = 0, hi = 1;  // lo exists (or is 0), hi unknown
  while (hi <= UINT32_MAX && online.read_var(static_cast<uint32_t>(hi - 1), bytes) != -2) {
    lo = hi;
    hi *= 2;
  }
  if (hi > UINT32_MAX) hi = uint64_t{UINT32_MAX} + 1;
  // Invariant: index lo-1 exists (or lo == 0), index hi-1 does not.
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (online.read_var(static_cast<uint32_t>(mid - 1), bytes) != -2) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return static_cast<uint32_t>(online.read_var(static_cast<uint32_t>(lo), bytes) != -2 ? hi : lo);
}

// Resolves the --watch names; an empty string or the message.
std::string resolve_watch(ImageAccess& online, const online::VarTable& vars,
                          const std::vector<std::string>& names, std::vector<WatchItem>* out) {
  // Used only in the message for an index out of range.
  const uint32_t n = var_count(online);
  for (const std::string& name : names) {
    online::VarRef ref;
    if (const std::string e = vars.resolve(name, online, &ref); !e.empty()) {
      // A name such as #11 is an index, so the message gives the valid range. The n == 0 case
      // keeps n - 1 from wrapping to 4294967295.
      if (name[0] == '#') {
        return "--watch " + name.substr(1) + ": no variable with that index (the image has " +
               std::to_string(n) + ": 0 to " + std::to_string(n == 0 ? 0 : n - 1) + ")";
      }
      return "--watch " + name + ": " + e;
    }
    WatchItem item;
    item.index = ref.var->index;
    item.type = ref.var->type;
    item.bit = ref.bit;
    item.name = ref.bit >= 0 ? ref.var->name + ".%X" + std::to_string(ref.bit) : ref.var->name;
    out->push_back(item);
  }
  return {};
}

// Forces take the variable's own width, learnt by reading it.
std::string apply_forces(ImageAccess& online, const online::VarTable& vars,
                         const std::vector<Force>& forces) {
  // A force is given either by name, encoded by the variable's type, or by bare index, where
  // f.name is empty and only the width is known. The first failure ends the loop; forces already
  // applied are not taken back, and the caller then ends the session.
  for (const Force& f : forces) {
    if (!f.name.empty()) {
      online::VarRef ref;
      if (const std::string e = vars.resolve(f.name, online, &ref); !e.empty()) {
        return "--force " + f.text + ": " + e;
      }
      // force_var() is given the bytes of a whole variable, so a single bit cannot be expressed,
      // even if its variable is forceable.
      if (ref.bit >= 0 || !ref.var->forceable) {
        return "--force " + f.text + ": " + f.name + " cannot be forced" +
               (ref.bit >= 0 ? " bit by bit" : "");
      }
      // As the client reads a VALUE: JSON where it reads as JSON, else the text (T#1s).
      nlohmann::json value;
      try {
        value = nlohmann::json::parse(f.value_text);
      } catch (const nlohmann::json::exception&) {
        value = f.value_text;
      }
      std::vector<uint8_t> bytes;
      if (const std::string e = online::encode_value(ref.var->type, ref.var->size, value, &bytes);
          !e.empty()) {
        return "--force " + f.text + ": " + e;
      }
      const int32_t r = online.force_var(ref.var->index, bytes);
      if (r != 0) return "--force " + f.text + ": refused by the image (" + std::to_string(r) + ")";
      continue;
    }
    std::vector<uint8_t> current;
    // Without a type the value is treated as an integer, which limits this form to variables of 1
    // to 8 bytes.
    if (online.read_var(f.index, current) != 0 || current.empty() || current.size() > 8) {
      return "--force " + f.text + ": no forcible variable with index " + std::to_string(f.index);
    }
    const size_t n = current.size();
    // For 8 bytes the shift by 64 would be undefined, so the range check is left out there.
    if (n < 8) {
      // The signedness is unknown, so the range covers both readings: one byte takes -128 to 255,
      // and -56 and 200 both become C8.
      const int64_t lo = -(int64_t{1} << (8 * n - 1));
      const int64_t hi = (int64_t{1} << (8 * n)) - 1;
      if (f.value < lo || f.value > hi) {
        return "--force " + f.text + ": value does not fit the variable's " + std::to_string(n) +
               " byte(s)";
      }
    }
    std::vector<uint8_t> bytes(n);
    // Lowest byte first: 300 in a two-byte variable becomes 2C 01. The cast to unsigned keeps the
    // shift of a negative value well defined.
    for (size_t i = 0; i < n; ++i)
      bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(f.value) >> (8 * i));
    const int32_t r = online.force_var(f.index, bytes);
    if (r != 0) return "--force " + f.text + ": refused by the image (" + std::to_string(r) + ")";
  }
  return {};
}

// Writes the table for the terminal; the arguments of each row have to stay in the order of the
// heading's columns.
void print_stats(const Scheduler& scheduler) {
  std::printf("%-12s %4s %9s %9s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "task", "prio",
              "period_us", "cycles", "exec_p50", "exec_p99", "exec_max", "late_p50", "late_p99",
              "late_max", "overruns", "skipped", "nonzero");
  for (const TaskReport& r : scheduler.reports()) {
    const TaskStats& s = r.stats;
    std::printf("%-12s %4" PRIu32 " %9" PRIu64 " %9" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64
                " %8" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64 " %8" PRIu64 "\n",
                r.spec.name.c_str(), r.spec.priority, r.spec.interval_us, s.cycles, s.exec_p50_us(),
                s.exec_p99_us(), s.exec_max_us(), s.lateness_p50_us(), s.lateness_p99_us(),
                s.lateness_max_us(), s.overruns, s.skipped_releases, s.nonzero_results);
    // r.initialised is tested first, so a task that was not initialised gets no failure line.
    if (r.initialised && r.init_result.code != kPlcApp_Success) {
      std::printf("  init failed: code %d (%s), %s\n", static_cast<int>(r.init_result.code),
                  plc_app_code_name(r.init_result.code),
                  r.init_result.msg != nullptr ? r.init_result.msg : "(no name)");
    }
  }
  std::printf("(times in microseconds)\n");
  const InterruptStats irq = interrupt_stats();
  // The masking counters appear only when at least one misuse was counted, so a normal run prints
  // nothing about them.
  if (irq.misuses() != 0) {
    std::printf("interrupt masking misuse: %" PRIu64 " nested disable, %" PRIu64
                " enable without disable, %" PRIu64 " left masked after a task entry\n",
                irq.nested_disables, irq.unpaired_enables, irq.left_open);
  }
  std::fflush(stdout);
}

// The exception state for stats and info; null while the application runs.
nlohmann::json exception_json(const std::optional<ExceptionInfo>& x) {
  if (!x) return nullptr;
  char address[32];
  // Addresses go out as hex text, since a JSON reader that holds numbers as doubles would round
  // large ones. Below, the address is null when no signal caused the exception, and pc is null
  // when it is 0.
  std::snprintf(address, sizeof address, "0x%" PRIxPTR, x->address);
  char pc[32];
  std::snprintf(pc, sizeof pc, "0x%" PRIxPTR, x->pc);
  nlohmann::json j = {{"task", x->task},
                      {"cause", x->cause},
                      {"detail", x->detail},
                      {"signal", x->signal},
                      {"address", x->signal != 0 ? nlohmann::json(address) : nlohmann::json()},
                      {"pc", x->pc != 0 ? nlohmann::json(pc) : nlohmann::json()},
                      {"symbol", x->where.symbol},
                      {"program", x->program},
                      {"file", x->where.file},
                      {"line", x->where.line},
                      {"outputs", x->outputs_cleared ? "cleared" : "kept"},
                      {"retain", x->retain},
                      {"text", x->text()}};
  return j;
}

// Gives the same object to a client's stats request and to the --stats-json file, so a change of
// keys affects both.
nlohmann::json stats_json(const Host& host, bool realtime_policy, const StEventCounters& events) {
  const Scheduler& scheduler = host.scheduler();
  nlohmann::json tasks = nlohmann::json::array();
  for (const TaskReport& r : scheduler.reports()) {
    const TaskStats& s = r.stats;
    nlohmann::json t = {
        {"name", r.spec.name},
        {"priority", r.spec.priority},
        {"interval_us", r.spec.interval_us},
        {"cycles", s.cycles},
        {"exec_us", {{"p50", s.exec_p50_us()}, {"p99", s.exec_p99_us()}, {"max", s.exec_max_us()}}},
        {"lateness_us",
         {{"p50", s.lateness_p50_us()},
          {"p99", s.lateness_p99_us()},
          {"max", s.lateness_max_us()}}},
        {"overruns", s.overruns},
        {"skipped_releases", s.skipped_releases},
        {"nonzero_results", s.nonzero_results},
        {"init_failed", r.initialised && r.init_result.code != kPlcApp_Success},
        {"watchdog_us", r.watchdog_us},
    };
    tasks.push_back(std::move(t));
  }
  nlohmann::json services = nlohmann::json::object();
  for (const auto& service : host.services()) {
    // A service without a stats name is left out altogether; one that has a name appears even if
    // its counters are empty.
    if (service->stats_name() == nullptr) continue;
    nlohmann::json c = nlohmann::json::object();
    for (const auto& [name, value] : service->counters()) c[name] = value;
    services[service->stats_name()] = std::move(c);
  }
  // Taken once, so that "state" and "exception" describe the same moment even if an exception
  // occurs while the object is being built.
  const std::optional<ExceptionInfo> x = host.exception();
  return {{"mode", scheduler.mode() == Scheduler::Mode::kVirtual ? "virtual" : "real"},
          {"realtime_policy", realtime_policy},
          {"preemptive", scheduler.preemptive()},
          {"state", x ? "exception" : "running"},
          {"exception", exception_json(x)},
          {"tasks", std::move(tasks)},
          {"services", std::move(services)},
          {"st_events", events.to_json()}};
}

// --watch-every: the watched task's observer reads the values right after every N-th of its
// cycles; the main thread prints them, so a slow terminal never holds up the task.
class WatchPrinter {
 public:
  // every must not be 0, because on_cycle() divides by it; run_session() creates a printer only
  // for a non-zero --watch-every. The image access is held by reference and has to outlive the
  // printer.
  WatchPrinter(ImageAccess& online, std::vector<WatchItem> watch, uint64_t every, size_t task)
      : online_(online), watch_(std::move(watch)), every_(every), task_(task) {}
  void on_cycle(const CycleEvent& e) {
    // With every = 10 the lines come at cycles 10, 20, 30 and so on of the chosen task; other
    // tasks' events are ignored.
    if (e.task_index != task_ || e.cycles % every_ != 0) return;
    std::string text =
        watch_lines(watch_, read_watch(online_, watch_), "cycle " + std::to_string(e.cycles));
    // Reading and formatting are done before the lock is taken, so the mutex is held just for the
    // push.
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(text));
  }
  void flush() {
    std::deque<std::string> lines;
    {
      std::lock_guard lock(mutex_);
      // Swapping empties the queue under the lock in constant time; the slow output below then
      // runs without it, and on_cycle() does not wait for the terminal.
      lines.swap(pending_);
    }
    for (const std::string& l : lines) std::fputs(l.c_str(), stdout);
    if (!lines.empty()) std::fflush(stdout);
  }

 private:
  ImageAccess& online_;
  std::vector<WatchItem> watch_;
  uint64_t every_;
  size_t task_;
  std::mutex mutex_;
  // Guarded by mutex_: filled by on_cycle() and emptied by flush(). The other members are not
  // changed after construction.
  std::deque<std::string> pending_;
};

// True when every task that can run has run at least n cycles.
bool all_tasks_reached(const Scheduler& scheduler, uint64_t n) {
  for (const TaskReport& r : scheduler.reports()) {
    // A task whose initialisation failed would hold the count back for good, so it is passed over.
    // With no task left to wait for, the answer is true.
    const bool failed = r.initialised && r.init_result.code != kPlcApp_Success;
    if (!failed && r.stats.cycles < n) return false;
  }
  return true;
}

// host.stop from a client, and time.step requests of stepped virtual time, for the main
// thread (which runs the virtual scheduler).
struct MainControl {
  // Guards steps. stop is atomic because the loops also test it without this lock.
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> stop{false};
  struct Step {
    std::string task;
    // A non-zero cycles counts cycles of the named task; with cycles at 0, us is the virtual time
    // to run.
    uint64_t cycles, us;
    // Called by the main thread once the step has ended, also when it was cut short.
    std::function<void()> done;
  };
  std::deque<Step> steps;
};

void run_virtual(Host& host, const RunOptions& o, WatchPrinter* printer, MainControl& control) {
  Scheduler& s = host.scheduler();
  // Converted to an absolute end on the scheduler's clock: 1.5 s is 1500000 us after now. 0 means
  // no time limit.
  const uint64_t end_us =
      o.duration_s > 0 ? s.now_us() + static_cast<uint64_t>(std::llround(o.duration_s * 1e6)) : 0;
  const auto reports = s.reports();
  // Slices of the first task's interval hold exactly one of its releases each, so the
  // cycle limit is checked after every one of its cycles.
  const uint64_t slice = reports.empty() ? 1'000'000 : reports.front().spec.interval_us;
  for (;;) {
    // Flushed before the exit tests, so the lines of the last slice are printed before any of them
    // returns.
    if (printer != nullptr) printer->flush();
    if (g_stop_signal != 0 || control.stop) return;
    if (o.cycles != 0 && all_tasks_reached(s, o.cycles)) return;
    if (end_us != 0 && s.now_us() >= end_us) return;
    // The cycles asked for can no longer be reached; a --duration runs on, serving.
    if (s.in_exception() && end_us == 0) return;
    // Without tasks and without a duration nothing could ever end the run except a stop, so it
    // ends at once.
    if (reports.empty() && end_us == 0) return;
    // The last slice is shortened to meet the end exactly: with a 10000 us interval and 25000 us
    // to go, the slices are 10000, 10000 and 5000. The test on end_us above guarantees that the
    // subtraction does not go below zero.
    s.run_for(end_us != 0 ? std::min(slice, end_us - s.now_us()) : slice);
  }
}

void run_stepped(Host& host, MainControl& control, WatchPrinter* printer) {
  Scheduler& s = host.scheduler();
  for (;;) {
    if (printer != nullptr) printer->flush();
    MainControl::Step step;
    {
      std::unique_lock lock(control.mutex);
      // The wake-up bound only serves Ctrl-C, which a condition variable cannot see.
      control.cv.wait_for(lock, std::chrono::milliseconds(100), [&] {
        return control.stop || !control.steps.empty() || g_stop_signal != 0;
      });
      // A stop wins over queued steps, which are then not run.
      if (control.stop || g_stop_signal != 0) return;
      // The wait timed out with nothing to do; going round again also flushes the printer.
      if (control.steps.empty()) continue;
      // The step is moved out and the lock released before it runs, so that clients can queue
      // further steps or stop the host meanwhile.
      step = std::move(control.steps.front());
      control.steps.pop_front();
    }
    // One cycle (or one interval of the first task) at a time, so that host.stop or a signal
    // ends even a step of a billion cycles at the next cycle boundary.
    const auto stopping = [&] { return control.stop || g_stop_signal != 0; };
    if (step.cycles != 0) {
      for (uint64_t i = 0; i < step.cycles && !stopping(); ++i) {
        // A false result ends the step early; done() below is called all the same.
        if (!s.run_cycles(step.task, 1)) break;
      }
    } else {
      const auto reports = s.reports();
      // A slice of 0 would never reduce the remaining time, so without a task or with a zero
      // interval the whole time is run in one go.
      const uint64_t slice = reports.empty() || reports.front().spec.interval_us == 0
                                 ? step.us
                                 : reports.front().spec.interval_us;
      for (uint64_t left = step.us; left > 0 && !stopping();) {
        const uint64_t n = std::min(left, slice);
        s.run_for(n);
        left -= n;
      }
    }
    // Called outside the lock, so the callback may queue another step without a deadlock.
    step.done();
  }
}

void run_real(Host& host, const RunOptions& o, WatchPrinter* printer, MainControl& control) {
  Scheduler& s = host.scheduler();
  const uint64_t end_us =
      o.duration_s > 0 ? s.now_us() + static_cast<uint64_t>(std::llround(o.duration_s * 1e6)) : 0;
  for (;;) {
    if (printer != nullptr) printer->flush();
    if (g_stop_signal != 0 || control.stop) break;
    if (end_us != 0 && s.now_us() >= end_us) break;
    // After an exception the tasks no longer advance, so a --cycles target cannot be met. Without
    // that target, or with a --duration, the loop keeps going and the online service stays
    // reachable.
    if (s.in_exception() && o.cycles != 0 && end_us == 0) break;
    // Waiting in pieces of 20 ms at most lets the loop print watch lines and notice a signal about
    // 50 times a second.
    uint64_t slice_end = s.now_us() + 20'000;
    if (end_us != 0 && end_us < slice_end) slice_end = end_us;
    if (s.wait(slice_end)) break;  // every task reached --cycles
  }
  s.stop();
  // Stopping comes first, so that this flush also prints the lines queued by the last cycles.
  if (printer != nullptr) printer->flush();
}

// Polls, on the io thread, until the online server's sessions have closed, then stops it.
struct SessionsGone {
  SessionsGone(boost::asio::io_context& io, online::UnixServer& server)
      : io(io), server(server), timer(io) {}
  void check() {
    if (server.clients() == 0) {
      // stop() makes io.run() return even though the io thread's work guard is still held.
      io.stop();
      return;
    }
    timer.expires_after(std::chrono::milliseconds(5));
    // The handler keeps this pointer, so the object must live until the io thread has been joined.
    // A cancelled timer arrives with an error and does not start another round.
    timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) check();
    });
  }
  boost::asio::io_context& io;
  online::UnixServer& server;
  boost::asio::steady_timer timer;
};

// --realtime: whether this process may use SCHED_FIFO (tried on the calling thread and
// undone), and if so every thread from here on shares one core (the last one the process may
// use), as tasks do on the controller. Returns the errno of the refusal, or 0 with *cpu set.
int prepare_realtime(int* cpu) {
  // The current policy is remembered because the trial below changes it for the calling thread; it
  // is put back as soon as the trial succeeds.
  sched_param p{};
  int policy = 0;
  ::pthread_getschedparam(::pthread_self(), &policy, &p);
  sched_param fifo{};
  fifo.sched_priority = 1;
  // The pthread calls return the error number themselves and do not set errno, unlike the sched_
  // calls further down.
  const int r = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &fifo);
  if (r != 0) return r;
  ::pthread_setschedparam(::pthread_self(), policy, &p);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return errno;
  int last = -1;
  // With CPUs 0 to 3 allowed, last ends up as 3. Taking it from the current mask respects a
  // restriction set from outside.
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) last = c;
  }
  if (last < 0) return EINVAL;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  // Pid 0 means the calling thread, and threads inherit the mask when they are created. This has
  // to run before the host and the io thread start theirs, or those would stay on other cores. On
  // failure *cpu is left untouched, which the caller reads as not pinned.
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return errno;
  *cpu = last;
  return 0;
}

// Locks the host's memory when --realtime asks; returns a warning or an empty string.
std::string lock_memory() {
  // MCL_FUTURE covers memory mapped later as well, such as the stacks of task threads that start
  // after this call.
  if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    return std::string("mlockall refused (") + std::strerror(errno) +
           "); pages of the host may be swapped out";
  }
  return {};
}

}  // namespace

// Returns 0 for a normal end, 2 for an option that does not fit the image or a service, 1 when
// booting, serving or saving fails, and kExitException when the application ended in an exception.
int run_session(const RunOptions& o) {
  // Stays -1 unless prepare_realtime() pinned the thread; restore_affinity below decides by it
  // whether there is anything to undo.
  int realtime_cpu = -1;
  int realtime_refused = 0;
  cpu_set_t affinity_before;
  CPU_ZERO(&affinity_before);
  ::sched_getaffinity(0, sizeof affinity_before, &affinity_before);
  if (o.realtime) realtime_refused = prepare_realtime(&realtime_cpu);
  // The process's affinity goes back as it was (the in-process tests run many hosts).
  struct RestoreAffinity {
    cpu_set_t set;
    bool pinned;
    // Runs on each return path. It is declared before the host, so it is destroyed after it.
    ~RestoreAffinity() {
      if (pinned) ::sched_setaffinity(0, sizeof set, &set);
    }
  } restore_affinity{affinity_before, realtime_cpu >= 0};
  HostConfig config;
  config.image_path = o.image;
  config.mode = o.virtual_time ? Scheduler::Mode::kVirtual : Scheduler::Mode::kReal;
  config.retain_path = o.retain_file;
  config.retain_size = o.retain_size;
  config.rtc_offset_s = o.rtc_offset_s;
  config.retain_strict = o.retain_strict;
  config.vars_path = o.vars_file;
  config.verify_image = !o.no_verify;
  config.keep_outputs_on_exception = o.keep_outputs;
  Host host(config);
  host.set_exception_listener([](const ExceptionInfo& x) {
    std::fprintf(stderr,
                 "plc-host: exception: %s; every task stopped, outputs %s, retained values %s; "
                 "the online service stays up (plc-host stop or Ctrl-C ends the host)\n",
                 x.text().c_str(), x.outputs_cleared ? "cleared" : "kept", x.retain.c_str());
  });

  for (const ServiceBuilder& b : service_builders()) {
    const std::string err = b.build(o.service_args, host);
    if (!err.empty()) {
      std::fprintf(stderr, "plc-host: %s\n", err.c_str());
      return 2;
    }
  }
  // A period of 0 leaves only the save at the end of the session. The period is converted from
  // milliseconds: 500 becomes 500000 us.
  if (!o.retain_file.empty() && o.retain_period_ms != 0) {
    host.add_service(std::make_unique<RetainSaver>(host.image_access(), host.retain(),
                                                   o.retain_period_ms * 1000));
  }

  const BootResult boot = host.boot();
  // Notices are printed whether or not the boot succeeded, as they may help to explain a failure.
  for (const std::string& n : boot.notices) std::fprintf(stderr, "plc-host: %s\n", n.c_str());
  if (!boot.ok) {
    // The host names the setting a failure is about; the command line names its option.
    std::string option;
    if (boot.setting == "retain_size") option = "--retain-size ";
    if (boot.setting == "retain_strict") option = "--retain-strict: ";
    if (boot.setting == "modbus_server.task") option = "--modbus-server-task: ";
    std::fprintf(stderr, "plc-host: %s%s\n", option.c_str(), boot.message.c_str());
    return 1;
  }
  // The variable list names the watched variables and the online service's, and carries the
  // project's task watchdogs; without one, every index is named `#<index>` and shown by its
  // bytes.
  online::VarTable vars;
  // Named forces, watches and the online service depend on the list. Forces by bare index do not.
  const bool needs_vars =
      o.serve() || !o.watch.empty() ||
      std::any_of(o.forces.begin(), o.forces.end(), [](const Force& f) { return !f.name.empty(); });
  {
    const std::string list = o.vars_file.empty() ? online::default_vars_path(o.image) : o.vars_file;
    struct stat st {};
    // A list named with --vars goes to load_file() even when the file is missing, so that the
    // error is reported. The default path is only tried if a file exists there.
    if (!o.vars_file.empty() || ::stat(list.c_str(), &st) == 0) {
      if (std::string e = vars.load_file(list); !e.empty()) {
        std::fprintf(stderr, "plc-host: %s\n", e.c_str());
        // A list found by default that does not load is fatal only if something needs the names;
        // otherwise the message is enough and the session goes on.
        if (needs_vars || !o.vars_file.empty()) return 1;
      }
    } else if (needs_vars) {
      // No list exists, so one is built from the image itself, with entries named by index.
      vars.probe(host.image_access());
    }
  }
  std::vector<WatchItem> watch;
  if (const std::string err = resolve_watch(host.image_access(), vars, o.watch, &watch);
      !err.empty()) {
    std::fprintf(stderr, "plc-host: %s\n", err.c_str());
    return 2;
  }
  // Done before any loop runs the scheduler, so the forces are already in place when its cycles
  // begin.
  if (const std::string err = apply_forces(host.image_access(), vars, o.forces); !err.empty()) {
    std::fprintf(stderr, "plc-host: %s\n", err.c_str());
    return 2;
  }
  Scheduler& scheduler = host.scheduler();
  StEventCounters st_events;
  // Has to happen while vars still holds the list: it is moved into the dispatcher further down.
  // The same goes for the watchdogs read from it next.
  if (st_events.bind(vars, host.image())) scheduler.add_cycle_hook(&st_events);
  // The project's watchdogs first; --watchdog overrides them task by task.
  for (const online::TaskInfo& t : vars.tasks()) {
    // An entry without a watchdog is skipped. An unknown task is only a warning here, because the
    // list may not match the image exactly; for --watchdog below it is an error.
    if (t.watchdog_us && !scheduler.set_watchdog(t.name, *t.watchdog_us)) {
      std::fprintf(stderr,
                   "plc-host: the variable list names a watchdog for task %s, which the "
                   "image did not register\n",
                   t.name.c_str());
    }
  }
  for (const Watchdog& w : o.watchdogs) {
    if (!scheduler.set_watchdog(w.task, w.ms * 1000)) {
      std::string names;
      for (const TaskReport& r : scheduler.reports())
        names += (names.empty() ? "" : ", ") + r.spec.name;
      std::fprintf(stderr,
                   "plc-host: --watchdog %s=%" PRIu64
                   ": the image registered no such task (tasks: %s)\n",
                   w.task.c_str(), w.ms, names.c_str());
      return 2;
    }
  }
  if (scheduler.task_count() == 0) {
    std::fprintf(stderr, "plc-host: the image registered no task\n");
  }
  std::unique_ptr<WatchPrinter> printer;
  if (o.watch_every != 0) {
    const auto reports = scheduler.reports();
    // Without --watch-task the first registered task is watched. The index is the position in
    // reports(), which on_cycle() compares with the event's task_index.
    size_t task = 0;
    if (!o.watch_task.empty()) {
      auto it = std::find_if(reports.begin(), reports.end(),
                             [&](const TaskReport& r) { return r.spec.name == o.watch_task; });
      if (it == reports.end()) {
        std::fprintf(stderr, "plc-host: --watch-task %s: the image registered no such task\n",
                     o.watch_task.c_str());
        return 2;
      }
      task = static_cast<size_t>(it - reports.begin());
    }
    // watch is copied, not moved, because the exit lines after the run need it again.
    printer = std::make_unique<WatchPrinter>(host.image_access(), watch, o.watch_every, task);
    scheduler.add_cycle_observer([p = printer.get()](const CycleEvent& e) { p->on_cycle(e); });
  }

  // The order of these declarations is the reverse of their destruction: the monitor and server go
  // before the dispatcher they refer to, and all of them before io and control. No return lies
  // between starting io_thread and joining it, since destroying a joinable thread would end the
  // process.
  MainControl control;
  // Atomic because the main thread sets it after the io thread has begun to serve statistics.
  std::atomic<bool> realtime_granted{false};
  boost::asio::io_context io;
  std::unique_ptr<online::Dispatcher> dispatcher;
  std::unique_ptr<online::UnixServer> server;
  std::unique_ptr<WebMonitor> monitor;
  std::thread io_thread;
  if (o.serve()) {
    online::HostInfo info{online::image_name_of(o.image), o.image,
                          host.image().header().abi_version, kHostVersion, o.virtual_time};
    online::HostControls controls;
    // Reaches each of the loops: the flag is what they poll, the notification wakes run_stepped(),
    // and request_stop() tells the scheduler itself. A notification that arrives just before the
    // wait begins is made up for by the 100 ms bound there.
    controls.stop = [&control, &scheduler] {
      control.stop = true;
      control.cv.notify_all();
      scheduler.request_stop();
    };
    controls.step_hint = "run it with --virtual-time and without --cycles or --duration";
    // Otherwise controls.step stays empty: the other loops drive time themselves and never look at
    // the queue.
    if (o.stepped()) {
      controls.step = [&control](const std::string& task, uint64_t cycles, uint64_t us,
                                 std::function<void()> done) {
        std::lock_guard lock(control.mutex);
        control.steps.push_back(MainControl::Step{task, cycles, us, std::move(done)});
        control.cv.notify_all();
      };
    }
    controls.stats = [&host, &realtime_granted, &st_events] {
      return stats_json(host, realtime_granted, st_events);
    };
    controls.exception = [&host] { return exception_json(host.exception()); };
    // vars is moved from here on, so nothing below may use it. Watches, forces and watchdogs were
    // resolved earlier for that reason.
    dispatcher = std::make_unique<online::Dispatcher>(io, host.image_access(), scheduler,
                                                      std::move(vars), info, controls);
    server = std::make_unique<online::UnixServer>(io, *dispatcher);
    const std::string path = o.online_path.empty()
                                 ? online::default_socket_path(online::image_name_of(o.image))
                                 : o.online_path;
    // Listening starts before the first cycle, so a socket that cannot be opened ends the session
    // without running the application.
    if (const Status st = server->listen(path, o.online_path.empty()); !st.ok()) {
      std::fprintf(stderr, "plc-host: %s (--no-online serves nothing, --online PATH elsewhere)\n",
                   st.message().c_str());
      return 1;
    }
    if (!o.http.empty()) {
      http::HttpConfig hc;
      hc.listen = o.http_listen;
      hc.allow_remote = o.http_allow_remote;
      hc.web_root = o.http_root;
      if (hc.web_root.empty()) {
        std::string e;
        hc.web_root = default_web_root(&e);
        if (hc.web_root.empty()) {
          std::fprintf(stderr, "plc-host: %s\n", e.c_str());
          return 1;
        }
      }
      const std::string token_file = token_file_beside(path);
      // Read before the new file is written below, so that the token of an earlier session is
      // carried over.
      hc.token = http::read_token_file(token_file);  // a page left open reconnects
      monitor = std::make_unique<WebMonitor>(*dispatcher, hc);
      if (const Status st = monitor->start(); !st.ok()) {
        // The endpoint names its setting; the command line names the option of it.
        const bool address = st.setting() == "listen" || st.setting() == "allow_remote";
        std::fprintf(stderr, "plc-host: %s%s\n", address ? "--http " : "", st.message().c_str());
        return 1;
      }
      const std::string url = monitor->server().url();
      if (std::string e = http::write_token_file(token_file, url); !e.empty()) {
        std::fprintf(stderr, "plc-host: token file %s\n", e.c_str());
        return 1;
      }
      if (!http::is_loopback_address(o.http_listen.address)) {
        std::fprintf(stderr,
                     "plc-host: warning: the monitor on %s is reachable from other machines; "
                     "whoever has the token can write and force variables, over plain HTTP\n",
                     o.http.c_str());
      }
      std::fprintf(stderr, "plc-host: monitor page at %s (also in %s)\n", url.c_str(),
                   token_file.c_str());
    }
    // The monitor is optional, and its clients are counted together with those of the socket.
    dispatcher->set_client_count([s = server.get(), m = monitor.get()] {
      return s->clients() + (m != nullptr ? m->clients() : 0);
    });
    scheduler.add_cycle_observer([d = dispatcher.get()](const CycleEvent& e) { d->on_cycle(e); });
    std::fprintf(stderr, "plc-host: online service at %s%s\n", path.c_str(),
                 o.stepped() ? " (virtual time runs when a client sends time.step)" : "");
    io_thread = std::thread([&io] {
      // Keeps io.run() from returning while no client is connected; the thread therefore ends only
      // through io.stop().
      auto guard = boost::asio::make_work_guard(io);
      io.run();
    });
  }
  // Ends the service: queued replies (host.stop's among them) are written first; a client
  // that reads nothing is cut off after a second.
  auto stop_service = [&] {
    // Nothing was served, so there is neither a thread to join nor a server to close.
    if (!io_thread.joinable()) return;
    boost::asio::steady_timer deadline(io);
    // The closing is posted so that the sessions are touched on the io thread, which also runs
    // their handlers.
    boost::asio::post(io, [&] {
      if (monitor) monitor->stop();
      server->close();
      deadline.expires_after(std::chrono::seconds(1));
      deadline.async_wait([&io](boost::system::error_code ec) {
        if (!ec) io.stop();
      });
    });
    // The work guard lives in the thread: stop the loop once the sessions are gone.
    SessionsGone gone{io, *server};
    // check() uses its timer without a lock, so it too runs on the io thread. Whichever comes
    // first, no clients left or the one-second deadline, stops the loop. join() then keeps gone
    // and deadline alive until no handler can refer to them.
    boost::asio::post(io, [&gone] { gone.check(); });
    io_thread.join();
  };

  // An earlier session in the same process may have left a signal number here; it is cleared
  // before the handlers are installed so that a new signal is not lost.
  g_stop_signal = 0;
  struct sigaction sa {};
  sa.sa_handler = &on_signal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int {};
  struct sigaction old_term {};
  ::sigaction(SIGINT, &sa, &old_int);
  ::sigaction(SIGTERM, &sa, &old_term);

  bool realtime_policy = false;
  // o.stepped() has to be tested first, because stepped operation is also virtual time and would
  // otherwise run freely.
  if (o.stepped()) {
    run_stepped(host, control, printer.get());
  } else if (o.virtual_time) {
    run_virtual(host, o, printer.get(), control);
  } else {
    std::string warning;
    // Memory locking, policy and preemption are set before start(), which creates the conditions
    // the task threads run under. If the trial was refused, the tasks start under the normal
    // policy instead.
    if (o.realtime && realtime_refused == 0) {
      warning = lock_memory();
      scheduler.set_realtime(true);
      scheduler.set_preemptive(true);
    }
    scheduler.start(o.cycles);
    // scheduler.realtime_error() is read below; waiting here makes sure the policies have been
    // tried by then.
    scheduler.wait_policies_applied();
    if (!o.realtime) {
      std::fprintf(stderr,
                   "plc-host: warning: task threads run without a real-time policy (--realtime "
                   "asks for SCHED_FIFO): priorities do not preempt, and lateness grows with the "
                   "machine's load\n");
    } else if (realtime_refused != 0 || scheduler.realtime_error() != 0) {
      std::fprintf(
          stderr,
          "plc-host: warning: SCHED_FIFO refused (%s); task threads run under the "
          "normal policy: priorities do not preempt, and lateness grows with the "
          "machine's load\n",
          std::strerror(realtime_refused != 0 ? realtime_refused : scheduler.realtime_error()));
    } else {
      // Two copies for two readers: the local one goes into the --stats-json file, the atomic one
      // into replies to clients.
      realtime_policy = true;
      realtime_granted = true;
      std::fprintf(stderr,
                   "plc-host: real time: task threads under SCHED_FIFO on CPU %d, a "
                   "higher-priority task preempts a lower one\n",
                   realtime_cpu);
    }
    if (!warning.empty()) std::fprintf(stderr, "plc-host: warning: %s\n", warning.c_str());
    run_real(host, o, printer.get(), control);
  }
  // run_virtual() and run_stepped() return without stopping the scheduler. It has to stand still
  // before the service closes and before the final values are read.
  host.scheduler().stop();
  stop_service();

  int status = 0;
  if (!watch.empty()) {
    // Read after the last cycle and before shutdown(), while the image can still be accessed.
    std::fputs(watch_lines(watch, read_watch(host.image_access(), watch), "exit").c_str(), stdout);
  }
  if (!o.retain_file.empty()) {
    // The update comes first so that the flush writes the current values. Both results are checked
    // together; the store's own message is preferred, and the update's code is shown only if that
    // message is empty.
    const int32_t r = host.image_access().retain_update();
    const int f = host.retain().flush();
    if (r != 0 || f != 0) {
      const std::string why = host.retain().last_error();
      std::fprintf(stderr, "plc-host: saving retain file %s failed: %s\n", o.retain_file.c_str(),
                   !why.empty()
                       ? why.c_str()
                       : ("the image's retain update returned " + std::to_string(r)).c_str());
      status = 1;
    }
  }
  print_stats(scheduler);
  if (const std::string t = StEventCounters::text(st_events.to_json()); !t.empty())
    std::printf("%s\n", t.c_str());
  const std::optional<ExceptionInfo> exception = host.exception();
  if (exception) {
    std::printf("state: exception: %s\n", exception->text().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "plc-host: ended in the exception state (exit status %d): %s\n",
                 kExitException, exception->text().c_str());
    // Takes precedence over the 1 of a failed retain save.
    status = kExitException;
  }
  if (!o.stats_json.empty()) {
    std::ofstream out(o.stats_json, std::ios::trunc);
    out << stats_json(host, realtime_policy, st_events).dump(2) << "\n";
    if (!out) {
      std::fprintf(stderr, "plc-host: --stats-json %s: cannot write the file\n",
                   o.stats_json.c_str());
      status = 1;
    }
  }
  // Asked for after the scheduler has stopped and before shutdown(); a service with nothing to say
  // returns an empty string.
  for (const auto& service : host.services()) {
    const std::string text = service->summary();
    if (!text.empty()) std::fprintf(stderr, "%s", text.c_str());
  }
  host.shutdown();
  if (host.scheduler().abandoned()) {
    // A task thread never left the image: unloading it under that thread would crash it, so
    // the process ends here.
    std::fflush(stdout);
    // _Exit() does not flush the C streams or run destructors, so the output has to be written out
    // by hand first.
    std::fflush(stderr);
    std::_Exit(status);
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  return status;
}

}  // namespace plc::host::cli

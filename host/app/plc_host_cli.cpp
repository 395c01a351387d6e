/*
 * Turns the command line into either one run of an image or one client command, and returns the
 * exit status. Flags, paths and names are bound straight to RunOptions, while numbers and lists
 * land in RunText as text and are converted after the parse by check_run_text. That function also
 * holds the rules between options, so run_session starts only with a combination that passed them.
 * The parser writes through references to locals of plc_host_main, which therefore have to outlive
 * the parse. A refused command line ends with a message on stderr and status 2.
 */
#include "app/plc_host_cli.h"

#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli/cli_values.h"
#include "app/client/client.h"
#include "app/run_session.h"

namespace plc::host::cli {
namespace {

// What the command line gives, as text; checked into RunOptions after parsing so every
// message names the option and the value in the same words.
struct RunText {
  // An empty string counts as "not given": check_run_text skips it and the default in RunOptions
  // stays.
  std::string cycles, duration, retain_size, retain_period, rtc_offset, watch_every;
  // One element per occurrence, in command-line order. `--watch B1,B7 --watch A1` gives two
  // elements, and the commas are split later.
  std::vector<std::string> watch, force, watchdog;
  std::string fault_outputs;
};

// `why` ends the sentence, so callers append the unit or an example to the parser's reason before
// passing it.
std::string bad_value(const std::string& option, const std::string& value, const std::string& why) {
  return "invalid value '" + value + "' for " + option + ": " + why;
}

// Returns an empty string or the message.
std::string check_run_text(const RunText& t, RunOptions* o) {
  // Scratch for values whose target is narrower than 64 bits or is text; the range check comes
  // first, so the later cast loses nothing. On an error `o` may already be partly filled, so the
  // caller must not run with it.
  uint64_t u = 0;
  if (!t.cycles.empty()) {
    // Starts at 1 because a cycle count of 0 stands for "no limit given" in the rules further
    // down.
    if (auto e = parse_unsigned(t.cycles, 1, UINT64_MAX, &o->cycles); !e.empty()) {
      return bad_value("--cycles", t.cycles, e);
    }
  }
  if (!t.duration.empty()) {
    if (auto e = parse_seconds(t.duration, 1e9, &o->duration_s); !e.empty()) {
      return bad_value("--duration", t.duration, e);
    }
  }
  if (!t.retain_size.empty()) {
    // 8 bytes to 64 MiB (67,108,864), which fits the 32-bit field.
    if (auto e = parse_unsigned(t.retain_size, 8, 64u * 1024u * 1024u, &u); !e.empty()) {
      return bad_value("--retain-size", t.retain_size, e + " (bytes)");
    }
    o->retain_size = static_cast<uint32_t>(u);
  }
  if (!t.retain_period.empty()) {
    // Noted separately because 0 is a valid period (save only at exit), so the value alone cannot
    // tell whether the option was given.
    o->retain_period_given = true;
    if (auto e = parse_unsigned(t.retain_period, 0, 86'400'000u, &o->retain_period_ms);
        !e.empty()) {
      return bad_value("--retain-period", t.retain_period, e + " (milliseconds)");
    }
  }
  if (!t.rtc_offset.empty()) {
    // 400 years of 366 days, 12,648,960,000 seconds either way. This exceeds 32 bits, hence the LL
    // on the first factor.
    constexpr int64_t kMax = 400LL * 366 * 86400;
    if (auto e = parse_signed(t.rtc_offset, -kMax, kMax, &o->rtc_offset_s); !e.empty()) {
      return bad_value("--rtc-offset", t.rtc_offset, e + " (whole seconds)");
    }
  }
  if (!t.watch_every.empty()) {
    if (auto e = parse_unsigned(t.watch_every, 1, UINT32_MAX, &o->watch_every); !e.empty()) {
      return bad_value("--watch-every", t.watch_every, e + " (cycles)");
    }
  }
  for (const std::string& w : t.watch) {
    std::vector<std::string> items;
    if (auto e = split_list(w, &items); !e.empty()) return bad_value("--watch", w, e);
    // A bare number is an index, as before names were known; anything else is a name the
    // variable list resolves once the image is loaded.
    for (const std::string& item : items) {
      const char c = item[0];
      // The cast matters: isalpha is undefined for a negative char, which a non-ASCII byte can be.
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '#') {
        o->watch.push_back(item);
        continue;
      }
      if (auto e = parse_unsigned(item, 0, UINT32_MAX, &u); !e.empty()) {
        return bad_value("--watch", w, "'" + item + "' is " + e + " (names or indexes: B1,17)");
      }
      // Rewritten to the `#<index>` form that VarTable::resolve takes, so names and indexes share
      // one list: 17 becomes "#17".
      o->watch.push_back("#" + std::to_string(u));
    }
  }
  for (const std::string& f : t.force) {
    // The first '=' splits, so the value may contain more of them; "=1" has no name and is
    // refused.
    const size_t eq = f.find('=');
    if (eq == std::string::npos || eq == 0) {
      return bad_value("--force", f, "not NAME=VALUE or INDEX=VALUE (e.g. Pump=true, 11=1)");
    }
    Force force{};
    const char c = f[0];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      // The variable's type is unknown until its list is loaded, so the value stays text:
      // `Main.Speed=1.5` gives the name "Main.Speed" and the value text "1.5".
      force.name = f.substr(0, eq);
      force.value_text = f.substr(eq + 1);
      force.text = f;
      o->forces.push_back(force);
      continue;
    }
    if (auto e = parse_unsigned(f.substr(0, eq), 0, UINT32_MAX, &u); !e.empty()) {
      return bad_value("--force", f, "index " + e);
    }
    force.index = static_cast<uint32_t>(u);
    // An index carries no type either, but here the value has to be an integer and is converted at
    // once over the full signed 64-bit range.
    if (auto e = parse_signed(f.substr(eq + 1), INT64_MIN, INT64_MAX, &force.value); !e.empty()) {
      return bad_value("--force", f, "value " + e);
    }
    force.text = f;
    o->forces.push_back(force);
  }
  for (const std::string& w : t.watchdog) {
    const size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0)
      return bad_value("--watchdog", w, "not TASK=MS (e.g. Mast=200)");
    // `Mast=200` gives {"Mast", 200}, and 0 passes through as "off". The upper bound is one day.
    // The task name is not checked here, and a repeated task adds another entry.
    Watchdog wd{w.substr(0, eq), 0};
    if (auto e = parse_unsigned(w.substr(eq + 1), 0, 86'400'000u, &wd.ms); !e.empty()) {
      return bad_value("--watchdog", w, "milliseconds " + e + " (0 turns the watchdog off)");
    }
    o->watchdogs.push_back(wd);
  }
  if (!t.fault_outputs.empty()) {
    if (t.fault_outputs != "clear" && t.fault_outputs != "keep") {
      return bad_value("--fault-outputs", t.fault_outputs, "not clear or keep");
    }
    o->keep_outputs = t.fault_outputs == "keep";
  }
  // From here on the options are checked against each other, which needs the converted values from
  // above. The flag is tested, not the period, so `--retain-period 0` without a file is refused
  // too.
  if (o->retain_period_given && o->retain_file.empty()) {
    return "--retain-period needs --retain FILE";
  }
  // A stepped run advances only on client requests, so it needs a service to receive them and
  // takes no limit of its own. Plain virtual time is the opposite case: nothing paces or ends it,
  // so a limit is required.
  if (o->step_by_requests) {
    if (!o->virtual_time) return "--stepped needs --virtual-time";
    if (o->no_online) return "--stepped needs the online service (not --no-online)";
    if (o->cycles != 0 || o->duration_s != 0) {
      return "--stepped runs only when a client asks: no --cycles or --duration";
    }
  } else if (o->virtual_time && o->cycles == 0 && o->duration_s == 0) {
    return "--virtual-time needs --cycles or --duration (virtual time would never end), or "
           "--stepped";
  }
  if (!o->http.empty()) {
    // Parsed first, because the loopback test below looks at the address in http_listen and not at
    // the typed text. A bare port is thus judged by the address it will listen on.
    if (auto e = http::parse_listen_address(o->http, &o->http_listen); !e.empty()) {
      return "--http: " + e;
    }
    if (!o->serve()) {
      return "--http needs the online service (not --no-online; a virtual-time run with "
             "--cycles or --duration serves only with --online PATH)";
    }
    if (!http::is_loopback_address(o->http_listen.address) && !o->http_allow_remote) {
      return "--http " + o->http + ": an address outside loopback needs --http-allow-remote";
    }
  } else if (o->http_allow_remote) {
    return "--http-allow-remote needs --http";
  }
  if (o->no_online && !o->online_path.empty()) {
    return "--no-online cannot go with --online";
  }
  if (o->realtime && o->virtual_time) return "--realtime applies to real time only";
  // watch_every is nonzero only when the option was given, since its range starts at 1.
  if (o->watch_every != 0 && o->watch.empty()) return "--watch-every needs --watch";
  return {};
}

// Only registers the options; values arrive during the parse, through references to `o` and `t`
// that CLI11 keeps. Both must stay in place until then.
void add_run_options(CLI::App& run, RunOptions& o, RunText& t) {
  run.add_option("--image", o.image, "image to run")->type_name("PATH");
  run.add_option("--cycles", t.cycles, "stop after every task ran N cycles")->type_name("N");
  run.add_option("--duration", t.duration, "stop after this much time (decimals allowed)")
      ->type_name("SECONDS");
  run.add_flag("--virtual-time", o.virtual_time,
               "deterministic time that jumps from deadline to deadline (needs --cycles or "
               "--duration)");
  run.add_flag("--realtime", o.realtime,
               "SCHED_FIFO for the task threads following their priorities, all on one core, "
               "and locked memory, where permitted");
  run.add_option("--retain", o.retain_file,
                 "retain storage file: recovered after start, saved as values change and at "
                 "exit (created when missing)")
      ->type_name("FILE");
  // A vector option in CLI11 would otherwise go on taking the words after its first value. With
  // extra arguments off, each occurrence takes one, as in `--watchdog Mast=200 --watchdog
  // Fast=50`. The same holds for --watch and --force.
  run.add_option("--watchdog", t.watchdog,
                 "watchdog of task TASK in milliseconds (default: the larger of 10 intervals and "
                 "100 ms; 0: none); repeatable")
      ->type_name("TASK=MS")
      ->allow_extra_args(false);
  run.add_option("--fault-outputs", t.fault_outputs,
                 "outputs in the exception state: clear (default) or keep")
      ->type_name("clear|keep");
  run.add_option(
         "--retain-size", t.retain_size,
         "size of the retain storage (default " + std::to_string(RetainStore::kDefaultSize) + ")")
      ->type_name("BYTES");
  run.add_option("--retain-period", t.retain_period,
                 "save at the end of a cycle that changed retained values, at most once every "
                 "MS milliseconds (default 100; 0: only at exit)")
      ->type_name("MS");
  run.add_flag("--retain-strict", o.retain_strict,
               "refuse to start when the retain file fails its checks");
  run.add_flag("--no-verify", o.no_verify, "skip the check of the image against its manifest");
  run.add_option("--rtc-offset", t.rtc_offset, "real-time clock = system clock + SECONDS")
      ->type_name("SECONDS");
  run.add_option("--watch", t.watch,
                 "print these variables at exit: names from the variable list, or indexes "
                 "(example: B1,B7,A1 or 11,17,1)")
      ->type_name("NAME[,NAME...]")
      ->allow_extra_args(false);
  run.add_option("--watch-every", t.watch_every,
                 "... and after every N-th cycle of the watched task")
      ->type_name("N");
  run.add_option("--watch-task", o.watch_task, "the task --watch-every counts (default: the first)")
      ->type_name("NAME");
  run.add_option("--force", t.force,
                 "force a variable before the first cycle, by name (Pump=true, Main.Speed=1.5, "
                 "Delay=T#2s: the value as its type reads) or by index (11=1; decimal, or hex as "
                 "16#.. or 0x..); repeatable")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  run.add_option("--stats-json", o.stats_json, "also write the statistics as JSON to FILE")
      ->type_name("FILE");
  run.add_option("--online", o.online_path,
                 "serve the online service at this socket (default: $XDG_RUNTIME_DIR/plc-host/"
                 "<image>.sock; virtual time with --cycles or --duration serves only with this)")
      ->type_name("PATH");
  run.add_flag("--no-online", o.no_online, "serve no online service");
  run.add_flag("--stepped", o.step_by_requests,
               "with --virtual-time: run cycles only when a client sends time.step");
  run.add_option("--http", o.http,
                 "also serve the monitor page and its WebSocket at [ADDR:]PORT (default address "
                 "127.0.0.1; the URL with its token is printed and kept beside the socket)")
      ->type_name("[ADDR:]PORT");
  run.add_flag("--http-allow-remote", o.http_allow_remote,
               "let --http listen on an address outside loopback");
  run.add_option("--http-root", o.http_root,
                 "the page's files (default: <prefix>/share/plc_runtime/web beside an installed "
                 "plc-host, else the build's copy of web/)")
      ->type_name("DIR");
  run.add_option("--vars", o.vars_file,
                 "variable list (default: <image>.vars.json beside the image)")
      ->type_name("FILE");
  // Service options come from the table, so a new row there needs no change here.
  for (const ServiceOption& so : service_options()) {
    // Copied because the callbacks run during the parse, long after this loop variable is gone;
    // they capture the copy by value, and `args` points into the caller's RunOptions.
    const std::string name = so.name;
    ServiceArgs* args = &o.service_args;
    if (so.value_name == nullptr) {
      // A flag is stored with the value "1", so builders look up flags and valued options in the
      // same ServiceArgs.
      run.add_flag_callback(
          name, [args, name] { args->add(name, "1"); }, so.help);
    } else {
      // Every occurrence is kept, in order: the services take the last value of a
      // setting and all values of a repeatable option (--sys-var).
      run.add_option_function<std::vector<std::string>>(
             name,
             [args, name](const std::vector<std::string>& vs) {
               for (const std::string& v : vs) args->add(name, v);
             },
             so.help)
          ->type_name(so.value_name)
          ->expected(1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
  }
}

}  // namespace

int plc_host_main(int argc, char** argv, const char* default_image) {
  CLI::App app(
      "Runs a PLC image on this PC; its tasks run at their intervals (the example "
      "image registers task Mast every 5 ms) until Ctrl-C, --cycles or --duration, "
      "then each task's cycle statistics are printed.",
      "plc-host");
  // Exactly one subcommand per call: `run` or one of the client's.
  app.require_subcommand(1, 1);
  // An option that the subcommand does not know is an error there and is not tried on the parent.
  app.fallthrough(false);
  RunOptions options;
  // Set before the parse, which overwrites it only when --image is given.
  options.image = default_image;
  RunText text;
  CLI::App* run_cmd = app.add_subcommand("run", "load an image, start it and run its tasks");
  add_run_options(*run_cmd, options, text);
  // Built before the lookup and the parse below, since both work on the subcommands registered in
  // `app` by then.
  client::ClientCommands client(app);
  if (argc < 2) {
    std::fprintf(stderr, "plc-host: missing command (try: plc-host run, or plc-host --help)\n");
    return 2;
  }
  // Words starting with '-' are left to the parser, so `plc-host --help` gets through. Other first
  // words are looked up here to give a message of our own.
  bool known = argv[1][0] == '-';
  // The filter makes CLI11 return the registered subcommands; without it the call returns only
  // parsed ones, and nothing is parsed yet.
  for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    known = known || sub->get_name() == argv[1];
  }
  if (!known) {
    std::fprintf(stderr, "plc-host: unknown command '%s' (try: plc-host --help)\n", argv[1]);
    return 2;
  }
  try {
    // CLI11 reports help requests as exceptions derived from ParseError, so their handlers must
    // come first; otherwise help would end as an error with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "plc-host: %s (try: plc-host --help)\n", e.what());
    return 2;
  }
  if (run_cmd->parsed()) {
    // Checked only for `run`; a client command never looks at these texts.
    if (const std::string err = check_run_text(text, &options); !err.empty()) {
      std::fprintf(stderr, "plc-host: %s\n", err.c_str());
      return 2;
    }
    return run_session(options);
  }
  // The parse required one subcommand and it was not `run`, so it belongs to the client. A
  // negative result becomes 2, the status of a bad command line; other values pass unchanged.
  const int status = client.run_client();
  return status < 0 ? 2 : status;
}

}  // namespace plc::host::cli

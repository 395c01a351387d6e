// The services of plc-host and their command-line options.
//
// ======================== SERVICES: ADD YOUR OPTIONS AND BUILDER HERE ======================
// 1. Add one ServiceOption row per option to kOptions (name, value name or null, help).
// 2. Add one ServiceBuilder row to kBuilders whose function reads its options from
//    ServiceArgs, validates them (an error names the option and the value) and calls
//    host.add_service(std::make_unique<YourService>(...)) when the service is wanted.
// The device services and the Modbus placeholders are registered by the host itself; a
// service registered here may replace any of their names.
// ===========================================================================================
#include "app/plc_host_services.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "app/cli/cli_values.h"
#include "app/http/http_access.h"
#include "services/device/sys_var_service.h"
#include "services/modbus/modbus_service.h"
#include "services/motion/motion_service.h"
#include "services/raw/raw_service.h"
#ifdef PLC_HOST_HAVE_MODBUS_SERVER
#include "services/modbus_server/modbus_server.h"
#endif

namespace plc::host::cli {

// Returns a reference, so a missing option needs an object that outlives the call: the shared
// empty list. Otherwise the values stand in command-line order.
const std::vector<std::string>& ServiceArgs::all(const std::string& name) const {
  static const std::vector<std::string> kNone;
  auto it = values_.find(name);
  return it == values_.end() ? kNone : it->second;
}

// The latest occurrence wins: `--raw-device a --raw-device b` gives "b". The fallback serves both
// a missing option and an empty list.
std::string ServiceArgs::last(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

namespace {

// A device path must name something that exists now: a typo would otherwise only show as
// blocks reporting errors once the program runs.
std::string check_device(const char* option, const std::string& path) {
  struct stat st {};
  // Caught before stat, whose error text would follow a blank where the path belongs.
  if (path.empty()) return std::string(option) + ": an empty path";
  // stat follows symbolic links, so a link to a device passes. Only existence and "not a
  // directory" are tested; whether the device can be opened shows later.
  if (::stat(path.c_str(), &st) != 0) {
    return std::string(option) + " " + path + ": " + std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return std::string(option) + " " + path + ": is a directory";
  return {};
}

// Modbus TCP works without options; the RTU line of port 2 needs its device.
std::string build_modbus_service(const ServiceArgs& args, Host& host) {
  modbus::ModbusConfig config;
  config.rtu_device = args.last("--modbus-rtu-device");
  // Asks whether the option was given, not whether the path is filled, so an explicitly empty path
  // is refused instead of passing as "no device".
  if (args.has("--modbus-rtu-device")) {
    if (std::string e = check_device("--modbus-rtu-device", config.rtu_device); !e.empty()) {
      return e;
    }
  }
  if (args.has("--modbus-tcp-port")) {
    const std::string v = args.last("--modbus-tcp-port");
    uint64_t port = 0;
    // Port 0 is refused here, while --modbus-server accepts it as "any port". The upper bound
    // makes the 16-bit cast exact.
    if (std::string e = parse_unsigned(v, 1, 65535, &port); !e.empty()) {
      return "--modbus-tcp-port: not a TCP port number: '" + v + "' (" + e + ")";
    }
    config.tcp_port = static_cast<uint16_t>(port);
  }
  // Registered last, after the checks, so an error return leaves no half-configured service in the
  // host. The other builders keep the same order.
  host.add_service(std::make_unique<modbus::ModbusService>(std::move(config)));
  return "";
}

// Without a device "Serial:Local_1" resolves to nothing and the raw blocks report Error.
std::string build_raw_service(const ServiceArgs& args, Host& host) {
  raw::RawConfig config;
  config.device = args.last("--raw-device");
  if (args.has("--raw-device")) {
    if (std::string e = check_device("--raw-device", config.device); !e.empty()) return e;
  }
  // The scheduler's mode must be settled before this builder runs, since it is read once here. In
  // real time the clock settings of RawConfig keep their defaults.
  if (host.scheduler().mode() == Scheduler::Mode::kVirtual) {
    // Lockstep: message gaps are measured on the virtual clock, at the instants the image
    // looks at the port.
    Scheduler* scheduler = &host.scheduler();
    // Captures a plain pointer, so the host's scheduler must live as long as the service may ask
    // for the time.
    config.now_us = [scheduler] { return scheduler->now_us(); };
    config.stamp_on_look = true;
  }
  host.add_service(std::make_unique<raw::RawService>(std::move(config)));
  return "";
}

// The motion kernel simulator is always there (a project without motion blocks never calls
// it); the options size it.
std::string build_motion_service(const ServiceArgs& args, Host& host) {
  motion::KernelConfig config;
  // One row per option: its range and where the number goes. A row fills one of the two pointers,
  // matching the width of the config field, and leaves the other null. They point into the local
  // `config`, so the loop has to finish before the service gets its copy.
  struct Limit {
    const char* option;
    unsigned long min, max;
    uint64_t* out64;
    uint32_t* out32;
  };
  const Limit limits[] = {
      {"--motion-axes", 0, motion::MotionKernel::kMaxAxes, nullptr, &config.axes},
      {"--motion-groups", 0, motion::MotionKernel::kMaxGroups, nullptr, &config.groups},
      {"--motion-cycle-us", 100, 1000000, &config.cycle_us, nullptr},
  };
  for (const Limit& l : limits) {
    // An option not given leaves the default of KernelConfig in place.
    if (!args.has(l.option)) continue;
    const std::string v = args.last(l.option);
    uint64_t n = 0;
    // The parser's own reason is dropped; the message is built from the row, so `--motion-cycle-us
    // 50` reports "not a number from 100 to 1000000: '50'".
    if (!parse_unsigned(v, l.min, l.max, &n).empty()) {
      return std::string(l.option) + ": not a number from " + std::to_string(l.min) + " to " +
             std::to_string(l.max) + ": '" + v + "'";
    }
    if (l.out64 != nullptr) *l.out64 = n;
    if (l.out32 != nullptr) *l.out32 = static_cast<uint32_t>(n);
  }
  host.add_service(std::make_unique<motion::MotionService>(config));
  return "";
}

std::string build_modbus_server(const ServiceArgs& args, Host& host) {
  // TCP and RTU are independent, and either one is enough to start the server.
  const bool wanted = args.has("--modbus-server") || args.has("--modbus-server-rtu");
  if (!wanted) {
    // The remaining server options mean nothing alone and are refused instead of ignored. A new
    // server option belongs in this list too, or giving it without a server would go unnoticed.
    for (const char* o : {"--modbus-server-allow-remote", "--modbus-unit", "--modbus-server-task",
                          "--modbus-server-write", "--modbus-server-idle-timeout"}) {
      if (args.has(o)) return std::string(o) + " needs --modbus-server or --modbus-server-rtu";
    }
    return "";
  }
#ifndef PLC_HOST_HAVE_MODBUS_SERVER
  (void)host;
  // The options stay in the table in such a build, so the user gets this reason and not an
  // "unknown option" error.
  return "--modbus-server: this plc-host was built without libmodbus";
#else
  modbus_server::ServerConfig config;
  if (args.has("--modbus-server")) {
    const std::string v = args.last("--modbus-server");
    const size_t colon = v.rfind(':');
    const std::string port = colon == std::string::npos ? v : v.substr(colon + 1);
    if (colon != std::string::npos) config.address = v.substr(0, colon);
    uint64_t n = 0;
    if (!parse_unsigned(port, 0, 65535, &n).empty()) {
      return "--modbus-server: not a TCP port number (0 to 65535): '" + v + "'";
    }
    // Only the verdict counts; the converted address is thrown away. inet_pton takes dotted
    // numbers, so a host name such as "localhost" is refused.
    in_addr probe{};
    if (::inet_pton(AF_INET, config.address.c_str(), &probe) != 1) {
      return "--modbus-server: not an IPv4 address: '" + config.address + "'";
    }
    // Comes after the format check, so it sees a valid IPv4 address. An address outside loopback
    // needs the explicit flag, and even then the run goes on with a warning on stderr.
    if (!http::is_loopback_address(config.address)) {
      if (!args.has("--modbus-server-allow-remote")) {
        return "--modbus-server: " + config.address +
               " is reachable from other machines; add --modbus-server-allow-remote to serve "
               "the process image there";
      }
      std::fprintf(stderr,
                   "plc-host: warning: the Modbus server on %s accepts writes from any machine "
                   "that reaches it (Modbus has no authentication)\n",
                   config.address.c_str());
    }
    // Set only in this branch, so a server given just --modbus-server-rtu keeps the config's
    // default here.
    config.tcp = true;
    config.port = static_cast<uint16_t>(n);
  }
  if (args.has("--modbus-server-rtu")) {
    const std::string v = args.last("--modbus-server-rtu");
    std::vector<std::string> parts;
    // One to three parts: "/dev/ttyS0,9600,E" sets device, baud rate and parity. Parts left out at
    // the end keep the defaults of ServerConfig.
    if (!split_list(v, &parts).empty() || parts.size() > 3) {
      return "--modbus-server-rtu: expected DEVICE[,BAUD[,PARITY]]: '" + v + "'";
    }
    config.rtu_device = parts[0];
    // F_OK asks only whether the path exists, not whether it may be read or written.
    if (::access(config.rtu_device.c_str(), F_OK) != 0) {
      return "--modbus-server-rtu: no such device: '" + config.rtu_device + "'";
    }
    uint64_t baud = 0;
    static const uint64_t kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    if (parts.size() > 1) {
      bool ok = parse_unsigned(parts[1], 1200, 230400, &baud).empty();
      // The range check alone would let 10000 through; the list then refuses it. The search is
      // skipped when the parse failed, as `baud` then holds no usable number.
      ok = ok && std::find(std::begin(kBauds), std::end(kBauds), baud) != std::end(kBauds);
      if (!ok) return "--modbus-server-rtu: not a standard baud rate: '" + parts[1] + "'";
      config.rtu_baud = static_cast<int>(baud);
    }
    if (parts.size() > 2) {
      // The whole part is compared, so "e" and "Even" are refused and taking the first character
      // afterwards is exact.
      if (parts[2] != "N" && parts[2] != "E" && parts[2] != "O") {
        return "--modbus-server-rtu: parity must be N, E or O: '" + parts[2] + "'";
      }
      config.rtu_parity = parts[2][0];
    }
  }
  if (args.has("--modbus-unit")) {
    uint64_t n = 0;
    // 1 to 247 are the individual station addresses on a Modbus serial line; 0 is its broadcast
    // address.
    if (!parse_unsigned(args.last("--modbus-unit"), 1, 247, &n).empty()) {
      return "--modbus-unit: not a unit identifier from 1 to 247: '" + args.last("--modbus-unit") +
             "'";
    }
    config.unit = static_cast<int>(n);
  }
  // Passed on as given; no check here that the image has such a task.
  config.task = args.last("--modbus-server-task");
  if (args.has("--modbus-server-write")) {
    std::string err;
    if (!modbus_server::parse_write_set(args.last("--modbus-server-write"), &config.writes, &err)) {
      return "--modbus-server-write: " + err;
    }
  }
  if (args.has("--modbus-server-idle-timeout")) {
    uint64_t n = 0;
    // Up to one day in milliseconds, which fits 32 bits. 0 is allowed and means that idle clients
    // are never closed.
    if (!parse_unsigned(args.last("--modbus-server-idle-timeout"), 0, 86'400'000, &n).empty()) {
      return "--modbus-server-idle-timeout: not a number of milliseconds: '" +
             args.last("--modbus-server-idle-timeout") + "'";
    }
    config.idle_timeout_ms = static_cast<uint32_t>(n);
  }
  // The server gets the host's image at this point, so the host must already have it when the
  // builders run.
  host.add_service(std::make_unique<modbus_server::ModbusServer>(std::move(config), host.image()));
  return "";
#endif
}

std::string build_sys_vars(const ServiceArgs& args, Host& host) {
  std::vector<std::string> ids;
  // Names are gathered over all occurrences: `--sys-var A,B --sys-var B,C` ends as A, B, C.
  for (const std::string& list : args.all("--sys-var")) {
    std::vector<std::string> items;
    // A failed split is reported as an empty name, quoted together with the whole list.
    if (!split_list(list, &items).empty()) {
      return "--sys-var: not a system variable name: '' in '" + list + "'";
    }
    for (const std::string& id : items) {
      if (id.size() > 80) {
        return "--sys-var: not a system variable name: '" + id + "' in '" + list + "'";
      }
      // Keeps the first occurrence and its position; a name given twice is no error and gets one
      // entry.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  // Unlike the Modbus, raw and motion services, this one is added only when at least one name was
  // given.
  if (!ids.empty()) host.add_service(std::make_unique<SysVarService>(std::move(ids)));
  return "";
}

// A null value name makes the option a flag. The name is the only link to the builder that reads
// it, so a spelling that differs from the builder's literal is accepted on the command line and
// then has no effect. Defaults and limits in the help are plain text and must be changed along
// with the configs.
const std::vector<ServiceOption> kOptions = {
    {"--modbus-rtu-device", "PATH",
     "serial device or pseudo-terminal of Modbus port 2 (RTU); none: port 2 refuses"},
    {"--modbus-tcp-port", "N", "TCP port of the Modbus TCP stations (default 502)"},
    {"--raw-device", "PATH", "serial device or pseudo-terminal behind \"Serial:Local_1\""},
    {"--motion-axes", "N", "axes 0..N-1 of the simulated motion kernel (default 8, up to 128)"},
    {"--motion-groups", "N", "axis groups of the simulated motion kernel (default 4, up to 32)"},
    {"--motion-cycle-us", "US", "kernel cycle of the simulated motion kernel (default 1000)"},
    {"--sys-var", "ID[,ID...]",
     "host storage for system variables the image binds by name (8 zeroed bytes each; a BOOL "
     "is bit 0); repeatable"},
    {"--modbus-server", "[ADDR:]PORT",
     "serve the located areas as a Modbus TCP server (default address 127.0.0.1; port 0: any)"},
    {"--modbus-server-allow-remote", nullptr,
     "let --modbus-server bind an address other machines can reach"},
    {"--modbus-server-rtu", "DEVICE[,BAUD,PARITY]",
     "also serve them as Modbus RTU on a serial line (default 19200, N)"},
    {"--modbus-unit", "N", "unit identifier of the Modbus server (default 1)"},
    {"--modbus-server-task", "NAME",
     "task at whose cycles client writes apply and reads refresh (default: the first task)"},
    {"--modbus-server-write", "LIST",
     "areas clients may write: inputs, markers, outputs or none (default inputs,markers)"},
    {"--modbus-server-idle-timeout", "MS",
     "close a Modbus client idle this long (default 60000; 0: never)"},
};

// Each function returns an empty string on success, also when its service is not wanted, or else
// the message.
const std::vector<ServiceBuilder> kBuilders = {
    {"modbus", &build_modbus_service}, {"raw", &build_raw_service},
    {"motion", &build_motion_service}, {"modbus-server", &build_modbus_server},
    {"sys-var", &build_sys_vars},
};

}  // namespace

// Gives other files access to the tables, which live for the whole process. They are filled during
// static initialization, so call these from main onwards and not from another file's static
// constructor.
const std::vector<ServiceOption>& service_options() { return kOptions; }
const std::vector<ServiceBuilder>& service_builders() { return kBuilders; }

}  // namespace plc::host::cli

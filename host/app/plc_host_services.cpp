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
#include "plc_host_services.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cli_values.h"

#include "services/modbus/modbus_service.h"
#include "services/motion/motion_service.h"
#include "services/raw/raw_service.h"

namespace plc::host::cli {

const std::vector<std::string>& ServiceArgs::all(const std::string& name) const {
  static const std::vector<std::string> kNone;
  auto it = values_.find(name);
  return it == values_.end() ? kNone : it->second;
}

std::string ServiceArgs::last(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

namespace {

// A device path must name something that exists now: a typo would otherwise only show as
// blocks reporting errors once the program runs.
std::string check_device(const char* option, const std::string& path) {
  struct stat st {};
  if (path.empty()) return std::string(option) + ": an empty path";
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
  if (args.has("--modbus-rtu-device")) {
    if (std::string e = check_device("--modbus-rtu-device", config.rtu_device); !e.empty()) {
      return e;
    }
  }
  if (args.has("--modbus-tcp-port")) {
    const std::string v = args.last("--modbus-tcp-port");
    uint64_t port = 0;
    if (std::string e = parse_unsigned(v, 1, 65535, &port); !e.empty()) {
      return "--modbus-tcp-port: not a TCP port number: '" + v + "' (" + e + ")";
    }
    config.tcp_port = static_cast<uint16_t>(port);
  }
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
  host.add_service(std::make_unique<raw::RawService>(std::move(config)));
  return "";
}

// The motion kernel simulator is always there (a project without motion blocks never calls
// it); the options size it.
std::string build_motion_service(const ServiceArgs& args, Host& host) {
  motion::KernelConfig config;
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
    if (!args.has(l.option)) continue;
    const std::string v = args.last(l.option);
    uint64_t n = 0;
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

const std::vector<ServiceOption> kOptions = {
    {"--modbus-rtu-device", "PATH",
     "serial device or pseudo-terminal of Modbus port 2 (RTU); none: port 2 refuses"},
    {"--modbus-tcp-port", "N", "TCP port of the Modbus TCP stations (default 502)"},
    {"--raw-device", "PATH", "serial device or pseudo-terminal behind \"Serial:Local_1\""},
    {"--motion-axes", "N", "axes 0..N-1 of the simulated motion kernel (default 8, up to 128)"},
    {"--motion-groups", "N", "axis groups of the simulated motion kernel (default 4, up to 32)"},
    {"--motion-cycle-us", "US", "kernel cycle of the simulated motion kernel (default 1000)"},
};

const std::vector<ServiceBuilder> kBuilders = {
    {"modbus", &build_modbus_service},
    {"raw", &build_raw_service},
    {"motion", &build_motion_service},
};

}  // namespace

const std::vector<ServiceOption>& service_options() { return kOptions; }
const std::vector<ServiceBuilder>& service_builders() { return kBuilders; }

}  // namespace plc::host::cli

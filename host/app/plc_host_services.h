// Command-line options of plc-host's services. A service adds rows to the two tables in
// plc_host_services.cpp: its options (collected by the parser into ServiceArgs) and one
// builder that creates the service from them and adds it to the host before boot.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/host.h"

namespace plc::host::cli {

// Values of the service options given on the command line, by option name ("--raw-device"),
// in the order given; a flag without value is recorded as "1".
class ServiceArgs {
 public:
  void add(const std::string& name, const std::string& value) { values_[name].push_back(value); }
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // All values of `name` (empty when not given).
  const std::vector<std::string>& all(const std::string& name) const;
  // The last value of `name`, or `fallback`.
  std::string last(const std::string& name, const std::string& fallback = "") const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

struct ServiceOption {
  const char* name;        // "--modbus-rtu-device"
  const char* value_name;  // "PATH"; null for a flag without value
  const char* help;
};

struct ServiceBuilder {
  const char* service;
  // Adds the service to `host` if its options ask for it. Returns an empty string, or an
  // error that names the offending option and value (plc-host then exits non-zero).
  std::string (*build)(const ServiceArgs& args, Host& host);
};

const std::vector<ServiceOption>& service_options();
const std::vector<ServiceBuilder>& service_builders();

}  // namespace plc::host::cli

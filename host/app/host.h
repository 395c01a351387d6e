// The PC host: owns the image, the registry, the scheduler, the retain store, the device
// services and any further services, and boots the image the way the controller firmware
// does (place, init with the callback table, start, then run the tasks it registered).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fault/code_location.h"
#include "core/image/image.h"
#include "core/image_access/image_access.h"
#include "core/retain/retain_store.h"
#include "core/rte/registry.h"
#include "core/rte/rte.h"
#include "core/scheduler/scheduler.h"
#include "core/service.h"
#include "services/device/device_service.h"

namespace plc::host {

struct HostConfig {
  std::string image_path;
  Scheduler::Mode mode = Scheduler::Mode::kVirtual;
  std::string retain_path;  // empty: storage in memory only
  uint32_t retain_size = RetainStore::kDefaultSize;
  // A retain file that fails its checks or holds a layout the image cannot recover stops the
  // start instead of being set aside for fresh values.
  bool retain_strict = false;
  // The image's variable list, which names the retained items in the retain file; empty:
  // <image>.vars.json beside the image.
  std::string vars_path;
  // Check the image against the manifest the build wrote beside it (when there is one).
  bool verify_image = true;
  int64_t rtc_offset_s = 0;
  DeviceService::WallClock wall_clock;  // empty: the system clock
  // The exception state keeps the outputs as the program left them instead of clearing the
  // output area.
  bool keep_outputs_on_exception = false;
};

// The exception state: what stopped the application.
struct ExceptionInfo {
  std::string task;
  std::string cause;   // "SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL" or "watchdog"
  std::string detail;  // "integer divide by zero", "the cycle ran past its watchdog (100 ms)"
  int signal = 0;
  uintptr_t address = 0;  // the faulting address (signals only)
  uintptr_t pc = 0;       // the image instruction (0: not known)
  fault::CodeLocation where;
  // The program or block body (`faulty_body__`, `PID2_body__`) that the instruction belongs
  // to or was called from, innermost first; empty when none is known.
  std::string program;
  bool outputs_cleared = false;
  std::string retain;  // what became of the retained values
  uint64_t time_us = 0;
  // One line: "task Work: SIGFPE (integer divide by zero) at address 0x..., in
  // faulty_body__(Faulty*) at faulty.cpp:9".
  std::string text() const;
};

// The outcome of a boot step: a result record (the host's Status with what a boot reports
// besides), [[nodiscard]] like Status.
struct [[nodiscard]] BootResult {
  bool ok = false;
  ImageError image_error = ImageError::kNone;
  PlcAppRet start{kPlcApp_Success, nullptr};  // the image's start result
  std::string message;                        // what failed, naming the offending value
  // The setting the failure is about, for the command line to name its option: "retain_size",
  // "retain_strict", or a service's "<stats name>.<setting>" ("modbus_server.task"); empty
  // when none.
  std::string setting;
  // What the host found and did on the way that the user should read (a retain file moved
  // aside, a previous generation loaded), in order; also set when ok.
  std::vector<std::string> notices;
};

class Host {
 public:
  explicit Host(HostConfig config);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Services registered after the device services and the Modbus placeholders, in the
  // order added, so a service may replace any of those names. Add before boot().
  Service& add_service(std::unique_ptr<Service> service);
  const std::vector<std::unique_ptr<Service>>& services() const { return services_; }

  // boot() = load() + register_services() + init() + start(); tests call the steps alone
  // to change the registry between them. With a retain file, start() opens it after the
  // image started and recovers the retained values from it.
  BootResult load();
  void register_services();
  [[nodiscard]] PlcAppRet init();
  BootResult start();
  BootResult boot();
  // Stops the scheduler, calls the image's stop and shuts the services down; idempotent.
  void shutdown();

  // The exception state, once a task faulted or outlasted its watchdog.
  std::optional<ExceptionInfo> exception() const;
  // Called once, in the thread that saw the exception, after outputs and retained values
  // were dealt with.
  void set_exception_listener(std::function<void(const ExceptionInfo&)> listener) {
    exception_listener_ = std::move(listener);
  }

  Registry& registry() { return registry_; }
  Scheduler& scheduler() { return scheduler_; }
  const Scheduler& scheduler() const { return scheduler_; }
  Image& image() { return image_; }
  ImageAccess& image_access() { return image_access_; }
  RetainStore& retain() { return *retain_; }
  DeviceService& device() { return *device_; }
  Rte& rte() { return rte_; }
  ImageLock& image_lock() { return image_lock_; }
  const HostConfig& config() const { return config_; }

 private:
  HostConfig config_;
  ImageLock image_lock_;
  Registry registry_;
  std::unique_ptr<RetainStore> retain_;
  Scheduler scheduler_;
  Rte rte_;
  Image image_;
  ImageAccess image_access_;
  std::unique_ptr<DeviceService> device_;
  std::vector<std::unique_ptr<Service>> services_;
  BootResult open_retain_file(FileRetainStore& file);
  void handle_exception(const ExceptionEvent& event);

  uintptr_t image_base_ = 0;
  mutable std::mutex exception_mutex_;
  std::optional<ExceptionInfo> exception_;
  std::function<void(const ExceptionInfo&)> exception_listener_;

  bool initialised_ = false;
  bool shut_down_ = false;
};

// Name of a PlcAppRet code, for messages.
const char* plc_app_code_name(PlcAppRetCode code);

}  // namespace plc::host

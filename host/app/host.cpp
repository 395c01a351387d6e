#include "host.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "fault/image_fault.h"
#include "retain/retain_format.h"
#include "sys_api_names.h"

namespace plc::host {
namespace {

// The Modbus operations of the contract table, each refusing.
namespace api {
int client_send_req(void*, uint8_t, uint8_t, uint8_t, uint16_t, uint32_t, void*, int, const char*,
                    uint8_t*) {
  return -1;
}
int set_serial(void*, const char*, uint8_t, uint32_t, uint8_t, uint8_t, uint8_t) { return -1; }
int set_eth(void*, const char*, uint8_t, uint16_t, bool, uint8_t*, uint8_t*, uint8_t*) {
  return -1;
}
}  // namespace api

std::unique_ptr<RetainStore> make_retain_store(const HostConfig& c) {
  if (c.retain_path.empty()) return std::make_unique<MemoryRetainStore>(c.retain_size);
  return std::make_unique<FileRetainStore>(c.retain_path, c.retain_size);
}

}  // namespace

void register_modbus_placeholders(Registry& registry) {
  void* context = nullptr;
  PLC_SYS_API_MODBUS(PLC_HOST_REGISTER_API)
}

const char* plc_app_code_name(PlcAppRetCode code) {
  switch (code) {
    case kPlcApp_Success:
      return "Success";
    case kPlcApp_SysLibApiNotFound:
      return "SysLibApiNotFound";
    case kPlcApp_SysVarNotFound:
      return "SysVarNotFound";
    case kPlcApp_CreateTaskFailed:
      return "CreateTaskFailed";
  }
  return "unknown";
}

Host::Host(HostConfig config)
    : config_(std::move(config)),
      retain_(make_retain_store(config_)),
      scheduler_(config_.mode, image_lock_),
      rte_(registry_, scheduler_, *retain_),
      online_(image_, image_lock_, *retain_),
      device_(std::make_unique<DeviceService>(
          config_.wall_clock ? config_.wall_clock
                             : DeviceService::WallClock(&DeviceService::system_wall_clock))) {
  device_->set_rtc_offset_s(config_.rtc_offset_s);
  // A task entry that returns with interrupts masked would block every other host thread
  // that masks them; close the section and count the misuse.
  scheduler_.set_after_entry([](const std::string&) { close_open_interrupt_section(); });
  scheduler_.set_on_exception([this](const ExceptionEvent& e) { handle_exception(e); });
}

std::string ExceptionInfo::text() const {
  std::string out = "task " + task + ": " + cause;
  if (!detail.empty()) out += " (" + detail + ")";
  if (signal != 0) {
    char a[32];
    std::snprintf(a, sizeof a, "0x%" PRIxPTR, address);
    out += " at address " + std::string(a);
  }
  if (pc != 0) out += ", in " + fault::describe(where);
  if (!program.empty() && where.symbol != program) out += " (body " + program + ")";
  return out;
}

std::optional<ExceptionInfo> Host::exception() const {
  std::lock_guard lock(exception_mutex_);
  return exception_;
}

void Host::handle_exception(const ExceptionEvent& e) {
  ExceptionInfo x;
  x.task = e.task;
  x.time_us = e.time_us;
  if (e.watchdog) {
    x.cause = "watchdog";
    x.detail = "the cycle ran past its watchdog of " + std::to_string(e.watchdog_us / 1000) +
               " ms" + (e.stuck ? "; the task is inside a host function that does not return" : "");
  } else {
    x.signal = e.record.signal;
    x.cause = fault::signal_name(e.record.signal);
    x.detail = fault::signal_detail(e.record.signal, e.record.code);
    x.address = e.record.address;
  }
  x.pc = e.record.pc;
  if (x.pc != 0) {
    // The instruction, then the return addresses above it (each looked up one byte back,
    // inside its call).
    std::vector<uintptr_t> at{x.pc};
    for (int i = 0; i < e.record.caller_count; ++i) at.push_back(e.record.callers[i] - 1);
    const std::vector<fault::CodeLocation> places =
        fault::locate_code(image_.path(), image_base_, at);
    x.where = places.front();
    // The innermost program or block body, inlined ones included.
    for (const fault::CodeLocation& p : places) {
      std::vector<std::string> names = p.scopes;
      names.push_back(p.symbol);
      for (const std::string& n : names) {
        const size_t body = n.find("_body__");
        if (body != std::string::npos) {
          x.program = n.substr(0, body + 7);
          break;
        }
      }
      if (!x.program.empty()) break;
    }
  }
  // The safe state of the outputs: the output area cleared (no image code runs for it).
  if (!config_.keep_outputs_on_exception) {
    uint32_t size = 0;
    if (uint8_t* q = image_.area(kMonitorType_MemQ, &size); q != nullptr) std::memset(q, 0, size);
    x.outputs_cleared = true;
  }
  if (e.stuck) {
    x.retain = "not saved: the task still holds the image";
  } else {
    // The image's own save path, guarded like a cycle: a damaged image may fault in it too.
    struct Save {
      Online* online;
      int32_t result;
    } save{&online_, 0};
    fault::FaultRecord r;
    if (!fault::run_guarded(
            [](void* p) {
              auto* s = static_cast<Save*>(p);
              s->result = s->online->retain_update_locked();
            },
            &save, &r)) {
      fault::restore_code();
      x.retain = std::string("not saved: the image's retain update faulted (") +
                 fault::signal_name(r.signal) + ")";
    } else if (save.result != 0) {
      x.retain = "not saved: the image's retain update returned " + std::to_string(save.result);
    } else {
      x.retain = config_.retain_path.empty() ? "saved (in memory: no retain file)"
                                             : "saved to " + config_.retain_path;
    }
  }
  for (auto& s : services_) s->on_exception();
  {
    std::lock_guard lock(exception_mutex_);
    exception_ = x;
  }
  if (exception_listener_) exception_listener_(x);
}

Host::~Host() { shutdown(); }

Service& Host::add_service(std::unique_ptr<Service> service) {
  services_.push_back(std::move(service));
  return *services_.back();
}

BootResult Host::load() {
  BootResult r;
  ImageLoadOptions options;
  options.verify_manifest = config_.verify_image;
  const ImageLoadResult l = image_.load(config_.image_path, options);
  r.image_error = l.error;
  r.message = l.message;
  r.ok = l.ok();
  if (r.ok) fault::set_image_code(fault::code_ranges_of(&image_.header(), &image_base_));
  return r;
}

void Host::register_services() {
  // Placeholders first: a real service registered later replaces them.
  register_modbus_placeholders(registry_);
  device_->register_apis(registry_);
  for (auto& s : services_) {
    s->register_apis(registry_);
    scheduler_.add_service(s.get());
  }
}

PlcAppRet Host::init() {
  std::lock_guard lock(image_lock_);
  if (!image_.loaded()) return PlcAppRet{kPlcApp_Success, nullptr};
  const PlcRteAbi abi = rte_.abi();
  initialised_ = true;
  return image_.header().init(&abi);
}

BootResult Host::start() {
  BootResult r;
  if (!image_.loaded()) {
    r.message = "no image loaded";
    return r;
  }
  PlcAppRet ret;
  {
    std::lock_guard lock(image_lock_);
    ret = image_.header().start(0, nullptr);
  }
  r.start = ret;
  if (ret.code != kPlcApp_Success) {
    r.message = std::string("start failed: code ") + std::to_string(static_cast<int>(ret.code)) +
                " (" + plc_app_code_name(ret.code) + "), " +
                (ret.msg != nullptr ? ret.msg : "(no name)");
    return r;
  }
  // Retained values first, so what services see at their start (a Modbus server's first
  // snapshot) is what the first cycle will see.
  if (auto* file = dynamic_cast<FileRetainStore*>(retain_.get())) {
    BootResult f = open_retain_file(*file);
    f.start = ret;
    if (!f.ok) return f;
    r.notices = std::move(f.notices);
  }
  for (auto& s : services_) {
    if (std::string err = s->after_start(scheduler_); !err.empty()) {
      r.message = std::move(err);
      return r;
    }
  }
  r.ok = true;
  return r;
}

BootResult Host::open_retain_file(FileRetainStore& file) {
  BootResult r;
  // One update into scratch storage tells the image's layout identifier and how many bytes
  // its layout needs. Item offsets stay below 64 KiB, so 128 KiB holds any layout.
  RetainLayout layout;
  {
    std::lock_guard lock(image_lock_);
    ProbeRetainStore probe(std::max<uint32_t>(config_.retain_size, 128u * 1024u));
    rte_.set_retain(probe);
    const int32_t pr = image_.header().retain_update();
    rte_.set_retain(*retain_);
    if (pr != 0) {
      r.message = "the image's retain update failed (" + std::to_string(pr) + ")";
      return r;
    }
    layout.id = probe.layout_id();
    layout.extent = probe.extent();
  }
  if (layout.extent > file.size()) {
    r.message = "--retain-size " + std::to_string(file.size()) +
                " is too small for the image's retained variables, which need " +
                std::to_string(layout.extent) + " bytes";
    return r;
  }
  const int opened = file.open(layout, config_.retain_strict);
  r.notices = file.notices();
  if (opened != 0) {
    r.message = file.error();
    return r;
  }
  if (file.loaded()) {
    int32_t rec;
    {
      std::lock_guard lock(image_lock_);
      rec = image_.header().retain_recover();
    }
    if (rec != 0) {
      const std::string what = "holds layout " + retain_format::hex64(file.loaded_layout()) +
                               ", which the image (layout " + retain_format::hex64(layout.id) +
                               ") cannot recover";
      if (config_.retain_strict) {
        r.message = "retain file " + file.loaded_from() + " " + what +
                    "; not starting (--retain-strict), the file is left as it is";
        return r;
      }
      const size_t before = file.notices().size();
      if (file.set_aside_loaded(what).empty()) {
        r.message = file.error();
        return r;
      }
      r.notices.insert(r.notices.end(), file.notices().begin() + static_cast<long>(before),
                       file.notices().end());
    }
  }
  r.ok = true;
  return r;
}

BootResult Host::boot() {
  BootResult r = load();
  if (!r.ok) return r;
  register_services();
  init();
  return start();
}

void Host::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  scheduler_.stop();
  if (scheduler_.abandoned()) {
    // A task thread is still inside the image: it stays loaded until the process ends.
    for (auto& s : services_) s->shutdown();
    retain_->flush();
    retain_->close();
    return;
  }
  if (image_.loaded() && initialised_) {
    std::lock_guard lock(image_lock_);
    image_.header().stop();
  }
  for (auto& s : services_) s->shutdown();
  retain_->flush();  // the last save reaches the disk before the host goes
  retain_->close();  // and another host may take the file from now on
  fault::set_image_code({});
  image_.unload();
}

}  // namespace plc::host

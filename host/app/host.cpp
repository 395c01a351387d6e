#include "host.h"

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
}

Host::~Host() { shutdown(); }

Service& Host::add_service(std::unique_ptr<Service> service) {
  services_.push_back(std::move(service));
  return *services_.back();
}

BootResult Host::load() {
  BootResult r;
  if (auto* file = dynamic_cast<FileRetainStore*>(retain_.get())) {
    if (file->open() != 0) {
      r.message = file->error();
      return r;
    }
  }
  const ImageLoadResult l = image_.load(config_.image_path);
  r.image_error = l.error;
  r.message = l.message;
  r.ok = l.ok();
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
  for (auto& s : services_) {
    if (std::string err = s->after_start(scheduler_); !err.empty()) {
      r.message = std::move(err);
      return r;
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
  if (image_.loaded() && initialised_) {
    std::lock_guard lock(image_lock_);
    image_.header().stop();
  }
  for (auto& s : services_) s->shutdown();
  image_.unload();
}

}  // namespace plc::host

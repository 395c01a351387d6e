#include "app/host.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "app/online/var_table.h"
#include "core/fault/image_fault.h"
#include "core/retain/retain_format.h"
#include "services/modbus/modbus_placeholders.h"
#include "sys_api_names.h"

namespace plc::host {
namespace {

std::unique_ptr<RetainStore> make_retain_store(const HostConfig& c) {
  if (c.retain_path.empty()) return std::make_unique<MemoryRetainStore>(c.retain_size);
  return std::make_unique<FileRetainStore>(c.retain_path, c.retain_size);
}

}  // namespace

// The switch has no default, so a code outside the four listed values, which an image could
// return, falls through to "unknown".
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
      image_access_(image_, image_lock_, *retain_),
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
      ImageAccess* online;
      int32_t result;
    } save{&image_access_, 0};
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

// Runs the ordered shutdown while the members are still alive; destroying them alone would not
// call the image's stop.
Host::~Host() { shutdown(); }

Service& Host::add_service(std::unique_ptr<Service> service) {
  // The vector holds pointers, so the returned reference stays valid when later additions make it
  // grow.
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

// Without an image this does nothing and reports Success; start() is the step that reports the
// missing image.
PlcAppRet Host::init() {
  std::lock_guard lock(image_lock_);
  if (!image_.loaded()) return PlcAppRet{kPlcApp_Success, nullptr};
  const PlcRteAbi abi = rte_.abi();
  // Set before the call, so shutdown() calls the image's stop even if init reports a failure.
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
    if (const Status st = s->after_start(scheduler_); !st.ok()) {
      r.message = st.message();
      if (!st.setting().empty()) {
        r.setting =
            (s->stats_name() != nullptr ? std::string(s->stats_name()) + "." : "") + st.setting();
      }
      return r;
    }
  }
  r.ok = true;
  return r;
}

namespace {

// The retained items of the image, named from its variable list: the probe saw the image
// write them in its own order (after the identifier), and the list gives the retained
// variables that an update writes (system variables are not saved) in index order, which is
// the order of the image's retain table. The two must agree item by item in size, or the
// file records no names.
retain_format::Layout retain_table_of(const std::string& vars_path,
                                      const std::vector<std::pair<uint32_t, uint32_t>>& writes,
                                      std::vector<std::string>* notices) {
  retain_format::Layout t;
  const std::string no_names =
      ": the retain file records no item names, so a later version can recover it only "
      "through its previous layout";
  struct stat st {};
  if (::stat(vars_path.c_str(), &st) != 0) {
    notices->push_back("no variable list " + vars_path + no_names);
    return t;
  }
  online::VarTable vars;
  if (const std::string e = vars.load_file(vars_path); !e.empty()) {
    notices->push_back(e + no_names);
    return t;
  }
  std::vector<const online::VarInfo*> retained;
  for (const online::VarInfo& v : vars.vars()) {
    if (v.retain && !v.system) retained.push_back(&v);
  }
  const size_t items = writes.empty() ? 0 : writes.size() - 1;
  std::string mismatch;
  if (retained.size() != items) {
    mismatch = "it lists " + std::to_string(retained.size()) +
               " retained variables, the image "
               "saves " +
               std::to_string(items);
  }
  for (size_t i = 0; mismatch.empty() && i < items; ++i) {
    if (retained[i]->size != writes[i + 1].second) {
      mismatch = retained[i]->name + " has " + std::to_string(retained[i]->size) +
                 " bytes, the image's item " + std::to_string(i + 1) + " " +
                 std::to_string(writes[i + 1].second);
    }
  }
  if (!mismatch.empty()) {
    notices->push_back("variable list " + vars_path +
                       " does not match the image's retained "
                       "items (" +
                       mismatch + ")" + no_names);
    return t;
  }
  t.image = vars.image_name();
  for (size_t i = 0; i < items; ++i) {
    t.items.push_back(retain_format::Item{retained[i]->name, retained[i]->type_name,
                                          writes[i + 1].first, writes[i + 1].second});
  }
  return t;
}

const retain_format::Item* find_item(const retain_format::Layout& l, const std::string& name) {
  for (const retain_format::Item& i : l.items) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

// What a change of layout did to each item, by name: "2 of 3 items kept; removed: Gone (INT);
// changed: Moved (LREAL, now REAL), starts fresh; new: Added (UINT)".
std::string migration_report(const retain_format::Layout& from, const retain_format::Layout& to,
                             size_t* kept_out) {
  std::string removed, changed, added;
  size_t kept = 0;
  auto add = [](std::string& list, const std::string& text) {
    list += (list.empty() ? "" : ", ") + text;
  };
  for (const retain_format::Item& o : from.items) {
    const retain_format::Item* n = find_item(to, o.name);
    if (n == nullptr) {
      add(removed, o.name + " (" + o.type + ")");
    } else if (n->type != o.type || n->size != o.size) {
      add(changed, o.name + " (" + o.type + ", now " + n->type + ")");
    } else {
      ++kept;
    }
  }
  for (const retain_format::Item& n : to.items) {
    if (find_item(from, n.name) == nullptr) add(added, n.name + " (" + n.type + ")");
  }
  if (kept_out != nullptr) *kept_out = kept;
  std::string r = std::to_string(kept) + " of " + std::to_string(from.items.size()) +
                  " items kept by name and type";
  if (!removed.empty()) r += "; removed: " + removed;
  if (!changed.empty()) r += "; type changed, starting fresh: " + changed;
  if (!added.empty()) r += "; new, starting with their initial values: " + added;
  return r;
}

}  // namespace

BootResult Host::open_retain_file(FileRetainStore& file) {
  BootResult r;
  // One update into scratch storage tells the image's layout identifier, how many bytes
  // its layout needs, where each item lies, and the items' start values. Item offsets stay
  // below 64 KiB, so 128 KiB holds any layout.
  RetainLayout layout;
  std::vector<uint8_t> start_values;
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
    layout.table =
        retain_table_of(config_.vars_path.empty() ? online::default_vars_path(config_.image_path)
                                                  : config_.vars_path,
                        probe.writes(), &r.notices);
    start_values = probe.snapshot();
    start_values.resize(layout.extent);
  }
  if (layout.extent > file.size()) {
    r.setting = "retain_size";
    r.message = std::to_string(file.size()) +
                " is too small for the image's retained variables, which need " +
                std::to_string(layout.extent) + " bytes";
    return r;
  }
  auto recover = [this] {
    std::lock_guard lock(image_lock_);
    return image_.header().retain_recover();
  };
  // Newest first: the image's own layouts through its recovery (current identifier, then
  // previous offsets), then any other layout whose file names its items, by name and type.
  auto judge = [&](const RetainGeneration& g) {
    RetainVerdict v;
    const std::string other = "layout " + retain_format::hex64(g.layout_id);
    file.assign(g.payload);
    if (recover() == 0) {
      v.recovered = true;
      if (g.layout_id != layout.id) {
        v.how = other + ", recovered by the image as its previous layout";
        if (!g.layout.items.empty() && !layout.table.items.empty()) {
          v.how += " (" + migration_report(g.layout, layout.table, nullptr) + ")";
        }
      }
      return v;
    }
    v.why_not = "holds " + other + ", which the image (layout " + retain_format::hex64(layout.id) +
                ") cannot recover";
    if (g.layout.items.empty() || layout.table.items.empty()) {
      if (g.layout.items.empty()) v.why_not += " and which names no items";
      return v;
    }
    size_t kept = 0;
    const std::string report = migration_report(g.layout, layout.table, &kept);
    if (kept == 0) {
      v.why_not += " and which shares no item by name and type (" + report + ")";
      return v;
    }
    // The current layout with the items' start values, and every item the old file still
    // holds under the same name and type at its new place; the image then recovers it as
    // its own.
    std::vector<uint8_t> migrated = start_values;
    for (const retain_format::Item& n : layout.table.items) {
      const retain_format::Item* o = find_item(g.layout, n.name);
      if (o == nullptr || o->type != n.type || o->size != n.size) continue;
      std::memcpy(migrated.data() + n.offset, g.payload.data() + o->offset, n.size);
    }
    file.assign(migrated);
    if (recover() != 0) return v;
    v.recovered = true;
    v.how = other + (g.layout.image.empty() ? "" : " of image " + g.layout.image) +
            ", migrated by name: " + report;
    return v;
  };
  const int opened = file.open(layout, config_.retain_strict, judge);
  r.notices.insert(r.notices.end(), file.notices().begin(), file.notices().end());
  if (opened != 0) {
    r.message = file.error();
    if (file.refused_strict()) r.setting = "retain_strict";
    return r;
  }
  r.ok = true;
  return r;
}

BootResult Host::boot() {
  BootResult r = load();
  if (!r.ok) return r;
  register_services();
  if (const PlcAppRet ret = init(); ret.code != kPlcApp_Success) {
    r.ok = false;
    r.message = std::string("init failed: code ") + std::to_string(static_cast<int>(ret.code)) +
                " (" + plc_app_code_name(ret.code) + "), " +
                (ret.msg != nullptr ? ret.msg : "(no name)");
    return r;
  }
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

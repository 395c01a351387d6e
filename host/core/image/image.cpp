#include "image/image.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace plc::host {
namespace {

// Far above any image for the controller's 192 KiB RAM window, far below anything that
// would make the copy or clear run wild on a corrupted header.
constexpr uintptr_t kMaxSectionBytes = 64u * 1024u * 1024u;
constexpr uint32_t kMaxAreaBytes = 16u * 1024u * 1024u;

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

std::string check_image_header(const PlcAppAbi& h) {
  if (h.abi_version != PLC_ABI_VERSION) {
    return "unsupported abi_version " + hex32(h.abi_version) + " (expected " +
           hex32(PLC_ABI_VERSION) + ")";
  }
  const auto load = reinterpret_cast<uintptr_t>(h.data_loadaddr);
  const auto start = reinterpret_cast<uintptr_t>(h.data_start);
  const auto end = reinterpret_cast<uintptr_t>(h.data_end);
  const auto bss = reinterpret_cast<uintptr_t>(h.bss_end);
  const auto sstart = reinterpret_cast<uintptr_t>(h.sstart);
  if (!(start <= end && end <= bss && bss <= sstart)) {
    return "data bounds out of order (data_start <= data_end <= bss_end <= sstart)";
  }
  if (end - start > kMaxSectionBytes || bss - end > kMaxSectionBytes) {
    return "data or bss larger than " + std::to_string(kMaxSectionBytes) + " bytes";
  }
  if (end != start && (load == 0 || start == 0)) return "initialised data without an address";
  struct Area {
    const char* name;
    const void* ptr;
    uint32_t size;
  };
  const Area areas[] = {{"mem_i", h.mem_i, h.mem_i_size},
                        {"mem_m", h.mem_m, h.mem_m_size},
                        {"mem_q", h.mem_q, h.mem_q_size}};
  for (const Area& a : areas) {
    if (a.size > kMaxAreaBytes) {
      return std::string(a.name) + "_size " + std::to_string(a.size) + " is too large";
    }
    if (a.size != 0 && a.ptr == nullptr) return std::string(a.name) + " is null";
  }
  const void* const entries[] = {reinterpret_cast<const void*>(h.init),
                                 reinterpret_cast<const void*>(h.start),
                                 reinterpret_cast<const void*>(h.stop),
                                 reinterpret_cast<const void*>(h.retain_recover),
                                 reinterpret_cast<const void*>(h.retain_update),
                                 reinterpret_cast<const void*>(h.monitor_reset),
                                 reinterpret_cast<const void*>(h.monitor_set_vars),
                                 reinterpret_cast<const void*>(h.monitor_read_vars),
                                 reinterpret_cast<const void*>(h.monitor_check_force),
                                 reinterpret_cast<const void*>(h.monitor_unforce),
                                 reinterpret_cast<const void*>(h.monitor_find_vars),
                                 reinterpret_cast<const void*>(h.monitor_debug),
                                 reinterpret_cast<const void*>(h.trace_reset),
                                 reinterpret_cast<const void*>(h.trace_set_trigger),
                                 reinterpret_cast<const void*>(h.trace_read_trigger),
                                 reinterpret_cast<const void*>(h.trace_add_var),
                                 reinterpret_cast<const void*>(h.trace_capture)};
  for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
    if (entries[i] == nullptr) return "entry " + std::to_string(i) + " of the header is null";
  }
  return {};
}

Image::~Image() { unload(); }

ImageLoadResult Image::load(const std::string& path) {
  unload();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {ImageError::kFileMissing, "image file not found: " + path};
  }
  // A resident copy (another Image, or one whose unload did not take) would hand us its
  // current state instead of the image's initial one.
  if (void* resident = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    ::dlclose(resident);
    return {ImageError::kAlreadyLoaded, "image is already loaded in this process: " + path};
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return {ImageError::kOpenFailed,
            "cannot load image " + path + ": " + (why != nullptr ? why : "unknown error")};
  }
  ::dlerror();
  auto* header = static_cast<const PlcAppAbi*>(::dlsym(handle, "plc_app"));
  if (header == nullptr) {
    ::dlclose(handle);
    return {ImageError::kNotAnImage, "not a PLC image (no plc_app symbol): " + path};
  }
  if (header->abi_version != PLC_ABI_VERSION) {
    std::string why = check_image_header(*header);
    ::dlclose(handle);
    return {ImageError::kWrongAbi, why + ": " + path};
  }
  if (std::string why = check_image_header(*header); !why.empty()) {
    ::dlclose(handle);
    return {ImageError::kBadHeader, "bad image header (" + why + "): " + path};
  }

  // Natively the loader has placed the data already and these bounds are empty; done
  // generically so an image with real bounds gets the same treatment as on the controller.
  auto* start = static_cast<uint8_t*>(header->data_start);
  auto* end = static_cast<uint8_t*>(header->data_end);
  auto* bss = static_cast<uint8_t*>(header->bss_end);
  if (end > start) std::memmove(start, header->data_loadaddr, static_cast<size_t>(end - start));
  if (bss > end) std::memset(end, 0, static_cast<size_t>(bss - end));

  handle_ = handle;
  header_ = header;
  path_ = path;
  return {};
}

void Image::unload() {
  if (handle_ == nullptr) return;
  ::dlclose(handle_);
  handle_ = nullptr;
  header_ = nullptr;
  path_.clear();
}

uint8_t* Image::area(MonitorType type, uint32_t* size) const {
  void* ptr = nullptr;
  uint32_t n = 0;
  if (header_ != nullptr) {
    if (type == kMonitorType_MemI) {
      ptr = header_->mem_i;
      n = header_->mem_i_size;
    } else if (type == kMonitorType_MemM) {
      ptr = header_->mem_m;
      n = header_->mem_m_size;
    } else if (type == kMonitorType_MemQ) {
      ptr = header_->mem_q;
      n = header_->mem_q_size;
    }
  }
  if (size != nullptr) *size = ptr != nullptr ? n : 0;
  return static_cast<uint8_t*>(ptr);
}

}  // namespace plc::host

// A native application image: a shared object whose only export is its header table
// plc_app. Loading checks the header before anything of the image is called, and places the
// image's data as the header describes (copy the initialised data, clear the rest).
#pragma once

#include <cstdint>
#include <string>

#include "plc_abi.h"

namespace plc::host {

enum class ImageError : uint8_t {
  kNone,
  kFileMissing,    // no file at the path
  kOpenFailed,     // the dynamic loader refused the file (not a shared object, ...)
  kNotAnImage,     // no plc_app symbol
  kWrongAbi,       // abi_version is not PLC_ABI_VERSION
  kBadHeader,      // bounds or sizes that cannot describe a real image
  kAlreadyLoaded,  // the same file is resident already: its state would not be fresh
};

struct ImageLoadResult {
  ImageError error = ImageError::kNone;
  std::string message;  // names the path and the offending value
  bool ok() const { return error == ImageError::kNone; }
};

// Checks a header as read from an image; empty when it is sane, else what is wrong.
std::string check_image_header(const PlcAppAbi& header);

class Image {
 public:
  Image() = default;
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Unloads any previous image first, so every load starts from the image's initial state.
  ImageLoadResult load(const std::string& path);
  void unload();

  bool loaded() const { return header_ != nullptr; }
  const PlcAppAbi& header() const { return *header_; }
  const std::string& path() const { return path_; }

  // Byte view of the three located areas; null/0 while nothing is loaded.
  uint8_t* area(MonitorType type, uint32_t* size) const;

 private:
  void* handle_ = nullptr;
  const PlcAppAbi* header_ = nullptr;
  std::string path_;
};

}  // namespace plc::host

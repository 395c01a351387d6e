// A native application image: a shared object whose only export is its header table
// plc_app. Before the dynamic loader sees the file, loading resolves the path to the file
// itself, checks that it is a regular file whose segments are laid out as a loader can map
// them without harm (in order, inside the file, readable, init and fini code executable), and
// compares it with the manifest the build wrote beside it; without a verified manifest the
// file is first loaded in a child process, so a loader that crashes, or a constructor that
// exits or hangs, costs the child, not the host. After dlopen the header's own place is
// checked before it is read, then every pointer word of the header must lie in the loaded
// object's segments with the access its use needs. Only then is the data placed (copy the
// initialised data, clear the rest).
#pragma once

#include <cstdint>
#include <string>

#include "plc_abi.h"

namespace plc::host {

enum class ImageError : uint8_t {
  kNone,
  kFileMissing,    // no file at the path
  kOpenFailed,     // the path cannot be followed, or the dynamic loader refused the file
  kNotAnImage,     // no plc_app symbol
  kWrongAbi,       // abi_version is not PLC_ABI_VERSION
  kBadHeader,      // bounds or sizes that cannot describe a real image
  kAlreadyLoaded,  // the same file is resident already: its state would not be fresh
  kNotRegular,     // a FIFO, directory or device: refused before anything reads it
  kDamaged,        // fails the file checks (truncated, manifest mismatch, loader crash in a trial)
};

struct ImageLoadOptions {
  // Compare the file with `<path>.manifest` (size and SHA-256) when that exists.
  bool verify_manifest = true;
  // How long the trial load of an image without a verified manifest may take before it
  // counts as hanging (the child is then killed).
  int trial_timeout_ms = 30000;
};

struct [[nodiscard]] ImageLoadResult {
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
  // A relative path is taken from the current directory (never searched for like a library).
  ImageLoadResult load(const std::string& path, const ImageLoadOptions& options = {});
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

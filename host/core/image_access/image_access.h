// The online interface: monitoring, forcing, trace and retain entries of the image header,
// each call serialised with the task cycles under the image lock, which it waits for only
// while the holder is within its watchdog (kImageBusy otherwise). The host's own client
// (plc-host --watch / --force) and the host tests go through here.
//
// Results are the image's own codes; kNoImage when no image is loaded.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/image/image.h"
#include "core/retain/retain_store.h"
#include "core/scheduler/image_lock.h"

namespace plc::host {

class ImageAccess {
 public:
  static constexpr int32_t kNoImage = -100;
  static constexpr int32_t kStoreFailed = -101;  // retain update ran but the commit failed
  // A task holds the image past its watchdog: the request gives up instead of waiting.
  static constexpr int32_t kImageBusy = -102;

  ImageAccess(Image& image, ImageLock& image_lock, RetainStore& retain)
      : image_(image), lock_(image_lock), retain_(retain) {}

  // Reads the selected items into `out` (resized to what the image wrote), with `capacity`
  // bytes of room.
  int32_t read_vars(MonitorType type, std::vector<MonitorVarMark> marks, std::vector<uint8_t>& out,
                    uint32_t capacity = 4096);
  // One variable, whole.
  int32_t read_var(uint32_t index, std::vector<uint8_t>& out);
  int32_t set_vars(MonitorType type, std::vector<MonitorVarMark> marks,
                   const std::vector<uint8_t>& data, bool force);
  // Writes (force FALSE: also releases a force) or forces one whole variable.
  int32_t write_var(uint32_t index, const std::vector<uint8_t>& value);
  int32_t force_var(uint32_t index, const std::vector<uint8_t>& value);
  int32_t check_force(std::vector<uint32_t> indices, std::vector<bool>& states);
  int32_t unforce(std::vector<uint32_t> indices);
  int32_t reset_forces();
  int32_t find_vars(const std::vector<std::string>& tags, std::vector<MonitorVarMark>& marks);
  int32_t debug(bool on);

  int32_t trace_reset(uint8_t** storage = nullptr, uint32_t* storage_words = nullptr);
  int32_t trace_set_trigger(uint8_t signal, const MonitorVarMark& mark);
  // `value` receives the bytes the image wrote (up to 8); empty for a signal never set.
  int32_t trace_read_trigger(uint8_t signal, std::vector<uint8_t>& value);
  int32_t trace_add_var(const MonitorVarMark& mark);
  // One sample into `sample`, sized to the returned length.
  int32_t trace_capture(std::vector<uint8_t>& sample);

  // Saves as one batch of the store: the image writes its items into the store's memory, and
  // a file store hands that snapshot to its writer thread (retain_.flush() waits for it).
  int32_t retain_update();
  // The same for a caller that holds the image lock already (a service tick).
  int32_t retain_update_locked();
  int32_t retain_recover();

 private:
  Image& image_;
  ImageLock& lock_;
  RetainStore& retain_;
};

}  // namespace plc::host

/*
 * Forwards online requests (monitoring, forcing, trace and retained values) to the loaded image's
 * header functions. The request methods take the image lock through Held, except
 * retain_update_locked(), whose caller holds it already. The image is tested for being loaded only
 * under that lock, and vectors are turned into the pointer and count pairs the header takes. The
 * single-variable methods are built on read_vars() and set_vars(). Saving retained values also
 * involves the store, whose batch brackets the image's own update call.
 */
#include "core/image_access/image_access.h"

#include <cstring>
#include <memory>

namespace plc::host {
namespace {

// The image lock, waited for only while its holder is within its watchdog.
class Held {
 public:
  // The wait can end without the lock, so a caller must test the object before it touches the
  // image.
  explicit Held(ImageLock& lock) : lock_(lock), held_(lock.lock_bounded(nullptr)) {}
  ~Held() {
    // A wait that was given up owns nothing, and unlocking then would release the lock under its
    // real holder.
    if (held_) lock_.unlock();
  }
  // A copy would unlock a second time.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  explicit operator bool() const { return held_; }

 private:
  ImageLock& lock_;
  bool held_;
};

}  // namespace

int32_t ImageAccess::read_vars(MonitorType type, std::vector<MonitorVarMark> marks,
                               std::vector<uint8_t>& out, uint32_t capacity) {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  if (!image_.loaded()) return kNoImage;
  out.assign(capacity, 0);
  // Goes in as the room available and comes back as the number of bytes written.
  uint32_t size = capacity;
  const int32_t r = image_.header().monitor_read_vars(
      type, marks.data(), static_cast<uint32_t>(marks.size()), out.data(), &size);
  // A failed read leaves the output empty, not full of the zeros assigned above.
  out.resize(r == 0 ? size : 0);
  return r;
}

int32_t ImageAccess::read_var(uint32_t index, std::vector<uint8_t>& out) {
  return read_vars(kMonitorType_Var, {MonitorVarMark{index, 0, 0}}, out);
}

int32_t ImageAccess::set_vars(MonitorType type, std::vector<MonitorVarMark> marks,
                              const std::vector<uint8_t>& data, bool force) {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  if (!image_.loaded()) return kNoImage;
  return image_.header().monitor_set_vars(type, marks.data(), static_cast<uint32_t>(marks.size()),
                                          data.data(), static_cast<uint32_t>(data.size()), force);
}

int32_t ImageAccess::write_var(uint32_t index, const std::vector<uint8_t>& value) {
  return set_vars(kMonitorType_Var, {MonitorVarMark{index, 0, 0}}, value, false);
}

int32_t ImageAccess::force_var(uint32_t index, const std::vector<uint8_t>& value) {
  return set_vars(kMonitorType_Var, {MonitorVarMark{index, 0, 0}}, value, true);
}

int32_t ImageAccess::check_force(std::vector<uint32_t> indices, std::vector<bool>& states) {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  if (!image_.loaded()) return kNoImage;
  // The count is passed as 16 bits: 65536 indices would arrive as 0.
  if (indices.size() > UINT16_MAX) return -1;
  // std::vector<bool> packs its elements into bits and has no bool array to hand out, so the image
  // fills this one, which starts all false.
  auto raw = std::make_unique<bool[]>(indices.size() + 1);
  const int32_t r = image_.header().monitor_check_force(
      indices.data(), static_cast<uint16_t>(indices.size()), raw.get());
  states.assign(raw.get(), raw.get() + indices.size());
  return r;
}

int32_t ImageAccess::unforce(std::vector<uint32_t> indices) {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  if (!image_.loaded()) return kNoImage;
  if (indices.size() > UINT16_MAX) return -1;
  return image_.header().monitor_unforce(indices.data(), static_cast<uint16_t>(indices.size()));
}

int32_t ImageAccess::reset_forces() {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  if (!image_.loaded()) return kNoImage;
  return image_.header().monitor_reset();
}

int32_t ImageAccess::find_vars(const std::vector<std::string>& tags,
                               std::vector<MonitorVarMark>& marks) {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  if (!image_.loaded()) return kNoImage;
  // The count is passed as 8 bits, so 255 tags are the limit and 256 would arrive as 0.
  if (tags.size() > UINT8_MAX) return -1;
  std::vector<const char*> names;
  names.reserve(tags.size());
  // The pointers borrow the strings of the caller's tags, which outlive the call.
  for (const std::string& t : tags) names.push_back(t.c_str());
  marks.assign(tags.size(), MonitorVarMark{});
  return image_.header().monitor_find_vars(names.data(), static_cast<uint8_t>(names.size()),
                                           marks.data());
}

int32_t ImageAccess::debug(bool on) {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  if (!image_.loaded()) return kNoImage;
  return image_.header().monitor_debug(on);
}

int32_t ImageAccess::trace_reset(uint8_t** storage, uint32_t* storage_words) {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  if (!image_.loaded()) return kNoImage;
  return image_.header().trace_reset(storage, storage_words);
}

int32_t ImageAccess::trace_set_trigger(uint8_t signal, const MonitorVarMark& mark) {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  if (!image_.loaded()) return kNoImage;
  return image_.header().trace_set_trigger(signal, &mark);
}

int32_t ImageAccess::trace_read_trigger(uint8_t signal, std::vector<uint8_t>& value) {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  if (!image_.loaded()) return kNoImage;
  // The image writes at most 8 bytes; a guard pattern shows how many it did write.
  uint8_t buf[16];
  std::memset(buf, 0xA5, sizeof buf);
  uint8_t probe[16];
  std::memset(probe, 0x5A, sizeof probe);
  const int32_t r = image_.header().trace_read_trigger(signal, buf);
  if (r != 0) {
    value.clear();
    return r;
  }
  image_.header().trace_read_trigger(signal, probe);
  // A byte counts as untouched only if both buffers still show their own pattern. If 4 bytes are
  // written, bytes 7 down to 4 hold A5 and 5A and are trimmed. A written value of A5 stands as A5
  // in both buffers and is kept.
  size_t n = 8;
  while (n > 0 && buf[n - 1] == 0xA5 && probe[n - 1] == 0x5A) --n;
  value.assign(buf, buf + n);
  return r;
}

int32_t ImageAccess::trace_add_var(const MonitorVarMark& mark) {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  if (!image_.loaded()) return kNoImage;
  return image_.header().trace_add_var(&mark);
}

int32_t ImageAccess::trace_capture(std::vector<uint8_t>& sample) {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  if (!image_.loaded()) return kNoImage;
  uint8_t buf[64];
  const int32_t n = image_.header().trace_capture(nullptr, buf);
  // A negative length or one over 64 gives an empty sample, while the caller still receives n
  // itself.
  sample.assign(buf, buf + (n > 0 && n <= 64 ? n : 0));
  return n;
}

int32_t ImageAccess::retain_update() {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  return retain_update_locked();
}

int32_t ImageAccess::retain_update_locked() {
  if (!image_.loaded()) return kNoImage;
  // Inside the batch the store only updates its memory; the save is requested once, at the commit.
  retain_.begin_batch();
  const int32_t r = image_.header().retain_update();
  // Items written before a failure are kept, as they would be on the controller.
  const int c = retain_.commit();
  // The image's own error takes precedence over a failed commit.
  if (r != 0) return r;
  return c == 0 ? 0 : kStoreFailed;
}

int32_t ImageAccess::retain_recover() {
  const Held lock(lock_);
  if (!lock) return kImageBusy;
  if (!image_.loaded()) return kNoImage;
  return image_.header().retain_recover();
}

}  // namespace plc::host

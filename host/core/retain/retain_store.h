// Byte-addressed retain storage behind the image's retain_read / retain_write callbacks.
//
// The storage lives in memory; the image reads and writes it there. FileRetainStore also
// keeps it in a file of the host's own format (retain_format.h), in two generations: FILE
// (the newest) and FILE.prev (the one before). A commit that changed a byte marks the
// storage for saving; a writer thread of the store's own copies it between batches (so
// never a half-written update, and never under the caller's lock), writes it to a fresh
// temporary file and fsyncs it, hard-links FILE to FILE.prev, renames the temporary file
// over FILE and fsyncs the directory: FILE always names a complete generation. Snapshots
// that arrive while a save is in flight, or sooner than the save interval after the last
// save began, are coalesced: only the newest is written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/retain/retain_format.h"

namespace plc::host {

class RetainStore {
 public:
  static constexpr uint32_t kDefaultSize = 64u * 1024u;

  virtual ~RetainStore() = default;
  // 0 on success; nonzero (negative) when [offset, offset + size) leaves the storage, data
  // is null, or the medium fails.
  virtual int read(uint32_t offset, uint32_t size, void* data);
  virtual int write(uint32_t offset, uint32_t size, const void* data);
  virtual void begin_batch();
  // Hands what the batch changed to the medium (nothing when no byte changed and the medium
  // holds the last content); 0, or kIoError when the medium's last save failed
  // (last_error() says why).
  virtual int commit();
  // Waits until every save handed over so far is on the medium; 0 or kIoError.
  virtual int flush() { return 0; }
  // Ends the store's use for this run: the last save is on the medium and whatever the store
  // holds of the medium (a file's lock) is let go. Idempotent.
  virtual void close() {}
  virtual std::string last_error() const { return {}; }

  uint32_t size() const;
  // A copy of the current content (for tests and the client).
  std::vector<uint8_t> snapshot() const;
  // Replaces the content (the host, while it chooses what to recover); not a change to save.
  void assign(const std::vector<uint8_t>& bytes);

  static constexpr int kOutOfRange = -1;
  static constexpr int kBadArgument = -2;
  static constexpr int kIoError = -3;

 protected:
  explicit RetainStore(uint32_t size) : bytes_(size, 0) {}
  // Hands bytes_ to the medium (called with mutex_ held); 0 or kIoError.
  virtual int persist() { return 0; }
  // The medium lacks the content of bytes_ although nothing changed since (a failed save).
  virtual bool behind() const { return false; }

  mutable std::mutex mutex_;
  std::condition_variable batch_ended_;  // batch_depth_ fell to 0
  std::vector<uint8_t> bytes_;
  int batch_depth_ = 0;
  bool dirty_ = false;
};

// Storage that lives as long as the object; for tests and for runs without --retain.
class MemoryRetainStore final : public RetainStore {
 public:
  explicit MemoryRetainStore(uint32_t size = kDefaultSize) : RetainStore(size) {}
};

// Scratch storage that records how the image writes: one retain update into it tells the
// host the image's layout identifier (bytes 0..7), the bytes its layout needs and each
// item's place, in the image's order.
class ProbeRetainStore final : public RetainStore {
 public:
  explicit ProbeRetainStore(uint32_t size) : RetainStore(size) {}
  int write(uint32_t offset, uint32_t size, const void* data) override;
  uint32_t extent() const { return extent_; }
  uint64_t layout_id() const;
  // (offset, size) of every write, in order; the first is the identifier.
  const std::vector<std::pair<uint32_t, uint32_t>>& writes() const { return writes_; }

 private:
  uint32_t extent_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> writes_;
};

// What the image expects of a file, learnt by a probe; a file of this layout whose payload is
// shorter than `extent` fails its checks. `table` names the items (empty: unknown) and is
// written into every save.
struct RetainLayout {
  uint64_t id = 0;
  uint32_t extent = 0;
  retain_format::Layout table;
};

// A valid generation found by open(), offered to the host's choice.
struct RetainGeneration {
  std::string path;
  bool is_prev = false;
  retain_format::Form form = retain_format::Form::kCurrent;
  uint64_t layout_id = 0;
  uint64_t sequence = 0;  // 0 for the raw form
  retain_format::Layout layout;
  std::vector<uint8_t> payload;
};

// The host's verdict on one generation: recovered (the store's content now holds what the
// image recovered from), or not, and why.
struct RetainVerdict {
  bool recovered = false;
  std::string why_not;  // "holds layout X, which the image (layout Y) cannot recover"
  std::string how;      // for the start message: how it was recovered, when not directly
};

class FileRetainStore final : public RetainStore {
 public:
  using Judge = std::function<RetainVerdict(const RetainGeneration&)>;
  using Clock = std::function<uint64_t()>;  // microseconds, monotonic

  explicit FileRetainStore(std::string path, uint32_t size = kDefaultSize);
  ~FileRetainStore() override;

  // Takes the store for this run and loads the newest generation that can be recovered.
  // Refuses (kIoError, error() says why, nothing changed) a directory that is missing, not
  // searchable or not writable, a FILE or FILE.prev that is not a regular file, and a store
  // locked by another host. Removes the temporary files a killed host left (exactly the
  // names this host creates). A generation that fails a check is moved aside as
  // FILE.bad-<UTC timestamp> with a notice naming the check. The valid generations are
  // offered to `judge`, newest first, until one is recovered; each one that was not is kept
  // as FILE.<layout id in hex> and named in the start notice. A generation of another
  // layout that was recovered is also kept as FILE.<layout id> before the first save; one of
  // an older form is rewritten in the current format at once. With `strict`, a file that
  // would be moved aside is left in place and open refuses instead. Without a judge, a
  // generation is recovered when its layout is `layout.id` (its payload loaded as it is).
  // Nothing recovered: zeros.
  int open(const RetainLayout& layout, bool strict = false, const Judge& judge = nullptr);

  // The generation that open() loaded; false for a fresh start.
  bool loaded() const { return !loaded_from_.empty(); }
  const std::string& loaded_from() const { return loaded_from_; }
  uint64_t loaded_layout() const { return loaded_layout_; }
  uint64_t loaded_sequence() const { return loaded_sequence_; }

  // Messages for the user about what open() found and did, in order.
  const std::vector<std::string>& notices() const { return notices_; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  // open() refused to start because of `strict` (error() says what it found).
  bool refused_strict() const { return refused_strict_; }
  std::string last_error() const override;
  int flush() override;
  void close() override;
  // Saves that reached the disk.
  uint64_t persist_count() const;
  // A snapshot waits for the writer (tests: a save held back by the interval).
  bool save_pending() const;
  // The longest save so far, from its start to the directory's fsync, in microseconds.
  uint64_t longest_save_us() const;
  // The name of the n-th temporary file this store tries (tests plant files there).
  std::string temp_name(uint64_t n) const;
  std::string lock_path() const { return path_ + ".lock"; }
  std::string prev_path() const { return path_ + ".prev"; }

  // Saves begin at least `interval_us` apart (0: as soon as handed over); a flush does not
  // wait for it. `clock` (default CLOCK_MONOTONIC) measures it; call clock_moved() after a
  // controllable clock moved.
  void set_save_interval(uint64_t interval_us, Clock clock = nullptr);
  void clock_moved();
  // Tests: called by the writer between the rotation of FILE to FILE.prev and the rename
  // of the new generation over FILE.
  void set_rotation_hook(std::function<void()> hook) { rotation_hook_ = std::move(hook); }

 protected:
  int persist() override;
  bool behind() const override;

 private:
  void writer_loop();
  int write_generation(const std::vector<uint8_t>& payload, uint64_t sequence, bool rotate,
                       const std::string& target, std::string* err);
  int create_temp(std::string* tmp, std::string* err);
  void stop_writer();
  bool is_temp_name(const std::string& name) const;

  std::string path_;
  std::string dir_;
  std::string error_;
  bool refused_strict_ = false;
  std::vector<std::string> notices_;
  std::string loaded_from_;
  uint64_t loaded_layout_ = 0;
  uint64_t loaded_sequence_ = 0;
  int lock_fd_ = -1;
  int dir_fd_ = -1;
  retain_format::Layout table_;
  std::function<void()> rotation_hook_;

  // Writer thread state, under wmutex_.
  mutable std::mutex wmutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::thread writer_;
  std::vector<uint8_t> payload_;  // the writer's copy, reused
  bool has_pending_ = false;
  bool writing_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  bool rotate_ = true;  // FILE holds a generation to keep as FILE.prev at the next save
  int urgent_ = 0;      // flushes waiting: no interval
  uint64_t interval_us_ = 0;
  Clock clock_;
  bool saved_once_ = false;
  uint64_t last_start_us_ = 0;
  std::string save_error_;
  uint64_t sequence_ = 0;
  uint64_t persist_count_ = 0;
  uint64_t longest_save_us_ = 0;
  uint64_t next_temp_ = 0;
};

}  // namespace plc::host

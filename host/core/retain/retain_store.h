// Byte-addressed retain storage behind the image's retain_read / retain_write callbacks.
//
// The storage lives in memory; the image reads and writes it there. FileRetainStore also
// keeps it in a file of the host's own format (retain_format.h), in two generations: FILE
// (the newest) and FILE.prev (the one before). A commit only marks the storage for saving;
// a writer thread of the store's own copies it between batches (so never a half-written
// update, and never under the caller's lock), writes it to a fresh temporary file, fsyncs it, turns FILE into FILE.prev, renames the temporary file to FILE and fsyncs
// the directory. Snapshots that arrive while a save is in flight are coalesced: only the
// newest is written next. A crash at any instant leaves at least one complete generation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // Hands what the batch wrote to the medium; 0, or kIoError when the medium's last save
  // failed (last_error() says why).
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

  static constexpr int kOutOfRange = -1;
  static constexpr int kBadArgument = -2;
  static constexpr int kIoError = -3;

 protected:
  explicit RetainStore(uint32_t size) : bytes_(size, 0) {}
  // Hands bytes_ to the medium (called with mutex_ held); 0 or kIoError.
  virtual int persist() { return 0; }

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

// Scratch storage that records how far the image writes: one retain update into it tells the
// host the image's layout identifier (bytes 0..7) and the bytes its layout needs.
class ProbeRetainStore final : public RetainStore {
 public:
  explicit ProbeRetainStore(uint32_t size) : RetainStore(size) {}
  int write(uint32_t offset, uint32_t size, const void* data) override;
  uint32_t extent() const { return extent_; }
  uint64_t layout_id() const;

 private:
  uint32_t extent_ = 0;
};

// What the image expects of a file, learnt by a probe; a file of this layout whose payload is
// shorter than `extent` fails its checks.
struct RetainLayout {
  uint64_t id = 0;
  uint32_t extent = 0;
};

class FileRetainStore final : public RetainStore {
 public:
  explicit FileRetainStore(std::string path, uint32_t size = kDefaultSize);
  ~FileRetainStore() override;

  // Takes the store for this run and loads the newest valid generation. Refuses (kIoError,
  // error() says why, nothing changed) a directory that is missing or not writable, a FILE
  // or FILE.prev that is not a regular file, and a store locked by another host. Removes
  // temporary files left by a killed host. A generation that fails a check is moved aside
  // as FILE.bad-<UTC timestamp> with a notice naming the check; with `strict` it is left
  // in place and open refuses instead. Neither generation valid: zeros.
  int open(const RetainLayout& layout, bool strict = false);

  // The generation that open() loaded; false for a fresh start.
  bool loaded() const { return !loaded_from_.empty(); }
  const std::string& loaded_from() const { return loaded_from_; }
  uint64_t loaded_layout() const { return loaded_layout_; }
  uint64_t loaded_sequence() const { return loaded_sequence_; }
  // The loaded generation holds a layout the image cannot recover: keep it as
  // FILE.<layout id in hex> (never replacing a file), and start from zeros. The path kept,
  // or empty with error() set.
  std::string set_aside_loaded(const std::string& reason_suffix);

  // Messages for the user about what open() found and did, in order.
  const std::vector<std::string>& notices() const { return notices_; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  std::string last_error() const override;
  int flush() override;
  void close() override;
  // Saves that reached the disk.
  uint64_t persist_count() const;
  // The name of the n-th temporary file this store tries (tests plant files there).
  std::string temp_name(uint64_t n) const;
  std::string lock_path() const { return path_ + ".lock"; }
  std::string prev_path() const { return path_ + ".prev"; }

 protected:
  int persist() override;

 private:
  void writer_loop();
  int write_generation(const std::vector<uint8_t>& payload, uint64_t sequence, std::string* err);
  void stop_writer();

  std::string path_;
  std::string dir_;
  std::string error_;
  std::vector<std::string> notices_;
  std::string loaded_from_;
  uint64_t loaded_layout_ = 0;
  uint64_t loaded_sequence_ = 0;
  int lock_fd_ = -1;
  int dir_fd_ = -1;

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
  std::string save_error_;
  uint64_t sequence_ = 0;
  uint64_t persist_count_ = 0;
  uint64_t next_temp_ = 0;
};

}  // namespace plc::host

// Byte-addressed retain storage behind the image's retain_read / retain_write callbacks.
//
// FileRetainStore keeps the whole storage in memory (loaded at open; a missing file reads as
// zeros) and persists it so that a crash at any instant leaves either the previous or the
// new content on disk, never a mix: the full image goes to a temporary file, which is
// fsync'ed and renamed over the old one, then the directory is fsync'ed. Writes between
// begin_batch() and commit() are persisted once, at commit, so one retain update costs one
// file replacement and is atomic as a whole.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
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
  // Persists what the batch wrote; 0 or the medium's error.
  virtual int commit();

  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  // A copy of the current content (for tests and the client).
  std::vector<uint8_t> snapshot() const;

  static constexpr int kOutOfRange = -1;
  static constexpr int kBadArgument = -2;
  static constexpr int kIoError = -3;

 protected:
  explicit RetainStore(uint32_t size) : bytes_(size, 0) {}
  // Persists bytes_ (called with mutex_ held); 0 or kIoError.
  virtual int persist() { return 0; }

  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  int batch_depth_ = 0;
  bool dirty_ = false;
};

// Storage that lives as long as the object; for tests and for runs without --retain.
class MemoryRetainStore final : public RetainStore {
 public:
  explicit MemoryRetainStore(uint32_t size = kDefaultSize) : RetainStore(size) {}
};

class FileRetainStore final : public RetainStore {
 public:
  explicit FileRetainStore(std::string path, uint32_t size = kDefaultSize);
  // Loads the file: 0 when loaded or absent (zeros), else kIoError with error() set. A file
  // longer than the storage is read up to the storage size.
  int open();
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  uint64_t persist_count() const { return persist_count_; }

 protected:
  int persist() override;

 private:
  std::string path_;
  std::string error_;
  uint64_t persist_count_ = 0;
};

}  // namespace plc::host

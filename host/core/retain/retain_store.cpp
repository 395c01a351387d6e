#include "retain/retain_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plc::host {
namespace {

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int RetainStore::read(uint32_t offset, uint32_t size, void* data) {
  if (data == nullptr && size != 0) return kBadArgument;
  std::lock_guard lock(mutex_);
  if (uint64_t{offset} + size > bytes_.size()) return kOutOfRange;
  if (size != 0) std::memcpy(data, bytes_.data() + offset, size);
  return 0;
}

int RetainStore::write(uint32_t offset, uint32_t size, const void* data) {
  if (data == nullptr && size != 0) return kBadArgument;
  std::lock_guard lock(mutex_);
  if (uint64_t{offset} + size > bytes_.size()) return kOutOfRange;
  if (size != 0) std::memcpy(bytes_.data() + offset, data, size);
  dirty_ = true;
  if (batch_depth_ > 0) return 0;
  dirty_ = false;
  return persist();
}

void RetainStore::begin_batch() {
  std::lock_guard lock(mutex_);
  ++batch_depth_;
}

int RetainStore::commit() {
  std::lock_guard lock(mutex_);
  if (batch_depth_ > 0) --batch_depth_;
  if (batch_depth_ > 0 || !dirty_) return 0;
  dirty_ = false;
  return persist();
}

std::vector<uint8_t> RetainStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

FileRetainStore::FileRetainStore(std::string path, uint32_t size)
    : RetainStore(size), path_(std::move(path)) {}

int FileRetainStore::open() {
  std::lock_guard lock(mutex_);
  std::fill(bytes_.begin(), bytes_.end(), 0);
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    error_ = "cannot open retain file " + path_ + ": " + std::strerror(errno);
    return kIoError;
  }
  size_t got = 0;
  while (got < bytes_.size()) {
    const ssize_t r = ::read(fd, bytes_.data() + got, bytes_.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      error_ = "cannot read retain file " + path_ + ": " + std::strerror(errno);
      ::close(fd);
      std::fill(bytes_.begin(), bytes_.end(), 0);
      return kIoError;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return 0;
}

int FileRetainStore::persist() {
  const std::string tmp = path_ + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_ = "cannot create " + tmp + ": " + std::strerror(errno);
    return kIoError;
  }
  if (!write_all(fd, bytes_.data(), bytes_.size()) || ::fsync(fd) != 0) {
    error_ = "cannot write " + tmp + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return kIoError;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    error_ = "cannot replace " + path_ + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return kIoError;
  }
  // The rename is durable only once the directory entry is.
  const int dfd = ::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  ++persist_count_;
  return 0;
}

}  // namespace plc::host

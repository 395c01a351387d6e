/*
 * Holds an image's retained bytes in memory and, in the file-backed store, saves them through a
 * background thread. Writes change bytes_ under mutex_; outside a batch, or once the outermost
 * commit() finds dirty_ set, persist() flags a save, and the writer copies bytes_ between batches
 * into a new file generation. open() has to come before the first save: it takes the lock file,
 * picks the generation to load and sets the sequence number to go on from. Locks nest as mutex_
 * before wmutex_, so the writer releases wmutex_ before it takes mutex_.
 */
#include "retain/retain_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "describe.h"
#include "retain/retain_format.h"

namespace plc::host {
namespace {

std::string sys_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// write() may take fewer bytes than asked: if it accepts 20 of 32, the next round sends the last
// 12. On failure errno is left for the caller's message.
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

std::string base_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Renames without ever replacing a file: `base`, then `base.1`, `base.2`, ...
std::string rename_aside(const std::string& from, const std::string& base, std::string* err) {
  for (int i = 0; i < 100; ++i) {
    const std::string to = i == 0 ? base : base + "." + std::to_string(i);
    // link() fails with EEXIST when the name is taken, where rename() would replace the file
    // there. The old name goes only after the new one exists.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return to;
    }
    if (errno != EEXIST) {
      *err = "cannot move " + from + " aside to " + to + ": " + std::strerror(errno);
      return {};
    }
  }
  *err = "cannot move " + from + " aside: every name up to " + base + ".99 is taken";
  return {};
}

std::string utc_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// open() moves a kBad file aside, or refuses it when strict, but refuses on kError in either mode.
enum class FileState { kMissing, kValid, kBad, kError };

// header and payload are filled only for kValid, so in the other states the sequence stays 0.
struct Generation {
  std::string path;
  FileState state = FileState::kMissing;
  std::string why;  // kBad: the failed check; kError: the system error
  retain_format::Header header;
  std::vector<uint8_t> payload;
};

// Reads one generation without following links or blocking on special files.
Generation read_generation(const std::string& path, const RetainLayout& layout) {
  Generation g;
  g.path = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return g;
    g.state = FileState::kError;
    g.why = sys_error("cannot open retain file", path);
    return g;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    g.state = FileState::kError;
    g.why = "retain file " + path + " is " + file_kind(st.st_mode) + ", not a regular file";
    ::close(fd);
    return g;
  }
  const uint64_t limit = retain_format::kHeaderSize + uint64_t{retain_format::kMaxPayload};
  // One byte more than any valid file, so that an oversized one is reported as such.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(
      static_cast<uint64_t>(st.st_size), limit + 1)));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      g.state = FileState::kError;
      g.why = sys_error("cannot read retain file", path);
      ::close(fd);
      return g;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  bytes.resize(got);
  const retain_format::Decoded d = retain_format::decode(bytes.data(), bytes.size());
  if (!d.ok()) {
    g.state = FileState::kBad;
    g.why = d.error;
    return g;
  }
  // Only a file of the image's own layout is held to its extent. One with another identifier
  // counts as valid here; the caller can see that from loaded_layout() and call
  // set_aside_loaded().
  if (d.header.layout_id == layout.id && d.header.payload_length < layout.extent) {
    g.state = FileState::kBad;
    g.why = "payload of " + std::to_string(d.header.payload_length) +
            " bytes is too short for the image's layout, which needs " +
            std::to_string(layout.extent);
    return g;
  }
  g.state = FileState::kValid;
  g.header = d.header;
  // d.payload points into the local buffer, so the payload is copied before that goes away.
  g.payload.assign(d.payload, d.payload + d.header.payload_length);
  return g;
}

}  // namespace

int RetainStore::read(uint32_t offset, uint32_t size, void* data) {
  if (data == nullptr && size != 0) return kBadArgument;
  std::lock_guard lock(mutex_);
  // The sum is taken in 64 bits: offset 0xFFFFFFF0 with size 0x20 gives 0x100000010 and is
  // refused, where 32 bits would wrap to 0x10.
  if (uint64_t{offset} + size > bytes_.size()) return kOutOfRange;
  if (size != 0) std::memcpy(data, bytes_.data() + offset, size);
  return 0;
}

// Memory changes first, then the save is requested, so a kIoError from persist() comes with the
// new bytes already in the storage.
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

// Begin, begin, write, commit, commit takes the depth through 2, 1, 0 and calls persist() once. At
// depth 0 the writer is woken even when nothing is dirty, as it may be waiting to copy for an
// earlier request.
int RetainStore::commit() {
  std::lock_guard lock(mutex_);
  if (batch_depth_ > 0) --batch_depth_;
  if (batch_depth_ == 0) batch_ended_.notify_all();
  if (batch_depth_ > 0 || !dirty_) return 0;
  dirty_ = false;
  return persist();
}

uint32_t RetainStore::size() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(bytes_.size());
}

std::vector<uint8_t> RetainStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

int ProbeRetainStore::write(uint32_t offset, uint32_t size, const void* data) {
  const int r = RetainStore::write(offset, size, data);
  if (r == 0) extent_ = std::max(extent_, offset + size);
  return r;
}

// Little-endian, as in the file header: bytes 01 02 and then zeros give 0x0201.
uint64_t ProbeRetainStore::layout_id() const {
  uint64_t id = 0;
  std::vector<uint8_t> b = snapshot();
  for (size_t i = 0; i < 8 && i < b.size(); ++i) id |= uint64_t{b[i]} << (8 * i);
  return id;
}

// directory_of() reads the member path_, which works because path_ is declared, and so
// initialized, before dir_.
FileRetainStore::FileRetainStore(std::string path, uint32_t size)
    : RetainStore(size), path_(std::move(path)), dir_(directory_of(path_)) {}

FileRetainStore::~FileRetainStore() { close(); }

// The writer stops first, because its last save still syncs through dir_fd_ and needs the lock to
// keep other hosts out.
void FileRetainStore::close() {
  stop_writer();
  if (dir_fd_ >= 0) ::close(dir_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
  dir_fd_ = -1;
  lock_fd_ = -1;
}

std::string FileRetainStore::temp_name(uint64_t n) const {
  return path_ + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

// The lock is taken before temporary files are removed and generations are read or moved, since
// until then another host could be saving here.
int FileRetainStore::open(const RetainLayout& layout, bool strict) {
  std::lock_guard lock(mutex_);
  notices_.clear();
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) {
    error_ = sys_error("cannot use retain directory", dir_);
    return kIoError;
  }
  if (!S_ISDIR(st.st_mode)) {
    error_ = "retain directory " + dir_ + " is not a directory";
    return kIoError;
  }
  if (::access(dir_.c_str(), W_OK | X_OK) != 0) {
    error_ = sys_error("retain directory is not writable:", dir_);
    return kIoError;
  }
  for (const std::string& p : {path_, prev_path()}) {
    if (::lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      error_ = "retain file " + p + " is " + file_kind(st.st_mode) + ", not a regular file";
      return kIoError;
    }
  }
  // The lock has a file of its own because FILE is renamed at each save; a flock on FILE would
  // follow it to FILE.prev.
  const std::string lock_file = lock_path();
  lock_fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0600);
  if (lock_fd_ < 0) {
    error_ = sys_error("cannot open the retain lock file", lock_file);
    return kIoError;
  }
  if (::fstat(lock_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = "retain lock file " + lock_file + " is " + file_kind(st.st_mode) +
             ", not a regular file";
    ::close(lock_fd_);
    lock_fd_ = -1;
    return kIoError;
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno == EWOULDBLOCK
                 ? "retain file " + path_ + " is in use by another plc-host (it holds " +
                       lock_file + ")"
                 : sys_error("cannot lock", lock_file);
    ::close(lock_fd_);
    lock_fd_ = -1;
    return kIoError;
  }
  dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) {
    error_ = sys_error("cannot open retain directory", dir_);
    return kIoError;
  }

  // Only a killed host leaves temporary files, and the lock says no host runs.
  const std::string temp_prefix = base_of(path_) + ".tmp-";
  // For a FILE named r.bin the prefix is r.bin.tmp-, so r.bin.prev and r.bin.lock are left alone.
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.compare(0, temp_prefix.size(), temp_prefix) != 0) continue;
      const std::string p = dir_ + "/" + n;
      if (::unlinkat(dir_fd_, n.c_str(), 0) == 0) {
        notices_.push_back("removed the stale temporary file " + p);
      }
    }
    ::closedir(d);
  }

  // Both generations are read before either is moved, so an unreadable one makes open() refuse
  // with the other still in place.
  Generation gens[2] = {read_generation(path_, layout), read_generation(prev_path(), layout)};
  for (Generation& g : gens) {
    if (g.state == FileState::kError) {
      error_ = g.why;
      return kIoError;
    }
  }
  for (Generation& g : gens) {
    if (g.state != FileState::kBad) continue;
    if (strict) {
      error_ = "retain file " + g.path + " is damaged: " + g.why +
               "; not starting (--retain-strict), the file is left as it is";
      return kIoError;
    }
    std::string err;
    // A damaged FILE must give up its name: the next save renames FILE to FILE.prev and would
    // replace a good previous generation with the damaged one.
    const std::string moved = rename_aside(g.path, g.path + ".bad-" + utc_stamp(), &err);
    if (moved.empty()) {
      error_ = "retain file " + g.path + " is damaged: " + g.why + "; " + err;
      return kIoError;
    }
    notices_.push_back("retain file " + g.path + " is damaged: " + g.why + "; moved aside to " +
                       moved);
  }
  Generation* best = nullptr;
  for (Generation& g : gens) {
    if (g.state == FileState::kValid && (best == nullptr || g.header.sequence > best->header.sequence)) {
      best = &g;
    }
  }
  std::fill(bytes_.begin(), bytes_.end(), 0);
  if (best == nullptr) {
    const bool none = gens[0].state == FileState::kMissing && gens[1].state == FileState::kMissing;
    notices_.push_back(none ? "retain file " + path_ +
                                  " does not exist yet: fresh retained values; it is created at "
                                  "the first save"
                            : "no valid retain generation left: fresh retained values");
    return 0;
  }
  // The storage grows rather than cutting the payload, because the next save writes all of bytes_
  // and a cut tail would be lost.
  if (best->payload.size() > bytes_.size()) {
    notices_.push_back("retain file " + best->path + " holds " +
                       std::to_string(best->payload.size()) + " bytes, more than the storage size " +
                       std::to_string(bytes_.size()) + "; the storage keeps all of them");
    bytes_.resize(best->payload.size());
  }
  std::copy(best->payload.begin(), best->payload.end(), bytes_.begin());
  if (best != &gens[0]) {
    notices_.push_back("loaded the previous generation " + best->path + " (save " +
                       std::to_string(best->header.sequence) + ")");
  }
  loaded_from_ = best->path;
  loaded_layout_ = best->header.layout_id;
  loaded_sequence_ = best->header.sequence;
  std::lock_guard w(wmutex_);
  // Numbering goes on from the higher valid generation: with 7 and 6 on disk the next save is 8;
  // with FILE damaged and 6 in FILE.prev it is 7.
  sequence_ = std::max(gens[0].header.sequence, gens[1].header.sequence);
  return 0;
}

// Expects that open() loaded a generation. sequence_ is kept, so the next save still outnumbers a
// generation left in place.
std::string FileRetainStore::set_aside_loaded(const std::string& reason) {
  std::lock_guard lock(mutex_);
  std::string err;
  const std::string kept =
      rename_aside(loaded_from_, path_ + "." + retain_format::hex64(loaded_layout_), &err);
  if (kept.empty()) {
    error_ = err;
    return {};
  }
  notices_.push_back("retain file " + loaded_from_ + " " + reason + "; kept as " + kept +
                     ", fresh retained values");
  std::fill(bytes_.begin(), bytes_.end(), 0);
  loaded_from_.clear();
  return kept;
}

// Runs with mutex_ held. The result is that of the last finished save, not of the one requested
// here, so a failure shows up in a later call.
int FileRetainStore::persist() {
  // Only a flag and a wake-up on the caller's path; the writer takes the copy.
  std::lock_guard w(wmutex_);
  has_pending_ = true;
  if (!writer_.joinable()) writer_ = std::thread(&FileRetainStore::writer_loop, this);
  wake_.notify_one();
  return failed_ ? kIoError : 0;
}

void FileRetainStore::writer_loop() {
  std::unique_lock w(wmutex_);
  for (;;) {
    wake_.wait(w, [this] { return has_pending_ || stopping_; });
    if (!has_pending_) return;
    // Cleared before the copy, so a request that arrives during the save sets it again; three such
    // requests cause one more save.
    has_pending_ = false;
    writing_ = true;
    const uint64_t seq = ++sequence_;
    // A thread in persist() holds mutex_ while it waits for wmutex_; keeping wmutex_ here while
    // taking mutex_ could deadlock.
    w.unlock();
    {
      std::unique_lock lock(mutex_);
      batch_ended_.wait(lock, [this] { return batch_depth_ == 0; });
      payload_.assign(bytes_.begin(), bytes_.end());
    }
    const std::vector<uint8_t>& payload = payload_;
    std::string err;
    const int r = write_generation(payload, seq, &err);
    w.lock();
    writing_ = false;
    // A later success clears the failure. A failed save is not repeated by itself; the next
    // persist() triggers the next try, under a new sequence number.
    failed_ = r != 0;
    if (r != 0) {
      save_error_ = err;
    } else {
      ++persist_count_;
    }
    done_.notify_all();
  }
}

// With 7 in FILE and 6 in FILE.prev, saving 8 first moves 7 over 6, then the temporary file to
// FILE. A crash between the renames leaves 7 in FILE.prev, which open() loads.
int FileRetainStore::write_generation(const std::vector<uint8_t>& payload, uint64_t sequence,
                                      std::string* err) {
  std::string tmp;
  int fd = -1;
  // Never a name that exists, never through a link: a file planted under a temporary name
  // only costs a try.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    uint64_t n;
    {
      std::lock_guard w(wmutex_);
      n = next_temp_++;
    }
    tmp = temp_name(n);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Another name helps only when this one is taken; other errors end the tries.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *err = sys_error("cannot create the temporary retain file", tmp);
    return kIoError;
  }
  const std::vector<uint8_t> header =
      retain_format::encode_header(payload.data(), payload.size(), sequence);
  if (!write_all(fd, header.data(), header.size()) ||
      !write_all(fd, payload.data(), payload.size())) {
    *err = sys_error("cannot write", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return kIoError;
  }
  // The data must be on disk before the renames, or a power loss could leave FILE naming
  // incomplete content.
  if (::fsync(fd) != 0) {
    *err = sys_error("cannot fsync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return kIoError;
  }
  ::close(fd);
  struct stat st {};
  // With no FILE, as on the first save, this step is skipped and FILE.prev stays as it is.
  if (::lstat(path_.c_str(), &st) == 0 && ::rename(path_.c_str(), prev_path().c_str()) != 0) {
    *err = "cannot rename " + path_ + " to " + prev_path() + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return kIoError;
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    *err = "cannot rename " + tmp + " to " + path_ + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return kIoError;
  }
  // The renames are durable only once the directory is.
  if (dir_fd_ >= 0 && ::fsync(dir_fd_) != 0) {
    *err = sys_error("cannot fsync the retain directory", dir_);
    return kIoError;
  }
  return 0;
}

// With a save pending, this waits for an open batch to end too, so the thread that has to commit
// that batch must not call it.
int FileRetainStore::flush() {
  std::unique_lock w(wmutex_);
  done_.wait(w, [this] { return !has_pending_ && !writing_; });
  return failed_ ? kIoError : 0;
}

std::string FileRetainStore::last_error() const {
  std::lock_guard w(wmutex_);
  return failed_ ? save_error_ : std::string();
}

uint64_t FileRetainStore::persist_count() const {
  std::lock_guard w(wmutex_);
  return persist_count_;
}

// The join happens outside wmutex_, which the writer needs in order to finish.
void FileRetainStore::stop_writer() {
  {
    std::lock_guard w(wmutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  // The writer finishes the last snapshot handed over before it ends.
  if (writer_.joinable()) writer_.join();
}

}  // namespace plc::host

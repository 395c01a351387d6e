/*
 * Keeps the retained values in memory and, for a file store, saves them in two generations, FILE
 * and FILE.prev. Writes change the memory under mutex_ and request a save through persist(), which
 * merely sets a flag under wmutex_. The writer thread then copies the memory between batches and
 * replaces the file by way of a temporary one. open() comes before this: it locks the file against
 * other hosts, reads both generations, loads the newest one the image can recover and moves
 * unusable ones aside. Where both mutexes are needed, mutex_ is taken first.
 */
#include "core/retain/retain_store.h"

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

#include "core/describe.h"
#include "core/retain/retain_format.h"

namespace plc::host {
namespace {

// Reads errno, so it has to run before any cleanup call that could change it.
std::string sys_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// A write may take only part of the bytes, so the loop goes on with the rest, and it repeats a
// call interrupted by a signal. On false, errno still tells the reason.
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

// "r.bin" gives ".", "/r.bin" gives "/", and "/a/r.bin" gives "/a".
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

std::vector<uint8_t> read_small(const std::string& path, bool* ok);

// Renames (or, with `keep`, links) without ever replacing a file: `base`, then `base.1`,
// `base.2`, ... With `keep`, a name that already holds the same bytes is the copy.
std::string rename_aside(const std::string& from, const std::string& base, std::string* err,
                         bool keep = false) {
  bool from_ok = false;
  const std::vector<uint8_t> content = keep ? read_small(from, &from_ok) : std::vector<uint8_t>{};
  for (int i = 0; i < 100; ++i) {
    const std::string to = i == 0 ? base : base + "." + std::to_string(i);
    // link() fails with EEXIST if the name is taken, where rename() would silently replace the
    // file. The old name is removed only once the new one exists.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (!keep) ::unlink(from.c_str());
      return to;
    }
    if (errno == EEXIST && keep && from_ok) {
      bool ok = false;
      // The left operand is evaluated first, so ok is already set when it is tested. A file that
      // cannot be read whole never counts as the copy.
      if (read_small(to, &ok) == content && ok) return to;
      continue;
    }
    if (errno != EEXIST) {
      *err = "cannot move " + from + " aside to " + to + ": " + std::strerror(errno);
      return {};
    }
  }
  *err = "cannot move " + from + " aside: every name up to " + base + ".99 is taken";
  // An empty name tells the caller of the failure.
  return {};
}

std::string utc_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  // Names made within the same second can coincide; the numbered suffixes of rename_aside() then
  // keep them apart.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A whole file of at most the largest valid retain file, without following links.
std::vector<uint8_t> read_small(const std::string& path, bool* ok) {
  *ok = false;
  std::vector<uint8_t> out;
  // Without O_NONBLOCK, opening a named pipe would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) <= retain_format::kMaxFile) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
      if (r < 0 && errno == EINTR) continue;
      // A file that became shorter ends the loop early, and the size comparison then reports it as
      // not read.
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    *ok = got == out.size();
  }
  ::close(fd);
  return out;
}

// Does not jump when the wall clock is set. 2 s and 500000 ns give 2000500.
uint64_t monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// kError stops open(), while a kBad file can be moved aside and the start goes on.
enum class FileState { kMissing, kValid, kBad, kError };

struct Generation {
  FileState state = FileState::kMissing;
  std::string why;  // kBad: the failed check; kError: the system error
  RetainGeneration gen;
  std::vector<uint8_t> raw_bytes;  // kBad: the file, for the raw form's second chance
};

// Reads one generation without following links or blocking on special files.
Generation read_generation(const std::string& path, const RetainLayout& layout) {
  Generation g;
  g.gen.path = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // No file is a normal state, the one a Generation starts in.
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
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  // A file larger than any valid one is judged by its header and its real size alone.
  std::vector<uint8_t> bytes(static_cast<size_t>(
      file_size <= retain_format::kMaxFile ? file_size : retain_format::kHeaderSize));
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
  // A file that became shorter leaves fewer bytes than its recorded size, which lets decode()
  // report the change.
  bytes.resize(got);
  const retain_format::Decoded d =
      retain_format::decode(bytes.data(), bytes.size(), std::max<uint64_t>(file_size, got));
  if (!d.ok()) {
    g.state = FileState::kBad;
    g.why = d.error;
    // The bare storage of the host's earliest form: its first 8 bytes are the identifier.
    uint64_t id = 0;
    if (bytes.size() >= 8) std::memcpy(&id, bytes.data(), 8);
    // The state stays kBad and only the form marks the file as a candidate. It must have been read
    // whole, must lack the magic and must start with a nonzero identifier. If the image's layout
    // needs 200 bytes, a file of 120 with the same identifier is no candidate, but one with
    // another identifier still is.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), retain_format::kMagic, 4) != 0 && id != 0 &&
        bytes.size() == file_size && file_size <= retain_format::kMaxPayload &&
        !(id == layout.id && file_size < layout.extent)) {
      g.gen.form = retain_format::Form::kRaw;
      g.gen.layout_id = id;
      g.gen.payload = std::move(bytes);
    }
    return g;
  }
  // The checksum proves only that the file is as it was written. With the same layout, it must
  // also reach as far as the image's items do.
  if (d.header.layout_id == layout.id && d.header.payload_length < layout.extent) {
    g.state = FileState::kBad;
    g.why = "payload of " + std::to_string(d.header.payload_length) +
            " bytes is too short for the image's layout, which needs " +
            std::to_string(layout.extent);
    return g;
  }
  g.state = FileState::kValid;
  g.gen.form = d.form;
  g.gen.layout_id = d.header.layout_id;
  g.gen.sequence = d.header.sequence;
  g.gen.layout = d.layout;
  // Copied, because the decoded payload points into a buffer that ends with this function.
  g.gen.payload.assign(d.payload, d.payload + d.header.payload_length);
  return g;
}

// Accepts the range only as std::to_string prints an unsigned 64-bit number: 1 to 20 digits and no
// leading zero, except for a lone 0.
bool all_digits(const std::string& s, size_t from, size_t to) {
  if (from >= to || to - from > 20) return false;
  if (s[from] == '0' && to - from > 1) return false;
  for (size_t i = from; i < to; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

int RetainStore::read(uint32_t offset, uint32_t size, void* data) {
  if (data == nullptr && size != 0) return kBadArgument;
  std::lock_guard lock(mutex_);
  // Added in 64 bits, so a large offset cannot wrap round to a small one.
  if (uint64_t{offset} + size > bytes_.size()) return kOutOfRange;
  if (size != 0) std::memcpy(data, bytes_.data() + offset, size);
  return 0;
}

int RetainStore::write(uint32_t offset, uint32_t size, const void* data) {
  if (data == nullptr && size != 0) return kBadArgument;
  std::lock_guard lock(mutex_);
  if (uint64_t{offset} + size > bytes_.size()) return kOutOfRange;
  // Writing bytes that are already there does not mark the store as changed, so an update without
  // new values causes no save.
  if (size != 0 && std::memcmp(bytes_.data() + offset, data, size) != 0) {
    std::memcpy(bytes_.data() + offset, data, size);
    dirty_ = true;
  }
  // The change stays marked until the outermost commit.
  if (batch_depth_ > 0) return 0;
  // After a failed save the store is behind the memory, so even a write that changes nothing asks
  // for another try.
  if (!dirty_ && !behind()) return 0;
  dirty_ = false;
  return persist();
}

void RetainStore::begin_batch() {
  std::lock_guard lock(mutex_);
  ++batch_depth_;
}

// Batches nest: only the commit that brings the depth to 0 can request a save, and the inner ones
// return 0. A commit without a batch leaves the depth at 0.
int RetainStore::commit() {
  std::lock_guard lock(mutex_);
  if (batch_depth_ > 0) --batch_depth_;
  // The writer may be waiting to take its copy.
  if (batch_depth_ == 0) batch_ended_.notify_all();
  if (batch_depth_ > 0 || (!dirty_ && !behind())) return 0;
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

// Clears first and grows if needed but never shrinks: 60 bytes put into a storage of 100 leave
// bytes 60 to 99 zero. The store is not marked as changed.
void RetainStore::assign(const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  std::fill(bytes_.begin(), bytes_.end(), 0);
  if (bytes.size() > bytes_.size()) bytes_.resize(bytes.size());
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

int ProbeRetainStore::write(uint32_t offset, uint32_t size, const void* data) {
  const int r = RetainStore::write(offset, size, data);
  if (r == 0) {
    // The extent is the end of the furthest accepted write: writing 4 bytes at 8 and then 2 at 20
    // brings it to at least 22.
    extent_ = std::max(extent_, offset + size);
    writes_.emplace_back(offset, size);
  }
  return r;
}

uint64_t ProbeRetainStore::layout_id() const {
  uint64_t id = 0;
  std::vector<uint8_t> b = snapshot();
  // Little-endian, as in the file header; bytes that a short store lacks count as zero.
  for (size_t i = 0; i < 8 && i < b.size(); ++i) id |= uint64_t{b[i]} << (8 * i);
  return id;
}

FileRetainStore::FileRetainStore(std::string path, uint32_t size)
    : RetainStore(size), path_(std::move(path)), dir_(directory_of(path_)) {}

FileRetainStore::~FileRetainStore() { close(); }

// The writer ends first, since it still syncs through dir_fd_ and its last save must happen under
// the file lock. Resetting the descriptors makes a second call harmless, such as the destructor's
// after an explicit close.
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

// FILE.tmp-<pid>-<counter>, as temp_name() makes them, and nothing else.
bool FileRetainStore::is_temp_name(const std::string& n) const {
  // For a FILE named r.bin, "r.bin.tmp-412-7" matches, while "r.bin.tmp-0-7", "r.bin.tmp-412-07"
  // and "r.bin.tmp-412-7x" do not. The strictness matters because open() deletes what matches.
  const std::string prefix = base_of(path_) + ".tmp-";
  if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t dash = n.find('-', prefix.size());
  if (dash == std::string::npos) return false;
  return all_digits(n, prefix.size(), dash) && n[prefix.size()] != '0' &&
         all_digits(n, dash + 1, n.size());
}

// An interval of 0 lets every requested save start at once. An empty clock selects the monotonic
// one.
void FileRetainStore::set_save_interval(uint64_t interval_us, Clock clock) {
  std::lock_guard w(wmutex_);
  interval_us_ = interval_us;
  clock_ = clock ? std::move(clock) : Clock(&monotonic_us);
}

void FileRetainStore::clock_moved() {
  std::lock_guard w(wmutex_);
  // The writer sleeps in real time, so after a jump of a substituted clock it has to be woken to
  // compare the times again.
  wake_.notify_all();
}

// Returns 0 with the storage filled or fresh, or kIoError with the reason in error_. It works on
// the storage without taking mutex_, so no other thread may use the store yet. With strict set, a
// generation that is damaged or cannot be recovered refuses the start and stays where it is.
int FileRetainStore::open(const RetainLayout& layout, bool strict, const Judge& judge) {
  refused_strict_ = false;
  notices_.clear();
  table_ = layout.table;
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) {
    error_ = sys_error("cannot use retain directory", dir_);
    return kIoError;
  }
  if (!S_ISDIR(st.st_mode)) {
    error_ = "retain directory " + dir_ + " is not a directory";
    return kIoError;
  }
  if (::access(dir_.c_str(), X_OK) != 0) {
    error_ = "retain directory " + dir_ + " has no search permission: " + std::strerror(errno);
    return kIoError;
  }
  if (::access(dir_.c_str(), W_OK) != 0) {
    error_ = sys_error("retain directory is not writable:", dir_);
    return kIoError;
  }
  for (const std::string& p : {path_, prev_path()}) {
    // lstat() looks at the name itself, so a symbolic link is refused instead of followed.
    if (::lstat(p.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        error_ = "retain file " + p + " is " + file_kind(st.st_mode) + ", not a regular file";
        return kIoError;
      }
    } else if (errno != ENOENT) {
      error_ = sys_error("cannot use retain file", p);
      return kIoError;
    }
  }
  const std::string lock_file = lock_path();
  lock_fd_ =
      ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) {
    error_ = sys_error("cannot open the retain lock file", lock_file);
    return kIoError;
  }
  if (::fstat(lock_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ =
        "retain lock file " + lock_file + " is " + file_kind(st.st_mode) + ", not a regular file";
    ::close(lock_fd_);
    lock_fd_ = -1;
    return kIoError;
  }
  // LOCK_NB fails at once if another process has the lock. The lock belongs to the open
  // descriptor, so it lasts until close() and also goes when the process is killed.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    error_ =
        errno == EWOULDBLOCK
            ? "retain file " + path_ + " is in use by another plc-host (it holds " + lock_file + ")"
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
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (!is_temp_name(n)) continue;
      // A file that cannot be removed is passed over; create_temp() steps past names that are
      // taken.
      if (::unlinkat(dir_fd_, n.c_str(), 0) == 0) {
        notices_.push_back("removed the stale temporary file " + dir_ + "/" + n);
      }
    }
    ::closedir(d);
  }

  // Both generations are read before anything is moved, so a system error on either one stops the
  // start with the files untouched.
  Generation gens[2] = {read_generation(path_, layout), read_generation(prev_path(), layout)};
  gens[1].gen.is_prev = true;
  for (Generation& g : gens) {
    if (g.state == FileState::kError) {
      error_ = g.why;
      return kIoError;
    }
  }
  std::vector<std::string> why_not;  // per generation not loaded, for the start notice
  auto set_aside_damaged = [&](Generation& g) -> bool {
    if (strict) {
      error_ = "retain file " + g.gen.path + " is damaged: " + g.why +
               "; not starting, the file is left as it is";
      refused_strict_ = true;
      return false;
    }
    std::string err;
    const std::string moved = rename_aside(g.gen.path, g.gen.path + ".bad-" + utc_stamp(), &err);
    if (moved.empty()) {
      error_ = "retain file " + g.gen.path + " is damaged: " + g.why + "; " + err;
      return false;
    }
    notices_.push_back("retain file " + g.gen.path + " is damaged: " + g.why + "; moved aside to " +
                       moved);
    why_not.push_back(g.gen.path + " was damaged");
    return true;
  };
  // A damaged file goes at once, unless it may be the bare storage of the earliest form,
  // which only the image can tell.
  for (Generation& g : gens) {
    if (g.state == FileState::kBad && g.gen.form != retain_format::Form::kRaw &&
        !set_aside_damaged(g)) {
      return kIoError;
    }
  }
  std::vector<Generation*> order;
  for (Generation& g : gens) {
    if (g.state == FileState::kValid ||
        (g.state == FileState::kBad && g.gen.form == retain_format::Form::kRaw)) {
      order.push_back(&g);
    }
  }
  // Newest first; the bare storage has no sequence and is older than any header.
  std::stable_sort(order.begin(), order.end(), [](const Generation* a, const Generation* b) {
    const bool ra = a->gen.form == retain_format::Form::kRaw;
    const bool rb = b->gen.form == retain_format::Form::kRaw;
    // If just one of the two is bare storage, a goes first exactly when b is the bare one. With
    // equal sequences the stable sort keeps FILE ahead of FILE.prev.
    if (ra != rb) return rb;
    return !ra && retain_format::newer(a->gen.sequence, b->gen.sequence);
  });

  std::fill(bytes_.begin(), bytes_.end(), 0);
  // Taken before loading, because assign() may enlarge the storage.
  const size_t storage_size = bytes_.size();
  Generation* chosen = nullptr;
  bool unrecoverable = false;  // a valid generation of a layout the image cannot recover
  std::vector<std::pair<Generation*, std::string>> rejected;
  std::string how;
  for (Generation* g : order) {
    RetainVerdict v;
    if (g->gen.layout_id == 0) {
      v.why_not =
          "holds layout 0000000000000000, which no image writes (it reads as fresh "
          "storage)";
    } else if (judge) {
      // With a judge, this function copies nothing into the storage itself and relies on the
      // verdict alone. Without one, only the image's own layout is accepted.
      v = judge(g->gen);
    } else if (g->gen.layout_id == layout.id) {
      assign(g->gen.payload);
      v.recovered = true;
    } else {
      v.why_not = "holds layout " + retain_format::hex64(g->gen.layout_id) +
                  ", which the image (layout " + retain_format::hex64(layout.id) +
                  ") cannot recover";
    }
    if (v.recovered) {
      chosen = g;
      how = v.how;
      break;
    }
    // Removes whatever the rejected attempt left, so the next generation starts from zeros.
    std::fill(bytes_.begin(), bytes_.end(), 0);
    rejected.emplace_back(g, v.why_not);
    if (g->gen.form != retain_format::Form::kRaw) unrecoverable = true;
  }
  // Files are moved only after the choice is made. In strict mode a rejected generation stops the
  // start even if the other one was recovered.
  for (auto& [g, why] : rejected) {
    if (g->gen.form == retain_format::Form::kRaw) {
      if (!set_aside_damaged(*g)) return kIoError;
      continue;
    }
    if (strict) {
      error_ =
          "retain file " + g->gen.path + " " + why + "; not starting, the file is left as it is";
      refused_strict_ = true;
      return kIoError;
    }
    std::string err;
    const std::string kept =
        rename_aside(g->gen.path, path_ + "." + retain_format::hex64(g->gen.layout_id), &err);
    if (kept.empty()) {
      error_ = err;
      return kIoError;
    }
    notices_.push_back("retain file " + g->gen.path + " " + why + "; kept as " + kept);
    why_not.push_back(g->gen.path + " (save " + std::to_string(g->gen.sequence) + ") " + why +
                      ", kept as " + kept);
  }
  // Damaged bare storage that no generation was offered for (nothing newer was recovered).
  for (Generation* g : order) {
    // Bare storage sorts last, so it gets here when a generation before it was chosen.
    if (g != chosen && g->state == FileState::kBad &&
        std::find_if(rejected.begin(), rejected.end(),
                     [g](const auto& r) { return r.first == g; }) == rejected.end()) {
      if (!set_aside_damaged(*g)) return kIoError;
    }
  }

  if (chosen == nullptr) {
    std::fill(bytes_.begin(), bytes_.end(), 0);
    const bool none = gens[0].state == FileState::kMissing && gens[1].state == FileState::kMissing;
    notices_.push_back(none ? "retain file " + path_ +
                                  " does not exist yet: fresh retained values; it is created at "
                                  "the first save"
                       : !unrecoverable ? "no valid retain generation left: fresh retained values"
                                        : "no retain generation this image can recover: fresh "
                                          "retained values");
    std::lock_guard w(wmutex_);
    // Without a FILE there is nothing to rotate, and write_generation() then skips that step.
    rotate_ = true;
    return 0;
  }
  RetainGeneration& c = chosen->gen;
  if (c.payload.size() > storage_size) {
    notices_.push_back("retain file " + c.path + " holds " + std::to_string(c.payload.size()) +
                       " bytes, more than the storage size " + std::to_string(storage_size) +
                       "; the storage keeps all of them");
  }
  // Another layout's values are kept as they were until a later version may want them.
  if (c.layout_id != layout.id) {
    // The copy is a second link to the same file. Later saves put a new file under the name FILE
    // instead of changing the old one, so the copy keeps its contents.
    std::string err;
    const std::string kept =
        rename_aside(c.path, path_ + "." + retain_format::hex64(c.layout_id), &err, true);
    if (kept.empty()) {
      error_ = err;
      return kIoError;
    }
    notices_.push_back("kept a copy of " + c.path + " (layout " +
                       retain_format::hex64(c.layout_id) + ") as " + kept +
                       " before the first save");
  }
  if (c.form != retain_format::Form::kCurrent) {
    const char* what = c.form == retain_format::Form::kRaw
                           ? " is in the earlier headerless format"
                           : " is in format 1, whose checksum is not the standard CRC-32C";
    std::string err;
    const retain_format::Layout keep_table = table_;
    // The table in the file must describe the payload next to it. For another layout that is the
    // table that came with it, which is empty in the older forms.
    if (c.layout_id != layout.id) table_ = c.layout;
    // Same sequence, same path and no rotation: this converts the generation and is not a new
    // save. A failure costs only a notice, since the values are already loaded.
    const int w = write_generation(c.payload, c.sequence, false, c.path, &err);
    table_ = keep_table;
    notices_.push_back(w == 0 ? "retain file " + c.path + what +
                                    ": loaded once and rewritten in format 2"
                              : "retain file " + c.path + what +
                                    ": loaded; rewriting it in format 2 failed (" + err + ")");
  }
  for (Generation* g : order) {
    if (g != chosen && g->state == FileState::kValid &&
        std::find_if(rejected.begin(), rejected.end(),
                     [g](const auto& r) { return r.first == g; }) == rejected.end()) {
      // Equal sequences: a save was killed after FILE.prev became a second name of FILE.
      why_not.push_back(
          g->gen.path +
          (g->gen.sequence == c.sequence ? " holds the same save (" : " is older (save ") +
          std::to_string(g->gen.sequence) + ")");
    }
  }
  std::string line =
      c.is_prev ? "loaded the previous generation " + c.path : "loaded retain file " + c.path;
  line += c.form == retain_format::Form::kRaw ? " (headerless)"
                                              : " (save " + std::to_string(c.sequence) + ")";
  if (!how.empty()) line += ", " + how;
  if (c.is_prev && gens[0].state == FileState::kMissing) why_not.push_back(path_ + " is missing");
  for (const std::string& w : why_not) line += "; " + w;
  notices_.push_back(line);
  // The disk holds another layout than the storage now does: the first update saves, even
  // when it writes what recovery already put there.
  if (c.layout_id != layout.id) dirty_ = true;
  loaded_from_ = c.path;
  loaded_layout_ = c.layout_id;
  loaded_sequence_ = c.sequence;
  std::lock_guard w(wmutex_);
  // The next save counts on from here: after loading save 41 the writer stores 42.
  sequence_ = c.sequence;
  // If FILE.prev was loaded, the first save must not rotate, or an older FILE still in place would
  // replace the very generation just loaded.
  rotate_ = !c.is_prev;
  return 0;
}

int FileRetainStore::persist() {
  // Only a flag and a wake-up on the caller's path; the writer takes the copy.
  std::lock_guard w(wmutex_);
  // Several requests before the writer wakes merge into one save, which takes the memory as it is
  // by then.
  has_pending_ = true;
  if (!writer_.joinable()) writer_ = std::thread(&FileRetainStore::writer_loop, this);
  wake_.notify_one();
  // The result is that of the last finished save, as this one has not run yet. A disk error
  // therefore shows up in a later call.
  return failed_ ? kIoError : 0;
}

bool FileRetainStore::behind() const {
  std::lock_guard w(wmutex_);
  return failed_;
}

// Holds wmutex_ except while it waits, copies and writes the file. It ends only when asked to stop
// with no save pending.
void FileRetainStore::writer_loop() {
  std::unique_lock w(wmutex_);
  for (;;) {
    wake_.wait(w, [this] { return has_pending_ || stopping_; });
    if (!has_pending_) return;
    // Coalesce: a save begins no sooner than the interval after the last one began.
    while (interval_us_ != 0 && saved_once_ && urgent_ == 0 && !stopping_) {
      // With an interval of 5000000, a last start at 12000000 and the time now 14000000, the save
      // is due at 17000000 and the wait lasts up to 3000000 microseconds. The first save, a flush
      // and a stop skip the wait. Each wake-up works out the time anew.
      const uint64_t now = clock_();
      const uint64_t due = last_start_us_ + interval_us_;
      if (now >= due) break;
      wake_.wait_for(w, std::chrono::microseconds(due - now));
    }
    // Cleared before the copy is taken: a write that comes later sets it again and gets its own
    // save, so no change is lost.
    has_pending_ = false;
    writing_ = true;
    if (clock_) last_start_us_ = clock_();
    saved_once_ = true;
    // A failed save uses up its number too: if 42 fails, the next try is 43.
    const uint64_t seq = ++sequence_;
    const bool rotate = rotate_;
    // persist() runs with mutex_ held and takes wmutex_. Keeping wmutex_ while waiting for mutex_
    // below could deadlock with it.
    w.unlock();
    {
      std::unique_lock lock(mutex_);
      // Waiting for the depth to reach 0 keeps a half-written batch out of the file.
      batch_ended_.wait(lock, [this] { return batch_depth_ == 0; });
      // Only the copy is made under mutex_, so tasks that write retained values do not wait for
      // the disk.
      payload_.assign(bytes_.begin(), bytes_.end());
    }
    std::string err;
    const uint64_t began = monotonic_us();
    const int r = write_generation(payload_, seq, rotate, path_, &err);
    const uint64_t took = monotonic_us() - began;
    w.lock();
    longest_save_us_ = std::max(longest_save_us_, took);
    writing_ = false;
    // The writer does not retry by itself: the next write or commit sees the flag through behind()
    // and requests a save.
    failed_ = r != 0;
    if (r != 0) {
      save_error_ = err;
    } else {
      ++persist_count_;
      // Now FILE is a good generation worth keeping as FILE.prev. After a failure the earlier
      // setting stays.
      rotate_ = true;
    }
    done_.notify_all();
  }
}

int FileRetainStore::create_temp(std::string* tmp, std::string* err) {
  // Never a name that exists, never through a link: a file planted under a temporary name
  // only costs a try, and a bounded number of them.
  constexpr int kTries = 16;
  std::string first;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    uint64_t n;
    {
      std::lock_guard w(wmutex_);
      n = next_temp_++;
    }
    *tmp = temp_name(n);
    if (attempt == 0) first = *tmp;
    const int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      *err = sys_error("cannot create the temporary retain file", *tmp);
      return -1;
    }
  }
  *err = "cannot create a temporary retain file: the " + std::to_string(kTries) + " names " +
         first + " to " + *tmp + " are all taken by files this host did not create";
  return -1;
}

// Builds the new generation under a temporary name and then renames it over the target, so a kill
// at any point leaves either the old or the new file under that name, never a partial one. Names
// are drawn under wmutex_, so the caller must not hold it.
int FileRetainStore::write_generation(const std::vector<uint8_t>& payload, uint64_t sequence,
                                      bool rotate, const std::string& target, std::string* err) {
  std::string tmp;
  const int fd = create_temp(&tmp, err);
  if (fd < 0) return kIoError;
  const std::vector<uint8_t> file =
      retain_format::encode(payload.data(), payload.size(), sequence, table_);
  if (!write_all(fd, file.data(), file.size())) {
    *err = sys_error("cannot write", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return kIoError;
  }
  // The data must be on disk before the rename; otherwise a power loss could leave the final name
  // on a file without its contents.
  if (::fsync(fd) != 0) {
    *err = sys_error("cannot fsync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return kIoError;
  }
  ::close(fd);
  struct stat st {};
  struct stat prev_st {};
  // After a save killed between its renames FILE.prev already names FILE's generation (and
  // a rename between two names of one file would do nothing).
  const bool prev_is_file = ::lstat(prev_path().c_str(), &prev_st) == 0 &&
                            ::lstat(path_.c_str(), &st) == 0 && prev_st.st_ino == st.st_ino &&
                            prev_st.st_dev == st.st_dev;
  if (rotate && !prev_is_file && ::lstat(path_.c_str(), &st) == 0) {
    // FILE.prev becomes a second name of FILE's generation; FILE itself never goes away.
    std::string link_name;
    int r = -1;
    // Only a name that is taken is worth another try, and 16 is the limit here as well.
    for (int attempt = 0; attempt < 16 && r != 0; ++attempt) {
      uint64_t n;
      {
        std::lock_guard w(wmutex_);
        n = next_temp_++;
      }
      link_name = temp_name(n);
      r = ::link(path_.c_str(), link_name.c_str());
      if (r != 0 && errno != EEXIST) break;
    }
    // The rename is tried only if the link was made, and it replaces the older FILE.prev in one
    // step.
    if (r != 0 || ::rename(link_name.c_str(), prev_path().c_str()) != 0) {
      *err = "cannot keep " + path_ + " as " + prev_path() + ": " + std::strerror(errno);
      if (r == 0) ::unlink(link_name.c_str());
      ::unlink(tmp.c_str());
      return kIoError;
    }
    struct stat left {};
    if (::lstat(link_name.c_str(), &left) == 0 && left.st_ino == st.st_ino &&
        left.st_dev == st.st_dev) {
      ::unlink(link_name.c_str());  // FILE.prev became a name of FILE meanwhile
    }
  }
  // At this point, after a rotation, FILE.prev and FILE name the same generation, the state open()
  // reports as holding the same save.
  if (rotation_hook_) rotation_hook_();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    *err = "cannot rename " + tmp + " to " + target + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return kIoError;
  }
  // The renames are durable only once the directory is.
  if (dir_fd_ >= 0 && ::fsync(dir_fd_) != 0) {
    *err = sys_error("cannot fsync the retain directory", dir_);
    // The new file is already in place, but the save counts as failed, so a later write or commit
    // saves again.
    return kIoError;
  }
  return 0;
}

int FileRetainStore::flush() {
  std::unique_lock w(wmutex_);
  // A count and not a flag, so that one flush ending does not bring back the interval wait for
  // another still in progress.
  ++urgent_;
  wake_.notify_all();
  // Both conditions are needed: the pending flag is cleared as soon as a save begins, long before
  // the file is written. With nothing to save, this returns at once.
  done_.wait(w, [this] { return !has_pending_ && !writing_; });
  --urgent_;
  return failed_ ? kIoError : 0;
}

std::string FileRetainStore::last_error() const {
  std::lock_guard w(wmutex_);
  // The stored text stays after a later success, so the flag decides whether it still applies.
  return failed_ ? save_error_ : std::string();
}

uint64_t FileRetainStore::longest_save_us() const {
  std::lock_guard w(wmutex_);
  return longest_save_us_;
}

bool FileRetainStore::save_pending() const {
  std::lock_guard w(wmutex_);
  // False as soon as the writer takes up the request, even though the file may still be in the
  // making; flush() waits for the end.
  return has_pending_;
}

uint64_t FileRetainStore::persist_count() const {
  std::lock_guard w(wmutex_);
  return persist_count_;
}

// The join happens without wmutex_, which the writer needs to finish. An open batch must be
// committed first, or a pending save waits for its end and this call waits with it.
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

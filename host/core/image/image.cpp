#include "core/image/image.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/describe.h"
#include "core/image/image_checks.h"

namespace plc::host {
namespace {

// Far above any image for the controller's 192 KiB RAM window, far below anything that
// would make the copy or clear run wild on a corrupted header.
constexpr uintptr_t kMaxSectionBytes = 64u * 1024u * 1024u;
// Upper bound for each of mem_i, mem_m and mem_q as declared by the header.
constexpr uint32_t kMaxAreaBytes = 16u * 1024u * 1024u;

// Checked before the read buffer is allocated; it also bounds the manifest, which goes through the
// same reader.
constexpr size_t kMaxImageBytes = 256u * 1024u * 1024u;

// With working directory /opt/plc, "app.so" becomes "/opt/plc/app.so". If the directory cannot be
// read the result is "./app.so", which still contains the slash dlopen needs.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> cwd(4096);
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return "./" + path;
  return std::string(cwd.data()) + "/" + path;
}

// Reads the whole file without blocking on a FIFO; empty message on success.
std::string read_image_file(const std::string& path, std::vector<uint8_t>* bytes) {
  // O_NONBLOCK makes opening a FIFO for reading return at once instead of waiting for a writer.
  // O_CLOEXEC keeps the descriptor out of programs the process may execute.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open: ") + std::strerror(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxImageBytes) {
    ::close(fd);
    return "larger than " + std::to_string(kMaxImageBytes) + " bytes";
  }
  bytes->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // A read may deliver less than asked, so this continues at `got` until the size reported by
  // fstat is reached; an interrupted read is simply repeated.
  while (got < bytes->size()) {
    const ssize_t r = ::read(fd, bytes->data() + got, bytes->size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const std::string why = std::string("cannot read: ") + std::strerror(errno);
      ::close(fd);
      return why;
    }
    // End of file before the expected size means the file shrank since fstat. The resize after the
    // loop then drops the unread tail, so later checks see only bytes that were really read.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  bytes->resize(got);
  return {};
}

// Empty when the manifest matches (or there is none: *verified stays false).
std::string check_manifest(const std::string& path, const std::vector<uint8_t>& bytes,
                           bool* verified) {
  const std::string mpath = path + ".manifest";
  std::vector<uint8_t> raw;
  struct stat st {};
  // Only a manifest that is not there at all is absent; one that is there but cannot be
  // reached (a link to nothing, a link loop, no permission) is an error.
  if (::lstat(mpath.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return "manifest " + mpath + ": cannot open: " + std::strerror(errno);
  }
  if (::stat(mpath.c_str(), &st) != 0) {
    return "manifest " + mpath + ": cannot open: " + std::strerror(errno);
  }
  if (!S_ISREG(st.st_mode)) return "manifest " + mpath + " is " + file_kind(st.st_mode);
  if (std::string why = read_image_file(mpath, &raw); !why.empty()) {
    return "manifest " + mpath + ": " + why;
  }
  ImageManifest m;
  if (std::string why = parse_image_manifest(std::string(raw.begin(), raw.end()), &m);
      !why.empty()) {
    return "manifest " + mpath + ": " + why;
  }
  if (m.size != bytes.size()) {
    return "does not match its manifest " + mpath + " (size " + std::to_string(bytes.size()) +
           ", the manifest says " + std::to_string(m.size) + ")";
  }
  if (image_digest_available()) {
    const std::string digest = sha256_hex(bytes.data(), bytes.size());
    if (digest != m.sha256) {
      return "does not match its manifest " + mpath + " (sha256 " + digest +
             ", the manifest says " + m.sha256 + ")";
    }
    *verified = true;
  }
  return {};
}

// The folder on the way to `path` the caller may not search, or empty.
std::string unsearchable_folder(const std::string& path) {
  const std::string abs = absolute(path);
  for (size_t at = abs.find('/', 1); at != std::string::npos; at = abs.find('/', at + 1)) {
    const std::string dir = abs.substr(0, at);
    if (::access(dir.c_str(), X_OK) != 0 && errno == EACCES) return dir;
  }
  return {};
}

// What stands between the caller and the image file at `path`, as the system says it.
ImageLoadResult path_error(const std::string& path, int err) {
  if (err == ENOENT) return {ImageError::kFileMissing, "image file not found: " + path};
  std::string why = std::strerror(err);
  if (err == EACCES) {
    if (std::string dir = unsearchable_folder(path); !dir.empty()) {
      why += " (no search permission on the folder " + dir + ")";
    }
  }
  return {ImageError::kOpenFailed, "cannot load image " + path + ": " + why};
}

int64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// The child's output, indented under the host's own message.
std::string indented(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (nl > at) out += "\n    " + text.substr(at, nl - at);
    at = nl + 1;
  }
  return out;
}

constexpr size_t kMaxTrialOutput = 4096;

// Loads the file in a child process first. The child writes its verdict into a pipe when
// dlopen returns ('L' for a handle, 'E' and dlerror's text for none); its exit status says
// nothing, since a constructor of the image may end the process with any status. Empty when
// the child's dlopen returned a handle; *dl_error is set when it returned none.
std::string trial_load(const std::string& path, int timeout_ms, std::string* dl_error) {
  int verdict[2];
  int output[2];
  if (::pipe2(verdict, O_CLOEXEC) != 0) {
    return std::string("cannot start the trial load: ") + std::strerror(errno);
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    const std::string why = std::string("cannot start the trial load: ") + std::strerror(errno);
    ::close(verdict[0]);
    ::close(verdict[1]);
    return why;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const std::string why = std::string("cannot start the trial load: ") + std::strerror(errno);
    for (int fd : {verdict[0], verdict[1], output[0], output[1]}) ::close(fd);
    return why;
  }
  if (pid == 0) {
    // The crash itself is the answer: no handler (a sanitizer's, say) should turn it into
    // a report and an exit status.
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE}) ::signal(sig, SIG_DFL);
    ::dup2(output[1], STDERR_FILENO);
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    char msg[512];
    size_t n = 0;
    if (h != nullptr) {
      msg[n++] = 'L';
    } else {
      const char* why = ::dlerror();
      msg[n++] = 'E';
      for (const char* p = why != nullptr ? why : "unknown error"; *p != 0 && n < sizeof msg; ++p) {
        msg[n++] = *p;
      }
    }
    (void)!::write(verdict[1], msg, n);
    ::_exit(0);  // no finalizer of the image runs here
  }
  ::close(verdict[1]);
  ::close(output[1]);
  std::string said;
  std::string wrote;
  bool verdict_open = true;
  bool output_open = true;
  bool exited = false;
  int status = 0;
  const int64_t deadline = now_ms() + timeout_ms;
  // Polled in short steps: a process the image started may hold the pipes open after the
  // child itself has ended.
  while (!exited) {
    pollfd fds[2];
    nfds_t n = 0;
    if (verdict_open) fds[n++] = {verdict[0], POLLIN, 0};
    if (output_open) fds[n++] = {output[0], POLLIN, 0};
    const int r = n == 0 ? 0 : ::poll(fds, n, 20);
    for (nfds_t i = 0; r > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[1024];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      const bool is_verdict = fds[i].fd == verdict[0];
      if (got <= 0) {
        (is_verdict ? verdict_open : output_open) = false;
        continue;
      }
      std::string& into = is_verdict ? said : wrote;
      const size_t room = kMaxTrialOutput - std::min(kMaxTrialOutput, into.size());
      into.append(buf, std::min(static_cast<size_t>(got), room));
    }
    if (n == 0) ::usleep(1000);
    // Never a blocking wait: a child that closed its pipes may still hang.
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) exited = true;
    if (w < 0 && errno != EINTR) {
      ::close(verdict[0]);
      ::close(output[0]);
      return std::string("trial load lost: ") + std::strerror(errno);
    }
    if (!exited && now_ms() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ::close(verdict[0]);
      ::close(output[0]);
      char secs[32];
      std::snprintf(secs, sizeof secs, "%g", timeout_ms / 1000.0);
      return std::string("the trial load did not finish within ") + secs +
             " s (the dynamic loader or a constructor of the image hangs): the file is damaged" +
             indented(wrote);
    }
  }
  // Whatever the child left in the pipes once it ended.
  for (int fd : {verdict[0], output[0]}) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string& into = fd == verdict[0] ? said : wrote;
    char buf[1024];
    ssize_t got;
    while (into.size() < kMaxTrialOutput && (got = ::read(fd, buf, sizeof buf)) > 0) {
      into.append(buf, static_cast<size_t>(got));
    }
    if (into.size() > kMaxTrialOutput) into.resize(kMaxTrialOutput);
    ::close(fd);
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return "the dynamic loader crashed on it in a trial process (signal " + std::to_string(sig) +
           ", " + ::strsignal(sig) + "): the file is damaged" + indented(wrote);
  }
  if (!said.empty() && said[0] == 'L') return {};
  if (!said.empty() && said[0] == 'E') {
    *dl_error = said.size() > 1 ? said.substr(1) : "unknown error";
    return {};
  }
  return "the trial process exited with status " + std::to_string(WEXITSTATUS(status)) +
         " before dlopen returned (the dynamic loader or a constructor of the image ended it): "
         "the file is damaged" +
         indented(wrote);
}

// State handed through the void* of dl_iterate_phdr. `base` and `name` identify the wanted object;
// `name` is borrowed from the loader's link map, so the handle must stay open during the search.
struct SegmentSearch {
  uintptr_t base;
  const char* name;
  std::vector<ImageSegment> segments;
  bool found = false;
};

// Called once per loaded object: returning 0 moves on to the next, 1 ends the iteration. Base and
// name must both match before segments are recorded.
int collect_segments(dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<SegmentSearch*>(data);
  if (info->dlpi_addr != s->base || info->dlpi_name == nullptr ||
      std::strcmp(info->dlpi_name, s->name) != 0) {
    return 0;
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // A RELRO range is recorded in addition to the PT_LOAD segment that contains it, so one
    // address can fall in two entries, one of them with `relro` set.
    if (ph.p_type != PT_LOAD && ph.p_type != PT_GNU_RELRO) continue;
    ImageSegment seg;
    // Program header addresses are relative to the load base: base 0x70000000 with p_vaddr 0x1000
    // and p_memsz 0x200 gives 0x70001000 up to, not including, 0x70001200. p_memsz also covers the
    // zero-filled part that has no bytes in the file.
    seg.start = info->dlpi_addr + ph.p_vaddr;
    seg.end = seg.start + ph.p_memsz;
    seg.read = (ph.p_flags & PF_R) != 0;
    seg.write = (ph.p_flags & PF_W) != 0;
    seg.exec = (ph.p_flags & PF_X) != 0;
    seg.relro = ph.p_type == PT_GNU_RELRO;
    s->segments.push_back(seg);
  }
  s->found = true;
  return 1;
}

}  // namespace

// Returns an empty string for an acceptable header, otherwise the first problem found. The version
// comes first because the meaning of the other fields depends on it.
std::string check_image_header(const PlcAppAbi& h) {
  if (h.abi_version != PLC_ABI_VERSION) {
    return "unsupported abi_version " + hex32(h.abi_version) + " (expected " +
           hex32(PLC_ABI_VERSION) + ")";
  }
  const auto load = reinterpret_cast<uintptr_t>(h.data_loadaddr);
  const auto start = reinterpret_cast<uintptr_t>(h.data_start);
  const auto end = reinterpret_cast<uintptr_t>(h.data_end);
  const auto bss = reinterpret_cast<uintptr_t>(h.bss_end);
  const auto sstart = reinterpret_cast<uintptr_t>(h.sstart);
  // The order must hold before the sizes are computed: these are unsigned, so an end below its
  // start would wrap to a huge value. Equal bounds pass and mean an empty section.
  if (!(start <= end && end <= bss && bss <= sstart)) {
    return "data bounds out of order (data_start <= data_end <= bss_end <= sstart)";
  }
  if (end - start > kMaxSectionBytes || bss - end > kMaxSectionBytes) {
    return "data or bss larger than " + std::to_string(kMaxSectionBytes) + " bytes";
  }
  if (end != start && (load == 0 || start == 0)) return "initialised data without an address";
  struct Area {
    const char* name;
    const void* ptr;
    uint32_t size;
  };
  const Area areas[] = {{"mem_i", h.mem_i, h.mem_i_size},
                        {"mem_m", h.mem_m, h.mem_m_size},
                        {"mem_q", h.mem_q, h.mem_q_size}};
  for (const Area& a : areas) {
    if (a.size > kMaxAreaBytes) {
      return std::string(a.name) + "_size " + std::to_string(a.size) + " is too large";
    }
    // A null pointer is accepted for an area of size 0, so an image need not provide all three.
    if (a.size != 0 && a.ptr == nullptr) return std::string(a.name) + " is null";
  }
  const void* const entries[] = {reinterpret_cast<const void*>(h.init),
                                 reinterpret_cast<const void*>(h.start),
                                 reinterpret_cast<const void*>(h.stop),
                                 reinterpret_cast<const void*>(h.retain_recover),
                                 reinterpret_cast<const void*>(h.retain_update),
                                 reinterpret_cast<const void*>(h.monitor_reset),
                                 reinterpret_cast<const void*>(h.monitor_set_vars),
                                 reinterpret_cast<const void*>(h.monitor_read_vars),
                                 reinterpret_cast<const void*>(h.monitor_check_force),
                                 reinterpret_cast<const void*>(h.monitor_unforce),
                                 reinterpret_cast<const void*>(h.monitor_find_vars),
                                 reinterpret_cast<const void*>(h.monitor_debug),
                                 reinterpret_cast<const void*>(h.trace_reset),
                                 reinterpret_cast<const void*>(h.trace_set_trigger),
                                 reinterpret_cast<const void*>(h.trace_read_trigger),
                                 reinterpret_cast<const void*>(h.trace_add_var),
                                 reinterpret_cast<const void*>(h.trace_capture)};
  // The reported number is the zero-based position in the table above: a null `stop` gives "entry
  // 2". Reordering the table changes what the message refers to.
  for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
    if (entries[i] == nullptr) return "entry " + std::to_string(i) + " of the header is null";
  }
  return {};
}

Image::~Image() { unload(); }

ImageLoadResult Image::load(const std::string& path, const ImageLoadOptions& options) {
  unload();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path_error(path, errno);
  if (!S_ISREG(st.st_mode)) {
    return {ImageError::kNotRegular,
            "image " + path + " is " + file_kind(st.st_mode) + ", not a regular file"};
  }
  // The file itself, not a link to it: its manifest lies beside it, and dlopen takes a name
  // with a slash as a path instead of searching for a library.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path_error(path, errno);
  const std::string file = real;
  std::free(real);
  std::vector<uint8_t> bytes;
  if (std::string why = read_image_file(file, &bytes); !why.empty()) {
    return {ImageError::kOpenFailed, "cannot load image " + path + ": " + why};
  }
  if (std::string why = check_elf_file(bytes.data(), bytes.size()); !why.empty()) {
    return {ImageError::kDamaged, "damaged image " + path + ": " + why};
  }
  bool verified = false;
  if (options.verify_manifest) {
    if (std::string why = check_manifest(file, bytes, &verified); !why.empty()) {
      return {ImageError::kDamaged, "image " + path + " " + why};
    }
  }
  // A resident copy (another Image, or one whose unload did not take) would hand us its
  // current state instead of the image's initial one.
  if (void* resident = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    ::dlclose(resident);
    return {ImageError::kAlreadyLoaded, "image is already loaded in this process: " + path};
  }
  if (!verified) {
    std::string dl_error;
    if (std::string why = trial_load(file, options.trial_timeout_ms, &dl_error); !why.empty()) {
      return {ImageError::kDamaged, "damaged image " + path + ": " + why};
    }
    if (!dl_error.empty()) {
      return {ImageError::kOpenFailed, "cannot load image " + path + ": " + dl_error};
    }
  }
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return {ImageError::kOpenFailed,
            "cannot load image " + path + ": " + (why != nullptr ? why : "unknown error")};
  }
  ::dlerror();
  const void* symbol = ::dlsym(handle, "plc_app");
  if (symbol == nullptr) {
    ::dlclose(handle);
    return {ImageError::kNotAnImage, "not a PLC image (no plc_app symbol): " + path};
  }
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    ::dlclose(handle);
    return {ImageError::kBadHeader, "cannot find the segments of image " + path};
  }
  SegmentSearch search{static_cast<uintptr_t>(map->l_addr), map->l_name, {}};
  ::dl_iterate_phdr(&collect_segments, &search);
  if (!search.found) {
    ::dlclose(handle);
    return {ImageError::kBadHeader, "cannot find the segments of image " + path};
  }
  // The symbol's value is whatever the file says: its place is checked before the first
  // read of the header.
  if (std::string why = check_header_place(reinterpret_cast<uintptr_t>(symbol), search.segments);
      !why.empty()) {
    ::dlclose(handle);
    return {ImageError::kBadHeader, "bad image header (" + why + "): " + path};
  }
  const auto* header = static_cast<const PlcAppAbi*>(symbol);
  if (header->abi_version != PLC_ABI_VERSION) {
    std::string why = check_image_header(*header);
    ::dlclose(handle);
    return {ImageError::kWrongAbi, why + ": " + path};
  }
  if (std::string why = check_image_header(*header); !why.empty()) {
    ::dlclose(handle);
    return {ImageError::kBadHeader, "bad image header (" + why + "): " + path};
  }
  if (std::string why = check_header_segments(*header, search.segments); !why.empty()) {
    ::dlclose(handle);
    return {ImageError::kBadHeader, "bad image header (" + why + "): " + path};
  }

  // Natively the loader has placed the data already and these bounds are empty; done
  // generically so an image with real bounds gets the same treatment as on the controller.
  auto* start = static_cast<uint8_t*>(header->data_start);
  auto* end = static_cast<uint8_t*>(header->data_end);
  auto* bss = static_cast<uint8_t*>(header->bss_end);
  if (end > start) std::memmove(start, header->data_loadaddr, static_cast<size_t>(end - start));
  if (bss > end) std::memset(end, 0, static_cast<size_t>(bss - end));

  handle_ = handle;
  header_ = header;
  path_ = path;
  return {};
}

// Does nothing when no image is loaded, so load() and the destructor can call it unconditionally.
// Pointers obtained from the header or from area() must not be used afterwards.
void Image::unload() {
  if (handle_ == nullptr) return;
  ::dlclose(handle_);
  handle_ = nullptr;
  header_ = nullptr;
  path_.clear();
}

// Yields null and size 0 when nothing is loaded or `type` is not one of the three areas. `size`
// may be null if the caller does not need it.
uint8_t* Image::area(MonitorType type, uint32_t* size) const {
  void* ptr = nullptr;
  uint32_t n = 0;
  if (header_ != nullptr) {
    if (type == kMonitorType_MemI) {
      ptr = header_->mem_i;
      n = header_->mem_i_size;
    } else if (type == kMonitorType_MemM) {
      ptr = header_->mem_m;
      n = header_->mem_m_size;
    } else if (type == kMonitorType_MemQ) {
      ptr = header_->mem_q;
      n = header_->mem_q_size;
    }
  }
  // A null area reports size 0 whatever the header declares, so pointer and size agree.
  if (size != nullptr) *size = ptr != nullptr ? n : 0;
  return static_cast<uint8_t*>(ptr);
}

}  // namespace plc::host

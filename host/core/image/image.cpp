/*
 * Loads a PLC image, a shared object exporting `plc_app`, into the host process and gives access
 * to its memory areas. Image::load() works from the outside in: file type, ELF content, optional
 * manifest, a trial load in a child process, the real dlopen, then the header and its addresses
 * against the mapped segments. Only after all of that does it write to the image's data and fill
 * the members. The header lives inside the mapped image, so it and the area pointers are usable
 * only between a successful load() and the next load() or unload(). Helpers report problems as
 * text, empty meaning success, and load() pairs that text with an ImageError.
 */
#include "image/image.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "describe.h"
#include "image/image_checks.h"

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
  // "/opt/plc/app.so" is described by "/opt/plc/app.so.manifest".
  const std::string mpath = path + ".manifest";
  std::vector<uint8_t> raw;
  struct stat st {};
  if (::stat(mpath.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return "manifest " + mpath + " is " + file_kind(st.st_mode);
  if (std::string why = read_image_file(mpath, &raw); !why.empty()) {
    return "manifest " + mpath + ": " + why;
  }
  ImageManifest m;
  if (std::string why = parse_image_manifest(std::string(raw.begin(), raw.end()), &m);
      !why.empty()) {
    return "manifest " + mpath + ": " + why;
  }
  // The size needs no digest support, so it is compared even in a build that cannot compute
  // SHA-256.
  if (m.size != bytes.size()) {
    return "does not match its manifest " + mpath + " (size " + std::to_string(bytes.size()) +
           ", the manifest says " + std::to_string(m.size) + ")";
  }
  // Without digest support a matching size returns success but leaves *verified false, and load()
  // still runs the trial load.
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

// Loads the file in a child process first; empty when the child's dlopen returned (with a
// handle or with an error the real dlopen will then report).
std::string trial_load(const std::string& path) {
  // The child inherits the process state and takes the crash a damaged file can cause inside the
  // loader; the parent learns of it from the wait status alone.
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("cannot start the trial load: ") + std::strerror(errno);
  if (pid == 0) {
    // The crash itself is the answer: no handler (a sanitizer's, say) should turn it into
    // a report and an exit status.
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE}) ::signal(sig, SIG_DFL);
    ::alarm(30);  // a loader that hangs ends as SIGALRM
    // RTLD_NOW resolves all symbols during the call, and the image's constructors run here too, so
    // both are exercised in the child. Leaving with _exit skips the exit handlers and stdio
    // flushing inherited from the parent, which would otherwise happen twice.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ::_exit(h != nullptr ? 0 : 3);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("trial load lost: ") + std::strerror(errno);
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return "the dynamic loader crashed on it in a trial process (signal " + std::to_string(sig) +
           ", " + ::strsignal(sig) + "): the file is damaged";
  }
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) return {};
  // Reached when code run by dlopen ended the child itself, with a status other than the two the
  // child uses.
  return "the dynamic loader ended a trial process with status " +
         std::to_string(WEXITSTATUS(status)) + ": the file is damaged";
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

// Any previous image is unloaded first, and the members are set only at the very end, so a failed
// load leaves the object empty. Each failure after the real dlopen closes the handle before
// returning.
ImageLoadResult Image::load(const std::string& path, const ImageLoadOptions& options) {
  unload();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {ImageError::kFileMissing, "image file not found: " + path};
  }
  if (!S_ISREG(st.st_mode)) {
    return {ImageError::kNotRegular,
            "image " + path + " is " + file_kind(st.st_mode) + ", not a regular file"};
  }
  // With a slash in it, dlopen takes the name as a path instead of searching for a library.
  const std::string file = absolute(path);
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
  // Only a matching digest skips the trial; a missing manifest, or verify_manifest turned off,
  // leads through it.
  if (!verified) {
    if (std::string why = trial_load(file); !why.empty()) {
      return {ImageError::kDamaged, "damaged image " + path + ": " + why};
    }
  }
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return {ImageError::kOpenFailed,
            "cannot load image " + path + ": " + (why != nullptr ? why : "unknown error")};
  }
  ::dlerror();
  auto* header = static_cast<const PlcAppAbi*>(::dlsym(handle, "plc_app"));
  if (header == nullptr) {
    ::dlclose(handle);
    return {ImageError::kNotAnImage, "not a PLC image (no plc_app symbol): " + path};
  }
  if (header->abi_version != PLC_ABI_VERSION) {
    // The version gets its own error code, and check_image_header supplies the text since it tests
    // the version first. The text is built before dlclose because the header is unmapped with the
    // image.
    std::string why = check_image_header(*header);
    ::dlclose(handle);
    return {ImageError::kWrongAbi, why + ": " + path};
  }
  if (std::string why = check_image_header(*header); !why.empty()) {
    ::dlclose(handle);
    return {ImageError::kBadHeader, "bad image header (" + why + "): " + path};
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
  // Compares the header's addresses with the segments really mapped, ahead of the copy and clear
  // below that write through them.
  if (std::string why = check_header_segments(*header, search.segments); !why.empty()) {
    ::dlclose(handle);
    return {ImageError::kBadHeader, "bad image header (" + why + "): " + path};
  }

  // Natively the loader has placed the data already and these bounds are empty; done
  // generically so an image with real bounds gets the same treatment as on the controller.
  auto* start = static_cast<uint8_t*>(header->data_start);
  // With start 0x1000, end 0x1100 and bss_end 0x1180, 256 bytes are copied from data_loadaddr and
  // the 128 after them are cleared.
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

// Damaged images: each is refused with exit status 1 and a message that says what is wrong,
// never with a signal, whether the damage lies in the file's length, its bytes, its
// relocations (the dynamic loader crashes on them) or the header words it produces.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "host_cli_run.h"
#include "host_test_files.h"
#include "image/image.h"
#include "image/image_checks.h"

namespace plc::host {
namespace {

using test::TempDir;
using Outcome = test::CliOutcome;
using test::run_cli;

// The example image as bytes, with what the tests need to know of its ELF structure.
class ElfImage {
 public:
  // The structure comes from two sources: segments and relocation table from the bytes of the
  // file, the place of the plc_app header from a loaded copy. Fields are copied out with memcpy
  // because a byte vector promises no alignment for ELF structures.
  ElfImage() : bytes_(test::read_file(PLC_EXAMPLE_IMAGE)) {
    std::memcpy(&eh_, bytes_.data(), sizeof eh_);
    ElfW(Addr) dynamic = 0;
    for (unsigned i = 0; i < eh_.e_phnum; ++i) {
      ElfW(Phdr) ph;
      std::memcpy(&ph, bytes_.data() + eh_.e_phoff + i * sizeof ph, sizeof ph);
      if (ph.p_type == PT_LOAD) loads_.push_back(ph);
      if (ph.p_type == PT_DYNAMIC) dynamic = ph.p_offset;
    }
    // The loop has no other end than DT_NULL, so it relies on the example image being intact and
    // having a dynamic section. Use it on the good image, not on a damaged copy.
    for (size_t at = dynamic;; at += sizeof(ElfW(Dyn))) {
      ElfW(Dyn) d;
      std::memcpy(&d, bytes_.data() + at, sizeof d);
      if (d.d_tag == DT_NULL) break;
      // An image has its relocations as RELA (the addend is in the entry) or as REL (the addend is
      // in the word to be relocated). `rela_` records which, since reading and patching a header
      // word differ between the two.
      if (d.d_tag == DT_RELA || d.d_tag == DT_REL) rel_ = d.d_un.d_ptr, rela_ = d.d_tag == DT_RELA;
      if (d.d_tag == DT_RELASZ || d.d_tag == DT_RELSZ) rel_size_ = d.d_un.d_val;
    }
    // The header's offset in the object, from the loaded original.
    void* h = dlopen(PLC_EXAMPLE_IMAGE, RTLD_NOW | RTLD_LOCAL);
    link_map* map = nullptr;
    dlinfo(h, RTLD_DI_LINKMAP, &map);
    // l_addr is what the loader added to the addresses in the object. With the symbol at
    // 0x7f0000004020 and l_addr 0x7f0000000000 the result is 0x4020, an address that stays
    // meaningful after dlclose.
    header_vaddr_ = reinterpret_cast<uintptr_t>(dlsym(h, "plc_app")) - map->l_addr;
    dlclose(h);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Translates an address of the object to a position in the file. For a segment with p_vaddr
  // 0x3000 and p_offset 0x2000, address 0x3010 lies at 0x2010. The limit is p_filesz, not p_memsz,
  // because zero-initialised data beyond it has no bytes in the file.
  size_t file_offset(uintptr_t vaddr) const {
    for (const ElfW(Phdr)& ph : loads_) {
      if (vaddr >= ph.p_vaddr && vaddr < ph.p_vaddr + ph.p_filesz) {
        return vaddr - ph.p_vaddr + ph.p_offset;
      }
    }
    ADD_FAILURE() << "no file offset for " << vaddr;
    return 0;
  }
  // Step from one relocation to the next: 24 or 16 bytes in a 64-bit object, 12 or 8 in a 32-bit
  // one.
  size_t entry_size() const { return rela_ ? sizeof(ElfW(Rela)) : sizeof(ElfW(Rel)); }
  // The header word at `field` as the file holds it (relative to the load address).
  uintptr_t header_word(size_t field) const {
    std::vector<uint8_t> b = bytes_;
    // Pointers in the header get their value from the loader, so the word is found through the
    // relocation whose r_offset is the address of the field.
    const uintptr_t target = header_vaddr_ + field;
    const size_t first = file_offset(rel_);
    for (size_t at = first; at < first + rel_size_; at += entry_size()) {
      ElfW(Addr) off;
      // r_offset is the first member of both entry types, so the copy from the start of the entry
      // works for RELA and REL alike.
      std::memcpy(&off, b.data() + at, sizeof off);
      if (off != target) continue;
      uintptr_t v = 0;
      if (rela_) {
        ElfW(Sxword) addend;
        std::memcpy(&addend, b.data() + at + offsetof(ElfW(Rela), r_addend), sizeof addend);
        v = static_cast<uintptr_t>(addend);
      } else {
        std::memcpy(&v, b.data() + file_offset(target), sizeof v);
      }
      return v;
    }
    // A pointer that is null in the image needs no relocation and ends up here, so ask just for
    // fields the example image fills.
    ADD_FAILURE() << "no relocation of header field " << field;
    return 0;
  }
  // The copy whose header word at `field` holds `value` (relative to the load address).
  std::vector<uint8_t> with_header_word(size_t field, uintptr_t value) const {
    std::vector<uint8_t> b = bytes_;
    const uintptr_t target = header_vaddr_ + field;
    const size_t first = file_offset(rel_);
    for (size_t at = first; at < first + rel_size_; at += entry_size()) {
      ElfW(Addr) off;
      std::memcpy(&off, b.data() + at, sizeof off);
      if (off != target) continue;
      // The patch has to go where the loader takes the value from. With RELA, changing the word
      // itself would have no effect, as the loader overwrites it with load address plus addend.
      // The size of the file does not change, so the offsets stay valid.
      if (rela_) {
        ElfW(Sxword) addend = static_cast<ElfW(Sxword)>(value);
        std::memcpy(b.data() + at + offsetof(ElfW(Rela), r_addend), &addend, sizeof addend);
      } else {
        std::memcpy(b.data() + file_offset(target), &value, sizeof value);
      }
      return b;
    }
    ADD_FAILURE() << "no relocation of header field " << field;
    return b;
  }
  // The copy whose first relocation writes far outside anything the loader mapped.
  std::vector<uint8_t> with_wild_relocation() const {
    std::vector<uint8_t> b = bytes_;
    // The loader adds its load address to this r_offset and writes there. The rest of the entry
    // stays as it was, so it is still processed as a normal relocation.
    const ElfW(Addr) wild = sizeof(void*) == 8 ? ElfW(Addr)(0x7ff000000000ull) : 0xB0000000u;
    std::memcpy(b.data() + file_offset(rel_), &wild, sizeof wild);
    return b;
  }
  uintptr_t header_vaddr() const { return header_vaddr_; }
  // Where the loaded part of the file ends (debug sections may follow).
  size_t loaded_end() const {
    size_t end = 0;
    // The maximum over the segments, so the result does not depend on the order of the program
    // headers.
    for (const ElfW(Phdr)& ph : loads_) end = std::max<size_t>(end, ph.p_offset + ph.p_filesz);
    return end;
  }

 private:
  std::vector<uint8_t> bytes_;
  ElfW(Ehdr) eh_{};
  std::vector<ElfW(Phdr)> loads_;
  // An address in the object, as the dynamic section gives it; it has to go through file_offset()
  // before it can index `bytes_`.
  uintptr_t rel_ = 0;
  size_t rel_size_ = 0;
  bool rela_ = false;
  uintptr_t header_vaddr_ = 0;
};

// Each damaged file is tried twice, through Image::load for the error code and through the command
// line for the exit status, and both must give the same message.
TEST(DamagedImage, EachIsRefusedWithItsMessageAndExitStatusOne) {
  TempDir dir;
  const ElfImage elf;
  const std::vector<uint8_t>& good = elf.bytes();
  // Returns the path of the file it wrote, so a row of the table can create its image in place.
  auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string p = dir.file(name);
    test::write_file(p, bytes);
    return p;
  };
  // A copy with the build's manifest beside it, then one byte flipped.
  const std::string flipped = put("flipped.so", good);
  test::write_file(flipped + ".manifest", test::read_file(std::string(PLC_EXAMPLE_IMAGE) + ".manifest"));
  std::vector<uint8_t> fb = good;
  // One flipped bit in the middle leaves the length as it was. The manifest copied above belongs
  // to the unflipped bytes, so comparing the digest is what reveals it.
  fb[fb.size() / 2] ^= 0x10;
  test::write_file(flipped, fb);
  const std::string fifo = dir.file("fifo.so");
  // Opening a FIFO for reading normally blocks until a writer appears, so the loader must look at
  // the file type first or this test would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // mem_m into the code (readable, not writable); init into the header (not executable).
  const uintptr_t code = elf.header_word(offsetof(PlcAppAbi, init)) & ~uintptr_t{1};

  struct Case {
    std::string name;
    std::string path;
    ImageError error;
    std::string message;
  };
  // The cut is measured from the end of the loaded part, since a cut in debug sections behind it
  // would go unnoticed. 20 bytes are less than an ELF header (52 or 64). The header rows keep a
  // loadable file and change one pointer: mem_m to 1 GiB above the load address, mem_q into code,
  // init to the header itself.
  std::vector<Case> cases = {
      {"truncated", put("cut.so", std::vector<uint8_t>(good.begin(), good.begin() + elf.loaded_end() - 64)),
       ImageError::kDamaged, "damaged image " + dir.file("cut.so") + ": truncated: segment "},
      {"truncated in the ELF header", put("tiny.so", std::vector<uint8_t>(good.begin(), good.begin() + 20)),
       ImageError::kDamaged, ": truncated in the ELF header (20 of "},
      {"wild relocation", put("reloc.so", elf.with_wild_relocation()), ImageError::kDamaged,
       "damaged image " + dir.file("reloc.so") +
           ": the dynamic loader crashed on it in a trial process (signal "},
      {"mem_m outside", put("mem_m.so", elf.with_header_word(offsetof(PlcAppAbi, mem_m), 0x40000000)),
       ImageError::kBadHeader, "header word mem_m (0x"},
      {"mem_q in the code", put("mem_q.so", elf.with_header_word(offsetof(PlcAppAbi, mem_q), code)),
       ImageError::kBadHeader, "lies outside the image's writable segments"},
      {"init not executable",
       put("init.so", elf.with_header_word(offsetof(PlcAppAbi, init), elf.header_vaddr())),
       ImageError::kBadHeader, "header entry init (0x"},
      {"FIFO", fifo, ImageError::kNotRegular, "image " + fifo + " is a FIFO, not a regular file"},
      {"directory", dir.path(), ImageError::kNotRegular, " is a directory, not a regular file"},
  };
  // Without a digest on this system the manifest cannot be compared, so the flipped file would not
  // be refused with this message.
  if (image_digest_available()) {
    cases.push_back({"flipped byte", flipped, ImageError::kDamaged,
                     "image " + flipped + " does not match its manifest " + flipped +
                         ".manifest (sha256 "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Image for each row, so that nothing of an earlier load can influence loaded() below.
    Image image;
    const ImageLoadResult r = image.load(c.path);
    EXPECT_EQ(r.error, c.error);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    EXPECT_FALSE(image.loaded());
    const Outcome o = run_cli({"run", "--virtual-time", "--cycles", "1", "--image", c.path});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // --no-verify skips the manifest: the flipped copy then goes through the trial load.
  ImageLoadOptions no_verify;
  no_verify.verify_manifest = false;
  Image image;
  const ImageLoadResult r = image.load(flipped, no_verify);
  // Whether this load succeeds is left open, as that depends on what the flipped byte belongs to;
  // the test asks only that the manifest plays no part.
  EXPECT_EQ(r.message.find("manifest"), std::string::npos) << r.message;
}

// dlopen looks up a name without a slash in the library search path, not in the current directory,
// so the host has to make a path of it first.
TEST(DamagedImage, BareFileNameInTheCurrentDirectoryLoads) {
  TempDir dir;
  test::write_file(dir.file("app_image.so"), test::read_file(PLC_EXAMPLE_IMAGE));
  std::vector<char> cwd(4096);
  ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const Outcome o = run_cli({"run", "--virtual-time", "--cycles", "1", "--image", "app_image.so"});
  // The working directory belongs to the whole process, so it is put back before the outcome is
  // checked and before `dir` goes away.
  ASSERT_EQ(chdir(cwd.data()), 0);
  EXPECT_EQ(o.status, 0) << o.err;
}

// Works on two plain arrays in place of a mapped image, which allows exact limits. The function
// addresses are compared with the segments, not called.
TEST(ImageChecks, HeaderWordsAreCheckedAgainstTheSegmentsWithTheirAccess) {
  alignas(8) static uint8_t text[256];
  alignas(8) static uint8_t ram[256];
  const auto at = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
  // The flags stand for readable, writable, executable and RELRO: `text` plays the code segment,
  // `ram` the data segment.
  std::vector<ImageSegment> segs = {
      {at(text), at(text) + sizeof text, true, false, true, false},
      {at(ram), at(ram) + sizeof ram, true, true, false, false},
  };
  PlcAppAbi* h = reinterpret_cast<PlcAppAbi*>(ram);
  // Words not set below stay null, and the first check expects a header with such null words to
  // pass.
  std::memset(h, 0, sizeof *h);
  auto fn = reinterpret_cast<PlcAppRet (*)(const PlcRteAbi*)>(text + 8);
  h->init = fn;
  h->start = reinterpret_cast<decltype(h->start)>(text + 8);
  h->stop = reinterpret_cast<decltype(h->stop)>(text + 8);
#define PLC_SET(f) h->f = reinterpret_cast<decltype(h->f)>(text + 8)
  PLC_SET(retain_recover); PLC_SET(retain_update); PLC_SET(monitor_reset);
  PLC_SET(monitor_set_vars); PLC_SET(monitor_read_vars); PLC_SET(monitor_check_force);
  PLC_SET(monitor_unforce); PLC_SET(monitor_find_vars); PLC_SET(monitor_debug);
  PLC_SET(trace_reset); PLC_SET(trace_set_trigger); PLC_SET(trace_read_trigger);
  PLC_SET(trace_add_var); PLC_SET(trace_capture);
#undef PLC_SET
  // 200 + 56 = 256 is exactly the end of `ram`, so the end of a segment is exclusive and a block
  // may reach up to it.
  h->mem_m = ram + 200;
  h->mem_m_size = 56;
  EXPECT_EQ(check_header_segments(*h, segs), "");
  h->mem_m_size = 57;  // one byte past the segment
  EXPECT_NE(check_header_segments(*h, segs).find("header word mem_m"), std::string::npos);
  h->mem_m_size = 56;
  // The range from 192 to 256 covers mem_m and lies inside the writable segment, but RELRO pages
  // become read-only once relocation is done, so the writable flag alone must not be enough.
  segs.push_back({at(ram) + 192, at(ram) + 256, true, true, false, true});  // RELRO
  EXPECT_NE(check_header_segments(*h, segs).find("writable"), std::string::npos);
  // Takes the RELRO range out again so that the last check fails for its own reason: an entry
  // point in a segment that is not executable.
  segs.pop_back();
  h->trace_capture = reinterpret_cast<decltype(h->trace_capture)>(ram);
  EXPECT_NE(check_header_segments(*h, segs).find("header entry trace_capture"), std::string::npos);
}

}  // namespace
}  // namespace plc::host

// Damaged images: each is refused with exit status 1 and a message that says what is wrong,
// never with a signal, whether the damage lies in the file's length, its bytes, its
// relocations (the dynamic loader crashes on them) or the header words it produces.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/image/image.h"
#include "core/image/image_checks.h"
#include "host_cli_run.h"
#include "host_test_files.h"

namespace plc::host {
namespace {

using test::TempDir;
using Outcome = test::CliOutcome;
using test::run_cli;

// The example image as bytes, with what the tests need to know of its ELF structure.
class ElfImage {
 public:
  ElfImage() : bytes_(test::read_file(PLC_EXAMPLE_IMAGE)) {
    std::memcpy(&eh_, bytes_.data(), sizeof eh_);
    for (unsigned i = 0; i < eh_.e_phnum; ++i) {
      ElfW(Phdr) ph = phdr(i);
      if (ph.p_type == PT_LOAD) loads_.push_back(i);
      if (ph.p_type == PT_DYNAMIC) dynamic_ = ph.p_offset;
    }
    rel_ = dyn(DT_RELA) != 0 ? dyn(DT_RELA) : dyn(DT_REL);
    rela_ = dyn(DT_RELA) != 0;
    rel_size_ = rela_ ? dyn(DT_RELASZ) : dyn(DT_RELSZ);
    // The header's offset in the object, from the loaded original.
    void* h = dlopen(PLC_EXAMPLE_IMAGE, RTLD_NOW | RTLD_LOCAL);
    link_map* map = nullptr;
    dlinfo(h, RTLD_DI_LINKMAP, &map);
    header_vaddr_ = reinterpret_cast<uintptr_t>(dlsym(h, "plc_app")) - map->l_addr;
    dlclose(h);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  ElfW(Phdr) phdr(unsigned i) const {
    ElfW(Phdr) ph;
    std::memcpy(&ph, bytes_.data() + eh_.e_phoff + i * sizeof ph, sizeof ph);
    return ph;
  }
  const std::vector<unsigned>& loads() const { return loads_; }
  unsigned phnum() const { return eh_.e_phnum; }
  // The copy whose program header `i` is `ph`.
  std::vector<uint8_t> with_phdr(unsigned i, const ElfW(Phdr) & ph) const {
    std::vector<uint8_t> b = bytes_;
    std::memcpy(b.data() + eh_.e_phoff + i * sizeof ph, &ph, sizeof ph);
    return b;
  }
  // The file offset of the dynamic entry `tag` (0 when there is none) and its value.
  size_t dyn_at(ElfW(Sxword) tag) const {
    for (size_t at = dynamic_;; at += sizeof(ElfW(Dyn))) {
      ElfW(Dyn) d;
      std::memcpy(&d, bytes_.data() + at, sizeof d);
      if (d.d_tag == DT_NULL) return 0;
      if (d.d_tag == tag) return at;
    }
  }
  uintptr_t dyn(ElfW(Sxword) tag) const {
    const size_t at = dyn_at(tag);
    if (at == 0) return 0;
    ElfW(Dyn) d;
    std::memcpy(&d, bytes_.data() + at, sizeof d);
    return d.d_un.d_val;
  }
  std::vector<uint8_t> with_dyn(ElfW(Sxword) tag, uintptr_t value) const {
    std::vector<uint8_t> b = bytes_;
    const size_t at = dyn_at(tag);
    EXPECT_NE(at, 0u) << "no dynamic entry " << tag;
    ElfW(Dyn) d{};
    d.d_tag = tag;
    d.d_un.d_val = value;
    std::memcpy(b.data() + at, &d, sizeof d);
    return b;
  }
  // The copy whose dynamic entry `tag` is renamed to `to` (keeping its value).
  std::vector<uint8_t> with_dyn_tag(ElfW(Sxword) tag, ElfW(Sxword) to) const {
    std::vector<uint8_t> b = bytes_;
    const size_t at = dyn_at(tag);
    EXPECT_NE(at, 0u) << "no dynamic entry " << tag;
    std::memcpy(b.data() + at, &to, sizeof to);
    return b;
  }
  // The section named `name` (type SHT_NULL when there is none).
  ElfW(Shdr) section(const std::string& name) const {
    ElfW(Shdr) names;
    std::memcpy(&names, bytes_.data() + eh_.e_shoff + eh_.e_shstrndx * sizeof names, sizeof names);
    for (unsigned i = 0; i < eh_.e_shnum; ++i) {
      ElfW(Shdr) sh;
      std::memcpy(&sh, bytes_.data() + eh_.e_shoff + i * sizeof sh, sizeof sh);
      if (name == reinterpret_cast<const char*>(bytes_.data() + names.sh_offset + sh.sh_name)) {
        return sh;
      }
    }
    return {};
  }
  // The loadable segment holding `vaddr`.
  unsigned load_of(uintptr_t vaddr) const {
    for (unsigned i : loads_) {
      const ElfW(Phdr) ph = phdr(i);
      if (vaddr >= ph.p_vaddr && vaddr < ph.p_vaddr + ph.p_memsz) return i;
    }
    ADD_FAILURE() << "no segment holds " << vaddr;
    return 0;
  }
  size_t file_offset(uintptr_t vaddr) const {
    const ElfW(Phdr) ph = phdr(load_of(vaddr));
    return vaddr - ph.p_vaddr + ph.p_offset;
  }
  size_t entry_size() const { return rela_ ? sizeof(ElfW(Rela)) : sizeof(ElfW(Rel)); }
  // The word at `vaddr` as the loader relocates it (relative to the load address).
  uintptr_t relocated_word(uintptr_t vaddr) const {
    const size_t first = file_offset(rel_);
    for (size_t at = first; at < first + rel_size_; at += entry_size()) {
      ElfW(Addr) off;
      std::memcpy(&off, bytes_.data() + at, sizeof off);
      if (off != vaddr) continue;
      uintptr_t v = 0;
      if (rela_) {
        ElfW(Sxword) addend;
        std::memcpy(&addend, bytes_.data() + at + offsetof(ElfW(Rela), r_addend), sizeof addend);
        v = static_cast<uintptr_t>(addend);
      } else {
        std::memcpy(&v, bytes_.data() + file_offset(vaddr), sizeof v);
      }
      return v;
    }
    ADD_FAILURE() << "no relocation of " << vaddr;
    return 0;
  }
  // The copy whose word at `vaddr` is relocated to `value` (relative to the load address).
  std::vector<uint8_t> with_relocated_word(uintptr_t vaddr, uintptr_t value) const {
    std::vector<uint8_t> b = bytes_;
    const size_t first = file_offset(rel_);
    for (size_t at = first; at < first + rel_size_; at += entry_size()) {
      ElfW(Addr) off;
      std::memcpy(&off, b.data() + at, sizeof off);
      if (off != vaddr) continue;
      if (rela_) {
        ElfW(Sxword) addend = static_cast<ElfW(Sxword)>(value);
        std::memcpy(b.data() + at + offsetof(ElfW(Rela), r_addend), &addend, sizeof addend);
      } else {
        std::memcpy(b.data() + file_offset(vaddr), &value, sizeof value);
      }
      return b;
    }
    ADD_FAILURE() << "no relocation of " << vaddr;
    return b;
  }
  uintptr_t header_word(size_t field) const { return relocated_word(header_vaddr_ + field); }
  std::vector<uint8_t> with_header_word(size_t field, uintptr_t value) const {
    return with_relocated_word(header_vaddr_ + field, value);
  }
  // The copy whose relocations of the word at `from` write the word at `to` instead.
  std::vector<uint8_t> with_moved_relocation(ElfW(Addr) from, ElfW(Addr) to) const {
    std::vector<uint8_t> b = bytes_;
    const size_t first = file_offset(rel_);
    for (size_t at = first; at < first + rel_size_; at += entry_size()) {
      ElfW(Addr) off;
      std::memcpy(&off, b.data() + at, sizeof off);
      if (off == from) std::memcpy(b.data() + at, &to, sizeof to);
    }
    return b;
  }
  // The copy whose relocation of the header's `init` word writes far outside anything the
  // loader mapped.
  std::vector<uint8_t> with_wild_relocation() const {
    std::vector<uint8_t> b = bytes_;
    const ElfW(Addr) target = header_vaddr_ + offsetof(PlcAppAbi, init);
    const ElfW(Addr) wild = sizeof(void*) == 8 ? ElfW(Addr)(0x7ff000000000ull) : 0xB0000000u;
    const size_t first = file_offset(rel_);
    for (size_t at = first; at < first + rel_size_; at += entry_size()) {
      ElfW(Addr) off;
      std::memcpy(&off, b.data() + at, sizeof off);
      if (off == target) std::memcpy(b.data() + at, &wild, sizeof wild);
    }
    return b;
  }
  // The copy whose dynamic symbol plc_app has the value `value`.
  std::vector<uint8_t> with_header_symbol(uintptr_t value) const {
    std::vector<uint8_t> b = bytes_;
    const ElfW(Shdr) syms = section(".dynsym");
    const ElfW(Shdr) strs = section(".dynstr");
    for (size_t at = syms.sh_offset; at < syms.sh_offset + syms.sh_size; at += sizeof(ElfW(Sym))) {
      ElfW(Sym) sym;
      std::memcpy(&sym, b.data() + at, sizeof sym);
      if (std::strcmp(reinterpret_cast<const char*>(b.data() + strs.sh_offset + sym.st_name),
                      "plc_app") != 0) {
        continue;
      }
      sym.st_value = value;
      std::memcpy(b.data() + at, &sym, sizeof sym);
      return b;
    }
    ADD_FAILURE() << "no dynamic symbol plc_app";
    return b;
  }
  // The copy whose code at DT_INIT is `code` (machine code of this host).
  std::vector<uint8_t> with_init_code(const std::vector<uint8_t>& code) const {
    std::vector<uint8_t> b = bytes_;
    const uintptr_t init = dyn(DT_INIT) & ~uintptr_t{1};
    std::copy(code.begin(), code.end(), b.begin() + static_cast<long>(file_offset(init)));
    return b;
  }
  uintptr_t header_vaddr() const { return header_vaddr_; }
  // Where the loaded part of the file ends (debug sections may follow).
  size_t loaded_end() const {
    size_t end = 0;
    for (unsigned i : loads_) end = std::max<size_t>(end, phdr(i).p_offset + phdr(i).p_filesz);
    return end;
  }

 private:
  std::vector<uint8_t> bytes_;
  ElfW(Ehdr) eh_{};
  std::vector<unsigned> loads_;
  size_t dynamic_ = 0;
  uintptr_t rel_ = 0;
  size_t rel_size_ = 0;
  bool rela_ = false;
  uintptr_t header_vaddr_ = 0;
};

// Machine code that ends the process with exit status 3, and code that never returns; empty
// on a machine these tests have none for. `thumb`: the entry is Thumb code.
std::vector<uint8_t> exit_code(bool thumb) {
#if defined(__x86_64__)
  (void)thumb;
  return {0xB8, 0xE7, 0x00, 0x00, 0x00,  // mov eax, 231 (exit_group)
          0xBF, 0x03, 0x00, 0x00, 0x00,  // mov edi, 3
          0x0F, 0x05};                   // syscall
#elif defined(__arm__)
  if (thumb) return {0x03, 0x20, 0xF8, 0x27, 0x00, 0xDF};  // movs r0, #3; movs r7, #248; svc 0
  return {0x03, 0x00, 0xA0, 0xE3, 0xF8, 0x70, 0xA0, 0xE3, 0x00, 0x00, 0x00, 0xEF};
#else
  (void)thumb;
  return {};
#endif
}

std::vector<uint8_t> crash_code(bool thumb) {
#if defined(__x86_64__)
  (void)thumb;
  return {0x0F, 0x0B};  // ud2
#elif defined(__arm__)
  if (thumb) return {0x00, 0xDE};  // udf #0
  return {0xF0, 0x00, 0xF0, 0xE7};
#else
  (void)thumb;
  return {};
#endif
}

std::vector<uint8_t> hang_code(bool thumb) {
#if defined(__x86_64__)
  (void)thumb;
  return {0xEB, 0xFE};  // jmp .
#elif defined(__arm__)
  if (thumb) return {0xFE, 0xE7};  // b .
  return {0xFE, 0xFF, 0xFF, 0xEA};
#else
  (void)thumb;
  return {};
#endif
}

TEST(DamagedImage, EachIsRefusedWithItsMessageAndExitStatusOne) {
  TempDir dir;
  const ElfImage elf;
  const std::vector<uint8_t>& good = elf.bytes();
  const std::vector<uint8_t> manifest =
      test::read_file(std::string(PLC_EXAMPLE_IMAGE) + ".manifest");
  auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string p = dir.file(name);
    test::write_file(p, bytes);
    return p;
  };
  auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  // A copy with the build's manifest beside it, then one byte flipped.
  const std::string flipped = put("flipped.so", good);
  test::write_file(flipped + ".manifest", manifest);
  std::vector<uint8_t> fb = good;
  fb[fb.size() / 2] ^= 0x10;
  test::write_file(flipped, fb);
  const std::string fifo = dir.file("fifo.so");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // mem_m into the code (readable, not writable); init into the header (not executable).
  const uintptr_t code = elf.header_word(offsetof(PlcAppAbi, init)) & ~uintptr_t{1};
  const uintptr_t word = sizeof(void*);

  // The loadable segments: the one holding the read-only data, the first two, the last.
  const unsigned rodata = elf.load_of(elf.section(".rodata").sh_addr);
  ElfW(Phdr) unreadable = elf.phdr(rodata);
  unreadable.p_flags &= ~PF_R;
  ElfW(Phdr) cleared = elf.phdr(rodata);
  cleared.p_type = PT_NULL;
  const unsigned l0 = elf.loads()[0];
  const unsigned l1 = elf.loads()[1];
  ElfW(Phdr) overlapping = elf.phdr(l0);
  overlapping.p_memsz = elf.phdr(l1).p_vaddr - overlapping.p_vaddr + 16;
  ElfW(Phdr) huge = elf.phdr(elf.loads().back());
  huge.p_memsz = 512u * 1024u * 1024u;
  std::vector<uint8_t> swapped = elf.with_phdr(l0, elf.phdr(l1));
  {
    const ElfW(Phdr) first = elf.phdr(l0);
    ElfW(Ehdr) eh;
    std::memcpy(&eh, swapped.data(), sizeof eh);
    std::memcpy(swapped.data() + eh.e_phoff + l1 * sizeof first, &first, sizeof first);
  }
  // The trial child's loader asserts on a GNU hash table whose bloom filter is not a power of
  // two words long, and says so on stderr.
  std::vector<uint8_t> bad_hash = good;
  const uint32_t three = 3;
  std::memcpy(bad_hash.data() + elf.file_offset(elf.dyn(DT_GNU_HASH)) + 8, &three, sizeof three);
  // A symlinked image is checked against its target's manifest, never the link's.
  const std::string sized = put("sized.so", good);
  test::write_file(sized + ".manifest",
                   text("plc-image-manifest 1\nsize 1\nsha256 " + std::string(64, '0') + "\n"));
  const std::string link = dir.file("link.so");
  ASSERT_EQ(symlink(sized.c_str(), link.c_str()), 0);
  test::write_file(link + ".manifest", manifest);
  const std::string loop_manifest = put("loop_manifest.so", good);
  ASSERT_EQ(symlink((loop_manifest + ".manifest").c_str(), (loop_manifest + ".manifest").c_str()),
            0);
  const std::string loop = dir.file("loop.so");
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  unsigned relro_index = 0;
  for (unsigned i = 0; i < elf.phnum(); ++i) {
    if (elf.phdr(i).p_type == PT_GNU_RELRO) relro_index = i;
  }
  ASSERT_NE(relro_index, 0u);
  ElfW(Phdr) relro_over_bss = elf.phdr(relro_index);
  const ElfW(Phdr) rw = elf.phdr(elf.loads().back());
  relro_over_bss.p_memsz = rw.p_vaddr + rw.p_memsz - relro_over_bss.p_vaddr;
  const bool thumb = (elf.dyn(DT_INIT) & 1) != 0;
  // An address between two loadable segments with room for a header.
  uintptr_t gap = 0;
  for (size_t i = 0; gap == 0 && i + 1 < elf.loads().size(); ++i) {
    const ElfW(Phdr) a = elf.phdr(elf.loads()[i]);
    const uintptr_t at = (a.p_vaddr + a.p_memsz + 15) & ~uintptr_t{15};
    if (at + sizeof(PlcAppAbi) <= elf.phdr(elf.loads()[i + 1]).p_vaddr) gap = at;
  }
  ASSERT_NE(gap, 0u);
  // A library the image needs that is nowhere: the trial child's dlopen returns no handle and
  // its dlerror text is the load's error.
  std::vector<uint8_t> needs_missing = good;
  const std::string libc = "libc.so.6";
  const auto found =
      std::search(needs_missing.begin(), needs_missing.end(), libc.begin(), libc.end());
  ASSERT_NE(found, needs_missing.end());
  found[3] = 'Q';

  struct Case {
    std::string name;
    std::string path;
    ImageError error;
    std::vector<std::string> message;  // every part appears, in this order
  };
  std::vector<Case> cases = {
      {"truncated",
       put("cut.so", std::vector<uint8_t>(good.begin(), good.begin() + elf.loaded_end() - 64)),
       ImageError::kDamaged,
       {"damaged image " + dir.file("cut.so") + ": truncated: segment "}},
      {"truncated in the ELF header",
       put("tiny.so", std::vector<uint8_t>(good.begin(), good.begin() + 20)),
       ImageError::kDamaged,
       {": truncated in the ELF header (20 of "}},
      {"wild relocation",
       put("reloc.so", elf.with_wild_relocation()),
       ImageError::kDamaged,
       {"damaged image " + dir.file("reloc.so") + ": relocation ",
        " lies outside the image's writable segments"}},
      {"relative relocation outside the image",
       put("mem_i.so", elf.with_header_word(offsetof(PlcAppAbi, mem_i), 0x40000000)),
       ImageError::kDamaged,
       {"damaged image " + dir.file("mem_i.so") + ": relocation ",
        " points outside the image (0x40000000)"}},
      {"mem_m in the gap after the first segment",
       put("mem_m.so", elf.with_header_word(offsetof(PlcAppAbi, mem_m), gap)),
       ImageError::kBadHeader,
       {"header word mem_m (0x"}},
      {"mem_q in the code",
       put("mem_q.so", elf.with_header_word(offsetof(PlcAppAbi, mem_q), code)),
       ImageError::kBadHeader,
       {"lies outside the image's writable segments"}},
      {"init not executable",
       put("init.so", elf.with_header_word(offsetof(PlcAppAbi, init), elf.header_vaddr())),
       ImageError::kBadHeader,
       {"header entry init (0x"}},
      {"FIFO", fifo, ImageError::kNotRegular, {"image " + fifo + " is a FIFO, not a regular file"}},
      {"directory", dir.path(), ImageError::kNotRegular, {" is a directory, not a regular file"}},
      // The header symbol's value is checked before anything reads the header (in the gap
      // between two segments, a relocation against it still points into the image).
      {"plc_app outside the image",
       put("symbol.so", elf.with_header_symbol(gap)),
       ImageError::kBadHeader,
       {"bad image header (the header plc_app (0x",
        ") lies outside the image's readable segments): "}},
      // Segments, checked on the file before the loader maps them.
      {"segment without read permission",
       put("unreadable.so", elf.with_phdr(rodata, unreadable)),
       ImageError::kDamaged,
       {"damaged image " + dir.file("unreadable.so") + ": loadable segment " +
            std::to_string(rodata) + " (0x",
        ") is not readable"}},
      {"segment type cleared",
       put("cleared.so", elf.with_phdr(rodata, cleared)),
       ImageError::kDamaged,
       {": section ", " lies in no loadable segment R"}},
      {"segments out of order",
       put("swapped.so", swapped),
       ImageError::kDamaged,
       {": loadable segments out of order (segment " + std::to_string(l1) + " at 0x"}},
      {"segments overlapping",
       put("overlap.so", elf.with_phdr(l0, overlapping)),
       ImageError::kDamaged,
       {": loadable segments " + std::to_string(l0) + " and " + std::to_string(l1) + " overlap ("}},
      {"segments spanning 512 MiB",
       put("huge.so", elf.with_phdr(elf.loads().back(), huge)),
       ImageError::kDamaged,
       {": loadable segments span ", " bytes, more than 268435456"}},
      // Initialisers and finalizers, which the loader calls by itself.
      {"DT_INIT into the data",
       put("dt_init.so", elf.with_dyn(DT_INIT, elf.header_vaddr())),
       ImageError::kDamaged,
       {": DT_INIT (0x", ") lies outside the image's executable segments"}},
      {"DT_FINI into the data",
       put("dt_fini.so", elf.with_dyn(DT_FINI, elf.header_vaddr())),
       ImageError::kDamaged,
       {": DT_FINI (0x", ") lies outside the image's executable segments"}},
      {"fini array entry into the data",
       put("fini_array.so", elf.with_relocated_word(elf.dyn(DT_FINI_ARRAY), elf.header_vaddr())),
       ImageError::kDamaged,
       {": entry 0 of the fini array (0x", ") lies outside the image's executable segments"}},
      {"fini array without its size",
       put("fini_size.so", elf.with_dyn_tag(DT_FINI_ARRAYSZ, DT_CHECKSUM)),
       ImageError::kDamaged,
       {": the fini array has an address but no size"}},
      {"read-only range over the data the image writes",
       put("relro.so", elf.with_phdr(relro_index, relro_over_bss)),
       ImageError::kDamaged,
       {": the range made read-only after relocation (PT_GNU_RELRO at 0x", ") covers section ",
        ", which the image writes"}},
      {"init array entry not relocated",
       put("init_unrelocated.so",
           elf.with_moved_relocation(elf.dyn(DT_INIT_ARRAY), elf.dyn(DT_FINI_ARRAY))),
       ImageError::kDamaged,
       {": entry 0 of the init array is not relocated to the load address"}},
      {"init array entry into the data",
       put("init_array.so", elf.with_relocated_word(elf.dyn(DT_INIT_ARRAY), elf.header_vaddr())),
       ImageError::kDamaged,
       {": entry 0 of the init array (0x", ") lies outside the image's executable segments"}},
      // The trial child's verdict comes through a pipe, its output after the host's message.
      {"loader assertion",
       put("hash.so", bad_hash),
       ImageError::kDamaged,
       {"damaged image " + dir.file("hash.so") +
            ": the trial process exited with status 127 "
            "before dlopen returned",
        ": the file is damaged\n    Inconsistency detected by ld.so: "}},
      {"needed library missing",
       put("needs.so", needs_missing),
       ImageError::kOpenFailed,
       {"cannot load image " + dir.file("needs.so") +
        ": libQ.so.6: cannot open shared object file"}},
      // Links and paths.
      {"symlinked image",
       link,
       ImageError::kDamaged,
       {"image " + link + " does not match its manifest " + sized + ".manifest (size "}},
      {"manifest a link loop",
       loop_manifest,
       ImageError::kDamaged,
       {"image " + loop_manifest + " manifest " + loop_manifest +
        ".manifest: cannot open: " + std::strerror(ELOOP)}},
      {"image a link loop",
       loop,
       ImageError::kOpenFailed,
       {"cannot load image " + loop + ": " + std::strerror(ELOOP)}},
      {"file used as a folder",
       flipped + "/app.so",
       ImageError::kOpenFailed,
       {"cannot load image " + flipped + "/app.so: " + std::strerror(ENOTDIR)}},
      {"path too long",
       dir.file(std::string(5000, 'a')),
       ImageError::kOpenFailed,
       {": " + std::string(std::strerror(ENAMETOOLONG))}},
  };
  if (image_digest_available()) {
    cases.push_back(
        {"flipped byte",
         flipped,
         ImageError::kDamaged,
         {"image " + flipped + " does not match its manifest " + flipped + ".manifest (sha256 "}});
  }
  if (kToolchainInitEntries == 1) {
    cases.push_back({"init array with a constructor of its own",
                     put("ctor.so", elf.with_dyn(DT_INIT_ARRAYSZ, 2 * word)),
                     ImageError::kDamaged,
                     {": its init array holds 2 entries, more than the toolchain's own 1"}});
  }
  if (!crash_code(thumb).empty()) {
    cases.push_back({"constructor crashing",
                     put("crash.so", elf.with_init_code(crash_code(thumb))),
                     ImageError::kDamaged,
                     {"damaged image " + dir.file("crash.so") +
                      ": the dynamic loader crashed on it in a trial process (signal "}});
  }
  if (!exit_code(thumb).empty()) {
    cases.push_back({"constructor calling _exit(3)",
                     put("exit.so", elf.with_init_code(exit_code(thumb))),
                     ImageError::kDamaged,
                     {": the trial process exited with status 3 before dlopen returned"}});
  }
  const auto expect_parts = [](const std::string& got, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts) {
      const size_t found = got.find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing \"" << part << "\" in: " << got;
      if (found != std::string::npos) at = found + part.size();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image;
    const ImageLoadResult r = image.load(c.path);
    EXPECT_EQ(r.error, c.error);
    expect_parts(r.message, c.message);
    EXPECT_FALSE(image.loaded());
    const Outcome o = run_cli({"run", "--virtual-time", "--cycles", "1", "--image", c.path});
    EXPECT_EQ(o.status, 1);
    expect_parts(o.err, c.message);
  }

  // A constructor that never returns is a hang, told apart from a crash.
  if (!hang_code(thumb).empty()) {
    ImageLoadOptions quick;
    quick.trial_timeout_ms = 300;
    Image image;
    const ImageLoadResult r =
        image.load(put("hang.so", elf.with_init_code(hang_code(thumb))), quick);
    EXPECT_EQ(r.error, ImageError::kDamaged);
    expect_parts(r.message, {"the trial load did not finish within 0.3 s (the dynamic loader or "
                             "a constructor of the image hangs): the file is damaged"});
  }
  // A link to the good image is checked against the target's manifest and loads.
  const std::string target = put("target.so", good);
  test::write_file(target + ".manifest", manifest);
  const std::string good_link = dir.file("good_link.so");
  ASSERT_EQ(symlink(target.c_str(), good_link.c_str()), 0);
  {
    Image image;
    const ImageLoadResult r = image.load(good_link);
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(image.path(), good_link);
  }
  // --no-verify skips the manifest: the flipped copy then goes through the trial load.
  ImageLoadOptions no_verify;
  no_verify.verify_manifest = false;
  Image image;
  const ImageLoadResult r = image.load(flipped, no_verify);
  EXPECT_EQ(r.message.find("manifest"), std::string::npos) << r.message;
}

// A folder on the way without search permission is named. Root searches every folder, so
// there the load runs in a child that has given up root.
TEST(DamagedImage, FolderWithoutSearchPermissionIsNamed) {
  TempDir dir;
  const std::string closed = dir.file("closed");
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  test::write_file(closed + "/app.so", test::read_file(PLC_EXAMPLE_IMAGE));
  ASSERT_EQ(chmod(closed.c_str(), 0600), 0);
  // As nobody the temporary folder itself (0700, root's) is the first one closed.
  const std::string expected_folder = geteuid() == 0 ? dir.path() : closed;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    Image image;
    const ImageLoadResult r = image.load(closed + "/app.so");
    (void)!write(out[1], r.message.data(), r.message.size());
    _exit(r.error == ImageError::kOpenFailed ? 0 : 1);
  }
  close(out[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    message.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  chmod(closed.c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << message;
  EXPECT_EQ(message, "cannot load image " + closed + "/app.so: " + std::strerror(EACCES) +
                         " (no search permission on the folder " + expected_folder + ")");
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

TEST(ImageChecks, HeaderWordsAreCheckedAgainstTheSegmentsWithTheirAccess) {
  alignas(8) static uint8_t text[256];
  alignas(8) static uint8_t ram[256];
  const auto at = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
  std::vector<ImageSegment> segs = {
      {at(text), at(text) + sizeof text, true, false, true, false},
      {at(ram), at(ram) + sizeof ram, true, true, false, false},
  };
  PlcAppAbi* h = reinterpret_cast<PlcAppAbi*>(ram);
  std::memset(h, 0, sizeof *h);
  auto fn = reinterpret_cast<PlcAppRet (*)(const PlcRteAbi*)>(text + 8);
  h->init = fn;
  h->start = reinterpret_cast<decltype(h->start)>(text + 8);
  h->stop = reinterpret_cast<decltype(h->stop)>(text + 8);
#define PLC_SET(f) h->f = reinterpret_cast<decltype(h->f)>(text + 8)
  PLC_SET(retain_recover);
  PLC_SET(retain_update);
  PLC_SET(monitor_reset);
  PLC_SET(monitor_set_vars);
  PLC_SET(monitor_read_vars);
  PLC_SET(monitor_check_force);
  PLC_SET(monitor_unforce);
  PLC_SET(monitor_find_vars);
  PLC_SET(monitor_debug);
  PLC_SET(trace_reset);
  PLC_SET(trace_set_trigger);
  PLC_SET(trace_read_trigger);
  PLC_SET(trace_add_var);
  PLC_SET(trace_capture);
#undef PLC_SET
  h->mem_m = ram + 200;
  h->mem_m_size = 56;
  EXPECT_EQ(check_header_segments(*h, segs), "");
  h->mem_m_size = 57;  // one byte past the segment
  EXPECT_NE(check_header_segments(*h, segs).find("header word mem_m"), std::string::npos);
  h->mem_m_size = 56;
  segs.push_back({at(ram) + 192, at(ram) + 256, true, true, false, true});  // RELRO
  EXPECT_NE(check_header_segments(*h, segs).find("writable"), std::string::npos);
  segs.pop_back();
  h->trace_capture = reinterpret_cast<decltype(h->trace_capture)>(ram);
  EXPECT_NE(check_header_segments(*h, segs).find("header entry trace_capture"), std::string::npos);
  h->trace_capture = reinterpret_cast<decltype(h->trace_capture)>(text + 8);
  // Code must be readable as well as executable, data readable as well as writable.
  segs[0].read = false;
  EXPECT_NE(check_header_segments(*h, segs).find("header entry init"), std::string::npos);
  segs[0].read = true;
  segs[1].read = false;
  EXPECT_NE(check_header_place(at(ram), segs).find("the header plc_app (0x"), std::string::npos);
  segs[1].read = true;
  // The header's own place: every byte of it inside one readable segment.
  EXPECT_EQ(check_header_place(at(ram), segs), "");
  EXPECT_NE(check_header_place(at(ram) + sizeof ram - sizeof(PlcAppAbi) + 1, segs), "");
  EXPECT_NE(check_header_place(UINTPTR_MAX - 8, segs), "");
  EXPECT_NE(check_header_place(at(ram) + 1, segs).find("is not aligned"), std::string::npos);
}

// The copy whose first absolute relocation against a symbol has the addend `addend`, and the
// value it then gives (the symbol's plus the addend); no copy when the image has none.
struct AbsoluteRelocation {
  std::vector<uint8_t> bytes;
  uint64_t value = 0;
};
std::optional<AbsoluteRelocation> with_absolute_addend(const ElfImage& elf, uintptr_t addend) {
  const bool rela = elf.dyn(DT_RELA) != 0;
  const uintptr_t table = rela ? elf.dyn(DT_RELA) : elf.dyn(DT_REL);
  const size_t size = rela ? elf.dyn(DT_RELASZ) : elf.dyn(DT_RELSZ);
#if defined(__x86_64__)
  const uint64_t absolute = R_X86_64_64;
#elif defined(__aarch64__)
  const uint64_t absolute = R_AARCH64_ABS64;
#elif defined(__arm__)
  const uint64_t absolute = R_ARM_ABS32;
#else
  const uint64_t absolute = ~uint64_t{0};
#endif
  const unsigned shift = sizeof(void*) == 8 ? 32 : 8;
  const uint64_t type_mask = sizeof(void*) == 8 ? 0xFFFFFFFFu : 0xFFu;
  const ElfW(Shdr) syms = elf.section(".dynsym");
  std::vector<uint8_t> b = elf.bytes();
  const size_t first = elf.file_offset(table);
  for (size_t at = first; at < first + size; at += elf.entry_size()) {
    ElfW(Rel) rel;  // a RELA entry begins as a REL one
    std::memcpy(&rel, b.data() + at, sizeof rel);
    const uint64_t symbol = uint64_t{rel.r_info} >> shift;
    if ((rel.r_info & type_mask) != absolute || symbol == 0) continue;
    ElfW(Sym) sym;
    std::memcpy(&sym, b.data() + syms.sh_offset + symbol * sizeof sym, sizeof sym);
    if (sym.st_shndx == SHN_UNDEF) continue;
    if (rela) {
      const auto a = static_cast<ElfW(Sxword)>(addend);
      std::memcpy(b.data() + at + offsetof(ElfW(Rela), r_addend), &a, sizeof a);
    } else {
      std::memcpy(b.data() + elf.file_offset(rel.r_offset), &addend, sizeof addend);
    }
    return AbsoluteRelocation{std::move(b), uint64_t{sym.st_value} + addend};
  }
  return std::nullopt;
}

// The copy whose relocations are the packed relative table `words` (DT_RELR) in place of the
// DT_RELA or DT_REL table, with the relocated values of the init and fini arrays' entries
// written into the file, where a packed relocation takes them from.
std::vector<uint8_t> with_packed_relocations(const ElfImage& elf,
                                             const std::vector<uintptr_t>& words) {
  const bool rela = elf.dyn(DT_RELA) != 0;
  const ElfW(Sxword) tag = rela ? DT_RELA : DT_REL;
  const ElfW(Sxword) size_tag = rela ? DT_RELASZ : DT_RELSZ;
  std::vector<uint8_t> b = elf.bytes();
  for (auto [array, size] :
       {std::pair{DT_INIT_ARRAY, DT_INIT_ARRAYSZ}, std::pair{DT_FINI_ARRAY, DT_FINI_ARRAYSZ}}) {
    for (uintptr_t at = elf.dyn(array); at < elf.dyn(array) + elf.dyn(size);
         at += sizeof(uintptr_t)) {
      const uintptr_t v = elf.relocated_word(at);
      std::memcpy(b.data() + elf.file_offset(at), &v, sizeof v);
    }
  }
  const size_t table = elf.file_offset(elf.dyn(tag));
  std::memcpy(b.data() + table, words.data(), words.size() * sizeof(uintptr_t));
  const auto retag = [&](ElfW(Sxword) from, ElfW(Sxword) to, uintptr_t value) {
    ElfW(Dyn) d{};
    d.d_tag = to;
    d.d_un.d_val = value;
    std::memcpy(b.data() + elf.dyn_at(from), &d, sizeof d);
  };
  retag(tag, 36 /* DT_RELR */, elf.dyn(tag));
  retag(size_tag, 35 /* DT_RELRSZ */, words.size() * sizeof(uintptr_t));
  return b;
}

// The file checks alone, on copies of the example image damaged one field at a time.
TEST(ImageChecks, EachDamagedFieldIsNamedByTheFileCheck) {
  const ElfImage elf;
  EXPECT_EQ(check_elf_file(elf.bytes().data(), elf.bytes().size()), "");
  const std::optional<AbsoluteRelocation> abs = with_absolute_addend(elf, 0x40000000);
  if (!abs) GTEST_SKIP() << "the example image has no absolute relocation against a symbol";
  const uintptr_t word = sizeof(uintptr_t);
  const uintptr_t init = elf.dyn(DT_INIT_ARRAY);
  // The arrays' entries, init's then fini's, as one run of words (an instrumented build has
  // more constructors): an address, then one bitmap for the rest.
  const uintptr_t entries = (elf.dyn(DT_INIT_ARRAYSZ) + elf.dyn(DT_FINI_ARRAYSZ)) / word;
  const uintptr_t fini = init + elf.dyn(DT_INIT_ARRAYSZ);
  ASSERT_EQ(elf.dyn(DT_FINI_ARRAY), fini) << "the fini array follows the init array";
  ASSERT_LE(entries, 8 * word) << "one bitmap covers both arrays";
  uintptr_t rest = 1;  // a bitmap: bit k for the word k - 1 after the address
  for (uintptr_t k = 1; k < entries; ++k) rest |= uintptr_t{1} << k;
  uintptr_t init_rest = 1;
  for (uintptr_t k = 1; k < elf.dyn(DT_INIT_ARRAYSZ) / word; ++k) init_rest |= uintptr_t{1} << k;
  // A word of the code (a Thumb entry has bit 0 set, which would make it a bitmap).
  const uintptr_t code = elf.relocated_word(init) & ~(word - 1);
  // A bitmap word: bit 0 set, bit k for the word k - 1 after the last one relocated.
  const uintptr_t next_word = 0b11;
  const ElfW(Phdr) rw = elf.phdr(elf.loads().back());
  const uintptr_t last = (rw.p_vaddr + rw.p_memsz) / word * word - word;
  std::vector<uint8_t> packed_wild = with_packed_relocations(elf, {init, rest});
  const uintptr_t wild = 0x40000000;
  std::memcpy(packed_wild.data() + elf.file_offset(fini), &wild, sizeof wild);
  const auto hexed = [](uintptr_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIXPTR, v);
    return std::string(buf);
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<std::string> message;
  };
  char value[24];
  std::snprintf(value, sizeof value, "0x%" PRIX64, abs->value);
  std::vector<Case> cases = {
      // The value is the named symbol's plus the addend: the symbol's index read from the
      // relocation's info word, not a neighbour's.
      {"absolute relocation outside the image",
       abs->bytes,
       {"relocation ", " points outside the image (" + std::string(value) + ")"}},
      // Packed relative relocations: an address, then a bitmap of the words after it.
      {"packed relocations of both arrays", with_packed_relocations(elf, {init, rest}), {}},
      {"packed relocations of the init array alone",
       with_packed_relocations(elf, {init, init_rest}),
       {"entry 0 of the fini array is not relocated to the load address"}},
      {"packed relocation into the code",
       with_packed_relocations(elf, {code}),
       {"a DT_RELR relocation (at " + hexed(code) +
        ") lies outside the image's writable segments"}},
      {"packed bitmap past the last segment",
       with_packed_relocations(elf, {last, next_word}),
       {"a DT_RELR relocation (at " + hexed(last + word) +
        ") lies outside the image's writable segments"}},
      {"packed relocation pointing outside the image",
       packed_wild,
       {"a DT_RELR relocation (at " + hexed(fini) + ") points outside the image (0x40000000)"}},
      {"packed table outside the file",
       [&] {
         std::vector<uint8_t> b = with_packed_relocations(elf, {init, rest});
         ElfW(Dyn) d{};
         d.d_tag = 36;
         d.d_un.d_val = 0x7000000;
         std::memcpy(b.data() + elf.dyn_at(elf.dyn(DT_RELA) != 0 ? DT_RELA : DT_REL), &d, sizeof d);
         return b;
       }(),
       {"the relocation table DT_RELR lies outside the file's loadable segments"}},
  };
  if (sizeof(void*) == 8) {
    // Only 64-bit sizes can wrap: a 32-bit segment's end is computed in 64 bits.
    const unsigned i = elf.loads().back();
    ElfW(Phdr) wrapping = elf.phdr(i);
    wrapping.p_memsz = ~ElfW(Addr){0} - wrapping.p_vaddr + 4096;
    cases.push_back(
        {"segment wrapping around the address space",
         elf.with_phdr(i, wrapping),
         {"loadable segment " + std::to_string(i) + " wraps around the address space"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = check_elf_file(c.bytes.data(), c.bytes.size());
    if (c.message.empty()) {
      EXPECT_EQ(got, "");
    }
    size_t at = 0;
    for (const std::string& part : c.message) {
      const size_t found = got.find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing \"" << part << "\" in: " << got;
      if (found != std::string::npos) at = found + part.size();
    }
  }
}

// Without a manifest the file is proved only by the trial load, whose child answers with a
// single byte: a good copy loads, and so does its second copy after the first is unloaded.
TEST(ImageChecks, AGoodImageWithoutAManifestPassesTheTrialLoad) {
  TempDir dir;
  const std::string path = dir.file("bare.so");
  test::write_file(path, test::read_file(PLC_EXAMPLE_IMAGE));
  for (int i = 0; i < 2; ++i) {
    Image image;
    const ImageLoadResult r = image.load(path);
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(image.loaded());
  }
}

// Unloading twice is unloading once: the second leaves alone an image that another Image
// has loaded meanwhile (whose handle may well be the first one's again).
TEST(ImageChecks, ASecondUnloadLeavesAnotherLoadAlone) {
  Image a;
  ASSERT_TRUE(a.load(PLC_EXAMPLE_IMAGE).ok());
  a.unload();
  EXPECT_FALSE(a.loaded());
  Image b;
  ASSERT_TRUE(b.load(PLC_EXAMPLE_IMAGE).ok());
  a.unload();
  void* resident = ::dlopen(PLC_EXAMPLE_IMAGE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  EXPECT_NE(resident, nullptr) << "b's image was closed";
  if (resident != nullptr) ::dlclose(resident);
  uint32_t size = 0;
  EXPECT_NE(b.area(kMonitorType_MemM, &size), nullptr);
  EXPECT_GT(size, 0u);
}

}  // namespace
}  // namespace plc::host

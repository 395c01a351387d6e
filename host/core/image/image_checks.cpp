/*
 * Decides from the raw bytes whether an ELF shared object fits this host's dynamic loader, and
 * later whether the header of a mapped image points into the right kinds of memory. The file check
 * works in layers that lean on one another: the program headers give an ascending list of loadable
 * segments, lookups in that list bound the sections, dynamic entries and relocation tables, and
 * replaying the relocations gives the init and fini entries their addresses. The header checks
 * work on mapped ranges instead of the file. No state is kept between calls, and the first failing
 * test ends its check. Manifest parsing and the digest stand apart and only supply values to
 * compare.
 */
#include "core/image/image_checks.h"

#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <type_traits>

#if PLC_HOST_HAVE_SHA256
#include <nettle/sha2.h>
#endif

namespace plc::host {
namespace {

#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#else
constexpr int kMachine = -1;                 // not checked
#endif

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so the buffer never
// truncates.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIX64, v);
  return buf;
}

// `access`: 'r' readable, 'w' readable and writable outside RELRO, 'x' readable and
// executable (code is read as well as run: a constant pool, a jump table).
bool inside(const std::vector<ImageSegment>& segs, uintptr_t start, uint64_t size, char access) {
  const uint64_t end = uint64_t{start} + size;
  // The sum wraps when a caller passes a size made from reversed pointers. Start 0x2000 with size
  // 2^64 - 0x1000 gives end 0x1000, below the start, and is refused. With 32-bit pointers the
  // 64-bit sum cannot wrap and the oversized end fails the segment test instead.
  if (end < start) return false;
  for (const ImageSegment& s : segs) {
    if (s.relro) continue;
    // The range must fit into one segment as a whole; a range that runs from one segment into an
    // adjacent one is refused, even if both grant the access.
    if (start < s.start || end > s.end) continue;
    const bool ok = s.read && (access == 'r' || (access == 'w' ? s.write : s.exec));
    if (!ok) continue;
    if (access == 'w') {
      bool in_relro = false;
      for (const ImageSegment& r : segs) {
        // Ranges are half-open, and one shared byte is enough to refuse a write. With RELRO at
        // [0x3000, 0x4000), the range [0x3ff8, 0x4008) overlaps it, while one that starts at
        // 0x4000 does not.
        if (r.relro && start < r.end && end > r.start) in_relro = true;
      }
      if (in_relro) continue;
    }
    return true;
  }
  return false;
}

}  // namespace

namespace {

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Shdr = ElfW(Shdr);
using Dyn = ElfW(Dyn);
using Word = ElfW(Addr);  // one pointer word of the image

#if defined(__x86_64__)
constexpr uint32_t kRelative = R_X86_64_RELATIVE;
constexpr uint32_t kIrelative = R_X86_64_IRELATIVE;
constexpr uint32_t kAbsolute = R_X86_64_64;
#elif defined(__aarch64__)
constexpr uint32_t kRelative = R_AARCH64_RELATIVE;
constexpr uint32_t kIrelative = R_AARCH64_IRELATIVE;
constexpr uint32_t kAbsolute = R_AARCH64_ABS64;
#elif defined(__arm__)
constexpr uint32_t kRelative = R_ARM_RELATIVE;
constexpr uint32_t kIrelative = R_ARM_IRELATIVE;
constexpr uint32_t kAbsolute = R_ARM_ABS32;
#elif defined(__i386__)
constexpr uint32_t kRelative = R_386_RELATIVE;
constexpr uint32_t kIrelative = R_386_IRELATIVE;
constexpr uint32_t kAbsolute = R_386_32;
#else
constexpr uint32_t kRelative = 0xFFFFFFFFu;  // every array entry then counts as unrelocated
constexpr uint32_t kIrelative = 0xFFFFFFFEu;
constexpr uint32_t kAbsolute = 0xFFFFFFFDu;
#endif

// ELF packs symbol index and type into one info word: 32 bits each in a 64-bit file, 24 and 8 bits
// in a 32-bit file. In a 64-bit file 0x0000000500000001 is type 1 against symbol 5.
constexpr uint32_t reloc_type(uint64_t info) {
  return sizeof(Word) == 8 ? static_cast<uint32_t>(info & 0xFFFFFFFFu)
                           : static_cast<uint32_t>(info & 0xFFu);
}
constexpr uint64_t reloc_symbol(uint64_t info) {
  return sizeof(Word) == 8 ? info >> 32 : info >> 8;
}

#ifndef DT_RELR
// For an elf.h that does not yet know packed relative relocations; the numbers are the standard
// tag values.
#define DT_RELR 36
#define DT_RELRSZ 35
#endif

// The file as the checks see it: every read is bounds-checked against its length.
class ElfFile {
 public:
  // Borrows the bytes without copying them, so the buffer must outlive this object.
  ElfFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <typename T>
  bool read(uint64_t offset, T* out) const {
    // Compares what is left after the offset instead of adding to it, so a huge offset cannot wrap
    // past the test. With 100 bytes and offset 98, 2 bytes are left and a 4-byte read fails. A
    // failed read leaves *out untouched, so callers either zero it first or have checked the range
    // before.
    if (offset > size_ || size_ - offset < sizeof(T)) return false;
    // Copied bytewise because an offset taken from the file need not be aligned for T.
    std::memcpy(out, data_ + offset, sizeof(T));
    return true;
  }
  size_t size() const { return size_; }
  const uint8_t* data() const { return data_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// A PT_LOAD entry together with its place in the full table. The list of these skips other segment
// types, so its own positions would give wrong numbers in messages.
struct Load {
  unsigned index;  // in the program header table
  Phdr ph;
};

// The loadable segment holding [vaddr, vaddr + n) in memory (or, with `in_file`, in the part
// the file provides); null when none does.
const Load* segment_of(const std::vector<Load>& loads, uint64_t vaddr, uint64_t n, bool in_file) {
  for (const Load& l : loads) {
    const uint64_t len = in_file ? l.ph.p_filesz : l.ph.p_memsz;
    // Works by subtraction so that no sum of untrusted values can wrap. For a segment at 0x1000
    // with 0x200 bytes, address 0x11f0 leaves 0x10 bytes: n = 0x10 fits, n = 0x20 does not. With n
    // = 0 even the address one past the end is accepted.
    if (vaddr >= l.ph.p_vaddr && vaddr - l.ph.p_vaddr <= len && len - (vaddr - l.ph.p_vaddr) >= n) {
      // The pointer goes into the caller's vector and is valid only as long as that vector is not
      // changed.
      return &l;
    }
  }
  return nullptr;
}

// Asks for two bytes that the file itself provides, so an address in the zero-filled tail of a
// segment does not count as code.
bool executable_at(const std::vector<Load>& loads, uint64_t vaddr) {
  // A Thumb entry carries its instruction set in bit 0.
  const Load* l = segment_of(loads, vaddr & ~uint64_t{1}, 2, true);
  return l != nullptr && (l->ph.p_flags & (PF_R | PF_X)) == (PF_R | PF_X);
}

std::string flags_text(uint32_t f) {
  std::string s;
  s += (f & PF_R) ? 'R' : '-';
  s += (f & PF_W) ? 'W' : '-';
  s += (f & PF_X) ? 'X' : '-';
  return s;
}

// Every allocated section inside a loadable segment with the access the section's own flags
// ask for. This is what catches a segment whose type or flags were cleared: nothing else in
// the file says where the read-only data lies. A file without a section table is not checked
// here (the loader does not need one; our builds always write it).
//
// The loader makes the pages of PT_GNU_RELRO read-only once relocated: none of them may hold
// data the image writes (the zero-initialised data, .data).
std::string check_sections(const ElfFile& f, const Ehdr& eh, const std::vector<Load>& loads,
                           const Phdr& relro) {
  // RELRO protection works on whole pages of the running host, so the page size is asked for at
  // run time. The masks below rely on it being a power of two.
  const uint64_t page =
      static_cast<uint64_t>(::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096);
  const uint64_t ro_start = relro.p_vaddr & ~(page - 1);
  // The end is rounded down, not up, because a page only partly covered stays writable. With 4 KiB
  // pages, 0x3d10 plus 0x3f0 bytes ends at 0x4100, and the protected range is 0x3000 to 0x4000.
  const uint64_t ro_end = (uint64_t{relro.p_vaddr} + relro.p_memsz) & ~(page - 1);
  if (eh.e_shnum == 0 && eh.e_shoff == 0) return {};
  if (eh.e_shentsize != sizeof(Shdr)) {
    return "bad section header table (entry size " + std::to_string(eh.e_shentsize) + ")";
  }
  const uint64_t sh_end = uint64_t{eh.e_shoff} + uint64_t{eh.e_shnum} * sizeof(Shdr);
  if (sh_end > f.size()) {
    return "truncated: the section headers end at byte " + std::to_string(sh_end) +
           ", the file has " + std::to_string(f.size());
  }
  Shdr names{};
  // An unusable name table is not an error: the names stay empty and messages fall back to the
  // section's number.
  const bool have_names = eh.e_shstrndx < eh.e_shnum &&
                          f.read(eh.e_shoff + uint64_t{eh.e_shstrndx} * sizeof(Shdr), &names);
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Shdr sh;
    f.read(eh.e_shoff + uint64_t{i} * sizeof(Shdr), &sh);
    // Sections without SHF_ALLOC have no address in memory. Thread-local ones are left out because
    // .tbss carries an address range that takes up no room in the image, so testing it could give
    // false failures.
    if ((sh.sh_flags & SHF_ALLOC) == 0 || (sh.sh_flags & SHF_TLS) != 0 || sh.sh_size == 0) {
      continue;
    }
    uint32_t need = PF_R;
    if (sh.sh_flags & SHF_WRITE) need |= PF_W;
    if (sh.sh_flags & SHF_EXECINSTR) need |= PF_X;
    // Looks in the memory extent, since zero-initialised sections have no bytes in the file.
    const Load* l = segment_of(loads, sh.sh_addr, sh.sh_size, false);
    std::string short_name;
    if (have_names && sh.sh_name < names.sh_size && names.sh_offset + sh.sh_name < f.size()) {
      const uint64_t at = names.sh_offset + sh.sh_name;
      const uint64_t room = std::min<uint64_t>(f.size() - at, names.sh_size - sh.sh_name);
      const auto* p = reinterpret_cast<const char*>(f.data() + at);
      // The name may lack its terminator, so the scan stops at the end of the string table, at the
      // end of the file or after 64 characters, whichever comes first.
      short_name.assign(p, strnlen(p, static_cast<size_t>(std::min<uint64_t>(room, 64))));
    }
    std::string name = "section " + std::to_string(i);
    if (!short_name.empty()) name += " (" + short_name + ")";
    // SHF_WRITE alone is not enough to decide this: sections such as .dynamic, .got and
    // .init_array carry it too, yet belong inside RELRO because only the loader writes them.
    const bool written =
        (sh.sh_flags & SHF_WRITE) != 0 &&
        (sh.sh_type == SHT_NOBITS || short_name == ".data" || short_name == ".bss");
    // Rounding can leave nothing protected: 0x3d10 plus 0x100 bytes has both ends rounded to
    // 0x3000. The range is then empty and no section can collide with it.
    if (written && ro_end > ro_start && sh.sh_addr < ro_end && sh.sh_addr + sh.sh_size > ro_start) {
      return "the range made read-only after relocation (PT_GNU_RELRO at " + hex(relro.p_vaddr) +
             ", " + std::to_string(relro.p_memsz) + " bytes) covers " + name +
             ", which the image writes";
    }
    // The segment may grant more than the section needs; only a missing right is a failure.
    if (l != nullptr && (l->ph.p_flags & need) == need) continue;
    return name + " at " + hex(sh.sh_addr) + ", " + std::to_string(sh.sh_size) +
           " bytes, lies in no loadable segment " + flags_text(need) +
           (l != nullptr ? " (its segment " + std::to_string(l->index) + " is " +
                               flags_text(l->ph.p_flags) + ")"
                         : "");
  }
  return {};
}

// The dynamic section indexed by tag, where `has` tells an absent entry from one whose value is 0.
// The packed-relocation and GNU hash entries have their own fields because their tags may lie
// beyond DT_NUM, the first with an older elf.h, the second in any case.
struct Dynamic {
  uint64_t value[DT_NUM] = {};
  bool has[DT_NUM] = {};
  uint64_t relr = 0, relr_size = 0;
  bool has_relr = false;
  bool has_gnu_hash = false;
  uint64_t gnu_hash = 0;
};

// How the loader relocates each word of the array of `n` words at `start`, found in one pass
// over the relocation tables: kind 1 relative (value: the result), 2 against a symbol, 3 more
// than once, 0 not relocated.
void relocate_array(const ElfFile& f, const std::vector<Load>& loads, const Dynamic& d,
                    uint64_t start, uint64_t n, std::vector<uint8_t>* kind,
                    std::vector<uint64_t>* value) {
  kind->assign(n, 0);
  value->assign(n, 0);
  // Index of the array word at this address, or -1 if the address is outside the array or between
  // two words. With start 0x3df0, 8-byte words and n = 2, 0x3df8 gives 1, while 0x3df4 and 0x3e00
  // give -1.
  const auto slot = [&](uint64_t vaddr) -> int64_t {
    if (vaddr < start || (vaddr - start) % sizeof(Word) != 0 ||
        (vaddr - start) / sizeof(Word) >= n) {
      return -1;
    }
    return static_cast<int64_t>((vaddr - start) / sizeof(Word));
  };
  // REL and packed relocations store their addend in the word to be relocated, so it is read from
  // there. A word with no bytes in the file reads as 0, just as the loader's zero fill would have
  // it.
  const auto in_place = [&](uint64_t vaddr) {
    Word w = 0;
    if (const Load* l = segment_of(loads, vaddr, sizeof(Word), true)) {
      f.read(l->ph.p_offset + (vaddr - l->ph.p_vaddr), &w);
    }
    return uint64_t{w};
  };
  // The last argument only carries the entry type, which lets one body walk both the RELA and the
  // REL layout.
  const auto table = [&](int tag, int size_tag, auto entry) {
    using Entry = decltype(entry);
    if (!d.has[tag] || !d.has[size_tag]) return;
    const Load* t = segment_of(loads, d.value[tag], d.value[size_tag], true);
    // Skipping quietly is enough here, because check_relocations runs earlier and reports a table
    // that lies outside the file.
    if (t == nullptr) return;
    const uint64_t base = t->ph.p_offset + (d.value[tag] - t->ph.p_vaddr);
    for (uint64_t at = 0; at + sizeof(Entry) <= d.value[size_tag]; at += sizeof(Entry)) {
      Entry r{};
      f.read(base + at, &r);
      const int64_t i = slot(r.r_offset);
      if (i < 0) continue;
      const bool relative = reloc_type(r.r_info) == kRelative;
      uint8_t& k = (*kind)[static_cast<size_t>(i)];
      // The first hit sets 1 or 2, and any later hit sets 3, whatever its type. A word named once
      // in DT_RELA as relative and again in DT_RELR goes from 0 to 1 to 3.
      k = k != 0 ? 3 : relative ? 1 : 2;
      // RELA entries bring their own addend; REL entries do not. The cast to Word keeps a 32-bit
      // addend with its top bit set from being sign-extended into a 64-bit value that no segment
      // could hold.
      if constexpr (std::is_same_v<Entry, ElfW(Rela)>) {
        (*value)[static_cast<size_t>(i)] = static_cast<Word>(r.r_addend);
      } else {
        (*value)[static_cast<size_t>(i)] = in_place(r.r_offset);
      }
    }
  };
  table(DT_RELA, DT_RELASZ, ElfW(Rela){});
  table(DT_REL, DT_RELSZ, ElfW(Rel){});
  // DT_PLTREL names the entry format of the PLT table; without it the format follows whether the
  // file has DT_RELA. check_relocations makes the same choice, and the two must agree or one of
  // them would misread the entries.
  const bool plt_rela = d.has[DT_PLTREL] ? d.value[DT_PLTREL] == DT_RELA : d.has[DT_RELA];
  if (plt_rela) {
    table(DT_JMPREL, DT_PLTRELSZ, ElfW(Rela){});
  } else {
    table(DT_JMPREL, DT_PLTRELSZ, ElfW(Rel){});
  }
  if (d.has_relr) {
    // Packed relative relocations: an address, then bitmaps of the words that follow it.
    const Load* t = segment_of(loads, d.relr, d.relr_size, true);
    uint64_t where = 0;
    const auto mark = [&](uint64_t vaddr) {
      const int64_t i = slot(vaddr);
      if (i < 0) return;
      uint8_t& k = (*kind)[static_cast<size_t>(i)];
      k = k != 0 ? 3 : 1;
      (*value)[static_cast<size_t>(i)] = in_place(vaddr);
    };
    for (uint64_t at = 0; t != nullptr && at + sizeof(Word) <= d.relr_size; at += sizeof(Word)) {
      Word e = 0;
      f.read(t->ph.p_offset + (d.relr - t->ph.p_vaddr) + at, &e);
      // An even entry is an address: that word is relocated itself, and the bitmaps that follow
      // start at the word after it.
      if ((e & 1) == 0) {
        mark(e);
        where = uint64_t{e} + sizeof(Word);
        continue;
      }
      // Bit 0 only marks the entry as a bitmap; each higher bit stands for one word from `where`
      // on. After address 0x4000 with 8-byte words, `where` is 0x4008, and bitmap 0xB (bits 0, 1
      // and 3) marks 0x4008 and 0x4018. The next bitmap starts 63 words on, at 0x4200, even if the
      // upper bits were clear.
      for (unsigned bit = 1; bit < 8 * sizeof(Word); ++bit) {
        if (((e >> bit) & 1) != 0) mark(where + (bit - 1) * sizeof(Word));
      }
      where += (8 * sizeof(Word) - 1) * sizeof(Word);
    }
  }
}

// Every relocation writes inside the image's writable segments, and what it writes, where
// the file alone decides it, points into the image: a relative one (to one past its end at
// most), an absolute one against a symbol the image defines; an IRELATIVE one names code
// the loader calls. A relocation written elsewhere would land on the host's own memory.
std::string check_relocations(const ElfFile& f, const std::vector<Load>& loads, const Dynamic& d) {
  // First and last list entries give the image's bounds only because check_elf_file has already
  // refused an empty, unordered or overlapping list.
  const uint64_t lo = loads.front().ph.p_vaddr;
  const uint64_t hi = uint64_t{loads.back().ph.p_vaddr} + loads.back().ph.p_memsz;
  const auto word_at = [&](uint64_t vaddr) {
    Word w = 0;
    if (const Load* l = segment_of(loads, vaddr, sizeof(Word), true)) {
      f.read(l->ph.p_offset + (vaddr - l->ph.p_vaddr), &w);
    }
    return uint64_t{w};
  };
  // Uses the memory extent, so a word in the zero-filled part of a segment is a valid target too.
  // All bytes of the word must fit.
  const auto writable = [&](uint64_t vaddr) {
    const Load* l = segment_of(loads, vaddr, sizeof(Word), false);
    return l != nullptr && (l->ph.p_flags & PF_W) != 0;
  };
  struct Table {
    const char* name;
    int tag, size_tag;
    bool rela;
  };
  const bool plt_rela = d.has[DT_PLTREL] ? d.value[DT_PLTREL] == DT_RELA : d.has[DT_RELA];
  for (const Table& t :
       {Table{"DT_RELA", DT_RELA, DT_RELASZ, true}, Table{"DT_REL", DT_REL, DT_RELSZ, false},
        Table{"DT_JMPREL", DT_JMPREL, DT_PLTRELSZ, plt_rela}}) {
    if (!d.has[t.tag]) continue;
    const uint64_t bytes = d.value[t.size_tag];
    const Load* in = segment_of(loads, d.value[t.tag], bytes, true);
    if (in == nullptr) {
      return std::string("the relocation table ") + t.name + " (" + hex(d.value[t.tag]) + ", " +
             std::to_string(bytes) + " bytes) lies outside the file's loadable segments";
    }
    const uint64_t base = in->ph.p_offset + (d.value[t.tag] - in->ph.p_vaddr);
    const size_t entry = t.rela ? sizeof(ElfW(Rela)) : sizeof(ElfW(Rel));
    for (uint64_t at = 0, i = 0; at + entry <= bytes; at += entry, ++i) {
      // REL entries are copied into the RELA form, so the tests below exist once for both formats.
      ElfW(Rela) r{};  // r_addend stays 0 for a REL entry
      if (t.rela) {
        f.read(base + at, &r);
      } else {
        ElfW(Rel) rel{};
        f.read(base + at, &rel);
        r.r_offset = rel.r_offset;
        r.r_info = rel.r_info;
      }
      const std::string what = std::string("relocation ") + std::to_string(i) + " of " + t.name +
                               " (at " + hex(r.r_offset) + ")";
      // Applies to every entry whatever its type, including types that none of the tests below
      // look at.
      if (!writable(r.r_offset)) return what + " lies outside the image's writable segments";
      const uint32_t type = reloc_type(r.r_info);
      // The conversion makes a negative addend a very large number, so the upper bound refuses it.
      // With lo 0 and hi 0x5000, 0x5000 still passes as one past the end, while 0x5001 and -8
      // fail.
      const uint64_t addend = t.rela ? static_cast<uint64_t>(r.r_addend) : word_at(r.r_offset);
      if (type == kRelative && (addend < lo || addend > hi)) {
        return what + " points outside the image (" + hex(addend) + ")";
      }
      // Here the addend is the address of a resolver function, which the loader runs while it is
      // still relocating.
      if (type == kIrelative && !executable_at(loads, addend)) {
        return what + " calls " + hex(addend) + ", outside the image's executable segments";
      }
      if (type == kAbsolute && reloc_symbol(r.r_info) != 0 && d.has[DT_SYMTAB]) {
        ElfW(Sym) sym{};
        // The dynamic section gives no symbol count, so the entry is located by its index and
        // tested against the segments. With 24-byte symbols and a table at 0x2f0, symbol 5 is read
        // at 0x368.
        const uint64_t sym_at = d.value[DT_SYMTAB] + reloc_symbol(r.r_info) * sizeof sym;
        const Load* sl = segment_of(loads, sym_at, sizeof sym, true);
        if (sl == nullptr) return what + " names a symbol outside the file";
        f.read(sl->ph.p_offset + (sym_at - sl->ph.p_vaddr), &sym);
        const uint64_t value = uint64_t{sym.st_value} + addend;
        // Only a symbol defined in one of the file's sections has an address the file can settle.
        // An undefined one is looked up at load time, and reserved section indexes such as SHN_ABS
        // do not name a section.
        if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE &&
            (value < lo || value > hi)) {
          return what + " points outside the image (" + hex(value) + ")";
        }
      }
    }
  }
  if (d.has_relr) {
    const Load* in = segment_of(loads, d.relr, d.relr_size, true);
    if (in == nullptr)
      return "the relocation table DT_RELR lies outside the file's loadable segments";
    // Decodes addresses and bitmaps by the same rules as relocate_array, but tests every word
    // named, not just those of one array. A change to the decoding has to be made in both.
    uint64_t where = 0;
    const auto check = [&](uint64_t vaddr) -> std::string {
      if (!writable(vaddr)) {
        return "a DT_RELR relocation (at " + hex(vaddr) +
               ") lies outside the image's writable segments";
      }
      // The packed format has no addend field, so the pointer to be adjusted is the word already
      // stored at the target.
      const uint64_t v = word_at(vaddr);
      if (v < lo || v > hi) {
        return "a DT_RELR relocation (at " + hex(vaddr) + ") points outside the image (" + hex(v) +
               ")";
      }
      return {};
    };
    for (uint64_t at = 0; at + sizeof(Word) <= d.relr_size; at += sizeof(Word)) {
      Word e = 0;
      f.read(in->ph.p_offset + (d.relr - in->ph.p_vaddr) + at, &e);
      if ((e & 1) == 0) {
        if (std::string why = check(e); !why.empty()) return why;
        where = uint64_t{e} + sizeof(Word);
        continue;
      }
      for (unsigned bit = 1; bit < 8 * sizeof(Word); ++bit) {
        if (((e >> bit) & 1) == 0) continue;
        if (std::string why = check(where + (bit - 1) * sizeof(Word)); !why.empty()) return why;
      }
      where += (8 * sizeof(Word) - 1) * sizeof(Word);
    }
  }
  return {};
}

// The loader calls DT_INIT and every entry of DT_INIT_ARRAY at dlopen, DT_FINI_ARRAY and
// DT_FINI at dlclose and at exit: each must be code of the image.
std::string check_init_fini(const ElfFile& f, const std::vector<Load>& loads, const Dynamic& d,
                            size_t max_init_entries) {
  for (int tag : {DT_INIT, DT_FINI}) {
    if (d.has[tag] && !executable_at(loads, d.value[tag])) {
      return std::string(tag == DT_INIT ? "DT_INIT" : "DT_FINI") + " (" + hex(d.value[tag]) +
             ") lies outside the image's executable segments";
    }
  }
  if (d.has[DT_PREINIT_ARRAY]) return "a preinit array (DT_PREINIT_ARRAY) in a shared object";
  struct Array {
    const char* name;
    int tag, size_tag;
  };
  for (const Array& a : {Array{"init", DT_INIT_ARRAY, DT_INIT_ARRAYSZ},
                         Array{"fini", DT_FINI_ARRAY, DT_FINI_ARRAYSZ}}) {
    if (!d.has[a.tag] && !d.has[a.size_tag]) continue;
    if (!d.has[a.tag] || !d.has[a.size_tag]) {
      // The loader takes the one without the other as an array of unknown size.
      return std::string("the ") + a.name + " array has " +
             (d.has[a.tag] ? "an address but no size" : "a size but no address");
    }
    const uint64_t bytes = d.value[a.size_tag];
    // The size must be a whole number of words, and the file must provide all of them: 20 bytes
    // with 8-byte words leaves 4 over and is refused.
    if (bytes % sizeof(Word) != 0 || segment_of(loads, d.value[a.tag], bytes, true) == nullptr) {
      return std::string("the ") + a.name + " array (" + hex(d.value[a.tag]) + ", " +
             std::to_string(bytes) + " bytes) lies outside the file's loadable segments";
    }
    const uint64_t n = bytes / sizeof(Word);
    // Only the init array is limited; the fini array may have any length. With a limit of 1, an
    // array of 16 bytes in a 64-bit image holds 2 entries and is refused. A limit of SIZE_MAX
    // switches the test off.
    if (a.tag == DT_INIT_ARRAY && n > max_init_entries) {
      return "its init array holds " + std::to_string(n) +
             " entries, more than the toolchain's own " + std::to_string(max_init_entries) +
             ": the image has constructors of its own (dynamic initialisation), which an image "
             "must not have";
    }
    // Both vectors get one element per array word. Their size is bounded by the file's length,
    // since the array was just found to lie inside it.
    std::vector<uint8_t> kind;
    std::vector<uint64_t> value;
    relocate_array(f, loads, d, d.value[a.tag], n, &kind, &value);
    for (uint64_t i = 0; i < n; ++i) {
      const std::string what =
          std::string("entry ") + std::to_string(i) + " of the " + a.name + " array";
      // These tests come before the value is used, because it is the entry's address only for kind
      // 1. Unrelocated, the loader would call a bare link-time address; for kind 2 the file alone
      // does not settle the target; for kind 3 the value reflects just the last relocation seen.
      if (kind[i] == 0) return what + " is not relocated to the load address";
      if (kind[i] == 2) return what + " is relocated against a symbol";
      if (kind[i] == 3) return what + " is relocated more than once";
      if (!executable_at(loads, value[i])) {
        return what + " (" + hex(value[i]) + ") lies outside the image's executable segments";
      }
    }
  }
  return {};
}

}  // namespace

std::string check_elf_file(const uint8_t* data, size_t size, size_t max_init_entries) {
  // The length test goes first so that the magic and the identification bytes read below are
  // there. These bytes are laid out alike in 32-bit and 64-bit files, which is why class and byte
  // order are settled before the full header, whose size depends on the class.
  if (size < EI_NIDENT || std::memcmp(data, ELFMAG, SELFMAG) != 0) {
    return "not an ELF file (no ELF magic in the first bytes)";
  }
  const int want_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (data[EI_CLASS] != want_class) {
    return std::string("ELF class ") + std::to_string(data[EI_CLASS]) + " is not this host's (" +
           (want_class == ELFCLASS64 ? "64" : "32") + "-bit)";
  }
  if (data[EI_DATA] != ELFDATA2LSB) return "not a little-endian ELF file";
  if (size < sizeof(Ehdr)) {
    return "truncated in the ELF header (" + std::to_string(size) + " of " +
           std::to_string(sizeof(Ehdr)) + " bytes)";
  }
  const ElfFile f(data, size);
  Ehdr eh;
  f.read(0, &eh);
  if (eh.e_type != ET_DYN)
    return "not a shared object (ELF type " + std::to_string(eh.e_type) + ")";
  if (kMachine >= 0 && eh.e_machine != kMachine) {
    return "built for another machine (ELF machine " + std::to_string(eh.e_machine) + ")";
  }
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0) {
    return "bad program header table (entry size " + std::to_string(eh.e_phentsize) + ", " +
           std::to_string(eh.e_phnum) + " entries)";
  }
  const uint64_t ph_end = uint64_t{eh.e_phoff} + uint64_t{eh.e_phnum} * sizeof(Phdr);
  if (ph_end > size) {
    return "truncated: the program headers end at byte " + std::to_string(ph_end) +
           ", the file has " + std::to_string(size);
  }
  std::vector<Load> loads;
  bool dynamic = false;
  Phdr dyn_ph{};
  Phdr relro{};  // p_memsz 0: none
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Phdr ph;
    f.read(eh.e_phoff + uint64_t{i} * sizeof(Phdr), &ph);
    // Noted before the type filter, which would drop it. If there are several such headers, the
    // last one counts.
    if (ph.p_type == PT_GNU_RELRO) relro = ph;
    if (ph.p_type != PT_LOAD && ph.p_type != PT_DYNAMIC) continue;
    const uint64_t end = uint64_t{ph.p_offset} + ph.p_filesz;
    // The first half catches a sum that wrapped around, which would otherwise look like a small,
    // valid end.
    if (end < ph.p_offset || end > size) {
      return "truncated: segment " + std::to_string(i) + " needs the file up to byte " +
             std::to_string(end) + ", the file has " + std::to_string(size);
    }
    // The loader zero-fills the difference between the two sizes, so it must not be negative. It
    // also means that an address found in a segment's file part always lies in its memory part.
    if (ph.p_filesz > ph.p_memsz) {
      return "bad segment " + std::to_string(i) + " (file size " + std::to_string(ph.p_filesz) +
             " above its memory size " + std::to_string(ph.p_memsz) + ")";
    }
    if (ph.p_type == PT_DYNAMIC) {
      dynamic = true;
      dyn_ph = ph;
      continue;
    }
    // The loader reserves the span from the first segment to the end of the last and maps
    // each segment at its place in it: a segment out of order, overlapping another or far
    // beyond the rest would be mapped over whatever else lies in the process.
    if (uint64_t{ph.p_vaddr} + ph.p_memsz < ph.p_vaddr) {
      return "loadable segment " + std::to_string(i) + " wraps around the address space";
    }
    if (!loads.empty()) {
      const Phdr& prev = loads.back().ph;
      if (ph.p_vaddr < prev.p_vaddr) {
        return "loadable segments out of order (segment " + std::to_string(i) + " at " +
               hex(ph.p_vaddr) + " follows segment " + std::to_string(loads.back().index) + " at " +
               hex(prev.p_vaddr) + ")";
      }
      // A segment may start exactly where the previous one ends. After 0x1000 plus 0x1234 bytes, a
      // start at 0x2234 passes and one at 0x2200 overlaps.
      if (ph.p_vaddr < uint64_t{prev.p_vaddr} + prev.p_memsz) {
        return "loadable segments " + std::to_string(loads.back().index) + " and " +
               std::to_string(i) + " overlap (" + hex(prev.p_vaddr) + " + " +
               std::to_string(prev.p_memsz) + " bytes reaches past " + hex(ph.p_vaddr) + ")";
      }
    }
    if ((ph.p_flags & PF_R) == 0) {
      return "loadable segment " + std::to_string(i) + " (" + hex(ph.p_vaddr) + ", " +
             std::to_string(ph.p_memsz) + " bytes, " + flags_text(ph.p_flags) + ") is not readable";
    }
    loads.push_back({i, ph});
  }
  if (loads.empty() || !dynamic) return "no loadable or no dynamic segment";
  const uint64_t first = loads.front().ph.p_vaddr;
  // The order and wrap-around tests in the loop ensure that the last end is not below the first
  // start, so the subtraction cannot underflow. Gaps between segments count towards the span,
  // because the loader reserves them too.
  const uint64_t span = uint64_t{loads.back().ph.p_vaddr} + loads.back().ph.p_memsz - first;
  if (span > kMaxImageSpan) {
    return "loadable segments span " + std::to_string(span) + " bytes, more than " +
           std::to_string(kMaxImageSpan);
  }
  // The range must lie in a single writable segment, since the loader writes its relocated words
  // there before taking the write access away.
  if (relro.p_memsz != 0) {
    const Load* l = segment_of(loads, relro.p_vaddr, relro.p_memsz, false);
    if (l == nullptr || (l->ph.p_flags & PF_W) == 0) {
      return "the range made read-only after relocation (PT_GNU_RELRO at " + hex(relro.p_vaddr) +
             ", " + std::to_string(relro.p_memsz) + " bytes) lies outside the writable segments";
    }
  }
  if (std::string why = check_sections(f, eh, loads, relro); !why.empty()) return why;

  // The dynamic section as the loader will read it (it reads the memory image, which the
  // file provides for this segment).
  if (segment_of(loads, dyn_ph.p_vaddr, dyn_ph.p_filesz, true) == nullptr) {
    return "the dynamic section (" + hex(dyn_ph.p_vaddr) + ") lies outside the loadable segments";
  }
  Dynamic d;
  // Ends at DT_NULL or at the end of the segment, whichever comes first; a partial entry at the
  // end is ignored.
  for (uint64_t at = 0; at + sizeof(Dyn) <= dyn_ph.p_filesz; at += sizeof(Dyn)) {
    Dyn e;
    f.read(dyn_ph.p_offset + at, &e);
    if (e.d_tag == DT_NULL) break;
    const auto v = static_cast<uint64_t>(e.d_un.d_val);
    // The tag is signed and comes from the file, so both bounds are needed before it is used as an
    // index. If a tag is repeated, the later entry replaces the earlier one.
    if (e.d_tag >= 0 && e.d_tag < DT_NUM) {
      d.value[e.d_tag] = v;
      d.has[e.d_tag] = true;
    } else if (e.d_tag == DT_GNU_HASH) {
      d.gnu_hash = v;
      d.has_gnu_hash = true;
    }
    // Separate tests, not branches of the chain above: where DT_NUM covers these tags the first
    // branch takes them as well, yet the checks read only these fields.
    if (e.d_tag == DT_RELR) d.relr = v, d.has_relr = true;
    if (e.d_tag == DT_RELRSZ) d.relr_size = v;
  }
  // The tables the loader reads while relocating must lie in the readable segments.
  for (int tag : {DT_STRTAB, DT_SYMTAB, DT_HASH, DT_RELA, DT_REL, DT_JMPREL}) {
    // Tests just the first byte, as this loop does not work out the tables' lengths. The
    // relocation tables are tested at full length in check_relocations.
    if (d.has[tag] && segment_of(loads, d.value[tag], 1, false) == nullptr) {
      return "dynamic entry " + std::to_string(tag) + " (" + hex(d.value[tag]) +
             ") lies outside the loadable segments";
    }
  }
  // 16 bytes are the four 32-bit words at the head of a GNU hash table.
  if (d.has_gnu_hash && segment_of(loads, d.gnu_hash, 16, false) == nullptr) {
    return "the symbol hash table (" + hex(d.gnu_hash) + ") lies outside the loadable segments";
  }
  // Must come before the init and fini check, whose relocate_array silently skips a table that
  // lies outside the file.
  if (std::string why = check_relocations(f, loads, d); !why.empty()) return why;
  return check_init_fini(f, loads, d, max_init_entries);
}

// Reads tokens separated by any white space, so the line breaks of the format are not enforced,
// but the order of the keys is. On failure *out keeps its old content.
std::string parse_image_manifest(const std::string& text, ImageManifest* out) {
  std::istringstream in(text);
  std::string magic, version, size_key, sha_key, rest;
  uint64_t size = 0;
  std::string sha;
  if (!(in >> magic >> version) || magic != "plc-image-manifest" || version != "1") {
    return "not a plc image manifest (first line is not \"plc-image-manifest 1\")";
  }
  // The number ends at the first character that is not a digit: "size 12abc" yields 12, and the
  // leftover "abc" is then taken for the next key and refused as a missing sha256 line.
  if (!(in >> size_key >> size) || size_key != "size") return "no size line";
  if (!(in >> sha_key >> sha) || sha_key != "sha256") return "no sha256 line";
  // This is exactly the form sha256_hex produces, so the two can be compared as plain strings.
  if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return "sha256 is not 64 lower-case hex digits";
  }
  if (in >> rest) return "unexpected text after the sha256 line";
  out->size = size;
  out->sha256 = sha;
  return {};
}

// The macro must be defined, as 0 or 1, in every build: #if would take an undefined name as 0, but
// this expression would not compile.
bool image_digest_available() { return PLC_HOST_HAVE_SHA256 != 0; }

std::string sha256_hex(const uint8_t* data, size_t size) {
#if PLC_HOST_HAVE_SHA256
  sha256_ctx ctx;
  sha256_init(&ctx);
  // Nettle takes the length before the data pointer.
  sha256_update(&ctx, size, data);
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  std::string s;
  char buf[3];
  for (uint8_t b : digest) {
    // The padding to two digits matters: byte 0x0a must give "0a", or the text would fall short of
    // 64 characters.
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
#else
  (void)data;
  (void)size;
  return {};
#endif
}

std::string check_header_place(uintptr_t at, const std::vector<ImageSegment>& segs) {
  // The address is only computed with, not read through. Reading the structure from a misaligned
  // address would be undefined behaviour, so alignment is required as well as readable memory.
  if (at % alignof(PlcAppAbi) != 0) {
    return "the header plc_app (" + hex(at) + ") is not aligned to " +
           std::to_string(alignof(PlcAppAbi)) + " bytes";
  }
  if (!inside(segs, at, sizeof(PlcAppAbi), 'r')) {
    return "the header plc_app (" + hex(at) + ", " + std::to_string(sizeof(PlcAppAbi)) +
           " bytes) lies outside the image's readable segments";
  }
  return {};
}

std::string check_header_segments(const PlcAppAbi& h, const std::vector<ImageSegment>& segs) {
  // Must stay ahead of every access to a field of `h`, since it is what establishes that the
  // header lies in readable memory.
  if (std::string why = check_header_place(reinterpret_cast<uintptr_t>(&h), segs); !why.empty()) {
    return why;
  }
  // Pointers are turned into integers because subtracting or ordering pointers into unrelated
  // objects is not defined in C++.
  const auto word = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
  const uintptr_t start = word(h.data_start);
  const uintptr_t end = word(h.data_end);
  const uintptr_t bss = word(h.bss_end);
  const uintptr_t sstart = word(h.sstart);
  struct Range {
    const char* what;
    uintptr_t at;
    uint64_t size;
    char access;
  };
  // The writable rows form a chain: data_start to data_end, on to bss_end, on to sstart. A row
  // named after an end therefore starts at the previous word, and that is the address its message
  // shows. If two words are reversed, the difference wraps to a huge size, which `inside` refuses.
  const Range ranges[] = {
      {"data_loadaddr", word(h.data_loadaddr), end - start, 'r'},
      {"data_start", start, end - start, 'w'},
      {"bss_end", end, bss - end, 'w'},
      {"sstart", bss, sstart - bss, 'w'},
      {"mem_i", word(h.mem_i), h.mem_i_size, 'w'},
      {"mem_m", word(h.mem_m), h.mem_m_size, 'w'},
      {"mem_q", word(h.mem_q), h.mem_q_size, 'w'},
  };
  for (const Range& r : ranges) {
    // An area of size 0 is skipped without looking at its pointer, which may then be null or point
    // anywhere.
    if (r.size == 0) continue;
    if (!inside(segs, r.at, r.size, r.access)) {
      return std::string("header word ") + r.what + " (" + hex(r.at) + ", " +
             std::to_string(r.size) + " bytes) lies outside the image's " +
             (r.access == 'r' ? "readable" : "writable") + " segments";
    }
  }
  // Runs parallel to `entries` below and must keep the same order, or a message would name the
  // wrong entry.
  static const char* const kEntries[] = {"init",
                                         "start",
                                         "stop",
                                         "retain_recover",
                                         "retain_update",
                                         "monitor_reset",
                                         "monitor_set_vars",
                                         "monitor_read_vars",
                                         "monitor_check_force",
                                         "monitor_unforce",
                                         "monitor_find_vars",
                                         "monitor_debug",
                                         "trace_reset",
                                         "trace_set_trigger",
                                         "trace_read_trigger",
                                         "trace_add_var",
                                         "trace_capture"};
  const uintptr_t entries[] = {word(reinterpret_cast<const void*>(h.init)),
                               word(reinterpret_cast<const void*>(h.start)),
                               word(reinterpret_cast<const void*>(h.stop)),
                               word(reinterpret_cast<const void*>(h.retain_recover)),
                               word(reinterpret_cast<const void*>(h.retain_update)),
                               word(reinterpret_cast<const void*>(h.monitor_reset)),
                               word(reinterpret_cast<const void*>(h.monitor_set_vars)),
                               word(reinterpret_cast<const void*>(h.monitor_read_vars)),
                               word(reinterpret_cast<const void*>(h.monitor_check_force)),
                               word(reinterpret_cast<const void*>(h.monitor_unforce)),
                               word(reinterpret_cast<const void*>(h.monitor_find_vars)),
                               word(reinterpret_cast<const void*>(h.monitor_debug)),
                               word(reinterpret_cast<const void*>(h.trace_reset)),
                               word(reinterpret_cast<const void*>(h.trace_set_trigger)),
                               word(reinterpret_cast<const void*>(h.trace_read_trigger)),
                               word(reinterpret_cast<const void*>(h.trace_add_var)),
                               word(reinterpret_cast<const void*>(h.trace_capture))};
  // Catches an entry added to just one of the two lists, but not a difference in their order.
  static_assert(sizeof kEntries / sizeof kEntries[0] == sizeof entries / sizeof entries[0]);
  for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
    // A Thumb entry carries its instruction set in bit 0.
    const uintptr_t at = entries[i] & ~uintptr_t{1};
    // No entry is optional: a null one gets no exemption and is looked up as address 0 like any
    // other.
    if (!inside(segs, at, 2, 'x')) {
      return std::string("header entry ") + kEntries[i] + " (" + hex(entries[i]) +
             ") lies outside the image's executable segments";
    }
  }
  return {};
}

}  // namespace plc::host

// The retain file as plc-host keeps it: two generations in the host's own format, damaged
// files set aside with the failed check named, files that are not regular files or are held
// by another host refused, and recovery through the image (current, previous and foreign
// layouts) with the fixture project's retained variables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "host_test_files.h"
#include "retain/retain_format.h"
#include "retain/retain_store.h"

namespace plc::host {
namespace {

using test::TempDir;

// The fixture project: layout identifiers and the retained INT RI (index 1), at offset 8 in
// the current layout and 16 in the previous one; its layout needs 20 bytes.
constexpr uint64_t kLayoutId = 0x0102030405060708ull;
// The layout the fixture image can still migrate from. An identifier that is neither this one nor
// `kLayoutId` counts as foreign.
constexpr uint64_t kLayoutIdOld = 0x1122334455667788ull;
constexpr uint32_t kRI = 1;
// The least a payload or a storage must hold; the tests go below it with 16 bytes on both sides.
constexpr uint32_t kExtent = 20;
// What the store tests hand to open() directly. The tests further down go through a Host, which
// works with the fixture image instead.
const RetainLayout kLayout{kLayoutId, kExtent};

// The storage as the image lays it out: the layout identifier in the first 8 bytes, one 16-bit
// value at `at`, zeros elsewhere. `size` must be at least 8 and reach past `at` + 2, since nothing
// here checks it.
std::vector<uint8_t> payload_with(uint64_t id, uint32_t size, uint32_t at, uint16_t value) {
  std::vector<uint8_t> p(size, 0);
  std::memcpy(p.data(), &id, 8);
  std::memcpy(p.data() + at, &value, 2);
  return p;
}

// A complete file: 32 bytes of header, then the payload. encode_header gets no identifier of its
// own, so the one in the header follows from the payload; a file where the two differ has to be
// patched by hand.
std::vector<uint8_t> file_of(const std::vector<uint8_t>& payload, uint64_t sequence) {
  std::vector<uint8_t> f =
      retain_format::encode_header(payload.data(), payload.size(), sequence);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Reads RI at offset 8, so it suits a store whose content has the current layout.
uint16_t stored_ri(RetainStore& s) {
  uint16_t v = 0;
  EXPECT_EQ(s.read(8, 2, &v), 0);
  return v;
}

std::vector<std::string> names_starting(const TempDir& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& n : dir.names()) {
    // rfind with position 0 matches at the start of the name only, so "retain.bin.bad-" does not
    // pick up "retain.bin.prev.bad-".
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

// Comparing the joined names with "" makes a failure print the names that should not be there.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& n : v) s += n + "\n";
  return s;
}

TEST(RetainFile, SavesGenerationsOwnerOnlyWithoutLeavingTemporaryFiles) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  {
    // The block ends the life of this store before the same path is opened again below; while a
    // store is open, a second one on its file is refused.
    FileRetainStore s(path, 64);
    ASSERT_EQ(s.open(kLayout), 0) << s.error();
    ASSERT_EQ(s.notices().size(), 1u);
    EXPECT_NE(s.notices()[0].find("does not exist yet"), std::string::npos);
    // Two saves, so that the first becomes the previous generation: 11 with sequence 1, then 22
    // with sequence 2.
    for (uint16_t v : {11, 22}) {
      const std::vector<uint8_t> p = payload_with(kLayoutId, 64, 8, v);
      // One save takes these steps in order: begin_batch, the writes, commit, and flush, whose
      // return value tells whether the data reached the file.
      s.begin_batch();
      ASSERT_EQ(s.write(0, 64, p.data()), 0);
      ASSERT_EQ(s.commit(), 0);
      ASSERT_EQ(s.flush(), 0) << s.last_error();
    }
    EXPECT_EQ(s.persist_count(), 2u);
  }
  // Compared byte for byte with a file built independently by file_of(), so header, sequence and
  // payload are covered at once.
  EXPECT_EQ(test::read_file(path), file_of(payload_with(kLayoutId, 64, 8, 22), 2));
  EXPECT_EQ(test::read_file(path + ".prev"), file_of(payload_with(kLayoutId, 64, 8, 11), 1));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Retained values are readable and writable for the owner alone, with no bits for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(joined(names_starting(dir, "retain.bin.tmp")), "");

  FileRetainStore again(path, 64);
  ASSERT_EQ(again.open(kLayout), 0) << again.error();
  // An intact file is opened without notices, and the sequence goes on from the one on disk.
  EXPECT_TRUE(again.notices().empty()) << joined(again.notices());
  EXPECT_EQ(again.loaded_sequence(), 2u);
  EXPECT_EQ(stored_ri(again), 22);
}

// Every way the newest generation can be damaged: its check is named, it is moved aside
// intact, and the previous generation's values are loaded. With --retain-strict nothing
// moves and the start is refused.
TEST(RetainFile, DamagedNewestGenerationIsSetAsideAndThePreviousOneLoaded) {
  const std::vector<uint8_t> good = file_of(payload_with(kLayoutId, 64, 8, 22), 2);
  const size_t n = good.size();
  // Flips bits at one position. The cases follow the header: magic at 0, version at 4, layout
  // identifier at 8, sequence at 16, payload length at 24, checksum at 28, and the payload from
  // 32.
  auto flip = [&](size_t at, uint8_t mask) {
    std::vector<uint8_t> f = good;
    f[at] ^= mask;
    return f;
  };
  auto cut = [&](size_t size) { return std::vector<uint8_t>(good.begin(), good.begin() + size); };
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  // Consistent header and checksum, but the payload names another layout than the header.
  std::vector<uint8_t> mixed = file_of(payload_with(kLayoutId, 64, 8, 22), 2);
  mixed[8] ^= 0x01;
  // The checksum runs over the first 28 header bytes and then the payload, leaving itself out. It
  // is computed anew after the change, so the differing identifiers are the one thing left to
  // find.
  const uint32_t crc = retain_format::crc32c(mixed.data() + 32, 64, retain_format::crc32c(mixed.data(), 28));
  std::memcpy(mixed.data() + 28, &crc, 4);
  std::vector<uint8_t> old_raw(64 * 1024, 0);  // the storage as plc-host once wrote it
  std::memcpy(old_raw.data(), &kLayoutId, 8);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // The numbers follow from a file of 32 + 64 = 96 bytes. Flipping bit 0 of the length makes 65,
  // so 97 are announced; flipping the top bit adds 2147483648 and gives 2147483712. Version 1 with
  // bit 1 flipped reads 3. Magic, version and length are judged before the checksum, so their
  // damage gets its own message, while a flipped value can be told by the checksum alone.
  const Case cases[] = {
      {"empty", {}, "the file is empty"},
      {"cut in the magic", cut(2), "too short for the header (2 of 32 bytes)"},
      {"cut after the magic", cut(4), "too short for the header (4 of 32 bytes)"},
      {"cut after the version", cut(8), "too short for the header (8 of 32 bytes)"},
      {"cut after the layout id", cut(16), "too short for the header (16 of 32 bytes)"},
      {"cut after the sequence", cut(24), "too short for the header (24 of 32 bytes)"},
      {"cut after the length", cut(28), "too short for the header (28 of 32 bytes)"},
      {"header only", cut(32), "truncated (32 bytes, the header announces 96)"},
      {"cut in the payload", cut(n - 1), "truncated (95 bytes, the header announces 96)"},
      {"trailing byte", trailing, "1 bytes after the payload"},
      {"zeroed", std::vector<uint8_t>(n, 0), "bad magic"},
      {"flip in the magic", flip(0, 0x20), "bad magic"},
      {"flip in the version", flip(4, 0x02), "unsupported format version 3"},
      {"flip in the layout id", flip(8, 0x01), "checksum mismatch"},
      {"flip in the sequence", flip(16, 0x01), "checksum mismatch"},
      {"flip in the length, low", flip(24, 0x01), "truncated (96 bytes, the header announces 97)"},
      {"flip in the length, high", flip(27, 0x80),
       "payload length 2147483712 exceeds the limit of 67108864 bytes"},
      {"flip in the checksum", flip(28, 0x01), "checksum mismatch"},
      {"flip in the identifier item", flip(32, 0x01), "checksum mismatch"},
      {"flip in a value", flip(40, 0x04), "checksum mismatch"},
      {"header and payload disagree", mixed, "layout identifier of the header (0102030405060709)"},
      {"too short for the layout", file_of(payload_with(kLayoutId, 16, 8, 22), 2),
       "payload of 16 bytes is too short for the image's layout, which needs 20"},
      {"the old headerless storage", old_raw, "bad magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("retain.bin");
    // The previous generation holds 11 and the damaged one was made from 22, so the value read
    // later shows which of the two was loaded.
    test::write_file(path + ".prev", file_of(payload_with(kLayoutId, 64, 8, 11), 1));
    test::write_file(path, c.bytes);
    {
      // The strict attempt goes first and in its own block: it must leave the damage in place for
      // the lenient store, and its hold on the file has to end before that one opens.
      FileRetainStore strict(path, 64);
      EXPECT_NE(strict.open(kLayout, true), 0);
      EXPECT_NE(strict.error().find(c.message), std::string::npos) << strict.error();
      EXPECT_NE(strict.error().find("--retain-strict"), std::string::npos) << strict.error();
      EXPECT_EQ(test::read_file(path), c.bytes);
    }
    FileRetainStore s(path, 64);
    ASSERT_EQ(s.open(kLayout), 0) << s.error();
    const std::string notices = joined(s.notices());
    EXPECT_NE(notices.find("retain file " + path + " is damaged: " + c.message),
              std::string::npos)
        << notices;
    EXPECT_NE(notices.find("loaded the previous generation"), std::string::npos) << notices;
    // 11 comes from the ".prev" file.
    EXPECT_EQ(stored_ri(s), 11);
    const std::vector<std::string> bad = names_starting(dir, "retain.bin.bad-");
    // Exactly one file was set aside, and it still has the damaged bytes, so a user can examine or
    // rescue them.
    ASSERT_EQ(bad.size(), 1u) << notices;
    EXPECT_EQ(test::read_file(dir.file(bad[0])), c.bytes);
  }
}

TEST(RetainFile, BothGenerationsDamagedStartFresh) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  test::write_file(path, std::vector<uint8_t>(12, 0x55));
  // An empty previous file counts as damaged, not as missing, and is therefore set aside like the
  // newest one.
  test::write_file(path + ".prev", {});
  FileRetainStore s(path, 64);
  ASSERT_EQ(s.open(kLayout), 0) << s.error();
  EXPECT_NE(joined(s.notices()).find("no valid retain generation left: fresh retained values"),
            std::string::npos);
  // open() succeeds although nothing was loaded; loaded() is how a caller tells fresh values from
  // recovered ones.
  EXPECT_FALSE(s.loaded());
  EXPECT_EQ(stored_ri(s), 0);
  EXPECT_EQ(names_starting(dir, "retain.bin.bad-").size(), 1u);
  EXPECT_EQ(names_starting(dir, "retain.bin.prev.bad-").size(), 1u);
}

// The paths are refused at open, before anything is read from them or written to them.
TEST(RetainFile, WhatCannotBeAStoreIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.bin");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir.file("dir.bin");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string victim = dir.file("victim");
  test::write_file(victim, {1, 2, 3});
  const std::string link = dir.file("link.bin");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  // There is no p.bin itself, just a directory where its previous generation would go, so open has
  // to look at both names.
  const std::string prev_dir = dir.file("p.bin");
  ASSERT_EQ(mkdir((prev_dir + ".prev").c_str(), 0700), 0);
  const std::string held = dir.file("held.bin");
  // `holder` stays open through the loop. Both stores are in this one process, so the lock has to
  // conflict within a process too, which classic fcntl record locks do not do.
  FileRetainStore holder(held, 64);
  ASSERT_EQ(holder.open(kLayout), 0);

  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {fifo, "retain file " + fifo + " is a FIFO, not a regular file"},
      {directory, "retain file " + directory + " is a directory, not a regular file"},
      {link, "retain file " + link + " is a symbolic link, not a regular file"},
      {prev_dir, "retain file " + prev_dir + ".prev is a directory, not a regular file"},
      {dir.file("missing/retain.bin"),
       "cannot use retain directory " + dir.file("missing") + ": No such file or directory"},
      {held, "retain file " + held + " is in use by another plc-host (it holds " + held + ".lock)"},
  };
  for (const Case& c : cases) {
    FileRetainStore s(c.path, 64);
    EXPECT_EQ(s.open(kLayout), RetainStore::kIoError) << c.path;
    // The whole message is compared here, not a part of it, so a change of wording has to be made
    // in this table as well.
    EXPECT_EQ(s.error(), c.message);
  }
  // The target of the symbolic link is unchanged: the link was refused, not followed.
  EXPECT_EQ(test::read_file(victim), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(RetainFile, UnwritableDirectoryIsRefusedAtOpen) {
  // The permission bits checked here do not bind root, so the test would fail for it without
  // telling anything.
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  const std::string sub = dir.file("ro");
  ASSERT_EQ(mkdir(sub.c_str(), 0500), 0);
  // Refusing at open tells the user at the start, not at the first save, that retained values
  // cannot be kept.
  FileRetainStore s(sub + "/retain.bin", 64);
  EXPECT_EQ(s.open(kLayout), RetainStore::kIoError);
  EXPECT_EQ(s.error(), "retain directory is not writable: " + sub + ": Permission denied");
  chmod(sub.c_str(), 0700);
}

TEST(RetainFile, PlantedTemporaryNamesAreNeverFollowedAndStaleOnesGoAtOpen) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  test::write_file(path + ".tmp-1-0", {9});  // left by a killed host
  FileRetainStore s(path, 64);
  ASSERT_EQ(s.open(kLayout), 0) << s.error();
  EXPECT_NE(joined(s.notices()).find("removed the stale temporary file " + path + ".tmp-1-0"),
            std::string::npos)
      << joined(s.notices());
  const std::string victim = dir.file("victim");
  test::write_file(victim, {1, 2, 3});
  // Puts links where the store will want to create its next temporary files. The save must neither
  // write through them into `victim` nor give up because the names are taken.
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(symlink(victim.c_str(), s.temp_name(i).c_str()), 0);
  }
  const std::vector<uint8_t> p = payload_with(kLayoutId, 64, 8, 33);
  s.begin_batch();
  ASSERT_EQ(s.write(0, 64, p.data()), 0);
  ASSERT_EQ(s.commit(), 0);
  ASSERT_EQ(s.flush(), 0) << s.last_error();
  EXPECT_EQ(test::read_file(victim), (std::vector<uint8_t>{1, 2, 3}));
  // The finished file has sequence 1, because the store found just a temporary file at open and no
  // generation to continue from.
  EXPECT_EQ(test::read_file(path), file_of(p, 1));
}

TEST(RetainFile, FailedSaveNamesThePathAndTheSystemErrorAndKeepsTheFile) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  const std::vector<uint8_t> first = file_of(payload_with(kLayoutId, 64, 8, 11), 1);
  // An existing generation is needed, since a save first has to rename it to ".prev", and that
  // rename is what fails here.
  test::write_file(path, first);
  FileRetainStore s(path, 64);
  ASSERT_EQ(s.open(kLayout), 0) << s.error();
  // The newest generation cannot become the previous one where a directory stands.
  ASSERT_EQ(mkdir((path + ".prev").c_str(), 0700), 0);
  // The directories are made after open, which would have refused them. The entry inside keeps
  // ".prev" from being an empty directory that could simply be removed.
  ASSERT_EQ(mkdir((path + ".prev/x").c_str(), 0700), 0);
  s.begin_batch();
  // Changes two bytes at offset 8, that is RI to 5 with the low byte first; the rest of the
  // storage stays as loaded.
  ASSERT_EQ(s.write(8, 2, "\x05\x00"), 0);
  s.commit();
  // The failure is reported by flush, which is why the result of commit is not checked.
  EXPECT_EQ(s.flush(), RetainStore::kIoError);
  EXPECT_EQ(s.last_error(), "cannot rename " + path + " to " + path + ".prev: Is a directory");
  // A failed save leaves the newest generation complete under its own name and takes its temporary
  // file away again.
  EXPECT_EQ(test::read_file(path), first);
  EXPECT_EQ(joined(names_starting(dir, "retain.bin.tmp")), "");
}

// --- through the host and the fixture image ------------------------------------------

class FixtureHost {
 public:
  // Does no more than set up the configuration; files are touched in boot(), so a test can examine
  // a refusal in the BootResult.
  explicit FixtureHost(const std::string& retain, bool strict = false, uint32_t size = 64) {
    HostConfig c;
    c.image_path = PLC_FIXTURE_IMAGE;
    c.retain_path = retain;
    c.retain_size = size;
    c.retain_strict = strict;
    host = std::make_unique<Host>(c);
  }
  // The order matters: the fixture image binds SYS_BIT and SYS_WORD, so both must be in the
  // registry before the host starts, and nothing is registered when the load has failed.
  BootResult boot() {
    BootResult r = host->load();
    if (!r.ok) return r;
    host->register_services();
    host->registry().add_var("SYS_BIT", &sys_byte, 0x01);
    host->registry().add_var("SYS_WORD", &sys_word, 0);
    host->init();
    return host->start();
  }
  // Asks the image by index, so the result does not depend on the offset of RI in the storage.
  // 0xFFFF stands for an answer that is not two bytes long; the tests do not use it as a value.
  uint16_t ri() {
    std::vector<uint8_t> v;
    EXPECT_EQ(host->online().read_var(kRI, v), 0);
    return v.size() == 2 ? static_cast<uint16_t>(v[0] | v[1] << 8) : 0xFFFF;
  }
  // The registry gets the addresses of these two, so they must outlive the host. Members are
  // destroyed in reverse order, hence `host` comes last; keep it there.
  uint8_t sys_byte = 0;
  int32_t sys_word = 0;
  std::unique_ptr<Host> host;
};

TEST(HostRetainFile, PreviousLayoutIsMigratedAndTheNextSaveWritesTheCurrentOne) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  // The old layout has RI at offset 16, and the image has to bring 1234 from there to offset 8.
  test::write_file(path, file_of(payload_with(kLayoutIdOld, 64, 16, 1234), 7));
  FixtureHost f(path);
  const BootResult r = f.boot();
  ASSERT_TRUE(r.ok) << r.message;
  // Migration is normal operation, so it causes no notice.
  EXPECT_TRUE(r.notices.empty()) << joined(r.notices);
  EXPECT_EQ(f.ri(), 1234);
  // retain_update lets the image put its values into the storage, and flush waits until they are
  // saved; the file is not worth reading before both are done.
  ASSERT_EQ(f.host->online().retain_update(), 0);
  ASSERT_EQ(f.host->retain().flush(), 0);
  const std::vector<uint8_t> saved = test::read_file(path);
  const retain_format::Decoded d = retain_format::decode(saved.data(), saved.size());
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.header.layout_id, kLayoutId);
  // The sequence counts on from the migrated file, 7 + 1, so the new generation is recognised as
  // the newer one.
  EXPECT_EQ(d.header.sequence, 8u);
  EXPECT_EQ(d.payload[8] | d.payload[9] << 8, 1234);
}

TEST(HostRetainFile, ForeignLayoutIsKeptAsideBeforeTheFirstSave) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  const std::vector<uint8_t> foreign = file_of(payload_with(0xDEADBEEF00C0FFEEull, 64, 8, 77), 3);
  test::write_file(path, foreign);
  {
    // Strict comes first and within its own block, so that the file is free again and unchanged
    // for the second host.
    FixtureHost strict(path, true);
    const BootResult r = strict.boot();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "retain file " + path +
                             " holds layout DEADBEEF00C0FFEE, which the image (layout "
                             "0102030405060708) cannot recover; not starting (--retain-strict), "
                             "the file is left as it is");
  }
  EXPECT_EQ(test::read_file(path), foreign);
  FixtureHost f(path);
  const BootResult r = f.boot();
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_EQ(r.notices[0], "retain file " + path +
                              " holds layout DEADBEEF00C0FFEE, which the image (layout "
                              "0102030405060708) cannot recover; kept as " + path +
                              ".DEADBEEF00C0FFEE, fresh retained values");
  // RI starts at 0, not at the 77 of the foreign file, whose offsets mean nothing to this image.
  EXPECT_EQ(f.ri(), 0);
  ASSERT_EQ(f.host->online().retain_update(), 0);
  ASSERT_EQ(f.host->retain().flush(), 0);
  // Checked after a save, because that is the moment the foreign values would be lost. The name
  // ends in the layout identifier, so the file can be matched with the project it belongs to.
  EXPECT_EQ(test::read_file(path + ".DEADBEEF00C0FFEE"), foreign);
}

TEST(HostRetainFile, StorageSizeAgainstTheLayoutAndTheFile) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  {
    // 16 bytes hold the identifier and RI but not the 20 the layout needs, so the host does not
    // start. The block releases the path for the next host.
    FixtureHost small(path, false, 16);
    const BootResult r = small.boot();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "--retain-size 16 is too small for the image's retained variables, which need "
              "20 bytes");
  }
  // A file longer than the storage keeps every byte.
  std::vector<uint8_t> big = payload_with(kLayoutId, 4096, 8, 555);
  // A mark far behind the 64 bytes asked for and the 20 the image uses, to show that nothing is
  // cut off.
  big[4000] = 0x5A;
  test::write_file(path, file_of(big, 1));
  FixtureHost f(path, false, 64);
  const BootResult r = f.boot();
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_NE(joined(r.notices).find("holds 4096 bytes, more than the storage size 64; the storage "
                                   "keeps all of them"),
            std::string::npos);
  EXPECT_EQ(f.ri(), 555);
  ASSERT_EQ(f.host->online().retain_update(), 0);
  ASSERT_EQ(f.host->retain().flush(), 0);
  const std::vector<uint8_t> saved = test::read_file(path);
  // The saved file keeps the length of the loaded one, 32 + 4096 = 4128 bytes, although
  // --retain-size would give 96.
  ASSERT_EQ(saved.size(), 32u + 4096u);
  EXPECT_EQ(saved[32 + 4000], 0x5A);
}

}  // namespace
}  // namespace plc::host

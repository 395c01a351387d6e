// The retain file as plc-host keeps it: two generations in the host's own format, damaged
// files set aside with the failed check named, files that are not regular files or are held
// by another host refused, and recovery through the image (current, previous and foreign
// layouts) with the fixture project's retained variables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "app/host.h"
#include "core/retain/retain_format.h"
#include "core/retain/retain_store.h"
#include "core/retain_saver/retain_saver.h"
#include "host_test_files.h"

namespace plc::host {
namespace {

using test::TempDir;

// The fixture project: layout identifiers and the retained INT RI (index 1), at offset 8 in
// the current layout and 16 in the previous one; its layout needs 20 bytes.
constexpr uint64_t kLayoutId = 0x0102030405060708ull;
constexpr uint64_t kLayoutIdOld = 0x1122334455667788ull;
constexpr uint32_t kRI = 1;
constexpr uint32_t kExtent = 20;
// The third member stays empty, so stores opened with this layout write a table without names.
// That is why saved files can be compared byte for byte with file_of() called with its default
// layout.
const RetainLayout kLayout{kLayoutId, kExtent, {}};

// Builds bare storage content: zeros, the layout identifier in bytes 0 to 7, and one 16-bit value
// at `at`. The caller must keep at + 2 within size, since nothing here checks it.
// payload_with(kLayoutId, 64, 8, 22) puts 22 into byte 8 and 0 into byte 9 on a little-endian
// machine, which is how the tests read values back.
std::vector<uint8_t> payload_with(uint64_t id, uint32_t size, uint32_t at, uint16_t value) {
  std::vector<uint8_t> p(size, 0);
  std::memcpy(p.data(), &id, 8);
  std::memcpy(p.data() + at, &value, 2);
  return p;
}

// Wraps a payload in the current file format with the host's own encoder, both to plant files and
// to state what a save must have written. The encoder itself is held to stored bytes by the golden
// file test further down.
std::vector<uint8_t> file_of(const std::vector<uint8_t>& payload, uint64_t sequence,
                             const retain_format::Layout& layout = {}) {
  return retain_format::encode(payload.data(), payload.size(), sequence, layout);
}

// The file's CRC computed again after a change, so that a later check is the one that fails.
std::vector<uint8_t> with_crc(std::vector<uint8_t> f) {
  // The checksum covers bytes 0 to 31 and everything from 36 on; the four bytes between them are
  // the checksum field itself and must stay out. The file needs at least 36 bytes, or the
  // iterators run past its end.
  std::vector<uint8_t> covered(f.begin(), f.begin() + 32);
  covered.insert(covered.end(), f.begin() + 36, f.end());
  const uint32_t crc = retain_format::crc32c(covered.data(), covered.size());
  std::memcpy(f.data() + 32, &crc, 4);
  return f;
}

// Reads RI straight from the store at its offset in the current layout, without an image. On a
// failed read the expectation reports it and the result is 0, the same value a fresh store gives.
uint16_t stored_ri(RetainStore& s) {
  uint16_t v = 0;
  EXPECT_EQ(s.read(8, 2, &v), 0);
  return v;
}

// Calling rfind with position 0 can match just at the start, so this is a prefix test. The prefix
// "retain.bin.bad-" therefore does not pick up "retain.bin.prev.bad-...", and the two generations
// can be counted apart.
std::vector<std::string> names_starting(const TempDir& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& n : dir.names()) {
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

// Ends each string with a newline, so a search for text plus "\n" matches the end of a notice. An
// empty list gives "", and comparing with that prints the unexpected names when a test fails.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& n : v) s += n + "\n";
  return s;
}

TEST(RetainFile, SavesGenerationsOwnerOnlyWithoutLeavingTemporaryFiles) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  {
    FileRetainStore s(path, 64);
    ASSERT_EQ(s.open(kLayout), 0) << s.error();
    // The count is asserted before element 0 is used. A missing file is a normal first start: open
    // succeeds and just says so.
    ASSERT_EQ(s.notices().size(), 1u);
    EXPECT_NE(s.notices()[0].find("does not exist yet"), std::string::npos);
    for (uint16_t v : {11, 22}) {
      const std::vector<uint8_t> p = payload_with(kLayoutId, 64, 8, v);
      // The order matters for what is counted: the batch makes the 64 bytes one change, and flush
      // waits for its save before the next value is written. Without the flush both values could
      // be coalesced into one save, and there would be no generation with 11.
      s.begin_batch();
      ASSERT_EQ(s.write(0, 64, p.data()), 0);
      ASSERT_EQ(s.commit(), 0);
      ASSERT_EQ(s.flush(), 0) << s.last_error();
    }
    EXPECT_EQ(s.persist_count(), 2u);
  }
  EXPECT_EQ(test::read_file(path), file_of(payload_with(kLayoutId, 64, 8, 22), 2));
  EXPECT_EQ(test::read_file(path + ".prev"), file_of(payload_with(kLayoutId, 64, 8, 11), 1));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The retained values are readable and writable by the owner and closed to group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(joined(names_starting(dir, "retain.bin.tmp")), "");

  // The first store went out of scope with the block above. While it lived, this open would have
  // been refused, because a store holds a lock on its path.
  FileRetainStore again(path, 64);
  ASSERT_EQ(again.open(kLayout), 0) << again.error();
  EXPECT_EQ(joined(again.notices()),
            "loaded retain file " + path + " (save 2); " + path + ".prev is older (save 1)\n");
  EXPECT_EQ(again.loaded_sequence(), 2u);
  EXPECT_EQ(stored_ri(again), 22);
}

// Every way the newest generation can be damaged: its check is named, it is moved aside
// intact, and the previous generation's values are loaded. With --retain-strict nothing
// moves and the start is refused.
TEST(RetainFile, DamagedNewestGenerationIsSetAsideAndThePreviousOneLoaded) {
  // This is the undamaged newest generation, from which most damaged variants below are made. It
  // holds 22 where the previous generation holds 11, so the loaded value tells which file was
  // used.
  const std::vector<uint8_t> good = file_of(payload_with(kLayoutId, 64, 8, 22), 2);
  const size_t n = good.size();  // 36 + a 6-byte table without names + 64
  ASSERT_EQ(n, 106u);
  // Works on a copy, so the cases do not add up. XOR with a nonzero mask is certain to change the
  // byte, whatever it held.
  auto flip = [&](size_t at, uint8_t mask) {
    std::vector<uint8_t> f = good;
    f[at] ^= mask;
    return f;
  };
  auto cut = [&](size_t size) { return std::vector<uint8_t>(good.begin(), good.begin() + size); };
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  // Consistent header and checksum, but the payload names another layout than the header.
  std::vector<uint8_t> mixed = good;
  // Byte 8 is the lowest byte of the header's layout identifier, so 08 becomes 09 and the message
  // names 0102030405060709. The checksum is computed again because a mismatch there would be
  // reported first and hide the disagreement.
  mixed[8] ^= 0x01;
  mixed = with_crc(mixed);
  // Bare storage whose identifier is no layout the image knows.
  std::vector<uint8_t> foreign_raw(64 * 1024, 0);
  // Without a header the file starts with the identifier's bytes, which are not the magic. As the
  // identifier is also unknown, the file is not taken for the earlier headerless form and counts
  // as damaged.
  const uint64_t foreign_id = 0x7766554433221100ull;
  std::memcpy(foreign_raw.data(), &foreign_id, 8);
  using retain_format::Item;
  using retain_format::Layout;
  const std::vector<uint8_t> p22 = payload_with(kLayoutId, 64, 8, 22);
  // Keeps payload and sequence valid and changes just the layout table, so that the table checks
  // are what fails. The checksum is right because the encoder computes it over the bad table.
  auto with_items = [&](std::vector<Item> items) {
    return file_of(p22, 2, Layout{"fixture_image", std::move(items)});
  };
  // A table whose item count claims more than the table holds.
  std::vector<uint8_t> big_count = with_items({{"RI", "INT", 8, 2}});
  // The table starts at 36 with a 2-byte name length and the 13 characters of "fixture_image"; the
  // 4-byte item count follows. Setting its top byte to 0x10 turns the count 1 into 0x10000001,
  // which is the 268435457 in the expected message.
  big_count[36 + 2 + 13 + 3] = 0x10;  // after the image name: the count's top byte
  big_count = with_crc(big_count);

  // The message is searched for as part of the error, both in the strict refusal and in the notice
  // of a normal start, so both must name the same failed check.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // The expected numbers follow from the header fields. The payload length 64 at offset 24 becomes
  // 65 with its low bit flipped, so 42 + 65 = 107 bytes are announced; with 0x80 in byte 27 it is
  // 0x80000040 = 2147483712. The table length 6 at offset 28 becomes 7, or 0x40000006 =
  // 1073741830. Lengths are checked before the checksum, so these cases do not report a mismatch.
  // The payload starts at 42, which makes byte 50 the low byte of RI.
  const Case cases[] = {
      {"empty", {}, "the file is empty"},
      {"cut in the magic", cut(2), "too short for the header (2 of 36 bytes)"},
      {"cut after the magic", cut(4), "too short for the header (4 of 36 bytes)"},
      {"cut after the version", cut(8), "too short for the header (8 of 36 bytes)"},
      {"cut after the layout id", cut(16), "too short for the header (16 of 36 bytes)"},
      {"cut after the sequence", cut(24), "too short for the header (24 of 36 bytes)"},
      {"cut after the length", cut(28), "too short for the header (28 of 36 bytes)"},
      {"cut after the table length", cut(32), "too short for the header (32 of 36 bytes)"},
      {"header only", cut(36), "truncated (36 bytes, the header announces 106)"},
      {"cut in the payload", cut(n - 1), "truncated (105 bytes, the header announces 106)"},
      {"trailing byte", trailing, "1 bytes after the payload (the header announces 106)"},
      {"zeroed", std::vector<uint8_t>(n, 0), "bad magic"},
      {"flip in the magic", flip(0, 0x20), "bad magic"},
      {"flip in the version", flip(4, 0x02), "unsupported format version 0"},
      {"flip in the layout id", flip(8, 0x01), "checksum mismatch"},
      {"flip in the sequence", flip(16, 0x01), "checksum mismatch"},
      {"flip in the length, low", flip(24, 0x01),
       "truncated (106 bytes, the header announces 107)"},
      {"flip in the length, high", flip(27, 0x80),
       "payload length 2147483712 exceeds the limit of 67108864 bytes"},
      {"flip in the table length", flip(28, 0x01),
       "truncated (106 bytes, the header announces 107)"},
      {"flip in the table length, high", flip(31, 0x40),
       "layout table length 1073741830 exceeds the limit of 16777216 bytes"},
      {"flip in the checksum", flip(32, 0x01), "checksum mismatch"},
      {"flip in the table", flip(38, 0x01), "checksum mismatch"},
      {"flip in the identifier item", flip(42, 0x01), "checksum mismatch"},
      {"flip in a value", flip(50, 0x04), "checksum mismatch"},
      {"header and payload disagree", mixed, "layout identifier of the header (0102030405060709)"},
      {"too short for the layout", file_of(payload_with(kLayoutId, 16, 8, 22), 2),
       "payload of 16 bytes is too short for the image's layout, which needs 20"},
      {"table item outside the payload", with_items({{"RI", "INT", 63, 2}}),
       "layout table item 0 (RI): offset 63 size 2 outside the payload of 64 bytes"},
      {"table item over the identifier", with_items({{"RI", "INT", 4, 2}}),
       "layout table item 0 (RI): offset 4 size 2 outside the payload"},
      {"table names an item twice", with_items({{"RI", "INT", 8, 2}, {"RI", "INT", 10, 2}}),
       "layout table item 1: RI appears twice"},
      {"table item without a name", with_items({{"", "INT", 8, 2}}),
       "layout table item 0: bad name length 0"},
      {"table count beyond the table", big_count,
       "layout table: item count 268435457 does not fit the table"},
      {"headerless storage of an unknown layout", foreign_raw, "bad magic"},
  };
  // Each case runs in its own directory on a valid previous generation. The strict open comes
  // first on purpose: it must leave the files as they are, and the normal open then works on those
  // same files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("retain.bin");
    test::write_file(path + ".prev", file_of(payload_with(kLayoutId, 64, 8, 11), 1));
    test::write_file(path, c.bytes);
    {
      // The inner block ends this store before the normal one opens the same path, since two live
      // stores on one path exclude each other.
      FileRetainStore strict(path, 64);
      EXPECT_NE(strict.open(kLayout, true), 0);
      EXPECT_NE(strict.error().find(c.message), std::string::npos) << strict.error();
      EXPECT_NE(strict.error().find("not starting"), std::string::npos) << strict.error();
      EXPECT_TRUE(strict.refused_strict());
      // A strict refusal must not move or rewrite the damaged file.
      EXPECT_EQ(test::read_file(path), c.bytes);
    }
    FileRetainStore s(path, 64);
    ASSERT_EQ(s.open(kLayout), 0) << s.error();
    const std::string notices = joined(s.notices());
    EXPECT_NE(notices.find("retain file " + path + " is damaged: " + c.message), std::string::npos)
        << notices;
    EXPECT_NE(notices.find("loaded the previous generation"), std::string::npos) << notices;
    // 11 is the value of the previous generation; 22 would mean that the damaged file was loaded,
    // and 0 that the store started fresh.
    EXPECT_EQ(stored_ri(s), 11);
    // Exactly one file may be set aside, and it must hold the damaged bytes unchanged, so that
    // nothing is lost for a later look at it.
    const std::vector<std::string> bad = names_starting(dir, "retain.bin.bad-");
    ASSERT_EQ(bad.size(), 1u) << notices;
    EXPECT_EQ(test::read_file(dir.file(bad[0])), c.bytes);
  }
}

// Two kinds of damage at once: 12 bytes that are no header, and an empty FILE.prev. Without the
// strict flag this is still a successful open; the store is merely not loaded and reads as zeros.
TEST(RetainFile, BothGenerationsDamagedStartFresh) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  test::write_file(path, std::vector<uint8_t>(12, 0x55));
  test::write_file(path + ".prev", {});
  FileRetainStore s(path, 64);
  ASSERT_EQ(s.open(kLayout), 0) << s.error();
  EXPECT_NE(joined(s.notices()).find("no valid retain generation left: fresh retained values"),
            std::string::npos);
  EXPECT_FALSE(s.loaded());
  EXPECT_EQ(stored_ri(s), 0);
  // The two damaged files are set aside under their own names, so neither replaces the other.
  EXPECT_EQ(names_starting(dir, "retain.bin.bad-").size(), 1u);
  EXPECT_EQ(names_starting(dir, "retain.bin.prev.bad-").size(), 1u);
}

// The cases here are refused even without the strict flag. Unlike a damaged file, nothing is set
// aside and no fresh start is made, because the path itself cannot serve as a store.
TEST(RetainFile, WhatCannotBeAStoreIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.bin");
  // A plain blocking open of a FIFO waits until the other end is opened. A store that opened
  // before checking the file type would hang here instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir.file("dir.bin");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  // The target of the symbolic link, and in another case a regular file used as a directory. Its
  // three bytes are compared at the end to show that no refused open wrote through the link.
  const std::string victim = dir.file("victim");
  test::write_file(victim, {1, 2, 3});
  const std::string link = dir.file("link.bin");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string loop = dir.file("loop");
  // A link that points to itself makes path resolution fail with ELOOP, the system error quoted in
  // the expected message.
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  const std::string prev_dir = dir.file("p.bin");
  // Here p.bin itself does not exist and just p.bin.prev is a directory, so the check must look at
  // both names of the store.
  ASSERT_EQ(mkdir((prev_dir + ".prev").c_str(), 0700), 0);
  const std::string held = dir.file("held.bin");
  // The holder must live until the loop below is done, as it keeps held.bin in use. Both stores
  // are in this one process, so the exclusion has to work between two stores and not just between
  // two processes.
  FileRetainStore holder(held, 64);
  ASSERT_EQ(holder.open(kLayout), 0);

  struct Case {
    std::string path;
    std::string message;
  };
  // The messages are compared in full, with path and system error text. The name of 300 characters
  // goes beyond the usual limit of 255 for one path component, which gives "File name too long".
  const Case cases[] = {
      {fifo, "retain file " + fifo + " is a FIFO, not a regular file"},
      {loop + "/retain.bin",
       "cannot use retain directory " + loop + ": Too many levels of symbolic links"},
      {victim + "/retain.bin", "retain directory " + victim + " is not a directory"},
      {dir.file(std::string(300, 'n')),
       "cannot use retain file " + dir.file(std::string(300, 'n')) + ": File name too long"},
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
    EXPECT_EQ(s.error(), c.message);
  }
  EXPECT_EQ(test::read_file(victim), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(RetainFile, UnwritableDirectoryIsRefusedAtOpen) {
  // Permission bits do not stop root, so the expected refusals would not happen.
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  const std::string sub = dir.file("ro");
  // Mode 0500 lets the owner list and enter the directory but not create files in it. Every save
  // needs to create a file, so the store must find this out at open rather than at the first save.
  ASSERT_EQ(mkdir(sub.c_str(), 0500), 0);
  FileRetainStore s(sub + "/retain.bin", 64);
  EXPECT_EQ(s.open(kLayout), RetainStore::kIoError);
  EXPECT_EQ(s.error(), "retain directory is not writable: " + sub + ": Permission denied");
  chmod(sub.c_str(), 0700);
  // Writable but not searchable: named for what it lacks.
  ASSERT_EQ(chmod(sub.c_str(), 0600), 0);
  // With mode 0600 the write bit is there but names inside the directory cannot be reached. The
  // message has to name the missing search permission and not call the directory unwritable.
  FileRetainStore t(sub + "/retain.bin", 64);
  EXPECT_EQ(t.open(kLayout), RetainStore::kIoError);
  EXPECT_EQ(t.error(), "retain directory " + sub + " has no search permission: Permission denied");
  chmod(sub.c_str(), 0700);
}

// First the cleanup at open, then two saves that meet names already taken. A save skips taken
// names and tries the next one, up to 16; after that it fails and leaves FILE alone.
TEST(RetainFile, PlantedTemporaryNamesAreNeverFollowedAndStaleOnesGoAtOpen) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  test::write_file(path + ".tmp-1-0", {9});      // left by a killed host
  test::write_file(path + ".tmp-4242-17", {9});  // another one
  // Names the host never creates stay, whatever their prefix.
  const char* unrelated[] = {
      "retain.bin.tmp-notes.txt", "retain.bin.tmp-",     "retain.bin.tmp-1-",
      "retain.bin.tmp--1",        "retain.bin.tmp-01-0", "retain.bin.tmp-1-0x",
      "retain.bin.tmp-1-2-3",     "retain.bin.tmp1-0",   "r.ret.tmp-1-0"};
  // The names come close to FILE.tmp-<number>-<number> but break the form: no numbers, an empty
  // one, a leading zero, a trailing letter, a third number, a missing dash or another base name.
  // Removing by prefix alone would delete a user's files.
  for (const char* u : unrelated) test::write_file(dir.file(u), {7});
  FileRetainStore s(path, 64);
  ASSERT_EQ(s.open(kLayout), 0) << s.error();
  const std::string notices = joined(s.notices());
  EXPECT_NE(notices.find("removed the stale temporary file " + path + ".tmp-1-0\n"),
            std::string::npos)
      << notices;
  EXPECT_NE(notices.find("removed the stale temporary file " + path + ".tmp-4242-17\n"),
            std::string::npos)
      << notices;
  for (const char* u : unrelated) {
    EXPECT_EQ(test::read_file(dir.file(u)), std::vector<uint8_t>{7}) << u;
    // The newline is needed here: the path ending in "retain.bin.tmp-" is also the beginning of
    // the removed "retain.bin.tmp-1-0", and without the newline it would be found in that notice.
    EXPECT_EQ(notices.find(dir.file(u) + "\n"), std::string::npos) << u;
  }
  const std::string victim = dir.file("victim");
  test::write_file(victim, {1, 2, 3});
  // Takes the first three names the store would use, indexes 0 to 2, with links to the victim.
  // They are planted after open, so the cleanup has no chance to remove them and the save itself
  // must cope.
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(symlink(victim.c_str(), s.temp_name(i).c_str()), 0);
  }
  const std::vector<uint8_t> p = payload_with(kLayoutId, 64, 8, 33);
  s.begin_batch();
  ASSERT_EQ(s.write(0, 64, p.data()), 0);
  ASSERT_EQ(s.commit(), 0);
  ASSERT_EQ(s.flush(), 0) << s.last_error();
  // If the save opened a taken name and followed the link, the victim would now hold retain data.
  // The save has to get past the three links to index 3 and still succeed as save 1.
  EXPECT_EQ(test::read_file(victim), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(test::read_file(path), file_of(p, 1));

  // Every name of a bounded number of tries taken: the save fails and says so.
  const uint64_t next = 3 + 1;  // three planted, then the first save's (no FILE to keep yet)
  // Fills indexes 4 to 19, which are the 16 names the next save may try. The bound keeps a save
  // from searching without end in a crowded directory.
  for (uint64_t i = next; i < next + 16; ++i) test::write_file(s.temp_name(i), {8});
  const std::vector<uint8_t> q = payload_with(kLayoutId, 64, 8, 44);
  s.begin_batch();
  ASSERT_EQ(s.write(0, 64, q.data()), 0);
  s.commit();
  // The failure shows in flush, which waits for the save and returns its result; last_error then
  // gives the first and last name tried, indexes 4 and 19.
  EXPECT_EQ(s.flush(), RetainStore::kIoError);
  EXPECT_EQ(s.last_error(), "cannot create a temporary retain file: the 16 names " +
                                s.temp_name(next) + " to " + s.temp_name(next + 15) +
                                " are all taken by files this host did not create");
  // A failed save leaves the last good generation in place, still with sequence 1.
  EXPECT_EQ(test::read_file(path), file_of(p, 1));
}

// The save fails at the step that keeps the old generation, before FILE is replaced. FILE must
// then be unchanged and the new generation's temporary file gone.
TEST(RetainFile, FailedSaveNamesThePathAndTheSystemErrorAndKeepsTheFile) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  const std::vector<uint8_t> first = file_of(payload_with(kLayoutId, 64, 8, 11), 1);
  test::write_file(path, first);
  FileRetainStore s(path, 64);
  ASSERT_EQ(s.open(kLayout), 0) << s.error();
  // The newest generation cannot become the previous one where a directory stands.
  ASSERT_EQ(mkdir((path + ".prev").c_str(), 0700), 0);
  // The directory is made after open, because an open would already refuse a directory at
  // FILE.prev. The entry inside keeps it from being empty, so it cannot be removed or replaced as
  // an empty directory could.
  ASSERT_EQ(mkdir((path + ".prev/x").c_str(), 0700), 0);
  s.begin_batch();
  // Writes just the two bytes of RI, the value 5. The rest of the storage, with the layout
  // identifier, comes from the generation loaded at open.
  ASSERT_EQ(s.write(8, 2, "\x05\x00"), 0);
  s.commit();
  EXPECT_EQ(s.flush(), RetainStore::kIoError);
  EXPECT_EQ(s.last_error(), "cannot keep " + path + " as " + path + ".prev: Is a directory");
  EXPECT_EQ(test::read_file(path), first);
  EXPECT_EQ(joined(names_starting(dir, "retain.bin.tmp")), "");
}

// Which generation loads when both are valid: the newest one the image can recover, with
// sequences compared so that the save after 2^64-1 is newer; a newer one it cannot recover
// (another layout, layout 0) is kept aside under its layout's name, and a recoverable
// generation stays on disk until a newer recoverable one is written.
TEST(RetainFile, NewestRecoverableGenerationLoadsAndNoRecoverableOneIsRotatedAway) {
  // The highest sequence number; adding 1 to it gives 0 in unsigned arithmetic, which is the next
  // save expected in the case at the limit.
  constexpr uint64_t kMax = ~uint64_t{0};
  const uint64_t foreign = 0xDEADBEEF00C0FFEEull;
  struct Case {
    const char* name;
    uint64_t file_id, file_seq;
    uint64_t prev_id, prev_seq;
    uint16_t loaded;      // RI after open (the file holds 22, the prev 11)
    uint64_t next_seq;    // the sequence of the next save
    const char* kept;     // the name FILE went to, or null
    const char* notice;   // part of the start notice
    uint16_t prev_after;  // RI of FILE.prev after one save
  };
  // Sequences are compared by distance: 0 counts as newer than 2^64-1 because it lies one step
  // after it. When the newer file is foreign (3 against 2), the recoverable save 2 loads and the
  // next save is 3, counted from what was loaded. In the case of equal sequences the two files
  // hold different values here, so the loaded 22 shows that FILE wins the tie.
  const Case cases[] = {
      {"the newest", kLayoutId, 2, kLayoutId, 1, 22, 3, nullptr, "(save 2); P.prev is older", 22},
      {"the newer is another layout", foreign, 3, kLayoutId, 2, 11, 3,
       "retain.bin.DEADBEEF00C0FFEE",
       "loaded the previous generation P.prev (save 2); P (save 3) holds layout "
       "DEADBEEF00C0FFEE, which the image (layout 0102030405060708) cannot recover, kept as "
       "P.DEADBEEF00C0FFEE",
       11},
      {"the newer has layout 0", 0, 3, kLayoutId, 2, 11, 3, "retain.bin.0000000000000000",
       "P (save 3) holds layout 0000000000000000, which no image writes (it reads as fresh "
       "storage), kept as P.0000000000000000",
       11},
      {"killed between the renames", kLayoutId, 3, kLayoutId, 3, 22, 4, nullptr,
       "(save 3); P.prev holds the same save (3)", 22},
      {"the prev is newer", kLayoutId, 4, kLayoutId, 5, 11, 6, nullptr,
       "loaded the previous generation P.prev (save 5); P is older (save 4)", 11},
      {"at the sequence limit", kLayoutId, kMax, kLayoutId, kMax - 1, 22, 0, nullptr,
       "(save 18446744073709551615)", 22},
      {"wrapped", kLayoutId, 0, kLayoutId, kMax, 22, 1, nullptr,
       "(save 0); P.prev is older (save 18446744073709551615)", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("retain.bin");
    // FILE has RI = 22 and FILE.prev has 11 in all cases, so the loaded value identifies the
    // generation even when sequences are equal.
    const std::vector<uint8_t> file = file_of(payload_with(c.file_id, 64, 8, 22), c.file_seq);
    const std::vector<uint8_t> prev = file_of(payload_with(c.prev_id, 64, 8, 11), c.prev_seq);
    test::write_file(path, file);
    test::write_file(path + ".prev", prev);
    FileRetainStore s(path, 64);
    ASSERT_EQ(s.open(kLayout), 0) << s.error();
    std::string notices = joined(s.notices());
    // Replaces the temporary directory's path by "P" so the table can hold fixed texts. The search
    // starts over after each replacement and ends because "P" cannot contain the path.
    for (size_t at; (at = notices.find(path)) != std::string::npos;)
      notices.replace(at, path.size(), "P");
    EXPECT_NE(notices.find(c.notice), std::string::npos) << notices;
    EXPECT_EQ(stored_ri(s), c.loaded);
    // The foreign generation must survive under its layout's name with the same bytes. In the
    // other cases no such file may appear.
    if (c.kept != nullptr) {
      EXPECT_EQ(test::read_file(dir.file(c.kept)), file);
    } else {
      EXPECT_EQ(names_starting(dir, "retain.bin.DEAD").size() +
                    names_starting(dir, "retain.bin.0000").size(),
                0u);
    }
    // One save of a third value, 33, shows both the next sequence number and which old generation
    // the rotation keeps.
    const std::vector<uint8_t> p = payload_with(kLayoutId, 64, 8, 33);
    s.begin_batch();
    ASSERT_EQ(s.write(0, 64, p.data()), 0);
    ASSERT_EQ(s.commit(), 0);
    ASSERT_EQ(s.flush(), 0) << s.last_error();
    EXPECT_EQ(test::read_file(path), file_of(p, c.next_seq));
    const std::vector<uint8_t> after = test::read_file(path + ".prev");
    const retain_format::Decoded d = retain_format::decode(after.data(), after.size());
    ASSERT_TRUE(d.ok()) << d.error;
    // When FILE was the loaded generation it moves to FILE.prev, giving 22. When FILE.prev was
    // loaded, 11 must stay there: rotating the foreign or older FILE over it would drop the newest
    // values the image can recover.
    EXPECT_EQ(d.payload[8] | d.payload[9] << 8, c.prev_after);
    // Gives up the path's lock; the next store is opened while this one is still in scope and
    // would otherwise be refused.
    s.close();
    FileRetainStore again(path, 64);
    ASSERT_EQ(again.open(kLayout), 0) << again.error();
    EXPECT_EQ(stored_ri(again), 33);
  }
}

// FILE.prev holds a recoverable save 2, and a normal start would load it. The strict start refuses
// all the same, since going back to save 2 would silently pass over the newer save 3, and it moves
// neither file.
TEST(RetainFile, StrictRefusesANewerGenerationTheImageCannotRecover) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  const std::vector<uint8_t> file = file_of(payload_with(0, 64, 8, 22), 3);
  const std::vector<uint8_t> prev = file_of(payload_with(kLayoutId, 64, 8, 11), 2);
  test::write_file(path, file);
  test::write_file(path + ".prev", prev);
  FileRetainStore s(path, 64);
  EXPECT_EQ(s.open(kLayout, true), RetainStore::kIoError);
  EXPECT_EQ(s.error(), "retain file " + path +
                           " holds layout 0000000000000000, which no image writes (it reads as "
                           "fresh storage); not starting, the file is left as it is");
  EXPECT_TRUE(s.refused_strict());
  EXPECT_EQ(test::read_file(path), file);
  EXPECT_EQ(test::read_file(path + ".prev"), prev);
}

// Between the rotation and the rename of the new generation, FILE still names the complete
// previous generation, and FILE.prev is the same file.
TEST(RetainFile, FileAlwaysNamesACompleteGeneration) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  test::write_file(path, file_of(payload_with(kLayoutId, 64, 8, 11), 1));
  // As a save killed between its renames leaves them: two names of one generation.
  ASSERT_EQ(link(path.c_str(), (path + ".prev").c_str()), 0);
  FileRetainStore s(path, 64);
  ASSERT_EQ(s.open(kLayout), 0) << s.error();
  std::vector<std::vector<uint8_t>> seen_file, seen_prev;
  // The hook runs inside a save, between the two steps, and records what both names hold at that
  // instant. It must be set before the first save. The vectors are read after the last flush has
  // returned, so no save is filling them then.
  s.set_rotation_hook([&] {
    seen_file.push_back(test::read_file(path));
    seen_prev.push_back(test::read_file(path + ".prev"));
  });
  // Starting from save 1 with value 11, the loop makes saves 2 and 3. The flush after each commit
  // keeps them two separate saves, so the hook runs once for each.
  for (uint16_t v : {22, 33}) {
    const std::vector<uint8_t> p = payload_with(kLayoutId, 64, 8, v);
    s.begin_batch();
    ASSERT_EQ(s.write(0, 64, p.data()), 0);
    ASSERT_EQ(s.commit(), 0);
    ASSERT_EQ(s.flush(), 0) << s.last_error();
  }
  ASSERT_EQ(seen_file.size(), 2u);
  // During the save of 22, FILE still holds 11, and during the save of 33 it holds 22. There is no
  // instant at which FILE is missing or partly written, which a move of FILE to FILE.prev would
  // leave.
  EXPECT_EQ(seen_file[0], file_of(payload_with(kLayoutId, 64, 8, 11), 1));
  EXPECT_EQ(seen_file[1], file_of(payload_with(kLayoutId, 64, 8, 22), 2));
  // Both names gave the same complete generation in both saves, so a kill at this point loses just
  // the save in progress.
  EXPECT_EQ(seen_prev, seen_file);
  EXPECT_EQ(test::read_file(path), file_of(payload_with(kLayoutId, 64, 8, 33), 3));
  EXPECT_EQ(joined(names_starting(dir, "retain.bin.tmp")), "");
}

// The bitwise definition of CRC-32C, independent of the library the host uses.
uint32_t reference_crc32c(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // Takes one bit per step, lowest first. The term 0u - (crc & 1u) is all ones when the low bit
    // is set and 0 otherwise, so the polynomial is mixed in just for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// The golden file: the fixture's layout with RI = 22 and RNEW = 0x1234, save 5.
std::vector<uint8_t> golden_payload() {
  std::vector<uint8_t> p = payload_with(kLayoutId, 64, 8, 22);
  // Low byte first: 0x34 at 18 and 0x12 at 19 read back as 0x1234.
  p[18] = 0x34;
  p[19] = 0x12;
  return p;
}
// The offsets are those of the current layout; the last item ends at 18 + 2 = 20, which is
// kExtent. A change here changes the encoded table and no longer matches the stored golden file.
const retain_format::Layout kGoldenLayout{
    "fixture_image",
    {{"RI", "INT", 8, 2}, {"RB", "BOOL", 10, 1}, {"RD", "DINT", 12, 4}, {"RNEW", "INT", 18, 2}}};

TEST(RetainFile, ChecksumIsTheStandardCrc32cAndTheGoldenFileDecodes) {
  // The nine digits are the customary check input for CRCs, and 0xE3069283 is the published result
  // for CRC-32C. Both implementations must give it before the reference is used to judge the
  // golden file.
  const std::string check = "123456789";
  EXPECT_EQ(retain_format::crc32c(reinterpret_cast<const uint8_t*>(check.data()), check.size()),
            0xE3069283u);
  EXPECT_EQ(reference_crc32c(std::vector<uint8_t>(check.begin(), check.end())), 0xE3069283u);

  const std::vector<uint8_t> golden = test::read_file(PLC_HOST_TEST_DATA "/retain_golden_v2.bin");
  const std::vector<uint8_t> p = golden_payload();
  // Comparing the encoder with stored bytes catches a format change that encoder and decoder
  // share, which a round trip through both would not show.
  EXPECT_EQ(retain_format::encode(p.data(), p.size(), 5, kGoldenLayout), golden);
  ASSERT_GE(golden.size(), 36u);
  // The same coverage as in with_crc(): the file without its checksum field at 32 to 35. The size
  // was asserted just before, as the slices need at least 36 bytes.
  std::vector<uint8_t> covered(golden.begin(), golden.begin() + 32);
  covered.insert(covered.end(), golden.begin() + 36, golden.end());
  uint32_t stored = 0;
  std::memcpy(&stored, golden.data() + 32, 4);
  EXPECT_EQ(stored, reference_crc32c(covered));
  EXPECT_EQ(stored, 0x2CBD1A3Au) << std::hex << stored;
  const retain_format::Decoded d = retain_format::decode(golden.data(), golden.size());
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.layout, kGoldenLayout);
  EXPECT_EQ(d.header.sequence, 5u);
}

// Files of the host's earlier forms load once and are rewritten in the current format: a
// format 1 file with its old checksum (written by the earlier host, kept as a golden file),
// and bare storage whose identifier is the image's layout.
TEST(RetainFile, EarlierFormsLoadOnceAndAreRewritten) {
  // A headerless file is nothing but the storage itself: 64 KiB that begin with the identifier of
  // the image's current layout, here with RI = 44 at offset 8.
  std::vector<uint8_t> raw(64 * 1024, 0);
  std::memcpy(raw.data(), &kLayoutId, 8);
  raw[8] = 44;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t ri;
    uint64_t sequence;
    const char* notice;
  };
  const Case cases[] = {
      {"format 1", test::read_file(PLC_HOST_TEST_DATA "/retain_legacy_v1.bin"), 22, 5,
       " is in format 1, whose checksum is not the standard CRC-32C: loaded once and rewritten "
       "in format 2"},
      {"headerless", raw, 44, 0,
       " is in the earlier headerless format: loaded once and rewritten in format 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("retain.bin");
    test::write_file(path, c.bytes);
    {
      FileRetainStore s(path, 64 * 1024);
      // Opened with the strict flag to show that an earlier form is not damage: even a strict
      // start accepts and converts it.
      ASSERT_EQ(s.open(kLayout, true), 0) << s.error();
      EXPECT_NE(joined(s.notices()).find("retain file " + path + c.notice), std::string::npos)
          << joined(s.notices());
      EXPECT_EQ(stored_ri(s), c.ri);
    }
    // Read after the store is gone. No change was committed in between, so the conversion must
    // come from opening the file and not from a save of new values.
    const std::vector<uint8_t> now = test::read_file(path);
    const retain_format::Decoded d = retain_format::decode(now.data(), now.size());
    ASSERT_TRUE(d.ok()) << d.error;
    EXPECT_EQ(d.form, retain_format::Form::kCurrent);
    // The conversion keeps the sequence instead of counting as a new save: 5 stays 5, and
    // headerless storage, which has none, gets 0.
    EXPECT_EQ(d.header.sequence, c.sequence);
    // Comparing the low byte is enough here, as 22 and 44 both fit in it.
    EXPECT_EQ(d.payload[8], c.ri);
    FileRetainStore again(path, 64 * 1024);
    ASSERT_EQ(again.open(kLayout), 0) << again.error();
    // The second open finds the current format, so the conversion happens once and is not
    // announced again.
    EXPECT_EQ(joined(again.notices()).find("rewritten"), std::string::npos);
    EXPECT_EQ(stored_ri(again), c.ri);
    EXPECT_EQ(names_starting(dir, "retain.bin.bad").size(), 0u);
  }
}

TEST(RetainFile, AnOversizedFileIsReportedWithItsRealExcess) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  const std::vector<uint8_t> good = file_of(payload_with(kLayoutId, 64, 8, 22), 2);
  test::write_file(path, good);
  // Extends the 106-byte file with a hole that reads as zeros and takes almost no disk space. 100
  // MiB are 104857600 bytes, and less the 106 announced ones this leaves the 104857494 in the
  // message. The excess must come from the real file size, not from the amount that was read.
  ASSERT_EQ(truncate(path.c_str(), 100 * 1024 * 1024), 0);  // sparse: 100 MiB
  FileRetainStore s(path, 64);
  ASSERT_EQ(s.open(kLayout), 0) << s.error();
  EXPECT_NE(joined(s.notices())
                .find("is damaged: 104857494 bytes after the payload (the header "
                      "announces 106)"),
            std::string::npos)
      << joined(s.notices());
  // Setting the file aside keeps its full length.
  const std::vector<std::string> bad = names_starting(dir, "retain.bin.bad-");
  ASSERT_EQ(bad.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(dir.file(bad[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100 * 1024 * 1024);
}

// Saves begin at most once per interval of a controllable clock: the first change is written
// at once, later ones within the interval wait and are coalesced into one save of the newest
// content, an update that changes nothing saves nothing, and a flush does not wait.
TEST(RetainFile, SavesAreCoalescedOnTheSaveInterval) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  // Atomic because the store's writer thread may read the clock while the test moves it.
  std::atomic<uint64_t> now{1'000'000};
  FileRetainStore s(path, 64);
  // The interval is in the clock's unit, microseconds, so 100'000 is 100 ms.
  s.set_save_interval(100'000, [&now] { return now.load(); });
  ASSERT_EQ(s.open(kLayout), 0) << s.error();
  // Commits one whole-storage change and does not flush, which leaves the time of the save to the
  // interval.
  auto change = [&](uint16_t v) {
    const std::vector<uint8_t> p = payload_with(kLayoutId, 64, 8, v);
    s.begin_batch();
    EXPECT_EQ(s.write(0, 64, p.data()), 0);
    EXPECT_EQ(s.commit(), 0);
  };
  // Polls for about five seconds at most and then asks once more, so a slow machine gets time and
  // a missing save fails the test instead of hanging it.
  auto until = [](auto done) {  // the writer is a thread: wait, bounded, for what must come
    for (int i = 0; i < 5000 && !done(); ++i) usleep(1000);
    return done();
  };
  change(1);
  // The clock may not move before the first save is done. That save then began at 1'000'000, and
  // the times below are counted from there.
  ASSERT_TRUE(until([&] { return s.persist_count() == 1; }));
  now += 10'000;
  change(2);
  now += 40'000;
  // The store cannot notice by itself that a test clock has jumped, so it is told to look again.
  // At 1'050'000 half of the interval has passed and nothing may be written yet.
  s.clock_moved();
  change(3);
  EXPECT_TRUE(s.save_pending());
  // Changes 2 and 3 are both waiting, 50 ms after the first save began.
  EXPECT_EQ(s.persist_count(), 1u);
  now += 50'000;  // 100 ms after the first save began
  s.clock_moved();
  // At 1'100'000 the interval is over. The wait asks for both the count and an empty queue,
  // because a third save still pending would mean the changes were not merged.
  ASSERT_TRUE(until([&] { return s.persist_count() == 2 && !s.save_pending(); }));
  // Value 3 is in save 2: value 2 was replaced while it waited and did not reach the disk.
  EXPECT_EQ(test::read_file(path), file_of(payload_with(kLayoutId, 64, 8, 3), 2));
  change(3);  // the same bytes: nothing to save
  EXPECT_FALSE(s.save_pending());
  // 1 ms after the second save began, so change 4 would have to wait for another 99 ms; the flush
  // writes it at once as save 3.
  now += 1'000;
  change(4);
  EXPECT_TRUE(s.save_pending());
  ASSERT_EQ(s.flush(), 0);
  EXPECT_EQ(s.persist_count(), 3u);
  EXPECT_EQ(test::read_file(path), file_of(payload_with(kLayoutId, 64, 8, 4), 3));
}

// --- through the host and the fixture image ------------------------------------------

class FixtureHost {
 public:
  // Takes the few settings the tests vary. The host is built here but not started, so that a test
  // can look at the result of boot() itself.
  explicit FixtureHost(const std::string& retain, bool strict = false, uint32_t size = 64) {
    HostConfig c;
    c.image_path = PLC_FIXTURE_IMAGE;
    c.retain_path = retain;
    c.retain_size = size;
    c.retain_strict = strict;
    host = std::make_unique<Host>(c);
  }
  // The order is fixed: load the image, register the services and the two system variables it
  // binds, then init, then start. A failed load returns at once with its own message, since there
  // is no image to go on with.
  BootResult boot() {
    BootResult r = host->load();
    if (!r.ok) return r;
    host->register_services();
    host->registry().add_var("SYS_BIT", &sys_byte, 0x01);
    host->registry().add_var("SYS_WORD", &sys_word, 0);
    EXPECT_EQ(host->init().code, kPlcApp_Success);
    return host->start();
  }
  uint16_t ri() {
    std::vector<uint8_t> v;
    EXPECT_EQ(host->image_access().read_var(kRI, v), 0);
    // The two bytes are put together low byte first. A value of another size gives 0xFFFF, which
    // none of the tests expects, so it cannot pass for a fresh 0.
    return v.size() == 2 ? static_cast<uint16_t>(v[0] | v[1] << 8) : 0xFFFF;
  }
  // The registry is given the addresses of these two variables. They are declared before the host,
  // and members are destroyed in reverse order, so they outlive it.
  uint8_t sys_byte = 0;
  int32_t sys_word = 0;
  std::unique_ptr<Host> host;
};

TEST(HostRetainFile, PreviousLayoutIsMigratedAndTheNextSaveWritesTheCurrentOne) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  // In the previous layout RI lies at offset 16. A start that read the file as the current layout
  // would take the bytes at 8, which are 0, and not 1234.
  test::write_file(path, file_of(payload_with(kLayoutIdOld, 64, 16, 1234), 7));
  FixtureHost f(path);
  const BootResult r = f.boot();
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(joined(r.notices), "kept a copy of " + path + " (layout 1122334455667788) as " + path +
                                   ".1122334455667788 before the first save\n"
                                   "loaded retain file " +
                                   path +
                                   " (save 7), layout 1122334455667788, recovered by "
                                   "the image as its previous layout\n");
  EXPECT_EQ(f.ri(), 1234);
  // Takes the image's retained variables into the store; the flush then writes them. Until this
  // save, the file on disk still has the previous layout.
  ASSERT_EQ(f.host->image_access().retain_update(), 0);
  ASSERT_EQ(f.host->retain().flush(), 0);
  const std::vector<uint8_t> saved = test::read_file(path);
  const retain_format::Decoded d = retain_format::decode(saved.data(), saved.size());
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(d.header.layout_id, kLayoutId);
  // The sequence goes on from the migrated file, 7 + 1 = 8, so the new generation counts as newer
  // than the old one.
  EXPECT_EQ(d.header.sequence, 8u);
  EXPECT_EQ(d.payload[8] | d.payload[9] << 8, 1234);
  // The save names the image's items, from its variable list.
  EXPECT_EQ(d.layout, (retain_format::Layout{"fixture_image",
                                             {{"RI", "INT", 8, 2},
                                              {"RB", "BOOL", 10, 1},
                                              {"RD", "DINT", 12, 4},
                                              {"RNEW", "INT", 18, 2}}}));
  // The copy under the old identifier has the original bytes, so an older image could still be
  // given its values.
  EXPECT_EQ(test::read_file(path + ".1122334455667788"),
            file_of(payload_with(kLayoutIdOld, 64, 16, 1234), 7));
}

TEST(HostRetainFile, ForeignLayoutIsKeptAsideBeforeTheFirstSave) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  const std::vector<uint8_t> foreign = file_of(payload_with(0xDEADBEEF00C0FFEEull, 64, 8, 77), 3);
  test::write_file(path, foreign);
  {
    // The strict host comes first and must leave the file untouched, because the normal host below
    // starts from the same file. The block ends it and frees the path.
    FixtureHost strict(path, true);
    const BootResult r = strict.boot();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "retain file " + path +
                             " holds layout DEADBEEF00C0FFEE, which the image (layout "
                             "0102030405060708) cannot recover and which names no items; not "
                             "starting, the file is left as it is");
    // The result also names the setting that caused the refusal, so the caller can tell it from
    // other start errors.
    EXPECT_EQ(r.setting, "retain_strict");
  }
  EXPECT_EQ(test::read_file(path), foreign);
  FixtureHost f(path);
  const BootResult r = f.boot();
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(joined(r.notices), "retain file " + path +
                                   " holds layout DEADBEEF00C0FFEE, which the image (layout "
                                   "0102030405060708) cannot recover and which names no items; "
                                   "kept as " +
                                   path +
                                   ".DEADBEEF00C0FFEE\n"
                                   "no retain generation this image can recover: fresh retained "
                                   "values\n");
  EXPECT_EQ(f.ri(), 0);
  ASSERT_EQ(f.host->image_access().retain_update(), 0);
  ASSERT_EQ(f.host->retain().flush(), 0);
  // Checked after a save as well: the new generation went to FILE, and the foreign file under its
  // own name was not overwritten.
  EXPECT_EQ(test::read_file(path + ".DEADBEEF00C0FFEE"), foreign);
}

TEST(HostRetainFile, StorageSizeAgainstTheLayoutAndTheFile) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  {
    // 16 bytes hold the identifier and RI's offset 8, but the layout reaches up to byte 20. The
    // start must fail and name the setting rather than drop the variables at the end.
    FixtureHost small(path, false, 16);
    const BootResult r = small.boot();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.setting, "retain_size");
    EXPECT_EQ(r.message, "16 is too small for the image's retained variables, which need 20 bytes");
  }
  // A file longer than the storage keeps every byte.
  std::vector<uint8_t> big = payload_with(kLayoutId, 4096, 8, 555);
  // A mark far behind both the 20 bytes of the layout and the configured 64. It shows later
  // whether the tail was kept.
  big[4000] = 0x5A;
  test::write_file(path, file_of(big, 1));
  FixtureHost f(path, false, 64);
  const BootResult r = f.boot();
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_NE(joined(r.notices).find("holds 4096 bytes, more than the storage size 64; the storage "
                                   "keeps all of them"),
            std::string::npos);
  EXPECT_EQ(f.ri(), 555);
  ASSERT_EQ(f.host->image_access().retain_update(), 0);
  ASSERT_EQ(f.host->retain().flush(), 0);
  const std::vector<uint8_t> saved = test::read_file(path);
  const retain_format::Decoded d = retain_format::decode(saved.data(), saved.size());
  ASSERT_TRUE(d.ok()) << d.error;
  // The saved payload has its 4096 bytes still, so a storage size set too small does not cut the
  // file at the next save.
  ASSERT_EQ(d.header.payload_length, 4096u);
  EXPECT_EQ(d.payload[4000], 0x5A);
}

// A file of a layout the image does not know, whose table names its items, gives the image
// every item it still has under the same name and type, wherever it lies now; the rest is
// reported by name, and the file is kept as it was before the first save.
TEST(HostRetainFile, AnUnknownLayoutThatNamesItsItemsIsMigratedByName) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  const uint64_t other = 0x0BADC0DE0BADC0DEull;
  // Places the items at offsets that differ from the current layout, so that a match by position
  // would give wrong values and just a match by name gives the right ones.
  std::vector<uint8_t> p(64, 0);
  std::memcpy(p.data(), &other, 8);
  const int16_t ri = -4321;
  const int32_t rnew_as_dint = 99;
  std::memcpy(p.data() + 40, &ri, 2);
  std::memcpy(p.data() + 44, &rnew_as_dint, 4);
  p[48] = 1;  // RB
  const retain_format::Layout layout{"fixture_old",
                                     {{"Gone", "INT", 8, 2},
                                      {"RI", "INT", 40, 2},
                                      {"RNEW", "DINT", 44, 4},
                                      {"RB", "BOOL", 48, 1}}};
  const std::vector<uint8_t> file = file_of(p, 9, layout);
  test::write_file(path, file);
  FixtureHost f(path);
  const BootResult r = f.boot();
  ASSERT_TRUE(r.ok) << r.message << "\n" << joined(r.notices);
  // Of the file's four items RI and RB match by name and type. Gone is no longer in the image,
  // RNEW was a DINT and is now an INT, and RD is in the image but not in the file. The whole text
  // is compared, so the order of the groups is fixed too.
  EXPECT_EQ(joined(r.notices),
            "kept a copy of " + path + " (layout 0BADC0DE0BADC0DE) as " + path +
                ".0BADC0DE0BADC0DE before the first save\n"
                "loaded retain file " +
                path +
                " (save 9), layout 0BADC0DE0BADC0DE of image "
                "fixture_old, migrated by name: 2 of 4 items kept by name and type; removed: "
                "Gone (INT); type changed, starting fresh: RNEW (DINT, now INT); new, starting "
                "with their initial values: RD (DINT)\n");
  // ri() returns the raw 16 bits, so -4321 is compared as 65536 - 4321 = 61215.
  EXPECT_EQ(f.ri(), static_cast<uint16_t>(ri));
  std::vector<uint8_t> rb;
  ASSERT_EQ(f.host->image_access().read_var(2, rb), 0);
  EXPECT_EQ(rb, std::vector<uint8_t>{1});
  std::vector<uint8_t> rnew;
  ASSERT_EQ(f.host->image_access().read_var(4, rnew), 0);
  // RNEW starts at 0 and not at 99: a value of another type is not converted, even where it would
  // fit.
  EXPECT_EQ(rnew, (std::vector<uint8_t>{0, 0}));
  ASSERT_EQ(f.host->image_access().retain_update(), 0);
  ASSERT_EQ(f.host->retain().flush(), 0);
  EXPECT_EQ(test::read_file(path + ".0BADC0DE0BADC0DE"), file);

  // Ends the first host before the second one boots; f itself stays in scope until the end of the
  // test.
  f.host.reset();

  // A table that shares nothing with the image is not recovered.
  TempDir other_dir;
  const std::string path2 = other_dir.file("retain.bin");
  // The same payload, but the table names just Gone. With 0 of 1 items kept there is nothing to
  // migrate, so the start is fresh instead of counting as a recovery.
  test::write_file(path2, file_of(p, 9, retain_format::Layout{"x", {{"Gone", "INT", 8, 2}}}));
  FixtureHost g(path2);
  const BootResult r2 = g.boot();
  ASSERT_TRUE(r2.ok) << r2.message;
  EXPECT_NE(joined(r2.notices)
                .find("cannot recover and which shares no item by name and type "
                      "(0 of 1 items kept by name and type; removed: Gone (INT); "),
            std::string::npos)
      << joined(r2.notices);
  EXPECT_EQ(g.ri(), 0);
}

// Bare storage of the image's previous layout: only the image can tell, and it recovers it.
TEST(HostRetainFile, HeaderlessStorageOfThePreviousLayoutIsRecoveredAndRewritten) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  // Written without file_of(): the file is the bare storage, with the previous identifier at its
  // start and RI at offset 16.
  test::write_file(path, payload_with(kLayoutIdOld, 64 * 1024, 16, 777));
  FixtureHost f(path, false, 64 * 1024);
  const BootResult r = f.boot();
  ASSERT_TRUE(r.ok) << r.message;
  const std::string notices = joined(r.notices);
  EXPECT_NE(notices.find("retain file " + path +
                         " is in the earlier headerless format: loaded "
                         "once and rewritten in format 2"),
            std::string::npos)
      << notices;
  EXPECT_EQ(f.ri(), 777);
  const std::vector<uint8_t> now = test::read_file(path);
  const retain_format::Decoded d = retain_format::decode(now.data(), now.size());
  ASSERT_TRUE(d.ok()) << d.error;
  // The conversion changes the format around the payload and not the payload's layout, so the
  // header still names the previous one. The current layout comes with the first save after it.
  EXPECT_EQ(d.header.layout_id, kLayoutIdOld);
  // The copy kept aside is the file as it was found, without a header.
  EXPECT_EQ(test::read_file(path + ".1122334455667788"),
            payload_with(kLayoutIdOld, 64 * 1024, 16, 777));
}

// The default saving: at the end of a cycle that changed a retained value, at most once per
// 100 ms of the saver's clock.
TEST(HostRetainFile, ChangedCyclesAreSavedAtMostOncePerInterval) {
  TempDir dir;
  const std::string path = dir.file("retain.bin");
  std::atomic<uint64_t> now{5'000'000};
  HostConfig c;
  c.image_path = PLC_FIXTURE_IMAGE;
  c.retain_path = path;
  c.retain_size = 64;
  c.mode = Scheduler::Mode::kVirtual;
  Host host(c);
  // The saver is added before the host loads its image, and it takes its time from the test's
  // clock. The host owns it; the reference stays usable for the counters at the end.
  auto& saver = static_cast<RetainSaver&>(host.add_service(std::make_unique<RetainSaver>(
      host.image_access(), host.retain(), RetainSaver::kDefaultIntervalMs * 1000,
      [&now] { return now.load(); })));
  uint8_t sys_byte = 0;
  int32_t sys_word = 0;
  ASSERT_TRUE(host.load().ok);
  host.register_services();
  host.registry().add_var("SYS_BIT", &sys_byte, 0x01);
  host.registry().add_var("SYS_WORD", &sys_word, 0);
  EXPECT_EQ(host.init().code, kPlcApp_Success);
  ASSERT_TRUE(host.start().ok);
  auto& file = static_cast<FileRetainStore&>(host.retain());
  auto until = [](auto done) {
    for (int i = 0; i < 5000 && !done(); ++i) usleep(1000);
    return done();
  };
  // Gives -1 for a file that does not decode, a value no 16-bit RI can have.
  auto ri_on_disk = [&] {
    const std::vector<uint8_t> b = test::read_file(path);
    const retain_format::Decoded d = retain_format::decode(b.data(), b.size());
    return d.ok() ? d.payload[8] | d.payload[9] << 8 : -1;
  };
  // The storage is still empty, so the first update changes it even though no variable was
  // written: it brings in the layout identifier. That makes save 1.
  ASSERT_TRUE(host.scheduler().run_cycles("Fast", 1));  // the first update: the layout's bytes
  ASSERT_TRUE(until([&] { return file.persist_count() == 1; }));
  ASSERT_TRUE(host.scheduler().run_cycles("Fast", 5));  // nothing changes: nothing is saved
  EXPECT_FALSE(file.save_pending());
  EXPECT_EQ(file.persist_count(), 1u);
  // 10 ms after the first save, so the change below must wait; the later 90 ms complete the
  // interval of 100 ms.
  now += 10'000;
  ASSERT_EQ(host.image_access().write_var(kRI, {0x2A, 0}), 0);
  ASSERT_TRUE(host.scheduler().run_cycles("Fast", 1));
  EXPECT_TRUE(file.save_pending());
  now += 90'000;
  // Moving the test clock wakes nobody. Without this call the writer might not look at the time
  // again.
  file.clock_moved();
  ASSERT_TRUE(until([&] { return file.persist_count() == 2; }));
  EXPECT_EQ(ri_on_disk(), 42);
  const auto counters = saver.counters();
  // 1 + 5 + 1 cycles make 7 updates but just two saves: the saver updates after every cycle, and
  // the store decides whether there is something to write.
  EXPECT_EQ(counters[0], (std::pair<std::string, uint64_t>{"updates", 7}));
  // Called while sys_byte and sys_word still exist; they are declared after the host and so go out
  // of scope before it.
  host.shutdown();
}

// Names and types longer than the table's fields hold are cut to what their length fields
// can say (a type's length is one byte), so the table still decodes and names the items.
TEST(RetainFile, OverlongNamesAndTypesAreCutToTheirLengthFields) {
  using retain_format::Item;
  using retain_format::Layout;
  const std::vector<uint8_t> payload = payload_with(kLayoutId, 64, 8, 7);
  struct Case {
    const char* what;
    size_t name, type, image;  // lengths written
    size_t want_name, want_type, want_image;
  };
  // A type length of 256 does not fit in one byte and would be stored as 0. The text must
  // therefore be cut to 255 before its length is written, or the reader would take the text for
  // the next field.
  const Case cases[] = {
      {"at the limits", retain_format::kMaxName, 255, retain_format::kMaxName,
       retain_format::kMaxName, 255, retain_format::kMaxName},
      {"one past", retain_format::kMaxName + 1, 256, retain_format::kMaxName + 1,
       retain_format::kMaxName, 255, retain_format::kMaxName},
      {"far past", 5000, 1000, 5000, retain_format::kMaxName, 255, retain_format::kMaxName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second item has short names and follows the cut one. If a length and the bytes after it
    // disagreed, the decoder would lose its place and RB would come out wrong.
    const Layout layout{
        std::string(c.image, 'i'),
        {{std::string(c.name, 'n'), std::string(c.type, 't'), 8, 2}, {"RB", "INT", 10, 2}}};
    const std::vector<uint8_t> file = file_of(payload, 3, layout);
    const retain_format::Decoded d = retain_format::decode(file.data(), file.size());
    ASSERT_TRUE(d.ok()) << d.error;
    EXPECT_EQ(d.layout.image, std::string(c.want_image, 'i'));
    ASSERT_EQ(d.layout.items.size(), 2u);
    EXPECT_EQ(d.layout.items[0].name, std::string(c.want_name, 'n'));
    EXPECT_EQ(d.layout.items[0].type, std::string(c.want_type, 't'));
    EXPECT_EQ(d.layout.items[1].name, "RB");
    EXPECT_EQ(d.layout.items[1].offset, 10u);
    // The payload lies behind the table, so it too is found just when the table's length matches
    // what was written.
    EXPECT_EQ(std::vector<uint8_t>(d.payload, d.payload + payload.size()), payload);
  }
}

}  // namespace
}  // namespace plc::host

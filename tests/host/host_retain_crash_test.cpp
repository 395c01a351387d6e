// Crash consistency of the retain file: a host that saves every millisecond or so is killed
// with SIGKILL at random instants and started again, many times. After every kill the file
// loads, it never holds values older than the last save the host saw completed, and killed
// saves leave no temporary files behind once the next host started.
//
// The second campaign runs the default saving: the fixture image's task cycles every
// millisecond in real time while the value of a retained variable follows the clock; after
// each kill the value on disk tells how much of the run before the kill was lost. The test
// checks only that the file loads and never holds a value from after the kill or older than
// the last start; it prints the largest loss, which the campaign reports.
//
// PLC_CRASH_TRIALS sets the number of trials (bench/retain_crash_campaign.sh runs hundreds).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/host.h"
#include "core/retain/retain_format.h"
#include "core/retain_saver/retain_saver.h"
#include "host_test_files.h"

namespace plc::host {
namespace {

// The fixture project's retained INTs RI (index 1, offset 8) and RNEW (index 4, offset 18)
// carry the low and high half of a counter.
constexpr uint32_t kRI = 1;
constexpr uint32_t kRNEW = 4;

enum Tag : uint32_t { kBooted = 1, kDurable = 2, kBootFailed = 3, kLongestSaveMs = 4 };

void report(int fd, Tag tag, uint32_t value) {
  const uint32_t rec[2] = {tag, value};
  if (::write(fd, rec, sizeof rec) != sizeof rec) ::_exit(4);
}

uint16_t read_int(ImageAccess& online, uint32_t index) {
  std::vector<uint8_t> v;
  online.read_var(index, v);
  return v.size() == 2 ? static_cast<uint16_t>(v[0] | v[1] << 8) : 0;
}

// The host of one trial: recover the counter, then count, saving at every step; after every
// eighth step wait for the save and report the value as durable.
// Boots the fixture image with the two system variables it binds (they outlive the host).
BootResult boot_fixture(Host& host, uint8_t* sys_byte, int32_t* sys_word) {
  BootResult r = host.load();
  if (r.ok) {
    host.register_services();
    host.registry().add_var("SYS_BIT", sys_byte, 0x01);
    host.registry().add_var("SYS_WORD", sys_word, 0);
    EXPECT_EQ(host.init().code, kPlcApp_Success);
    r = host.start();
  }
  return r;
}

[[noreturn]] void run_host(const std::string& retain, int fd) {
  HostConfig c;
  c.image_path = PLC_FIXTURE_IMAGE;
  c.retain_path = retain;
  c.retain_size = 64;
  Host host(c);
  uint8_t sys_byte = 0;
  int32_t sys_word = 0;
  BootResult r = boot_fixture(host, &sys_byte, &sys_word);
  for (const std::string& n : r.notices) {
    if (n.find("damaged") != std::string::npos) r.ok = false;
  }
  if (!r.ok) {
    report(fd, kBootFailed, 0);
    ::_exit(3);
  }
  uint32_t v = read_int(host.image_access(), kRI) | uint32_t{read_int(host.image_access(), kRNEW)}
                                                        << 16;
  report(fd, kBooted, v);
  for (uint32_t step = 1;; ++step) {
    ++v;
    const uint8_t lo[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    const uint8_t hi[2] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    host.image_access().write_var(kRI, {lo[0], lo[1]});
    host.image_access().write_var(kRNEW, {hi[0], hi[1]});
    host.image_access().retain_update();
    if (step % 8 == 0 && host.retain().flush() == 0) report(fd, kDurable, v);
    ::usleep(500);
  }
}

// The counter in the newest valid generation on disk; false when none is valid.
bool counter_on_disk(const std::string& path, uint32_t* value, uint64_t* sequence) {
  bool any = false;
  for (const std::string& p : {path, path + ".prev"}) {
    const std::vector<uint8_t> bytes = test::read_file(p);
    const retain_format::Decoded d = retain_format::decode(bytes.data(), bytes.size());
    if (!d.ok() || d.header.payload_length < 20) continue;
    if (any && d.header.sequence < *sequence) continue;
    *sequence = d.header.sequence;
    *value = (d.payload[8] | d.payload[9] << 8) | uint32_t(d.payload[18] | d.payload[19] << 8)
                                                      << 16;
    any = true;
  }
  return any;
}

size_t count_names(const test::TempDir& dir, const std::string& part) {
  const std::vector<std::string> names = dir.names();
  return static_cast<size_t>(std::count_if(names.begin(), names.end(), [&](const std::string& n) {
    return n.find(part) != std::string::npos;
  }));
}

TEST(RetainCrash, KilledAtRandomInstantsTheFileAlwaysLoadsAndNeverGoesBack) {
  const char* env = std::getenv("PLC_CRASH_TRIALS");
  const int trials = env != nullptr ? std::atoi(env) : 50;
  test::TempDir dir;
  const std::string path = dir.file("retain.bin");
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> kill_after_us(0, 30'000);
  uint32_t durable = 0;  // the newest value a host saw saved
  uint64_t last_sequence = 0;
  for (int t = 0; t < trials; ++t) {
    SCOPED_TRACE("trial " + std::to_string(t));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_host(path, fds[1]);
    }
    ::close(fds[1]);
    uint32_t rec[2];
    ASSERT_EQ(::read(fds[0], rec, sizeof rec), static_cast<ssize_t>(sizeof rec));
    ASSERT_NE(rec[0], kBootFailed) << "the host found its retain file damaged";
    ASSERT_EQ(rec[0], kBooted);
    EXPECT_GE(rec[1], durable) << "recovered values older than the last completed save";
    // The first host lives until a save completed, so that a slow machine still checks
    // something; after that the instant of the kill is random, nothing waits on its state.
    if (t == 0) {
      ASSERT_EQ(::read(fds[0], rec, sizeof rec), static_cast<ssize_t>(sizeof rec));
      ASSERT_EQ(rec[0], kDurable);
      durable = rec[1];
    }
    ::usleep(static_cast<useconds_t>(kill_after_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    while (::read(fds[0], rec, sizeof rec) == sizeof rec) {
      if (rec[0] == kDurable) durable = rec[1];
    }
    ::close(fds[0]);
    uint32_t on_disk = 0;
    uint64_t sequence = 0;
    if (durable != 0) {
      ASSERT_TRUE(counter_on_disk(path, &on_disk, &sequence)) << "no valid generation on disk";
      EXPECT_GE(on_disk, durable);
      EXPECT_GE(sequence, last_sequence);
      last_sequence = sequence;
    }
    // A save killed in flight leaves its new generation and the link that keeps FILE.
    EXPECT_LE(count_names(dir, ".tmp-"), 2u) << "temporary files pile up";
  }
  EXPECT_EQ(count_names(dir, ".bad-"), 0u);
  EXPECT_GT(durable, 0u) << "no trial lived long enough to complete a save";
  // The next host removes what the last kill left.
  FileRetainStore next(path, 64);
  ASSERT_EQ(next.open(RetainLayout{0x0102030405060708ull, 20, {}}), 0) << next.error();
  EXPECT_TRUE(next.loaded());
  EXPECT_EQ(count_names(dir, ".tmp-"), 0u);
}

uint32_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u);
}

// A host with the default saving whose retained counter is the time in milliseconds since
// `epoch`, set between cycles every millisecond.
[[noreturn]] void run_clock_host(const std::string& retain, int fd, uint32_t epoch) {
  HostConfig c;
  c.image_path = PLC_FIXTURE_IMAGE;
  c.retain_path = retain;
  c.retain_size = 64;
  c.mode = Scheduler::Mode::kReal;
  Host host(c);
  host.add_service(std::make_unique<RetainSaver>(host.image_access(), host.retain(),
                                                 RetainSaver::kDefaultIntervalMs * 1000));
  uint8_t sys_byte = 0;
  int32_t sys_word = 0;
  BootResult r = boot_fixture(host, &sys_byte, &sys_word);
  if (!r.ok) {
    report(fd, kBootFailed, 0);
    ::_exit(3);
  }
  report(fd, kBooted,
         read_int(host.image_access(), kRI) | uint32_t{read_int(host.image_access(), kRNEW)} << 16);
  host.scheduler().start();
  auto& file = static_cast<FileRetainStore&>(host.retain());
  for (uint32_t step = 1;; ++step) {
    if (step % 20 == 0) {
      report(fd, kLongestSaveMs, static_cast<uint32_t>(file.longest_save_us() / 1000));
    }
    const uint32_t v = monotonic_ms() - epoch;
    host.image_access().write_var(kRI, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
    host.image_access().write_var(kRNEW,
                                  {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
    ::usleep(1000);
  }
}

TEST(RetainCrash, DefaultSavingLosesOnlyTheLastMomentsBeforeAKill) {
  const char* env = std::getenv("PLC_CRASH_TRIALS");
  const int trials = env != nullptr ? std::atoi(env) / 5 + 1 : 10;
  test::TempDir dir;
  const std::string path = dir.file("retain.bin");
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> kill_after_us(150'000, 600'000);
  const uint32_t epoch = monotonic_ms() - 1;
  std::vector<uint32_t> losses;
  uint32_t longest_save = 0;  // of the saves the hosts reported before they were killed
  uint32_t last_on_disk = 0;
  for (int t = 0; t < trials; ++t) {
    SCOPED_TRACE("trial " + std::to_string(t));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_clock_host(path, fds[1], epoch);
    }
    ::close(fds[1]);
    uint32_t rec[2];
    ASSERT_EQ(::read(fds[0], rec, sizeof rec), static_cast<ssize_t>(sizeof rec));
    ASSERT_EQ(rec[0], kBooted);
    EXPECT_EQ(rec[1], last_on_disk) << "the start recovered another value than the disk held";
    ::usleep(static_cast<useconds_t>(kill_after_us(rng)));
    const uint32_t killed_at = monotonic_ms() - epoch;
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    while (::read(fds[0], rec, sizeof rec) == sizeof rec) {
      if (rec[0] == kLongestSaveMs) longest_save = std::max(longest_save, rec[1]);
    }
    ::close(fds[0]);
    uint32_t on_disk = 0;
    uint64_t sequence = 0;
    if (!counter_on_disk(path, &on_disk, &sequence)) {
      // Killed before its first save (a slow machine): a loss, not damage.
      ASSERT_EQ(last_on_disk, 0u) << "no valid generation on disk after an earlier save";
    }
    EXPECT_LE(on_disk, killed_at);
    EXPECT_GE(on_disk, last_on_disk);
    losses.push_back(killed_at - on_disk);
    last_on_disk = on_disk;
  }
  std::sort(losses.begin(), losses.end());
  std::printf(
      "retain kill campaign, default saving: %d kills, loss median %u ms, p90 %u ms, "
      "largest %u ms; longest save (write and fsyncs) %u ms\n",
      trials, losses[losses.size() / 2], losses[losses.size() * 9 / 10], losses.back(),
      longest_save);
}

}  // namespace
}  // namespace plc::host

// Device services against the fake host: the clock as a DT in both directions, random
// numbers, and the typed memory fill with its critical section for long words.
#include "sys_lib_misc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_host.h"
#include "iec_std_fc_time.h"

// At global scope, where lookup for the host's record finds them.
static bool operator==(const PlcTime& a, const PlcTime& b) {
  // Compares the raw bytes of both records, so each field counts, and so would any padding PlcTime
  // were to gain.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Lets gtest print a readable date and time when a comparison of two PlcTime values fails.
static std::ostream& operator<<(std::ostream& os, const PlcTime& t) {
  return os << t.year << "-" << t.month << "-" << t.mday << " " << t.hour << ":" << t.min << ":"
            << t.sec;
}

namespace {

using plc::test::device_fakes;

// The time values count microseconds: one hour is 3600 * 1,000,000.
constexpr int64_t kHour = 3600000000LL;
constexpr int64_t kSec = 1000000LL;

class SysLibMiscTest : public ::testing::Test {
 protected:
  void SetUp() override { host.boot(); }
  plc::test::FakeHost host;
};

TEST_F(SysLibMiscTest, RtcRead) {
  // Day comes first here, while PlcTime lists the year first.
  const int64_t jan15 = __date_to_timespec(15, 1, 2024);
  struct Case {
    const char* name;
    PlcTime rtc;
    int result;
    int64_t expected;
    bool done, error;
  };
  // The expected time adds 12 h and 30 * 60 + 45 = 1845 s to midnight. In the third case 2024 +
  // 65536 = 67560, whose low 16 bits are 2024 again.
  const Case cases[] = {
      {"valid", {2024, 1, 15, 12, 30, 45}, 0, jan15 + 12 * kHour + 1845 * kSec, true, false},
      {"invalid date gives the time of day", {2024, 2, 30, 10, 0, 0}, 0, 10 * kHour, true, false},
      {"fields keep their low 16 bits",
       {2024 + 65536, 1 + 65536, 15, 0, 0, 0},
       0,
       jan15,
       true,
       false},
      {"refused", {2024, 1, 15, 12, 30, 45}, -3, 0, false, true},
  };
  for (const Case& c : cases) {
    device_fakes().rtc = c.rtc;
    device_fakes().rtc_read_result = c.result;
    // Both flags start as the opposite of what is expected, so a call that leaves one unwritten
    // fails the check.
    BOOL done = !c.done;
    BOOL error = !c.error;
    EXPECT_EQ(sys_lib_rtc_read(&done, &error), c.expected) << c.name;
    EXPECT_EQ(done, c.done) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // Without places for the flags only the time comes back.
    EXPECT_EQ(sys_lib_rtc_read(nullptr, nullptr), c.expected) << c.name;
  }
}

TEST_F(SysLibMiscTest, RtcWrite) {
  // The last term is a fraction of 0.75 s. The clock record has no place for it, so the write
  // carries second 45, while a successful call still returns the full value.
  const int64_t dt = __date_to_timespec(15, 1, 2024) + 12 * kHour + 1845 * kSec + 750000;
  // Same moment as the clock record set in the loop, and different from dt, so the returned value
  // shows whether it came from the argument or from the clock.
  const int64_t clock_now = __date_to_timespec(1, 6, 2023) + 8 * kHour;
  struct Case {
    const char* name;
    int write_result, read_result;
    int64_t expected;
    bool done, error;
  };
  const Case cases[] = {
      {"set: the given value with its fraction", 0, 0, dt, true, false},
      {"refused: the clock read back", -1, 0, clock_now, false, true},
      {"refused and unreadable", -1, -2, 0, false, true},
  };
  for (const Case& c : cases) {
    device_fakes().rtc = {2023, 6, 1, 8, 0, 0};
    device_fakes().rtc_writes.clear();
    device_fakes().rtc_write_result = c.write_result;
    device_fakes().rtc_read_result = c.read_result;
    BOOL done = !c.done;
    BOOL error = !c.error;
    EXPECT_EQ(sys_lib_rtc_write(dt, &done, &error), c.expected) << c.name;
    EXPECT_EQ(done, c.done) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    ASSERT_EQ(device_fakes().rtc_writes.size(), 1u) << c.name;
    EXPECT_EQ(device_fakes().rtc_writes[0], (PlcTime{2024, 1, 15, 12, 30, 45})) << c.name;
  }
  // Before 1970 the fields are still a proper calendar date.
  device_fakes().rtc_writes.clear();
  // The last case left a refusal behind, which would otherwise make this write fail too.
  device_fakes().rtc_write_result = 0;
  // One microsecond before the epoch must round down to 23:59:59 of the previous day; division
  // that truncates toward zero would give 00:00:00 on 1 January 1970.
  EXPECT_EQ(sys_lib_rtc_write(-1, nullptr, nullptr), -1);
  EXPECT_EQ(device_fakes().rtc_writes.at(0), (PlcTime{1969, 12, 31, 23, 59, 59}));
}

TEST_F(SysLibMiscTest, RandomNumberIsTheHostsUnchanged) {
  // The top bit is set, so a result cut to 31 bits would be noticed.
  device_fakes().rand_value = 0xFEDCBA98u;
  EXPECT_EQ(sys_lib_random_num(), 0xFEDCBA98u);
  EXPECT_EQ(device_fakes().rand_calls, 1);
}

// A 16-byte area as the fill sees it: a pattern around the run shows every byte touched.
struct FillCase {
  const char* name;
  // Held as a plain byte so that the table can also carry values that name no type, such as 5 and
  // 255.
  uint8_t type;
  uint8_t bit_offset;
  uint64_t value;
  uint32_t num;
  size_t start;  // byte of the area where the location begins
  std::vector<uint8_t> expected;
  bool result;
};

TEST_F(SysLibMiscTest, MemSet) {
  const std::vector<uint8_t> pattern = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                        0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
  // Copies the pattern and replaces only the listed bytes, so each case names just what the fill
  // may change.
  auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> changes) {
    std::vector<uint8_t> v = pattern;
    for (const auto& [at, b] : changes) v[at] = b;
    return v;
  };
  // Values are cut to the element width and stored low byte first: 0x12345 as a word becomes
  // 0x2345, in memory 45 23. Clearing bits 1 to 3 turns 0x5A into 0x5A & ~0x0E = 0x50.
  const FillCase cases[] = {
      // 0x5A = 0101'1010: bits 6, 7 of byte 0 and bits 0, 1 of byte 1 set, the rest kept
      {"bits across a byte", MEM_TYPE_X, 6, 1, 4, 0, with({{0, 0xDA}, {1, 0x5B}}), true},
      {"bits cleared", MEM_TYPE_X, 1, 0, 3, 0, with({{0, 0x50}}), true},
      {"bits by any value bit", MEM_TYPE_X, 0, 1ull << 40, 1, 0, with({{0, 0x5B}}), true},
      {"bit offset 8 or more is the next byte's bit 0", MEM_TYPE_X, 200, 0, 2, 0, with({{1, 0x58}}),
       true},
      {"bytes", MEM_TYPE_B, 0, 0x1FF, 3, 2, with({{2, 0xFF}, {3, 0xFF}, {4, 0xFF}}), true},
      {"words", MEM_TYPE_W, 0, 0x12345, 3, 2,
       with({{2, 0x45}, {3, 0x23}, {4, 0x45}, {5, 0x23}, {6, 0x45}, {7, 0x23}}), true},
      {"double words", MEM_TYPE_D, 0, 0x1122334455667788ull, 2, 4,
       with({{4, 0x88},
             {5, 0x77},
             {6, 0x66},
             {7, 0x55},
             {8, 0x88},
             {9, 0x77},
             {10, 0x66},
             {11, 0x55}}),
       true},
      {"long words", MEM_TYPE_L, 0, 0x0102030405060708ull, 1, 8,
       with({{8, 8}, {9, 7}, {10, 6}, {11, 5}, {12, 4}, {13, 3}, {14, 2}, {15, 1}}), true},
      {"no elements", MEM_TYPE_D, 0, 0, 0, 4, pattern, true},
      {"no long words", MEM_TYPE_L, 0, 0, 0, 8, pattern, true},
      {"unknown type", 5, 0, 0, 4, 0, pattern, false},
      {"unknown type 255", 255, 0, 0, 4, 0, pattern, false},
  };
  for (const FillCase& c : cases) {
    // Aligned so that the long word case, which starts at byte 8, stores to a properly aligned
    // address.
    alignas(8) uint8_t area[16];
    std::memcpy(area, pattern.data(), sizeof area);
    // The counter runs on across the cases, so only the difference belongs to this one.
    const int irq_before = device_fakes().irq_disable_calls;
    BOOL done = false;
    const MEM_LOC loc{area + c.start, static_cast<MEM_TYPE>(c.type), c.bit_offset};
    EXPECT_EQ(__mem_set(loc, c.value, c.num, &done), c.result) << c.name;
    // The flag is set even for an unknown type; only the return value tells that nothing was
    // filled.
    EXPECT_TRUE(done) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(area, area + sizeof area), c.expected) << c.name;
    // Only long words mask interrupts, once, also for an empty run.
    EXPECT_EQ(device_fakes().irq_disable_calls - irq_before, c.type == MEM_TYPE_L ? 1 : 0)
        << c.name;
  }
  EXPECT_EQ(device_fakes().irq_disable_calls, device_fakes().irq_enable_calls);
  EXPECT_FALSE(device_fakes().irq_unpaired);
  // A null place for the flag is skipped.
  uint8_t b = 0;
  EXPECT_TRUE(__mem_set(MEM_LOC{&b, MEM_TYPE_B, 0}, 7, 1, nullptr));
  EXPECT_EQ(b, 7);
}

// The whole run of long words lies inside one masked section: nothing is stored before the
// disable and everything is stored by the enable.
uint64_t* g_run = nullptr;
uint32_t g_run_len = 0;
std::vector<uint32_t> g_stored_at_disable;
std::vector<uint32_t> g_stored_at_enable;

// Counts how many elements of the run hold the value at this moment. The interrupt callbacks take
// no arguments, so the run reaches them through the globals.
uint32_t stored(uint64_t value) {
  uint32_t n = 0;
  for (uint32_t k = 0; k < g_run_len; ++k) n += g_run[k] == value ? 1 : 0;
  return n;
}

void snapshot_disable() { g_stored_at_disable.push_back(stored(0x1122334455667788ull)); }
void snapshot_enable() { g_stored_at_enable.push_back(stored(0x1122334455667788ull)); }

// A plain TEST, because the fixture boots its host in SetUp and these replacements are registered
// before the boot.
TEST(SysLibMiscFillTest, LongWordRunLiesInsideOneMaskedSection) {
  plc::test::FakeHost host;
  host.registry.add_fn("PLC_Plugins_Device:interrupt_disable", snapshot_disable);
  host.registry.add_fn("PLC_Plugins_Device:interrupt_enable", snapshot_enable);
  host.boot();
  std::vector<uint64_t> run(64, 0);
  g_run = run.data();
  g_run_len = static_cast<uint32_t>(run.size());
  g_stored_at_disable.clear();
  g_stored_at_enable.clear();
  BOOL done = false;
  EXPECT_TRUE(__mem_set(MEM_LOC{run.data(), MEM_TYPE_L, 0}, 0x1122334455667788ull, 64, &done));
  // The braces make a vector with one element, here the count 0 and below the count 64, so the
  // comparison also proves that each callback ran exactly once.
  EXPECT_EQ(g_stored_at_disable, std::vector<uint32_t>{0});
  EXPECT_EQ(g_stored_at_enable, std::vector<uint32_t>{64});
  // The vector is destroyed before the host, so the globals must not keep pointing at it; with
  // length 0 a late callback reads nothing.
  g_run = nullptr;
  g_run_len = 0;
}

}  // namespace

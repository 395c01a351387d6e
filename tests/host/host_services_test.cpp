// The registry, the device services as the image calls them (through the registry's
// pointers), and the retain stores.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "app/host.h"
#include "host_test_files.h"
#include "services/modbus/modbus_placeholders.h"
#include "sys_api_crypto.h"
#include "sys_api_modbus.h"
#include "sys_api_names.h"

namespace plc::host {
namespace {

using test::TempDir;

// The registered pointers are addresses of locals that are compared and never called, so each
// lookup shows exactly which registration it found.
TEST(Registry, FindsAddsReplacesAndRemovesNames) {
  Registry r;
  int a = 0, b = 0, ctx = 0;
  r.add_api("S:f", &a, &ctx);
  void* context = nullptr;
  EXPECT_EQ(r.find_api("S:f", &context), &a);
  EXPECT_EQ(context, &ctx);
  EXPECT_EQ(r.find_api("S:f", nullptr), &a);  // the context pointer may be null

  r.add_api("S:f", &b);  // replaced, with its own (null) context
  // Preset to something other than null, so the null below can only have been written by the
  // lookup.
  context = &a;
  EXPECT_EQ(r.find_api("S:f", &context), &b);
  EXPECT_EQ(context, nullptr);

  context = &a;
  // Names match by exact text: another case or a trailing space makes a different name, and an
  // empty or null name finds nothing.
  for (const char* unknown : {"S:g", "s:f", "S:f ", "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(r.find_api(unknown, &context), nullptr);
    EXPECT_EQ(context, &a) << "an unknown name leaves the context alone";
  }
  r.remove_api("S:f");
  EXPECT_EQ(r.find_api("S:f", nullptr), nullptr);

  uint8_t storage = 0, mask = 0;
  // A variable is registered as a storage byte plus a mask, here bit 3, and the lookup hands back
  // both.
  r.add_var("sys.bit", &storage, 0x08);
  EXPECT_EQ(r.find_var("sys.bit", &mask), &storage);
  EXPECT_EQ(mask, 0x08);
  EXPECT_EQ(r.find_var("sys.other", &mask), nullptr);
  EXPECT_EQ(r.find_var(nullptr, &mask), nullptr);
}

// The device services as bound by the image.
class Device : public ::testing::Test {
 protected:
  // The interrupt counters live outside the fixture and outlast a test, hence the reset. The
  // service has to register before the lookups, which would otherwise find nothing.
  void SetUp() override {
    reset_interrupt_stats();
    service.register_apis(registry);
    // The registry returns untyped pointers, so the compiler cannot check this cast; the type must
    // match the function that was registered. The context found with a name is passed as the first
    // argument of its calls.
    rtc_read = reinterpret_cast<ApiRtcRead>(
        registry.find_api(sys_api::name(kPlcSysApi_rtc_read), &rtc_read_ctx));
    rtc_write = reinterpret_cast<ApiRtcWrite>(
        registry.find_api(sys_api::name(kPlcSysApi_rtc_write), &rtc_write_ctx));
    ASSERT_NE(rtc_read, nullptr);
    ASSERT_NE(rtc_write, nullptr);
  }
  int64_t wall = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
  // The service asks this function for the time, so a test moves the underlying clock by changing
  // wall.
  DeviceService service{[this] { return wall; }};
  Registry registry;
  ApiRtcRead rtc_read = nullptr;
  ApiRtcWrite rtc_write = nullptr;
  void* rtc_read_ctx = nullptr;
  void* rtc_write_ctx = nullptr;
};

// Compares whole records byte by byte, so it relies on PlcTime having no padding.
bool same(const PlcTime& a, const PlcTime& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(Device, ClockReadsTheSystemClockAndContinuesFromAWrittenTime) {
  PlcTime t{};
  ASSERT_EQ(rtc_read(rtc_read_ctx, &t), 0);
  EXPECT_TRUE(same(t, PlcTime{2023, 11, 14, 22, 13, 20}));

  const PlcTime written{2024, 1, 15, 12, 30, 45};
  ASSERT_EQ(rtc_write(rtc_write_ctx, &written), 0);
  ASSERT_EQ(rtc_read(rtc_read_ctx, &t), 0);
  EXPECT_TRUE(same(t, PlcTime{2024, 1, 15, 12, 30, 45}));
  // 12:30:45 plus 75 s is 12:32:00: a write shifts the clock against the underlying one and does
  // not freeze it.
  wall += 75;  // the underlying clock goes on
  ASSERT_EQ(rtc_read(rtc_read_ctx, &t), 0);
  EXPECT_TRUE(same(t, PlcTime{2024, 1, 15, 12, 32, 0}));

  // Calendar edges round-trip through the offset.
  const PlcTime edges[] = {{2024, 2, 29, 23, 59, 59},  {2000, 2, 29, 0, 0, 0},
                           {1970, 1, 1, 0, 0, 0},      {1969, 12, 31, 23, 59, 59},
                           {9999, 12, 31, 23, 59, 59}, {2100, 3, 1, 0, 0, 0}};
  // wall stands still here, so each record must come back to the second. 1969-12-31 23:59:59 is
  // one second before the epoch and needs negative seconds; 2000 is a leap year, 2100 is not.
  for (const PlcTime& e : edges) {
    ASSERT_EQ(rtc_write(rtc_write_ctx, &e), 0) << e.year;
    ASSERT_EQ(rtc_read(rtc_read_ctx, &t), 0);
    EXPECT_TRUE(same(t, e)) << e.year << "-" << e.month << "-" << e.mday;
  }
}

TEST_F(Device, InvalidClockRecordsAreRefusedAndLeaveTheClockAlone) {
  // 1900 is divisible by 100 but not by 400, so it has no 29 February. Year 10000 is just past the
  // last accepted year, 9999, and second 60 is refused too.
  const PlcTime bad[] = {
      {2024, 0, 10, 0, 0, 0}, {2024, 13, 10, 0, 0, 0},
      {2024, 2, 30, 0, 0, 0}, {2023, 2, 29, 0, 0, 0},
      {1900, 2, 29, 0, 0, 0}, {2024, 4, 31, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0},
      {2024, 1, 1, 0, 60, 0}, {2024, 1, 1, 0, 0, 60},
      {2024, 1, 1, -1, 0, 0}, {0, 1, 1, 0, 0, 0},
      {10000, 1, 1, 0, 0, 0}, {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
  };
  for (const PlcTime& b : bad) {
    EXPECT_NE(rtc_write(rtc_write_ctx, &b), 0) << b.year << "-" << b.month << "-" << b.mday;
  }
  // An accepted write of any of these dates would have left an offset from wall, so 0 shows that
  // none took effect.
  EXPECT_EQ(service.rtc_offset_s(), 0);
  EXPECT_NE(rtc_write(rtc_write_ctx, nullptr), 0);
  EXPECT_NE(rtc_read(rtc_read_ctx, nullptr), 0);
}

TEST_F(Device, ConfiguredOffsetShiftsTheClock) {
  // 86,400 s is one day, so only the date changes, from the 14th to the 13th.
  service.set_rtc_offset_s(-86'400);
  PlcTime t{};
  ASSERT_EQ(rtc_read(rtc_read_ctx, &t), 0);
  EXPECT_TRUE(same(t, PlcTime{2023, 11, 13, 22, 13, 20}));
}

TEST_F(Device, FormatterKeepsTheSnprintfContract) {
  auto fmt =
      reinterpret_cast<ApiSnprintf>(registry.find_api(sys_api::name(kPlcSysApi_snprintf), nullptr));
  ASSERT_NE(fmt, nullptr);
  char buf[8];
  EXPECT_EQ(fmt(buf, sizeof buf, "%d:%s", 42, "ab"), 5);
  EXPECT_STREQ(buf, "42:ab");
  // Truncated output is terminated; the result is the full length.
  EXPECT_EQ(fmt(buf, 4, "%.3f", 3.14159), 5);
  // The full text 3.142 has 5 characters; a size of 4 leaves room for three and the terminator.
  EXPECT_STREQ(buf, "3.1");
  EXPECT_EQ(fmt(nullptr, 100, "%u", 12345u), 5);  // a null buffer only measures
  EXPECT_EQ(fmt(buf, 0, "%s", "xyz"), 3);
  // A null format gets an error result here, while the C function leaves that case undefined.
  EXPECT_EQ(fmt(buf, sizeof buf, nullptr), -1);
}

TEST_F(Device, RandomNumbersComeFromTheKernel) {
  void* ctx = nullptr;
  auto rnd = reinterpret_cast<ApiRand>(registry.find_api(sys_api::name(kPlcSysApi_rand), &ctx));
  ASSERT_NE(rnd, nullptr);
  // A bit stuck at 0 stays clear in all_or, and a bit stuck at 1 stays set in all_and.
  uint32_t all_or = 0, all_and = 0xFFFFFFFFu;
  for (int i = 0; i < 16; ++i) {
    const uint32_t v = rnd(ctx);
    all_or |= v;
    all_and &= v;
  }
  // Sixteen draws that agree in a bit are vanishingly unlikely from a real source.
  EXPECT_EQ(all_or, 0xFFFFFFFFu);
  EXPECT_EQ(all_and, 0u);
}

TEST_F(Device, InterruptMaskingCountsUnpairedCalls) {
  auto disable = reinterpret_cast<ApiInterruptDisable>(
      registry.find_api(sys_api::name(kPlcSysApi_interrupt_disable), nullptr));
  auto enable = reinterpret_cast<ApiInterruptEnable>(
      registry.find_api(sys_api::name(kPlcSysApi_interrupt_enable), nullptr));
  ASSERT_NE(disable, nullptr);
  ASSERT_NE(enable, nullptr);
  struct Case {
    const char* calls;  // d = disable, e = enable
    uint64_t nested, unpaired, left_open;
  };
  // In "dde" the second disable is nested, the enable closes only one level, and the section still
  // open at the end counts once as left open. In "dee" the second enable finds nothing open and is
  // unpaired.
  const Case cases[] = {
      {"de", 0, 0, 0},   {"dede", 0, 0, 0}, {"e", 0, 1, 0},   {"dee", 0, 1, 0},
      {"ddee", 1, 0, 0}, {"d", 0, 0, 1},    {"dde", 1, 0, 1},
  };
  for (const Case& c : cases) {
    reset_interrupt_stats();
    for (const char* p = c.calls; *p; ++p) (*p == 'd' ? disable() : enable());
    // Must come before the statistics are read: this call counts a section left open and brings
    // the depth back to 0.
    close_open_interrupt_section();  // what the host does after every task entry
    const InterruptStats s = interrupt_stats();
    EXPECT_EQ(s.nested_disables, c.nested) << c.calls;
    EXPECT_EQ(s.unpaired_enables, c.unpaired) << c.calls;
    EXPECT_EQ(s.left_open, c.left_open) << c.calls;
    EXPECT_EQ(interrupt_depth(), 0) << c.calls;
  }
}

TEST_F(Device, MaskedSectionExcludesOtherThreads) {
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  // Taken before the thread starts, so the other thread's disable has to wait until this section
  // ends.
  interrupt_disable();
  std::thread other([&] {
    interrupt_disable();
    saw_release = released.load();
    interrupt_enable();
  });
  // Set while still masked: the other thread can enter only after the enable below, so it must
  // read true. The join has to follow that enable, or both threads would wait for each other.
  released = true;
  interrupt_enable();
  other.join();
  EXPECT_TRUE(saw_release);
  EXPECT_EQ(interrupt_stats().misuses(), 0u);
}

int32_t task_leaving_interrupts_masked() {
  interrupt_disable();
  return 0;
}

TEST(HostInterrupts, TaskThatLeavesInterruptsMaskedIsCaughtAfterItsCycle) {
  reset_interrupt_stats();
  Host host(HostConfig{});
  ASSERT_EQ(
      host.scheduler().add_task({"t", 1, 1000, nullptr, task_leaving_interrupts_masked, nullptr}),
      0);
  // Only a virtual-time scheduler steps cycles this way, so the default configuration has to
  // provide one.
  ASSERT_TRUE(host.scheduler().run_cycles("t", 3));
  // One per cycle. If the section stayed open between cycles, the later disables would count as
  // nested instead.
  EXPECT_EQ(interrupt_stats().left_open, 3u);
  EXPECT_EQ(interrupt_depth(), 0);
}

TEST(ModbusPlaceholders, ReportFailure) {
  Registry r;
  register_modbus_placeholders(r);
  void* ctx = nullptr;
  auto serial =
      reinterpret_cast<ApiModbusSetSerial>(r.find_api(sys_api::name(kPlcSysApi_set_serial), &ctx));
  auto eth = reinterpret_cast<ApiModbusSetEth>(r.find_api(sys_api::name(kPlcSysApi_set_eth), &ctx));
  auto send = reinterpret_cast<ApiModbusClientSendReq>(
      r.find_api(sys_api::name(kPlcSysApi_client_send_req), &ctx));
  // The names must resolve although nothing is sent; the failure shows only in the result of each
  // call.
  ASSERT_TRUE(serial && eth && send);
  uint8_t ip[4] = {127, 0, 0, 1}, state = 0;
  EXPECT_NE(serial(ctx, "Serial:Local_1", 1, 9600, 8, 1, 0), 0);
  EXPECT_NE(eth(ctx, "Eth:Local_1", 1, 502, false, ip, ip, ip), 0);
  EXPECT_NE(send(ctx, 2, 1, 3, 0, 1, ip, 100, "Serial:Local_1", &state), 0);
}

TEST(RetainStore, AccessOutsideTheStorageIsRefused) {
  MemoryRetainStore s(1024);
  uint8_t buf[16] = {1, 2, 3};
  struct Case {
    uint32_t offset, size;
    bool ok;
  };
  // 1016 + 8 ends exactly at 1024, and an empty access at the end is allowed. 0xFFFFFFFF + 2 wraps
  // to 1 in 32 bits, so a check on the plain sum would let it through.
  const Case cases[] = {
      {0, 8, true},     {1016, 8, true},         {1023, 1, true},
      {1024, 0, true},  {1024, 1, false},        {1017, 8, false},
      {0, 1025, false}, {0xFFFFFFFFu, 2, false}, {2, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    const uint32_t n = c.size > sizeof buf ? sizeof buf : c.size;  // never past buf when ok
    if (c.ok) {
      EXPECT_EQ(s.write(c.offset, n, buf), 0) << c.offset << "+" << c.size;
      EXPECT_EQ(s.read(c.offset, n, buf), 0) << c.offset << "+" << c.size;
    } else {
      // The full size is passed although buf holds 16 bytes, so the store must check the range
      // before it touches the buffer.
      EXPECT_EQ(s.write(c.offset, c.size, buf), RetainStore::kOutOfRange) << c.offset;
      EXPECT_EQ(s.read(c.offset, c.size, buf), RetainStore::kOutOfRange) << c.offset;
    }
  }
  // The range 0 to 4 is valid, so the null buffer alone causes the refusal.
  EXPECT_EQ(s.write(0, 4, nullptr), RetainStore::kBadArgument);
  EXPECT_EQ(s.read(0, 4, nullptr), RetainStore::kBadArgument);
}

}  // namespace
}  // namespace plc::host

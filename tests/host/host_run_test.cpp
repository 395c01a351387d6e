// The example image run by the host as a user runs it, in virtual time: boot, cycles,
// forcing through monitoring, trace across cycles, retain across a restart, start failure,
// and the load errors a user can meet.
#include <gtest/gtest.h>

#include <cstring>

#include "app/host.h"
#include "core/retain/retain_format.h"
#include "example_indexes.h"
#include "host_test_files.h"
#include "sys_api_names.h"

namespace plc::host {
namespace {

using namespace plc::example;
using test::TempDir;

// Most tests take the image at PLC_EXAMPLE_IMAGE through a Host, either with boot() or with the
// separate steps load, register_services, init and start. They then advance it with
// scheduler().run_cycles. Results are read on two paths that can disagree on purpose: the online()
// services and the raw bytes of the image's M area. The HostImage tests load an Image directly to
// check refusals and the initial memory. An image can be resident only once at a time, so a Host
// or Image must release it before another object loads it.
HostConfig example_config() {
  HostConfig c;
  c.image_path = PLC_EXAMPLE_IMAGE;
  return c;
}

// Reads the M area directly instead of through online(), so a test can see what the program stored
// apart from what monitoring reports.
uint8_t marker_byte(Host& host) {
  uint32_t size = 0;
  uint8_t* m = host.image().area(kMonitorType_MemM, &size);
  EXPECT_GT(size, kBoolByte);
  return m[kBoolByte];
}

uint8_t read_bool(Host& host, uint32_t index) {
  std::vector<uint8_t> v;
  EXPECT_EQ(host.image_access().read_var(index, v), 0);
  EXPECT_EQ(v.size(), 1u);
  return v.empty() ? 0xFF : v[0];
}

class ExampleHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs cycles on a host
    // that did not boot.
    const BootResult r = host.boot();
    ASSERT_TRUE(r.ok) << r.message;
  }
  Host host{example_config()};
};

TEST_F(ExampleHost, StartRegistersMastAndRunsItsCyclesEveryFiveMilliseconds) {
  // Taken before any cycle: boot registers the task but does not run it, so its init is still
  // pending here.
  const auto before = host.scheduler().reports();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].spec.name, "Mast");
  EXPECT_EQ(before[0].spec.priority, 15u);
  EXPECT_EQ(before[0].spec.interval_us, 5000u);
  EXPECT_FALSE(before[0].initialised);

  ASSERT_TRUE(host.scheduler().run_cycles("Mast", 3));
  const auto after = host.scheduler().reports();
  EXPECT_TRUE(after[0].initialised);
  EXPECT_EQ(after[0].init_result.code, kPlcApp_Success);
  EXPECT_EQ(after[0].stats.cycles, 3u);
  // The clock rests at the release of the third cycle and does not move on to 15000.
  EXPECT_EQ(host.scheduler().now_us(), 10'000u);  // releases at 0, 5000, 10000
}

TEST_F(ExampleHost, ForcedB1IsCopiedToB7AndForcedB7IsHeld) {
  ASSERT_TRUE(host.scheduler().run_cycles("Mast", 1));
  EXPECT_EQ(marker_byte(host) & kB7Bit, 0);

  // Force B1 while its area bit is clear: the program sees the forced value.
  ASSERT_EQ(host.image_access().force_var(kB1, {1}), 0);
  uint32_t size = 0;
  host.image().area(kMonitorType_MemM, &size)[kBoolByte] &= static_cast<uint8_t>(~kB1Bit);
  ASSERT_TRUE(host.scheduler().run_cycles("Mast", 1));
  EXPECT_EQ(marker_byte(host) & kB7Bit, kB7Bit);
  EXPECT_EQ(read_bool(host, kB7), 1);
  EXPECT_EQ(read_bool(host, kB1), 1);

  // Force B7 to 0: cycles leave bit 6 alone whatever B1 is; the other bits are untouched.
  ASSERT_EQ(host.image_access().force_var(kB7, {0}), 0);
  host.image().area(kMonitorType_MemM, &size)[kBoolByte] |= 0x24;
  ASSERT_TRUE(host.scheduler().run_cycles("Mast", 5));
  EXPECT_EQ(marker_byte(host) & kB7Bit, 0);
  EXPECT_EQ(marker_byte(host) & 0x24, 0x24);
  EXPECT_EQ(read_bool(host, kB7), 0);

  std::vector<bool> forced;
  ASSERT_EQ(host.image_access().check_force({kB1, kB7, kA1}, forced), 0);
  EXPECT_EQ(forced, (std::vector<bool>{true, true, false}));

  // Released, B7 follows B1 again at the next cycle.
  ASSERT_EQ(host.image_access().unforce({kB7}), 0);
  ASSERT_TRUE(host.scheduler().run_cycles("Mast", 1));
  EXPECT_EQ(marker_byte(host) & kB7Bit, kB7Bit);
}

TEST_F(ExampleHost, TraceSamplesWhatTheProgramSeesAcrossCycles) {
  ASSERT_EQ(host.image_access().trace_reset(), 0);
  ASSERT_EQ(host.image_access().trace_add_var({kB1, 0, 0}), 1);
  ASSERT_EQ(host.image_access().trace_add_var({kB7, 0, 0}), 1);
  ASSERT_EQ(host.image_access().trace_add_var({kA1, 0, 0}), 2);
  ASSERT_EQ(host.image_access().trace_set_trigger(0, {kB7, 0, 0}), 1);

  struct Step {
    uint8_t b1;  // written (not forced) before the cycle
    int16_t a1;
    uint8_t trigger;  // B7 after the cycle
  };
  const Step steps[] = {{0, 0, 0}, {1, 7, 1}, {1, -2, 1}, {0, 300, 0}};
  for (const Step& s : steps) {
    ASSERT_EQ(host.image_access().write_var(kB1, {s.b1}), 0);
    const auto a1 = static_cast<uint16_t>(s.a1);
    ASSERT_EQ(host.image_access().write_var(
                  kA1, {static_cast<uint8_t>(a1), static_cast<uint8_t>(a1 >> 8)}),
              0);
    ASSERT_TRUE(host.scheduler().run_cycles("Mast", 1));
    std::vector<uint8_t> sample;
    ASSERT_EQ(host.image_access().trace_capture(sample), 4);
    EXPECT_EQ(sample, (std::vector<uint8_t>{s.b1, s.b1, static_cast<uint8_t>(a1),
                                            static_cast<uint8_t>(a1 >> 8)}))
        << "b1=" << int(s.b1) << " a1=" << s.a1;
    std::vector<uint8_t> trigger;
    ASSERT_EQ(host.image_access().trace_read_trigger(0, trigger), 0);
    EXPECT_EQ(trigger, (std::vector<uint8_t>{s.trigger}));
  }
}

TEST(HostRetain, UpdateThenFreshLoadRecoversFromTheFile) {
  TempDir dir;
  HostConfig config = example_config();
  config.retain_path = dir.file("retain.bin");
  {
    Host first(config);
    ASSERT_TRUE(first.boot().ok);
    ASSERT_TRUE(first.scheduler().run_cycles("Mast", 2));
    ASSERT_EQ(first.image_access().retain_update(), 0);
  }
  const std::vector<uint8_t> file = test::read_file(config.retain_path);
  const retain_format::Decoded d = retain_format::decode(file.data(), file.size());
  ASSERT_TRUE(d.ok()) << d.error;
  ASSERT_EQ(d.header.payload_length, RetainStore::kDefaultSize);
  // The example's layout identifier, little-endian, in the header and at payload bytes 0..7.
  uint64_t id = 0;
  std::memcpy(&id, file.data() + 8, 8);
  EXPECT_EQ(id, 0x5A3C96E1D2B4F807ull);
  std::memcpy(&id, d.payload, 8);
  EXPECT_EQ(id, 0x5A3C96E1D2B4F807ull);

  Host second(config);
  const BootResult r = second.boot();
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_FALSE(r.notices.empty());
  EXPECT_EQ(r.notices.back(), "loaded retain file " + config.retain_path + " (save 1)");
  EXPECT_EQ(second.image_access().retain_recover(), 0);
}

TEST(HostStart, MissingRtcReadFailsStartWithItsNameAndNoTask) {
  Host host(example_config());
  ASSERT_TRUE(host.load().ok);
  host.register_services();
  // Boot is done step by step here because the name must go after the services are registered and
  // before start looks it up. Init still succeeds without it.
  host.registry().remove_api(sys_api::name(kPlcSysApi_rtc_read));
  ASSERT_EQ(host.init().code, kPlcApp_Success);
  const BootResult r = host.start();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.start.code, kPlcApp_SysLibApiNotFound);
  ASSERT_NE(r.start.msg, nullptr);
  EXPECT_STREQ(r.start.msg, "PLC_Plugins_Device:rtc_read");
  EXPECT_NE(r.message.find("code 1"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("PLC_Plugins_Device:rtc_read"), std::string::npos) << r.message;
  EXPECT_EQ(host.scheduler().task_count(), 0u);
}

TEST(HostStart, RefusedTaskIsReportedWithTheTaskName) {
  Host host(example_config());
  ASSERT_TRUE(host.load().ok);
  host.register_services();
  host.rte().set_create_task_result(-1);
  EXPECT_EQ(host.init().code, kPlcApp_Success);
  const BootResult r = host.start();
  EXPECT_EQ(r.start.code, kPlcApp_CreateTaskFailed);
  EXPECT_NE(r.message.find("Mast"), std::string::npos) << r.message;
}

// Only the address of set_eth is compared; the test never calls it.
struct FakeModbus {
  static int set_eth(void*, const char*, uint8_t, uint16_t, bool, uint8_t*, uint8_t*, uint8_t*) {
    return 0;
  }
};

// A service registered after the placeholders replaces them.
TEST(HostServices, LaterServicesReplaceThePlaceholders) {
  struct Replacing final : Service {
    void register_apis(Registry& r) override {
      // The typed pointer makes the compiler check the fake's signature before the registry takes
      // it.
      ApiModbusSetEth fn = &FakeModbus::set_eth;
      r.add(sys_api::name(kPlcSysApi_set_eth), fn, this);
    }
  };
  Host host(example_config());
  // Must come before boot, which registers the services. The host takes ownership, and the
  // reference is kept to compare with the registered context.
  auto& service = host.add_service(std::make_unique<Replacing>());
  ASSERT_TRUE(host.boot().ok);
  void* context = nullptr;
  void* fn = host.registry().find_api(sys_api::name(kPlcSysApi_set_eth), &context);
  EXPECT_EQ(fn, reinterpret_cast<void*>(&FakeModbus::set_eth));
  EXPECT_EQ(context, &service);
  // The placeholders of the other two names still report failure.
  auto send = reinterpret_cast<ApiModbusClientSendReq>(
      host.registry().find_api(sys_api::name(kPlcSysApi_client_send_req), nullptr));
  ASSERT_NE(send, nullptr);
  uint8_t state = 0;
  EXPECT_NE(send(nullptr, 1, 1, 3, 0, 1, nullptr, 0, "", &state), 0);
}

TEST(HostImage, LoadErrorsNameTheFileAndTheValue) {
  TempDir dir;
  // This file exists but holds only plain text, which separates the damaged case from the missing
  // one.
  const std::string text = dir.file("not_an_object.so");
  test::write_file(text, {'h', 'e', 'l', 'l', 'o'});
  struct Case {
    std::string path;
    ImageError error;
    std::string message_part;
  };
  const Case cases[] = {
      {dir.file("absent.so"), ImageError::kFileMissing,
       "image file not found: " + dir.file("absent.so")},
      {text, ImageError::kDamaged, "damaged image " + text + ": not an ELF file"},
      {test::make_headerless_image(dir, PLC_EXAMPLE_IMAGE), ImageError::kNotAnImage, "no plc_app"},
      {test::make_wrong_abi_image(dir, PLC_EXAMPLE_IMAGE), ImageError::kWrongAbi,
       "abi_version 0xAA550701 (expected 0xAA550702)"},
  };
  for (const Case& c : cases) {
    Image image;
    const ImageLoadResult r = image.load(c.path);
    EXPECT_EQ(r.error, c.error) << c.path;
    EXPECT_NE(r.message.find(c.message_part), std::string::npos) << r.message;
    EXPECT_FALSE(image.loaded());
    // The host reports the same and runs nothing.
    HostConfig config;
    config.image_path = c.path;
    Host host(config);
    const BootResult b = host.boot();
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.image_error, c.error);
    EXPECT_EQ(host.scheduler().task_count(), 0u);
  }
}

TEST(HostImage, EveryLoadStartsFromTheImagesInitialState) {
  Image image;
  Registry registry;
  ASSERT_TRUE(image.load(PLC_EXAMPLE_IMAGE).ok());
  uint32_t size = 0;
  uint8_t* m = image.area(kMonitorType_MemM, &size);
  ASSERT_EQ(size, 5120u);
  // Dirties one byte near the data the program uses and the very last byte of the area, so a
  // partial reset would show.
  m[kBoolByte] = 0x5A;
  m[size - 1] = 0xA5;

  // A second resident copy would share that state, so it is refused.
  Image other;
  EXPECT_EQ(other.load(PLC_EXAMPLE_IMAGE).error, ImageError::kAlreadyLoaded);

  // Reloading through the object that already holds the image is allowed, unlike the load through
  // another object above.
  ASSERT_TRUE(image.load(PLC_EXAMPLE_IMAGE).ok());
  // The area is fetched again because the old pointer belongs to the previous load.
  m = image.area(kMonitorType_MemM, &size);
  EXPECT_EQ(m[kBoolByte], 0);
  EXPECT_EQ(m[size - 1], 0);
  EXPECT_EQ(image.header().abi_version, PLC_ABI_VERSION);
  EXPECT_EQ(image.header().mem_i_size, 32u);
  EXPECT_EQ(image.header().mem_q_size, 16u);
}

TEST(HostImage, HeaderCheckRefusesBoundsThatCannotDescribeAnImage) {
  Image image;
  ASSERT_TRUE(image.load(PLC_EXAMPLE_IMAGE).ok());
  const PlcAppAbi good = image.header();
  EXPECT_EQ(check_image_header(good), "");
  // Static so that the lambdas can use it without capturing, as they must convert to plain
  // function pointers.
  static uint8_t ram[64];
  struct Case {
    const char* what;
    void (*mutate)(PlcAppAbi&);
    const char* message_part;
  };
  const Case cases[] = {
      {"bss before data",
       [](PlcAppAbi& h) {
         // Puts data at 8 to 16 but ends bss at 4, before the data ends.
         h.data_start = ram + 8;
         h.data_end = ram + 16;
         h.bss_end = ram + 4;
       },
       "out of order"},
      {"sstart before bss",
       [](PlcAppAbi& h) {
         // Ends bss at 32 while sstart is 16, so the two overlap.
         h.bss_end = ram + 32;
         h.sstart = ram + 16;
       },
       "out of order"},
      {"huge area", [](PlcAppAbi& h) { h.mem_m_size = 0x7FFFFFFF; }, "mem_m_size"},
      {"null area", [](PlcAppAbi& h) { h.mem_q = nullptr; }, "mem_q is null"},
      {"null entry", [](PlcAppAbi& h) { h.trace_capture = nullptr; }, "entry 16"},
  };
  for (const Case& c : cases) {
    PlcAppAbi h = good;
    // Each case starts from the good header with its bounds in ascending order inside ram, so the
    // single mutation is what the check should name.
    h.data_start = h.data_end = h.bss_end = ram;
    h.sstart = ram + sizeof ram;
    c.mutate(h);
    EXPECT_NE(check_image_header(h).find(c.message_part), std::string::npos)
        << c.what << ": " << check_image_header(h);
  }
}

}  // namespace
}  // namespace plc::host

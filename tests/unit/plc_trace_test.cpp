// Trace capture on the example project: slots, limits, triggers and samples.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "configuration.h"
#include "example_indexes.h"
#include "fake_host.h"

namespace {

using namespace plc::example;
constexpr uint32_t kId = kRetainId;

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.boot();
    memset(&__mem, 0, sizeof(__mem));
    plc_app.monitor_reset();
    ASSERT_EQ(plc_app.trace_reset(nullptr, nullptr), 0);
  }
  static int32_t add(uint32_t index, uint32_t bit_offset = 0, uint32_t bit_size = 0) {
    const MonitorVarMark m{index, bit_offset, bit_size};
    return plc_app.trace_add_var(&m);
  }
  static std::vector<uint8_t> capture() {
    uint8_t buf[64];
    memset(buf, 0xEE, sizeof(buf));
    const int32_t n = plc_app.trace_capture(nullptr, buf);
    return std::vector<uint8_t>(buf, buf + n);
  }
  plc::test::FakeHost host_;
};

TEST_F(Trace, ResetHandsOutTheFreeRam) {
  uint8_t* buffer = nullptr;
  uint32_t words = 0;
  ASSERT_EQ(add(kA1), 2);
  EXPECT_EQ(plc_app.trace_reset(&buffer, &words), 0);
  EXPECT_EQ(buffer, plc_app.bss_end);
  EXPECT_EQ(words, static_cast<uint32_t>((static_cast<uint8_t*>(plc_app.sstart) -
                                          static_cast<uint8_t*>(plc_app.bss_end)) /
                                         4));
  EXPECT_EQ(capture().size(), 0u);  // the slots are gone
}

TEST_F(Trace, SampleShowsWhatTheProgramSees) {
  ASSERT_EQ(add(kA1), 2);
  ASSERT_EQ(add(kB7), 1);
  ASSERT_EQ(add(kB1), 1);
  ASSERT_EQ(add(kA2, 8, 8), 1);
  __mem.A1 = 0x0102;
  __mem.A2 = 0x7F00;
  __mem.B[4096] = 0x01;
  host_.run_cycle();  // B7 follows B1 into bit 6
  EXPECT_EQ(capture(), (std::vector<uint8_t>{0x02, 0x01, 1, 1, 0x7F}));

  // Forced: the wrapper's value, whatever the area holds.
  const MonitorVarMark b7{kB7, 0, 0};
  const uint8_t zero = 0;
  ASSERT_EQ(plc_app.monitor_set_vars(kMonitorType_Var, const_cast<MonitorVarMark*>(&b7), 1, &zero,
                                     1, true),
            0);
  __mem.B[4096] = 0xFF;
  EXPECT_EQ(capture(), (std::vector<uint8_t>{0x02, 0x01, 0, 1, 0x7F}));
}

TEST_F(Trace, LimitsOnCountAndSize) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(add(kId), 8) << i;
  EXPECT_EQ(add(kB1), -1);  // 65 bytes
  EXPECT_EQ(capture().size(), 64u);

  plc_app.trace_reset(nullptr, nullptr);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(add(kB1 + static_cast<uint32_t>(i % 10)), 1) << i;
  EXPECT_EQ(add(kB1), -1);  // a seventeenth, even of one byte
  EXPECT_EQ(capture().size(), 16u);

  plc_app.trace_reset(nullptr, nullptr);
  EXPECT_EQ(add(21), -1);
  EXPECT_EQ(add(kA1, 0, 24), -1);  // leaves the variable
  EXPECT_EQ(add(kB7, 8, 8), -1);   // outside a one-byte BOOL
  EXPECT_EQ(add(kId, 8, 8), 1);    // an offset into an unmasked variable is fine
  EXPECT_EQ(add(kA1, 0, 4), 0);    // zero bytes is a valid, empty slot
  EXPECT_EQ(add(kB7, 0, 4), 0);    // also for a masked BOOL: its sample has no byte
  // Inside it by the range rule (byte 1, no bytes), but an offset into a masked BOOL.
  EXPECT_EQ(add(kB7, 8, 4), -1);
  const MonitorVarMark b7_offset{kB7, 8, 4};
  EXPECT_EQ(plc_app.trace_set_trigger(0, &b7_offset), -1);
  EXPECT_EQ(__monitor_check_size(1, 8, 8, 4, nullptr), 0) << "the range rule lets it through";
  __mem.B[4096] = 0xFF;
  // Only the identifier's second byte: the two empty slots add nothing.
  EXPECT_EQ(capture(), (std::vector<uint8_t>{static_cast<uint8_t>(retain_unique_id >> 8)}));
}

TEST_F(Trace, CaptureIntoTheDefaultBuffer) {
  uint8_t* where = nullptr;
  EXPECT_EQ(plc_app.trace_capture(&where, nullptr), 0);
  ASSERT_NE(where, nullptr);
  ASSERT_EQ(add(kA1), 2);
  __mem.A1 = 0x0A0B;
  uint8_t* again = nullptr;
  EXPECT_EQ(plc_app.trace_capture(&again, nullptr), 2);
  EXPECT_EQ(again, where);
  EXPECT_EQ(where[0], 0x0B);
  EXPECT_EQ(where[1], 0x0A);
  EXPECT_EQ(plc_app.trace_capture(nullptr, nullptr), 2);
}

TEST_F(Trace, Triggers) {
  const MonitorVarMark b1{kB1, 0, 0};
  const MonitorVarMark a1{kA1, 0, 0};
  const MonitorVarMark bad{kA1, 0, 24};
  uint8_t value[8];
  memset(value, 0xEE, sizeof(value));
  EXPECT_EQ(plc_app.trace_read_trigger(0, value), 0);  // never set: nothing written
  EXPECT_EQ(value[0], 0xEE);
  EXPECT_EQ(plc_app.trace_set_trigger(4, &b1), -1);
  EXPECT_EQ(plc_app.trace_read_trigger(4, value), -1);

  EXPECT_EQ(plc_app.trace_set_trigger(0, &b1), 1);
  EXPECT_EQ(plc_app.trace_set_trigger(3, &a1), 2);
  __mem.B[4096] = 0x01;
  __mem.A1 = 0x0506;
  ASSERT_EQ(plc_app.trace_read_trigger(0, value), 0);
  EXPECT_EQ(value[0], 1);
  ASSERT_EQ(plc_app.trace_read_trigger(3, value), 0);
  EXPECT_EQ(value[0], 0x06);
  EXPECT_EQ(value[1], 0x05);

  // A failed rebinding keeps the previous one.
  EXPECT_EQ(plc_app.trace_set_trigger(0, &bad), -1);
  __mem.B[4096] = 0x00;
  ASSERT_EQ(plc_app.trace_read_trigger(0, value), 0);
  EXPECT_EQ(value[0], 0);
  // Triggers are not traced variables.
  EXPECT_EQ(capture().size(), 0u);
}

}  // namespace

// The example project's indexes that tests, benchmarks and the QEMU firmware share, against
// the generated project itself: each index names the variable it says, at the location it
// says, and the task runs at the interval it says.
#include "example_indexes.h"

#include <gtest/gtest.h>

#include "configuration.h"
#include "fake_host.h"

namespace {

using namespace plc::example;

TEST(ExampleIndexes, NameTheGeneratedVariables) {
  ASSERT_EQ(var_list_size, kVarListSize);
  EXPECT_EQ(sizeof(__mem), kMarkerSize);
  EXPECT_EQ(var_list[kRetainId].size, 8u);

  auto& r = resource_default_resource;
  const struct {
    uint32_t index;
    const void* value;
    const void* located;
    uint8_t bit_mask;
  } cases[] = {
      {kA1, &r.A1.value, &__mem.B[kA1Byte], 0},
      {kA2, &r.A2.value, &__mem.B[kA1Byte + 2], 0},
      {kA3, &r.A3.value, &__mem.B[kA1Byte + 4], 0},
      {kA4, &r.A4.value, &__mem.B[kA1Byte + 6], 0},
      {kA10, &r.A10.value, &__mem.B[kA1Byte + 18], 0},
      {kB1, &r.B1.value, &__mem.B[kBoolByte], kB1Bit},
      {kB2, &r.B2.value, &__mem.B[kBoolByte], 0x02},
      {kB3, &r.B3.value, &__mem.B[kBoolByte], 0x04},
      {kB7, &r.B7.value, &__mem.B[kBoolByte], kB7Bit},
      {kB9, &r.B9.value, &__mem.B[kBoolByte + 1], 0x01},
      {kB10, &r.B10.value, &__mem.B[kBoolByte + 1], 0x02},
  };
  for (const auto& c : cases) {
    const MonitorVarDesc& d = var_list[c.index];
    EXPECT_EQ(d.value, c.value) << c.index;
    EXPECT_EQ(d.data, c.located) << c.index;
    EXPECT_EQ(d.bit_mask, c.bit_mask) << c.index;
  }
}

TEST(ExampleIndexes, TaskInterval) {
  plc::test::FakeHost host;
  host.boot();
  ASSERT_EQ(host.tasks.size(), 1u);
  EXPECT_EQ(host.tasks[0].interval_us, kMastIntervalUs);
}

}  // namespace

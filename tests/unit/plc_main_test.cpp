#include <gtest/gtest.h>
#include "fake_host.h"
#include "configuration.h"
TEST(Smoke, Boots) {
  plc::test::FakeHost host;
  host.boot();
  ASSERT_EQ(host.tasks.size(), 1u);
}

// Online monitoring on the example project: reads, writes, forcing, area access, lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "configuration.h"
#include "example_indexes.h"
#include "fake_host.h"

namespace {

using namespace plc::example;

// Boots the example and zeroes all three areas before each test, since areas and resource are
// globals shared by the tests. The read and set helpers wrap the monitor calls of plc_app and
// return their result code: 0 on success, negative on failure.
class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.boot();
    memset(&__mem, 0, sizeof(__mem));
    memset(&__mem_input, 0, sizeof(__mem_input));
    memset(&__mem_output, 0, sizeof(__mem_output));
    plc_app.monitor_reset();
  }

  int32_t read(MonitorType type, std::vector<MonitorVarMark> marks, std::vector<uint8_t>& out,
               uint32_t capacity) {
    // The filler makes bytes that the call did not write recognisable.
    out.assign(capacity, 0xEE);
    // The size goes in as the capacity and comes back as the number of bytes written.
    size_ = capacity;
    return plc_app.monitor_read_vars(type, marks.data(), static_cast<uint32_t>(marks.size()),
                                     out.data(), &size_);
  }
  // The data holds the bytes of all items back to back in mark order, and one force flag applies
  // to every mark.
  int32_t set(MonitorType type, std::vector<MonitorVarMark> marks, std::vector<uint8_t> data,
              bool force) {
    return plc_app.monitor_set_vars(type, marks.data(), static_cast<uint32_t>(marks.size()),
                                    data.data(), static_cast<uint32_t>(data.size()), force);
  }

  plc::test::FakeHost host_;
  uint32_t size_ = 0;
};

TEST_F(Monitor, ReadsSelectionsOfAnInt) {
  __mem.A1 = 0x1234;
  // Offsets and sizes are in bits, and a size of 0 selects everything from the offset to the end.
  // The INT is stored low byte first, so 8/8 gives 0x12. A selection past the 2 bytes fails with
  // -3; 0xFFFFFFF8 plus 16 would wrap to 8 in 32 bits and look valid.
  struct Case {
    MonitorVarMark mark;
    int32_t result;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {{kA1, 0, 0}, 0, {0x34, 0x12}},   {{kA1, 8, 8}, 0, {0x12}},
      {{kA1, 0, 16}, 0, {0x34, 0x12}},  {{kA1, 0, 7}, 0, {}},  // under one byte selects nothing
      {{kA1, 0, 24}, -3, {}},           {{kA1, 16, 8}, -3, {}},
      {{kA1, 0xFFFFFFF8u, 16}, -3, {}},  // no wrap of offset plus count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mark.bit_offset << "/" << c.mark.bit_size);
    std::vector<uint8_t> out;
    ASSERT_EQ(read(kMonitorType_Var, {c.mark}, out, 8), c.result);
    if (c.result == 0) {
      EXPECT_EQ(size_, c.bytes.size());
      // Only the first size_ bytes belong to the result; the rest is filler.
      out.resize(size_);
      EXPECT_EQ(out, c.bytes);
    } else {
      EXPECT_EQ(size_, 8u);  // the capacity is kept on failure
    }
  }
}

TEST_F(Monitor, ConcatenatesItemsAndChecksTheCapacity) {
  __mem.A1 = 0x0102;
  __mem.A2 = 0x0304;
  __mem.B1 = 1;
  // The items need 2 + 1 + 2 + 8 = 13 bytes; index 0 is the 8-byte retain identifier.
  std::vector<MonitorVarMark> marks = {{kA1, 0, 0}, {kB1, 0, 0}, {kA2, 0, 0}, {0, 0, 0}};
  std::vector<uint8_t> out;
  ASSERT_EQ(read(kMonitorType_Var, marks, out, 13), 0);
  EXPECT_EQ(size_, 13u);
  const uint8_t expected_head[] = {0x02, 0x01, 0x01, 0x04, 0x03};
  EXPECT_EQ(0, memcmp(out.data(), expected_head, sizeof(expected_head)));
  EXPECT_EQ(0, memcmp(out.data() + 5, &retain_unique_id, 8));

  // One byte short: the first three items take 5 bytes, and the identifier no longer fits into the
  // remaining 7.
  ASSERT_EQ(read(kMonitorType_Var, marks, out, 12), -4);
  EXPECT_EQ(size_, 12u);
  // Items before the failing mark are already in the buffer.
  EXPECT_EQ(0, memcmp(out.data(), expected_head, sizeof(expected_head)));

  // Index 21 equals the size of the variable list, so it is the first one out of range.
  EXPECT_EQ(read(kMonitorType_Var, {{kA1, 0, 0}, {21, 0, 0}}, out, 16), -2);
  EXPECT_EQ(read(kMonitorType_Var, {}, out, 16), 0);
  EXPECT_EQ(size_, 0u);
}

TEST_F(Monitor, UnknownTypeIsRefused) {
  std::vector<uint8_t> out;
  EXPECT_EQ(read(static_cast<MonitorType>(4), {{kA1, 0, 0}}, out, 8), -1);
  EXPECT_EQ(set(static_cast<MonitorType>(4), {{kA1, 0, 0}}, {1, 2}, false), -1);
}

TEST_F(Monitor, LocatedBoolShowsItsAreaBitUntilForced) {
  std::vector<uint8_t> out;
  __mem.B[4096] = 0x40;
  // A BOOL reads as 0 or 1, not as its mask: bit 6 of 0x40 comes back as 1.
  ASSERT_EQ(read(kMonitorType_Var, {{kB7, 0, 0}, {kB1, 0, 0}}, out, 2), 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 0}));

  // Force B7 to 0: the program's and the host's writes of the area bit no longer show.
  ASSERT_EQ(set(kMonitorType_Var, {{kB7, 0, 0}}, {0}, true), 0);
  // Forcing also stores the value in the area once. After that, reads take the wrapper, which is
  // why setting the bit again below has no effect on them.
  EXPECT_EQ(__mem.B[4096] & 0x40, 0);
  __mem.B[4096] |= 0x40;
  ASSERT_EQ(read(kMonitorType_Var, {{kB7, 0, 0}}, out, 1), 0);
  EXPECT_EQ(out[0], 0);

  // A write with force FALSE releases the force and stores wrapper and area.
  ASSERT_EQ(set(kMonitorType_Var, {{kB7, 0, 0}}, {1}, false), 0);
  EXPECT_FALSE(resource_default_resource.B7.is_force);
  EXPECT_TRUE(resource_default_resource.B7.value);
  EXPECT_EQ(__mem.B[4096], 0x40);
}

TEST_F(Monitor, TypicalEventForceB1ThenCycle) {
  std::vector<uint8_t> out;
  ASSERT_EQ(set(kMonitorType_Var, {{kB1, 0, 0}}, {1}, true), 0);
  __mem.B[4096] &= ~0x01;  // the program's input goes low, the force holds
  host_.run_cycle();
  ASSERT_EQ(read(kMonitorType_Var, {{kB1, 0, 0}, {kB7, 0, 0}}, out, 2), 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 1}));
  // The cycle used the forced B1 for B7 but did not write it back to bit 0, which stays low.
  EXPECT_EQ(__mem.B[4096], 0x40);

  // With both forced, B1 TRUE would set bit 6 if the program could still write B7.
  ASSERT_EQ(set(kMonitorType_Var, {{kB7, 0, 0}}, {0}, true), 0);
  ASSERT_EQ(set(kMonitorType_Var, {{kB1, 0, 0}}, {1}, true), 0);
  host_.run_cycle();
  EXPECT_EQ(__mem.B[4096] & 0x40, 0);
}

TEST_F(Monitor, WritesIntoWrapperAndAreaAtTheSelectedOffset) {
  // The mark selects the high byte of A2, so 0xAB lands there and the low byte stays 0. The second
  // item takes the next data byte.
  ASSERT_EQ(set(kMonitorType_Var, {{kA2, 8, 8}, {kB9, 0, 0}}, {0xAB, 1}, false), 0);
  EXPECT_EQ(__mem.A2, static_cast<INT>(0xAB00));
  EXPECT_EQ(resource_default_resource.A2.value, static_cast<INT>(0xAB00));
  EXPECT_EQ(__mem.B[4097], 0x01);
  // The buffer holds fewer bytes than the selection: nothing of that item moves.
  EXPECT_EQ(set(kMonitorType_Var, {{kA1, 0, 0}}, {0x55}, true), -4);
  EXPECT_FALSE(resource_default_resource.A1.is_force);
  // The first item uses both bytes, low byte first, before the invalid index ends the call. There
  // is no rollback.
  EXPECT_EQ(set(kMonitorType_Var, {{kA1, 0, 0}, {30, 0, 0}}, {1, 2}, false), -2);
  EXPECT_EQ(__mem.A1, 0x0201);  // the first item has taken effect
}

TEST_F(Monitor, RetainIdentifierIsReadOnly) {
  const uint64_t before = retain_unique_id;
  // The refusal holds for the whole identifier as well as for a single byte of it, with force or
  // without.
  EXPECT_EQ(set(kMonitorType_Var, {{0, 0, 0}}, std::vector<uint8_t>(8, 0), true), -5);
  EXPECT_EQ(set(kMonitorType_Var, {{0, 8, 8}}, {0}, false), -5);
  EXPECT_EQ(retain_unique_id, before);
}

TEST_F(Monitor, AreaReadsAndWritesAtTheEdges) {
  __mem.B[5119] = 0x5A;
  __mem_output.B[15] = 0x77;
  std::vector<uint8_t> out;
  EXPECT_EQ(read(kMonitorType_MemM, {{0, 8 * 5119, 8}}, out, 4), 0);
  // Bit offset 8 * 5119 is the last byte of the area. One byte from there fits, while two would
  // end past 5120 and give -3.
  EXPECT_EQ(size_, 1u);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(read(kMonitorType_MemM, {{0, 8 * 5119, 16}}, out, 4), -3);
  EXPECT_EQ(read(kMonitorType_MemM, {{0, 0, 4}}, out, 4), 0);
  EXPECT_EQ(size_, 0u);
  EXPECT_EQ(read(kMonitorType_MemQ, {{0, 8 * 15, 8}, {0, 8 * 16, 8}}, out, 4), -3);
  EXPECT_EQ(read(kMonitorType_MemI, {{0, 0, 8 * 32}}, out, 32), 0);
  // The range is valid here, but 32 bytes do not fit into a capacity of 31, so the code is -4 and
  // not -3.
  EXPECT_EQ(read(kMonitorType_MemI, {{0, 0, 8 * 32}}, out, 31), -4);
  EXPECT_EQ(read(kMonitorType_MemI, {}, out, 31), 0);
  EXPECT_EQ(size_, 0u);

  // Area writes are plain writes: force is ignored.
  ASSERT_EQ(set(kMonitorType_MemM, {{0, 8 * 4096, 8}, {0, 8 * 4104, 16}}, {0x03, 0x10, 0x20}, true),
            0);
  EXPECT_EQ(__mem.B[4096], 0x03);
  // Byte 4104 is where A1 starts, and 0x10 followed by 0x20 reads as 0x2010.
  EXPECT_EQ(__mem.A1, 0x2010);
  EXPECT_FALSE(resource_default_resource.B1.is_force);
  EXPECT_EQ(set(kMonitorType_MemQ, {{0, 8 * 16, 8}}, {1}, false), -3);
  // Two bytes are selected but only one is supplied.
  EXPECT_EQ(set(kMonitorType_MemQ, {{0, 0, 16}}, {1}, false), -4);
}

TEST_F(Monitor, CheckUnforceAndReset) {
  ASSERT_EQ(set(kMonitorType_Var, {{kA1, 0, 0}, {kB7, 0, 0}}, {1, 0, 1}, true), 0);
  uint32_t idx[] = {0, kA1, kB7, kB1, 21, kA2};
  // Preset to the opposite of the expected answer for the first four, so each must really be
  // written. Index 21 stops the check with -1, and the entry for A2 keeps its TRUE although A2 is
  // not forced.
  bool state[6] = {true, false, false, true, true, true};
  EXPECT_EQ(plc_app.monitor_check_force(idx, 6, state), -1);
  EXPECT_FALSE(state[0]);  // no force flag: FALSE
  EXPECT_TRUE(state[1]);
  EXPECT_TRUE(state[2]);
  EXPECT_FALSE(state[3]);
  EXPECT_TRUE(state[5]);  // not reached

  // Release works in order and stops at the invalid index, so A1 is released and B7 stays forced.
  uint32_t release[] = {kA1, 21, kB7};
  EXPECT_EQ(plc_app.monitor_unforce(release, 3), -1);
  EXPECT_FALSE(resource_default_resource.A1.is_force);
  EXPECT_TRUE(resource_default_resource.B7.is_force);
  EXPECT_EQ(resource_default_resource.A1.value, 1);  // values are not touched

  EXPECT_EQ(plc_app.monitor_reset(), 0);
  EXPECT_FALSE(resource_default_resource.B7.is_force);
  EXPECT_EQ(plc_app.monitor_debug(true), 0);
}

TEST_F(Monitor, FindWithoutTagsReportsTheFirstMiss) {
  const char* names[] = {"B1", nullptr, "A1"};
  MonitorVarMark marks[3] = {};
  // The tag list of the example is empty, so no name can be found. The marks start as zeros, which
  // means the all-ones values below were written by the call, for the null name too.
  EXPECT_EQ(plc_app.monitor_find_vars(names, 3, marks), 1);
  for (const MonitorVarMark& m : marks) {
    EXPECT_EQ(m.index, 0xFFFFFFFFu);
    EXPECT_EQ(m.bit_offset, 0xFFFFFFFFu);
    EXPECT_EQ(m.bit_size, 0xFFFFFFFFu);
  }
  EXPECT_EQ(plc_app.monitor_find_vars(names, 0, marks), 0);
}

// The function returns the number of selected bytes or a negative code, and stores the byte
// offset. Both bit values are rounded down to bytes: 15/17 gives 2 bytes at offset 1. 16/24 needs
// bytes 2 to 4 of a 4-byte variable and fails. An offset exactly at the end with size 0 selects
// nothing and succeeds.
TEST(MonitorCheckSize, RangeRule) {
  struct Case {
    uint32_t var_size;
    int32_t max_bytes;
    uint32_t bit_offset, bit_size;
    int32_t result;
    uint32_t offset;
  } cases[] = {
      {2, 10, 0, 0, 2, 0},  {2, 1, 0, 0, -4, 99}, {82, 8, 0, 0, -4, 99},
      {82, 8, 0, 64, 8, 0}, {4, 8, 15, 17, 2, 1}, {4, 8, 16, 24, -3, 99},
      {4, 0, 0, 7, 0, 0},   {0, 0, 0, 0, 0, 0},   {8, 8, 64, 0, 0, 8},
  };
  for (const Case& c : cases) {
    // The 99 must survive a failed check, which leaves the offset unwritten.
    uint32_t offset = 99;
    EXPECT_EQ(__monitor_check_size(c.var_size, c.max_bytes, c.bit_offset, c.bit_size, &offset),
              c.result)
        << c.var_size << " " << c.bit_offset << "/" << c.bit_size;
    EXPECT_EQ(offset, c.offset);
    // The offset pointer is optional and does not influence the result.
    EXPECT_EQ(__monitor_check_size(c.var_size, c.max_bytes, c.bit_offset, c.bit_size, nullptr),
              c.result);
  }
}

}  // namespace

namespace {

TEST_F(Monitor, ForcedBoolIsStoredAsZeroOrOne) {
  // Any nonzero byte forces TRUE; 2 must not read as FALSE through the wrapper.
  for (uint8_t item : {uint8_t{2}, uint8_t{0x80}, uint8_t{0xFF}}) {
    ASSERT_EQ(set(kMonitorType_Var, {{kB1, 0, 0}}, {item}, true), 0);
    uint8_t raw;
    // Copied as a raw byte, because loading a bool whose storage holds something other than 0 or 1
    // is undefined and could hide the stored value.
    memcpy(&raw, &resource_default_resource.B1.value, 1);
    EXPECT_EQ(raw, 1);
    host_.run_cycle();
    // Bit 0 is the area bit written with the force, bit 6 the copy that the cycle made into B7.
    EXPECT_EQ(__mem.B[4096] & 0x41, 0x41);
  }
}

}  // namespace

// Recording fake of the host's motion kernel for the motion library's unit tests: a few
// axes and groups with object lists and status words a test sets directly, configurable
// results per operation and command states, and a log of every call with the records sent.
// The kernel operations take no context, so the fake is process-wide.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_host.h"
#include "sys_lib_motion.h"

namespace plc::test {

// One kernel call as the library made it. Which fields carry what depends on `op` (the
// operation name without "Motion:"): see the operations in fake_motion_kernel.cpp.
struct MotionCall {
  std::string op;
  const void* handle = nullptr;  // the axis or group operated on
  const void* other = nullptr;   // master of a cam, axis added to a group
  uint32_t u0 = 0;               // index, slot, identifier, command id, mask or count
  uint32_t u1 = 0;               // bits set, cam size
  double r0 = 0.0, r1 = 0.0, r2 = 0.0;
  bool f0 = false, f1 = false, f2 = false;  // flags, or "pointer was non-null"
  const void* ptr = nullptr;                // cam table
  std::vector<uint8_t> bytes;               // the command or object record sent

  double real_at(size_t offset) const;
  uint8_t byte_at(size_t offset) const { return bytes.at(offset); }
  McAxisCmd axis_cmd() const;
  McAxisGroupCmd group_cmd() const;
  McObject object() const;
};

struct FakeAxis {
  bool exists = true;
  bool has_object_list = true;
  McAxisObjectList objects{};
  McAxisStatus status{};
  McReal position = 0.0;
  McReal velocity = 0.0;
  bool writes_feedback = true;  // a kernel that never writes the velocity
  McObject read_value{};        // what axis_object_read answers (value part)
};

struct FakeGroup {
  bool exists = true;
  McGroupObjectList objects{};
  McAxisGroupStatus status{};
  McReal positions[MC_GROUP_AXIS_SLOTS] = {0.0, 0.0, 0.0, 0.0};
  McReal speed = 0.0;
  bool writes_speed = true;
  McAxis slots[MC_GROUP_AXIS_SLOTS] = {nullptr, nullptr, nullptr, nullptr};
};

class FakeMotionKernel {
 public:
  static constexpr int kAxes = 8;
  static constexpr int kGroups = 4;
  // create_axis and create_group hand out the last axis or group.
  static constexpr int kCreated = kAxes - 1;

  FakeAxis axes[kAxes];
  FakeGroup groups[kGroups];
  std::vector<MotionCall> calls;
  // Result of an operation by name (default kMc_Success).
  std::map<std::string, McRet> results;
  // Result of the n-th call (0-based) of an operation, before `results`.
  std::map<std::pair<std::string, int>, McRet> nth_results;
  // Answer of axis_cmd_get_state and group_cmd_get_state; per id when set in `states`.
  uint8_t cmd_state = kMcCmd_Active;
  std::map<uint32_t, uint8_t> states;
  uint32_t next_id = 100;

  void reset();
  // Registers the thirty "Motion:" names in `registry`.
  void register_in(FakeRegistry& registry);

  McAxis axis(int i) { return reinterpret_cast<McAxis>(&axes[i]); }
  McAxisGroup group(int i) { return reinterpret_cast<McAxisGroup>(&groups[i]); }
  uint32_t control_word(int i) const { return axes[i].objects.AxisObject_ControlWord; }
  uint32_t group_control_word(int i) const { return groups[i].objects.GroupObject_ControlWord; }
  // -1 when the handle is not one of ours.
  int axis_index(const void* handle) const;
  int group_index(const void* handle) const;

  std::vector<MotionCall> calls_of(const std::string& op) const;
  // The operation names called, in order.
  std::vector<std::string> ops() const;
  // The only call of `op`; fails the test when there is not exactly one.
  MotionCall only(const std::string& op) const;
  McRet result_for(const std::string& op);
};

FakeMotionKernel& motion_kernel();

// A booted fake host with the fake kernel bound through sys_lib_load_motion.
class MotionTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A reference to kernel axis/group `i`, not yet resolved.
  static AXIS_REF axis_ref(int i) { return AXIS_REF{nullptr, nullptr, static_cast<SINT>(i)}; }
  static AXES_GROUP_REF group_ref(int i) {
    return AXES_GROUP_REF{nullptr, nullptr, static_cast<SINT>(i)};
  }
  // The reference as it stands after a successful resolution.
  AXIS_REF resolved_axis(int i) {
    return AXIS_REF{kernel.axis(i), &kernel.axes[i].objects, static_cast<SINT>(i)};
  }
  AXES_GROUP_REF resolved_group(int i) {
    return AXES_GROUP_REF{kernel.group(i), &kernel.groups[i].objects, static_cast<SINT>(i)};
  }
  // A reference that never resolves: the kernel has no axis/group 6.
  AXIS_REF missing_axis() {
    kernel.axes[6].exists = false;
    return axis_ref(6);
  }
  AXES_GROUP_REF missing_group() {
    kernel.groups[3].exists = false;
    return group_ref(3);
  }

  FakeHost host;
  FakeMotionKernel& kernel = motion_kernel();
};

}  // namespace plc::test

// Motion library binding, reference resolution, the ErrorID mapping, the parameter table
// and the status-word bit layout.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_motion_kernel.h"
#include "sys_api_names.h"
#include "sys_lib_motion_api.h"

namespace {

using plc::test::MotionCall;
using plc::test::MotionTest;

// The motion rows of the contract table, whose names sys_api_names_test checks one by one.
#define PLC_TEST_NAME(lib, op, Type, var, ctx, name) name,
// The order of this list matters: it is compared with the registry's recorded lookups as a whole,
// and its indexes are also used as indexes into _func_list.
const std::vector<std::string> kNames = {PLC_SYS_API_MOTION(PLC_TEST_NAME)};
#undef PLC_TEST_NAME

// Reads slot i of the binding table. The slots belong to function pointers of different types, so
// the pointer's bytes are copied out with memcpy instead of being read through a mismatched type.
void* bound(int i) {
  void* fn = nullptr;
  memcpy(&fn, _func_list[i].func, sizeof fn);
  return fn;
}

// Writes null into each bound slot, so a non-null pointer seen afterwards can only come from the
// load under test.
void unbind_all() {
  for (size_t i = 0; i < kNames.size(); ++i) {
    void* null = nullptr;
    memcpy(_func_list[i].func, &null, sizeof null);
  }
}

using Binding = MotionTest;

TEST_F(Binding, LooksUpAllThirtyNamesInOrderWithoutContext) {
  // Earlier lookups have to go first, because the recorded list is compared with kNames in full: a
  // repeated, extra or reordered lookup fails the test.
  host.registry.clear_lookups();
  unbind_all();
  EXPECT_EQ(sys_lib_load_motion(), nullptr);
  EXPECT_EQ(host.registry.lookups(), kNames);
  for (size_t i = 0; i < kNames.size(); ++i) {
    EXPECT_STREQ(_func_list[i].id, kNames[i].c_str());
    void* context = &host;
    EXPECT_EQ(bound(static_cast<int>(i)), host.registry.find(kNames[i].c_str(), &context))
        << kNames[i];
  }
  // Binding again gives the same table.
  std::vector<void*> first;
  // The snapshot is taken before the second load, so a slot that changes or gets lost on rebinding
  // shows up with its index.
  for (size_t i = 0; i < kNames.size(); ++i) first.push_back(bound(static_cast<int>(i)));
  EXPECT_EQ(sys_lib_load_motion(), nullptr);
  for (size_t i = 0; i < kNames.size(); ++i) EXPECT_EQ(bound(static_cast<int>(i)), first[i]);
}

TEST_F(Binding, StopsAtTheFirstMissingName) {
  unbind_all();
  // The first of the two missing names sits at index 14, so the load makes 15 lookups: 14 that
  // succeed and the one that fails. The second missing name is never reached, and slots 14 to 29
  // keep the null that unbind_all wrote.
  host.registry.set_missing("Motion:axis_feed_back_read");
  host.registry.set_missing("Motion:group_set_override");
  host.registry.clear_lookups();
  EXPECT_STREQ(sys_lib_load_motion(), "Motion:axis_feed_back_read");
  EXPECT_EQ(host.registry.lookups().size(), 15u);
  for (int i = 0; i < 14; ++i) EXPECT_NE(bound(i), nullptr) << kNames[i];
  for (int i = 14; i < 30; ++i) EXPECT_EQ(bound(i), nullptr) << kNames[i];
  // The slots outlive this test, so they are filled again instead of being left half empty.
  host.registry.clear_missing();
  EXPECT_EQ(sys_lib_load_motion(), nullptr);
}

// ---- Reference resolution ------------------------------------------------------------

using Resolution = MotionTest;

// The first call makes two kernel requests, one for the handle and one for the object list, and
// stores both answers in the reference. With both fields set, the second call answers from the
// reference alone and the recorder stays empty.
TEST_F(Resolution, ResolvesAnAxisByIndexOnceAndCachesIt) {
  AXIS_REF ref = axis_ref(3);
  EXPECT_EQ(_check_axis(&ref), kernel.axis(3));
  EXPECT_EQ(kernel.ops(), (std::vector<std::string>{"get_axis", "axis_get_object_list"}));
  EXPECT_EQ(kernel.only("get_axis").u0, 3u);
  EXPECT_EQ(ref.handle, kernel.axis(3));
  EXPECT_EQ(ref.object, &kernel.axes[3].objects);
  kernel.calls.clear();
  EXPECT_EQ(_check_axis(&ref), kernel.axis(3));
  EXPECT_TRUE(kernel.calls.empty());
}

// A negative index selects create_axis in place of get_axis; the object list is then fetched in
// the same way.
TEST_F(Resolution, NegativeIndexCreatesAnAxis) {
  AXIS_REF ref = axis_ref(-1);
  EXPECT_EQ(_check_axis(&ref), kernel.axis(kernel.kCreated));
  EXPECT_EQ(kernel.ops(), (std::vector<std::string>{"create_axis", "axis_get_object_list"}));
}

// A null handle is not cached as an answer, so each call asks the kernel again and an axis that
// appears later is picked up through the same reference. No object list is requested while there
// is no handle to request it for.
TEST_F(Resolution, UnresolvedAxisIsRetriedEveryCall) {
  AXIS_REF ref = missing_axis();
  EXPECT_EQ(_check_axis(&ref), nullptr);
  EXPECT_EQ(_check_axis(&ref), nullptr);
  EXPECT_EQ(kernel.ops(), (std::vector<std::string>{"get_axis", "get_axis"}));
  kernel.axes[6].exists = true;  // configured later
  EXPECT_EQ(_check_axis(&ref), kernel.axis(6));
  EXPECT_EQ(ref.object, &kernel.axes[6].objects);
}

// A filled object field does not count as resolved by itself: the handle decides, and with a null
// handle the old object pointer is neither trusted nor refreshed.
TEST_F(Resolution, ObjectSetButHandleNullIsUnresolvedWithoutObjectListCall) {
  AXIS_REF ref = missing_axis();
  McAxisObjectList stale{};
  ref.object = &stale;
  EXPECT_EQ(_check_axis(&ref), nullptr);
  EXPECT_TRUE(kernel.calls_of("axis_get_object_list").empty());
}

// Handle and object list are cached separately. The axis is usable without its list, so the handle
// is returned at once and only the list is requested again: one get_axis against two
// axis_get_object_list calls over both resolutions.
TEST_F(Resolution, MissingObjectListIsAskedForAgain) {
  kernel.axes[2].has_object_list = false;
  AXIS_REF ref = axis_ref(2);
  EXPECT_EQ(_check_axis(&ref), kernel.axis(2));
  EXPECT_EQ(ref.object, nullptr);
  kernel.axes[2].has_object_list = true;
  EXPECT_EQ(_check_axis(&ref), kernel.axis(2));
  EXPECT_EQ(ref.object, &kernel.axes[2].objects);
  EXPECT_EQ(kernel.calls_of("get_axis").size(), 1u);
  EXPECT_EQ(kernel.calls_of("axis_get_object_list").size(), 2u);
}

TEST_F(Resolution, GroupsResolveTheSameWay) {
  AXES_GROUP_REF ref = group_ref(1);
  EXPECT_EQ(_check_group(&ref), kernel.group(1));
  EXPECT_EQ(kernel.ops(), (std::vector<std::string>{"get_group", "group_get_object_list"}));
  EXPECT_EQ(ref.object, &kernel.groups[1].objects);
  kernel.calls.clear();
  // Minus five instead of minus one shows that the sign selects creation, not one special index.
  AXES_GROUP_REF created = group_ref(-5);
  EXPECT_NE(_check_group(&created), nullptr);
  EXPECT_EQ(kernel.ops(), (std::vector<std::string>{"create_group", "group_get_object_list"}));
  AXES_GROUP_REF missing = missing_group();
  EXPECT_EQ(_check_group(&missing), nullptr);
  // A null reference gives a null handle instead of being dereferenced, for axes and groups alike.
  EXPECT_EQ(_check_axis(nullptr), nullptr);
  EXPECT_EQ(_check_group(nullptr), nullptr);
}

// ---- ErrorID mapping -----------------------------------------------------------------

// Kernel code -> ErrorID for every code that has an entry; everything else gives 1000.
const std::map<uint32_t, WORD> kMapped = {
    {1, 1001},  {2, 1008},  {3, 1007},  {4, 1009},  {20, 1100}, {21, 1300}, {22, 1102}, {23, 1103},
    {24, 3},    {25, 1104}, {26, 1108}, {27, 1109}, {40, 1002}, {41, 1002}, {42, 1005}, {43, 1123},
    {44, 1124}, {60, 1006}, {61, 1105}, {62, 1106}, {63, 1003}, {64, 1004}, {65, 1200}, {66, 1201},
    {67, 1107}, {68, 1202}, {80, 1301}, {81, 1302}, {82, 1303}, {83, 1304}, {84, 1306}, {85, 1305},
};

// Gives the expected ErrorID: code 20 is in the map and yields 1100, code 5 is not and yields the
// general 1000.
WORD expected_id(uint32_t code) {
  const auto it = kMapped.find(code);
  return it != kMapped.end() ? it->second : 1000;
}

using ErrorMapping = MotionTest;

// Every byte a kernel can return, through a block that reports a rejected call.
TEST_F(ErrorMapping, EveryResultCodeThroughARejectedCall) {
  MC_SetPosition_t fb;
  MC_SetPosition_init__(&fb);
  fb.Axis = resolved_axis(0);
  for (uint32_t code = 1; code < 256; ++code) {
    kernel.results["axis_set_position"] = static_cast<McRet>(code);
    fb.Execute = true;
    MC_SetPosition_body__(&fb);
    EXPECT_TRUE(fb.Error) << code;
    EXPECT_EQ(fb.ErrorID, expected_id(code)) << code;
    // A call with Execute low is needed between codes. Without it the next pass would show no
    // rising edge and the block would not call the kernel with the new code.
    fb.Execute = false;
    MC_SetPosition_body__(&fb);
  }
  // The table itself holds 0 where a code has no entry, and the 0 stands for 1000. Code 24 holds
  // 3, which must come through unchanged although it is far below the other IDs.
  for (uint32_t code = 0; code < 100; ++code) {
    EXPECT_EQ(_error_id[code] == 0 ? 1000 : _error_id[code], expected_id(code)) << code;
  }
}

// Object-list codes are wide: a code above 255 must not wrap into a mapped one.
TEST_F(ErrorMapping, ObjectListCodesIncludingZeroAndWideCodes) {
  struct Case {
    uint32_t code;
    WORD id;
  };
  // The last case is 276: cut to one byte it would become 20 and report 1100, so 1000 proves that
  // the full width is checked. Code 0 is also an error here, because the fault bit is set even
  // though no code is given.
  const Case cases[] = {{0, 1000}, {24, 3}, {41, 1002}, {5, 1000}, {250, 1000}, {256 + 20, 1000}};
  for (const Case& c : cases) {
    // A new block for each case keeps an ErrorID from the previous case from satisfying the check.
    MC_ReadStatus_t fb;
    MC_ReadStatus_init__(&fb);
    fb.Axis = resolved_axis(0);
    fb.Enable = true;
    kernel.axes[0].status.fault = 1;
    kernel.axes[0].objects.AxisObject_ErrorCode = c.code;
    MC_ReadStatus_body__(&fb);
    EXPECT_TRUE(fb.Error) << c.code;
    EXPECT_EQ(fb.ErrorID, c.id) << c.code;
  }
}

// ---- Parameter numbers -----------------------------------------------------------------

using Parameters = MotionTest;

TEST_F(Parameters, NumbersMapToObjectsAndTravelAsSinglePrecision) {
  const uint16_t expected[10] = {19, 20, 21, 8, 9, 22, 23, 24, 25, 43};
  // The index enumeration carries the objects' own names.
  EXPECT_EQ(_axis_obj_index[3], AxisObject_StopDeceleration);
  EXPECT_EQ(_axis_obj_index[9], AxisObject_Sfactor);
  // Ties the object count to the last enumerator, so an object added behind it without updating
  // the count fails here.
  EXPECT_EQ(AxisObject_RotationCycle + 1, kNumOfMcAxisObject);
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(_axis_obj_index[n], expected[n]);
    // Each pass must see just its own kernel traffic, since only() is used to fetch the single
    // read and the single write.
    kernel.calls.clear();
    MC_ReadParameter_t rd;
    MC_ReadParameter_init__(&rd);
    rd.Axis = resolved_axis(0);
    rd.Enable = true;
    rd.ParameterNumber = static_cast<INT>(n);
    // The value differs for each parameter, 2.5 for number 0 up to 11.5 for number 9, so a result
    // left from an earlier pass cannot match.
    kernel.axes[0].read_value.value.f32 = 2.5f + static_cast<float>(n);
    MC_ReadParameter_body__(&rd);
    const McObject sent = kernel.only("axis_object_read").object();
    EXPECT_EQ(sent.index, expected[n]);
    EXPECT_EQ(sent.type, kMc_F32);
    EXPECT_EQ(sent.value.u64, 0u) << "value slot cleared before the read";
    EXPECT_FLOAT_EQ(rd.Value, 2.5f + static_cast<float>(n));

    MC_WriteParameter_t wr;
    MC_WriteParameter_init__(&wr);
    wr.Axis = resolved_axis(0);
    wr.Execute = true;
    wr.ParameterNumber = static_cast<INT>(n);
    wr.Value = -7.25f;
    // Even numbers are written queued and odd ones immediately, so both values of the kernel's
    // flag are covered: f0 is set for n = 0 and clear for n = 1.
    wr.ExecutionMode = n % 2 == 0 ? mcQueued : mcImmediately;
    MC_WriteParameter_body__(&wr);
    const MotionCall call = kernel.only("axis_object_write");
    const McObject written = call.object();
    EXPECT_EQ(written.index, expected[n]);
    EXPECT_EQ(written.type, kMc_F32);
    EXPECT_EQ(call.byte_at(2), kMc_F32);
    // Bytes 3 to 7 follow the type byte and must be zero, so no leftover stack content travels to
    // the kernel in the written object.
    for (int pad = 3; pad < 8; ++pad) EXPECT_EQ(call.byte_at(pad), 0) << pad;
    EXPECT_FLOAT_EQ(written.value.f32, -7.25f);
    EXPECT_EQ(call.f0, n % 2 == 0);
    EXPECT_TRUE(wr.Done);
  }
}

// ---- Status words ----------------------------------------------------------------------

TEST(StatusWords, FieldsSitAtTheirBits) {
  struct Case {
    // Plain function pointers are enough because the lambdas in the table capture nothing.
    void (*set)(McAxisStatus*);
    uint32_t word;
  };
  const Case cases[] = {
      {[](McAxisStatus* s) { s->ready = 1; }, 1u << 0},
      {[](McAxisStatus* s) { s->power_on = 1; }, 1u << 1},
      {[](McAxisStatus* s) { s->homed = 1; }, 1u << 2},
      {[](McAxisStatus* s) { s->fault = 1; }, 1u << 3},
      {[](McAxisStatus* s) { s->constant_velocity = 1; }, 1u << 4},
      {[](McAxisStatus* s) { s->accelerating = 1; }, 1u << 5},
      {[](McAxisStatus* s) { s->decelerating = 1; }, 1u << 6},
      {[](McAxisStatus* s) { s->direction_positive = 1; }, 1u << 7},
      {[](McAxisStatus* s) { s->direction_negative = 1; }, 1u << 8},
      {[](McAxisStatus* s) { s->switch_home = 1; }, 1u << 9},
      {[](McAxisStatus* s) { s->switch_limit_pos = 1; }, 1u << 10},
      {[](McAxisStatus* s) { s->switch_limit_neg = 1; }, 1u << 11},
      {[](McAxisStatus* s) { s->communication_ready = 1; }, 1u << 12},
      {[](McAxisStatus* s) { s->simulation = 1; }, 1u << 13},
      {[](McAxisStatus* s) { s->soft_limit_pos = 1; }, 1u << 14},
      {[](McAxisStatus* s) { s->soft_limit_neg = 1; }, 1u << 15},
      {[](McAxisStatus* s) { s->cam_end = 1; }, 1u << 16},
      {[](McAxisStatus* s) { s->rotary_mode = 1; }, 1u << 17},
      {[](McAxisStatus* s) { s->axis_state = kMcAxisState_SynchronizedMotion; }, 7u << 24},
  };
  for (const Case& c : cases) {
    McAxisStatus s;
    // The word starts at zero, so comparing it in full proves two things at once: the field lands
    // on its own bit and touches no other.
    s.u32 = 0;
    c.set(&s);
    EXPECT_EQ(s.u32, c.word);
  }
  McAxisGroupStatus g;
  g.u32 = 0;
  g.bits.in_position = 1;
  g.bits.decelerating = 1;
  g.axis_group_state = kMcAxisGroupState_Moving;
  g.axis_count = 3;
  // In-position is bit 0 and decelerating bit 4, which gives 0x11. The moving state puts 5 in the
  // byte at bit 16, and the axis count 3 fills the top byte.
  EXPECT_EQ(g.u32, 0x03050011u);
  g.u32 = 0;
  g.bits.fault = 1;
  EXPECT_EQ(g.u32, 0x2u);
  McCmdState st;
  // The low byte 0x02 is read back as the command state and the high byte 0x03 as the error, so
  // one 16-bit word carries both.
  st.contant = 0x0302;
  EXPECT_EQ(st.state, kMcCmd_Done);
  EXPECT_EQ(st.err_id, 3);
}

}  // namespace

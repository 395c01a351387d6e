// The contract table against the system APIs as the interface lists them, library by
// library in binding order, and the binding functions against the table: each looks up
// exactly its rows, in the table's order.
#include "sys_api_names.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "fake_host.h"
#include "sys_lib_misc.h"
#include "sys_lib_modbus.h"
#include "sys_lib_motion.h"
#include "sys_lib_raw.h"

// Gives access to the names as a C compile of the header sees them. The index follows the order of
// the whole table, and the first index past the end returns null, which the table test relies on
// to prove that C has no extra rows.
extern "C" const char* plc_c_api_name(size_t i);

namespace {

using plc::test::FakeHost;
using Names = std::vector<std::string>;

// These lists are written out by hand and not taken from the table, so a renamed, moved or dropped
// row in the table makes the comparison fail. Change them only together with the interface itself.
const Names kMisc = {
    "PLC_Plugins_Device:rtc_read",
    "PLC_Plugins_Device:rtc_write",
    "PLC_Plugins_Crypto:rand",
    "PLC_Plugins_Device:snprintf",
    "PLC_Plugins_Device:interrupt_disable",
    "PLC_Plugins_Device:interrupt_enable",
};
const Names kModbus = {"Modbus:client_send_req", "Modbus:set_serial", "Modbus:set_eth"};
// The spelling get_contex is part of the name being looked up; correcting it here would break the
// match with the table.
const Names kRaw = {"Raw:get_contex", "Raw:send_msg_req", "Raw:recv_msg_req", "Raw:control",
                    "Raw:get_status"};
const Names kMotion = {
    "Motion:get_axis",
    "Motion:get_group",
    "Motion:stop_all",
    "Motion:create_axis",
    "Motion:destroy_axis",
    "Motion:create_group",
    "Motion:destroy_group",
    "Motion:axis_get_object_list",
    "Motion:axis_object_write",
    "Motion:axis_object_read",
    "Motion:axis_control_set",
    "Motion:axis_status_get",
    "Motion:axis_cmd_write",
    "Motion:axis_cmd_get_state",
    "Motion:axis_feed_back_read",
    "Motion:axis_set_position",
    "Motion:axis_select_cam",
    "Motion:group_add_axis",
    "Motion:group_get_axis",
    "Motion:group_remove_axis",
    "Motion:group_remove_all_axes",
    "Motion:group_get_object_list",
    "Motion:group_object_write",
    "Motion:group_object_read",
    "Motion:group_feed_back_read",
    "Motion:group_control_set",
    "Motion:group_status_get",
    "Motion:group_cmd_write",
    "Motion:group_cmd_get_state",
    "Motion:group_set_override",
};

// Each table macro applies its argument to every row. This one keeps only the name string and adds
// a comma, which turns a table into an initializer list; the trailing comma is legal there.
#define PLC_TEST_NAME(lib, op, Type, var, ctx, name) name,
const Names kTableMisc = {PLC_SYS_API_MISC(PLC_TEST_NAME)};
const Names kTableModbus = {PLC_SYS_API_MODBUS(PLC_TEST_NAME)};
const Names kTableRaw = {PLC_SYS_API_RAW(PLC_TEST_NAME)};
const Names kTableMotion = {PLC_SYS_API_MOTION(PLC_TEST_NAME)};
#undef PLC_TEST_NAME

TEST(ContractTable, ListsEveryApiOnceInBindingOrder) {
  EXPECT_EQ(kTableMisc, kMisc);
  EXPECT_EQ(kTableModbus, kModbus);
  EXPECT_EQ(kTableRaw, kRaw);
  EXPECT_EQ(kTableMotion, kMotion);
  // 6 misc, 3 Modbus, 5 raw and 30 motion names.
  EXPECT_EQ(kPlcSysApi_Count, 44);
  EXPECT_EQ(kPlcSysApi_MotionCount, 30);

  Names all = kMisc;
  // The libraries must be appended in this order, because the loop below uses the position in the
  // joined list as the index into kNames.
  for (const Names* lib : {&kModbus, &kRaw, &kMotion})
    all.insert(all.end(), lib->begin(), lib->end());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(plc::sys_api::kNames[i], all[i]) << i;
    // The C compile of the header sees the same rows.
    ASSERT_NE(plc_c_api_name(i), nullptr) << i;
    EXPECT_EQ(plc_c_api_name(i), all[i]) << i;
  }
  EXPECT_EQ(plc_c_api_name(all.size()), nullptr);
  // Identifier and string differ here (feedback against feed_back), so a name cannot be derived
  // from its enumerator.
  EXPECT_EQ(plc::sys_api::name(kPlcSysApi_axis_feedback_read),
            std::string("Motion:axis_feed_back_read"));
  EXPECT_EQ(plc::sys_api::name(kPlcSysApi_get_contex), std::string("Raw:get_contex"));
}

// Stands in for every API; the registry only needs a non-null address to hand out.
int placeholder() { return 0; }

// Each binding function against a registry that has every name: the names it looked up.
TEST(ContractTable, EachBindingFunctionLooksUpItsRowsInOrder) {
  FakeHost host;
  for (const char* name : plc::sys_api::kNames) {
    host.registry.add(name, reinterpret_cast<void*>(&placeholder));
  }
  // The binding functions look names up through the host table that init copies, so init has to
  // come first.
  ASSERT_EQ(host.init().code, kPlcApp_Success);
  const struct {
    const char* library;
    const char* (*bind)();
    const Names& rows;
  } cases[] = {
      {"misc", sys_lib_load_misc, kTableMisc},
      {"modbus", sys_lib_load_modbus, kTableModbus},
      {"raw", sys_lib_load_raw_api, kTableRaw},
      {"motion", sys_lib_load_motion, kTableMotion},
  };
  for (const auto& c : cases) {
    // Drops the lookups of the previous case, so that the comparison sees this library's rows
    // alone.
    host.registry.clear_lookups();
    EXPECT_EQ(c.bind(), nullptr) << c.library;
    EXPECT_EQ(host.registry.lookups(), c.rows) << c.library;
  }
}

// The last row of each library missing: the binding stops there and names it.
TEST(ContractTable, EachBindingFunctionNamesItsLastRowWhenMissing) {
  FakeHost host;
  for (const char* name : plc::sys_api::kNames) {
    host.registry.add(name, reinterpret_cast<void*>(&placeholder));
  }
  ASSERT_EQ(host.init().code, kPlcApp_Success);
  const struct {
    const char* (*bind)();
    const Names& rows;
  } cases[] = {{sys_lib_load_misc, kTableMisc},
               {sys_lib_load_modbus, kTableModbus},
               {sys_lib_load_raw_api, kTableRaw},
               {sys_lib_load_motion, kTableMotion}};
  for (const auto& c : cases) {
    // Without this, the name removed for the previous library would stay missing.
    host.registry.clear_missing();
    host.registry.set_missing(c.rows.back());
    const char* missing = c.bind();
    ASSERT_NE(missing, nullptr) << c.rows.back();
    // One side is a std::string, so this compares the text and not the pointers.
    EXPECT_EQ(missing, c.rows.back());
  }
}

}  // namespace

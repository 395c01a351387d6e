// Lifecycle, header table, services and the example configuration, driven through plc_app.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "configuration.h"
#include "fake_host.h"
#include "sys_lib_misc.h"
#include "sys_lib_modbus.h"

extern "C" {
// The pointers that the sys_lib_load functions fill from host lookups, declared here so the tests
// can see which of them a partial binding has set.
extern ApiRtcRead _rtc_read;
extern ApiRtcWrite _rtc_write;
extern ApiRand _rand;
extern ApiSnprintf sys_lib_snprintf;
extern ApiModbusClientSendReq _modbus_client_send_req;
extern ApiModbusSetSerial _modbus_set_serial;
extern ApiModbusSetEth _modbus_set_eth;
extern void* _modbus_context;
void* plc_native_sbrk(ptrdiff_t incr);
}

namespace {

using plc::test::FakeHost;

// The exact order in which start looks up the host functions. The tests compare the recorded
// lookups with this whole list or a prefix of it, and expect the failing entry itself as the error
// message, so a new binding has to be inserted at its real position.
const std::vector<std::string> kBindOrder = {
    "PLC_Plugins_Device:rtc_read",
    "PLC_Plugins_Device:rtc_write",
    "PLC_Plugins_Crypto:rand",
    "PLC_Plugins_Device:snprintf",
    "PLC_Plugins_Device:interrupt_disable",
    "PLC_Plugins_Device:interrupt_enable",
    "Modbus:client_send_req",
    "Modbus:set_serial",
    "Modbus:set_eth",
};

TEST(Header, DescribesTheExampleImage) {
  EXPECT_EQ(plc_app.abi_version, 0xAA550702u);
  EXPECT_EQ(plc_app.mem_i, static_cast<void*>(&__mem_input));
  EXPECT_EQ(plc_app.mem_m, static_cast<void*>(&__mem));
  EXPECT_EQ(plc_app.mem_q, static_cast<void*>(&__mem_output));
  // The sizes are in bytes, so the last valid byte of the M area is B[5119].
  EXPECT_EQ(plc_app.mem_i_size, 32u);
  EXPECT_EQ(plc_app.mem_m_size, 5120u);
  EXPECT_EQ(plc_app.mem_q_size, 16u);
  // Natively the data bounds collapse onto the stand-in for free RAM: nothing to copy.
  EXPECT_EQ(plc_app.data_start, plc_app.data_end);
  EXPECT_EQ(plc_app.data_end, plc_app.bss_end);
  EXPECT_LT(plc_app.bss_end, plc_app.sstart);
  EXPECT_NE(plc_app.check_data, nullptr);
  EXPECT_EQ(var_list_size, 21u);
  EXPECT_EQ(retain_list_size, 1u);
  EXPECT_EQ(tag_list_size, 0u);
}

// The same storage is seen as bytes, words and named variables. B7 is bit 6 of byte 4096, hence
// 0x40, and B9 is bit 0 of byte 4097. Word 2052 starts at byte 4104 and holds A1, where -2 reads
// as 0xFFFE.
TEST(Header, AreaTypesOverlayTheLocatedVariables) {
  memset(&__mem, 0, sizeof(__mem));
  __mem.B7 = 1;
  __mem.B9 = 1;
  __mem.A1 = -2;
  __mem.A10 = 0x1234;
  EXPECT_EQ(__mem.B[4096], 0x40);
  EXPECT_EQ(__mem.B[4097], 0x01);
  EXPECT_EQ(__mem.W[2052], 0xFFFE);
  EXPECT_EQ(__mem.W[2061], 0x1234);
  EXPECT_EQ(sizeof(resource_default_resource), 60u);
}

// Records the context every callback receives.
struct ContextProbe {
  // Static because the callbacks are plain function pointers without captures. The list outlives a
  // test, so it has to be cleared before use.
  static inline std::vector<void*> seen;
  static uint64_t time(void* ctx) {
    seen.push_back(ctx);
    return 77;
  }
  static void* find(void* ctx, const char*, void**) {
    seen.push_back(ctx);
    return nullptr;
  }
  static void update(void* ctx) { seen.push_back(ctx); }
};

TEST(Lifecycle, InitCopiesTheTableAndServicesForwardItsContext) {
  FakeHost host;
  ContextProbe::seen.clear();
  PlcRteAbi abi = host.abi();
  // A null context is a legal value: the services must still make the call and hand the null on
  // unchanged.
  abi.context = nullptr;
  abi.get_time_us = ContextProbe::time;
  abi.find_sys_api = ContextProbe::find;
  abi.update_start = ContextProbe::update;
  abi.update_end = ContextProbe::update;
  PlcAppRet r = plc_app.init(&abi);
  EXPECT_EQ(r.code, kPlcApp_Success);
  EXPECT_EQ(r.msg, nullptr);
  abi = {};  // the host's table need not outlive init
  EXPECT_EQ(get_system_time(), 77);
  EXPECT_EQ(plc_find_sys_api("x", nullptr), nullptr);
  plc_update_start();
  plc_update_end();
  // One entry for each of the four service calls above. A service that skipped its callback would
  // leave the list shorter.
  EXPECT_EQ(ContextProbe::seen, std::vector<void*>(4, nullptr));

  // A second init replaces the first table.
  r = host.init();
  EXPECT_EQ(r.code, kPlcApp_Success);
  host.clock.set_us(123456789);
  EXPECT_EQ(get_system_time(), 123456789);
  plc_update_start();
  plc_update_end();
  EXPECT_EQ(host.update_start_calls, 1);
  EXPECT_EQ(host.update_end_calls, 1);
}

TEST(Lifecycle, ClockIsTakenAsSigned) {
  FakeHost host;
  host.init();
  // All 64 bits set is the largest unsigned time; reinterpreted as signed it becomes -1.
  host.clock.set_us(0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(get_system_time(), -1);
}

TEST(Lifecycle, StopAlwaysSucceeds) {
  FakeHost host;
  host.init();
  // Stop is called without a preceding start and then repeated; neither changes the result.
  for (int i = 0; i < 2; ++i) {
    const PlcAppRet r = plc_app.stop();
    EXPECT_EQ(r.code, kPlcApp_Success);
    EXPECT_EQ(r.msg, nullptr);
  }
}

TEST(Lifecycle, StartIgnoresItsArgumentsAndRegistersMast) {
  char arg0[] = "plc";
  char* argv[] = {arg0, nullptr};
  for (int argc : {0, 1, -5}) {
    // A new host for each argument count, so the task list and the recorded lookups start empty.
    FakeHost host;
    ASSERT_EQ(host.init().code, kPlcApp_Success);
    const PlcAppRet r = plc_app.start(argc, argc == 1 ? argv : nullptr);
    ASSERT_EQ(r.code, kPlcApp_Success);
    EXPECT_EQ(r.msg, nullptr);
    ASSERT_EQ(host.tasks.size(), 1u);
    const plc::test::CreatedTask& t = host.tasks[0];
    EXPECT_EQ(t.name, "Mast");
    EXPECT_EQ(t.priority, 15u);
    EXPECT_EQ(t.interval_us, 5000u);
    EXPECT_EQ(t.init, &task_Mast_init);
    EXPECT_EQ(t.run, &task_Mast_run);
    EXPECT_EQ(t.trigger, &task_Mast_trigger);
    // Equality with the full list also rules out repeated or additional lookups.
    EXPECT_EQ(host.registry.lookups(), kBindOrder);
    EXPECT_EQ(task_Mast_trigger(), 0);
  }
}

TEST(Lifecycle, StartReportsTheFirstMissingApiAndStopsThere) {
  // Each binding is missing once. With entry 3 missing, start must look up entries 0 to 3, report
  // entry 3 and go no further.
  for (size_t missing = 0; missing < kBindOrder.size(); ++missing) {
    SCOPED_TRACE(kBindOrder[missing]);
    FakeHost host;
    host.registry.set_missing(kBindOrder[missing]);
    ASSERT_EQ(host.init().code, kPlcApp_Success);
    resource_default_resource.A3.value = 99;  // must survive: nothing after the failing step
    const PlcAppRet r = host.start();
    EXPECT_EQ(r.code, kPlcApp_SysLibApiNotFound);
    ASSERT_NE(r.msg, nullptr);
    EXPECT_STREQ(r.msg, kBindOrder[missing].c_str());
    EXPECT_TRUE(host.tasks.empty());
    EXPECT_EQ(resource_default_resource.A3.value, 99);
    // The failing lookup is recorded too, hence the one added to the end of the prefix.
    const std::vector<std::string> expected(kBindOrder.begin(),
                                            kBindOrder.begin() + static_cast<long>(missing) + 1);
    EXPECT_EQ(host.registry.lookups(), expected);
  }
}

TEST(Lifecycle, RefusedTaskIsNamedAfterTheResourceIsCleared) {
  FakeHost host;
  // A nonzero result makes the host refuse the task. Start reports its own code for that and does
  // not pass the 5 on.
  host.create_task_result = 5;
  ASSERT_EQ(host.init().code, kPlcApp_Success);
  // Set after init, so that the cleared flag below can only come from start, which resets the
  // resource even when it then fails to create the task.
  resource_default_resource.B2.is_force = true;
  const PlcAppRet r = host.start();
  EXPECT_EQ(r.code, kPlcApp_CreateTaskFailed);
  EXPECT_STREQ(r.msg, "Mast");
  EXPECT_FALSE(resource_default_resource.B2.is_force);
}

TEST(Binding, MissingRandLeavesLaterPointersAlone) {
  FakeHost host;
  host.boot();  // every pointer set
  host.registry.set_missing("PLC_Plugins_Crypto:rand");
  ASSERT_EQ(host.init().code, kPlcApp_Success);
  EXPECT_STREQ(sys_lib_load_misc(), "PLC_Plugins_Crypto:rand");
  EXPECT_NE(_rtc_read, nullptr);
  EXPECT_NE(_rtc_write, nullptr);
  // A failed lookup overwrites the pointer of the earlier binding with null, while the rows after
  // it are not visited.
  EXPECT_EQ(_rand, nullptr);
  // Rows after the missing one keep the values of the earlier, complete binding.
  EXPECT_NE(sys_lib_snprintf, nullptr);
  EXPECT_NE(sys_lib_interrupt_disable, nullptr);
}

TEST(Binding, ModbusSharesOneContextAndStopsAtTheMissingName) {
  FakeHost host;
  int ctx_a = 0, ctx_b = 0, ctx_c = 0;
  // The plus turns the lambda into a function pointer. It is only an address to bind and is not
  // called.
  void* send = reinterpret_cast<void*>(+[] { return 0; });
  host.registry.add("Modbus:client_send_req", send, &ctx_a);
  host.registry.add("Modbus:set_serial", send, &ctx_b);
  host.registry.add("Modbus:set_eth", send, &ctx_c);
  host.init();
  EXPECT_EQ(sys_lib_load_modbus(), nullptr);
  EXPECT_EQ(_modbus_context, &ctx_c);  // the last lookup's context

  host.registry.set_missing("Modbus:set_eth");
  // Cleared by hand, so the null check below cannot see the pointer from the successful load
  // above.
  _modbus_set_eth = nullptr;
  EXPECT_STREQ(sys_lib_load_modbus(), "Modbus:set_eth");
  EXPECT_NE(_modbus_client_send_req, nullptr);
  EXPECT_NE(_modbus_set_serial, nullptr);
  EXPECT_EQ(_modbus_set_eth, nullptr);
}

struct MainCase {
  const char* what;
  // Byte 4096 of the M area before and after one cycle: bit 0 is B1 and bit 6 is B7, so 0x01
  // becomes 0x41 when B1 is copied.
  uint8_t byte_before;
  bool b1_forced;
  bool b1_forced_value;
  bool b7_forced;
  uint8_t byte_after;
};

class MainBody : public ::testing::TestWithParam<MainCase> {};

// A forced B1 supplies its wrapper value and leaves its own area bit as it was: 0xFF with B1
// forced FALSE gives 0xBF, where bit 0 is still set. A forced B7 stops the copy altogether.
TEST_P(MainBody, CopiesB1ToB7UnderTheForceRules) {
  const MainCase& c = GetParam();
  FakeHost host;
  host.boot();
  // Area and forces are written after boot, because start clears the resource and would drop the
  // forces.
  __mem.B[4096] = c.byte_before;
  resource_default_resource.B1 = {c.b1_forced_value, c.b1_forced};
  // The wrapper value of B7 is FALSE in every case, so the last case, where 0x40 stays, shows that
  // a cycle does not write a forced value into the area.
  resource_default_resource.B7 = {false, c.b7_forced};
  host.run_cycle();
  EXPECT_EQ(__mem.B[4096], c.byte_after);
}

// Tests are named by index because the descriptions contain spaces, which are not allowed in test
// names.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainBody,
    ::testing::Values(
        MainCase{"area bit 0 set", 0x01, false, false, false, 0x41},
        MainCase{"area bit 0 clear clears bit 6", 0xFE, false, false, false, 0xBE},
        MainCase{"forced B1 TRUE over a clear area bit", 0x00, true, true, false, 0x40},
        MainCase{"forced B1 FALSE over a set area bit", 0xFF, true, false, false, 0xBF},
        MainCase{"forced B7 is left alone", 0x01, false, false, true, 0x01},
        MainCase{"forced B7 holds a set bit", 0x40, true, false, true, 0x40}),
    [](const ::testing::TestParamInfo<MainCase>& info) { return std::to_string(info.index); });

TEST(MainBody, TaskInitBindsTheReferences) {
  FakeHost host;
  host.boot();
  resource_default_resource.B1.is_force = true;
  resource_default_resource.B1.value = true;
  __mem.B[4097] = 0xA5;
  for (int i = 0; i < 3; ++i) host.run_cycle();
  EXPECT_EQ(__mem.B[4096] & 0x40, 0x40);
  EXPECT_EQ(__mem.B[4097], 0xA5);  // the neighbouring byte is never touched
}

TEST(SystemCalls, HeapRefusesEveryRequest) {
  for (ptrdiff_t incr : {ptrdiff_t{0}, ptrdiff_t{1}, ptrdiff_t{4096}, ptrdiff_t{-16}}) {
    // Reset on each pass, so ENOMEM must come from this very call. Even a request of 0, which
    // usually just asks for the current break, is refused.
    errno = 0;
    EXPECT_EQ(plc_native_sbrk(incr), reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
    EXPECT_EQ(errno, ENOMEM);
  }
}

}  // namespace

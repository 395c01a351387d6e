// plc-host's Modbus server on the two-task image (Fast every 1 ms, Slow every 10 ms), in
// virtual time, with a libmodbus client: staged writes land only at a cycle of the task the
// server follows, its snapshot moves only after one, and requests for another unit are
// refused with the gateway exception while the unit's own, 0 and 255 are answered.
#include <gtest/gtest.h>

#ifdef PLC_HOST_HAVE_MODBUS_SERVER

#include <modbus/modbus.h>

#include <cerrno>
#include <memory>
#include <string>

#include "app/host.h"
#include "services/modbus_server/modbus_server.h"

namespace plc::host {
namespace {

using modbus_server::ModbusServer;
using modbus_server::ServerConfig;

// Marker word 1 (bytes 2 and 3): no variable of the image lies there, so only a client writes it.
constexpr uint32_t kWord = 1;
constexpr int kRegister = modbus_server::kMarkerRegisterBase + kWord;

class ModbusServerTwoTasks : public ::testing::Test {
 protected:
  void boot(ServerConfig config) {
    config.tcp = true;
    config.port = 0;
    auto s = std::make_unique<ModbusServer>(std::move(config), host->image());
    server = s.get();
    host->add_service(std::move(s));
    ASSERT_TRUE(host->load().ok);
    host->register_services();
    // The image's system variables, which the host leaves to its integrator.
    host->registry().add_var("SYS_BIT", &sys_byte, 0x04);
    host->registry().add_var("SYS_WORD", &sys_word, 0);
    EXPECT_EQ(host->init().code, kPlcApp_Success);
    const BootResult r = host->start();
    ASSERT_TRUE(r.ok) << r.message;
    uint32_t size = 0;
    ASSERT_NE(host->image().area(kMonitorType_MemM, &size), nullptr);
    ASSERT_GT(size, 2 * kWord + 1);
  }
  modbus_t* connect(int unit) {
    modbus_t* c = modbus_new_tcp("127.0.0.1", server->port());
    if (c == nullptr) return nullptr;
    modbus_set_slave(c, unit);
    modbus_set_response_timeout(c, 2, 0);
    if (modbus_connect(c) != 0) {
      modbus_free(c);
      return nullptr;
    }
    return c;
  }
  static void close(modbus_t* c) {
    modbus_close(c);
    modbus_free(c);
  }
  uint16_t word() {
    uint32_t size = 0;
    const uint8_t* m = host->image().area(kMonitorType_MemM, &size);
    return static_cast<uint16_t>(m[2 * kWord] | m[2 * kWord + 1] << 8);
  }
  void TearDown() override { host->shutdown(); }

  std::unique_ptr<Host> host = [] {
    HostConfig c;
    c.image_path = PLC_ALL_TYPES_IMAGE;
    return std::make_unique<Host>(c);
  }();
  ModbusServer* server = nullptr;
  uint8_t sys_byte = 0;
  int32_t sys_word = 0;  // a DINT in this image
};

TEST_F(ModbusServerTwoTasks, WritesAndSnapshotsFollowOnlyTheChosenTask) {
  ServerConfig config;
  config.task = "Slow";
  boot(config);
  EXPECT_EQ(server->task(), "Slow");
  // Both tasks' first cycles are at time 0; Fast then runs alone until 10 ms.
  ASSERT_TRUE(host->scheduler().run_cycles("Slow", 1));
  modbus_t* c = connect(1);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(modbus_write_register(c, kRegister, 0x1234), 1);
  ASSERT_TRUE(host->scheduler().run_cycles("Fast", 5));
  EXPECT_EQ(word(), 0) << "applied at a cycle of another task";
  EXPECT_EQ(server->stats().writes_applied, 0u);
  ASSERT_TRUE(host->scheduler().run_cycles("Slow", 1));
  EXPECT_EQ(word(), 0x1234);
  EXPECT_EQ(server->stats().writes_applied, 1u);
  uint16_t v = 0;
  ASSERT_EQ(modbus_read_registers(c, kRegister, 1, &v), 1);
  EXPECT_EQ(v, 0x1234);

  // The snapshot is taken after a cycle of the server's task only: a change made between
  // cycles (here by the test, through the image) shows after Slow's next cycle, not Fast's.
  uint32_t size = 0;
  uint8_t* m = const_cast<uint8_t*>(host->image().area(kMonitorType_MemM, &size));
  m[2 * kWord] = 0x99;
  ASSERT_TRUE(host->scheduler().run_cycles("Fast", 2));
  ASSERT_EQ(modbus_read_registers(c, kRegister, 1, &v), 1);
  EXPECT_EQ(v, 0x1234) << "snapshot after another task's cycle";
  ASSERT_TRUE(host->scheduler().run_cycles("Slow", 1));
  ASSERT_EQ(modbus_read_registers(c, kRegister, 1, &v), 1);
  EXPECT_EQ(v, 0x1299);
  close(c);
}

TEST_F(ModbusServerTwoTasks, OnlyItsOwnUnitAndTheNotUsedUnitsAreAnswered) {
  ServerConfig config;
  config.unit = 7;
  boot(config);
  ASSERT_TRUE(host->scheduler().run_cycles("Fast", 1));
  struct Case {
    int unit;
    bool answered;
  };
  const Case cases[] = {{7, true}, {0xFF, true}, {1, false}, {6, false}, {8, false}, {247, false}};
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    modbus_t* ctx = connect(c.unit);
    ASSERT_NE(ctx, nullptr);
    uint16_t v = 0;
    const int read = modbus_read_registers(ctx, kRegister, 1, &v);
    const int wrote = modbus_write_register(ctx, kRegister, 0x0101);
    if (c.answered) {
      EXPECT_EQ(read, 1);
      EXPECT_EQ(wrote, 1);
    } else {
      EXPECT_EQ(read, -1);
      EXPECT_EQ(errno, EMBXGTAR);
      EXPECT_EQ(wrote, -1);
      EXPECT_EQ(errno, EMBXGTAR);
      refused += 2;
    }
    close(ctx);
  }
  EXPECT_EQ(server->stats().exceptions, refused);
  ASSERT_TRUE(host->scheduler().run_cycles("Fast", 1));
  EXPECT_EQ(server->stats().writes_applied, 2u) << "only the answered units' writes";
}

}  // namespace
}  // namespace plc::host

#else

TEST(ModbusServerTwoTasks, NotBuiltWithoutLibmodbus) { GTEST_SKIP() << "built without libmodbus"; }

#endif

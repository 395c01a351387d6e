// plc-host's Modbus server against clients no one here wrote: mbpoll reads every table of the
// running example, pymodbus writes and is refused where it must be, over TCP and over RTU on a
// socat pseudo-terminal pair. The host runs in this process in virtual time, so "on the next
// cycle and not before" is exact.
#include <gtest/gtest.h>

#ifdef PLC_HOST_HAVE_MODBUS_SERVER

#include <sstream>

#include "app/host.h"
#include "peer_process.h"
#include "services/modbus_server/modbus_server.h"

namespace plc::host {
namespace {

using namespace std::chrono_literals;
using modbus_server::ModbusServer;
using modbus_server::ServerConfig;

const std::string kClient = std::string(PLC_PEERS_DIR) + "/modbus_server_client.py";
constexpr int kMarkerWordB = modbus_server::kMarkerRegisterBase + 2048;  // B1 bit 0, B7 bit 6

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class ModbusServerPeers : public ::testing::Test {
 protected:
  void boot(ServerConfig config) {
    auto s = std::make_unique<ModbusServer>(std::move(config), host.image());
    server = s.get();
    host.add_service(std::move(s));
    const BootResult r = host.boot();
    ASSERT_TRUE(r.ok) << r.message;
  }
  void cycle() { ASSERT_TRUE(host.scheduler().run_cycles("Mast", 1)); }
  // pymodbus, one line of result per request.
  std::vector<std::string> pymodbus(const std::string& kind, const std::string& where,
                                    const std::vector<std::string>& requests) {
    std::vector<std::string> argv{"/usr/bin/python3", kClient, kind, where};
    argv.insert(argv.end(), requests.begin(), requests.end());
    std::string out;
    EXPECT_EQ(peers::run_program(argv, &out, 20s), 0) << out;
    return lines(out);
  }
  // mbpoll, one poll (references from 1); the values it printed, in order.
  std::vector<int> mbpoll(int type, int reference, int count) {
    std::string out;
    std::vector<int> values =
        peers::mbpoll_read(server->port(), type, reference, count, /*zero_based=*/false, &out);
    EXPECT_FALSE(values.empty()) << out;
    return values;
  }
  void TearDown() override { host.shutdown(); }

  Host host{[] {
    HostConfig c;
    c.image_path = PLC_EXAMPLE_IMAGE;
    return c;
  }()};
  ModbusServer* server = nullptr;
};

TEST_F(ModbusServerPeers, MbpollReadsEveryTableAndSeesB7FollowAWriteOfPymodbus) {
  if (!peers::have_python_module("pymodbus") || !peers::have_program("/usr/bin/mbpoll")) {
    GTEST_SKIP() << "python3-pymodbus or mbpoll missing";
  }
  ServerConfig c;
  c.tcp = true;
  c.port = 0;
  boot(c);
  cycle();
  const std::string port = std::to_string(server->port());

  // pymodbus: B1 through the marker words, an input bit through the input coils; refusals
  // for an address outside the areas and for writes where clients may not write.
  const auto r = pymodbus("tcp", port,
                          {"hr:" + std::to_string(kMarkerWordB) + "=1", "co:32771=1", "hr:0=5",
                           "co:2=1", "hr:9000", "ir:16:1", "di:256:1", "hr:65024=1"});
  const std::vector<std::string> expected{"ok",    "ok",    "exc 2", "exc 2",
                                          "exc 2", "exc 2", "exc 2", "exc 2"};
  EXPECT_EQ(r, expected);

  // mbpoll's references are one-based. Not before the next cycle...
  EXPECT_EQ(mbpoll(4, kMarkerWordB + 1, 1), std::vector<int>{0});
  cycle();
  // ...and on it: the program copied B1 to B7 (0x41).
  EXPECT_EQ(mbpoll(4, kMarkerWordB + 1, 1), std::vector<int>{0x41});
  EXPECT_EQ(mbpoll(1, 1, 4), (std::vector<int>{0, 0, 0, 1}));      // discrete inputs = %IX
  EXPECT_EQ(mbpoll(0, 32769, 4), (std::vector<int>{0, 0, 0, 1}));  // the same bits as coils
  EXPECT_EQ(mbpoll(3, 1, 1), std::vector<int>{0x0008});            // input registers = %IW
  EXPECT_EQ(mbpoll(0, 1, 8), std::vector<int>(8, 0));              // coils = %QX
  EXPECT_EQ(mbpoll(4, 1, 8), std::vector<int>(8, 0));              // holding 0.. = %QW
}

TEST_F(ModbusServerPeers, PymodbusReadsAndWritesOverRtu) {
  if (!peers::have_python_module("pymodbus") || !peers::have_python_module("serial") ||
      !peers::have_program("/usr/bin/socat")) {
    GTEST_SKIP() << "python3-pymodbus, pyserial or socat missing";
  }
  peers::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ServerConfig c;
  c.rtu_device = pty.a();
  boot(c);
  cycle();
  auto r = pymodbus("rtu", pty.b(), {"hr:" + std::to_string(kMarkerWordB) + "=1", "hr:0=1"});
  EXPECT_EQ(r, (std::vector<std::string>{"ok", "exc 2"}));
  cycle();
  r = pymodbus("rtu", pty.b(), {"hr:" + std::to_string(kMarkerWordB), "ir:65028:2"});
  EXPECT_EQ(r, (std::vector<std::string>{"ok 65", "ok 2 0"}));
}

}  // namespace
}  // namespace plc::host

#else
TEST(ModbusServerPeers, NotBuiltWithoutLibmodbus) { GTEST_SKIP() << "built without libmodbus"; }
#endif

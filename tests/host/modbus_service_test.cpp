// The host's Modbus service with a scripted link: what it refuses, what it copies at
// hand-over, and that outcomes reach the image only in tick (data before state).
#include "services/modbus/modbus_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "sys_api_modbus.h"

namespace {

using plc::host::modbus::Link;
using plc::host::modbus::ModbusConfig;
using plc::host::modbus::ModbusService;
using plc::host::modbus::SerialSettings;
using plc::host::modbus::Transfer;

// What the links saw, shared by all the links the service makes.
struct Script {
  // Guards the fields below. The link factory and every transact take it, so a test that holds it
  // stops a worker inside its transfer.
  std::mutex mutex;
  std::vector<Transfer> transfers;
  std::vector<std::pair<uint8_t, SerialSettings>> links_made;
  // Returned as the outcome of every transact. A test that changes it does so while no request is
  // outstanding.
  uint8_t state = kMbReqState_Done;
};

// Finishes each transfer at once with a fixed pattern, whatever the function: register i is 0x4000
// + i and bit i is i % 2. It appends to both lists without clearing them, so for a write the
// pattern stands behind the values the service had already put there.
class ScriptedLink final : public Link {
 public:
  explicit ScriptedLink(Script* s) : s_(s) {}
  uint8_t transact(Transfer& t) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    for (uint16_t i = 0; i < t.quantity; ++i) {
      t.registers.push_back(static_cast<uint16_t>(0x4000 + i));
      t.bits.push_back(static_cast<uint8_t>(i % 2));
    }
    // Recorded after the pattern is added, so a test sees request data and reply together.
    s_->transfers.push_back(t);
    return s_->state;
  }

 private:
  Script* s_;
};

class ModbusServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }
  void TearDown() override { service_->shutdown(); }

  // Replaces the service. The old one is shut down first, and the configured link factory is
  // always overwritten, so no test reaches a real line.
  void make(ModbusConfig config) {
    if (service_) service_->shutdown();
    config.make_link = [this](uint8_t port, const std::string&, const SerialSettings& s, uint16_t) {
      std::lock_guard<std::mutex> lock(script_.mutex);
      script_.links_made.emplace_back(port, s);
      return std::make_unique<ScriptedLink>(&script_);
    };
    // Without a device path the service refuses serial requests. The scripted link ignores the
    // path, so any non-empty one will do.
    if (config.rtu_device.empty()) config.rtu_device = "/dev/null";
    service_ = std::make_unique<ModbusService>(std::move(config));
    service_->register_apis(registry_);
  }

  // Returns 0 when the service accepts the request and nonzero when it refuses. The defaults form
  // a valid request, so a test names only what it is about; the argument order differs from
  // send_req.
  int send(uint8_t port, uint8_t function, uint32_t quantity, void* data, uint8_t* state,
           const char* remote = "127.0.0.1", uint8_t station = 1, uint16_t start = 0,
           int timeout_ms = 100) {
    return service_->send_req(port, station, function, start, quantity, data, timeout_ms, remote,
                              state);
  }

  // The workers are real threads: wait for their results, bounded, without polling.
  void wait_completed(size_t n) {
    // The count covers results that tick has not yet delivered: after two are delivered, a test
    // waits for 1 and not 3.
    ASSERT_EQ(service_->wait_completed(n, std::chrono::seconds(5)), n);
  }

  Script script_;
  plc::host::Registry registry_;
  std::unique_ptr<ModbusService> service_;
};

TEST_F(ModbusServiceTest, RegistersTheThreeNames) {
  for (const char* name : {"Modbus:client_send_req", "Modbus:set_serial", "Modbus:set_eth"}) {
    void* context = nullptr;
    // The context must be the service itself, since it is how a plain function found by name gets
    // back to its object.
    EXPECT_NE(registry_.find_api(name, &context), nullptr) << name;
    EXPECT_EQ(context, service_.get());
  }
}

TEST_F(ModbusServiceTest, RefusesRequestsItCannotRun) {
  uint16_t words[130];
  uint8_t state = kMbReqState_Busy;
  // Each row breaks one rule and keeps the rest valid. The quantities lie one above the protocol's
  // limits: 125 registers read, 123 registers written and 1968 coils written. The last row needs
  // addresses 65535 and 65536.
  const struct {
    const char* what;
    uint8_t port, function;
    uint32_t quantity;
    void* data;
    uint8_t* state;
    const char* remote;
    uint8_t station;
    uint16_t start;
  } cases[] = {
      {"unknown port", 5, 3, 1, words, &state, "127.0.0.1", 1, 0},
      {"unknown function", 1, 6, 1, words, &state, "127.0.0.1", 1, 0},
      {"quantity 0", 1, 3, 0, words, &state, "127.0.0.1", 1, 0},
      {"126 registers", 1, 3, 126, words, &state, "127.0.0.1", 1, 0},
      {"124 registers written", 1, 16, 124, words, &state, "127.0.0.1", 1, 0},
      {"1969 coils written", 1, 15, 1969, words, &state, "127.0.0.1", 1, 0},
      {"null data", 1, 3, 1, nullptr, &state, "127.0.0.1", 1, 0},
      {"null state", 1, 3, 1, words, nullptr, "127.0.0.1", 1, 0},
      {"not an address", 1, 3, 1, words, &state, "localhost", 1, 0},
      {"null address", 1, 3, 1, words, &state, nullptr, 1, 0},
      {"tcp unit 248", 1, 3, 1, words, &state, "127.0.0.1", 248, 0},
      {"rtu station 0", 2, 3, 1, words, &state, "Serial:Local_1", 0, 0},
      {"past address 65535", 1, 3, 2, words, &state, "127.0.0.1", 1, 65535},
  };
  for (const auto& c : cases) {
    EXPECT_NE(send(c.port, c.function, c.quantity, c.data, c.state, c.remote, c.station, c.start),
              0)
        << c.what;
  }
  // Unit 255 is accepted although 248 is not, and one register from 65535 ends exactly on the last
  // address.
  EXPECT_EQ(send(1, 3, 1, words, &state, "127.0.0.1", 255, 65535), 0);  // the last address

  // The serial line without a device.
  service_->shutdown();
  // Built directly, because make() would fill in a device path.
  service_ = std::make_unique<ModbusService>(ModbusConfig{});
  service_->register_apis(registry_);
  uint8_t s2 = kMbReqState_Busy;
  EXPECT_NE(send(2, 3, 1, words, &s2, "Serial:Local_1"), 0);
  EXPECT_NE(service_->set_serial("Serial:Local_1", 1, 9600, 8, 1, 0), 0);
}

TEST_F(ModbusServiceTest, OneRequestPerStateByte) {
  uint16_t words[4];
  uint8_t state = kMbReqState_Busy;
  // The worker needs this mutex to make its link and to transact, so the first request stays
  // outstanding until the unlock. The sends below must return while it is held, so they may not
  // wait for a link.
  script_.mutex.lock();  // hold the worker inside the first transfer
  ASSERT_EQ(send(1, 3, 4, words, &state), 0);
  EXPECT_NE(send(1, 3, 4, words, &state), 0);
  uint8_t other = kMbReqState_Busy;
  // Only the state byte identifies a request: the same data buffer with another byte is accepted.
  EXPECT_EQ(send(3, 3, 4, words, &other), 0);
  script_.mutex.unlock();
  wait_completed(2);
  service_->tick(0);
  EXPECT_EQ(send(1, 3, 4, words, &state), 0);  // free again once delivered
}

TEST_F(ModbusServiceTest, WritesAreCopiedAtHandOver) {
  uint16_t regs[3] = {1, 2, 3};
  // The 7 must go out as 1, since any nonzero byte counts as a set coil.
  uint8_t coils[4] = {0, 7, 1, 0};
  uint8_t s1 = kMbReqState_Busy, s2 = kMbReqState_Busy;
  ASSERT_EQ(send(1, kMbFunction_WriteMultipleRegisters, 3, regs, &s1, "10.0.0.2", 9, 40), 0);
  ASSERT_EQ(send(1, kMbFunction_WriteMultipleCoils, 4, coils, &s2, "10.0.0.2"), 0);
  // Changed after the hand-over, so neither value may show up in the recorded transfers.
  regs[0] = 99;
  coils[0] = 1;
  wait_completed(2);
  ASSERT_EQ(script_.transfers.size(), 2u);
  // Both requests use port 1, so they are recorded in the order they were sent.
  const Transfer& w = script_.transfers[0];
  // The first three are the values handed over, the last three the scripted pattern.
  EXPECT_EQ(w.registers, (std::vector<uint16_t>{1, 2, 3, 0x4000, 0x4001, 0x4002}));
  EXPECT_EQ(w.station, 9);
  EXPECT_EQ(w.start, 40);
  EXPECT_EQ(w.remote, "10.0.0.2");
  EXPECT_EQ(std::vector<uint8_t>(script_.transfers[1].bits.begin(),
                                 script_.transfers[1].bits.begin() + 4),
            (std::vector<uint8_t>{0, 1, 1, 0}));
}

TEST_F(ModbusServiceTest, OutcomeReachesTheImageOnlyInTick) {
  uint16_t regs[5] = {};
  // Starts at 9, so a delivered 0 differs from an untouched byte.
  uint8_t bits[3] = {9, 9, 9};
  uint8_t s1 = kMbReqState_Busy, s2 = kMbReqState_Busy;
  ASSERT_EQ(send(4, kMbFunction_ReadHoldingRegisters, 5, regs, &s1), 0);
  ASSERT_EQ(send(10, kMbFunction_ReadDiscreteInputs, 3, bits, &s2), 0);
  wait_completed(2);
  EXPECT_EQ(s1, kMbReqState_Busy);  // finished on the line, not yet delivered
  EXPECT_EQ(regs[0], 0);
  service_->tick(0);
  EXPECT_EQ(s1, kMbReqState_Done);
  EXPECT_EQ(s2, kMbReqState_Done);
  EXPECT_EQ(std::vector<uint16_t>(regs, regs + 5),
            (std::vector<uint16_t>{0x4000, 0x4001, 0x4002, 0x4003, 0x4004}));
  EXPECT_EQ(std::vector<uint8_t>(bits, bits + 3), (std::vector<uint8_t>{0, 1, 0}));

  // A failed read leaves the data alone.
  script_.state = kMbReqState_Exception | 2;
  // The link adds its pattern even when it reports an exception, so the service itself must
  // withhold the data.
  regs[0] = 0x1234;
  ASSERT_EQ(send(1, kMbFunction_ReadHoldingRegisters, 5, regs, &s1), 0);
  wait_completed(1);
  service_->tick(0);
  EXPECT_EQ(s1, kMbReqState_Exception | 2);
  EXPECT_EQ(regs[0], 0x1234);
}

TEST_F(ModbusServiceTest, TimeoutsAreDefaultedAndCut) {
  uint16_t regs[1];
  uint8_t a = kMbReqState_Busy, b = kMbReqState_Busy;
  // A timeout of 0 becomes 1000 ms, and INT_MAX is cut to 10000 ms.
  ASSERT_EQ(send(1, 3, 1, regs, &a, "127.0.0.1", 1, 0, 0), 0);
  ASSERT_EQ(send(1, 3, 1, regs, &b, "127.0.0.1", 1, 0, INT_MAX), 0);
  wait_completed(2);
  EXPECT_EQ(script_.transfers[0].timeout_ms, 1000);
  EXPECT_EQ(script_.transfers[1].timeout_ms, 10000);
}

TEST_F(ModbusServiceTest, SetSerialValidatesAndReopensTheLine) {
  // The order of the rows matters: data bits 0 in the third row keeps the 7 set by the second, and
  // the six refused rows must leave the third row's settings in place.
  const struct {
    uint32_t baud;
    uint8_t data_bits, stop_bits, parity;
    bool ok;
  } cases[] = {
      {9600, 8, 1, 0, true},  {115200, 7, 2, 1, true}, {19200, 0, 1, 2, true},
      {0, 8, 1, 0, false},    {12345, 8, 1, 0, false}, {9600, 6, 1, 0, false},
      {9600, 8, 3, 0, false}, {9600, 8, 1, 3, false},  {9600, 8, 1, 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        service_->set_serial("Serial:Local_1", 1, c.baud, c.data_bits, c.stop_bits, c.parity) == 0,
        c.ok)
        << c.baud << " " << int(c.data_bits) << " " << int(c.stop_bits) << " " << int(c.parity);
  }
  EXPECT_NE(service_->set_serial("Serial:Local_2", 1, 9600, 8, 1, 0), 0);
  // The last accepted: 19200, data bits kept (7), 1 stop bit, even parity.
  const SerialSettings s = service_->serial_settings();
  EXPECT_EQ(s.baud, 19200u);
  EXPECT_EQ(s.data_bits, 7);
  EXPECT_EQ(s.stop_bits, 1);
  EXPECT_EQ(s.parity, 'E');

  uint16_t regs[1];
  uint8_t st = kMbReqState_Busy;
  ASSERT_EQ(send(2, 3, 1, regs, &st, "Serial:Local_1"), 0);
  wait_completed(1);
  // Delivery frees st, which the second request uses again.
  service_->tick(0);
  ASSERT_EQ(service_->set_serial("Serial:Local_1", 1, 9600, 8, 2, 1), 0);
  ASSERT_EQ(send(2, 3, 1, regs, &st, "Serial:Local_1"), 0);
  wait_completed(1);
  std::vector<std::pair<uint8_t, SerialSettings>> made;
  {
    std::lock_guard<std::mutex> lock(script_.mutex);
    made = script_.links_made;
  }
  // Two links for two requests, so the set_serial calls in the table opened none.
  ASSERT_EQ(made.size(), 2u);  // the line was reopened with the new settings
  EXPECT_EQ(made[1].first, 2);
  // The fields are baud, parity, data bits and stop bits; parity 1 is stored as 'O'.
  EXPECT_EQ(made[1].second, (SerialSettings{9600, 'O', 8, 2}));
}

TEST_F(ModbusServiceTest, NothingAfterShutdown) {
  uint16_t regs[1];
  uint8_t st = kMbReqState_Busy;
  // TearDown shuts the service down again, so a second shutdown must do no harm.
  service_->shutdown();
  EXPECT_NE(send(1, 3, 1, regs, &st), 0);
  // A tick after shutdown must not touch the state byte.
  service_->tick(0);
  EXPECT_EQ(st, kMbReqState_Busy);
}

}  // namespace

// The Modbus blocks of the image over the host's Modbus service against a pymodbus server,
// with mbpoll as an independent client: TCP on loopback and RTU over a pseudo-terminal pair.
// The test plays the task: it evaluates a block, then lets the service deliver between
// evaluations, as the scheduler's tick does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_host.h"
#include "iec_text.h"
#include "local_modbus_server.h"
#include "peer_process.h"
#include "services/modbus/modbus_service.h"
#include "sys_lib_extension.h"

namespace {

using plc::host::modbus::ModbusConfig;
using plc::host::modbus::ModbusService;
using plc::peers::PeerProcess;
using plc::test::FakeHost;
using plc::test::text;
using namespace std::chrono_literals;

const char kServer[] = PLC_PEERS_DIR "/modbus_server.py";

// Values that mbpoll reads (references from 0), or an empty list when it fails.
std::vector<int> mbpoll(int tcp_port, int table, int start, int count) {
  return plc::peers::mbpoll_read(tcp_port, table, start, count, /*zero_based=*/true);
}

// The service's names, handed to the fake host in place of its failing defaults.
void bridge(ModbusService& service, FakeHost& host) {
  plc::host::Registry registry;
  service.register_apis(registry);
  for (const char* name : {"Modbus:client_send_req", "Modbus:set_serial", "Modbus:set_eth"}) {
    void* context = nullptr;
    void* fn = registry.find_api(name, &context);
    host.registry.add(name, fn, context);
  }
}

struct Outcome {
  bool done = false;
  bool error = false;
  unsigned code = 0;
  bool done_seen = false;  // DONE in any evaluation
};

class ModbusPeers : public ::testing::Test {
 protected:
  void start_service(ModbusConfig config) {
    service_ = std::make_unique<ModbusService>(std::move(config));
    bridge(*service_, host_);
    host_.boot();
  }

  void TearDown() override {
    if (service_) service_->shutdown();
  }

  // Evaluates the block once with Execute FALSE (clearing an earlier outcome), then with
  // Execute TRUE until it reports an outcome; the block is left in that evaluation.
  template <typename Block, typename Code>
  Outcome execute(Block* b, void (*body)(Block*), Code code) {
    Outcome o;
    b->Execute = FALSE;
    body(b);
    b->Execute = TRUE;
    const bool ended = plc::peers::wait_until(
        [&] {
          body(b);
          service_->tick(0);
          o.done_seen = o.done_seen || b->Done;
          return b->Done || b->Error;
        },
        10s);
    EXPECT_TRUE(ended) << "no outcome";
    o.done = b->Done;
    o.error = b->Error;
    o.code = code(*b);
    return o;
  }

  Outcome rw(MODBUS_RW_WORD_t* b) {
    return execute(b, MODBUS_RW_WORD_body__, [](const auto& x) { return x.Error_Code; });
  }
  Outcome rw_bit(MODBUS_RW_BIT_t* b) {
    return execute(b, MODBUS_RW_BIT_body__, [](const auto& x) { return x.Error_Code; });
  }
  template <typename Block>
  Outcome run_block(Block* b, void (*body)(Block*)) {
    return execute(b, body, [](const auto& x) { return x.ErrorID; });
  }

  void setup_rw(MODBUS_RW_WORD_t* b, uint8_t port, uint8_t table, bool read, uint16_t start,
                uint16_t quantity, void* data, uint32_t timeout_ms = 1000) {
    MODBUS_RW_WORD_init__(b);
    b->Port = port;
    b->StationId = 1;
    b->IP = text("127.0.0.1");
    b->AddrType = table;
    b->IsRead = read;
    b->StartAddress = start;
    b->Quantity = quantity;
    b->Addr = data;
    b->Timeout = timeout_ms;
  }

  FakeHost host_;
  std::unique_ptr<ModbusService> service_;
};

class ModbusTcpPeers : public ModbusPeers {
 protected:
  void SetUp() override {
    if (!plc::peers::have_python_module("pymodbus") ||
        !plc::peers::have_program("/usr/bin/mbpoll")) {
      GTEST_SKIP() << "python3-pymodbus or mbpoll missing";
    }
    server_ =
        std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/bin/python3", kServer, "tcp"});
    const std::string line = server_->read_line(10s);
    ASSERT_EQ(std::sscanf(line.c_str(), "PORT %d", &tcp_port_), 1) << line;
    ASSERT_TRUE(plc::peers::wait_for_tcp(tcp_port_));
    ModbusConfig config;
    config.tcp_port = static_cast<uint16_t>(tcp_port_);
    start_service(std::move(config));
  }

  std::unique_ptr<PeerProcess> server_;
  int tcp_port_ = 0;
};

MODBUS_WRITE_STRING_t write_string_block(const char* s, uint8_t port, uint16_t start,
                                         uint16_t quantity) {
  MODBUS_WRITE_STRING_t w;
  MODBUS_WRITE_STRING_init__(&w);
  w.Str = text(s);
  w.Port = port;
  w.StationId = 1;
  w.IP = text("127.0.0.1");
  w.StartAddress = start;
  w.Quantity = quantity;
  w.Timeout = 1000;
  return w;
}

MODBUS_READ_STRING_t read_string_block(uint8_t port, uint16_t start, uint16_t quantity) {
  MODBUS_READ_STRING_t r;
  MODBUS_READ_STRING_init__(&r);
  r.Port = port;
  r.StationId = 1;
  r.IP = text("127.0.0.1");
  r.StartAddress = start;
  r.Quantity = quantity;
  r.Timeout = 1000;
  return r;
}

TEST_F(ModbusTcpPeers, TextThroughHoldingRegisters) {
  // A longer text first, so the three zeros after 'Hello' are really written.
  MODBUS_WRITE_STRING_t before = write_string_block("Goodbye!", 1, 100, 8);
  Outcome o = run_block(&before, MODBUS_WRITE_STRING_body__);
  ASSERT_TRUE(o.done) << o.code;
  EXPECT_EQ(mbpoll(tcp_port_, 4, 100, 8),
            (std::vector<int>{'G', 'o', 'o', 'd', 'b', 'y', 'e', '!'}));

  MODBUS_WRITE_STRING_t w = write_string_block("Hello", 1, 100, 8);
  o = run_block(&w, MODBUS_WRITE_STRING_body__);
  EXPECT_TRUE(o.done);
  EXPECT_FALSE(o.error) << o.code;
  EXPECT_EQ(mbpoll(tcp_port_, 4, 100, 8), (std::vector<int>{'H', 'e', 'l', 'l', 'o', 0, 0, 0}));

  MODBUS_READ_STRING_t r = read_string_block(1, 100, 8);
  o = run_block(&r, MODBUS_READ_STRING_body__);
  ASSERT_TRUE(o.done) << o.code;
  EXPECT_EQ(std::string(r.Str.body, r.Str.len), "Hello   ");
}

TEST_F(ModbusTcpPeers, CoilsAndDiscreteInputsThroughRwBit) {
  const uint8_t pattern[10] = {1, 0, 2, 1, 0, 0, 255, 0, 1, 1};  // anything non-zero is on
  MODBUS_RW_BIT_t b;
  MODBUS_RW_BIT_init__(&b);
  b.Port = 3;
  b.StationId = 1;
  b.IP = text("127.0.0.1");
  b.AddrType = kMbAddrType_0x;
  b.IsRead = FALSE;
  b.StartAddress = 20;
  b.Quantity = 10;
  b.Timeout = 1000;
  b.Addr = const_cast<uint8_t*>(pattern);
  Outcome o = rw_bit(&b);
  ASSERT_TRUE(o.done) << b.Error_Code;
  const std::vector<int> on = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1};
  EXPECT_EQ(mbpoll(tcp_port_, 0, 20, 10), on);

  uint8_t coils[10];
  std::memset(coils, 0xEE, sizeof(coils));
  b.IsRead = TRUE;
  b.Addr = coils;
  o = rw_bit(&b);
  ASSERT_TRUE(o.done) << b.Error_Code;
  EXPECT_EQ(std::vector<int>(coils, coils + 10), on);

  uint8_t inputs[9];
  b.AddrType = kMbAddrType_1x;
  b.StartAddress = 0;
  b.Quantity = 9;
  b.Addr = inputs;
  o = rw_bit(&b);
  ASSERT_TRUE(o.done) << b.Error_Code;
  EXPECT_EQ(std::vector<int>(inputs, inputs + 9), (std::vector<int>{1, 0, 0, 1, 0, 0, 1, 0, 0}));
}

TEST_F(ModbusTcpPeers, OneHundredTwentyRegistersThroughRwWord) {
  uint16_t out[120];
  for (int i = 0; i < 120; ++i) out[i] = static_cast<uint16_t>(0xA000 + i * 7);
  MODBUS_RW_WORD_t b;
  setup_rw(&b, 4, kMbAddrType_4x, false, 300, 120, out);
  Outcome o = rw(&b);
  ASSERT_TRUE(o.done) << o.code;

  const std::vector<int> polled = mbpoll(tcp_port_, 4, 300, 120);
  ASSERT_EQ(polled.size(), 120u);
  uint16_t back[120] = {};
  setup_rw(&b, 10, kMbAddrType_4x, true, 300, 120, back);
  o = rw(&b);
  ASSERT_TRUE(o.done) << o.code;
  for (int i = 0; i < 120; ++i) {
    EXPECT_EQ(back[i], out[i]) << i;
    // mbpoll prints registers as signed 16-bit values.
    EXPECT_EQ(static_cast<uint16_t>(polled[static_cast<size_t>(i)]), out[i]) << i;
  }

  uint16_t input_regs[120] = {};
  setup_rw(&b, 1, kMbAddrType_3x, true, 0, 120, input_regs);
  o = rw(&b);
  ASSERT_TRUE(o.done) << o.code;
  EXPECT_EQ(input_regs[0], 1000);
  EXPECT_EQ(input_regs[119], 1119);
}

TEST_F(ModbusTcpPeers, ExceptionResponseGivesItsCode) {
  uint16_t words[20];
  MODBUS_RW_WORD_t b;
  setup_rw(&b, 1, kMbAddrType_4x, true, 990, 20, words);  // 1000 and above do not exist
  const Outcome o = rw(&b);
  EXPECT_FALSE(o.done_seen);
  EXPECT_TRUE(o.error);
  EXPECT_EQ(o.code, 1102u);  // exception 2, illegal data address
  // The connection survives an exception: the next request succeeds.
  setup_rw(&b, 1, kMbAddrType_4x, true, 0, 20, words);
  EXPECT_TRUE(rw(&b).done);
}

TEST_F(ModbusTcpPeers, StoppedServerGivesTimeoutThenRefusedConnection) {
  uint16_t words[4];
  MODBUS_RW_WORD_t b;
  setup_rw(&b, 1, kMbAddrType_4x, true, 0, 4, words);
  ASSERT_TRUE(rw(&b).done);

  server_->pause();  // the connection stays up, nobody answers
  setup_rw(&b, 1, kMbAddrType_4x, true, 0, 4, words, 200);
  Outcome o = rw(&b);
  EXPECT_FALSE(o.done_seen);
  EXPECT_TRUE(o.error);
  EXPECT_EQ(o.code, 1008u);

  server_->kill();  // nothing listens any more
  o = rw(&b);
  EXPECT_FALSE(o.done_seen);
  EXPECT_TRUE(o.error);
  EXPECT_EQ(o.code, 1009u);
}

TEST_F(ModbusTcpPeers, HostRefusesWhatIsNotAnAddressItCanReach) {
  // A port with no station address text of its own is checked by the block; a request the
  // host cannot take (the serial line without a device) is refused at hand-over.
  uint16_t words[4];
  MODBUS_RW_WORD_t b;
  setup_rw(&b, 2, kMbAddrType_4x, true, 0, 4, words);
  const Outcome o = rw(&b);
  EXPECT_TRUE(o.error);
  EXPECT_EQ(o.code, 1007u);
}

// A station that closes connections idle for 100 ms, as many devices do.
class ModbusIdleClosingPeer : public ModbusPeers {
 protected:
  void SetUp() override {
    server_ = std::make_unique<plc::peers::LocalModbusServer>(100ms);
    ASSERT_NE(server_->port(), 0);
    server_->with_tables([](modbus_mapping_t* m) { m->tab_registers[7] = 4242; });
    ModbusConfig config;
    config.tcp_port = static_cast<uint16_t>(server_->port());
    start_service(std::move(config));
  }

  std::unique_ptr<plc::peers::LocalModbusServer> server_;
};

TEST_F(ModbusIdleClosingPeer, RequestAfterAnIdlePeriodRedialsOnce) {
  uint16_t word = 0;
  MODBUS_RW_WORD_t b;
  setup_rw(&b, 1, kMbAddrType_4x, true, 7, 1, &word);
  ASSERT_TRUE(rw(&b).done);
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(plc::peers::wait_until([&] { return server_->idle_closed() >= round; }));
    word = 0;
    const Outcome o = rw(&b);
    EXPECT_TRUE(o.done) << "round " << round << ": code " << o.code;
    EXPECT_EQ(word, 4242);
    EXPECT_EQ(service_->stats().reconnects, static_cast<uint64_t>(round));
  }
  EXPECT_EQ(server_->accepted(), 3);
}

TEST_F(ModbusIdleClosingPeer, AnswerThatArrivedDuringACycleIsSeenByTheNext) {
  uint16_t word = 0;
  MODBUS_RW_WORD_t b;
  setup_rw(&b, 1, kMbAddrType_4x, true, 7, 1, &word);
  ASSERT_TRUE(rw(&b).done);  // connected
  b.Execute = FALSE;
  MODBUS_RW_WORD_body__(&b);
  word = 0;
  const int answered = server_->answered();
  b.Execute = TRUE;
  MODBUS_RW_WORD_body__(&b);  // the cycle with the edge: the request goes out at once
  ASSERT_TRUE(plc::peers::wait_until([&] { return server_->answered() > answered; }));
  service_->before_cycle("Task", 0);  // what the scheduler does before the next cycle
  MODBUS_RW_WORD_body__(&b);
  EXPECT_TRUE(b.Done);
  EXPECT_EQ(word, 4242);
  EXPECT_EQ(service_->stats().direct_sends, 1u);  // the first request had to connect
}

class ModbusRtuPeers : public ModbusPeers {
 protected:
  void SetUp() override {
    if (!plc::peers::have_python_module("pymodbus") ||
        !plc::peers::have_python_module("serial_asyncio") ||
        !plc::peers::have_program("/usr/bin/socat")) {
      GTEST_SKIP() << "python3-pymodbus, pyserial-asyncio or socat missing";
    }
    pty_ = std::make_unique<plc::peers::PtyPair>();
    ASSERT_TRUE(pty_->ok());
    server_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", kServer, "rtu", pty_->b()});
    ModbusConfig config;
    config.rtu_device = pty_->a();
    config.serial.parity = 'E';  // changed to the server's 8N1 by SET_SERIAL_PARAMETER
    start_service(std::move(config));
  }

  void TearDown() override {
    ModbusPeers::TearDown();
    server_.reset();
    pty_.reset();
  }

  std::unique_ptr<plc::peers::PtyPair> pty_;
  std::unique_ptr<PeerProcess> server_;
};

TEST_F(ModbusRtuPeers, TextOverTheSerialLineAfterSetSerialParameter) {
  SET_SERIAL_PARAMETER_t s;
  SET_SERIAL_PARAMETER_init__(&s);
  s.Execute = TRUE;
  s.Port = 2;
  s.StationID = 1;
  s.Baud = 12345;  // no such rate: the host refuses
  s.Data_Bits = 8;
  s.Stop_Bits = 1;
  s.Parity_Bits = 0;
  SET_SERIAL_PARAMETER_body__(&s);
  EXPECT_TRUE(s.Error);
  EXPECT_EQ(s.ErrorID, 6);
  s.Execute = FALSE;
  SET_SERIAL_PARAMETER_body__(&s);
  s.Execute = TRUE;
  s.Baud = 19200;
  SET_SERIAL_PARAMETER_body__(&s);
  ASSERT_TRUE(s.Done);
  EXPECT_EQ(service_->serial_settings().parity, 'N');

  // The server needs a moment to open its end; the first transfers may time out.
  MODBUS_WRITE_STRING_t w = write_string_block("Serial", 2, 10, 8);
  w.Timeout = 300;
  Outcome o;
  for (int attempt = 0; attempt < 20 && !o.done; ++attempt) {
    o = run_block(&w, MODBUS_WRITE_STRING_body__);
  }
  ASSERT_TRUE(o.done) << o.code;

  MODBUS_READ_STRING_t r = read_string_block(2, 10, 8);
  o = run_block(&r, MODBUS_READ_STRING_body__);
  ASSERT_TRUE(o.done) << o.code;
  EXPECT_EQ(std::string(r.Str.body, r.Str.len), "Serial  ");

  uint16_t input_regs[3] = {};
  MODBUS_RW_WORD_t b;
  setup_rw(&b, 2, kMbAddrType_3x, true, 5, 3, input_regs);
  ASSERT_TRUE(rw(&b).done);
  EXPECT_EQ(input_regs[2], 1007);
}

}  // namespace

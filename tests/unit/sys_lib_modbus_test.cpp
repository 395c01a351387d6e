// MODBUS_RW, MODBUS_SET_SERIAL and MODBUS_SET_ETH against recording fakes of the host's
// Modbus service.
#include "sys_lib_modbus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fake_host.h"
#include "fake_modbus.h"
#include "iec_text.h"

namespace {

using plc::test::FakeHost;
using plc::test::set_text;

using plc::test::FakeModbus;
using SendReq = plc::test::ModbusRequest;
using SetSerial = plc::test::ModbusSerialSettings;

class ModbusBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.install(host_.registry);
    host_.boot();
    MODBUS_RW_init__(&rw_);
  }

  // A valid read of ten holding registers from 192.168.0.10 on port 1.
  void valid_read() {
    rw_.IsRead = TRUE;
    rw_.Port = 1;
    rw_.StationID = 7;
    rw_.AddrType = kMbAddrType_4x;
    rw_.StartAddress = 100;
    rw_.Quantity = 10;
    rw_.Timeout = 500;
    set_text(&rw_.IP, "192.168.0.10");
    rw_.DataAddr = words_;
  }

  void eval(bool execute) {
    rw_.Execute = execute;
    MODBUS_RW_body__(&rw_);
  }

  // What the host does between cycles when the transfer ends.
  void host_completes(uint8_t state) { *fake_.requests.back().req_state = state; }

  void expect_outputs(bool done, bool error, unsigned code) {
    EXPECT_EQ(rw_.DONE, done);
    EXPECT_EQ(rw_.ERROR, error);
    EXPECT_EQ(rw_.ERROR_CODE, code);
  }

  FakeModbus fake_;
  FakeHost host_;
  MODBUS_RW_t rw_;
  uint16_t words_[125] = {};
};

TEST_F(ModbusBlocks, InitClearsTheRecordAndSetsEnEno) {
  std::memset(&rw_, 0xA5, sizeof(rw_));
  MODBUS_RW_init__(&rw_);
  EXPECT_TRUE(rw_.EN);
  EXPECT_TRUE(rw_.ENO);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&rw_.Execute);
  const size_t rest = sizeof(rw_) - offsetof(MODBUS_RW_t, Execute);
  EXPECT_EQ(std::count(bytes, bytes + rest, 0), static_cast<ptrdiff_t>(rest));
}

TEST_F(ModbusBlocks, PortMappings) {
  const struct {
    uint8_t port;
    int index;
    const char* peri;
  } cases[] = {{0, -1, nullptr},  {1, 0, nullptr},   {2, 1, "Serial:Local_1"}, {3, 2, nullptr},
               {4, 3, nullptr},   {5, -1, nullptr},  {9, -1, nullptr},         {10, 4, nullptr},
               {11, -1, nullptr}, {255, -1, nullptr}};
  for (const auto& c : cases) {
    EXPECT_EQ(_get_station_index_from_port(c.port), c.index) << int(c.port);
    const char* peri = _get_peri_name(c.port);
    if (c.peri == nullptr) {
      EXPECT_EQ(peri, nullptr) << int(c.port);
    } else {
      EXPECT_STREQ(peri, c.peri);
    }
  }
}

// Every input check fails on the rising edge with its own code and nothing reaches the host.
TEST_F(ModbusBlocks, InputChecksRejectWithTheirCode) {
  struct Case {
    const char* what;
    void (*change)(MODBUS_RW_t*);
    unsigned code;
  };
  const Case cases[] = {
      {"port 0", [](MODBUS_RW_t* d) { d->Port = 0; }, 1001},
      {"port 5", [](MODBUS_RW_t* d) { d->Port = 5; }, 1001},
      {"port 11", [](MODBUS_RW_t* d) { d->Port = 11; }, 1001},
      {"table 2", [](MODBUS_RW_t* d) { d->AddrType = 2; }, 1002},
      {"table 5", [](MODBUS_RW_t* d) { d->AddrType = 5; }, 1002},
      {"write 1x",
       [](MODBUS_RW_t* d) {
         d->AddrType = 1;
         d->IsRead = FALSE;
       },
       1005},
      {"write 3x",
       [](MODBUS_RW_t* d) {
         d->AddrType = 3;
         d->IsRead = FALSE;
       },
       1005},
      {"quantity 0", [](MODBUS_RW_t* d) { d->Quantity = 0; }, 1003},
      {"read 126 regs", [](MODBUS_RW_t* d) { d->Quantity = 126; }, 1003},
      {"read 126 input regs",
       [](MODBUS_RW_t* d) {
         d->AddrType = 3;
         d->Quantity = 126;
       },
       1003},
      {"write 124 regs",
       [](MODBUS_RW_t* d) {
         d->IsRead = FALSE;
         d->Quantity = 124;
       },
       1003},
      {"read 2001 coils",
       [](MODBUS_RW_t* d) {
         d->AddrType = 0;
         d->Quantity = 2001;
       },
       1003},
      {"read 2001 inputs",
       [](MODBUS_RW_t* d) {
         d->AddrType = 1;
         d->Quantity = 2001;
       },
       1003},
      {"write 2001 coils",
       [](MODBUS_RW_t* d) {
         d->AddrType = 0;
         d->IsRead = FALSE;
         d->Quantity = 2001;
       },
       1003},
      {"null data", [](MODBUS_RW_t* d) { d->DataAddr = nullptr; }, 1004},
      {"ip three parts", [](MODBUS_RW_t* d) { set_text(&d->IP, "192.168.0"); }, 1006},
      {"ip part 256", [](MODBUS_RW_t* d) { set_text(&d->IP, "192.168.0.256"); }, 1006},
      {"ip trailing blank", [](MODBUS_RW_t* d) { set_text(&d->IP, "10.0.0.1 "); }, 1006},
      {"ip five parts", [](MODBUS_RW_t* d) { set_text(&d->IP, "1.2.3.4.5"); }, 1006},
      {"ip empty", [](MODBUS_RW_t* d) { set_text(&d->IP, ""); }, 1006},
      {"ip host name", [](MODBUS_RW_t* d) { set_text(&d->IP, "localhost"); }, 1006},
      {"ip four digits", [](MODBUS_RW_t* d) { set_text(&d->IP, "1.2.3.0001"); }, 1006},
      {"ip empty part", [](MODBUS_RW_t* d) { set_text(&d->IP, "1..3.4"); }, 1006},
      {"ip on port 10",
       [](MODBUS_RW_t* d) {
         d->Port = 10;
         set_text(&d->IP, "x");
       },
       1006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MODBUS_RW_init__(&rw_);
    valid_read();
    c.change(&rw_);
    eval(true);
    expect_outputs(false, true, c.code);
    eval(true);  // held: no second action
    expect_outputs(false, true, c.code);
    eval(false);
    expect_outputs(false, false, 0);
  }
  EXPECT_TRUE(fake_.requests.empty());
}

// What the host receives: the function from table and direction, the limits' edges, the
// time-out cut to int, and the remote address per port kind.
TEST_F(ModbusBlocks, HandsTheRequestOverWithTheDocumentedArguments) {
  struct Case {
    uint8_t port;
    uint8_t table;
    bool read;
    uint16_t quantity;
    uint32_t timeout;
    const char* ip;
    uint8_t function;
    int timeout_ms;
    const char* remote;
  };
  const Case cases[] = {
      {1, kMbAddrType_0x, true, 2000, 100, "10.0.0.1", 1, 100, "10.0.0.1"},
      {3, kMbAddrType_0x, false, 2000, 0, "10.0.0.1", 15, 0, "10.0.0.1"},
      {4, kMbAddrType_1x, true, 2000, 1, "127.0.0.1", 2, 1, "127.0.0.1"},
      {10, kMbAddrType_3x, true, 125, 0xFFFFFFFFu, "0.0.0.0", 4, INT_MAX, "0.0.0.0"},
      {1, kMbAddrType_4x, true, 125, 1000, "255.255.255.255", 3, 1000, "255.255.255.255"},
      {1, kMbAddrType_4x, false, 123, 1000, "010.001.0.9", 16, 1000, "10.1.0.9"},
      {2, kMbAddrType_4x, true, 1, 250, "", 3, 250, "Serial:Local_1"},
      {2, kMbAddrType_0x, false, 8, 250, "not an address", 15, 250, "Serial:Local_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "port " << int(c.port) << " table " << int(c.table) << " read " << c.read);
    fake_.requests.clear();
    MODBUS_RW_init__(&rw_);
    rw_.Port = c.port;
    rw_.StationID = 17;
    rw_.AddrType = c.table;
    rw_.IsRead = c.read;
    rw_.StartAddress = 40001;
    rw_.Quantity = c.quantity;
    rw_.Timeout = c.timeout;
    set_text(&rw_.IP, c.ip);
    rw_.DataAddr = words_;
    eval(true);
    ASSERT_EQ(fake_.requests.size(), 1u);
    const SendReq& r = fake_.requests[0];
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.station, 17);
    EXPECT_EQ(r.function, c.function);
    EXPECT_EQ(r.start, 40001);
    EXPECT_EQ(r.quantity, c.quantity);
    EXPECT_EQ(r.data, static_cast<void*>(words_));
    EXPECT_EQ(r.timeout_ms, c.timeout_ms);
    EXPECT_EQ(r.remote, c.remote);
    EXPECT_EQ(r.req_state, &rw_.req_state);
    EXPECT_EQ(rw_.req_state, kMbReqState_Busy);
    expect_outputs(false, false, 0);
  }
}

// The request is in flight over several evaluations with no further host call; its outcome
// is reported in the evaluation after the host writes it, and stays until Execute falls.
TEST_F(ModbusBlocks, OutcomeArrivesOnALaterEvaluation) {
  const struct {
    uint8_t state;
    bool done;
    unsigned code;
  } cases[] = {
      {kMbReqState_Done, true, 0},
      {kMbReqState_Timeout, false, 1008},
      {kMbReqState_ConnectFailed, false, 1009},
      {kMbReqState_BadResponse, false, 1010},
      {kMbReqState_Exception | 1, false, 1101},
      {kMbReqState_Exception | 2, false, 1102},
      {kMbReqState_Exception | 0x7F, false, 1227},
      {kMbReqState_Exception, false, 1010},  // an exception without a code
      {0x07, false, 1010},                   // a state this image does not know
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.state));
    fake_.requests.clear();
    MODBUS_RW_init__(&rw_);
    valid_read();
    eval(true);
    for (int i = 0; i < 5; ++i) {
      eval(true);
      expect_outputs(false, false, 0);
    }
    ASSERT_EQ(fake_.requests.size(), 1u);
    host_completes(c.state);
    eval(true);
    expect_outputs(c.done, !c.done, c.code);
    eval(true);
    expect_outputs(c.done, !c.done, c.code);
    EXPECT_EQ(fake_.requests.size(), 1u);
    eval(false);
    expect_outputs(false, false, 0);
  }
}

TEST_F(ModbusBlocks, HostRefusalAndSynchronousCompletion) {
  valid_read();
  fake_.send_result = -1;
  eval(true);
  expect_outputs(false, true, 1007);
  EXPECT_EQ(rw_.req_state, kMbReqState_Idle);
  EXPECT_FALSE(rw_.busy);
  eval(false);
  // A host that finishes within the call: reported in the same evaluation.
  fake_.send_result = 0;
  fake_.complete_at_once = kMbReqState_Done;
  eval(true);
  expect_outputs(true, false, 0);
  EXPECT_FALSE(rw_.busy);
}

TEST_F(ModbusBlocks, ExecuteFallingDuringTheTransfer) {
  valid_read();
  eval(true);
  eval(false);  // outputs cleared, the transfer goes on
  expect_outputs(false, false, 0);
  host_completes(kMbReqState_Done);
  eval(false);  // ends unreported
  expect_outputs(false, false, 0);
  EXPECT_FALSE(rw_.busy);
  eval(true);  // a fresh request
  EXPECT_EQ(fake_.requests.size(), 2u);
}

// A new rising edge while a request is in flight is served once that request ends, with the
// inputs of that moment; the old outcome is not reported for it.
TEST_F(ModbusBlocks, RisingEdgeDuringTheTransferWaitsForIt) {
  valid_read();
  eval(true);
  eval(false);
  rw_.StartAddress = 200;
  eval(true);
  eval(true);
  EXPECT_EQ(fake_.requests.size(), 1u);
  host_completes(kMbReqState_Timeout);
  eval(true);
  ASSERT_EQ(fake_.requests.size(), 2u);
  EXPECT_EQ(fake_.requests[1].start, 200);
  expect_outputs(false, false, 0);
  host_completes(kMbReqState_Done);
  eval(true);
  expect_outputs(true, false, 0);
}

// An edge that rises and falls again while a write is in flight is withdrawn: once the
// transfer ends nothing more is sent, so the station is not written a second time behind the
// program's back with no outcome ever reported.
TEST_F(ModbusBlocks, EdgeWithdrawnDuringTheTransferStartsNothing) {
  valid_read();
  rw_.IsRead = FALSE;
  eval(true);
  ASSERT_EQ(fake_.requests.size(), 1u);
  eval(false);
  eval(true);   // a second request asked for ...
  eval(false);  // ... and withdrawn, all within the first transfer
  eval(false);
  host_completes(kMbReqState_Done);
  eval(false);
  EXPECT_FALSE(rw_.busy);
  expect_outputs(false, false, 0);
  for (int i = 0; i < 5; ++i) eval(false);
  EXPECT_EQ(fake_.requests.size(), 1u);
  // The next edge is served at once, as a request of its own.
  eval(true);
  ASSERT_EQ(fake_.requests.size(), 2u);
  EXPECT_EQ(fake_.requests[1].function, fake_.requests[0].function);
  host_completes(kMbReqState_Done);
  eval(true);
  expect_outputs(true, false, 0);
}

TEST_F(ModbusBlocks, SetSerialChecksInOrder) {
  struct Case {
    uint8_t port, station, data_bits, stop_bits, parity;
    int host_result;
    unsigned code;
  };
  const Case cases[] = {
      {1, 1, 8, 1, 0, 0, 1},   {3, 1, 8, 1, 0, 0, 1},    {2, 0, 8, 1, 0, 0, 2},
      {2, 248, 8, 1, 0, 0, 2}, {2, 247, 9, 1, 0, 0, 3},  {2, 1, 6, 1, 0, 0, 3},
      {2, 1, 0, 0, 0, 0, 4},   {2, 1, 7, 3, 0, 0, 4},    {2, 1, 8, 2, 5, 0, 5},
      {2, 1, 8, 1, 0, -1, 6},  {2, 1, 8, 1, 4, -100, 6}, {2, 1, 8, 1, 0, 0, 0},
      {2, 247, 7, 2, 4, 1, 0}, {2, 1, 0, 1, 2, 77, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "port " << int(c.port) << " station " << int(c.station)
                                    << " bits " << int(c.data_bits) << " stop " << int(c.stop_bits)
                                    << " parity " << int(c.parity));
    fake_.serials.clear();
    fake_.serial_result = c.host_result;
    MODBUS_SET_SERIAL_t s;
    MODBUS_SET_SERIAL_init__(&s);
    s.Port = c.port;
    s.StationID = c.station;
    s.Baud = 19200;
    s.DataBits = c.data_bits;
    s.StopBits = c.stop_bits;
    s.ParityBit = c.parity;
    s.Execute = TRUE;
    MODBUS_SET_SERIAL_body__(&s);  // TRUE at the first evaluation is a rising edge
    EXPECT_EQ(s.DONE, c.code == 0);
    EXPECT_EQ(s.ERROR, c.code != 0);
    EXPECT_EQ(s.ERROR_CODE, c.code);
    const bool called = c.code == 0 || c.code == 6;
    ASSERT_EQ(fake_.serials.size(), called ? 1u : 0u);
    if (called) {
      const SetSerial& r = fake_.serials[0];
      EXPECT_EQ(r.peri, "Serial:Local_1");
      EXPECT_EQ(r.node, c.station);
      EXPECT_EQ(r.baud, 19200u);
      EXPECT_EQ(r.data_bits, c.data_bits);
      EXPECT_EQ(r.stop_bits, c.stop_bits);
      EXPECT_EQ(r.parity, c.parity);
    }
    for (int i = 0; i < 3; ++i) MODBUS_SET_SERIAL_body__(&s);
    EXPECT_EQ(fake_.serials.size(), called ? 1u : 0u);
    EXPECT_EQ(s.ERROR_CODE, c.code);
    s.Execute = FALSE;
    MODBUS_SET_SERIAL_body__(&s);
    EXPECT_FALSE(s.DONE);
    EXPECT_FALSE(s.ERROR);
    EXPECT_EQ(s.ERROR_CODE, 0u);
  }
}

TEST_F(ModbusBlocks, SetEthFailsWithoutCallingTheHost) {
  MODBUS_SET_ETH_t e;
  MODBUS_SET_ETH_init__(&e);
  e.Port = 502;
  e.StationID = 1;
  e.Execute = TRUE;
  MODBUS_SET_ETH_body__(&e);
  EXPECT_FALSE(e.DONE);
  EXPECT_TRUE(e.ERROR);
  EXPECT_EQ(e.ERROR_CODE, 1u);
  MODBUS_SET_ETH_body__(&e);
  EXPECT_EQ(e.ERROR_CODE, 1u);
  e.Execute = FALSE;
  MODBUS_SET_ETH_body__(&e);
  EXPECT_FALSE(e.ERROR);
  EXPECT_EQ(e.ERROR_CODE, 0u);
  EXPECT_EQ(fake_.eth_calls, 0);
}

}  // namespace

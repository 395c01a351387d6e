// Raw message blocks against a scripted fake of the host's raw port service.
#include "sys_lib_raw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fake_host.h"
#include "iec_text.h"
#include "sys_api_names.h"

namespace {

using plc::test::FakeHost;
using plc::test::set_text;

// One host port: a script of deliveries for recv_msg_req, a status, and records of what
// the blocks sent and commanded.
struct FakePort {
  // One answer of the receive call. A packet can be split over several of these, with complete set
  // on the last one.
  struct Delivery {
    std::vector<uint8_t> bytes;
    bool complete;
  };
  std::deque<Delivery> deliveries;
  int status = 0;
  // A negative value makes the blocks treat the send as refused; 0 accepts it.
  int send_result = 0;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::pair<uint8_t, uint32_t>> controls;
  int recv_calls = 0;
};

FakePort* g_port = nullptr;  // what "Serial:Local_1" resolves to; null = no such port
// Counts requests to the host, including those that find no port, so tests can tell a cached port
// from a repeated lookup.
int g_contex_calls = 0;

void* fake_get_contex(const char* name) {
  ++g_contex_calls;
  return std::strcmp(name, "Serial:Local_1") == 0 ? g_port : nullptr;
}

// The bytes are recorded before the result is returned, so refused attempts also count in sent.
// The length is a single byte, as in the host's interface.
int fake_send(void* port, uint8_t* data, uint8_t count) {
  auto* p = static_cast<FakePort*>(port);
  p->sent.emplace_back(data, data + count);
  return p->send_result;
}

// Takes one delivery per call. Without one it returns 0 and leaves the count alone. An incomplete
// delivery also returns 0 but has a count, so the block has to look at the count as well as at the
// result.
int fake_recv(void* port, uint8_t* data, uint8_t* count) {
  auto* p = static_cast<FakePort*>(port);
  ++p->recv_calls;
  if (p->deliveries.empty()) return 0;
  // Copied before pop_front, which destroys the queue's own element.
  FakePort::Delivery d = p->deliveries.front();
  p->deliveries.pop_front();
  std::memcpy(data, d.bytes.data(), d.bytes.size());
  *count = static_cast<uint8_t>(d.bytes.size());
  return d.complete ? 1 : 0;
}

int fake_control(void* port, ControlCmd cmd, uint32_t arg) {
  static_cast<FakePort*>(port)->controls.emplace_back(cmd.value, arg);
  return 0;
}

int fake_status(void* port) { return static_cast<FakePort*>(port)->status; }

// The raw rows of the contract table, whose names sys_api_names_test checks one by one.
#define PLC_TEST_NAME(lib, op, Type, var, ctx, name) name,
// The binding order is part of the test: the full load is compared with this list, and the single
// binding functions are matched to it by index.
const char* const kNames[] = {PLC_SYS_API_RAW(PLC_TEST_NAME)};
#undef PLC_TEST_NAME

class RawBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    // raw_port is global and caches host contexts. An entry left by an earlier test would hide the
    // lookups of this one, or point to a port that no longer exists.
    std::memset(raw_port, 0, sizeof(raw_port));
    g_port = &port_;
    g_contex_calls = 0;
    // The five fakes have to be registered before the load below, which looks them up by name.
    host_.registry.add_fn("Raw:get_contex", fake_get_contex, &host_);
    host_.registry.add_fn("Raw:send_msg_req", fake_send, &host_);
    host_.registry.add_fn("Raw:recv_msg_req", fake_recv, &host_);
    host_.registry.add_fn("Raw:control", fake_control, &host_);
    host_.registry.add_fn("Raw:get_status", fake_status, &host_);
    host_.boot();
    ASSERT_EQ(sys_lib_load_raw_api(), nullptr);
    SEND_MSG_init__(&send_);
    RECV_MSG_init__(&recv_);
    send_.Port = 2;
    recv_.Port = 2;
    recv_.QuantityToRecv = sizeof(dest_);
    recv_.DataToRecv = dest_;
    recv_.Timeout = 1000000;  // 1 s
    // The fill pattern marks untouched bytes, so tests can see where copying stopped or that it
    // did not happen.
    std::memset(dest_, 0xEE, sizeof(dest_));
  }

  // port_ is a member of the fixture and dies with it, so no global may keep pointing to it.
  void TearDown() override {
    g_port = nullptr;
    std::memset(raw_port, 0, sizeof(raw_port));
  }

  void deliver(std::vector<uint8_t> bytes, bool complete) {
    port_.deliveries.push_back({std::move(bytes), complete});
  }

  // The clock moves before the body runs, so the block sees the advanced time in that same
  // evaluation.
  void recv(bool execute, uint64_t advance_ms = 0) {
    host_.clock.advance_ms(advance_ms);
    recv_.Execute = execute;
    RECV_MSG_body__(&recv_);
  }

  void expect_recv(bool done, bool error) {
    EXPECT_EQ(recv_.Done, done);
    EXPECT_EQ(recv_.Error, error);
  }

  FakePort port_;
  FakeHost host_;
  SEND_MSG_t send_;
  RECV_MSG_t recv_;
  uint8_t dest_[16];
};

// The one-bit fields are members of the unions themselves, bit 0 the least significant.
TEST(RawTypes, CommandAndStatusFieldsAreTheirBits) {
  ControlCmd cmd;
  const struct {
    uint8_t bit;
    unsigned (*field)(const ControlCmd&);
  } commands[] = {
      {0x01, [](const ControlCmd& c) -> unsigned { return c.flush_tx_fifo; }},
      {0x02, [](const ControlCmd& c) -> unsigned { return c.flush_rx_fifo; }},
      {0x04, [](const ControlCmd& c) -> unsigned { return c.flush_rx_timeout; }},
      {0x08, [](const ControlCmd& c) -> unsigned { return c.flush_rx_over_flow; }},
      {0x10, [](const ControlCmd& c) -> unsigned { return c.set_rx_timer; }},
  };
  for (const auto& c : commands) {
    cmd.value = c.bit;
    EXPECT_EQ(c.field(cmd), 1u) << int(c.bit);
    // The complement sets every bit but this one: for 0x04 it is 0xFB. Reading 0 there, after 1
    // for the bit alone, rules out a field that is wider or shifted. The cast is needed because
    // the complement is computed as an int.
    cmd.value = static_cast<uint8_t>(~c.bit);
    EXPECT_EQ(c.field(cmd), 0u) << int(c.bit);
  }
  ReturnStatus status;
  const struct {
    uint8_t bit;
    unsigned (*field)(const ReturnStatus&);
  } statuses[] = {
      {0x01, [](const ReturnStatus& s) -> unsigned { return s.tx_is_sending; }},
      {0x02, [](const ReturnStatus& s) -> unsigned { return s.rx_is_timeout; }},
      {0x04, [](const ReturnStatus& s) -> unsigned { return s.rx_is_overflow; }},
      {0x08, [](const ReturnStatus& s) -> unsigned { return s.tx_fifo_is_empty; }},
      {0x10, [](const ReturnStatus& s) -> unsigned { return s.tx_fifo_is_full; }},
  };
  for (const auto& c : statuses) {
    status.value = c.bit;
    EXPECT_EQ(c.field(status), 1u) << int(c.bit);
    status.value = static_cast<uint8_t>(~c.bit);
    EXPECT_EQ(c.field(status), 0u) << int(c.bit);
  }
}

TEST_F(RawBlocks, BindingStopsAtTheFirstMissingNameAndKeepsNoContext) {
  for (const char* missing : kNames) {
    SCOPED_TRACE(missing);
    // The name missing in the previous pass has to be restored, or the load would stop there and
    // never reach the current one.
    host_.registry.clear_missing();
    host_.registry.set_missing(missing);
    host_.registry.clear_lookups();
    EXPECT_STREQ(sys_lib_load_raw_api(), missing);
    const auto& looked = host_.registry.lookups();
    ASSERT_FALSE(looked.empty());
    EXPECT_EQ(looked.back(), missing);  // nothing after it
  }
  host_.registry.clear_missing();
  host_.registry.clear_lookups();
  EXPECT_EQ(sys_lib_load_raw_api(), nullptr);
  EXPECT_EQ(host_.registry.lookups(),
            std::vector<std::string>(std::begin(kNames), std::end(kNames)));

  // The single bindings follow the same rule.
  const struct {
    const char* (*bind)(void);
    const char* name;
  } singles[] = {{sys_lib_load_raw_get_contex, kNames[0]},
                 {sys_lib_load_raw_send_msg, kNames[1]},
                 {sys_lib_load_raw_recv_msg, kNames[2]},
                 {sys_lib_load_raw_contorl, kNames[3]},
                 {sys_lib_load_raw_get_status, kNames[4]}};
  // Each function reports its own name while that name is missing and binds once it is back, so
  // the pointers are all set when the loop ends.
  for (const auto& s : singles) {
    host_.registry.set_missing(s.name);
    EXPECT_STREQ(s.bind(), s.name);
    host_.registry.clear_missing();
    EXPECT_EQ(s.bind(), nullptr);
  }
}

TEST_F(RawBlocks, PortResolution) {
  // Only port 2 resolves, through the host, once.
  EXPECT_EQ(_check_port(1), nullptr);
  EXPECT_EQ(_check_port(16), nullptr);
  EXPECT_EQ(_check_port(0xFFFF), nullptr);
  // Numbers other than 2 are refused without asking the host, so its counter is still zero after
  // three attempts.
  EXPECT_EQ(g_contex_calls, 0);
  EXPECT_EQ(_check_port(2), &port_);
  EXPECT_EQ(_check_port(2), &port_);
  EXPECT_EQ(g_contex_calls, 1);
  EXPECT_EQ(raw_port[2].number, 2);
  EXPECT_EQ(raw_port[2].context, &port_);
  // An entry filled by something else is used as it stands; a mismatched number is not.
  FakePort other;
  // Slot 5 carries its own number and is accepted. Slot 6 carries 7 and is refused although its
  // context is valid, so the stored number works as the entry's validity mark.
  raw_port[5] = {5, &other};
  raw_port[6] = {7, &other};
  EXPECT_EQ(_check_port(5), &other);
  EXPECT_EQ(_check_port(6), nullptr);

  // The table alone resolves, whatever is bound; the blocks still refuse to run unbound.
  const ApiRawGetContex get_contex = _raw_get_contex;
  // The pointers are global and TearDown does not restore them, so they are kept here and put back
  // at the end of the test.
  const ApiRawGetStatus get_status = _raw_get_status;
  _raw_get_contex = nullptr;
  _raw_get_status = nullptr;
  EXPECT_EQ(_check_port(5), &other);
  EXPECT_EQ(_check_port(2), &port_);
  // Emptying the entry removes the cached answer. With the host function unbound there is nothing
  // left to ask, so port 2 no longer resolves.
  raw_port[2] = {};
  EXPECT_EQ(_check_port(2), nullptr);
  // Port 5 still resolves through the table, so the error must come from the missing bindings. The
  // block also stays in state 0 and starts nothing.
  send_.Port = 5;
  send_.Execute = TRUE;
  SEND_MSG_body__(&send_);
  EXPECT_TRUE(send_.Error);
  EXPECT_EQ(send_.Fsm_State, 0u);
  _raw_get_contex = get_contex;
  _raw_get_status = get_status;
}

TEST_F(RawBlocks, UnresolvedPortIsAnErrorAndRetriedForPort2) {
  g_port = nullptr;
  for (UINT p : {UINT{1}, UINT{2}, UINT{16}}) {
    SCOPED_TRACE(p);
    send_.Port = p;
    send_.Execute = TRUE;
    // Outputs left from an earlier run must not survive a port error, so they are set here and
    // expected to be false.
    send_.Done = TRUE;
    send_.Busy = TRUE;
    SEND_MSG_body__(&send_);
    EXPECT_FALSE(send_.Done);
    EXPECT_FALSE(send_.Busy);
    EXPECT_TRUE(send_.Error);
    EXPECT_EQ(send_.Fsm_State, 0u);
    recv_.Port = p;
    // Aborted follows Abort even when the port does not resolve.
    recv_.Abort = TRUE;
    recv(true);
    EXPECT_FALSE(recv_.Done);
    EXPECT_FALSE(recv_.Busy);
    EXPECT_TRUE(recv_.Error);
    EXPECT_TRUE(recv_.Aborted);
    EXPECT_FALSE(recv_.execute_ed);  // the edge is still to come
  }
  // One lookup from each block, both for port 2. The failure was not cached, and ports 1 and 16
  // never reached the host.
  EXPECT_EQ(g_contex_calls, 2);
  g_port = &port_;
  send_.Port = 2;
  SEND_MSG_body__(&send_);
  EXPECT_TRUE(send_.Error);  // state 0 keeps Error until a send is accepted
  EXPECT_EQ(send_.Fsm_State, 1u);
}

TEST_F(RawBlocks, SendWithExecuteHeld) {
  uint8_t message[300];
  for (int i = 0; i < 300; ++i) message[i] = static_cast<uint8_t>(i);
  send_.DataToSend = message;
  // 300 is 0x12C and its low byte 0x2C is 44, so 44 bytes are sent.
  send_.QuantityToSend = 300;  // only the low 8 bits: 44
  send_.Flush_Buf = TRUE;
  send_.Execute = TRUE;
  std::vector<bool> done;
  for (int i = 0; i < 6; ++i) {
    SEND_MSG_body__(&send_);
    done.push_back(send_.Done);
    EXPECT_FALSE(send_.Error);
  }
  // Sending takes two evaluations, one to start and one to send. With Execute held the block
  // starts over, so six calls give three sends, with Done in every second call.
  EXPECT_EQ(done, (std::vector<bool>{false, true, false, true, false, true}));
  ASSERT_EQ(port_.sent.size(), 3u);
  EXPECT_EQ(port_.sent[0], std::vector<uint8_t>(message, message + 44));
  // A flush before each send.
  EXPECT_EQ(port_.controls, (std::vector<std::pair<uint8_t, uint32_t>>(3, {0x0F, 0})));
}

TEST_F(RawBlocks, RefusedSendIsRepeatedWhateverExecuteDoes) {
  uint8_t message[4] = {1, 2, 3, 4};
  send_.DataToSend = message;
  send_.QuantityToSend = 4;
  send_.Execute = TRUE;
  // The first call only starts the send. The next three are refused, and the one after them is
  // accepted, which makes four attempts in all. Dropping Execute in between does not cancel a send
  // that has started.
  port_.send_result = -1;
  SEND_MSG_body__(&send_);
  send_.Execute = FALSE;
  for (int i = 0; i < 3; ++i) {
    SEND_MSG_body__(&send_);
    EXPECT_FALSE(send_.Done);
    EXPECT_TRUE(send_.Error);
  }
  port_.send_result = 0;
  SEND_MSG_body__(&send_);
  EXPECT_TRUE(send_.Done);
  EXPECT_FALSE(send_.Error);
  EXPECT_EQ(port_.sent.size(), 4u);
  SEND_MSG_body__(&send_);  // Execute FALSE: idle
  EXPECT_EQ(send_.Fsm_State, 0u);
  EXPECT_EQ(port_.sent.size(), 4u);
  // Flush_Buf was not set, so repeated attempts send no command to the port.
  EXPECT_TRUE(port_.controls.empty());
}

TEST_F(RawBlocks, SendBusyFollowsTheReceiveTimeoutBit) {
  const struct {
    int status;
    bool busy;
  } cases[] = {{0, true}, {0x02, false}, {0x01, true}, {0xFF, false}, {0x100, true}};
  // Busy is the inverse of bit 1 of the low status byte. 0xFF has the bit set and gives false;
  // 0x100 has nothing in its low byte and gives true.
  for (const auto& c : cases) {
    port_.status = c.status;
    // Forces the idle state, so each case is judged by its status alone.
    send_.Fsm_State = 0;
    send_.Execute = FALSE;
    SEND_MSG_body__(&send_);
    EXPECT_EQ(send_.Busy, c.busy) << c.status;
  }
}

TEST_F(RawBlocks, ReceiveCollectsAcrossCallsUpToTheDestinationSize) {
  recv_.QuantityToRecv = 10;
  recv_.DiscardPackageTimeout = 30;
  recv_.Flush_Buf = TRUE;
  recv(true);  // start
  // Starting the reception sends just the timer command, bit 0x10, with the 30 from
  // DiscardPackageTimeout. Flush_Buf does not act yet; its flush comes on the return to idle.
  EXPECT_EQ(port_.controls, (std::vector<std::pair<uint8_t, uint32_t>>{{0x10, 30}}));
  deliver({1, 2, 3, 4}, false);
  recv(true, 5);
  expect_recv(false, false);
  EXPECT_EQ(recv_.Index, 4u);
  deliver({5, 6, 7, 8, 9, 10, 11, 12}, true);
  recv(true, 5);
  expect_recv(true, false);
  // Four bytes were already collected and eight arrive, but only ten are wanted. Six are taken and
  // Index stops at 10, so the last two never reach the destination.
  EXPECT_EQ(recv_.Index, 10u);
  const uint8_t want[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(dest_, want, sizeof(want)));
  recv(true, 5);  // completed -> idle, with a flush
  expect_recv(false, false);
  EXPECT_FALSE(recv_.recving);
  EXPECT_EQ(port_.controls.back(), (std::pair<uint8_t, uint32_t>{0x0F, 0}));
  // Execute has been high throughout, so the idle block must not even ask the port for data.
  const int calls = port_.recv_calls;
  recv(true, 5);  // no new edge: nothing
  EXPECT_EQ(port_.recv_calls, calls);
}

TEST_F(RawBlocks, ReceiveOfZeroBytesWantedCopiesNothing) {
  // Zero wanted bytes is a valid request: the packet still completes the reception without an
  // error.
  recv_.QuantityToRecv = 0;
  recv(true);
  deliver({7, 7, 7}, true);
  recv(true);
  expect_recv(true, false);
  EXPECT_EQ(dest_[0], 0xEE);
}

TEST_F(RawBlocks, CheckPointsDecideTheCopy) {
  const struct {
    const char* cp1;
    const char* cp2;
    const char* cp3;
    bool pass;
  } cases[] = {
      {"0=16#01", "", "", true},
      {"0=16#02", "", "", false},
      {"abc", "", "", false},
      {"", "", "", true},
      {"1=2", "2=16#ff", "3=16#0x80", true},
      {"1=2", "2=255", "3=129", false},  // the third fails
      {" +3 = 128", "", "", true},       // blanks and a sign before either number
      {"3=+128", "", "", true},
      {"8=0", "", "", true},     // beyond the bytes received: zero
      {"-252=2", "", "", true},  // the position keeps its low 8 bits: byte 4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cp1 << " | " << c.cp2 << " | " << c.cp3);
    // A new init also clears the remembered Execute level, so the recv(true) below counts as a
    // rising edge in each case.
    RECV_MSG_init__(&recv_);
    recv_.Port = 2;
    recv_.QuantityToRecv = sizeof(dest_);
    recv_.DataToRecv = dest_;
    recv_.Timeout = 1000000;
    std::memset(dest_, 0xEE, sizeof(dest_));
    set_text(&recv_.CheckPoint1, c.cp1);
    set_text(&recv_.CheckPoint2, c.cp2);
    set_text(&recv_.CheckPoint3, c.cp3);
    recv(true);
    // The positions count from 0: byte 2 is 0xFF and byte 3 is 0x80. "3=129" therefore fails
    // against 128, and "-252=2" finds 0x02 at byte 4.
    deliver({0x01, 0x02, 0xFF, 0x80, 0x02}, true);
    recv(true);
    // A failed check still ends the reception with Done, but adds Error, and the destination keeps
    // its fill pattern.
    expect_recv(true, !c.pass);
    EXPECT_EQ(dest_[0], c.pass ? 0x01 : 0xEE);
  }
}

TEST_F(RawBlocks, CheckDataReadsNumbersAsTheStandardReadersDo) {
  RECV_MSG_t d;
  RECV_MSG_init__(&d);
  // The XOR gives each of the 256 positions a different value, so a text that picks the wrong byte
  // cannot pass by chance.
  for (int i = 0; i < 256; ++i) d.Tmp_Buff[i] = static_cast<USINT>(i ^ 0x5A);
  const struct {
    const char* text;
    bool pass;
  } cases[] = {
      {"0=90", true},  // 0 ^ 0x5A
      {"0=16#5A", true},
      {"0=16#5a", true},
      {"0=16#  0X5A", true},  // blanks and 0x after "=16#"
      {"0=16#", false},       // no digits: 0
      {"90=0", true},         // 0x5A ^ 0x5A
      {"255=16#A5", true},
      {"256=90", true},    // position 256 -> 0
      {"-1=16#A5", true},  // position -1 -> 255
      {"1=347", true},     // 1 ^ 0x5A = 91 = 347 & 0xFF
      {"1=-165", true},    // -165 & 0xFF = 91
      {"1=91trailing", true},
      {"1x=91", true},      // the position stops at 'x'
      {"x=90", true},       // no digits: position 0
      {"1=16#5B=7", true},  // "=16#" wins over the first "="
      {"2 = 88", true},     // blanks before the value
      {"2", false},         // no "="
      // Too wide for any integer type: the exact low bytes (255 and 16#A5), not a
      // saturated value.
      {"99999999999999999999999=16#FFFFFFFFFFFFFFFFFFFFA5", true},
  };
  for (const auto& c : cases) {
    // Only the first check point is set. The other two keep their initial value, which demands
    // nothing, so the result depends on this text alone.
    set_text(&d.CheckPoint1, c.text);
    EXPECT_EQ(_raw_check_data(&d), c.pass) << c.text;
  }
  // A text that fills the body without a zero byte is read within the body.
  std::memset(d.CheckPoint1.body, '1', sizeof(d.CheckPoint1.body));
  d.CheckPoint1.len = 255;
  EXPECT_FALSE(_raw_check_data(&d));
}

TEST_F(RawBlocks, TimeoutEndsTheReception) {
  // Timeout 0: the starting evaluation already ends with Done and Error.
  recv_.Timeout = 0;
  recv(true);
  expect_recv(true, true);
  EXPECT_FALSE(recv_.recving);
  EXPECT_EQ(recv_.Fsm_State, 0u);

  // Completed shortly before the time-out: that evaluation succeeds, the next one (at the
  // time-out) reports the error as it returns to idle.
  RECV_MSG_init__(&recv_);
  recv_.Port = 2;
  // The time-out is given in microseconds, so this is 100 ms against a clock that the test
  // advances in milliseconds.
  recv_.Timeout = 100000;
  recv_.DataToRecv = dest_;
  recv_.QuantityToRecv = 4;
  recv(true);
  deliver({9}, true);
  // At 99 ms the reception is still in time and succeeds. The following call adds 1 ms, reaches
  // the limit exactly, and that already counts as a time-out.
  recv(true, 99);
  expect_recv(true, false);
  EXPECT_EQ(dest_[0], 9);
  recv(true, 1);
  expect_recv(true, true);

  // Completed in the evaluation that reaches the time-out: copied, yet an error.
  recv(false);
  std::memset(dest_, 0xEE, sizeof(dest_));
  recv(true);
  deliver({5, 6}, true);
  // The packet is copied before the time-out is judged, so the data is in the destination even
  // though Error is set.
  recv(true, 100);
  expect_recv(true, true);
  EXPECT_EQ(dest_[0], 5);
  EXPECT_EQ(recv_.Fsm_State, 0u);
  EXPECT_FALSE(recv_.recving);

  // A later reception that succeeds clears Error.
  recv(false);
  // The recv(false) before it provides the falling edge. Without it this call would not start a
  // reception.
  recv(true);
  deliver({1}, true);
  recv(true, 10);
  expect_recv(true, false);
}

TEST_F(RawBlocks, OverflowAndBusyComeFromTheStatus) {
  recv(true);
  port_.status = 0x01;  // sending
  recv(true);
  EXPECT_TRUE(recv_.Busy);
  expect_recv(false, false);
  // Only the low byte counts: 0x104 reduces to 0x04, the overflow bit. It ends the reception with
  // Done and Error, and as bit 0 is clear, Busy falls too.
  port_.status = 0x104;  // overflow in the low byte
  recv(true);
  expect_recv(true, true);
  EXPECT_FALSE(recv_.Busy);
  EXPECT_FALSE(recv_.recving);
}

TEST_F(RawBlocks, AbortHoldsTheReception) {
  recv(true);
  deliver({1, 2}, false);
  recv(true, 10);
  recv_.Abort = TRUE;
  // The port reports that it is sending, which would normally show as Busy, but an abort keeps
  // Busy false.
  port_.status = 0x01;
  for (int i = 0; i < 3; ++i) {
    recv(true, 100);
    EXPECT_TRUE(recv_.Aborted);
    EXPECT_FALSE(recv_.Done);
    EXPECT_FALSE(recv_.Busy);
  }
  EXPECT_EQ(recv_.Fsm_State, 1u);
  // The start time is cleared during the hold while the state stays at 1, so the reception is
  // paused, not ended.
  EXPECT_EQ(recv_.Global_Start_Time, 0);
  recv_.Abort = FALSE;
  deliver({3}, true);
  recv(true, 10);
  EXPECT_FALSE(recv_.Aborted);
  expect_recv(true, false);
  // The two bytes collected before the abort are still there and the third is appended. The fourth
  // is 0, not 0xEE, because the copy covers the requested length and not just the received bytes.
  EXPECT_EQ(std::vector<uint8_t>(dest_, dest_ + 4), (std::vector<uint8_t>{1, 2, 3, 0}));
}

TEST_F(RawBlocks, ExecuteTogglingDuringAReceptionChangesNothing) {
  recv(true);
  deliver({1}, false);
  recv(true);
  // In state 1 neither edge of Execute is acted on, so the byte already collected is kept and
  // Index stays at 1.
  recv(false);
  recv(true);
  EXPECT_EQ(recv_.Fsm_State, 1u);
  EXPECT_EQ(recv_.Index, 1u);
  deliver({2}, true);
  // The reception completes with Execute low: once started, it no longer depends on that input.
  recv(false);
  expect_recv(true, false);
  EXPECT_EQ(dest_[1], 2);
}

TEST_F(RawBlocks, NullDestinationIsAnErrorNotACrash) {
  // The packet is still received to its end. Only the copy is impossible, and that is reported as
  // Done together with Error.
  recv_.DataToRecv = nullptr;
  recv(true);
  deliver({1, 2}, true);
  recv(true);
  expect_recv(true, true);
}

}  // namespace

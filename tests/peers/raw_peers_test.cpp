// SEND_MSG and RECV_MSG over the host's raw service on one end of a socat pseudo-terminal
// pair; the test holds the other end, as the device on the line would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_host.h"
#include "iec_text.h"
#include "peer_process.h"
#include "services/raw/raw_service.h"
#include "sys_lib_raw.h"

namespace {

using plc::host::raw::RawConfig;
using plc::host::raw::RawService;
using plc::test::FakeHost;
using plc::test::set_text;
using namespace std::chrono_literals;

class RawPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!plc::peers::have_program("/usr/bin/socat")) GTEST_SKIP() << "socat missing";
    pty_ = std::make_unique<plc::peers::PtyPair>();
    ASSERT_TRUE(pty_->ok());
    far_ = open(pty_->b().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(far_, 0);
    termios tio{};
    tcgetattr(far_, &tio);
    cfmakeraw(&tio);
    tcsetattr(far_, TCSANOW, &tio);

    RawConfig config;
    config.device = pty_->a();
    config.rx_timer_ms = 20;
    config.now_us = [this] { return line_us_.load(); };
    service_ = std::make_unique<RawService>(std::move(config));
    plc::host::Registry registry;
    service_->register_apis(registry);
    for (const char* name : {"Raw:get_contex", "Raw:send_msg_req", "Raw:recv_msg_req",
                             "Raw:control", "Raw:get_status"}) {
      void* context = nullptr;
      void* fn = registry.find_api(name, &context);
      host_.registry.add(name, fn, context);
    }
    std::memset(raw_port, 0, sizeof(raw_port));
    host_.boot();
    ASSERT_EQ(sys_lib_load_raw_api(), nullptr);
  }

  void TearDown() override {
    if (service_) service_->shutdown();
    std::memset(raw_port, 0, sizeof(raw_port));
    if (far_ >= 0) close(far_);
  }

  // Bytes that reach the far end within `timeout`, until `n` have arrived.
  std::vector<uint8_t> read_far(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::vector<uint8_t> got;
    plc::peers::wait_until(
        [&] {
          uint8_t buf[512];
          const ssize_t r = read(far_, buf, sizeof(buf));
          if (r > 0) got.insert(got.end(), buf, buf + r);
          return got.size() >= n;
        },
        timeout);
    return got;
  }

  void write_far(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(far_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // A RECV_MSG on port 2 into `dest`; its time-out lies beyond anything the still clock
  // reaches.
  static void init_receive(RECV_MSG_t* r, uint8_t* dest, size_t size) {
    RECV_MSG_init__(r);
    r->Port = 2;
    r->QuantityToRecv = static_cast<UINT>(size);
    r->DataToRecv = dest;
    r->Timeout = 60000000;
  }

  // Drops Execute and evaluates twice: the block sees the falling edge and is ready for
  // the next rising one.
  static void release(RECV_MSG_t* r) {
    r->Execute = FALSE;
    RECV_MSG_body__(r);
    RECV_MSG_body__(r);
  }

  // Evaluates RECV_MSG until `n` bytes are in, then lets the line go quiet for the
  // receive timer: the message must then be complete.
  bool receive_quiet(RECV_MSG_t* r, size_t n) {
    r->Execute = TRUE;
    if (!plc::peers::wait_until([&] {
          RECV_MSG_body__(r);
          return r->Index >= n || r->Done;
        })) {
      return false;
    }
    if (r->Done) return true;
    line_us_ += 20000;
    RECV_MSG_body__(r);
    return r->Done;
  }

  // Evaluates RECV_MSG until Done.
  bool receive(RECV_MSG_t* r) {
    r->Execute = TRUE;
    return plc::peers::wait_until([&] {
      RECV_MSG_body__(r);
      return static_cast<bool>(r->Done);
    });
  }

  std::unique_ptr<plc::peers::PtyPair> pty_;
  int far_ = -1;
  FakeHost host_;
  std::unique_ptr<RawService> service_;
  std::atomic<uint64_t> line_us_{1000000};  // the service's clock for idle gaps
};

TEST_F(RawPeers, SentBytesArriveAtTheFarEnd) {
  uint8_t message[200];
  for (int i = 0; i < 200; ++i) message[i] = static_cast<uint8_t>(i * 3);
  SEND_MSG_t s;
  SEND_MSG_init__(&s);
  s.Port = 2;
  s.DataToSend = message;
  s.QuantityToSend = 200;
  s.Flush_Buf = TRUE;
  s.Execute = TRUE;
  SEND_MSG_body__(&s);  // prepares
  SEND_MSG_body__(&s);  // hands over
  ASSERT_TRUE(s.Done);
  EXPECT_FALSE(s.Error);
  s.Execute = FALSE;
  SEND_MSG_body__(&s);
  EXPECT_EQ(read_far(200), std::vector<uint8_t>(message, message + 200));
}

TEST_F(RawPeers, MessageFromTheFarEndCompletesReceive) {
  uint8_t dest[32];
  std::memset(dest, 0xEE, sizeof(dest));
  RECV_MSG_t r;
  init_receive(&r, dest, sizeof(dest));
  set_text(&r.CheckPoint1, "0=16#AA");
  set_text(&r.CheckPoint2, "3=13");
  RECV_MSG_body__(&r);  // nothing yet: no rising edge
  r.Execute = TRUE;
  RECV_MSG_body__(&r);  // starts
  const std::vector<uint8_t> message = {0xAA, 1, 2, 13, 4, 5};
  write_far(message);
  ASSERT_TRUE(receive_quiet(&r, message.size()));
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.Index, message.size());
  EXPECT_EQ(std::vector<uint8_t>(dest, dest + 6), message);
  EXPECT_EQ(dest[6], 0);  // the rest of the destination is cleared

  // A message whose check fails: Done and Error, nothing copied.
  release(&r);
  std::memset(dest, 0xEE, sizeof(dest));
  r.Execute = TRUE;
  RECV_MSG_body__(&r);
  write_far({0xAB, 1, 2, 13});
  ASSERT_TRUE(receive_quiet(&r, 4));
  EXPECT_TRUE(r.Error);
  EXPECT_EQ(dest[0], 0xEE);
}

TEST_F(RawPeers, MessagesEndAtAnIdleGapOrAt256Bytes) {
  uint8_t dest[256];
  RECV_MSG_t r;
  init_receive(&r, dest, sizeof(dest));
  r.Execute = TRUE;
  RECV_MSG_body__(&r);

  // Two bytes, then the line stays quiet: the message ends once the receive timer (20 ms
  // of the service's clock) has passed, not before.
  write_far({'1', '2'});
  ASSERT_TRUE(plc::peers::wait_until([&] {
    RECV_MSG_body__(&r);
    return r.Index == 2;
  }));
  RECV_MSG_body__(&r);
  EXPECT_FALSE(r.Done);
  line_us_ += 20000;
  RECV_MSG_body__(&r);
  ASSERT_TRUE(r.Done);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(std::string(dest, dest + 2), "12");

  // 256 bytes end a message at once.
  release(&r);
  std::vector<uint8_t> full(256);
  for (int i = 0; i < 256; ++i) full[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  r.Execute = TRUE;
  RECV_MSG_body__(&r);
  write_far(full);
  ASSERT_TRUE(receive(&r));
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.Index, 256u);
  EXPECT_EQ(std::vector<uint8_t>(dest, dest + 256), full);

  // A message that goes on past 256 bytes without a gap is an overflow.
  release(&r);
  line_us_ += 20000;
  r.Execute = TRUE;
  RECV_MSG_body__(&r);
  std::vector<uint8_t> longer(300, 0x55);
  write_far(longer);
  ASSERT_TRUE(receive(&r));
  if (!r.Error) RECV_MSG_body__(&r);  // the excess may come in after the first 256
  EXPECT_TRUE(r.Done);
  EXPECT_TRUE(r.Error);

  // The next message after a quiet line is received cleanly again.
  r.Execute = FALSE;
  RECV_MSG_body__(&r);
  line_us_ += 20000;
  r.Execute = TRUE;
  RECV_MSG_body__(&r);
  write_far({9, 8, 7});
  ASSERT_TRUE(plc::peers::wait_until([&] {
    RECV_MSG_body__(&r);
    return r.Index == 3;
  }));
  line_us_ += 20000;
  RECV_MSG_body__(&r);
  EXPECT_TRUE(r.Done);
  EXPECT_FALSE(r.Error);
}

TEST_F(RawPeers, ALongerReceiveTimerAfterAMessageKeepsTheNextOneWhole) {
  // The first message ends by the 20 ms timer; the next reception sets 200 ms, and the next
  // message comes 30 ms after the first: it must arrive whole, as a message of its own.
  uint8_t dest[16];
  RECV_MSG_t r;
  init_receive(&r, dest, sizeof(dest));
  r.Execute = TRUE;
  RECV_MSG_body__(&r);
  write_far({1, 2, 3});
  ASSERT_TRUE(receive_quiet(&r, 3));
  EXPECT_FALSE(r.Error);

  release(&r);
  r.DiscardPackageTimeout = 200;
  r.Execute = TRUE;
  RECV_MSG_body__(&r);  // sets the receive timer to 200 ms
  line_us_ += 30000;
  write_far({4, 5, 6, 7});
  ASSERT_TRUE(plc::peers::wait_until([&] {
    RECV_MSG_body__(&r);
    return r.Index >= 4 || r.Done;
  }));
  EXPECT_FALSE(r.Done);
  line_us_ += 200000;
  RECV_MSG_body__(&r);
  ASSERT_TRUE(r.Done);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(std::vector<uint8_t>(dest, dest + 4), (std::vector<uint8_t>{4, 5, 6, 7}));
}

TEST_F(RawPeers, OverflowReachesReceiveDespiteAnIdleSendOnThePort) {
  uint8_t dest[256];
  uint8_t out[4] = {};
  SEND_MSG_t s;
  SEND_MSG_init__(&s);
  s.Port = 2;
  s.DataToSend = out;
  s.QuantityToSend = 4;  // Execute stays FALSE: the block only polls the status
  RECV_MSG_t r;
  init_receive(&r, dest, sizeof(dest));
  r.Execute = TRUE;
  SEND_MSG_body__(&s);
  RECV_MSG_body__(&r);
  write_far(std::vector<uint8_t>(300, 0x55));
  ASSERT_TRUE(plc::peers::wait_until([&] {
    SEND_MSG_body__(&s);  // evaluated first, as in a program that lists it first
    RECV_MSG_body__(&r);
    if (r.Done && !r.Error) {
      // The first 256 bytes came in as a message of their own before the rest: the
      // overflow goes to the next reception.
      release(&r);
      r.Execute = TRUE;
      return false;
    }
    return static_cast<bool>(r.Done && r.Error);
  })) << "the overflow was never reported to RECV_MSG";
}

TEST_F(RawPeers, NoDeviceMeansNoPort) {
  service_->shutdown();
  std::memset(raw_port, 0, sizeof(raw_port));
  RawService none{RawConfig{}};
  plc::host::Registry registry;
  none.register_apis(registry);
  void* context = nullptr;
  auto get = reinterpret_cast<ApiRawGetContex>(registry.find_api("Raw:get_contex", &context));
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get("Serial:Local_1"), nullptr);
  EXPECT_EQ(get("Serial:Local_2"), nullptr);
  none.shutdown();
}

}  // namespace

// The host's raw port without a device: message boundaries on a controllable clock, the
// 256-byte limit, overflow, the send buffer, status bits and control commands.
#include "services/raw/raw_service.h"

#include <gtest/gtest.h>

#include <vector>

#include "sys_api_raw.h"

namespace {

using plc::host::raw::RawConfig;
using plc::host::raw::RawPort;

class RawPortTest : public ::testing::Test {
 protected:
  RawPortTest() : port_(config()) {}

  RawConfig config() {
    RawConfig c;
    c.rx_timer_ms = 5;
    c.now_us = [this] { return now_us_; };
    return c;
  }

  void arrive(std::vector<uint8_t> bytes) { port_.on_received(bytes.data(), bytes.size()); }

  // One recv_msg_req: its result and the bytes it placed.
  std::pair<int, std::vector<uint8_t>> take() {
    uint8_t buf[256];
    uint8_t count = 0xAA;
    const int r = port_.receive(buf, &count);
    return {r, std::vector<uint8_t>(buf, buf + count)};
  }

  uint64_t now_us_ = 1000000;
  RawPort port_;
};

TEST_F(RawPortTest, AMessageEndsAfterTheIdleTimer) {
  EXPECT_EQ(take(), (std::pair<int, std::vector<uint8_t>>{0, {}}));
  arrive({1, 2});
  now_us_ += 4999;
  arrive({3});  // within the gap: same message
  EXPECT_EQ(take(), (std::pair<int, std::vector<uint8_t>>{0, {1, 2, 3}}));
  now_us_ += 4999;
  EXPECT_EQ(take().first, 0);
  now_us_ += 1;
  EXPECT_EQ(take(), (std::pair<int, std::vector<uint8_t>>{1, {}}));
  // Two messages queued: the first is complete as soon as the second has begun.
  arrive({4});
  now_us_ += 5000;
  arrive({5});
  EXPECT_EQ(take(), (std::pair<int, std::vector<uint8_t>>{1, {4}}));
  EXPECT_EQ(take(), (std::pair<int, std::vector<uint8_t>>{0, {5}}));
}

TEST_F(RawPortTest, AtMost256BytesAMessageAnd255ACall) {
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  arrive(bytes);
  auto [r1, first] = take();
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(first.size(), 255u);
  auto [r2, second] = take();
  EXPECT_EQ(r2, 1);  // complete at 256 without waiting for the line to go quiet
  EXPECT_EQ(second, std::vector<uint8_t>{255});
  EXPECT_EQ(port_.status() & RAW_STATUS_RX_IS_OVERFLOW, 0);
}

TEST_F(RawPortTest, OverflowIsReportedOnceAndDropsTheMessage) {
  arrive(std::vector<uint8_t>(300, 7));
  EXPECT_EQ(take().second.size(), 255u);
  EXPECT_NE(port_.status() & RAW_STATUS_RX_IS_OVERFLOW, 0);
  EXPECT_EQ(port_.status() & RAW_STATUS_RX_IS_OVERFLOW, 0);
  EXPECT_EQ(take(), (std::pair<int, std::vector<uint8_t>>{0, {}}));
  now_us_ += 5000;
  arrive({1});
  EXPECT_EQ(take().second, std::vector<uint8_t>{1});
  // A flush clears the flag too.
  arrive(std::vector<uint8_t>(300, 7));
  port_.control(0x08, 0);
  EXPECT_EQ(port_.status() & RAW_STATUS_RX_IS_OVERFLOW, 0);
}

TEST_F(RawPortTest, OverflowWaitsForTheReceiver) {
  // Another block's status reads (SEND_MSG polls in every evaluation) leave it pending.
  arrive(std::vector<uint8_t>(300, 7));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(port_.status() & RAW_STATUS_RX_IS_OVERFLOW, 0);
  port_.control(RAW_CMD_SET_RX_TIMER, 5);  // a RECV_MSG starting: control, then status
  EXPECT_EQ(port_.status() & RAW_STATUS_RX_IS_OVERFLOW, 0);
  take();
  EXPECT_NE(port_.status() & RAW_STATUS_RX_IS_OVERFLOW, 0);
  take();
  EXPECT_EQ(port_.status() & RAW_STATUS_RX_IS_OVERFLOW, 0);
}

TEST_F(RawPortTest, ALongerTimerDoesNotReviveAnEndedMessage) {
  // A message ended by the 5 ms timer and handed over, then a receive timer of 200 ms and
  // bytes 30 ms later: they are a message of their own.
  arrive({1, 2});
  now_us_ += 5000;
  EXPECT_EQ(take(), (std::pair<int, std::vector<uint8_t>>{1, {1, 2}}));
  port_.control(RAW_CMD_SET_RX_TIMER, 200);
  now_us_ += 30000;
  arrive({3, 4});
  EXPECT_EQ(take(), (std::pair<int, std::vector<uint8_t>>{0, {3, 4}}));
  now_us_ += 200000;
  EXPECT_EQ(take().first, 1);

  // The same when the timer changes before the first message is collected.
  arrive({5});
  now_us_ += 200000;
  port_.control(RAW_CMD_SET_RX_TIMER, 500);
  now_us_ += 1000;
  arrive({6});
  EXPECT_EQ(take(), (std::pair<int, std::vector<uint8_t>>{1, {5}}));
  EXPECT_EQ(take(), (std::pair<int, std::vector<uint8_t>>{0, {6}}));
}

TEST(RawPortVirtualTime, BytesGetTheTimeTheHostLooks) {
  uint64_t now = 0;
  RawConfig c;
  c.rx_timer_ms = 5;
  c.now_us = [&] { return now; };
  c.stamp_on_look = true;
  RawPort port(c);
  const uint8_t a[] = {1, 2};
  port.on_received(a, 2);
  now = 100000;  // the bytes arrived long before, but the host looks only now
  uint8_t buf[256];
  uint8_t count = 0;
  EXPECT_EQ(port.receive(buf, &count), 0);
  EXPECT_EQ(count, 2);
  now += 4999;
  EXPECT_EQ(port.receive(buf, &count), 0);
  now += 1;
  EXPECT_EQ(port.receive(buf, &count), 1);
}

TEST_F(RawPortTest, SendBufferAndStatus) {
  const int idle = port_.status();
  EXPECT_NE(idle & RAW_STATUS_RX_IS_TIMEOUT, 0);
  EXPECT_NE(idle & RAW_STATUS_TX_FIFO_IS_EMPTY, 0);
  EXPECT_EQ(idle & RAW_STATUS_TX_IS_SENDING, 0);
  std::vector<uint8_t> chunk(255, 1);
  int accepted = 0;
  while (port_.send(chunk.data(), 255) == 0) ++accepted;
  EXPECT_EQ(accepted, static_cast<int>(RawPort::kTxCapacity / 255));
  int s = port_.status();
  EXPECT_NE(s & RAW_STATUS_TX_IS_SENDING, 0);
  EXPECT_EQ(s & RAW_STATUS_TX_FIFO_IS_EMPTY, 0);
  EXPECT_EQ(port_.send(nullptr, 1), -1);
  EXPECT_EQ(port_.take_tx(10).size(), 10u);
  port_.control(0x01, 0);  // drop the unsent bytes
  EXPECT_TRUE(port_.take_tx(10).empty());
  EXPECT_NE(port_.status() & RAW_STATUS_TX_IS_SENDING, 0);  // 10 bytes still being written
  port_.tx_done();
  EXPECT_EQ(port_.status() & RAW_STATUS_TX_IS_SENDING, 0);

  arrive({1});
  EXPECT_EQ(port_.status() & RAW_STATUS_RX_IS_TIMEOUT, 0);  // a message under way
  port_.control(0x02, 0);                                   // drop what arrived
  EXPECT_EQ(take(), (std::pair<int, std::vector<uint8_t>>{0, {}}));
}

TEST_F(RawPortTest, ReceiveTimerIsSetInMilliseconds) {
  port_.control(RAW_CMD_SET_RX_TIMER, 50);
  arrive({1});
  now_us_ += 49999;
  EXPECT_EQ(take().first, 0);
  now_us_ += 1;
  EXPECT_EQ(take().first, 1);
}

}  // namespace

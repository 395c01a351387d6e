// The host's raw message service "Raw": unframed byte messages over a serial device or
// pseudo-terminal, for the image's SEND_MSG and RECV_MSG blocks.
//
// get_contex resolves the serial line (PLC_SERIAL_PERIPHERAL) to the configured device (null when
// none is configured or it cannot be opened). A worker thread moves bytes between the device and
// two buffers; the image's calls only touch those buffers under a mutex, so none of them waits on
// the line:
//   - send_msg_req queues the bytes (refused when they do not fit the 4 KiB send buffer);
//   - recv_msg_req hands over the bytes of the current message that have arrived, at most
//     256 per message in all, and returns 1 once the message is complete: when the line has
//     been idle for the receive timer after its last byte, or when 256 bytes have arrived;
//   - control 16#10 sets the receive timer in milliseconds (default 10 ms, at least 1);
//     the flush bits drop unsent bytes (bit 0), received bytes and the message so far
//     (bit 1) and the overflow flag (bit 3); there is no time-out flag for bit 2 to clear;
//   - get_status: tx_is_sending while bytes wait or are being written, rx_is_timeout while
//     the line is idle and no message is under way, rx_is_overflow after a message went on
//     past 256 bytes without an idle gap (its excess is dropped; cleared by a flush),
//     tx_fifo_is_empty, tx_fifo_is_full. An overflow is reported to the receiver only: by
//     the get_status that directly follows a recv_msg_req (as RECV_MSG calls them), which
//     also drops what is left of the over-long message, so the next reception starts clean;
//     a get_status of anyone else (SEND_MSG polls it in every evaluation) leaves it pending.
//   - a message that recv_msg_req handed over as ended by the idle line is over: a longer
//     receive timer set afterwards does not join later bytes to it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/rte/registry.h"
#include "core/service.h"

namespace plc::host::raw {

struct RawConfig {
  std::string device;      // empty: no raw port
  uint32_t baud = 115200;  // for a real serial device; a pseudo-terminal ignores it
  uint32_t rx_timer_ms = 10;
  // Time of the idle detection; tests replace it. Default: CLOCK_MONOTONIC.
  std::function<uint64_t()> now_us;
  // Virtual time: bytes from the line are held until the image next calls the port and
  // get the time of that call (now_us, the scheduler's clock), instead of the time they
  // arrived.
  bool stamp_on_look = false;
};

// One port: its buffers, message state and the worker that serves the device.
class RawPort {
 public:
  static constexpr size_t kMessageMax = 256;
  static constexpr size_t kTxCapacity = 4096;

  explicit RawPort(const RawConfig& config);
  ~RawPort();
  RawPort(const RawPort&) = delete;
  RawPort& operator=(const RawPort&) = delete;

  // Opens the device and starts the worker; false (with errno) when it cannot be opened.
  bool open();
  void close();

  int send(const uint8_t* data, uint8_t count);
  int receive(uint8_t* data, uint8_t* count);
  void control(uint8_t command, uint32_t arg);
  int status();

  // Bytes as the worker hands them over from the line (tests feed them directly).
  void on_received(const uint8_t* data, size_t n);
  // Unsent bytes, taken by the worker for writing (tests take them directly).
  std::vector<uint8_t> take_tx(size_t max);
  void tx_done();

 private:
  void run();
  uint64_t now() const;
  // Bytes held for stamp_on_look, framed at the time of this call.
  void absorb_locked();
  // Splits bytes that arrived at time `t` into messages.
  void frame_locked(const uint8_t* data, size_t n, uint64_t t);

  RawConfig config_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread worker_;
  bool stop_ = false;

  // One message as it arrives: its bytes and how many were handed over.
  struct Message {
    std::vector<uint8_t> bytes;
    size_t delivered = 0;
    bool overflowed = false;
  };
  static constexpr size_t kMaxMessages = 64;  // not yet collected; later bytes are dropped

  std::mutex mutex_;
  std::deque<uint8_t> tx_;
  bool writing_ = false;
  std::deque<Message> messages_;
  size_t run_len_ = 0;        // bytes of the gap-free run arriving now
  uint64_t run_last_us_ = 0;  // time of its last byte
  bool received_any_ = false;
  bool overflow_ = false;
  bool receiver_looked_ = false;  // the last call was recv_msg_req
  std::vector<uint8_t> arrived_;  // stamp_on_look: not yet framed
  uint32_t rx_timer_ms_;
};

class RawService final : public Service {
 public:
  explicit RawService(RawConfig config);
  ~RawService() override;

  void register_apis(Registry& registry) override;
  void shutdown() override;

  // The port behind the serial line, opened on first use; null when there is none.
  RawPort* port(const char* peri_name);

 private:
  RawConfig config_;
  std::mutex mutex_;
  std::unique_ptr<RawPort> port_;
  bool shut_down_ = false;
};

}  // namespace plc::host::raw
